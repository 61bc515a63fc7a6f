#pragma once

// Bearer-token sources (CloudTokenProvider) and the Google Workspace implementation: the keychain
// item of an account's OAuth client credential and an access-token cache refreshed with the
// OAuth 2.0 refresh-token grant.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "taluvo/base/time.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/net/remote_client.hpp"

namespace taluvo::core {

// ----- workspace_auth -----------------------------------------------------------------------

inline constexpr std::string_view kWorkspaceAuthService = "taluvo-workspace-auth";
inline constexpr std::string_view kDefaultWorkspaceTokenUrl = "https://oauth2.googleapis.com/token";
// Token exchanges are small; a stalled endpoint must not hold a caller forever.
inline constexpr std::chrono::seconds kWorkspaceRefreshTimeout{30};
inline constexpr std::chrono::seconds kTokenExpiryMargin{30};

struct WorkspaceCredential {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

class WorkspaceAuthError {
 public:
  enum class Kind { MissingCredentials, KeychainFailure, Request, Rejected, InvalidPayload };

  static WorkspaceAuthError missing_credentials(std::string account) {
    return {Kind::MissingCredentials, std::move(account)};
  }
  static WorkspaceAuthError keychain_failure(std::string platform_text) {
    return {Kind::KeychainFailure, std::move(platform_text)};
  }
  static WorkspaceAuthError request(std::string client_text) {
    return {Kind::Request, std::move(client_text)};
  }
  static WorkspaceAuthError rejected(unsigned status);
  static WorkspaceAuthError invalid_payload(std::string decode_text) {
    return {Kind::InvalidPayload, std::move(decode_text)};
  }

  Kind kind() const noexcept { return kind_; }
  // What the error carries: the account, the platform or client text, "400 Bad Request", ...
  const std::string& detail() const noexcept { return detail_; }
  std::string to_string() const;

 private:
  WorkspaceAuthError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

struct WorkspaceKeyringStore {
  // Without a store, keychain_secret_store().
  static std::expected<WorkspaceCredential, WorkspaceAuthError> load(
      std::string_view account, std::shared_ptr<platform::SecretStore> store = nullptr);
};

class WorkspaceTokenProvider final : public CloudTokenProvider {
 public:
  static std::expected<std::shared_ptr<WorkspaceTokenProvider>, WorkspaceAuthError> new_from_store(
      std::string_view account, std::shared_ptr<platform::SecretStore> store = nullptr);
  static std::shared_ptr<WorkspaceTokenProvider> with_token_url(
      std::string account, WorkspaceCredential credential, std::string token_url,
      net::RemoteClientOptions client_options = {});

  boost::asio::awaitable<std::expected<std::optional<std::string>, CloudTokenError>> get_token()
      override;
  boost::asio::awaitable<std::expected<void, CloudTokenError>> clear_token() override;

  // One refresh exchange; on success the cache holds the new token.
  boost::asio::awaitable<std::expected<std::string, WorkspaceAuthError>> refresh_access_token();

  const std::string& account() const noexcept { return account_; }

  // The clock that dates token expiry (the system clock unless a test drives virtual time).
  void set_clock(std::shared_ptr<base::time::Clock> clock);

  WorkspaceTokenProvider(std::string account, WorkspaceCredential credential, std::string token_url,
                         net::RemoteClientOptions client_options);

 private:
  struct CachedToken {
    std::string token;
    std::chrono::steady_clock::time_point expires_at;
  };

  std::string account_;
  WorkspaceCredential credential_;
  std::string token_url_;
  net::RemoteClient client_;
  std::shared_ptr<base::time::Clock> clock() const;

  mutable std::shared_mutex
      mutex_;  // held only to copy or replace the cache, never across a suspension
  std::optional<CachedToken> cache_;
  std::shared_ptr<base::time::Clock> clock_ = base::time::system_clock();
};

}  // namespace taluvo::core
