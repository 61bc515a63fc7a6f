/*
 * Turns client errors into text, both a fixed name for each kind and a full message for people.
 * KcError::to_string visits the stored variant with Display, which has one overload per error
 * type. I/O errors pass on to IoError::to_string, which picks its wording by where the error code
 * came from.
 */
#include "taluvo/kc_client/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "taluvo/base/files.hpp"

namespace taluvo::kc_client {

std::string IoError::to_string() const {
  // A custom message wins over the code, whatever the code holds.
  if (!custom_message.empty()) return custom_message;
  // Codes in these two categories are operating system error numbers and can be looked up by
  // value. In another category, such as a library's own, the same number means something else, so
  // that category supplies the text.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return base::files::os_error_text(code.value());
  }
  return code.message();
}

// The names are string literals, so the returned view stays valid for the whole run.
std::string_view kind_name(KcErrorKind kind) noexcept {
  switch (kind) {
    case KcErrorKind::SessionNotRunning:
      return "SessionNotRunning";
    case KcErrorKind::InstallFailed:
      return "InstallFailed";
    case KcErrorKind::StopFailed:
      return "StopFailed";
    case KcErrorKind::InvalidSession:
      return "InvalidSession";
    case KcErrorKind::SocketPathTooLong:
      return "SocketPathTooLong";
    case KcErrorKind::EndpointTooLong:
      return "EndpointTooLong";
    case KcErrorKind::FrameTooLong:
      return "FrameTooLong";
    case KcErrorKind::UnknownFrameKind:
      return "UnknownFrameKind";
    case KcErrorKind::Protocol:
      return "Protocol";
    case KcErrorKind::Rpc:
      return "Rpc";
    case KcErrorKind::ConnectionClosed:
      return "ConnectionClosed";
    case KcErrorKind::Io:
      return "Io";
    case KcErrorKind::Json:
      return "Json";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new kind is not handled.
  return "?";
}

namespace {
// std::visit needs an overload for every alternative, so a new error type without one here fails
// to compile.
struct Display {
  std::string operator()(const kc_errors::SessionNotRunning& e) const {
    return fmt::format("core session {} is not running at {}; start it with {}", e.session,
                       path_text(e.socket), e.start_command);
  }
  std::string operator()(const kc_errors::InstallFailed& e) const {
    return fmt::format("Could not install the terminal core: {}", e.message);
  }
  // No prefix is added: these messages are complete sentences already, such as "the terminal core
  // refused to stop".
  std::string operator()(const kc_errors::StopFailed& e) const { return e.message; }
  std::string operator()(const kc_errors::InvalidSession& e) const {
    return fmt::format("invalid core session name: {}", e.name);
  }
  std::string operator()(const kc_errors::SocketPathTooLong& e) const {
    return fmt::format("socket path {} exceeds {} bytes", path_text(e.path), e.limit);
  }
  std::string operator()(const kc_errors::EndpointTooLong& e) const {
    return fmt::format(
        "the terminal core socket path {} is too long for this username or folder: it needs {} "
        "bytes and this system allows {}",
        path_text(e.path), e.needed, e.allowed);
  }
  std::string operator()(const kc_errors::FrameTooLong& e) const {
    return fmt::format("frame payload length {} exceeds the limit", e.length);
  }
  std::string operator()(const kc_errors::UnknownFrameKind& e) const {
    return fmt::format("unknown frame kind {}", e.kind);
  }
  std::string operator()(const kc_errors::Protocol& e) const {
    return fmt::format("protocol violation: {}", e.message);
  }
  std::string operator()(const kc_errors::Rpc& e) const {
    return fmt::format("core RPC error {}: {}", e.code, e.message);
  }
  std::string operator()(const kc_errors::ConnectionClosed&) const {
    return "core connection closed";
  }
  std::string operator()(const kc_errors::Io& e) const { return e.error.to_string(); }
  std::string operator()(const kc_errors::Json& e) const { return e.message; }
};
}  // namespace

std::string KcError::to_string() const {
  return std::visit(Display{}, value_);
}

}  // namespace taluvo::kc_client
