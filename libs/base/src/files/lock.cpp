/*
 * Takes advisory flock locks on a file, shared or exclusive, and returns an object that owns the
 * locked descriptor. A single try, an endless wait and a wait with a timeout all open the file the
 * same way and go through one flock wrapper. On failure the descriptor is closed as its owner goes
 * out of scope.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "taluvo/base/files.hpp"

namespace taluvo::base::files {

namespace fs = std::filesystem;

namespace {

FileResult<UniqueFd> open_lock_file(const fs::path& path, const LockOptions& options) {
  // The lock belongs to the open file, so without O_CLOEXEC a program started by exec could
  // inherit the descriptor and keep the lock held.
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY;
  if (options.create) flags |= O_CREAT;
  UniqueFd fd(::open(path.c_str(), flags, options.mode));
  // flock needs no write access, so a shared lock can fall back to a read-only open of an existing
  // file.
  if (!fd && errno == EACCES && options.shared) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  }
  if (!fd) return std::unexpected(os_error(errno, path, "open lock file"));
  return fd;
}

// One flock attempt; true when taken, false when held elsewhere.
FileResult<bool> flock_once(int fd, bool shared, bool block, const fs::path& path) {
  const int op = (shared ? LOCK_SH : LOCK_EX) | (block ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(os_error(errno, path, "lock"));
  }
}

}  // namespace

FileResult<FileLock> FileLock::try_lock_fd(UniqueFd fd, const fs::path& path, bool shared) {
  auto taken = flock_once(fd.get(), shared, false, path);
  if (!taken) return std::unexpected(std::move(taken.error()));
  // Turns "busy" into an error of kind LockHeld.
  if (!*taken) return std::unexpected(os_error(EWOULDBLOCK, path, "lock"));
  return FileLock(std::move(fd), path);
}

FileResult<FileLock> FileLock::try_lock(const fs::path& path, const LockOptions& options) {
  auto fd = open_lock_file(path, options);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return try_lock_fd(std::move(*fd), path, options.shared);
}

FileResult<FileLock> FileLock::lock(const fs::path& path,
                                    std::optional<std::chrono::milliseconds> timeout,
                                    const LockOptions& options) {
  auto fd = open_lock_file(path, options);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (!timeout) {
    // A blocking call never answers EWOULDBLOCK, so only the error needs checking.
    auto taken = flock_once(fd->get(), options.shared, true, path);
    if (!taken) return std::unexpected(std::move(taken.error()));
    return FileLock(std::move(*fd), path);
  }
  // flock has no timeout; poll with a growing pause, bounded so a release is noticed quickly.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + *timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // Trying before looking at the clock gives even a zero timeout one attempt.
    auto taken = flock_once(fd->get(), options.shared, false, path);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return FileLock(std::move(*fd), path);
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(FileError{FileErrorKind::Timeout, 0, path, "lock"});
    }
    // The last pause is cut to the time left, and one more attempt follows it.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace taluvo::base::files
