#pragma once

#include <string>
#include <string_view>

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

// An operating-system I/O failure, or a failure detected while doing I/O (invalid data).
// Its display text is its message alone.
class IoError {
 public:
  IoError(IoErrorKind kind, std::string message, int os_code = 0)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  // From an errno value; the message is the system's text, with `context` (usually a
  // path) in front when given.
  static IoError from_errno(int err, std::string_view context = {});
  static IoError invalid_data(std::string message) {
    return {IoErrorKind::InvalidData, std::move(message)};
  }
  static IoError other(std::string message) { return {IoErrorKind::Other, std::move(message)}; }

  IoErrorKind kind() const noexcept { return kind_; }
  // The errno value, or 0 when the error did not come from the system.
  int os_code() const noexcept { return os_code_; }
  const std::string& message() const noexcept { return message_; }
  std::string to_string() const { return message_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoErrorKind kind_;
  int os_code_;
  std::string message_;
};

}  // namespace taluvo::core
