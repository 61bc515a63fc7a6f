#pragma once

#include <string>
#include <string_view>

#include "taluvo/base/files.hpp"

namespace taluvo::core {

// What went wrong, in the coarse classes callers branch on.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidData,
  InvalidInput,
  Other,
};

// An operating-system I/O failure, or a failure detected while doing I/O (invalid data). It
// carries base's file error (errno, path, step) underneath; its display text is its message
// alone.
class IoError {
 public:
  IoError(IoErrorKind kind, std::string message, int os_code = 0)
      : kind_(kind), message_(std::move(message)) {
    file_.error_number = os_code;
  }

  // From an errno value; the message is the system's text, with `context` (usually a
  // path) in front when given.
  static IoError from_errno(int err, std::string_view context = {});
  // From base's file error: the reader's refusals are invalid data, OS failures keep their
  // errno; the message is the file error's full text ("<step> <path>: <cause>").
  static IoError from_file(base::files::FileError e);
  static IoError invalid_data(std::string message) {
    return {IoErrorKind::InvalidData, std::move(message)};
  }
  static IoError other(std::string message) { return {IoErrorKind::Other, std::move(message)}; }

  IoErrorKind kind() const noexcept { return kind_; }
  // The errno value, or 0 when the error did not come from the system.
  int os_code() const noexcept { return file_.error_number; }
  // The file error underneath: path and step are set when it came from base's file functions.
  const base::files::FileError& file_error() const noexcept { return file_; }
  const std::string& message() const noexcept { return message_; }
  std::string to_string() const { return message_; }

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_ &&
           a.file_.error_number == b.file_.error_number;
  }

 private:
  IoErrorKind kind_;
  base::files::FileError file_;
  std::string message_;
};

}  // namespace taluvo::core
