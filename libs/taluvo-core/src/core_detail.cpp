/*
 * Adapts the base library's file, random, hash, text and log functions to this library. The file
 * wrappers turn a base file error into an IoError, so callers handle a single error type;
 * lstat_path calls the system directly and builds its error from errno.
 */
#include "core_detail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::core::detail {

namespace fs = std::filesystem;

std::expected<std::optional<struct stat>, IoError> lstat_path(const fs::path& p) {
  struct stat st {};
  // The link itself is examined, so a dangling symbolic link counts as existing. A failure other
  // than ENOENT, such as a denied search permission, is an error and not an absence.
  if (::lstat(p.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected(IoError::from_errno(errno));
}

void random_bytes(void* out, std::size_t n) {
  base::crypto::fill_random({static_cast<std::uint8_t*>(out), n});
}

std::string random_alnum(std::size_t n) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  // Runs until n characters are accepted, as a rejected byte adds nothing. Byte 61 gives '9', 62
  // wraps to 'A', and 248 to 255 are drawn again.
  while (out.size() < n) {
    unsigned char b = 0;
    random_bytes(&b, 1);
    // 248 = 4 * 62: reject the tail so every character is equally likely.
    if (b < 248) out.push_back(alphabet[b % alphabet.size()]);
  }
  return out;
}

std::expected<void, IoError> fsync_dir(const fs::path& dir) {
  if (auto r = base::files::sync_directory(dir); !r)
    return std::unexpected(IoError::from_file(r.error()));
  return {};
}

std::expected<void, IoError> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (auto r = base::files::rename_no_replace(from, to); !r)
    return std::unexpected(IoError::from_file(r.error()));
  return {};
}

std::expected<void, IoError> create_dir_all(const fs::path& dir) {
  if (auto r = base::files::create_dir_all(dir); !r)
    return std::unexpected(IoError::from_file(r.error()));
  return {};
}

std::expected<void, IoError> write_atomic(const fs::path& target, std::string_view bytes,
                                          mode_t mode, std::string_view prefix,
                                          std::string_view suffix, bool replace) {
  base::files::AtomicWriteOptions o;
  o.mode = mode;
  o.replace = replace;
  // Each call makes a fresh name, for example ".tmpAb3xYz.tmp" from the prefix and suffix ".tmp".
  // The captured references stay valid because the options do not outlive this function.
  o.make_temp_name = [&] { return std::string(prefix) + random_alnum(6) + std::string(suffix); };
  if (auto r = base::files::write_file_atomic(target, bytes, o); !r)
    return std::unexpected(IoError::from_file(r.error()));
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  return base::crypto::sha256_hex(bytes);
}

std::string display(const fs::path& p) {
  // Invalid bytes are replaced, so the result suits messages but may no longer name the same file.
  return base::text::decode_utf8_lossy(p.native());
}

void log_warn(std::string_view target, std::string_view message) {
  // The message is passed as an argument, not as the format string, so braces inside it are
  // printed literally.
  base::log::warn(target, "{}", message);
}
void log_error(std::string_view target, std::string_view message) {
  base::log::error(target, "{}", message);
}
void log_info(std::string_view target, std::string_view message) {
  base::log::info(target, "{}", message);
}

}  // namespace taluvo::core::detail
