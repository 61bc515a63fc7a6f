#include "detail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <taluvo/base/crypto.hpp>

namespace taluvo::core::settings_detail {

Lstat lstat_path(const fs::path& p) noexcept {
  Lstat r;
  if (::lstat(p.c_str(), &r.st) != 0) r.err = errno;
  return r;
}

std::expected<base::UniqueFd, int> open_read_nofollow(const fs::path& p) noexcept {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return base::UniqueFd(fd);
}

std::expected<struct stat, int> fstat_fd(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<std::string, int> read_at_most(int fd, std::size_t max) {
  std::string out;
  out.resize(max);
  std::size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string random_alnum6() {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string bytes = base::crypto::random_bytes(6);
  std::string out;
  for (unsigned char b : bytes) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

std::expected<void, TempWriteError> write_via_temp(const fs::path& target, std::string_view bytes,
                                                   const TempWrite& opt) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    tmp = dir / (opt.prefix + random_alnum6());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opt.mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(TempWriteError{errno, "create"});
  base::UniqueFd guard(fd);
  auto fail = [&](std::string step) {
    int e = errno;
    guard.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(TempWriteError{e, std::move(step)});
  };
  // The mode given at creation is subject to the umask; owner-only stays owner-only.
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (opt.sync_file && ::fsync(fd) != 0) return fail("sync");
  guard.reset();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(TempWriteError{e, "rename"});
  }
  if (opt.sync_dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::unexpected(TempWriteError{errno, "sync directory"});
    base::UniqueFd dguard(dfd);
    if (::fsync(dfd) != 0) return std::unexpected(TempWriteError{errno, "sync directory"});
  }
  return {};
}

bool has_control_char(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string sha256_hex(std::string_view data) {
  return base::crypto::sha256_hex(data);
}

void append_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace taluvo::core::settings_detail
