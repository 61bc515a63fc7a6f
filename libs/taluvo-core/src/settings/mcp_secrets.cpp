/*
 * Keeps the secret values of MCP servers in the keychain and derives the names they go by. A
 * reference made of scope, server and key becomes one account string; get, store and clear each
 * resolve the keychain service name, then the store, then act on that account, and stop at the
 * first failure with an error kind for the step that failed. The same account string is hashed
 * into an environment variable name, so changing its format would cut off stored values and rename
 * those variables too.
 */
#include "taluvo/core/settings/mcp_secrets.hpp"

#include "taluvo/base/crypto.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/core/records/agent_name.hpp"

namespace taluvo::core::mcp_secrets {

std::string McpSecretError::to_string() const {
  switch (kind_) {
    case Kind::Keychain:
      return "keychain: " + text_;
    case Kind::Store:
      return "store: " + text_;
    case Kind::Read:
      return "read: " + text_;
    case Kind::Clear:
      return "clear: " + text_;
    case Kind::InvalidReference:
      return "invalid reference: " + text_;
  }
  return text_;
}

// Each name is percent-encoded on its own so that a ':' inside it can't pass for a separator and
// make two references share an account. Silo "a", server "fetch" and key "K" give
// "mcp:silo:a:fetch:K".
std::string KeychainMcpSecretStore::account_name(const McpSecretRef& ref) {
  return "mcp:" + std::string(mcp_servers::scope_kind(ref.scope)) + ":" +
         percent_encode_unreserved(mcp_servers::scope_name(ref.scope)) + ":" +
         percent_encode_unreserved(ref.server) + ":" + percent_encode_unreserved(ref.key);
}

namespace {
std::expected<std::string, McpSecretError> service() {
  auto s = namespaced_account(kMcpKeychainService);
  if (!s)
    return std::unexpected(McpSecretError(McpSecretError::Kind::Keychain, s.error().to_string()));
  return *s;
}
}  // namespace

std::expected<std::optional<std::string>, McpSecretError> KeychainMcpSecretStore::get(
    const McpSecretRef& ref) {
  auto svc = service();
  if (!svc) return std::unexpected(svc.error());
  auto store = keychain_secret_store();
  if (!store)
    return std::unexpected(McpSecretError(McpSecretError::Kind::Keychain, "no secret store"));
  auto r = store->get(*svc, account_name(ref));
  if (!r) return std::unexpected(McpSecretError(McpSecretError::Kind::Read, r.error().to_string()));
  return *r;
}

std::expected<void, McpSecretError> KeychainMcpSecretStore::store(const McpSecretRef& ref,
                                                                  std::string_view value) {
  auto svc = service();
  if (!svc) return std::unexpected(svc.error());
  auto store = keychain_secret_store();
  if (!store)
    return std::unexpected(McpSecretError(McpSecretError::Kind::Keychain, "no secret store"));
  auto r = store->set(*svc, account_name(ref), value);
  if (!r)
    return std::unexpected(McpSecretError(McpSecretError::Kind::Store, r.error().to_string()));
  return {};
}

std::expected<void, McpSecretError> KeychainMcpSecretStore::clear(const McpSecretRef& ref) {
  auto svc = service();
  if (!svc) return std::unexpected(svc.error());
  auto store = keychain_secret_store();
  if (!store)
    return std::unexpected(McpSecretError(McpSecretError::Kind::Keychain, "no secret store"));
  auto r = store->remove(*svc, account_name(ref));
  if (!r)
    return std::unexpected(McpSecretError(McpSecretError::Kind::Clear, r.error().to_string()));
  return {};
}

// The first 12 digest bytes, high nibble first, become 24 hex digits after the prefix; a byte 0x3F
// adds "3F". Hashing keeps the name valid whatever the scope or server is called, and
// variable_rule refuses this prefix for configured names.
std::string gateway_secret_env_var(const McpSecretRef& ref) {
  auto digest = base::crypto::sha256(KeychainMcpSecretStore::account_name(ref));
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "TALUVO_MCP_SECRET_";
  for (std::size_t i = 0; i < 12; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace taluvo::core::mcp_secrets
