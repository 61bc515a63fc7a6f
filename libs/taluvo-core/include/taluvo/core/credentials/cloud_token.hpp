#pragma once

// The port every user of a cloud bearer token asks (diagnostics upload, workspace tools); the
// credentials library implements it.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "taluvo/core/credentials/keychain_error.hpp"

namespace taluvo::core {

class CloudTokenError {
 public:
  enum class Kind { Keychain, Join, Runtime };

  explicit CloudTokenError(KeychainError e) : kind_(Kind::Keychain), keychain_(std::move(e)) {}
  static CloudTokenError join(std::string message) { return {Kind::Join, std::move(message)}; }
  static CloudTokenError runtime(std::string message) {
    return {Kind::Runtime, std::move(message)};
  }

  Kind kind() const noexcept { return kind_; }
  std::string to_string() const { return keychain_ ? keychain_->to_string() : message_; }

 private:
  CloudTokenError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<KeychainError> keychain_;
};

class CloudTokenProvider {
 public:
  virtual ~CloudTokenProvider() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, CloudTokenError>>
  get_token() = 0;
  // Afterwards the next get_token fetches a fresh token.
  virtual boost::asio::awaitable<std::expected<void, CloudTokenError>> clear_token() = 0;
};

}  // namespace taluvo::core
