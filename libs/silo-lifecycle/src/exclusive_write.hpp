#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace taluvo::silo_lifecycle::detail {

// Writes the bytes to `temp` (removed first, then created exclusively with `mode`), flushes it
// and renames it over `target`. `renamed` tells whether the failure came at the rename.
std::expected<void, std::string> replace_exclusive(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp,
                                                   std::string_view data, bool& renamed,
                                                   mode_t mode);

}  // namespace taluvo::silo_lifecycle::detail
