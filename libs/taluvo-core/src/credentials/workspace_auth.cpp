/*
 * Trades a stored Workspace refresh token for access tokens and caches the latest one in memory.
 * WorkspaceKeyringStore loads the credential, and the provider built from it serves get_token from
 * cache_ or, when the entry is absent or too near expiry, through refresh_access_token. That posts
 * a form to the token URL and puts the result in cache_ through a callback. mutex_ guards cache_
 * and clock_ and is released before any network wait. The coroutines hold plain pointers into the
 * provider, so it must outlive every awaitable it returns.
 */
#include "taluvo/core/credentials/workspace_auth.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <mutex>

#include "detail.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::core {
namespace {

namespace json = base::json;

struct TokenResponse {
  std::string access_token;
  std::uint64_t expires_in = 0;
};

}  // namespace
}  // namespace taluvo::core

// The specialisation has to be declared at a scope enclosing base::json, which is why taluvo::core
// is closed above and reopened below. Unknown members are ignored, so extra data in the stored
// item does not make it unreadable.
template <>
struct taluvo::base::json::Record<taluvo::core::WorkspaceCredential> {
  static constexpr std::string_view expecting = "struct WorkspaceCredential";
  static constexpr auto fields =
      std::tuple{field("client_id", &taluvo::core::WorkspaceCredential::client_id),
                 field("client_secret", &taluvo::core::WorkspaceCredential::client_secret),
                 field("refresh_token", &taluvo::core::WorkspaceCredential::refresh_token)};
  static constexpr auto unknown = Unknown::ignore;
};

// Token endpoints may send further members, such as a scope or token type, and these are skipped.
template <>
struct taluvo::base::json::Record<taluvo::core::TokenResponse> {
  static constexpr std::string_view expecting = "struct TokenResponse";
  static constexpr auto fields =
      std::tuple{field("access_token", &taluvo::core::TokenResponse::access_token),
                 field("expires_in", &taluvo::core::TokenResponse::expires_in)};
  static constexpr auto unknown = Unknown::ignore;
};

namespace taluvo::core {

WorkspaceAuthError WorkspaceAuthError::rejected(unsigned status) {
  return {Kind::Rejected, credentials_detail::status_text(status)};
}

// Just the account and the HTTP status are added to the text. Keychain, request and payload errors
// give a fixed sentence, so their underlying cause does not appear in it.
std::string WorkspaceAuthError::to_string() const {
  switch (kind_) {
    case Kind::MissingCredentials:
      return "Missing Workspace credentials for account: " + detail_;
    case Kind::KeychainFailure:
      return "Keyring operation failed";
    case Kind::Request:
      return "Token refresh request failed";
    case Kind::Rejected:
      return "OAuth token refresh rejected: status " + detail_;
    case Kind::InvalidPayload:
      return "Invalid token response payload";
  }
  return detail_;
}

std::expected<WorkspaceCredential, WorkspaceAuthError> WorkspaceKeyringStore::load(
    std::string_view account, std::shared_ptr<platform::SecretStore> store) {
  // A null store selects the default keychain store.
  if (!store) store = keychain_secret_store();
  auto r = store->get(kWorkspaceAuthService, account);
  // There are two layers to unwrap: the outer one fails when the store itself fails, and the inner
  // one is empty when the account has no item.
  if (!r) return std::unexpected(WorkspaceAuthError::keychain_failure(r.error().message));
  if (!*r) return std::unexpected(WorkspaceAuthError::missing_credentials(std::string(account)));
  auto cred = json::read<WorkspaceCredential>(**r);
  // A corrupt item counts as missing.
  if (!cred) return std::unexpected(WorkspaceAuthError::missing_credentials(std::string(account)));
  return std::move(*cred);
}

WorkspaceTokenProvider::WorkspaceTokenProvider(std::string account, WorkspaceCredential credential,
                                               std::string token_url,
                                               net::RemoteClientOptions client_options)
    : account_(std::move(account)),
      credential_(std::move(credential)),
      token_url_(std::move(token_url)),
      client_(std::move(client_options)) {}

std::expected<std::shared_ptr<WorkspaceTokenProvider>, WorkspaceAuthError>
WorkspaceTokenProvider::new_from_store(std::string_view account,
                                       std::shared_ptr<platform::SecretStore> store) {
  auto cred = WorkspaceKeyringStore::load(account, std::move(store));
  if (!cred) return std::unexpected(cred.error());
  return with_token_url(std::string(account), std::move(*cred),
                        std::string(kDefaultWorkspaceTokenUrl));
}

std::shared_ptr<WorkspaceTokenProvider> WorkspaceTokenProvider::with_token_url(
    std::string account, WorkspaceCredential credential, std::string token_url,
    net::RemoteClientOptions client_options) {
  // Replaces whatever total timeout the caller put in client_options, so each provider made here
  // refreshes under the same limit.
  client_options.total_timeout = kWorkspaceRefreshTimeout;
  return std::make_shared<WorkspaceTokenProvider>(std::move(account), std::move(credential),
                                                  std::move(token_url), std::move(client_options));
}

namespace {

// The credential, URL and client are borrowed and must stay alive until the coroutine ends. The
// clock and callback are taken by value, so the coroutine owns them across its suspension.
boost::asio::awaitable<std::expected<std::string, WorkspaceAuthError>> refresh_inner(
    const WorkspaceCredential* cred, const std::string* url, net::RemoteClient* client,
    std::shared_ptr<base::time::Clock> clock,
    std::function<void(std::string, std::chrono::steady_clock::time_point)> store) {
  using base::text::form_urlencode;
  net::RemoteRequest req("POST", *url);
  req.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  // Each value is encoded on its own, because a raw "&" or "=" in a secret would split the form.
  // For example, "a&b" has to travel as "a%26b".
  req.body = "grant_type=refresh_token&client_id=" + form_urlencode(cred->client_id) +
             "&client_secret=" + form_urlencode(cred->client_secret) +
             "&refresh_token=" + form_urlencode(cred->refresh_token);
  req.max_response_bytes = 1024 * 1024;
  auto resp = co_await client->request(std::move(req));
  if (!resp) co_return std::unexpected(WorkspaceAuthError::request(resp.error().to_string()));
  // Any 2xx status goes on to the parser, so a success status with an unusable body ends as an
  // invalid payload and not as a rejection.
  if (resp->status < 200 || resp->status > 299)
    co_return std::unexpected(WorkspaceAuthError::rejected(resp->status));
  auto token = json::read<TokenResponse>(resp->body);
  if (!token)
    co_return std::unexpected(WorkspaceAuthError::invalid_payload(token.error().to_string()));
  // The lifetime is counted from the moment the response has arrived, not from when the request
  // was sent.
  const auto now = clock->steady_now();
  // An expiry beyond the clock's range is clamped to the furthest instant it can show.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::time_point::max() - now);
  // The comparison comes before the cast and the addition, so neither can overflow. A lifetime of
  // 3600 gives now plus one hour, while the largest 64-bit value exceeds the room left and gives
  // the maximum time point.
  const auto expires_at =
      token->expires_in >= static_cast<std::uint64_t>(room.count())
          ? std::chrono::steady_clock::time_point::max()
          : now + std::chrono::seconds(static_cast<std::int64_t>(token->expires_in));
  // The callback gets a copy and must run before the next line moves the string out, or an emptied
  // token could be cached.
  store(token->access_token, expires_at);
  co_return std::move(token->access_token);
}

}  // namespace

// The clock must not be null, as the expiry check dereferences it. A refresh already created keeps
// the clock it was given.
void WorkspaceTokenProvider::set_clock(std::shared_ptr<base::time::Clock> clock) {
  std::unique_lock lock(mutex_);
  clock_ = std::move(clock);
}

std::shared_ptr<base::time::Clock> WorkspaceTokenProvider::clock() const {
  std::shared_lock lock(mutex_);
  return clock_;
}

// Goes to the network without looking at cache_. Success overwrites the cached entry, and failure
// leaves it as it was. The lock is taken inside the callback, so it is held just for the
// assignment.
boost::asio::awaitable<std::expected<std::string, WorkspaceAuthError>>
WorkspaceTokenProvider::refresh_access_token() {
  std::function<void(std::string, std::chrono::steady_clock::time_point)> store =
      [this](std::string token, std::chrono::steady_clock::time_point at) {
        std::unique_lock lock(mutex_);
        cache_ = CachedToken{std::move(token), at};
      };
  return refresh_inner(&credential_, &token_url_, &client_, clock(), std::move(store));
}

namespace {

// Takes the cached token by value, so a cleared or replaced cache_ cannot affect it while the
// coroutine waits to run. Refresh errors are reduced to their text.
boost::asio::awaitable<std::expected<std::optional<std::string>, CloudTokenError>> get_inner(
    WorkspaceTokenProvider* self, std::optional<std::string> cached) {
  if (cached) co_return std::move(cached);
  auto r = co_await self->refresh_access_token();
  if (!r) co_return std::unexpected(CloudTokenError::runtime(r.error().to_string()));
  co_return std::optional<std::string>(std::move(*r));
}

boost::asio::awaitable<std::expected<void, CloudTokenError>> cleared() {
  co_return std::expected<void, CloudTokenError>{};
}

}  // namespace

// This is a plain function that returns a coroutine, so the cache is examined when it is called
// and not when the result is awaited.
boost::asio::awaitable<std::expected<std::optional<std::string>, CloudTokenError>>
WorkspaceTokenProvider::get_token() {
  std::optional<std::string> cached;
  {
    std::shared_lock lock(mutex_);
    // The remaining lifetime must be strictly greater than the margin; a token with exactly the
    // margin left is refreshed.
    if (cache_ && cache_->expires_at - clock_->steady_now() > kTokenExpiryMargin)
      cached = cache_->token;
  }
  return get_inner(this, std::move(cached));
}

// The cache is emptied during the call itself, even if the returned awaitable is never awaited;
// cleared() just supplies the success result.
boost::asio::awaitable<std::expected<void, CloudTokenError>> WorkspaceTokenProvider::clear_token() {
  {
    std::unique_lock lock(mutex_);
    cache_.reset();
  }
  return cleared();
}

}  // namespace taluvo::core
