#pragma once

// File-system helpers that the rest of the system relies on for safety: a defensive reader for
// small files, atomic replacement, no-replace rename, flock locks and removal that never follows
// symbolic links. All calls are blocking; asynchronous callers run them on the blocking pool.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace taluvo::base {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any) and takes ownership of `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace taluvo::base

namespace taluvo::base::files {

enum class FileErrorKind {
  NotFound,           // the file (or a directory on its path) does not exist (ENOENT)
  Symlink,            // the final component is a symbolic link (ELOOP)
  SymlinkedAncestor,  // a directory on the checked part of the path is a symbolic link
  NotRegular,         // FIFO, directory, device, socket: refused without opening for I/O
  TooLarge,           // the metadata already shows more bytes than the limit
  GrewPastLimit,      // more than limit bytes arrived while reading (the file grew)
  AlreadyExists,      // no-replace rename or exclusive create found the target
  LockHeld,           // a non-blocking lock request found the lock taken (EWOULDBLOCK)
  Timeout,            // a blocking lock request ran out of time
  InvalidData,        // contents that could not be parsed (used by the /proc readers)
  Io,                 // any other operating-system failure; see error_number
};

struct FileError {
  FileErrorKind kind = FileErrorKind::Io;
  int error_number = 0;        // errno, 0 when the failure is not an OS error
  std::filesystem::path path;  // the path the failure is about (temp path for temp-file steps)
  std::string operation;       // short verb phrase, e.g. "open", "rename", "fsync directory"

  // The bare cause: "No such file or directory (os error 2)" for OS errors; for the reader's
  // refusals "not a bounded regular file" / "file exceeds size limit".
  std::string message() const;
  // "<operation> <path>: <message>" (operation left out when empty).
  std::string to_string() const;

  bool is_not_found() const noexcept { return kind == FileErrorKind::NotFound; }
};

template <class T>
using FileResult = std::expected<T, FileError>;

// The operating system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Builds an error from errno-style values; kind is derived from `err` (ENOENT -> NotFound,
// ELOOP -> Symlink, EEXIST -> AlreadyExists, EWOULDBLOCK -> LockHeld, else Io).
FileError os_error(int err, std::filesystem::path path, std::string operation);

// ---------------------------------------------------------------------------------------------
// Defensive small-file reads.

struct SmallFileOptions {
  // When set, every directory on the path strictly below this root (and above the file) that
  // exists must be a real directory, not a symbolic link. Missing directories end the check
  // (the read then reports NotFound). The root itself is not checked.
  std::optional<std::filesystem::path> real_dirs_below;
};

// Reads a regular file of at most `limit` bytes. The path is looked at with lstat, opened with
// O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC (so neither a symbolic link nor a FIFO can make it follow or
// block), checked to be a regular file of at most `limit` bytes on the open descriptor, and read
// up to limit + 1 bytes to notice growth. A missing file is FileErrorKind::NotFound.
FileResult<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit,
                                        const SmallFileOptions& options = {});

// As read_small_file, but a missing file is an empty optional instead of an error.
FileResult<std::optional<std::string>> read_small_file_if_exists(
    const std::filesystem::path& path, std::size_t limit, const SmallFileOptions& options = {});

// Checks the ancestors of `path` below `root` as SmallFileOptions::real_dirs_below describes.
FileResult<void> check_real_dirs_below(const std::filesystem::path& root,
                                       const std::filesystem::path& path);

// Whole-file read that follows symbolic links and has no size limit (for files the caller trusts).
FileResult<std::string> read_file(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Atomic replacement.

// Points in an atomic write at which AtomicWriteOptions::stage_hook is called.
enum class WriteStage {
  TempCreated,  // the temporary file exists and is empty
  DataWritten,  // all bytes are in the temporary file
  FileSynced,   // the temporary file was flushed (only when sync_file)
  Renamed,      // the temporary file replaced the target
  DirSynced,    // the directory was flushed (only when sync_dir)
};

struct AtomicWriteOptions {
  // Permission bits of the new file, given at creation (O_CREAT|O_EXCL) and subject to the
  // process umask; nothing is changed afterwards and nothing of the old file is kept.
  mode_t mode = 0666;
  bool sync_file = true;  // fsync the temporary file before the rename
  bool sync_dir = true;   // fsync the directory (opened O_DIRECTORY) after the rename
  // Temporary file name inside the target's directory. Empty: a unique name
  // ".<target>.<pid>.<random>.tmp", drawn again while it exists, so concurrent writers never
  // share one. A given name is created exclusively and fails with AlreadyExists when present.
  std::string temp_name;
  // Alternative to temp_name for callers with their own naming: called for a fresh name (inside
  // the target's directory) again while the drawn name exists.
  std::function<std::string()> make_temp_name;
  // Fault-injection seam for crash tests; called after each stage reached.
  std::function<void(WriteStage)> stage_hook;
  // Called once the data is flushed, right before the rename, for a last check (an optimistic
  // commit that the target has not changed meanwhile): an error it returns abandons the write,
  // the temporary file is removed and the error is returned.
  std::function<FileResult<void>()> before_rename;
  // False: the file is only created, never replaced (rename_no_replace); an existing target
  // gives AlreadyExists and the temporary file is removed. For files written once, whose first
  // writer wins.
  bool replace = true;
};

// Owner-only files carrying secrets: mode 0600 from creation, file and directory flushed.
inline AtomicWriteOptions secret_file_options() {
  AtomicWriteOptions o;
  o.mode = 0600;
  return o;
}

// Writes `data` to a temporary file in the target's directory and renames it over `target`.
// On any failure before the rename the temporary file is removed and the error names it.
// A failure to flush the directory is returned although the new file is already in place.
FileResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                   const AtomicWriteOptions& options = {});

// True for names that write_file_atomic generates for its temporary files (".<x>.<...>.tmp").
bool is_atomic_temp_name(std::string_view file_name) noexcept;

// Writes all of `data` to `fd`, retrying short and interrupted writes. Errors name `path`
// with the operation "write".
FileResult<void> write_all(int fd, std::string_view data, const std::filesystem::path& path);

// Opens `dir` with O_DIRECTORY and flushes it.
FileResult<void> sync_directory(const std::filesystem::path& dir);

// Renames `from` to `to` only when `to` does not exist (renameat2 RENAME_NOREPLACE; where the
// file system refuses the flag, link + unlink). An existing target gives AlreadyExists.
FileResult<void> rename_no_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// ---------------------------------------------------------------------------------------------
// Directories.

// Creates `dir` and its missing parents with `mode` (before the umask). Existing directories
// (also through symbolic links) are fine; an existing non-directory is an error.
FileResult<void> create_dir_all(const std::filesystem::path& dir, mode_t mode = 0777);

// Creates a new folder `<parent>/<prefix>XXXXXX` (the X's drawn at random until the name is
// free), closed to others with mode 0700, and returns its path. The parent must exist. A prefix
// holding a '/' or a NUL is refused (EINVAL). Errors carry the operation "create" and the name
// pattern as their path.
FileResult<std::filesystem::path> create_private_dir(const std::filesystem::path& parent,
                                                     std::string_view prefix);

// Removes `path` and, for a directory, everything below it, never following a symbolic link:
// a link is removed as a link, wherever it points. A missing path is not an error. Returns the
// number of entries removed.
FileResult<std::uint64_t> remove_all_no_follow(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// flock locks.

struct LockOptions {
  bool shared = false;  // LOCK_SH instead of LOCK_EX
  bool create = true;   // create the lock file when missing
  mode_t mode = 0644;   // permission bits when created
};

// An flock lock held on an open file description owned by this object. Because flock locks
// belong to the open file description, a second FileLock on the same file in the same process
// conflicts with the first exactly as one from another process would.
class FileLock {
 public:
  FileLock() noexcept = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the descriptor releases the lock

  // Non-blocking; a held lock gives LockHeld.
  static FileResult<FileLock> try_lock(const std::filesystem::path& path,
                                       const LockOptions& options = {});
  // Blocks until the lock is taken; with a timeout, gives Timeout when it runs out.
  // Interrupted waits are retried.
  static FileResult<FileLock> lock(const std::filesystem::path& path,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                   const LockOptions& options = {});
  // Locks a descriptor the caller opened; the lock takes ownership of it.
  static FileResult<FileLock> try_lock_fd(UniqueFd fd, const std::filesystem::path& path,
                                          bool shared = false);

  bool held() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }
  void unlock() noexcept { fd_.reset(); }

 private:
  FileLock(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace taluvo::base::files
