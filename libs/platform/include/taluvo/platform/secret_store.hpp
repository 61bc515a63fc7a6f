#pragma once

// Generic-password items addressed by (service, account), kept by the desktop's Secret Service
// (default), in memory (tests) or, when the user sets TALUVO_SECRET_STORE=file, in an
// owner-only file.
//
// Every operation is blocking (the Secret Service is reached over synchronous D-Bus calls):
// callers on the async runtime run them on the blocking pool.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taluvo::platform {

// The four failure classes of a keychain call. A missing item is never a failure.
enum class SecretStoreErrorKind {
  Open,   // the store (or the item) could not be reached at all
  Store,  // writing the value failed
  Read,   // reading failed for a reason other than a missing item
  Clear,  // deleting failed for a reason other than a missing item
};

struct SecretStoreError {
  SecretStoreErrorKind kind = SecretStoreErrorKind::Open;
  // The platform's error text. It never contains a secret value.
  std::string message;
  // The message alone; callers add their own prefix ("keychain read failed: ...").
  const std::string& to_string() const noexcept { return message; }
};

template <class T>
using SecretResult = std::expected<T, SecretStoreError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored text, or an empty optional when there is no such item.
  virtual SecretResult<std::optional<std::string>> get(std::string_view service,
                                                       std::string_view account) = 0;
  // Creates the item or replaces its value. Values are text (UTF-8).
  virtual SecretResult<void> set(std::string_view service, std::string_view account,
                                 std::string_view secret) = 0;
  // Deletes the item; deleting a missing item succeeds.
  virtual SecretResult<void> remove(std::string_view service, std::string_view account) = 0;

  // "secret-service", "file" or "memory".
  virtual std::string_view backend() const noexcept = 0;
};

// ---------------------------------------------------------------------------------------------
// Secret Service (libsecret): items of the schema "com.taluvoos.app.GenericPassword" with the
// attributes "service" and "account", created in the default collection. When no Secret
// Service is reachable the error (kind Open) says so and names TALUVO_SECRET_STORE=file.
std::unique_ptr<SecretStore> make_secret_service_store();

// ---------------------------------------------------------------------------------------------
// In-memory store for tests: a call log and per-operation fault injection. Thread-safe.
class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { Get, Set, Remove };
  struct Call {
    Op op;
    std::string service;
    std::string account;
    friend bool operator==(const Call&, const Call&) = default;
  };

  SecretResult<std::optional<std::string>> get(std::string_view service,
                                               std::string_view account) override;
  SecretResult<void> set(std::string_view service, std::string_view account,
                         std::string_view secret) override;
  SecretResult<void> remove(std::string_view service, std::string_view account) override;
  std::string_view backend() const noexcept override { return "memory"; }

  // The next `times` calls of `op` fail with `error` (before touching the items); failed calls
  // are logged too. A later call for the same op replaces the pending fault.
  void fail(Op op, SecretStoreError error, std::size_t times = 1);
  // Every call of `op` fails until clear_faults().
  void fail_always(Op op, SecretStoreError error);
  void clear_faults();

  std::vector<Call> calls() const;
  void clear_calls();
  // Snapshot of the items, keyed by (service, account).
  std::map<std::pair<std::string, std::string>, std::string> items() const;

 private:
  struct Fault {
    SecretStoreError error;
    std::size_t remaining = 0;  // 0 with always = true: every call
    bool always = false;
  };
  std::optional<SecretStoreError> enter(Op op, std::string_view service, std::string_view account);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_;
  std::map<Op, Fault> faults_;
  std::vector<Call> calls_;
};

// ---------------------------------------------------------------------------------------------
// File store: one JSON document with mode 0600 in a 0700 folder, replaced atomically on every
// change and guarded by an flock lock file beside it. The secrets are NOT encrypted; the store
// warns once per process when it is created.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file);

  // `$XDG_DATA_HOME/taluvo-os/secrets.json` (`~/.local/share` when unset, empty or relative).
  static std::filesystem::path default_path();

  SecretResult<std::optional<std::string>> get(std::string_view service,
                                               std::string_view account) override;
  SecretResult<void> set(std::string_view service, std::string_view account,
                         std::string_view secret) override;
  SecretResult<void> remove(std::string_view service, std::string_view account) override;
  std::string_view backend() const noexcept override { return "file"; }

  const std::filesystem::path& path() const noexcept { return file_; }

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
};

// ---------------------------------------------------------------------------------------------
// The environment variable that selects the backend, and its one recognised value.
inline constexpr std::string_view kSecretStoreVariable = "TALUVO_SECRET_STORE";
inline constexpr std::string_view kSecretStoreFileValue = "file";

enum class SecretBackend { SecretService, File };

// TALUVO_SECRET_STORE=file (surrounding white space ignored) selects the file store; unset or
// empty selects the Secret Service; any other value selects the Secret Service and is reported
// in a warning by make_secret_store_from_env.
SecretBackend secret_backend_from_env_value(std::optional<std::string_view> value) noexcept;

// The store the environment asks for (file store at FileSecretStore::default_path()).
std::unique_ptr<SecretStore> make_secret_store_from_env();

}  // namespace taluvo::platform
