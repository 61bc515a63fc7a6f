#pragma once

// Whether the user switched the application's intelligence off, and which silos were running
// at that moment (`ai-toggle.json` in the data directory).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace taluvo::core::ai_toggle {

inline constexpr std::string_view kFileName = "ai-toggle.json";

// The running set of an application switched off; nothing for "on", a missing file and every
// unusable file (logged). Blocking.
std::optional<std::vector<std::string>> read(const std::filesystem::path& data_dir);

// None writes {"state":"on"}; a set writes {"state":"off","running_set":[...]}. The file is
// replaced atomically and flushed, so a crash cannot bring back an older state. Error: the
// operating-system error's text. Blocking.
std::expected<void, std::string> write(const std::filesystem::path& data_dir,
                                       const std::optional<std::vector<std::string>>& running_set);

}  // namespace taluvo::core::ai_toggle
