// Backend choice and the in-memory store.
#include "taluvo/platform/secret_store.hpp"

#include <cstdlib>

#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::platform {
namespace {

constexpr std::string_view kTarget = "taluvo_platform::secret_store";

}  // namespace

// Surrounding ASCII whitespace is ignored, but the rest must equal the file value exactly. An
// unset variable and any other text both select the Secret Service, so the unencrypted file is
// never picked by a typing mistake.
SecretBackend secret_backend_from_env_value(std::optional<std::string_view> value) noexcept {
  if (value && base::text::trim_ascii(*value) == kSecretStoreFileValue) return SecretBackend::File;
  return SecretBackend::SecretService;
}

std::unique_ptr<SecretStore> make_secret_store_from_env() {
  const char* raw = std::getenv(std::string(kSecretStoreVariable).c_str());
  std::optional<std::string_view> value;
  if (raw != nullptr) value = raw;
  if (secret_backend_from_env_value(value) == SecretBackend::File)
    return std::make_unique<FileSecretStore>(FileSecretStore::default_path());
  // Only a non-blank value that was not recognised gets a warning; unset or whitespace-only values
  // fall through quietly.
  if (value && !base::text::trim_ascii(*value).empty())
    base::log::warn(kTarget, "{}={:?} is not a known secret store; using the Secret Service",
                    kSecretStoreVariable, std::string(*value));
  return make_secret_service_store();
}

// --- MemorySecretStore ---------------------------------------------------------------------

std::optional<SecretStoreError> MemorySecretStore::enter(Op op, std::string_view service,
                                                         std::string_view account) {
  // Shared entry step of get, set and remove, which call it with mutex_ already held. The call is
  // recorded before faults are looked up, so calls that are made to fail also appear in calls().
  calls_.push_back({op, std::string(service), std::string(account)});
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  SecretStoreError error = it->second.error;
  // The error was copied above because erasing the entry destroys it. A fault set for 2 times goes
  // 2, 1, 0: the second failing call removes it and the third call succeeds.
  if (!it->second.always && --it->second.remaining == 0) faults_.erase(it);
  return error;
}

SecretResult<std::optional<std::string>> MemorySecretStore::get(std::string_view service,
                                                                std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto e = enter(Op::Get, service, account)) return std::unexpected(std::move(*e));
  auto it = items_.find(std::pair{std::string(service), std::string(account)});
  // A missing item is a success holding an empty optional, which callers can tell apart from an
  // error.
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

SecretResult<void> MemorySecretStore::set(std::string_view service, std::string_view account,
                                          std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto e = enter(Op::Set, service, account)) return std::unexpected(std::move(*e));
  items_[std::pair{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

SecretResult<void> MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto e = enter(Op::Remove, service, account)) return std::unexpected(std::move(*e));
  // Erasing a key that is not there does nothing, so removing twice succeeds both times.
  items_.erase(std::pair{std::string(service), std::string(account)});
  return {};
}

// Makes the next `times` calls of this operation fail. A new fault replaces the earlier one for
// the same operation instead of adding to its count, and zero cancels it.
void MemorySecretStore::fail(Op op, SecretStoreError error, std::size_t times) {
  std::lock_guard lock(mutex_);
  if (times == 0) {
    faults_.erase(op);
    return;
  }
  faults_[op] = Fault{std::move(error), times, false};
}

void MemorySecretStore::fail_always(Op op, SecretStoreError error) {
  std::lock_guard lock(mutex_);
  // The count of 0 is never decremented: enter() tests `always` first and short-circuits, so this
  // fault stays until it is replaced or cleared.
  faults_[op] = Fault{std::move(error), 0, true};
}

void MemorySecretStore::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// using the store.
std::vector<MemorySecretStore::Call> MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MemorySecretStore::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::map<std::pair<std::string, std::string>, std::string> MemorySecretStore::items() const {
  std::lock_guard lock(mutex_);
  return {items_.begin(), items_.end()};
}

}  // namespace taluvo::platform
