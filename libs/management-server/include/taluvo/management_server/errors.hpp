#pragma once

// The error value of the management API: a kind that fixes the HTTP status, and the message
// that becomes the plain-text body (or nothing, for a bare status).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "taluvo/net/http.hpp"

namespace taluvo::management_server {

class ManagementError {
 public:
  enum class Kind {
    BadRequest,
    NotFound,
    Forbidden,
    Conflict,
    ServiceUnavailable,
    BadGateway,
    Internal,
    Status
  };

  ManagementError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static ManagementError status(std::uint16_t code) {
    ManagementError e(Kind::Status, {});
    e.code_ = code;
    return e;
  }

  static ManagementError bad_request(std::string_view m) {
    return {Kind::BadRequest, std::string(m)};
  }
  static ManagementError not_found(std::string_view m) { return {Kind::NotFound, std::string(m)}; }
  static ManagementError conflict(std::string_view m) { return {Kind::Conflict, std::string(m)}; }
  static ManagementError service_unavailable(std::string_view m) {
    return {Kind::ServiceUnavailable, std::string(m)};
  }
  static ManagementError internal(std::string_view m) { return {Kind::Internal, std::string(m)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  int status_code() const noexcept;
  // The message; for a bare status "401 Unauthorized" ("599 <unknown status code>").
  std::string to_string() const;
  std::pair<int, std::string> into_status_message() &&;
  // Plain text with the message, or the bare status with an empty body.
  net::Response into_response() &&;

 private:
  Kind kind_;
  std::string message_;
  std::uint16_t code_ = 0;
};

}  // namespace taluvo::management_server
