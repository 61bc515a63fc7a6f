#pragma once

// The application's side of the Workspace Events path of Google Chat: Pub/Sub names, the pull
// configuration, the subscription record store and the Workspace Events API with a fresh
// access token for every request.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/channel_google_chat/workspace_events/events_api.hpp"
#include "taluvo/channel_google_chat/workspace_events/store.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"

namespace taluvo::silo_lifecycle::workspace_events_setup {

namespace we = channel_google_chat::workspace_events;

inline constexpr std::string_view kSubscriptionEnv = "TALUVO_WORKSPACE_EVENTS_SUBSCRIPTION";
inline constexpr std::string_view kTopicEnv = "TALUVO_WORKSPACE_EVENTS_TOPIC";
inline constexpr std::string_view kStateFile = "workspace_events/subscription.json";
inline constexpr std::string_view kLedgerFile = "google-chat-ledger.sqlite";

class WorkspaceEventsSetupError {
 public:
  enum class Kind { CredentialProvider, StateStore, LedgerOpen, Bootstrap };
  WorkspaceEventsSetupError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::string to_string() const;
  friend bool operator==(const WorkspaceEventsSetupError&,
                         const WorkspaceEventsSetupError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// Reads one environment variable; none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

struct PubsubNames {
  std::string subscription;
  std::string topic;
};
// The variables when set (even empty), else the defaults in the Cloud project `project`.
PubsubNames pubsub_names(std::string_view project, const EnvLookup& env = process_env());

// The settings of one running ingress.
struct WorkspaceEventsSettings {
  std::vector<std::string> allowed_commanders;
  std::string account;
  std::string subscription;
  std::string silo;
  std::optional<std::string> topic;
  std::optional<std::string> events_api_base_url;
  std::optional<std::string> chat_api_base_url;
  std::optional<std::string> pubsub_endpoint;
  std::optional<std::string> static_access_token;
  std::optional<std::string> credential_json;
  std::optional<std::filesystem::path> state_store_path;
  std::optional<std::filesystem::path> ledger_path;
  std::optional<base::CancellationToken> cancel;
};

// What the pull loop needs: where to pull from, how to authenticate, how to back off.
struct PubsubPullConfig {
  std::string subscription;
  std::string endpoint;
  std::optional<std::string> credentials_json;
  std::optional<std::filesystem::path> credentials_file;
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{60000};
  std::uint32_t max_messages = 25;
};

PubsubPullConfig pubsub_pull_config(const WorkspaceEventsSettings& settings);

// projects/P/subscriptions/S -> projects/P/topics/S; any other text unchanged.
std::string destination_topic_for(std::string_view subscription);

// The subscription records: the file store at a validated path, or a map in memory.
class SubscriptionStateStore final : public we::SubscriptionStore {
 public:
  static std::expected<std::shared_ptr<SubscriptionStateStore>, WorkspaceEventsSetupError> open(
      std::optional<std::filesystem::path> path);

  std::expected<std::optional<we::SubscriptionRecord>, we::StoreError> load(
      const we::SubscriptionKey& key) override;
  std::expected<void, we::StoreError> save(const we::SubscriptionKey& key,
                                           const we::SubscriptionRecord& record) override;
  std::expected<std::optional<we::SubscriptionRecord>, we::StoreError> migrate_legacy_if_present(
      const std::string& account_id, const std::string& target_resource) override;

  bool in_memory() const noexcept { return !file_; }

 private:
  std::optional<we::FileSubscriptionStore> file_;
  std::mutex mutex_;
  we::SubscriptionMap memory_;
};

// The configured account's access token, or a CredentialProvider error.
base::Awaitable<std::expected<std::string, WorkspaceEventsSetupError>> fetch_workspace_token(
    std::shared_ptr<core::CloudTokenProvider> provider);

// The Workspace Events API, each request on a client built with a token fetched just before.
class TokenRefreshingEventsApi final : public we::WorkspaceEventsApi {
 public:
  TokenRefreshingEventsApi(std::string base_url, std::shared_ptr<core::CloudTokenProvider> tokens,
                           std::shared_ptr<net::RemoteClient> http = nullptr)
      : base_url_(std::move(base_url)), tokens_(std::move(tokens)), http_(std::move(http)) {}

  base::Awaitable<
      std::expected<std::shared_ptr<we::WorkspaceEventsApiClient>, we::WorkspaceEventsApiError>>
  client();

  base::Awaitable<std::expected<we::SubscriptionResource, we::WorkspaceEventsApiError>>
  get_subscription(std::string name) override;
  base::Awaitable<std::expected<we::SubscriptionPage, we::WorkspaceEventsApiError>>
  list_subscriptions(std::string target_resource, std::optional<std::string> page_token) override;
  base::Awaitable<std::expected<we::SubscriptionResource, we::WorkspaceEventsApiError>>
  patch_subscription(std::string name, we::PatchSubscriptionRequest request) override;
  base::Awaitable<std::expected<we::SubscriptionResource, we::WorkspaceEventsApiError>>
  create_subscription(we::CreateSubscriptionRequest request) override;

 private:
  std::string base_url_;
  std::shared_ptr<core::CloudTokenProvider> tokens_;
  std::shared_ptr<net::RemoteClient> http_;
};

// How a worker task of the ingress ended: success or a text.
using TaskResult = std::expected<void, std::string>;

// A spawned worker task. Copies share it; dropping every copy neither cancels nor stops the
// task (its token does that).
class WorkerTask {
 public:
  // Starts `body` on `executor`.
  static WorkerTask spawn(boost::asio::any_io_executor executor, base::Awaitable<TaskResult> body);

  // Waits for the end: the task's own result, or the join failure's text when the task threw
  // ("task panicked: ...") or was torn down unfinished ("task was cancelled").
  base::Awaitable<std::expected<TaskResult, std::string>> join() const;
  bool finished() const;

  struct State;

 private:
  explicit WorkerTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The body of the task that waits for the renewal worker: success when it ended normally,
// "renewal worker did not terminate cleanly: {}" when it did not.
base::Awaitable<TaskResult> join_renewal_worker(WorkerTask renewal);

}  // namespace taluvo::silo_lifecycle::workspace_events_setup
