#pragma once

// The REST client of the Workspace Events subscriptions resource: read, list, create and
// renew the subscription that publishes the user's Chat message events to Pub/Sub. One client
// holds one access token and is built afresh for each call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::net {
class RemoteClient;
}

namespace taluvo::channel_google_chat::workspace_events {

// Wire records, as the service answers them.
struct NotificationEndpoint {
  std::string pubsub_topic;
};
struct PayloadOptions {
  bool include_resource = false;
};
struct Subscription {
  std::string name;
  std::string target_resource;
  std::vector<std::string> event_types;
  std::optional<NotificationEndpoint> notification_endpoint;
  std::optional<PayloadOptions> payload_options;
  std::optional<std::string> expire_time;
  std::optional<std::string> state;
  std::optional<std::string> etag;
};

struct SubscriptionResource {
  std::string name;
  std::string target_resource;
  std::vector<std::string> event_types;
  std::string state;
  std::optional<std::string> pubsub_topic;
  std::optional<std::string> etag;
  base::time::SystemTime expire_time;
  bool include_resource = false;
  friend bool operator==(const SubscriptionResource&, const SubscriptionResource&) = default;
};

// The validated form; the error text says what the service left out or garbled.
std::expected<SubscriptionResource, std::string> to_resource(const Subscription& s);

struct CreateSubscriptionRequest {
  std::string target_resource;
  std::vector<std::string> event_types;
  std::string pubsub_topic;
  bool include_resource = false;
  std::optional<std::string> ttl;  // "604800s"
};

struct PatchSubscriptionRequest {
  std::optional<std::string> ttl;
};

// The JSON bodies the client sends.
std::string create_body(const CreateSubscriptionRequest& r);
std::string patch_body(const PatchSubscriptionRequest& r);

struct SubscriptionPage {
  std::vector<SubscriptionResource> subscriptions;
  std::optional<std::string> next_page_token;
};

struct WorkspaceEventsApiError {
  enum class Kind { Create, Get, Patch, List };
  Kind kind = Kind::Create;
  std::string name;  // Get, Patch
  std::optional<std::uint16_t> status;
  std::string body;
  // The status in its debug form: Some(404) or None.
  std::string status_text() const;
  std::string to_string() const;
  friend bool operator==(const WorkspaceEventsApiError&, const WorkspaceEventsApiError&) = default;
};

class WorkspaceEventsApi {
 public:
  virtual ~WorkspaceEventsApi() = default;
  virtual base::Awaitable<std::expected<SubscriptionResource, WorkspaceEventsApiError>>
  get_subscription(std::string name) = 0;
  virtual base::Awaitable<std::expected<SubscriptionPage, WorkspaceEventsApiError>>
  list_subscriptions(std::string target_resource, std::optional<std::string> page_token) = 0;
  virtual base::Awaitable<std::expected<SubscriptionResource, WorkspaceEventsApiError>>
  patch_subscription(std::string name, PatchSubscriptionRequest request) = 0;
  virtual base::Awaitable<std::expected<SubscriptionResource, WorkspaceEventsApiError>>
  create_subscription(CreateSubscriptionRequest request) = 0;
};

class WorkspaceEventsApiClient final : public WorkspaceEventsApi {
 public:
  // `base_url` is used as given: paths are appended to it. Without a client, one with the
  // remote client's default settings.
  static std::expected<std::shared_ptr<WorkspaceEventsApiClient>, WorkspaceEventsApiError>
  with_base_url(std::string base_url, std::string access_token,
                std::shared_ptr<net::RemoteClient> http = nullptr);

  base::Awaitable<std::expected<SubscriptionResource, WorkspaceEventsApiError>> get_subscription(
      std::string name) override;
  base::Awaitable<std::expected<SubscriptionPage, WorkspaceEventsApiError>> list_subscriptions(
      std::string target_resource, std::optional<std::string> page_token) override;
  base::Awaitable<std::expected<SubscriptionResource, WorkspaceEventsApiError>> patch_subscription(
      std::string name, PatchSubscriptionRequest request) override;
  base::Awaitable<std::expected<SubscriptionResource, WorkspaceEventsApiError>> create_subscription(
      CreateSubscriptionRequest request) override;

  WorkspaceEventsApiClient(std::string base_url, std::string access_token,
                           std::shared_ptr<net::RemoteClient> http)
      : base_url_(std::move(base_url)), token_(std::move(access_token)), http_(std::move(http)) {}

 private:
  struct Call;
  // The status and body of a 2xx answer; any other outcome as the call's error.
  base::Awaitable<std::expected<std::pair<std::uint16_t, std::string>, WorkspaceEventsApiError>>
  send(Call call);

  std::string base_url_;
  std::string token_;
  std::shared_ptr<net::RemoteClient> http_;
};

}  // namespace taluvo::channel_google_chat::workspace_events
