#pragma once

// The Pub/Sub service-account credential: its check, its keychain item and the choice of the
// credential source when the Workspace Events ingress starts.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "taluvo/platform/secret_store.hpp"

namespace taluvo::core {

inline constexpr std::string_view kPubsubAccount = "connector:google-workspace-events:pubsub";

struct ServiceAccountInfo {
  std::string client_email;
  std::optional<std::string> project_id;
  friend bool operator==(const ServiceAccountInfo&, const ServiceAccountInfo&) = default;
};

class PubsubCredentialError {
 public:
  enum class Kind { NotJson, WrongType, MissingClientEmail, MissingPrivateKey, Keychain };

  explicit PubsubCredentialError(Kind kind, std::string keychain_message = {})
      : kind_(kind), message_(std::move(keychain_message)) {}
  static PubsubCredentialError keychain(std::string message) {
    return PubsubCredentialError(Kind::Keychain, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  std::string to_string() const;
  friend bool operator==(const PubsubCredentialError&, const PubsubCredentialError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

std::expected<ServiceAccountInfo, PubsubCredentialError> validate_service_account_json(
    std::string_view text);

class PubsubCredentialStore {
 public:
  virtual ~PubsubCredentialStore() = default;
  virtual std::expected<std::optional<std::string>, PubsubCredentialError> get() = 0;
  virtual std::expected<void, PubsubCredentialError> store(std::string_view json) = 0;
  virtual std::expected<void, PubsubCredentialError> clear() = 0;
};

// The keychain item (service "taluvo-os", not namespaced). Without a store it uses
// keychain_secret_store(). `store` does not validate.
class KeychainPubsubCredentialStore final : public PubsubCredentialStore {
 public:
  KeychainPubsubCredentialStore() = default;
  explicit KeychainPubsubCredentialStore(std::shared_ptr<platform::SecretStore> store)
      : store_(std::move(store)) {}
  std::expected<std::optional<std::string>, PubsubCredentialError> get() override;
  std::expected<void, PubsubCredentialError> store(std::string_view json) override;
  std::expected<void, PubsubCredentialError> clear() override;

 private:
  std::shared_ptr<platform::SecretStore> secret_store() const;
  std::shared_ptr<platform::SecretStore> store_;
};

struct PubsubCredentialSource {
  struct EnvironmentFile {
    friend bool operator==(const EnvironmentFile&, const EnvironmentFile&) = default;
  };
  struct Stored {
    std::string json;
    friend bool operator==(const Stored&, const Stored&) = default;
  };
  struct ApplicationDefault {
    friend bool operator==(const ApplicationDefault&, const ApplicationDefault&) = default;
  };
  std::variant<EnvironmentFile, Stored, ApplicationDefault> value;
  friend bool operator==(const PubsubCredentialSource&, const PubsubCredentialSource&) = default;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

PubsubCredentialSource resolve_pubsub_credential_source(const EnvLookup& env,
                                                        PubsubCredentialStore& store);

}  // namespace taluvo::core
