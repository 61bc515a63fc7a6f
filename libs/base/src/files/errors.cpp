/*
 * Closes owned descriptors and turns errno values into typed file errors with readable text.
 * os_error picks a kind and keeps the number beside it; message then chooses the wording from the
 * two, and to_string puts the operation and path in front.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "taluvo/base/files.hpp"

namespace taluvo::base {

// A negative value means no descriptor. Resetting to the number already held must not close it, or
// the object would keep a dead descriptor.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    // close() must not be retried on EINTR on Linux: the descriptor is gone either way.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace taluvo::base

namespace taluvo::base::files {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static one), not an int.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string FileError::message() const {
  // These kinds have their own wording, which wins even when an errno is set; InvalidData alone
  // prefers the number.
  switch (kind) {
    case FileErrorKind::NotRegular:
    case FileErrorKind::TooLarge:
      return "not a bounded regular file";
    case FileErrorKind::GrewPastLimit:
      return "file exceeds size limit";
    case FileErrorKind::SymlinkedAncestor:
      return "not a real directory (symbolic link)";
    case FileErrorKind::Timeout:
      return "timed out waiting for lock";
    case FileErrorKind::InvalidData:
      return error_number != 0 ? os_error_text(error_number) : "invalid data";
    default:
      break;
  }
  if (error_number != 0) return os_error_text(error_number);
  // Reached only without an errno, so the kind is all there is to describe.
  switch (kind) {
    case FileErrorKind::NotFound:
      return "not found";
    case FileErrorKind::Symlink:
      return "symbolic link";
    case FileErrorKind::AlreadyExists:
      return "already exists";
    case FileErrorKind::LockHeld:
      return "lock held elsewhere";
    default:
      return "i/o error";
  }
}

std::string FileError::to_string() const {
  std::string out;
  if (!operation.empty()) {
    out += operation;
    out += ' ';
  }
  out += path.string();
  out += ": ";
  out += message();
  return out;
}

FileError os_error(int err, std::filesystem::path path, std::string operation) {
  FileErrorKind kind = FileErrorKind::Io;
  switch (err) {
    case ENOENT:
      kind = FileErrorKind::NotFound;
      break;
    // This is what open() with O_NOFOLLOW reports when the last path component is a link.
    case ELOOP:
      kind = FileErrorKind::Symlink;
      break;
    case EEXIST:
      kind = FileErrorKind::AlreadyExists;
      break;
    // flock() with LOCK_NB answers this when the lock is taken.
    case EWOULDBLOCK:
      kind = FileErrorKind::LockHeld;
      break;
    default:
      break;
  }
  return FileError{kind, err, std::move(path), std::move(operation)};
}

}  // namespace taluvo::base::files
