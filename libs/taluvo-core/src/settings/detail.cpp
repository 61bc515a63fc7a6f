/*
 * Wraps the POSIX calls, random names and byte formats that the settings modules build on. Failed
 * system calls come back as errno values. A guarded read runs open_read_nofollow, then fstat_fd to
 * learn what was really opened, then read_at_most with a cap; writes go through write_via_temp.
 */
#include "detail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "taluvo/base/crypto.hpp"

namespace taluvo::core::settings_detail {

Lstat lstat_path(const fs::path& p) noexcept {
  Lstat r;
  if (::lstat(p.c_str(), &r.st) != 0) r.err = errno;
  return r;
}

// O_NOFOLLOW covers the last path component only: a link there fails with ELOOP, while parent
// folders are resolved as usual.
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

// Short reads continue until max bytes or end of file. A result of exactly max bytes may be a cut
// file, so callers pass their limit plus one or treat a full buffer as too large.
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
  // The alphabet has 62 characters, so byte 61 gives '9' and byte 62 wraps round to 'a'.
  for (unsigned char b : bytes) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

std::expected<void, TempWriteError> write_via_temp(const fs::path& target, std::string_view bytes,
                                                   const TempWrite& opt) {
  base::files::AtomicWriteOptions o;
  o.mode = opt.mode;
  o.sync_file = opt.sync_file;
  o.sync_dir = opt.sync_dir;
  o.make_temp_name = [&] { return opt.prefix + random_alnum6(); };
  // The last stage reached names the step that failed.
  std::optional<base::files::WriteStage> reached;
  o.stage_hook = [&](base::files::WriteStage s) { reached = s; };
  auto r = base::files::write_file_atomic(target.parent_path().empty() ? "." / target : target,
                                          bytes, o);
  if (r) return {};
  using S = base::files::WriteStage;
  // With no stage reached, creating the temporary failed. After DataWritten the next step depends
  // on sync_file: the sync if it was asked for, otherwise the rename.
  TempWriteStep step = TempWriteStep::create;
  if (reached == S::TempCreated)
    step = TempWriteStep::write;
  else if (reached == S::DataWritten)
    step = opt.sync_file ? TempWriteStep::sync : TempWriteStep::rename;
  else if (reached == S::FileSynced)
    step = TempWriteStep::rename;
  else if (reached == S::Renamed)
    step = TempWriteStep::sync_directory;
  return std::unexpected(TempWriteError{r.error().error_number, step});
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
    // Tested after each digit, so v is at most 4294967295 before the next multiplication and can't
    // overflow 64 bits; "4294967296" is refused at its tenth digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string sha256_hex(std::string_view data) {
  return base::crypto::sha256_hex(data);
}

void append_le64(std::string& out, std::uint64_t v) {
  // Lowest byte first: 0x0102 appends 02, 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace taluvo::core::settings_detail
