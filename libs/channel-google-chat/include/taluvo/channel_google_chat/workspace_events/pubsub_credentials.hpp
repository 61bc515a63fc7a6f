#pragma once

// Where the ingress's Pub/Sub access tokens come from: a credential JSON handed over by
// configuration (the stored service-account key), a credential file named by configuration,
// or the application default credentials (GOOGLE_APPLICATION_CREDENTIALS, then the gcloud
// file under HOME). Resolution reads files and the environment but contacts no server.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/time.hpp"
#include "taluvo/channel_google_chat/workspace_events/pull.hpp"
#include "taluvo/net/remote_client.hpp"

namespace taluvo::channel_google_chat::workspace_events {

inline constexpr std::string_view kCredentialsEnv = "GOOGLE_APPLICATION_CREDENTIALS";
inline constexpr std::string_view kGcloudDefaultFile =
    ".config/gcloud/application_default_credentials.json";

struct PubsubCredentialConfig {
  std::optional<std::string> credentials_json;
  std::optional<std::filesystem::path> credentials_file;
};

// One source of access tokens. `transient` marks a source with nothing to ask yet; `passing`
// a token endpoint that failed in a way another try may get past (unreachable, 408, 429, 5xx).
struct CredentialFailure {
  std::string text;
  bool transient = false;
  bool passing = false;
};
class AccessTokenCredentials {
 public:
  virtual ~AccessTokenCredentials() = default;
  virtual base::Awaitable<std::expected<std::string, CredentialFailure>> access_token() = 0;
  virtual std::string debug() const = 0;
};

struct ResolveOptions {
  // The process environment unless a test gives its own.
  std::function<std::optional<std::string>(std::string_view)> env;
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  net::RemoteClientOptions client;
};

// How often a token is asked for before a passing failure is reported, and the pause before
// each further try (doubled every time).
inline constexpr int kTokenAttempts = 4;
inline constexpr std::chrono::seconds kTokenRetryPause{1};

// A token endpoint that fails once must not stop the ingress: passing failures are retried
// here, on the clock, and only then reported as `Credentials`.
class ResolvedTokenProvider final : public GcpTokenProvider {
 public:
  static std::expected<std::shared_ptr<ResolvedTokenProvider>, std::string> from_config(
      const PubsubCredentialConfig& config, ResolveOptions options = {});

  base::Awaitable<std::expected<std::string, PubsubPullError>> token() override;
  std::string debug() const override;
  bool explicit_source() const { return explicit_source_; }

  ResolvedTokenProvider(std::shared_ptr<AccessTokenCredentials> credentials, bool explicit_source,
                        std::shared_ptr<base::time::Clock> clock = base::time::system_clock())
      : credentials_(std::move(credentials)),
        explicit_source_(explicit_source),
        clock_(std::move(clock)) {}

 private:
  std::shared_ptr<AccessTokenCredentials> credentials_;
  bool explicit_source_;
  std::shared_ptr<base::time::Clock> clock_;
};

// Credentials of a service-account key or an authorized-user refresh token, for the Pub/Sub
// scope; `label` names the source in the error texts.
std::expected<std::shared_ptr<AccessTokenCredentials>, std::string> credentials_from_json(
    std::string_view text, std::string_view label, const ResolveOptions& options);

}  // namespace taluvo::channel_google_chat::workspace_events
