#pragma once

#include <string>
#include <string_view>

namespace taluvo::core {

// A keychain failure. Every kind carries one preformatted message, which is its whole
// display text.
class KeychainError {
 public:
  enum class Kind { Access, Store, Read, Clear };

  KeychainError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static KeychainError access(std::string_view platform_text) {
    return {Kind::Access, "keychain error: " + std::string(platform_text)};
  }
  static KeychainError store(std::string_view platform_text) {
    return {Kind::Store, "keychain store failed: " + std::string(platform_text)};
  }
  static KeychainError read(std::string_view platform_text) {
    return {Kind::Read, "keychain read failed: " + std::string(platform_text)};
  }
  static KeychainError clear(std::string_view platform_text) {
    return {Kind::Clear, "keychain clear failed: " + std::string(platform_text)};
  }
  // An isolated instance without a workspace never falls back to the shared items.
  static KeychainError namespace_misconfigured() {
    return {Kind::Access,
            "TALUVO_ISOLATED=1 requires TALUVO_WORKSPACE_DIR to scope credentials to"};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  std::string to_string() const { return message_; }

  friend bool operator==(const KeychainError&, const KeychainError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace taluvo::core
