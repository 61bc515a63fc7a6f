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
  while (out.size() < n) {
    unsigned char b = 0;
    random_bytes(&b, 1);
    // 248 = 4 * 62: reject the tail so every character is equally likely.
    if (b < 248) out.push_back(alphabet[b % alphabet.size()]);
  }
  return out;
}

std::expected<void, IoError> fsync_dir(const fs::path& dir) {
  if (auto r = base::files::sync_directory(dir); !r) return std::unexpected(to_io(r.error()));
  return {};
}

std::expected<void, IoError> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (auto r = base::files::rename_no_replace(from, to); !r)
    return std::unexpected(to_io(r.error()));
  return {};
}

std::expected<void, IoError> create_dir_all(const fs::path& dir) {
  if (auto r = base::files::create_dir_all(dir); !r) return std::unexpected(to_io(r.error()));
  return {};
}

IoError to_io(const base::files::FileError& e) {
  using K = base::files::FileErrorKind;
  switch (e.kind) {
    case K::NotRegular:
    case K::TooLarge:
    case K::GrewPastLimit:
    case K::InvalidData:
      return IoError::invalid_data(e.message());
    case K::AlreadyExists:
      return {IoErrorKind::AlreadyExists, e.to_string(), e.error_number ? e.error_number : EEXIST};
    default:
      if (e.error_number != 0) {
        IoError io = IoError::from_errno(e.error_number);
        return {io.kind(), e.to_string(), e.error_number};
      }
      return IoError::other(e.to_string());
  }
}

std::expected<TempFile, IoError> create_temp_file(const fs::path& dir, std::string_view prefix,
                                                  std::string_view suffix, mode_t mode) {
  for (;;) {
    fs::path p = dir / (std::string(prefix) + random_alnum(6) + std::string(suffix));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      // The umask may have narrowed the mode; owner-only files must end exactly as asked.
      ::fchmod(fd, mode);
      return TempFile{fd, std::move(p)};
    }
    if (errno == EEXIST) continue;
    return std::unexpected(IoError::from_errno(errno, display(p)));
  }
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, display(path)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  return base::crypto::sha256_hex(bytes);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    std::size_t bad = base::text::first_invalid_utf8(bytes);
    if (bad == std::string_view::npos) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, bad));
    out.append("\xEF\xBF\xBD");
    // Skip the lead byte and the continuation bytes it announced (one U+FFFD per
    // truncated or malformed sequence).
    auto lead = static_cast<unsigned char>(bytes[bad]);
    std::size_t expect = lead >= 0xF0 && lead <= 0xF4   ? 4
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                                                        : 1;
    std::size_t skip = 1;
    while (skip < expect && bad + skip < bytes.size() &&
           (static_cast<unsigned char>(bytes[bad + skip]) & 0xC0) == 0x80)
      ++skip;
    bytes.remove_prefix(bad + skip);
  }
  return out;
}

std::string display(const fs::path& p) {
  return lossy_utf8(p.native());
}

namespace {
// Length of a Unicode White_Space character at the start of `s`, or 0.
std::size_t ws_len_front(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  for (std::string_view seq : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                               "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (starts(seq)) return seq.size();
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}
std::size_t ws_len_back(std::string_view s) {
  for (std::size_t n : {1u, 2u, 3u}) {
    if (s.size() < n) break;
    if (ws_len_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}
}  // namespace

std::string_view trim_unicode_ws(std::string_view s) {
  while (std::size_t n = ws_len_front(s)) s.remove_prefix(n);
  while (std::size_t n = ws_len_back(s)) s.remove_suffix(n);
  return s;
}

void log_warn(std::string_view target, std::string_view message) {
  base::log::warn(target, "{}", message);
}
void log_error(std::string_view target, std::string_view message) {
  base::log::error(target, "{}", message);
}
void log_info(std::string_view target, std::string_view message) {
  base::log::info(target, "{}", message);
}

}  // namespace taluvo::core::detail
