#include "taluvo/mcp_server/caller_keys.hpp"

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_name.hpp"

namespace taluvo::mcp_server {

namespace {

std::string new_plain_key() {
  return "tlv_" + base::Uuid::new_v4().simple() + base::Uuid::new_v4().simple();
}

std::expected<void, CallerKeyError> check_agent_name(std::string_view agent) {
  if (!core::is_valid_agent_name(agent))
    return std::unexpected(CallerKeyError{"invalid agent name '" + std::string(agent) + "'"});
  return {};
}

}  // namespace

CallerModeKey CallerModeKey::for_silo(std::string_view silo) {
  if (core::is_reserved_silo_name(silo)) return system_key();
  return {false, std::string(silo)};
}

std::expected<std::string, CallerKeyError> CallerKeyRegistry::issue_silo_key(
    std::string_view silo, std::string_view agent) {
  if (auto v = core::validate_silo_name(silo); !v)
    return std::unexpected(CallerKeyError{"invalid silo name: " + v.error().to_string()});
  if (auto a = check_agent_name(agent); !a) return std::unexpected(a.error());
  std::string plain = new_plain_key();
  std::lock_guard lock(mutex_);
  keys_[CallerModeKey::for_silo(silo)] =
      Issued{plain, "sha256:" + base::crypto::sha256_hex(plain), std::string(agent)};
  return plain;
}

std::expected<std::string, CallerKeyError> CallerKeyRegistry::issue_system_key() {
  std::string plain = new_plain_key();
  std::lock_guard lock(mutex_);
  keys_[CallerModeKey::system_key()] =
      Issued{plain, "sha256:" + base::crypto::sha256_hex(plain), {}};
  return plain;
}

std::expected<void, CallerKeyError> CallerKeyRegistry::remove_locked(const CallerModeKey& key) {
  if (revoke_failure_) return std::unexpected(CallerKeyError{*revoke_failure_});
  keys_.erase(key);
  modes_.erase(key);
  return {};
}

void CallerKeyRegistry::revoke_silo_key(std::string_view silo) {
  (void)try_revoke_silo_key(silo);
}
void CallerKeyRegistry::revoke_system_key() {
  (void)try_revoke_system_key();
}

std::expected<void, CallerKeyError> CallerKeyRegistry::try_revoke_silo_key(std::string_view silo) {
  std::lock_guard lock(mutex_);
  return remove_locked(CallerModeKey::for_silo(silo));
}
std::expected<void, CallerKeyError> CallerKeyRegistry::try_revoke_system_key() {
  std::lock_guard lock(mutex_);
  return remove_locked(CallerModeKey::system_key());
}

std::optional<std::string> CallerKeyRegistry::silo_key(std::string_view silo) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(CallerModeKey::for_silo(silo));
  if (it == keys_.end()) return std::nullopt;
  return it->second.plain;
}
std::optional<std::string> CallerKeyRegistry::system_key() const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(CallerModeKey::system_key());
  if (it == keys_.end()) return std::nullopt;
  return it->second.plain;
}

std::optional<std::string> CallerKeyRegistry::authenticate(std::string_view key) const {
  std::string hash = "sha256:" + base::crypto::sha256_hex(key);
  std::lock_guard lock(mutex_);
  for (const auto& [who, issued] : keys_) {
    if (base::crypto::constant_time_equals(issued.hash, hash))
      return who.system ? "system" : who.silo;
  }
  return std::nullopt;
}

std::expected<void, CallerKeyError> CallerKeyRegistry::check_silo_gateway_mode(
    std::string_view silo, bool gateway) const {
  std::lock_guard lock(mutex_);
  auto key = CallerModeKey::for_silo(silo);
  auto it = modes_.find(key);
  if (it != modes_.end() && it->second != gateway && keys_.contains(key)) {
    return std::unexpected(CallerKeyError{"conflict: the MCP leases of '" + std::string(silo) +
                                          "' run with the gateway " + (it->second ? "on" : "off") +
                                          "; stop the silo before changing its gateway mode"});
  }
  return {};
}

std::expected<void, CallerKeyError> CallerKeyRegistry::register_caller_gateway_mode(
    const CallerModeKey& key, bool gateway) {
  std::lock_guard lock(mutex_);
  auto it = modes_.find(key);
  if (it != modes_.end() && it->second != gateway && keys_.contains(key)) {
    std::string who = key.system ? "system" : key.silo;
    return std::unexpected(CallerKeyError{"conflict: the MCP leases of '" + who +
                                          "' run with the gateway " + (it->second ? "on" : "off") +
                                          "; stop the silo before changing its gateway mode"});
  }
  modes_[key] = gateway;
  return {};
}

std::optional<bool> CallerKeyRegistry::silo_start_gateway_mode(std::string_view silo) const {
  std::lock_guard lock(mutex_);
  auto key = CallerModeKey::for_silo(silo);
  auto it = modes_.find(key);
  if (it == modes_.end() || !keys_.contains(key)) return std::nullopt;
  return it->second;
}

std::expected<std::string, CallerKeyError> CallerKeyRegistry::issue_terminal_key(
    std::string_view terminal_id, std::string_view agent) {
  if (terminal_id.empty()) return std::unexpected(CallerKeyError{"empty terminal id"});
  if (auto a = check_agent_name(agent); !a) return std::unexpected(a.error());
  std::string plain = new_plain_key();
  std::lock_guard lock(mutex_);
  terminal_keys_[std::string(terminal_id)] =
      Issued{plain, "sha256:" + base::crypto::sha256_hex(plain), std::string(agent)};
  return plain;
}

std::optional<std::string> CallerKeyRegistry::authenticate_terminal(std::string_view key) const {
  std::string hash = "sha256:" + base::crypto::sha256_hex(key);
  std::lock_guard lock(mutex_);
  for (const auto& [terminal, issued] : terminal_keys_)
    if (base::crypto::constant_time_equals(issued.hash, hash)) return terminal;
  return std::nullopt;
}

void CallerKeyRegistry::revoke_terminal_key(std::string_view terminal_id) {
  (void)try_revoke_terminal_key(terminal_id);
}

std::expected<void, CallerKeyError> CallerKeyRegistry::try_revoke_terminal_key(
    std::string_view terminal_id) {
  std::lock_guard lock(mutex_);
  if (revoke_failure_) return std::unexpected(CallerKeyError{*revoke_failure_});
  if (auto it = terminal_keys_.find(terminal_id); it != terminal_keys_.end())
    terminal_keys_.erase(it);
  return {};
}

bool CallerKeyRegistry::has_terminal_key(std::string_view terminal_id) const {
  std::lock_guard lock(mutex_);
  return terminal_keys_.find(terminal_id) != terminal_keys_.end();
}

void CallerKeyRegistry::fail_revocations_for_testing(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  revoke_failure_ = std::move(message);
}

CallerKeyRegistry& key_registry() {
  static CallerKeyRegistry registry;
  return registry;
}

}  // namespace taluvo::mcp_server
