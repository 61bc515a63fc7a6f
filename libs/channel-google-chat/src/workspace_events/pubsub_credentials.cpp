/*
 * Turns a credential configuration into bearer tokens for Pub/Sub. from_config() picks one source,
 * in the order inline JSON, configured file, file named by the environment, gcloud default under
 * HOME, and credentials_from_json() wraps its content in an adapter that hides the account type
 * behind access_token(). token() then asks that adapter, retries failures marked as passing, and
 * reports what remains as a PubsubPullError. The source is chosen once, and later token() calls
 * keep using the same adapter.
 */
#include "taluvo/channel_google_chat/workspace_events/pubsub_credentials.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/channel_google_chat/credentials.hpp"
#include "taluvo/core/credentials/workspace_auth.hpp"

namespace taluvo::channel_google_chat::workspace_events {

namespace {

// Adapts a service account to the common interface. A minting error keeps its text and its passing
// flag, which is what lets token() decide on a retry.
class ServiceAccount final : public AccessTokenCredentials {
 public:
  explicit ServiceAccount(std::shared_ptr<ServiceAccountCredentials> c) : c_(std::move(c)) {}
  base::Awaitable<std::expected<std::string, CredentialFailure>> access_token() override {
    auto r_op = c_->mint();
    auto r = co_await std::move(r_op);
    if (!r) co_return std::unexpected(CredentialFailure{r.error().text, false, r.error().passing});
    co_return std::move(*r);
  }
  std::string debug() const override { return "ServiceAccountCredentials"; }

 private:
  std::shared_ptr<ServiceAccountCredentials> c_;
};

// The refresh carries only its text this far: an unreachable endpoint, or one that answered
// 408, 429 or 5xx, may pass.
bool passing_refresh_failure(const std::string& text) {
  using core::WorkspaceAuthError;
  // The match is on the whole rendered text, so it depends on to_string() giving the same wording
  // here as in the failure being judged. For example, a rejection with 503 is found by the loop
  // below, while one with 400 matches nothing and counts as lasting.
  if (text == WorkspaceAuthError::request({}).to_string()) return true;
  for (unsigned status = 500; status <= 599; ++status)
    if (text == WorkspaceAuthError::rejected(status).to_string()) return true;
  return text == WorkspaceAuthError::rejected(408).to_string() ||
         text == WorkspaceAuthError::rejected(429).to_string();
}

class AuthorizedUser final : public AccessTokenCredentials {
 public:
  explicit AuthorizedUser(std::shared_ptr<core::WorkspaceTokenProvider> p) : p_(std::move(p)) {}
  base::Awaitable<std::expected<std::string, CredentialFailure>> access_token() override {
    auto r_op = p_->get_token();
    auto r = co_await std::move(r_op);
    if (!r) {
      auto text = r.error().to_string();
      co_return std::unexpected(CredentialFailure{text, false, passing_refresh_failure(text)});
    }
    // The provider can succeed and still hold no token, which has to be caught before the double
    // dereference below.
    if (!*r) co_return std::unexpected(CredentialFailure{"no access token was issued", false});
    co_return std::move(**r);
  }
  std::string debug() const override { return "AuthorizedUserCredentials"; }

 private:
  std::shared_ptr<core::WorkspaceTokenProvider> p_;
};

// No default source exists yet; every request fails as passing, so a later set-up is picked up
// at the next resolution.
class NoCredentials final : public AccessTokenCredentials {
 public:
  base::Awaitable<std::expected<std::string, CredentialFailure>> access_token() override {
    co_return std::unexpected(CredentialFailure{"no application default credentials found", true});
  }
  std::string debug() const override { return "NoCredentials"; }
};

std::optional<std::string> non_empty(const ResolveOptions& o, std::string_view name) {
  std::optional<std::string> v;
  // A supplied lookup replaces the process environment entirely: a name it does not know is not
  // looked up with getenv. An empty value counts as unset, so an empty credentials variable still
  // lets from_config() go on to HOME.
  if (o.env) {
    v = o.env(name);
  } else if (const char* raw = std::getenv(std::string(name).c_str())) {
    v = raw;
  }
  if (v && v->empty()) v.reset();
  return v;
}

// A member of the wrong type is treated like an absent one, so a numeric client_id ends up
// reported as a missing field.
std::optional<std::string> text_member(const base::json::Value& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<std::shared_ptr<AccessTokenCredentials>, std::string> credentials_from_json(
    std::string_view text, std::string_view label, const ResolveOptions& options) {
  auto doc = base::json::parse(text);
  if (!doc)
    return std::unexpected(fmt::format("{}: not valid JSON: {}", label, doc.error().to_string()));
  // A valid document that is not an object, or has no string type, gets an empty type here and so
  // reaches the unsupported-type error at the end.
  const std::string type = doc->is_object() ? text_member(*doc, "type").value_or("") : "";
  if (type == "service_account") {
    auto built = ServiceAccountCredentials::from_json(text, std::string(kPubsubScope),
                                                      options.clock, options.client);
    if (!built) return std::unexpected(fmt::format("{}: {}", label, built.error()));
    return std::make_shared<ServiceAccount>(*built);
  }
  if (type == "authorized_user") {
    core::WorkspaceCredential c;
    c.client_id = text_member(*doc, "client_id").value_or("");
    c.client_secret = text_member(*doc, "client_secret").value_or("");
    c.refresh_token = text_member(*doc, "refresh_token").value_or("");
    // The pairs point into c, so this check has to come before c is moved into the provider. The
    // first empty field in this order is the one named in the error.
    for (auto [name, value] :
         {std::pair{"client_id", &c.client_id}, std::pair{"client_secret", &c.client_secret},
          std::pair{"refresh_token", &c.refresh_token}})
      if (value->empty())
        return std::unexpected(fmt::format("{}: missing field `{}`", label, name));
    auto token_url =
        text_member(*doc, "token_uri").value_or(std::string(core::kDefaultWorkspaceTokenUrl));
    auto provider = core::WorkspaceTokenProvider::with_token_url(
        std::string(label), std::move(c), std::move(token_url), options.client);
    provider->set_clock(options.clock);
    return std::make_shared<AuthorizedUser>(std::move(provider));
  }
  return std::unexpected(fmt::format("{}: unsupported credential type '{}'", label, type));
}

std::expected<std::shared_ptr<ResolvedTokenProvider>, std::string>
ResolvedTokenProvider::from_config(const PubsubCredentialConfig& config, ResolveOptions options) {
  // A configured source that fails is an error at once, with no fall-through to the next one. If
  // both inline JSON and a file are configured, the file is not read.
  if (config.credentials_json) {
    auto c = credentials_from_json(*config.credentials_json, "inline credentials", options);
    if (!c) return std::unexpected(c.error());
    return std::make_shared<ResolvedTokenProvider>(*c, true, options.clock);
  }
  if (config.credentials_file) {
    auto text = base::files::read_file(*config.credentials_file);
    if (!text)
      return std::unexpected(fmt::format("could not read credentials file {}: {}",
                                         config.credentials_file->string(),
                                         text.error().message()));
    auto c = credentials_from_json(
        *text, fmt::format("credentials file {}", config.credentials_file->string()), options);
    if (!c) return std::unexpected(c.error());
    return std::make_shared<ResolvedTokenProvider>(*c, true, options.clock);
  }
  // Application default credentials: the variable's file, else gcloud's file under HOME.
  std::optional<std::filesystem::path> file;
  // A file named by the variable is taken without looking whether it exists, so a wrong path
  // becomes a read error below. The gcloud file is optional: if it is not found, or its status
  // cannot be read, no file is chosen.
  if (auto named = non_empty(options, kCredentialsEnv)) {
    file = *named;
  } else if (auto home = non_empty(options, "HOME")) {
    std::error_code ec;
    auto gcloud = std::filesystem::path(*home) / kGcloudDefaultFile;
    if (std::filesystem::status(gcloud, ec).type() != std::filesystem::file_type::not_found && !ec)
      file = gcloud;
  }
  // Having no source does not fail the set-up. The error is put off until token() is called, and
  // the false flag lets token() answer with advice on what to set.
  if (!file)
    return std::make_shared<ResolvedTokenProvider>(std::make_shared<NoCredentials>(), false,
                                                   options.clock);
  auto text = base::files::read_file(*file);
  if (!text)
    return std::unexpected(fmt::format("could not read credentials file {}: {}", file->string(),
                                       text.error().message()));
  auto c =
      credentials_from_json(*text, fmt::format("credentials file {}", file->string()), options);
  if (!c) return std::unexpected(c.error());
  return std::make_shared<ResolvedTokenProvider>(*c, true, options.clock);
}

base::Awaitable<std::expected<std::string, PubsubPullError>> ResolvedTokenProvider::token() {
  auto pause = std::chrono::duration_cast<base::time::Duration>(kTokenRetryPause);
  std::expected<std::string, CredentialFailure> r;
  // The pause doubles after each sleep: starting from p, the waits are p, 2p, 4p and so on.
  // Success, a lasting failure or the final attempt leaves the loop before sleeping, and r has
  // been assigned by then.
  for (int attempt = 1;; ++attempt) {
    auto r_op = credentials_->access_token();
    r = co_await std::move(r_op);
    if (r || !r.error().passing || attempt == kTokenAttempts) break;
    co_await clock_->sleep_for(pause);
    pause *= 2;
  }
  if (r) co_return std::move(*r);
  // The advice replaces the original text where no source was found. A failure from a loaded
  // credential keeps its own wording, because from_config() marks those sources as explicit.
  if (!explicit_source_ && r.error().transient)
    co_return std::unexpected(PubsubPullError::credentials(
        "no GCP credential found: set GOOGLE_APPLICATION_CREDENTIALS"));
  co_return std::unexpected(PubsubPullError::credentials(r.error().text));
}

std::string ResolvedTokenProvider::debug() const {
  return fmt::format("ResolvedTokenProvider {{ credentials: {}, explicit_source: {} }}",
                     credentials_->debug(), explicit_source_);
}

}  // namespace taluvo::channel_google_chat::workspace_events
