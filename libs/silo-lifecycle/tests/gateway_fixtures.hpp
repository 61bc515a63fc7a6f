/*
 * Builds the on-disk and in-memory inputs that the gateway tests feed to the code under test.
 * Workspace writes silo folders, server lists and LLM endpoints below a temporary data directory,
 * stdio and remote_sse make the server specs it writes, and FakeSecrets holds the secret values
 * that those specs refer to only by key. A test joins the two sides by putting a value under a
 * silo_ref whose silo, server and key match the written spec.
 */
#pragma once

// Shared fixtures of the gateway tests: a workspace with silo settings and a secret store.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "taluvo/core/settings/llm_endpoint.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"
#include "taluvo/core/settings/mcp_servers.hpp"
#include "taluvo/silo_lifecycle/gateway/config.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace gateway_fixtures {

namespace gw = taluvo::silo_lifecycle::gateway;
namespace ms = taluvo::core::mcp_servers;
namespace le = taluvo::core::llm_endpoint;
namespace sec = taluvo::core::mcp_secrets;
namespace fs = std::filesystem;

// Secrets by keychain account; scopes listed in `failing` answer with a store error.
class FakeSecrets final : public sec::McpSecretStore {
 public:
  std::map<std::string, std::string> values;
  std::set<std::string> failing;
  void put(const ms::McpSecretRef& ref, std::string v) {
    values[sec::KeychainMcpSecretStore::account_name(ref)] = std::move(v);
  }
  // The failing check comes first, so a scope listed there gives an error even when a value is
  // stored. An unknown account is a success with an empty optional, not an error.
  std::expected<std::optional<std::string>, sec::McpSecretError> get(
      const ms::McpSecretRef& ref) override {
    if (failing.contains(ms::scope_name(ref.scope)))
      return std::unexpected(sec::McpSecretError(sec::McpSecretError::Kind::Keychain, "locked"));
    auto it = values.find(sec::KeychainMcpSecretStore::account_name(ref));
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Reports success without changing values; tests fill the store through put.
  std::expected<void, sec::McpSecretError> store(const ms::McpSecretRef&,
                                                 std::string_view) override {
    return {};
  }
  std::expected<void, sec::McpSecretError> clear(const ms::McpSecretRef&) override { return {}; }
};

inline ms::McpServerSpec stdio(std::string name, std::vector<std::string> secret_keys = {},
                               std::map<std::string, std::string> env = {}) {
  ms::McpServerSpec s;
  s.name = std::move(name);
  s.enabled = true;
  // StdioTransport takes env before secret_keys, the reverse of this function's parameters.
  s.transport =
      ms::StdioTransport{"run-server", {"--flag"}, std::move(env), std::move(secret_keys)};
  return s;
}

inline ms::McpServerSpec remote_sse(std::string name) {
  ms::McpServerSpec s;
  s.name = std::move(name);
  s.enabled = true;
  s.transport = ms::RemoteTransport{"https://tools.example/sse", ms::Sse{},
                                    ms::RemoteAuthHeader{"Authorization", "Bearer ", "TOKEN"}};
  return s;
}

inline ms::McpSecretRef silo_ref(std::string silo, std::string server, std::string key) {
  return {ms::SiloScope{std::move(silo)}, std::move(server), std::move(key)};
}

struct Workspace {
  // Must stay above data, whose initializer reads root.
  taluvo::testing::TempDir root{"gwtargets"};
  fs::path data = root / ".taluvo";
  Workspace() { fs::create_directories(data / "silo_metadata"); }
  // An empty list only creates the folder: servers written by an earlier call stay in the
  // settings.
  void silo(const std::string& name, std::vector<ms::McpServerSpec> servers = {}) {
    fs::create_directories(data / "silo_metadata" / name);
    if (!servers.empty()) {
      auto w = ms::storage::write_silo_servers(data, name, servers);
      ASSERT_TRUE(w.has_value()) << w.error().to_string();
    }
  }
  void endpoint(const std::string& silo, std::string address) {
    auto w = le::storage::write_silo_llm_endpoint(data, silo, {std::move(address), std::nullopt});
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
  }
};

}  // namespace gateway_fixtures
