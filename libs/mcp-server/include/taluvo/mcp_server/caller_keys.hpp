#pragma once

// Caller keys: the bearer keys with which silo agents, named terminal agents, outside MCP
// sessions and the system silo prove who they are to the host MCP endpoints, published (as
// hashes) to the agent gateway through a change callback; and the gateway mode each caller is
// registered or leased under. One process-wide registry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/core/records/runtime_types.hpp"

namespace taluvo::mcp_server {

struct CallerKeyError {
  enum class Kind { InvalidAgentName, InvalidFolderName, InvalidTerminalId, GatewayReloadFailed };
  Kind kind = Kind::GatewayReloadFailed;
  std::string message;  // the display text

  static CallerKeyError invalid_agent_name(std::string_view detail);
  static CallerKeyError invalid_folder_name(std::string_view detail);
  static CallerKeyError invalid_terminal_id(std::string_view detail);
  static CallerKeyError gateway_reload_failed(std::string_view detail);
  const std::string& to_string() const noexcept { return message; }
};

// Who a key belongs to.
struct CallerIdentity {
  std::string agent;
  std::string folder;
  core::CallerOrigin origin = core::CallerOrigin::Silo;
  friend auto operator<=>(const CallerIdentity&, const CallerIdentity&) = default;
};

// What the gateway learns of one key: never the plain key.
struct GatewayKeyEntry {
  std::string hash;
  std::string agent;
  std::string folder;
  core::CallerOrigin origin = core::CallerOrigin::Silo;
  friend auto operator<=>(const GatewayKeyEntry&, const GatewayKeyEntry&) = default;
};

// Called with the whole key set after every change, under the registry's key-table lock; an
// error text means the gateway did not take it. It may call only the route-admission queries.
using KeyChangeCallback =
    std::function<std::optional<std::string>(const std::vector<GatewayKeyEntry>& entries)>;

// The key a caller's gateway mode is recorded under: all agents of a silo share one mode.
struct CallerModeKey {
  enum class Kind { Silo, Terminal, Outside, System };
  Kind kind = Kind::Silo;
  std::string agent;   // terminal agent, outside session
  std::string folder;  // silo, terminal folder

  static CallerModeKey silo(std::string folder) { return {Kind::Silo, {}, std::move(folder)}; }
  static CallerModeKey terminal(std::string agent, std::string folder) {
    return {Kind::Terminal, std::move(agent), std::move(folder)};
  }
  static CallerModeKey outside(std::string session) {
    return {Kind::Outside, std::move(session), {}};
  }
  static CallerModeKey system_key() { return {Kind::System, {}, {}}; }
  // `silo_mode_key`: exactly "system" is the system key, any other name a silo.
  static CallerModeKey for_silo(std::string_view silo);
  static CallerModeKey from_identity(const CallerIdentity& identity);
  // None for the operator.
  static std::optional<CallerModeKey> from_caller(const core::McpCaller& caller);
  friend auto operator<=>(const CallerModeKey&, const CallerModeKey&) = default;
};

// How the endpoints judge a caller's mode.
enum class EffectiveMode { direct, gateway, refuse };

class CallerKeyRegistry;

// One live lease on a silo's gateway mode; releasing it (its end of life) ends the lease.
class SiloModeLease {
 public:
  SiloModeLease(CallerKeyRegistry& registry, CallerModeKey key)
      : registry_(&registry), key_(std::move(key)) {}
  SiloModeLease(SiloModeLease&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), key_(std::move(other.key_)) {}
  SiloModeLease& operator=(SiloModeLease&& other) noexcept;
  SiloModeLease(const SiloModeLease&) = delete;
  SiloModeLease& operator=(const SiloModeLease&) = delete;
  ~SiloModeLease();
  const CallerModeKey& key() const noexcept { return key_; }

 private:
  CallerKeyRegistry* registry_;
  CallerModeKey key_;
};

// "sha256:" + 64 lower-case hex digits of SHA-256 over the key.
std::string hash_api_key(std::string_view key);

class CallerKeyRegistry {
 public:
  // Issuing: the plain key, usable as soon as this returns; replaces an earlier key of the slot.
  std::expected<std::string, CallerKeyError> issue_silo_key(std::string_view silo,
                                                            std::string_view agent);
  std::expected<std::string, CallerKeyError> issue_terminal_key(std::string_view terminal_id,
                                                                std::string_view agent,
                                                                std::string_view folder);
  std::expected<std::string, CallerKeyError> issue_outside_key(std::string_view session);
  std::expected<std::string, CallerKeyError> issue_system_key();
  // As issue_outside_key with the trimmed file text as the key.
  std::expected<std::string, CallerKeyError> register_outside_key_from_disk(
      std::string_view session, std::string_view file_text);

  // Revoking: whether a key existed. The plain forms log a failed publish; the try forms
  // return it. Either way the key is gone afterwards.
  bool revoke_silo_key(std::string_view silo);
  bool revoke_terminal_key(std::string_view terminal_id);
  bool revoke_outside_key(std::string_view session);
  bool revoke_system_key();
  std::expected<bool, CallerKeyError> try_revoke_silo_key(std::string_view silo);
  std::expected<bool, CallerKeyError> try_revoke_terminal_key(std::string_view terminal_id);
  std::expected<bool, CallerKeyError> try_revoke_outside_key(std::string_view session);
  std::expected<bool, CallerKeyError> try_revoke_system_key();

  // Queries.
  std::optional<CallerIdentity> authenticate_key(std::string_view key) const;
  bool has_terminal_key(std::string_view terminal_id) const;
  // Exactly "system" answers the system key.
  std::optional<std::string> silo_key(std::string_view silo) const;
  std::optional<std::string> system_key() const;
  std::optional<std::string> terminal_key_folder(std::string_view terminal_id) const;
  // The terminal the key was issued for; none for any other key.
  std::optional<std::string> terminal_of_key(std::string_view key) const;
  // The terminals whose keys carry this terminal identity (the gateway stamps identities, not
  // keys), in terminal id order.
  std::vector<std::string> terminals_of(const CallerIdentity& identity) const;
  std::vector<std::string> outside_sessions_snapshot() const;

  // Publishing.
  void set_on_change(KeyChangeCallback callback);
  // Publishes now; the callback's error text, or none.
  std::optional<std::string> sync_on_change();

  // Registers every valid key file of agent-keys/outside in the data directory; returns how
  // many. Blocking.
  std::size_t load_outside_keys_from_dir(const std::filesystem::path& data_dir);

  // Gateway modes (true = gateway, false = direct).
  // True (a conflict, nothing changed) when live leases hold the key under the other mode.
  bool register_caller_gateway_mode(const CallerModeKey& key, bool gateway);
  // None when live leases hold the silo under the other mode.
  std::optional<SiloModeLease> acquire_silo_gateway_mode(std::string_view silo, bool gateway);
  bool check_silo_gateway_mode(std::string_view silo, bool gateway) const;
  // The mode last registered for the silo (leases do not change it).
  std::optional<bool> silo_start_gateway_mode(std::string_view silo) const;
  std::optional<bool> caller_gateway_mode(const CallerModeKey& key) const;
  EffectiveMode effective_caller_gateway_mode(const std::optional<CallerModeKey>& key,
                                              const std::optional<std::filesystem::path>& data_dir,
                                              bool default_gateway) const;
  bool llm_route_admits(const CallerIdentity& caller) const;
  bool silo_mcp_route_admits(const CallerIdentity& caller) const;
  // A key of this caller was revoked while the gateway could not be told, and no key of the
  // same identity is issued now.
  bool is_revoked_unpublished(const core::McpCaller& caller) const;

  // Tests of other libraries: make try-revocations fail with this text, as a gateway that
  // cannot be told would.
  void fail_revocations_for_testing(std::optional<std::string> message);

 private:
  friend class SiloModeLease;
  struct Record {
    std::string plain;
    std::string hash;
    CallerIdentity identity;
  };
  enum class Table { silo, terminal, outside };
  using Map = std::map<std::string, Record, std::less<>>;

  Map& table(Table t) {
    return t == Table::silo ? silo_keys_ : t == Table::terminal ? terminal_keys_ : outside_keys_;
  }
  std::expected<std::string, CallerKeyError> store(std::optional<Table> table, std::string key,
                                                   Record record);
  struct Removal {
    bool existed = false;
    std::optional<CallerKeyError> error;
  };
  Removal remove(std::optional<Table> table, std::string_view key);
  std::expected<bool, CallerKeyError> try_remove(std::optional<Table> table, std::string_view key);
  bool plain_revoke(std::optional<Table> table, std::string_view key);
  std::optional<std::string> publish_locked();
  void refresh_admissions_locked(const CallerModeKey& key, bool gateway, bool llm);
  bool has_key_for_locked(const CallerModeKey& key) const;
  void release_lease(const CallerModeKey& key);

  mutable std::mutex mutex_;  // key tables, modes, leases
  Map silo_keys_;
  Map terminal_keys_;
  Map outside_keys_;
  std::optional<Record> system_slot_;
  std::map<CallerModeKey, bool> caller_modes_;
  struct Lease {
    bool gateway = false;
    std::uint64_t count = 0;
  };
  std::map<CallerModeKey, Lease> silo_leases_;
  std::vector<CallerIdentity> revoked_unpublished_;
  std::shared_ptr<KeyChangeCallback> on_change_;
  bool last_sync_failed_ = false;
  std::optional<std::string> revoke_failure_;

  mutable std::mutex admission_mutex_;  // taken after mutex_, never before
  std::map<CallerModeKey, bool> silo_mcp_admissions_;
  std::map<CallerModeKey, bool> llm_admissions_;
};

// The process-wide registry, created on first use.
CallerKeyRegistry& key_registry();

// Gateway-mode files of named terminal agents (agent-key-modes/ in the data directory), read
// by the stdio bridge. All blocking, on the process-wide registry.
std::expected<void, std::string> record_terminal_gateway_mode(const std::filesystem::path& data_dir,
                                                              std::string_view terminal_id,
                                                              std::string_view agent,
                                                              std::string_view folder,
                                                              bool gateway);
std::expected<bool, std::string> resolve_terminal_gateway_mode(
    const std::filesystem::path& data_dir, std::string_view folder);
void remove_terminal_mode_file(const std::filesystem::path& data_dir, std::string_view terminal_id);

}  // namespace taluvo::mcp_server
