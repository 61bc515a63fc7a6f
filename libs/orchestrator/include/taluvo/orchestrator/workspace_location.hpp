#pragma once

// The pointer file that remembers a workspace kept outside the default location, and the
// rules a chosen workspace folder must pass. Blocking.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "taluvo/orchestrator/errors.hpp"

namespace taluvo::orchestrator {

inline constexpr std::string_view WORKSPACE_PATH_FILE = "workspace-path.json";

// The stored workspace path; none for a missing, unreadable or malformed file.
std::optional<std::string> read_workspace_path(const std::filesystem::path& dir);
std::expected<void, OrchestratorError> write_workspace_path(const std::filesystem::path& dir,
                                                            const std::filesystem::path& workspace);
// The first rule the folder breaks. `home` is the user's home directory, when known.
std::expected<void, OrchestratorError> validate_workspace_path(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);
// As above with the home directory taken from the environment.
std::expected<void, OrchestratorError> validate_workspace_path(const std::filesystem::path& path);

}  // namespace taluvo::orchestrator
