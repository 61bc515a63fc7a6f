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

}  // namespace taluvo::core
