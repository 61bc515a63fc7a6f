/*
 * Saves, reads and deletes a session token and a do_name value in the platform secret store.
 * KeychainStorage picks a fixed account, and the helpers store_value, get_value and clear_value
 * turn it into a namespaced account before they call the store and map its errors to
 * KeychainError. The namespace is worked out once per process from two environment variables. The
 * store itself sits in a mutex-guarded registry, is created on first use and can be replaced at
 * run time.
 */
#include "taluvo/core/credentials/keychain.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "detail.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::core {
namespace {

constexpr std::string_view kTarget = "taluvo_core::keychain";
constexpr std::string_view kNamespaceLabel = "taluvo-os/keychain-namespace/v1";

// A value that is not valid UTF-8 counts as unset. The returned view points into the environment
// itself, so it has to be used before anything changes that variable.
std::optional<std::string_view> env_unicode(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!base::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

struct Registry {
  std::mutex mutex;
  std::shared_ptr<platform::SecretStore> store;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

KeychainNamespace compute_keychain_namespace(std::optional<std::string_view> isolated,
                                             std::optional<std::string_view> workspace_dir) {
  // Isolation needs the exact text 1 once surrounding ASCII whitespace is trimmed: " 1 " turns it
  // on, "true" does not.
  if (!isolated || base::text::trim_ascii(*isolated) != "1") return {};
  // Isolation without a directory gets a state of its own, so that namespaced_account_in can
  // return an error and the shared account names are not used by accident.
  if (!workspace_dir || base::text::trim_ascii(*workspace_dir).empty())
    return {KeychainNamespace::State::Misconfigured, {}};
  const std::string given(base::text::trim_ascii(*workspace_dir));
  std::string path_text = given;
  std::error_code ec;
  // Resolving symlinks and dot segments gives two spellings of one existing directory the same
  // suffix. canonical fails when the path does not exist, and then the trimmed text is hashed as
  // given.
  const auto canonical = std::filesystem::canonical(std::filesystem::path(given), ec);
  if (!ec) path_text = base::text::decode_utf8_lossy(canonical.native());
  std::string input(kNamespaceLabel);
  // The NUL marks where the label ends and the path begins. Label, separator and path text all
  // feed the hash, so a change to their form yields new account names, and entries saved under the
  // old names are no longer found.
  input.push_back('\0');
  input += path_text;
  std::string hex = base::crypto::sha256_hex(input);
  // A SHA-256 digest has 64 hex digits; the first 16 are kept, which is 64 bits.
  hex.resize(16);
  return {KeychainNamespace::State::Isolated, std::move(hex)};
}

const KeychainNamespace& process_keychain_namespace() {
  // The static initialiser runs once even when several threads arrive together, so the state is
  // logged once and later changes to the environment have no effect.
  static const KeychainNamespace ns = [] {
    KeychainNamespace n = compute_keychain_namespace(env_unicode("TALUVO_ISOLATED"),
                                                     env_unicode("TALUVO_WORKSPACE_DIR"));
    if (n.state == KeychainNamespace::State::Isolated) {
      base::log::info(kTarget,
                      "keychain: isolated workspace — using namespaced accounts (suffix {})",
                      n.suffix);
    } else if (n.state == KeychainNamespace::State::Misconfigured) {
      base::log::error(kTarget,
                       "keychain: TALUVO_ISOLATED=1 without TALUVO_WORKSPACE_DIR — refusing to "
                       "fall back to the shared login keychain");
    }
    return n;
  }();
  return ns;
}

std::expected<std::string, KeychainError> namespaced_account_in(const KeychainNamespace& ns,
                                                                std::string_view name) {
  // Isolated turns the name "a" with suffix "0123456789abcdef" into "a@0123456789abcdef".
  // Misconfigured leaves the switch and reaches the error return.
  switch (ns.state) {
    case KeychainNamespace::State::Shared:
      return std::string(name);
    case KeychainNamespace::State::Isolated:
      return std::string(name) + "@" + ns.suffix;
    case KeychainNamespace::State::Misconfigured:
      break;
  }
  return std::unexpected(KeychainError::namespace_misconfigured());
}

std::expected<std::string, KeychainError> namespaced_account(std::string_view name) {
  return namespaced_account_in(process_keychain_namespace(), name);
}

std::shared_ptr<platform::SecretStore> keychain_secret_store() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The lock covers the pointer and its lazy creation, not the later store operations. Callers get
  // their own shared_ptr, so a store that is replaced meanwhile stays alive until they finish with
  // it.
  if (!r.store) r.store = platform::make_secret_store_from_env();
  return r.store;
}

void set_keychain_secret_store(std::shared_ptr<platform::SecretStore> store) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Passing null drops the current store, and the next keychain_secret_store call builds a fresh
  // one from the environment.
  r.store = std::move(store);
}

KeychainError to_keychain_error(const platform::SecretStoreError& error) {
  using K = platform::SecretStoreErrorKind;
  switch (error.kind) {
    case K::Open:
      return KeychainError::access(error.message);
    case K::Store:
      return KeychainError::store(error.message);
    case K::Read:
      return KeychainError::read(error.message);
    case K::Clear:
      return KeychainError::clear(error.message);
  }
  return KeychainError::access(error.message);
}

namespace {

std::expected<void, KeychainError> store_value(std::string_view account, std::string_view value) {
  auto name = namespaced_account(account);
  // A misconfigured namespace ends the call here, before the store is created or touched.
  // get_value and clear_value keep the same order.
  if (!name) return std::unexpected(name.error());
  auto r = keychain_secret_store()->set(kKeychainService, *name, value);
  if (!r) return std::unexpected(to_keychain_error(r.error()));
  return {};
}

std::expected<std::optional<std::string>, KeychainError> get_value(std::string_view account) {
  auto name = namespaced_account(account);
  if (!name) return std::unexpected(name.error());
  auto r = keychain_secret_store()->get(kKeychainService, *name);
  if (!r) return std::unexpected(to_keychain_error(r.error()));
  // An empty optional from the store is passed on as success, so callers can tell a missing value
  // from a failed read.
  return std::move(*r);
}

std::expected<void, KeychainError> clear_value(std::string_view account) {
  auto name = namespaced_account(account);
  if (!name) return std::unexpected(name.error());
  auto r = keychain_secret_store()->remove(kKeychainService, *name);
  if (!r) return std::unexpected(to_keychain_error(r.error()));
  return {};
}

}  // namespace

std::expected<void, KeychainError> KeychainStorage::store_token(std::string_view token) {
  return store_value(kSessionAccount, token);
}
std::expected<std::optional<std::string>, KeychainError> KeychainStorage::get_token() {
  return get_value(kSessionAccount);
}
std::expected<void, KeychainError> KeychainStorage::clear_token() {
  return clear_value(kSessionAccount);
}
std::expected<void, KeychainError> KeychainStorage::store_do_name(std::string_view do_name) {
  return store_value(kDoNameAccount, do_name);
}
std::expected<std::optional<std::string>, KeychainError> KeychainStorage::get_do_name() {
  return get_value(kDoNameAccount);
}
std::expected<void, KeychainError> KeychainStorage::clear_do_name() {
  return clear_value(kDoNameAccount);
}

}  // namespace taluvo::core
