#pragma once

// The keychain wrapper of the cloud login session, the keychain error type and the
// isolated-workspace namespace that keeps a second, isolated instance's items apart.
//
// Every operation is a blocking call into the platform secret store: callers on the async
// runtime run them on the blocking pool.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/core/credentials/keychain_error.hpp"
#include "taluvo/platform/secret_store.hpp"

namespace taluvo::core {

inline constexpr std::string_view kKeychainService = "taluvo-os";
inline constexpr std::string_view kSessionAccount = "session";
inline constexpr std::string_view kDoNameAccount = "do-name";

// The process-wide keychain namespace.
struct KeychainNamespace {
  enum class State { Shared, Isolated, Misconfigured };
  State state = State::Shared;
  std::string suffix;  // Isolated: 16 lowercase hexadecimal characters

  friend bool operator==(const KeychainNamespace&, const KeychainNamespace&) = default;
};

// The namespace that the values of TALUVO_ISOLATED and TALUVO_WORKSPACE_DIR select (absent
// means unset or not valid Unicode). Pure apart from canonicalising the workspace path.
KeychainNamespace compute_keychain_namespace(std::optional<std::string_view> isolated,
                                             std::optional<std::string_view> workspace_dir);

// The namespace of this process: computed from the environment at the first call (logging the
// outcome once), then kept for the life of the process.
const KeychainNamespace& process_keychain_namespace();

// `name` as the keychain sees it under `ns`.
std::expected<std::string, KeychainError> namespaced_account_in(const KeychainNamespace& ns,
                                                                std::string_view name);
// `name` under the process namespace.
std::expected<std::string, KeychainError> namespaced_account(std::string_view name);

// The secret store behind every keychain item of this library: a documented process-wide
// registry. The default is the store the environment selects
// (platform::make_secret_store_from_env); tests install an in-memory store. Thread-safe.
std::shared_ptr<platform::SecretStore> keychain_secret_store();
void set_keychain_secret_store(std::shared_ptr<platform::SecretStore> store);

// The keychain error of a failed secret-store call, by its failure class.
KeychainError to_keychain_error(const platform::SecretStoreError& error);

// The cloud login session store. Its operations carry no object state.
class SessionStorage {
 public:
  virtual ~SessionStorage() = default;
};

class KeychainStorage final : public SessionStorage {
 public:
  static std::expected<void, KeychainError> store_token(std::string_view token);
  static std::expected<std::optional<std::string>, KeychainError> get_token();
  static std::expected<void, KeychainError> clear_token();
  static std::expected<void, KeychainError> store_do_name(std::string_view do_name);
  static std::expected<std::optional<std::string>, KeychainError> get_do_name();
  static std::expected<void, KeychainError> clear_do_name();
};

}  // namespace taluvo::core
