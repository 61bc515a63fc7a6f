/*
 * Issues, stores and revokes the API keys of silos, terminals, outside sessions and the system,
 * and tracks which of them go through the gateway. Every change to a key table is published
 * through the on_change_ callback while mutex_ is held: a failed publish undoes a new key but not
 * a revocation, whose identity is remembered as revoked and unpublished instead. Leases pin a silo
 * to one mode while they are held. Admission maps have their own lock, taken after mutex_ when
 * both are needed, so route checks need not wait for a publish. The last functions handle
 * per-terminal mode files.
 */
#include "taluvo/mcp_server/caller_keys.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"

namespace taluvo::mcp_server {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kOutsideTarget = "mcp_server::caller_identity::outside";
constexpr std::string_view kModeTarget = "mcp_server::caller_identity::gateway_mode";
constexpr std::string_view kTerminalModeTarget = "mcp_server::caller_identity::terminal_mode";

std::string mint_key() {
  return base::Uuid::new_v4().simple() + base::Uuid::new_v4().simple();
}

std::optional<CallerIdentity> identity_of(const core::McpCaller& caller) {
  if (const auto* agent = std::get_if<core::McpCaller::Stamped>(&caller.who))
    return CallerIdentity{agent->agent, agent->silo, agent->origin};
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CallerKeyError CallerKeyError::invalid_agent_name(std::string_view detail) {
  return {Kind::InvalidAgentName, "invalid agent name: " + std::string(detail)};
}
CallerKeyError CallerKeyError::invalid_folder_name(std::string_view detail) {
  return {Kind::InvalidFolderName, "invalid folder name: " + std::string(detail)};
}
CallerKeyError CallerKeyError::invalid_terminal_id(std::string_view detail) {
  return {Kind::InvalidTerminalId, "invalid terminal id: " + std::string(detail)};
}
CallerKeyError CallerKeyError::gateway_reload_failed(std::string_view detail) {
  return {Kind::GatewayReloadFailed, "gateway key reload failed: " + std::string(detail)};
}

// The name system maps to the same key that from_identity gives for the System origin, so both
// lookups meet in one entry.
CallerModeKey CallerModeKey::for_silo(std::string_view silo) {
  if (silo == "system") return system_key();
  return CallerModeKey::silo(std::string(silo));
}

// A silo's mode is keyed by folder alone, a terminal's by agent and folder, and an outside
// session's by its name. Two terminals with the same agent and folder therefore share one mode.
CallerModeKey CallerModeKey::from_identity(const CallerIdentity& identity) {
  switch (identity.origin) {
    case core::CallerOrigin::Silo:
      return silo(identity.folder);
    case core::CallerOrigin::Terminal:
      return terminal(identity.agent, identity.folder);
    case core::CallerOrigin::Outside:
      return outside(identity.agent);
    case core::CallerOrigin::System:
      return system_key();
  }
  return silo(identity.folder);
}

// A named caller is treated as the silo of that name; a caller with neither a name nor an identity
// has no mode key.
std::optional<CallerModeKey> CallerModeKey::from_caller(const core::McpCaller& caller) {
  if (const auto* named = std::get_if<core::McpCaller::Named>(&caller.who))
    return silo(named->name);
  if (auto identity = identity_of(caller)) return from_identity(*identity);
  return std::nullopt;
}

// Gives up the lease held so far before taking over the other one. Clearing the other's registry_
// stops its destructor from releasing the same lease a second time.
SiloModeLease& SiloModeLease::operator=(SiloModeLease&& other) noexcept {
  if (this != &other) {
    if (registry_) registry_->release_lease(key_);
    registry_ = std::exchange(other.registry_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

SiloModeLease::~SiloModeLease() {
  if (registry_) registry_->release_lease(key_);
}

std::string hash_api_key(std::string_view key) {
  return "sha256:" + base::crypto::sha256_hex(key);
}

// ---------------------------------------------------------------------------------------------
// Storing and removing

std::optional<std::string> CallerKeyRegistry::publish_locked() {
  // Expects mutex_ to be held. With no callback there is nobody to inform, so this counts as a
  // successful publish and settles earlier failures.
  if (!on_change_) {
    last_sync_failed_ = false;
    revoked_unpublished_.clear();
    return std::nullopt;
  }
  std::vector<GatewayKeyEntry> entries;
  auto add = [&](const Record& r) {
    // Entries carry the hash and the identity, never the plain key.
    entries.push_back({r.hash, r.identity.agent, r.identity.folder, r.identity.origin});
  };
  for (const auto* map : {&silo_keys_, &terminal_keys_, &outside_keys_})
    for (const auto& [_, record] : *map) add(record);
  if (system_slot_) add(*system_slot_);
  // Sorting gives the callback one order regardless of which table an entry came from.
  std::stable_sort(entries.begin(), entries.end());
  auto failure = (*on_change_)(entries);
  // A failure stays flagged until a publish succeeds, which lets remove and
  // refresh_admissions_locked try again even when nothing new has changed.
  last_sync_failed_ = failure.has_value();
  if (!failure) revoked_unpublished_.clear();
  return failure;
}

// Without a table the system slot is used and the key argument is ignored. Publishes under the
// same lock as the change, and on failure puts back the record that was there before, so the plain
// key is returned only when the publish succeeded.
std::expected<std::string, CallerKeyError> CallerKeyRegistry::store(std::optional<Table> which,
                                                                    std::string key,
                                                                    Record record) {
  std::lock_guard lock(mutex_);
  std::optional<Record> displaced;
  std::string plain = record.plain;
  if (!which) {
    displaced = std::exchange(system_slot_, std::move(record));
  } else {
    auto& map = table(*which);
    if (auto it = map.find(key); it != map.end()) displaced = std::move(it->second);
    map.insert_or_assign(key, std::move(record));
  }
  if (auto failure = publish_locked()) {
    if (!which) {
      system_slot_ = std::move(displaced);
    } else if (displaced) {
      table(*which).insert_or_assign(key, std::move(*displaced));
    } else {
      table(*which).erase(key);
    }
    return std::unexpected(CallerKeyError::gateway_reload_failed(*failure));
  }
  return plain;
}

// Takes the record out first and publishes afterwards. If the publish fails the record stays
// removed, so authenticate_key no longer finds it even though the callback's receiver may still
// hold it. The result reports both facts separately: whether a record existed, and the error.
CallerKeyRegistry::Removal CallerKeyRegistry::remove(std::optional<Table> which,
                                                     std::string_view key) {
  std::lock_guard lock(mutex_);
  if (revoke_failure_)
    return {false, CallerKeyError{CallerKeyError::Kind::GatewayReloadFailed, *revoke_failure_}};
  std::optional<Record> removed;
  if (!which) {
    removed = std::exchange(system_slot_, std::nullopt);
  } else {
    auto& map = table(*which);
    if (auto it = map.find(key); it != map.end()) {
      removed = std::move(it->second);
      map.erase(it);
    }
  }
  const bool existed = removed.has_value();
  // Revoking an absent key is normally a no-op, but after a failed publish it goes on and
  // publishes again, so repeating a failed revocation can complete it.
  if (!existed && !last_sync_failed_) return {false, std::nullopt};
  if (removed) caller_modes_.erase(CallerModeKey::from_identity(removed->identity));
  if (auto failure = publish_locked()) {
    // Remembered so is_revoked_unpublished can recognise the caller until a publish succeeds.
    if (removed) revoked_unpublished_.push_back(removed->identity);
    return {existed, CallerKeyError::gateway_reload_failed(*failure)};
  }
  return {existed, std::nullopt};
}

std::expected<bool, CallerKeyError> CallerKeyRegistry::try_remove(std::optional<Table> which,
                                                                  std::string_view key) {
  auto r = remove(which, key);
  if (r.error) return std::unexpected(std::move(*r.error));
  return r.existed;
}

// Logs the error because the bool result cannot carry it: true means a record was removed, even if
// the publish failed.
bool CallerKeyRegistry::plain_revoke(std::optional<Table> which, std::string_view key) {
  auto r = remove(which, key);
  if (r.error)
    base::log::error(kOutsideTarget, "revoked an agent key but the gateway still accepts it: {}",
                     r.error->to_string());
  return r.existed;
}

// ---------------------------------------------------------------------------------------------
// Issuing

std::expected<std::string, CallerKeyError> CallerKeyRegistry::issue_silo_key(
    std::string_view silo, std::string_view agent) {
  // Both names are checked before a key is minted, so a refused call leaves the tables and an
  // earlier key untouched.
  if (auto v = core::validate_silo_name(silo); !v)
    return std::unexpected(CallerKeyError::invalid_folder_name(v.error().to_string()));
  if (auto v = core::validate_name(agent); !v)
    return std::unexpected(CallerKeyError::invalid_agent_name(v.error()));
  auto plain = mint_key();
  Record record{plain,
                hash_api_key(plain),
                {std::string(agent), std::string(silo), core::CallerOrigin::Silo}};
  // One key per silo: issuing again replaces the earlier one, whose hash then stops
  // authenticating.
  return store(Table::silo, std::string(silo), std::move(record));
}

// Stored under the terminal id while the identity holds agent and folder, so several terminals can
// share an identity and still have a key each.
std::expected<std::string, CallerKeyError> CallerKeyRegistry::issue_terminal_key(
    std::string_view terminal_id, std::string_view agent, std::string_view folder) {
  if (auto v = core::validate_terminal_id(terminal_id); !v)
    return std::unexpected(CallerKeyError::invalid_terminal_id(v.error()));
  if (auto v = core::validate_name(agent); !v)
    return std::unexpected(CallerKeyError::invalid_agent_name(v.error()));
  if (auto v = core::validate_silo_name(folder); !v)
    return std::unexpected(CallerKeyError::invalid_folder_name(v.error().to_string()));
  auto plain = mint_key();
  Record record{plain,
                hash_api_key(plain),
                {std::string(agent), std::string(folder), core::CallerOrigin::Terminal}};
  return store(Table::terminal, std::string(terminal_id), std::move(record));
}

// Outside sessions all use the fixed folder name outside; the session name serves as the agent.
std::expected<std::string, CallerKeyError> CallerKeyRegistry::issue_outside_key(
    std::string_view session) {
  if (auto v = core::validate_outside_session_name(session); !v)
    return std::unexpected(CallerKeyError::invalid_agent_name(v.error()));
  auto plain = mint_key();
  Record record{
      plain, hash_api_key(plain), {std::string(session), "outside", core::CallerOrigin::Outside}};
  return store(Table::outside, std::string(session), std::move(record));
}

std::expected<std::string, CallerKeyError> CallerKeyRegistry::issue_system_key() {
  auto plain = mint_key();
  Record record{plain, hash_api_key(plain), {"system", "system", core::CallerOrigin::System}};
  return store(std::nullopt, {}, std::move(record));
}

// Registers a key that already exists instead of minting one. Surrounding whitespace such as a
// final newline is trimmed before hashing, and a blank file is refused.
std::expected<std::string, CallerKeyError> CallerKeyRegistry::register_outside_key_from_disk(
    std::string_view session, std::string_view file_text) {
  if (auto v = core::validate_outside_session_name(session); !v)
    return std::unexpected(CallerKeyError::invalid_agent_name(v.error()));
  std::string plain(base::text::trim_unicode(file_text));
  if (plain.empty())
    return std::unexpected(
        CallerKeyError::invalid_agent_name(std::string(session) + ": empty key"));
  Record record{
      plain, hash_api_key(plain), {std::string(session), "outside", core::CallerOrigin::Outside}};
  return store(Table::outside, std::string(session), std::move(record));
}

// ---------------------------------------------------------------------------------------------
// Revoking

bool CallerKeyRegistry::revoke_silo_key(std::string_view silo) {
  return plain_revoke(Table::silo, silo);
}
bool CallerKeyRegistry::revoke_terminal_key(std::string_view id) {
  return plain_revoke(Table::terminal, id);
}
bool CallerKeyRegistry::revoke_outside_key(std::string_view session) {
  return plain_revoke(Table::outside, session);
}
bool CallerKeyRegistry::revoke_system_key() {
  return plain_revoke(std::nullopt, {});
}
std::expected<bool, CallerKeyError> CallerKeyRegistry::try_revoke_silo_key(std::string_view silo) {
  return try_remove(Table::silo, silo);
}
std::expected<bool, CallerKeyError> CallerKeyRegistry::try_revoke_terminal_key(
    std::string_view id) {
  return try_remove(Table::terminal, id);
}
std::expected<bool, CallerKeyError> CallerKeyRegistry::try_revoke_outside_key(
    std::string_view session) {
  return try_remove(Table::outside, session);
}
std::expected<bool, CallerKeyError> CallerKeyRegistry::try_revoke_system_key() {
  return try_remove(std::nullopt, {});
}

// ---------------------------------------------------------------------------------------------
// Queries

std::optional<CallerIdentity> CallerKeyRegistry::authenticate_key(std::string_view key) const {
  const auto hash = hash_api_key(key);
  std::lock_guard lock(mutex_);
  // Hashes are compared in constant time, so the time of one comparison does not tell how much of
  // it matched.
  for (const auto* map : {&silo_keys_, &terminal_keys_, &outside_keys_})
    for (const auto& [_, record] : *map)
      if (base::crypto::constant_time_equals(record.hash, hash)) return record.identity;
  if (system_slot_ && base::crypto::constant_time_equals(system_slot_->hash, hash))
    return system_slot_->identity;
  return std::nullopt;
}

std::optional<std::string> CallerKeyRegistry::terminal_of_key(std::string_view key) const {
  const auto hash = hash_api_key(key);
  std::lock_guard lock(mutex_);
  for (const auto& [terminal, record] : terminal_keys_)
    if (base::crypto::constant_time_equals(record.hash, hash)) return terminal;
  return std::nullopt;
}

// Can return several ids, since an identity does not include the terminal id.
std::vector<std::string> CallerKeyRegistry::terminals_of(const CallerIdentity& identity) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [terminal, record] : terminal_keys_)
    if (record.identity == identity) out.push_back(terminal);
  return out;
}

bool CallerKeyRegistry::has_terminal_key(std::string_view terminal_id) const {
  std::lock_guard lock(mutex_);
  return terminal_keys_.find(terminal_id) != terminal_keys_.end();
}

std::optional<std::string> CallerKeyRegistry::silo_key(std::string_view silo) const {
  // Must return before the lock below, as system_key takes mutex_ itself.
  if (silo == "system") return system_key();
  std::lock_guard lock(mutex_);
  auto it = silo_keys_.find(silo);
  if (it == silo_keys_.end()) return std::nullopt;
  return it->second.plain;
}

std::optional<std::string> CallerKeyRegistry::system_key() const {
  std::lock_guard lock(mutex_);
  if (!system_slot_) return std::nullopt;
  return system_slot_->plain;
}

std::optional<std::string> CallerKeyRegistry::terminal_key_folder(
    std::string_view terminal_id) const {
  std::lock_guard lock(mutex_);
  auto it = terminal_keys_.find(terminal_id);
  if (it == terminal_keys_.end()) return std::nullopt;
  return it->second.identity.folder;
}

std::vector<std::string> CallerKeyRegistry::outside_sessions_snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, _] : outside_keys_) out.push_back(name);
  return out;  // std::map keeps byte order
}

// Installs or, for an empty callback, clears the listener without publishing; call sync_on_change
// afterwards to send it the keys already held.
void CallerKeyRegistry::set_on_change(KeyChangeCallback callback) {
  std::lock_guard lock(mutex_);
  on_change_ = callback ? std::make_shared<KeyChangeCallback>(std::move(callback)) : nullptr;
}

std::optional<std::string> CallerKeyRegistry::sync_on_change() {
  std::lock_guard lock(mutex_);
  return publish_locked();
}

std::size_t CallerKeyRegistry::load_outside_keys_from_dir(const fs::path& data_dir) {
  // Returns how many keys were registered; a missing or unreadable directory gives 0. Each key
  // goes through store and is published on its own, so one failure skips that file and the scan
  // goes on.
  const auto dir = core::outside_keys_dir(data_dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // Looks at the entry itself without following links, so a symlink to a regular file is
    // skipped.
    const auto status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_regular_file(status)) continue;
    const auto name = it->path().filename().string();
    if (!base::text::is_valid_utf8(name)) continue;
    if (!core::validate_outside_session_name(name)) continue;
    auto content = base::files::read_small_file(it->path(), 64 * 1024);
    if (!content || !base::text::is_valid_utf8(*content)) continue;
    if (auto r = register_outside_key_from_disk(name, *content); r) {
      ++count;
    } else {
      base::log::warn(kOutsideTarget, "skipped the outside session key {}: {}", name,
                      r.error().to_string());
    }
  }
  return count;
}

void CallerKeyRegistry::fail_revocations_for_testing(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  revoke_failure_ = std::move(message);
}

// ---------------------------------------------------------------------------------------------
// Gateway modes

bool CallerKeyRegistry::has_key_for_locked(const CallerModeKey& key) const {
  for (const auto* map : {&silo_keys_, &terminal_keys_, &outside_keys_})
    for (const auto& [_, record] : *map)
      if (CallerModeKey::from_identity(record.identity) == key) return true;
  return system_slot_ && CallerModeKey::from_identity(system_slot_->identity) == key;
}

// Runs with mutex_ held. The silo MCP admission is always updated, the LLM one only when llm is
// set.
void CallerKeyRegistry::refresh_admissions_locked(const CallerModeKey& key, bool gateway,
                                                  bool llm) {
  bool changed = false;
  {
    // The inner scope frees admission_mutex_ before publishing, so admission checks are not
    // blocked while the callback runs.
    std::lock_guard admission(admission_mutex_);
    auto previous = silo_mcp_admissions_.find(key);
    // A first entry counts as a change even if its value equals the default that the route checks
    // assume.
    changed = previous == silo_mcp_admissions_.end() || previous->second != gateway;
    silo_mcp_admissions_[key] = gateway;
    if (llm) {
      auto before = llm_admissions_.find(key);
      changed = changed || before == llm_admissions_.end() || before->second != gateway;
      llm_admissions_[key] = gateway;
    }
  }
  // Without a key for this mode there is no entry to update; with one, a publish happens on a real
  // change or to make up for a failed one.
  if (!has_key_for_locked(key) || !(changed || last_sync_failed_)) return;
  if (auto failure = publish_locked())
    base::log::error(kModeTarget, "gateway routes not updated for a changed gateway mode: {}",
                     *failure);
}

// Returns true when the mode was refused because a live lease holds the opposite one, and false
// when it was stored.
bool CallerKeyRegistry::register_caller_gateway_mode(const CallerModeKey& key, bool gateway) {
  std::lock_guard lock(mutex_);
  if (auto it = silo_leases_.find(key);
      it != silo_leases_.end() && it->second.count > 0 && it->second.gateway != gateway)
    return true;
  caller_modes_[key] = gateway;
  refresh_admissions_locked(key, gateway, true);
  return false;
}

// Leases for one silo are counted and must agree. After two leases with gateway true the count is
// 2, and a request for false gets nullopt until both are released.
std::optional<SiloModeLease> CallerKeyRegistry::acquire_silo_gateway_mode(std::string_view silo,
                                                                          bool gateway) {
  auto key = CallerModeKey::for_silo(silo);
  std::lock_guard lock(mutex_);
  auto& lease = silo_leases_[key];
  if (lease.count != 0 && lease.gateway != gateway) return std::nullopt;
  lease.gateway = gateway;
  lease.count += 1;
  caller_modes_[key] = gateway;
  // Passes llm as false, so a lease changes the MCP admission but leaves the LLM one, which
  // silo_start_gateway_mode reads, to register_caller_gateway_mode.
  refresh_admissions_locked(key, gateway, false);
  return std::optional<SiloModeLease>(std::in_place, *this, std::move(key));
}

// Called by SiloModeLease when it ends. Erasing at zero frees the silo for the other mode; the
// registered mode in caller_modes_ stays.
void CallerKeyRegistry::release_lease(const CallerModeKey& key) {
  std::lock_guard lock(mutex_);
  auto it = silo_leases_.find(key);
  if (it == silo_leases_.end()) return;
  if (it->second.count > 0) it->second.count -= 1;
  if (it->second.count == 0) silo_leases_.erase(it);
}

// True means conflict: a live lease uses the other mode. No lease, or one with the same mode,
// gives false.
bool CallerKeyRegistry::check_silo_gateway_mode(std::string_view silo, bool gateway) const {
  auto key = CallerModeKey::for_silo(silo);
  std::lock_guard lock(mutex_);
  auto it = silo_leases_.find(key);
  return it != silo_leases_.end() && it->second.count > 0 && it->second.gateway != gateway;
}

// Reads the LLM admission, so nullopt means no mode was registered for this silo; a lease alone
// does not set it.
std::optional<bool> CallerKeyRegistry::silo_start_gateway_mode(std::string_view silo) const {
  std::lock_guard admission(admission_mutex_);
  auto it = llm_admissions_.find(CallerModeKey::for_silo(silo));
  if (it == llm_admissions_.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> CallerKeyRegistry::caller_gateway_mode(const CallerModeKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = caller_modes_.find(key);
  if (it == caller_modes_.end()) return std::nullopt;
  return it->second;
}

// Picks the mode by precedence: the registered mode, then default_gateway if there is no data_dir,
// then the folder setting for silos and terminals or the tenant setting for the rest.
// default_gateway is not consulted once a data_dir is given.
EffectiveMode CallerKeyRegistry::effective_caller_gateway_mode(
    const std::optional<CallerModeKey>& key, const std::optional<fs::path>& data_dir,
    bool default_gateway) const {
  auto as_mode = [](bool gateway) {
    return gateway ? EffectiveMode::gateway : EffectiveMode::direct;
  };
  if (key) {
    if (auto registered = caller_gateway_mode(*key)) return as_mode(*registered);
  }
  if (!data_dir) return as_mode(default_gateway);
  namespace gs = core::gateway_setting;
  std::expected<bool, gs::GatewaySettingError> setting = false;
  if (key &&
      (key->kind == CallerModeKey::Kind::Silo || key->kind == CallerModeKey::Kind::Terminal)) {
    auto folder = gs::storage::resolve_folder_gateway_setting(*data_dir, key->folder);
    if (folder)
      setting = folder->first;
    else
      setting = std::unexpected(folder.error());
  } else {
    auto tenant = gs::storage::read_tenant_gateway_setting(*data_dir);
    if (tenant)
      setting = tenant->value_or(false);
    else
      setting = std::unexpected(tenant.error());
  }
  // An unreadable setting refuses the caller rather than guessing a route.
  if (!setting) {
    base::log::error(kModeTarget, "gateway setting unreadable, refusing the caller: {}",
                     setting.error().to_string());
    return EffectiveMode::refuse;
  }
  return as_mode(*setting);
}

bool CallerKeyRegistry::llm_route_admits(const CallerIdentity& caller) const {
  std::lock_guard admission(admission_mutex_);
  auto it = llm_admissions_.find(CallerModeKey::from_identity(caller));
  // With no recorded admission the caller is let through, so only a mode recorded as direct closes
  // the route.
  return it == llm_admissions_.end() ? true : it->second;
}

bool CallerKeyRegistry::silo_mcp_route_admits(const CallerIdentity& caller) const {
  std::lock_guard admission(admission_mutex_);
  auto it = silo_mcp_admissions_.find(CallerModeKey::from_identity(caller));
  return it == silo_mcp_admissions_.end() ? true : it->second;
}

// True only while a revocation is still unpublished and the identity has no current key. If a new
// key was issued for it in the meantime, the tables below hold that identity again and the caller
// is not treated as revoked.
bool CallerKeyRegistry::is_revoked_unpublished(const core::McpCaller& caller) const {
  auto identity = identity_of(caller);
  if (!identity) return false;
  std::lock_guard lock(mutex_);
  if (std::ranges::find(revoked_unpublished_, *identity) == revoked_unpublished_.end())
    return false;
  for (const auto* map : {&silo_keys_, &terminal_keys_, &outside_keys_})
    for (const auto& [_, record] : *map)
      if (record.identity == *identity) return false;
  return !(system_slot_ && system_slot_->identity == *identity);
}

CallerKeyRegistry& key_registry() {
  static CallerKeyRegistry registry;
  return registry;
}

// ---------------------------------------------------------------------------------------------
// Gateway-mode files

std::expected<void, std::string> record_terminal_gateway_mode(const fs::path& data_dir,
                                                              std::string_view terminal_id,
                                                              std::string_view agent,
                                                              std::string_view folder,
                                                              bool gateway) {
  (void)key_registry().register_caller_gateway_mode(
      CallerModeKey::terminal(std::string(agent), std::string(folder)), gateway);
  // The mode is already registered in memory at this point, so a file error below is reported
  // without undoing it.
  auto path = core::terminal_key_mode_path(data_dir, terminal_id);
  if (!path) return std::unexpected(path.error());
  auto failed = [&](const std::string& why) {
    return std::unexpected("could not write the gateway mode for terminal " +
                           std::string(terminal_id) + ": " + why);
  };
  std::error_code ec;
  const auto dir = path->parent_path();
  fs::create_directories(dir, ec);
  if (ec) return failed(base::files::os_error(ec.value(), dir, "").message());
  // create_directories leaves the mode of an existing directory alone, so access is narrowed to
  // the owner here each time.
  if (::chmod(dir.c_str(), 0700) != 0)
    return failed(base::files::os_error(errno, dir, "").message());
  if (auto w = base::files::write_file_atomic(*path, gateway ? "gateway" : "direct",
                                              base::files::secret_file_options());
      !w)
    return failed(w.error().message());
  return {};
}

// Reads the folder setting afresh and looks at neither the registry nor the mode file.
std::expected<bool, std::string> resolve_terminal_gateway_mode(const fs::path& data_dir,
                                                               std::string_view folder) {
  auto setting = core::gateway_setting::storage::resolve_folder_gateway_setting(data_dir, folder);
  if (!setting)
    return std::unexpected("the gateway setting of Folder " + std::string(folder) +
                           " is unreadable: " + setting.error().to_string());
  return setting->first;
}

// Best effort: an id that yields no path is ignored, a missing file is fine, and other failures
// are only logged.
void remove_terminal_mode_file(const fs::path& data_dir, std::string_view terminal_id) {
  auto path = core::terminal_key_mode_path(data_dir, terminal_id);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    base::log::warn(kTerminalModeTarget,
                    "could not remove the gateway mode file for terminal {}: {}", terminal_id,
                    base::files::os_error(ec.value(), *path, "").message());
}

}  // namespace taluvo::mcp_server
