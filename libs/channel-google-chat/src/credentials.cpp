// Connector credentials, service-account access tokens and the Chat sender factory.

#include "taluvo/channel_google_chat/credentials.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "detached.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::channel_google_chat {

namespace {

using Json = nlohmann::json;

// Turns a stored service-account key into access tokens and, from those, a ready Chat sender.
// read_binding_credential fetches the key for a space, from_json checks it, and mint_blocking
// signs a JWT and trades it at the token endpoint, caching the result under a mutex. The async
// methods run that same blocking path on the blocking pool. GoogleChatSenderFactory::create ties
// the steps together and mints once as a trial, so a key that does not work fails there and not at
// the first message.
constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
// A cached token is renewed this long before it expires.
constexpr std::chrono::seconds kRenewBefore{60};
// Seconds between iat and exp in the signed assertion. The access token's own lifetime is separate
// and comes from the endpoint's answer.
constexpr std::int64_t kAssertionLifetime = 3600;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Uses seconds only when nothing is lost: 30000 ms gives "30s", 1500 ms gives "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

struct ServiceAccountCredentials::Key {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey;
  std::string client_email;
  std::string token_uri;
  std::optional<std::string> key_id;

  // Signs with SHA-256; for an RSA key OpenSSL's default padding is PKCS#1 v1.5, which is what the
  // RS256 in the JWT header promises. Returns raw bytes, which the caller still has to encode.
  std::expected<std::string, std::string> sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1)
      return std::unexpected(std::string("could not start signing with the service account key"));
    std::size_t length = 0;
    auto in = reinterpret_cast<const unsigned char*>(data.data());
    // With a null buffer this call only reports the largest possible signature length. The second
    // call writes the signature and sets the real length, hence the resize afterwards.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, in, data.size()) != 1)
      return std::unexpected(std::string("could not sign with the service account key"));
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, in,
                       data.size()) != 1)
      return std::unexpected(std::string("could not sign with the service account key"));
    signature.resize(length);
    return signature;
  }
};

// ---------------------------------------------------------------------------------------------

std::string credentials::account_for(std::string_view space) {
  return "connector:google-chat:" + std::string(space);
}

std::string credentials::CredentialError::to_string() const {
  return (kind == Kind::Keychain ? "keychain error: " : "keychain read failed: ") + message;
}

// A missing entry is not an error: it comes back as an empty optional, and only a failing store
// gives a CredentialError. A store that could not be opened is kept apart from one that could not
// be read.
std::expected<std::optional<std::string>, credentials::CredentialError> credentials::get(
    platform::SecretStore& store, std::string_view space) {
  auto r = store.get(kService, account_for(space));
  if (r) return std::move(*r);
  CredentialError e;
  e.kind = r.error().kind == platform::SecretStoreErrorKind::Open ? CredentialError::Kind::Keychain
                                                                  : CredentialError::Kind::Read;
  e.message = r.error().message;
  return std::unexpected(e);
}

base::Awaitable<std::expected<std::string, std::string>> read_binding_credential(
    std::shared_ptr<platform::SecretStore> secrets, std::string space) {
  // The job runs on the blocking pool, so it holds its own reference to the store and its own copy
  // of space, which the messages below still need.
  auto read = [secrets, space] { return credentials::get(*secrets, space); };
  std::expected<std::optional<std::string>, credentials::CredentialError> stored;
  try {
    stored = co_await base::blocking(std::move(read));
  } catch (const std::exception& e) {
    stored = std::unexpected(
        credentials::CredentialError{credentials::CredentialError::Kind::Read, e.what()});
  }
  if (!stored)
    co_return std::unexpected("could not read stored credential for binding '" + space +
                              "': " + stored.error().to_string());
  // Two levels to tell apart: the outer expected says whether the read worked, the inner optional
  // whether anything was stored.
  if (!*stored) co_return std::unexpected("no credential stored for binding '" + space + "'");
  co_return std::move(**stored);
}

// ---------------------------------------------------------------------------------------------

ServiceAccountCredentials::ServiceAccountCredentials(std::unique_ptr<Key> key, std::string scope,
                                                     std::shared_ptr<base::time::Clock> clock,
                                                     std::shared_ptr<net::RemoteClient> client)
    : key_(std::move(key)),
      scope_(std::move(scope)),
      clock_(std::move(clock)),
      client_(std::move(client)) {}

// Defined here because key_ is a unique_ptr to Key, and deleting a Key needs the full type that
// only this source file defines.
ServiceAccountCredentials::~ServiceAccountCredentials() = default;

// Checks the key document and loads the private key without contacting the token endpoint, so
// success means the key is well formed, not that it is accepted. client_email and private_key must
// be non-empty strings; token_uri and private_key_id are optional.
std::expected<std::shared_ptr<ServiceAccountCredentials>, std::string>
ServiceAccountCredentials::from_json(std::string_view key_json, std::string scope,
                                     std::shared_ptr<base::time::Clock> clock,
                                     net::RemoteClientOptions client_options) {
  Json doc;
  try {
    doc = Json::parse(key_json);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object())
    return std::unexpected(std::string("the service account key is not an object"));
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto key = std::make_unique<Key>();
  auto email = text("client_email");
  if (!email || email->empty()) return std::unexpected(std::string("missing field `client_email`"));
  auto pem = text("private_key");
  if (!pem || pem->empty()) return std::unexpected(std::string("missing field `private_key`"));
  key->client_email = *email;
  // The default applies when token_uri is missing or not a string. The same value later serves as
  // both the request address and the aud claim.
  key->token_uri = text("token_uri").value_or(std::string(kDefaultTokenUri));
  key->key_id = text("private_key_id");
  // The BIO reads straight from pem's buffer without copying it, so pem must outlive it; being
  // declared earlier, it is destroyed later.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
  if (bio) key->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key->pkey)
    return std::unexpected(std::string("the service account's private key could not be read"));
  try {
    auto client = std::make_shared<net::RemoteClient>(std::move(client_options));
    // The object has to be owned by a shared_ptr, because mint() calls shared_from_this().
    return std::make_shared<ServiceAccountCredentials>(std::move(key), std::move(scope),
                                                       std::move(clock), std::move(client));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> ServiceAccountCredentials::access_token_blocking() {
  auto r = mint_blocking();
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

// Returns the cached token or fetches a new one. The mutex stays locked through the HTTP request,
// so callers that arrive meanwhile wait and then reuse the fresh token instead of each asking for
// their own. It can block for as long as the request takes, so asynchronous code should go through
// mint().
std::expected<std::string, MintFailure> ServiceAccountCredentials::mint_blocking() {
  auto refused = [](std::string text) { return std::unexpected(MintFailure{std::move(text)}); };
  std::lock_guard g(mutex_);
  auto now = clock_->now();
  // With an expiry at second 1000, a call at 939 reuses the token (999 < 1000), while a call at
  // 940 mints a new one (1000 < 1000 is false).
  if (token_ && now + kRenewBefore < expires_at_) return *token_;

  auto iat = base::time::unix_seconds(now);
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (key_->key_id) header["kid"] = *key_->key_id;
  Json claims = {{"iss", key_->client_email},
                 {"scope", scope_},
                 {"aud", key_->token_uri},
                 {"iat", iat},
                 {"exp", iat + kAssertionLifetime}};
  // The signature covers exactly these bytes, so the assertion is built by appending to this
  // string; dumping the JSON again could produce different bytes.
  std::string unsigned_jwt = base::encoding::base64url_encode(header.dump()) + "." +
                             base::encoding::base64url_encode(claims.dump());
  auto signature = key_->sign(unsigned_jwt);
  if (!signature) return refused(signature.error());
  std::string assertion = unsigned_jwt + "." + base::encoding::base64url_encode(*signature);

  net::RemoteRequest request("POST", key_->token_uri);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body =
      "grant_type=" + base::text::percent_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
      "&assertion=" + base::text::percent_encode(assertion);
  auto response = client_->request_blocking(request);
  if (!response)
    return std::unexpected(
        MintFailure{"token request failed: " + response.error().to_string(), true});
  Json body;
  try {
    body = Json::parse(response->body);
  } catch (const std::exception&) {
    // A body that is not JSON becomes null instead of failing here, so the HTTP status still
    // decides which error is reported.
    body = Json();
  }
  if (response->status < 200 || response->status > 299) {
    std::string why;
    if (body.is_object()) {
      // The longer description wins over the short code. A 400 with error "invalid_grant" and
      // error_description "Invalid JWT" gives "token endpoint answered HTTP 400: Invalid JWT",
      // with the flag false.
      for (const char* k : {"error_description", "error"})
        if (auto it = body.find(k); it != body.end() && it->is_string()) {
          why = it->get<std::string>();
          break;
        }
    }
    const unsigned status = response->status;
    return std::unexpected(MintFailure{
        "token endpoint answered HTTP " + std::to_string(status) + (why.empty() ? "" : ": " + why),
        status == 408 || status == 429 || (status >= 500 && status <= 599)});
  }
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string())
    return refused("token endpoint response carried no access_token");
  // Used when expires_in is missing or not an integer. A lifetime of 60 seconds or less is
  // accepted, but such a token is never reused because of the renewal margin.
  std::int64_t lifetime = 3600;
  if (auto it = body.find("expires_in"); it != body.end() && it->is_number_integer())
    lifetime = it->get<std::int64_t>();
  token_ = body["access_token"].get<std::string>();
  // Counts from the time taken before the request, so a slow answer makes the token expire early
  // in the cache, not late.
  expires_at_ = now + std::chrono::seconds(lifetime);
  return *token_;
}

// Same as mint(), but keeps only the error text and drops the flag that says whether the failure
// may be temporary.
base::Awaitable<std::expected<std::string, std::string>> ServiceAccountCredentials::access_token() {
  auto minting = mint();
  auto r = co_await std::move(minting);
  if (!r) co_return std::unexpected(std::move(r.error().text));
  co_return std::move(*r);
}

// Moves mint_blocking to the blocking pool, since its lock and HTTP request would otherwise hold
// up an executor thread.
base::Awaitable<std::expected<std::string, MintFailure>> ServiceAccountCredentials::mint() {
  // The mint keeps the credentials alive even when the caller stops waiting for it.
  auto minting = [self = shared_from_this()] { return self->mint_blocking(); };
  try {
    co_return co_await base::blocking(std::move(minting));
  } catch (const std::exception& e) {
    co_return std::unexpected(MintFailure{e.what()});
  }
}

// Failures here carry the kind Mint, whereas create() reports the same kind of failure as Build
// because no sender exists yet.
base::Awaitable<std::expected<std::string, ChatTokenError>> GoogleChatTokenProvider::get_token() {
  auto token = co_await credentials_->access_token();
  if (!token) co_return std::unexpected(ChatTokenError{ChatTokenError::Kind::Mint, token.error()});
  co_return std::move(*token);
}

base::Awaitable<std::expected<std::shared_ptr<OutboundSender>, std::string>>
GoogleChatSenderFactory::create() {
  auto stored = co_await read_binding_credential(secrets_, space_);
  if (!stored) co_return std::unexpected(stored.error());
  auto wrap = [&](const ChatTokenError& e) {
    return "could not build a Chat token provider for binding '" + space_ + "': " + e.to_string();
  };
  // accept() does not throw, so the second parse runs only for bad input and only to obtain the
  // parser's message.
  if (!Json::accept(*stored)) {
    std::string why;
    try {
      auto ignored = Json::parse(*stored);
    } catch (const std::exception& e) {
      why = e.what();
    }
    co_return std::unexpected(wrap(
        {ChatTokenError::Kind::Build, "service-account credential is not valid JSON: " + why}));
  }
  auto built = ServiceAccountCredentials::from_json(*stored, std::string(kChatBotScope),
                                                    options_.sender.clock, options_.token_client);
  if (!built) co_return std::unexpected(wrap({ChatTokenError::Kind::Build, built.error()}));
  auto credentials = *built;
  // The trial mint also fills the token cache. The provider below shares this credentials object,
  // so the first message can normally use the token already fetched.
  auto mint = credentials->access_token();
  auto minted = co_await detail::detached_with_timeout(*options_.sender.clock, std::move(mint),
                                                       options_.mint_check_timeout);
  // The outer result is empty when the deadline passed; the inner one, checked next, holds the
  // mint's own failure. After a timeout the mint still runs to its end in the background.
  if (!minted)
    co_return std::unexpected(
        wrap({ChatTokenError::Kind::Build,
              "token mint did not complete within " + duration_text(options_.mint_check_timeout)}));
  if (!*minted) co_return std::unexpected(wrap({ChatTokenError::Kind::Build, minted->error()}));
  auto provider = std::make_shared<GoogleChatTokenProvider>(credentials);
  auto sender = ChatRestSender::create(provider, options_.sender);
  if (!sender) co_return std::unexpected(sender.error().to_string());
  co_return std::shared_ptr<OutboundSender>(*sender);
}

}  // namespace taluvo::channel_google_chat
