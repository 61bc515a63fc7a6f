#pragma once

// Files that arrive in chat conversations, and files agents prepare for sending, kept in the
// silo's own workspace: a private staging file outside the workspace is reserved (size and free
// space checked), filled by the caller, then linked under a dated folder ("attachments" or
// "shared") with a unique, cleaned-up name. Every folder is reached from "/" one component at
// a time without following symbolic links, so a link an agent plants in its workspace cannot
// redirect a write. All calls block; asynchronous callers run them on the blocking pool.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace taluvo::channel_files {

inline constexpr std::uint64_t kSizeLimit = 2'000'000'000;
inline constexpr std::uint64_t kFreeSpaceReserve = 1'073'741'824;
inline constexpr std::size_t kMaxNameBytes = 120;

struct StoreError {
  enum class Kind { TooLarge, InsufficientSpace, UnsafePath, Io };
  Kind kind = Kind::Io;
  std::uint64_t size = 0, limit = 0;                        // TooLarge
  std::uint64_t available = 0, requested = 0, reserve = 0;  // InsufficientSpace
  std::string path;                                         // UnsafePath
  std::string io;                                           // Io: the failure's text
  std::string to_string() const;

  static StoreError unsafe(std::string path) {
    StoreError e;
    e.kind = Kind::UnsafePath;
    e.path = std::move(path);
    return e;
  }
  static StoreError io_error(std::string text) {
    StoreError e;
    e.kind = Kind::Io;
    e.io = std::move(text);
    return e;
  }
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

class LocalDateClock {
 public:
  virtual ~LocalDateClock() = default;
  // "%Y-%m-%d" of the local calendar date.
  virtual std::string today() const = 0;
};

class HostLocalDate final : public LocalDateClock {
 public:
  std::string today() const override;
};

class SpaceProbe {
 public:
  virtual ~SpaceProbe() = default;
  virtual std::expected<std::uint64_t, std::string> available_bytes(
      const std::filesystem::path& path) const = 0;
};

class StatvfsProbe final : public SpaceProbe {
 public:
  std::expected<std::uint64_t, std::string> available_bytes(
      const std::filesystem::path& path) const override;
};

// An open directory handle; closed when destroyed.
class Dir {
 public:
  Dir() = default;
  explicit Dir(int fd) : fd_(fd) {}
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  ~Dir();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

StoreResult<Dir> open_dir_nofollow(const std::filesystem::path& path);
std::string clean_file_name(std::string_view name);

class Reservation {
 public:
  Reservation(Reservation&&) noexcept;
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation();  // aborts, ignoring failures

  const std::filesystem::path& staging_path() const { return staging_path_; }
  const std::string& file_name() const { return name_; }
  // The saved file's path relative to the workspace, e.g. "attachments/2026-01-31/a.pdf".
  StoreResult<std::string> commit();
  StoreResult<void> abort();

 private:
  // Copies the staging file into `out` and syncs it.
  StoreResult<void> copy_into(int out) const;
  friend class WorkspaceStore;
  Reservation() = default;
  std::filesystem::path staging_path_;
  std::string staging_name_;
  dev_t staging_dev_ = 0;
  ino_t staging_ino_ = 0;
  Dir staging_dir_;
  Dir date_dir_;
  std::filesystem::path date_path_;
  std::string date_relative_;
  std::string name_;
  dev_t date_dev_ = 0;
  ino_t date_ino_ = 0;
  bool armed_ = false;
};

class WorkspaceStore {
 public:
  WorkspaceStore(std::filesystem::path workspace_root, std::filesystem::path staging_root,
                 std::shared_ptr<LocalDateClock> clock, std::shared_ptr<SpaceProbe> probe);

  StoreResult<Reservation> reserve(bool shared, std::string_view name, std::uint64_t size) const;
  std::expected<std::uint64_t, std::error_code> sweep_staging() const;

 private:
  std::filesystem::path workspace_;
  std::filesystem::path staging_;
  std::shared_ptr<LocalDateClock> clock_;
  std::shared_ptr<SpaceProbe> probe_;
};

}  // namespace taluvo::channel_files
