#include "taluvo/kc_client/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace taluvo::kc_client {

std::string IoError::to_string() const {
  if (!custom_message.empty()) return custom_message;
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
  }
  return code.message();
}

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
  return "?";
}

namespace {
struct Display {
  std::string operator()(const kc_errors::SessionNotRunning& e) const {
    return fmt::format("core session {} is not running at {}; start it with {}", e.session,
                       path_text(e.socket), e.start_command);
  }
  std::string operator()(const kc_errors::InstallFailed& e) const {
    return fmt::format("Could not install the terminal core: {}", e.message);
  }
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

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (cont(i + 1) && cont(i + 2)) {
        auto c1 = static_cast<unsigned char>(s[i + 1]);
        bool ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        len = ok ? 3 : 0;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        auto c1 = static_cast<unsigned char>(s[i + 1]);
        bool ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        len = ok ? 4 : 0;
      }
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace taluvo::kc_client
