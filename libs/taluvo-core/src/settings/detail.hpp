#pragma once

// File and text helpers shared by the settings modules. Every reader here looks at a path
// without following links and opens it with O_NOFOLLOW|O_NONBLOCK, so neither a symbolic link
// nor a FIFO planted in a settings folder can redirect or stall a read.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::core::settings_detail {

namespace fs = std::filesystem;

struct Lstat {
  int err = 0;  // 0: exists; ENOENT: absent; else the failure
  struct stat st {};
  bool exists() const noexcept { return err == 0; }
  bool absent() const noexcept { return err == ENOENT || err == ENOTDIR; }
  bool is_dir() const noexcept { return err == 0 && S_ISDIR(st.st_mode); }
  bool is_reg() const noexcept { return err == 0 && S_ISREG(st.st_mode); }
};
Lstat lstat_path(const fs::path& p) noexcept;

// Open read-only, O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC. Error: errno.
std::expected<base::UniqueFd, int> open_read_nofollow(const fs::path& p) noexcept;
// fstat on an open file. Error: errno.
std::expected<struct stat, int> fstat_fd(int fd) noexcept;
// Reads at most `max` bytes. Error: errno.
std::expected<std::string, int> read_at_most(int fd, std::size_t max);

// Six random letters and digits.
std::string random_alnum6();

struct TempWrite {
  mode_t mode = 0600;
  bool sync_file = false;
  bool sync_dir = false;
  std::string prefix = ".tmp";
};
// Writes `bytes` through a uniquely named temporary file in `target`'s folder and renames it over
// `target`. The temporary is removed on every failure. Error: errno and the step name.
enum class TempWriteStep { create, write, sync, rename, sync_directory };
struct TempWriteError {
  int err = 0;
  TempWriteStep step = TempWriteStep::create;
};
std::expected<void, TempWriteError> write_via_temp(const fs::path& target, std::string_view bytes,
                                                   const TempWrite& opt);

// Any code point below U+0020 or from U+007F to U+009F (valid UTF-8 assumed; bytes otherwise).
bool has_control_char(std::string_view utf8) noexcept;
// Unsigned 32-bit decimal with an optional leading '+'.
std::optional<std::uint32_t> parse_u32(std::string_view s) noexcept;
std::string sha256_hex(std::string_view data);
void append_le64(std::string& out, std::uint64_t v);

}  // namespace taluvo::core::settings_detail
