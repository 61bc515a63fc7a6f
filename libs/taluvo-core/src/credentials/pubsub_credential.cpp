/*
 * Checks Google service account JSON, keeps one credential in the platform's secret store, and
 * decides where Pub/Sub credentials come from. Reads, writes and removal use the same service and
 * account names, so they act on a single slot. Saving does not parse the text, so a caller that
 * needs its shape checked runs the validation first. The source is chosen in order: environment
 * variable, stored secret, application-default.
 */
#include "taluvo/core/credentials/pubsub_credential.hpp"

#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/keychain.hpp"

namespace taluvo::core {

std::string PubsubCredentialError::to_string() const {
  switch (kind_) {
    case Kind::NotJson:
      return "not valid JSON";
    case Kind::WrongType:
      return "credential type must be service_account";
    case Kind::MissingClientEmail:
      return "client_email missing";
    case Kind::MissingPrivateKey:
      return "private_key missing";
    case Kind::Keychain:
      return message_;
  }
  return message_;
}

// The first failing check decides the error: a document lacking both `type` and `private_key`
// gives WrongType.
std::expected<ServiceAccountInfo, PubsubCredentialError> validate_service_account_json(
    std::string_view text) {
  using K = PubsubCredentialError::Kind;
  auto v = base::json::parse(text);
  if (!v) return std::unexpected(PubsubCredentialError(K::NotJson));
  // Folds a non-object document, a missing key and a non-string value into nullptr. The result
  // points into `v`, so it must not outlive the parsed document; `info` takes copies.
  auto string_member = [&](const char* key) -> const base::json::Value* {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    return it != v->end() && it->is_string() ? &*it : nullptr;
  };
  const auto* type = string_member("type");
  if (type == nullptr || type->get_ref<const std::string&>() != "service_account")
    return std::unexpected(PubsubCredentialError(K::WrongType));
  const auto* email = string_member("client_email");
  if (email == nullptr || email->get_ref<const std::string&>().empty())
    return std::unexpected(PubsubCredentialError(K::MissingClientEmail));
  const auto* key = string_member("private_key");
  if (key == nullptr || key->get_ref<const std::string&>().empty())
    return std::unexpected(PubsubCredentialError(K::MissingPrivateKey));
  ServiceAccountInfo info{email->get<std::string>(), std::nullopt};
  // Optional: a missing or non-string project leaves nullopt and is no error.
  if (const auto* project = string_member("project_id"))
    info.project_id = project->get<std::string>();
  return info;
}

std::shared_ptr<platform::SecretStore> KeychainPubsubCredentialStore::secret_store() const {
  return store_ ? store_ : keychain_secret_store();
}

// The platform's own text is dropped: these messages reach the web UI.
namespace {
// A store that cannot be opened gives the same text for each operation; other failures use the
// caller's wording.
PubsubCredentialError keychain_failure(const platform::SecretStoreError& e, const char* otherwise) {
  if (e.kind == platform::SecretStoreErrorKind::Open)
    return PubsubCredentialError::keychain("could not access the credential store");
  return PubsubCredentialError::keychain(otherwise);
}
}  // namespace

std::expected<std::optional<std::string>, PubsubCredentialError>
KeychainPubsubCredentialStore::get() {
  auto r = secret_store()->get(kKeychainService, kPubsubAccount);
  // The outer error means the store failed; success with an empty optional means there is no
  // credential to use.
  if (!r) return std::unexpected(keychain_failure(r.error(), "could not read the credential"));
  return std::move(*r);
}

std::expected<void, PubsubCredentialError> KeychainPubsubCredentialStore::store(
    std::string_view json) {
  auto r = secret_store()->set(kKeychainService, kPubsubAccount, json);
  if (!r) return std::unexpected(keychain_failure(r.error(), "could not store the credential"));
  return {};
}

std::expected<void, PubsubCredentialError> KeychainPubsubCredentialStore::clear() {
  auto r = secret_store()->remove(kKeychainService, kPubsubAccount);
  if (!r) return std::unexpected(keychain_failure(r.error(), "could not clear the credential"));
  return {};
}

PubsubCredentialSource resolve_pubsub_credential_source(const EnvLookup& env,
                                                        PubsubCredentialStore& store) {
  // A variable set to an empty string counts as unset. The result carries no path, just the fact
  // that the variable applies.
  if (auto v = env("GOOGLE_APPLICATION_CREDENTIALS"); v && !v->empty())
    return {PubsubCredentialSource::EnvironmentFile{}};
  auto stored = store.get();
  // A failed read is logged and then treated like an empty store, so resolving a source does not
  // fail.
  if (!stored) {
    base::log::warn("taluvo_core::pubsub_credential",
                    "could not read the pubsub credential store; using application-default");
    return {PubsubCredentialSource::ApplicationDefault{}};
  }
  if (*stored) return {PubsubCredentialSource::Stored{std::move(**stored)}};
  return {PubsubCredentialSource::ApplicationDefault{}};
}

}  // namespace taluvo::core
