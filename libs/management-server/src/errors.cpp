/*
 * Turns a management error into an HTTP status, a text or a whole response. Errors of kind Status
 * carry a bare code and get their text from the standard reason phrase; the other kinds have a
 * fixed code and their own message.
 */
#include "taluvo/management_server/errors.hpp"

namespace taluvo::management_server {

int ManagementError::status_code() const noexcept {
  switch (kind_) {
    case Kind::BadRequest:
      return 400;
    case Kind::NotFound:
      return 404;
    case Kind::Forbidden:
      return 403;
    case Kind::Conflict:
      return 409;
    case Kind::ServiceUnavailable:
      return 503;
    case Kind::BadGateway:
      return 502;
    case Kind::Internal:
      return 500;
    case Kind::Status:
      return code_;
  }
  return 500;
}

std::string ManagementError::to_string() const {
  if (kind_ != Kind::Status) return message_;
  std::string out = std::to_string(code_);
  std::string_view phrase = net::reason_phrase(code_);
  out += ' ';
  out += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
  return out;
}

// The two rvalue-qualified conversions move the message out, so the error must not be used for its
// text afterwards.
std::pair<int, std::string> ManagementError::into_status_message() && {
  int code = status_code();
  if (kind_ == Kind::Status) return {code, to_string()};
  return {code, std::move(message_)};
}

net::Response ManagementError::into_response() && {
  // A bare status is sent without a body; its phrase appears only in to_string.
  if (kind_ == Kind::Status) return net::Response::empty(code_);
  return net::Response::text(status_code(), std::move(message_));
}

}  // namespace taluvo::management_server
