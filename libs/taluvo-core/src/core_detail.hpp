#pragma once

// Small helpers shared by the modules of this library. Not part of the public interface.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/io_error.hpp"

namespace taluvo::core::detail {

// lstat; nothing when the path does not exist.
std::expected<std::optional<struct stat>, IoError> lstat_path(const std::filesystem::path& p);

// `n` random characters from A-Z a-z 0-9.
std::string random_alnum(std::size_t n);
// Cryptographically random bytes.
void random_bytes(void* out, std::size_t n);

// Flushes a directory's entries to disk.
std::expected<void, IoError> fsync_dir(const std::filesystem::path& dir);

// rename(2) that fails with EEXIST instead of replacing the target (also an empty
// directory, which plain rename replaces silently).
std::expected<void, IoError> rename_noreplace(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// create_directories with mode 0777 before the umask.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir);

// base's atomic write with a `<prefix><6 random><suffix>` temporary file in the target's folder,
// file and folder flushed. With `replace` false an existing target is kept and the result is
// an AlreadyExists error.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                          std::string_view bytes, mode_t mode,
                                          std::string_view prefix, std::string_view suffix,
                                          bool replace = true);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Lossy UTF-8 display of a path.
std::string display(const std::filesystem::path& p);

void log_warn(std::string_view target, std::string_view message);
void log_error(std::string_view target, std::string_view message);
void log_info(std::string_view target, std::string_view message);

}  // namespace taluvo::core::detail
