// Secret Service backend (libsecret, synchronous D-Bus calls).
#include <libsecret/secret.h>

#include "taluvo/platform/secret_store.hpp"

namespace taluvo::platform {
namespace {

// The attribute names here must match the ones passed to the lookup, store and clear calls. With
// SECRET_SCHEMA_NONE the schema name takes part in matching too, so changing it would hide items
// stored under the old name. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.taluvoos.app.GenericPassword",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &s;
}

// Owns the GError that a libsecret call may set through &g.error and frees it on every return
// path. The pointer has to start as null, because GLib expects that of an error location.
struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error != nullptr) g_error_free(error);
  }
};

// Errors of the D-Bus layer rather than of the operation: no session bus, no Secret Service
// on it (or it could not be started), or no default collection because creating one needs a
// password prompt that a headless session cannot show.
bool is_unreachable(const GError* e) {
  return e->domain == G_DBUS_ERROR || e->domain == G_SPAWN_ERROR ||
         (e->domain == G_IO_ERROR && e->code != G_IO_ERROR_CANCELLED);
}

// Accepts a null error, since set() may see a failure that carries none; that gives "unknown
// error" with the caller's kind.
SecretStoreError translate(const GError* e, SecretStoreErrorKind kind) {
  std::string text = e != nullptr && e->message != nullptr ? e->message : "unknown error";
  // An unreachable service replaces the caller's kind with Open, so the same condition looks alike
  // from get, set and remove.
  if (e != nullptr && is_unreachable(e))
    return {SecretStoreErrorKind::Open,
            "the Secret Service is not available (" + text +
                "); on a machine without a desktop keyring set TALUVO_SECRET_STORE=file to keep "
                "secrets in an unencrypted file instead"};
  return {kind, std::move(text)};
}

std::optional<SecretStoreError> check_names(std::string_view service, std::string_view account,
                                            SecretStoreErrorKind kind) {
  // The names are later passed as C strings, which end at the first NUL: "a\0b" would otherwise
  // address the item named "a".
  if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos)
    return SecretStoreError{kind, "service and account names must not contain NUL bytes"};
  if (!g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) ||
      !g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr))
    return SecretStoreError{kind, "service and account names must be UTF-8 text"};
  return std::nullopt;
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretResult<std::optional<std::string>> get(std::string_view service,
                                               std::string_view account) override {
    if (auto e = check_names(service, account, SecretStoreErrorKind::Read))
      return std::unexpected(*e);
    // A string_view need not end in NUL, so copies are made whose c_str() can go to the C
    // interface. They have to outlive the call.
    std::string s(service), a(account);
    ErrorGuard g;
    // The first nullptr means no cancellable; the last one ends the variable list of attribute
    // names and values and must stay.
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &g.error, "service", s.c_str(),
                                               "account", a.c_str(), nullptr);
    if (g.error != nullptr) {
      if (value != nullptr) secret_password_free(value);
      return std::unexpected(translate(g.error, SecretStoreErrorKind::Read));
    }
    // Null without an error means no matching item, which is a success with an empty optional.
    // That is why the error is tested first.
    if (value == nullptr) return std::optional<std::string>{};
    std::optional<std::string> out{std::string(value)};
    secret_password_free(value);  // wipes the copy libsecret handed out
    return out;
  }

  SecretResult<void> set(std::string_view service, std::string_view account,
                         std::string_view secret) override {
    if (auto e = check_names(service, account, SecretStoreErrorKind::Store))
      return std::unexpected(*e);
    // Items hold text; say so here rather than let the service mangle other bytes.
    if (secret.find('\0') != std::string_view::npos ||
        !g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr))
      return std::unexpected(
          SecretStoreError{SecretStoreErrorKind::Store, "the value is not UTF-8 text"});
    std::string s(service), a(account), v(secret);
    // The label is the text a keyring program shows; service "mail" and account "ann" give "mail
    // (ann)". Lookups use the attributes, not the label.
    std::string label = s + " (" + a + ")";
    ErrorGuard g;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             v.c_str(), nullptr, &g.error, "service", s.c_str(),
                                             "account", a.c_str(), nullptr);
    std::fill(v.begin(), v.end(), '\0');
    // Either sign of failure counts. When `ok` is false and no error was set, translate() receives
    // null and handles it.
    if (!ok || g.error != nullptr)
      return std::unexpected(translate(g.error, SecretStoreErrorKind::Store));
    return {};
  }

  SecretResult<void> remove(std::string_view service, std::string_view account) override {
    if (auto e = check_names(service, account, SecretStoreErrorKind::Clear))
      return std::unexpected(*e);
    std::string s(service), a(account);
    ErrorGuard g;
    // FALSE without an error means there was nothing to delete, which is fine.
    secret_password_clear_sync(schema(), nullptr, &g.error, "service", s.c_str(), "account",
                               a.c_str(), nullptr);
    if (g.error != nullptr) return std::unexpected(translate(g.error, SecretStoreErrorKind::Clear));
    return {};
  }

  std::string_view backend() const noexcept override { return "secret-service"; }
};

}  // namespace

// Makes no D-Bus call, so a missing Secret Service shows up as an Open error from the first
// operation rather than here.
std::unique_ptr<SecretStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace taluvo::platform
