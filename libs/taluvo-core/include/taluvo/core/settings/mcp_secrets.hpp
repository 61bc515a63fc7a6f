#pragma once

// Secrets of MCP servers (and of model endpoints) in the keychain, one item per secret, and the
// environment variable under which the agent gateway receives each.

#include <expected>
#include <optional>
#include <string>

#include "taluvo/core/settings/mcp_servers.hpp"

namespace taluvo::core::mcp_secrets {

using mcp_servers::McpSecretRef;

inline constexpr std::string_view kMcpKeychainService = "taluvo-os-mcp";

class McpSecretError {
 public:
  enum class Kind { Keychain, Store, Read, Clear, InvalidReference };
  McpSecretError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string text_;
};

class McpSecretStore {
 public:
  virtual ~McpSecretStore() = default;
  virtual std::expected<std::optional<std::string>, McpSecretError> get(
      const McpSecretRef& ref) = 0;
  virtual std::expected<void, McpSecretError> store(const McpSecretRef& ref,
                                                    std::string_view value) = 0;
  virtual std::expected<void, McpSecretError> clear(const McpSecretRef& ref) = 0;
};

class KeychainMcpSecretStore final : public McpSecretStore {
 public:
  explicit KeychainMcpSecretStore(std::string text) : text_(std::move(text)) {}
  // "mcp:<silo|profile>:<scope>:<server>:<key>", names percent-encoded; never namespaced.
  static std::string account_name(const McpSecretRef& ref);

  std::expected<std::optional<std::string>, McpSecretError> get(const McpSecretRef& ref) override;
  std::expected<void, McpSecretError> store(const McpSecretRef& ref,
                                            std::string_view value) override;
  std::expected<void, McpSecretError> clear(const McpSecretRef& ref) override;

 private:
  std::string text_;
};

// "TALUVO_MCP_SECRET_" and the first 12 bytes of SHA-256(account) in upper-case hex.
std::string gateway_secret_env_var(const McpSecretRef& ref);

}  // namespace taluvo::core::mcp_secrets
