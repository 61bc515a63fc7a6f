#pragma once

// Provider keys that OpenClaw copies in plain text into a silo folder: literal keys in each
// agent's resolved models.json are overwritten, configuration backups deleted. Both stay inside
// the silo folder and never follow a symbolic link out of it. Problems are logged, never
// reported: a file that cannot be cleaned safely is deleted (OpenClaw rebuilds it).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/async_runtime.hpp"

namespace taluvo::silo_lifecycle {

inline constexpr std::string_view REDACTED_KEY = "REDACTED_BY_HYPERVISOR";

// Both walk with descriptors opened without following links, so a folder swapped for a link
// while they run cannot redirect a rewrite or a delete. `after_open` (a test seam) runs once the
// folder they clean is open.
void scrub_resolved_keys_blocking(const std::filesystem::path& workspace, std::string_view silo,
                                  const std::function<void()>& after_open = {});
void scrub_config_backups_blocking(const std::filesystem::path& workspace, std::string_view silo,
                                   const std::function<void()>& after_open = {});
// Refuses links and non-regular files, at most 4096 bytes, trimmed; empty is none.
std::optional<std::string> read_gateway_token_file_blocking(const std::filesystem::path& path);

base::Awaitable<void> scrub_resolved_keys(std::filesystem::path workspace, std::string silo);
base::Awaitable<void> scrub_config_backups(std::filesystem::path workspace, std::string silo);
base::Awaitable<std::optional<std::string>> read_gateway_token_file(std::filesystem::path path);

// True when `path` lies inside `root` (both canonical), compared component by component.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace taluvo::silo_lifecycle
