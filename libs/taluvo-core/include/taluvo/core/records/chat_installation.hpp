#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "taluvo/core/records/io_error.hpp"

namespace taluvo::core {

// The installation's chat identifier in `<data_dir>/chat-installation-id`, created on first
// use. Concurrent creators (threads or processes) all end with the same identifier: the file
// is only ever moved into place without replacing. Always the lower-case hyphenated form.
std::expected<std::string, IoError> installation_id(const std::filesystem::path& data_dir);

// As installation_id, but never creates the file (a missing file is a NotFound error).
std::expected<std::string, IoError> read_installation_id(const std::filesystem::path& data_dir);

}  // namespace taluvo::core
