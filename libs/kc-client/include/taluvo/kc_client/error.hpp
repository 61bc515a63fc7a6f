#pragma once

// The one error type of the terminal-core client. Its display texts reach API responses, tool
// results, dialogs and logs, so they are fixed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::kc_client {

// An operating-system style I/O error: an error code and, for errors we make ourselves (time
// limits), a message that replaces the system's text.
struct IoError {
  std::error_code code;
  std::string custom_message;

  // Without a custom message: "Connection refused (os error 111)"; otherwise the message.
  std::string to_string() const;

  bool is(std::errc e) const noexcept { return code == std::make_error_code(e); }
  bool timed_out() const noexcept { return is(std::errc::timed_out); }

  static IoError from_errno(int err) {
    return IoError{std::error_code(err, std::generic_category()), {}};
  }
  static IoError from_code(std::error_code code) { return IoError{code, {}}; }
  // From base's file error: its errno when it has one, else its cause as the message.
  static IoError from_file(const base::files::FileError& e) {
    return e.error_number != 0 ? from_errno(e.error_number) : other(e.message());
  }
  static IoError timed_out_with(std::string message) {
    return IoError{std::make_error_code(std::errc::timed_out), std::move(message)};
  }
  static IoError other(std::string message) {
    return IoError{std::make_error_code(std::errc::io_error), std::move(message)};
  }
};

enum class KcErrorKind : std::uint8_t {
  SessionNotRunning,
  InstallFailed,
  StopFailed,
  InvalidSession,
  SocketPathTooLong,
  EndpointTooLong,
  FrameTooLong,
  UnknownFrameKind,
  Protocol,
  Rpc,
  ConnectionClosed,
  Io,
  Json,
};

std::string_view kind_name(KcErrorKind kind) noexcept;

namespace kc_errors {
struct SessionNotRunning {
  std::string session;
  std::filesystem::path socket;
  std::string start_command;
};
struct InstallFailed {
  std::string session;
  std::string message;
};
struct StopFailed {
  std::string session;
  std::string message;
};
struct InvalidSession {
  std::string name;
};
struct SocketPathTooLong {
  std::filesystem::path path;
  std::size_t limit = 0;
};
struct EndpointTooLong {
  std::filesystem::path path;
  std::size_t needed = 0;
  std::size_t allowed = 0;
};
struct FrameTooLong {
  std::uint32_t length = 0;
};
struct UnknownFrameKind {
  std::uint8_t kind = 0;
};
struct Protocol {
  std::string message;
};
struct Rpc {
  std::int64_t code = 0;
  std::string message;
  std::optional<std::string> kind;
  std::optional<std::string> hint;
};
struct ConnectionClosed {};
struct Io {
  IoError error;
};
struct Json {
  std::string message;
};
}  // namespace kc_errors

class KcError {
 public:
  using Variant =
      std::variant<kc_errors::SessionNotRunning, kc_errors::InstallFailed, kc_errors::StopFailed,
                   kc_errors::InvalidSession, kc_errors::SocketPathTooLong,
                   kc_errors::EndpointTooLong, kc_errors::FrameTooLong, kc_errors::UnknownFrameKind,
                   kc_errors::Protocol, kc_errors::Rpc, kc_errors::ConnectionClosed, kc_errors::Io,
                   kc_errors::Json>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> KcError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  static KcError protocol(std::string message) { return kc_errors::Protocol{std::move(message)}; }
  static KcError json(std::string message) { return kc_errors::Json{std::move(message)}; }
  static KcError io(IoError error) { return kc_errors::Io{std::move(error)}; }
  static KcError connection_closed() { return kc_errors::ConnectionClosed{}; }
  static KcError frame_too_long(std::uint32_t length) { return kc_errors::FrameTooLong{length}; }
  static KcError invalid_session(std::string name) {
    return kc_errors::InvalidSession{std::move(name)};
  }

  KcErrorKind kind() const noexcept { return static_cast<KcErrorKind>(value_.index()); }
  const Variant& value() const noexcept { return value_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }

  // The display text.
  std::string to_string() const;

 private:
  Variant value_;
};

template <class T>
using KcResult = std::expected<T, KcError>;

// A path as text: invalid UTF-8 shown with U+FFFD (base's rule).
inline std::string path_text(const std::filesystem::path& p) {
  return base::text::decode_utf8_lossy(p.native());
}

}  // namespace taluvo::kc_client
