#pragma once

// Finding the agent command-line programs on the login shell's PATH.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/kc_client/params.hpp"

namespace taluvo::kc_client {

struct DetectedProgram {
  std::filesystem::path path;
  std::optional<std::string> version;
};

// Appends home/.local/bin unless it is already one of the entries.
std::string append_known_installer_dirs(std::string_view path_value,
                                        const std::optional<std::filesystem::path>& home);
// The cached login-shell PATH (else this process's PATH) with the installer folder. Blocking.
std::string detection_path();
std::optional<std::filesystem::path> find_on_path(std::string_view command,
                                                  std::string_view path_value);
// Blocking: runs `--version` of a found program.
std::optional<DetectedProgram> detect_program(AgentCliProgram program, std::string_view path_value);
std::optional<std::string> program_version(const std::filesystem::path& program,
                                           std::string_view path_value,
                                           std::chrono::milliseconds limit);

}  // namespace taluvo::kc_client
