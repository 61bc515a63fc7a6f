#pragma once

// What the gateway supervision needs of the caller-key registry: its published keys (handed to
// one change callback), a way to run that callback now, the silo's plain key and the loading of
// outside-session keys. The registry's owner installs its adapter; until then a local one
// answers with no published keys.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/mcp_server/caller_keys.hpp"
#include "taluvo/silo_lifecycle/gateway/config.hpp"

namespace taluvo::silo_lifecycle::gateway {

using KeysChanged = std::function<std::expected<void, std::string>(const std::vector<GatewayKey>&)>;

class GatewayCallerKeys {
 public:
  virtual ~GatewayCallerKeys() = default;
  // Replaces the single callback.
  virtual void set_on_change(KeysChanged callback) = 0;
  // Runs the callback (if any) with the current keys, under the registry's lock.
  virtual std::expected<void, std::string> sync_on_change() = 0;
  virtual std::optional<std::string> silo_key(std::string_view silo) = 0;
  // How many persisted outside-session keys were loaded.
  virtual std::size_t load_outside_keys_from_dir(const fs::path& data_dir) = 0;
};

// Keys set by its owner; every change runs the callback. The silo keys come from the given
// lookup (the process-wide registry by default).
class PublishedCallerKeys : public GatewayCallerKeys {
 public:
  using SiloKeyLookup = std::function<std::optional<std::string>(std::string_view)>;
  explicit PublishedCallerKeys(SiloKeyLookup lookup = {});
  void set_on_change(KeysChanged callback) override;
  std::expected<void, std::string> sync_on_change() override;
  std::optional<std::string> silo_key(std::string_view silo) override;
  std::size_t load_outside_keys_from_dir(const fs::path&) override { return 0; }
  // Replaces the published keys and runs the callback.
  std::expected<void, std::string> publish(std::vector<GatewayKey> keys);

 private:
  std::mutex mutex_;
  std::vector<GatewayKey> keys_;
  KeysChanged callback_;
  SiloKeyLookup lookup_;
};

std::shared_ptr<GatewayCallerKeys> gateway_caller_keys();
void install_gateway_caller_keys(std::shared_ptr<GatewayCallerKeys> keys);

// The key hashes the gateway checks are the caller-key registry's.
using mcp_server::hash_api_key;
// The secret the gateway sends back to the internal MCP server: 64 lowercase hex digits.
std::string generate_gateway_secret();

}  // namespace taluvo::silo_lifecycle::gateway
