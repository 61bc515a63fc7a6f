/*
 * Tracks the cancel handle of each registered turn in one mutex-guarded map, keyed by silo, caller
 * and thread. Registering hands back a guard that shares ownership of the map's state and removes
 * the entry on release. Cancelling only triggers the handle; the entry stays until its guard lets
 * go or a newer turn takes the key.
 */
#include "taluvo/silo_lifecycle/prompt/cancel_registry.hpp"

#include <functional>

#include "taluvo/silo_lifecycle/prompt/sessions.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

struct RegistryGuard::State {
  TurnKey key;
  std::function<void(const TurnKey&, const std::shared_ptr<acp::TurnCancel>&)> release;
  std::shared_ptr<acp::TurnCancel> cancel;
};

void RegistryGuard::release() noexcept {
  if (!state_) return;
  // Moving the state out first makes a second release a no-op.
  auto state = std::move(state_);
  state->release(state->key, state->cancel);
}

CancelRegistry::CancelRegistry() : shared_(std::make_shared<Shared>()) {}

namespace {

template <class Shared>
auto release_in(std::shared_ptr<Shared> shared) {
  return [shared = std::move(shared)](const TurnKey& key,
                                      const std::shared_ptr<acp::TurnCancel>& cancel) {
    std::lock_guard lock(shared->mutex);
    auto it = shared->entries.find(key);
    // A successor registered under the same key keeps its entry.
    if (it != shared->entries.end() && it->second.cancel == cancel) shared->entries.erase(it);
  };
}

}  // namespace

RegistryGuard CancelRegistry::register_(std::string silo, std::string caller, std::string thread,
                                        acp::TurnCancel cancel) {
  auto state = std::make_shared<RegistryGuard::State>();
  state->key = TurnKey{std::move(silo), std::move(caller), std::move(thread)};
  state->cancel = std::make_shared<acp::TurnCancel>(std::move(cancel));
  state->release = release_in(shared_);
  std::lock_guard lock(shared_->mutex);
  // A turn already under this key loses its entry but is not cancelled here; its guard later finds
  // another handle and leaves the map alone. With no turn id, the entry can be cancelled by key
  // only.
  shared_->entries.insert_or_assign(state->key, Entry{state->cancel, std::nullopt});
  return RegistryGuard(std::move(state));
}

std::optional<RegistryGuard> CancelRegistry::register_turn(std::string silo, std::string caller,
                                                           std::string thread,
                                                           acp::TurnCancel cancel,
                                                           std::string turn_id) {
  auto state = std::make_shared<RegistryGuard::State>();
  state->key = TurnKey{std::move(silo), std::move(caller), std::move(thread)};
  state->cancel = std::make_shared<acp::TurnCancel>(std::move(cancel));
  state->release = release_in(shared_);
  std::lock_guard lock(shared_->mutex);
  // A turn id is unique per silo and caller across threads: "t1" on thread A blocks "t1" on thread
  // B. The lock spans scan and insert, so two racing calls cannot both pass.
  for (const auto& [key, entry] : shared_->entries)
    if (key.silo == state->key.silo && key.caller == state->key.caller && entry.turn_id == turn_id)
      return std::nullopt;
  shared_->entries.insert_or_assign(state->key, Entry{state->cancel, std::move(turn_id)});
  return RegistryGuard(std::move(state));
}

bool CancelRegistry::cancel_turn_by_key(const std::string& silo, const std::string& caller,
                                        const std::string& thread) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->entries.find(TurnKey{silo, caller, thread});
  if (it == shared_->entries.end()) return false;
  // True means an entry was found, not that the turn has ended.
  it->second.cancel->cancel();
  return true;
}

bool CancelRegistry::cancel_browser_turn(const std::string& silo,
                                         const std::string& turn_id) const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& [key, entry] : shared_->entries) {
    // Entries made without a turn id hold nullopt and never match.
    if (key.silo == silo && key.caller == BROWSER_CALLER && entry.turn_id == turn_id) {
      entry.cancel->cancel();
      return true;
    }
  }
  return false;
}

}  // namespace taluvo::silo_lifecycle::silo_prompt
