/*
 * Turns raw errno values and the file helpers' errors into one IoError, so callers can branch on a
 * few kinds and still have a readable text. A raw errno is classified by kind_of, while a
 * FileError is classified by its own kind first and by its errno only in the default case.
 */
#include "taluvo/core/records/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "taluvo/base/files.hpp"

namespace taluvo::core {

namespace {
IoErrorKind kind_of(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
    case ENOTEMPTY:
      return IoErrorKind::AlreadyExists;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    default:
      return IoErrorKind::Other;
  }
}
}  // namespace

IoError IoError::from_errno(int err, std::string_view context) {
  std::string text = base::files::os_error_text(err);
  if (!context.empty()) text = std::string(context) + ": " + text;
  return {kind_of(err), std::move(text), err};
}

IoError IoError::from_file(base::files::FileError e) {
  using K = base::files::FileErrorKind;
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  switch (e.kind) {
    // These mean the file was reached but its contents were refused. The resolver reports
    // InvalidData as corruption, not as a system failure.
    case K::NotRegular:
    case K::TooLarge:
    case K::GrewPastLimit:
    case K::InvalidData:
      kind = IoErrorKind::InvalidData;
      text = e.message();
      e.error_number = 0;  // a refusal of the contents, not a system failure
      break;
    case K::AlreadyExists:
      kind = IoErrorKind::AlreadyExists;
      text = e.to_string();
      // The text is already built, so filling in EEXIST changes only the number that callers see.
      if (e.error_number == 0) e.error_number = EEXIST;
      break;
    default:
      if (e.error_number != 0) kind = kind_of(e.error_number);
      text = e.to_string();
      break;
  }
  IoError io(kind, std::move(text));
  io.file_ = std::move(e);
  return io;
}

}  // namespace taluvo::core
