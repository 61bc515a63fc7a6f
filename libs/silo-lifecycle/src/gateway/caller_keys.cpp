/*
 * Keeps the gateway's current caller keys, hands them to one registered callback when they are
 * published, and holds the process-wide instance. The callback runs with the mutex held, so it
 * should not call back into the same object.
 */
#include "taluvo/silo_lifecycle/gateway/caller_keys.hpp"

#include "taluvo/mcp_server/caller_keys.hpp"
#include "taluvo/mcp_server/mcp_http.hpp"

namespace taluvo::silo_lifecycle::gateway {

PublishedCallerKeys::PublishedCallerKeys(SiloKeyLookup lookup) : lookup_(std::move(lookup)) {
  if (!lookup_)
    lookup_ = [](std::string_view silo) { return mcp_server::key_registry().silo_key(silo); };
}

// Does not deliver keys that are already stored; sync_on_change does that.
void PublishedCallerKeys::set_on_change(KeysChanged callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

std::expected<void, std::string> PublishedCallerKeys::sync_on_change() {
  std::lock_guard lock(mutex_);
  if (!callback_) return {};
  return callback_(keys_);
}

std::optional<std::string> PublishedCallerKeys::silo_key(std::string_view silo) {
  return lookup_(silo);
}

// Keys are stored before the callback runs and stay stored if it fails, so sync_on_change can try
// them again.
std::expected<void, std::string> PublishedCallerKeys::publish(std::vector<GatewayKey> keys) {
  std::lock_guard lock(mutex_);
  keys_ = std::move(keys);
  if (!callback_) return {};
  return callback_(keys_);
}

namespace {
std::mutex& keys_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<GatewayCallerKeys>& keys_slot() {
  static std::shared_ptr<GatewayCallerKeys> k = std::make_shared<PublishedCallerKeys>();
  return k;
}
}  // namespace

std::shared_ptr<GatewayCallerKeys> gateway_caller_keys() {
  std::lock_guard lock(keys_mutex());
  return keys_slot();
}

// Null puts a fresh default in place, so the slot is not left empty.
void install_gateway_caller_keys(std::shared_ptr<GatewayCallerKeys> keys) {
  std::lock_guard lock(keys_mutex());
  keys_slot() = keys ? std::move(keys) : std::make_shared<PublishedCallerKeys>();
}

std::string generate_gateway_secret() {
  return mcp_server::GatewaySecret::generate().text();
}

}  // namespace taluvo::silo_lifecycle::gateway
