#pragma once

// The connector credential of a binding: the service account's JSON key, stored in the keychain
// under the binding's space. It authenticates both the Pub/Sub stream of the binding and its
// Chat REST replies; access tokens come from the standard service-account token flow (a JWT
// signed with the key, exchanged at the key's token endpoint).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_google_chat/sender.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/platform/secret_store.hpp"

namespace taluvo::channel_google_chat {

namespace credentials {

inline constexpr std::string_view kService = "taluvo-os";
// "connector:google-chat:" + space
std::string account_for(std::string_view space);

struct CredentialError {
  enum class Kind { Keychain, Read };
  Kind kind = Kind::Read;
  std::string message;  // the keychain's text
  // "keychain error: {}" or "keychain read failed: {}"
  std::string to_string() const;
};

// The stored key text, none when no item exists. Blocking (a keychain call).
std::expected<std::optional<std::string>, CredentialError> get(platform::SecretStore& store,
                                                               std::string_view space);

}  // namespace credentials

inline constexpr std::string_view kChatBotScope = "https://www.googleapis.com/auth/chat.bot";
inline constexpr std::string_view kPubsubScope = "https://www.googleapis.com/auth/pubsub";

// A mint that failed; `passing` when the token endpoint could not be reached or answered with a
// status that asks to come back later (408, 429, 5xx), so another try may succeed.
struct MintFailure {
  std::string text;
  bool passing = false;
};

// Access tokens of one service account for one scope, cached until shortly before they expire.
class ServiceAccountCredentials : public std::enable_shared_from_this<ServiceAccountCredentials> {
 public:
  // Fails with the reason when the key lacks what the token flow needs or its private key does
  // not load.
  static std::expected<std::shared_ptr<ServiceAccountCredentials>, std::string> from_json(
      std::string_view key_json, std::string scope,
      std::shared_ptr<base::time::Clock> clock = base::time::system_clock(),
      net::RemoteClientOptions client_options = {});
  ~ServiceAccountCredentials();

  // A valid access token, minted when the cached one is missing or about to expire.
  base::Awaitable<std::expected<std::string, std::string>> access_token();
  // The same, telling a failure that may pass from a refusal.
  base::Awaitable<std::expected<std::string, MintFailure>> mint();
  // The same for code on a blocking thread.
  std::expected<std::string, std::string> access_token_blocking();
  std::expected<std::string, MintFailure> mint_blocking();

  struct Key;
  ServiceAccountCredentials(std::unique_ptr<Key> key, std::string scope,
                            std::shared_ptr<base::time::Clock> clock,
                            std::shared_ptr<net::RemoteClient> client);

 private:
  std::unique_ptr<Key> key_;
  std::string scope_;
  std::shared_ptr<base::time::Clock> clock_;
  std::shared_ptr<net::RemoteClient> client_;
  std::mutex mutex_;
  std::optional<std::string> token_;
  base::time::SystemTime expires_at_{};
};

class GoogleChatTokenProvider final : public ChatTokenProvider {
 public:
  explicit GoogleChatTokenProvider(std::shared_ptr<ServiceAccountCredentials> credentials)
      : credentials_(std::move(credentials)) {}
  base::Awaitable<std::expected<std::string, ChatTokenError>> get_token() override;

 private:
  std::shared_ptr<ServiceAccountCredentials> credentials_;
};

struct GoogleChatSenderOptions {
  ChatRestSenderOptions sender;
  // Used for the token endpoint of the key.
  net::RemoteClientOptions token_client;
  std::chrono::milliseconds mint_check_timeout{std::chrono::seconds(30)};
};

// One per binding: reads the binding's credential, checks that a token can be minted and builds
// the Chat REST sender over it.
class GoogleChatSenderFactory final : public ChatSenderFactory {
 public:
  GoogleChatSenderFactory(std::string space, std::shared_ptr<platform::SecretStore> secrets,
                          GoogleChatSenderOptions options = {})
      : space_(std::move(space)), secrets_(std::move(secrets)), options_(std::move(options)) {}
  base::Awaitable<std::expected<std::shared_ptr<OutboundSender>, std::string>> create() override;

 private:
  std::string space_;
  std::shared_ptr<platform::SecretStore> secrets_;
  GoogleChatSenderOptions options_;
};

// Reads the binding's key text with the failure texts both factories use: "could not read
// stored credential for binding '{}': {}" and "no credential stored for binding '{}'".
// Blocking-pool work is done inside.
base::Awaitable<std::expected<std::string, std::string>> read_binding_credential(
    std::shared_ptr<platform::SecretStore> secrets, std::string space);

}  // namespace taluvo::channel_google_chat
