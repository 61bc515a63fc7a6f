#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "taluvo/core/credentials/keychain_error.hpp"
#include "taluvo/core/records/io_error.hpp"

namespace taluvo::core {

// Set-up failures. Display text: what it carries, unchanged.
struct SetupError {
  enum class Kind { General, Io, Message };
  Kind kind;
  std::string text;           // General (the wrapped error's text), Message
  std::optional<IoError> io;  // Io

  // Any error value with a to_string() (or a std::exception) keeps its own text.
  template <class E>
  static SetupError general(const E& e) {
    if constexpr (requires { e.to_string(); })
      return {Kind::General, std::string(e.to_string()), std::nullopt};
    else
      return {Kind::General, std::string(e.what()), std::nullopt};
  }
  static SetupError from_io(IoError e) { return {Kind::Io, {}, std::move(e)}; }
  static SetupError message(std::string t) { return {Kind::Message, std::move(t), std::nullopt}; }

  std::string to_string() const { return kind == Kind::Io ? io->to_string() : text; }
};

struct ToggleError {
  enum class Kind { Setup, Message };
  Kind kind;
  std::variant<SetupError, std::string> value;

  static ToggleError setup(SetupError e) { return {Kind::Setup, std::move(e)}; }
  static ToggleError message(std::string t) { return {Kind::Message, std::move(t)}; }

  std::string to_string() const {
    return kind == Kind::Setup ? std::get<SetupError>(value).to_string()
                               : std::get<std::string>(value);
  }
};

// The general error of this library. Its display text is always the text of what it
// carries, with nothing added; callers that want context format it around the text.
class AppError {
 public:
  enum class Kind {
    Setup,
    Toggle,
    Config,  // message kinds
    Process,
    Storage,
    Message,
    Keychain,  // keychain kinds
    Credential,
    Io,
    Json,
    Sqlite,
    Http,
    Validation,  // input the caller got wrong
    Runtime,     // an operation that failed while running
  };

  // A plain text becomes a Runtime error.
  AppError(std::string text) : kind_(Kind::Runtime), payload_(std::move(text)) {}
  AppError(const char* text) : AppError(std::string(text)) {}
  AppError(SetupError e) : kind_(Kind::Setup), payload_(std::move(e)) {}
  AppError(ToggleError e) : kind_(Kind::Toggle), payload_(std::move(e)) {}
  AppError(KeychainError e) : kind_(Kind::Keychain), payload_(std::move(e)) {}
  AppError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}

  static AppError validation(std::string text) { return {Kind::Validation, std::move(text)}; }
  static AppError runtime(std::string text) { return {Kind::Runtime, std::move(text)}; }
  static AppError message(Kind kind, std::string text) { return {kind, std::move(text)}; }
  static AppError credential(KeychainError e) {
    AppError a(std::move(e));
    a.kind_ = Kind::Credential;
    return a;
  }
  // Errors of the JSON layer, the SQLite layer and the HTTP client pass on their own text.
  template <class E>
  static AppError json(const E& e) {
    return {Kind::Json, std::string(e.to_string())};
  }
  template <class E>
  static AppError sqlite(const E& e) {
    return {Kind::Sqlite, std::string(e.to_string())};
  }
  template <class E>
  static AppError http(const E& e) {
    return {Kind::Http, std::string(e.to_string())};
  }

  Kind kind() const noexcept { return kind_; }
  const IoError* io() const noexcept { return std::get_if<IoError>(&payload_); }
  const KeychainError* keychain() const noexcept { return std::get_if<KeychainError>(&payload_); }

  std::string to_string() const {
    return std::visit(
        [](const auto& p) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::string>)
            return p;
          else
            return p.to_string();
        },
        payload_);
  }

 private:
  AppError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::variant<std::string, SetupError, ToggleError, KeychainError, IoError> payload_;
};

}  // namespace taluvo::core
