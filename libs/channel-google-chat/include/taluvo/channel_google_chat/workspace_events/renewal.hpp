#pragma once

// Keeps exactly one Workspace Events subscription alive for an account: confirms the recorded
// one has time left, extends it in its last day, or reconciles from the API (adopts a matching
// subscription, creates one, and after a creation race adopts the winner). A subscription with
// another configuration is never modified or deleted; the worker refuses and reports instead.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_google_chat/workspace_events/events_api.hpp"
#include "taluvo/channel_google_chat/workspace_events/store.hpp"

namespace taluvo::channel_google_chat::workspace_events {

inline constexpr std::string_view kMessageCreatedEvent = "google.workspace.chat.message.v1.created";
inline constexpr std::string_view kSubscriptionTtl = "604800s";
inline constexpr std::size_t kMaxListPages = 32;

struct RenewalOutcome {
  enum class Kind { Recreated, Adopted, Renewed, NoOp };
  Kind kind = Kind::NoOp;
  std::string subscription_id;
  base::time::SystemTime expires_at;
  // "Renewed { subscription_id: ..., expires_at: ... }"
  std::string debug() const;
  friend bool operator==(const RenewalOutcome&, const RenewalOutcome&) = default;
};

struct RenewalError {
  enum class Kind { StoreRead, StoreWrite, Create, List, Patch, RefuseAdopt };
  Kind kind = Kind::StoreRead;
  std::string account;
  std::string subscription;  // Patch, RefuseAdopt
  std::optional<StoreError> store;
  std::optional<WorkspaceEventsApiError> api;
  std::string to_string() const;
};

struct RenewalConfig {
  std::string account_id;
  std::string target_resource;
  std::string pubsub_topic;
  std::chrono::seconds check_interval{900};
  std::chrono::seconds renew_before{86400};
};

class SubscriptionRenewalWorker : public std::enable_shared_from_this<SubscriptionRenewalWorker> {
 public:
  SubscriptionRenewalWorker(RenewalConfig config, std::shared_ptr<base::time::Clock> clock,
                            std::shared_ptr<SubscriptionStore> store,
                            std::shared_ptr<WorkspaceEventsApi> api)
      : config_(std::move(config)),
        clock_(std::move(clock)),
        store_(std::move(store)),
        api_(std::move(api)) {}

  base::Awaitable<std::expected<RenewalOutcome, RenewalError>> renewal_step();
  // Steps at once, then every check interval, until the token is cancelled.
  base::Awaitable<void> run(base::CancellationToken token);

  SubscriptionKey key() const { return {config_.account_id, config_.target_resource}; }
  DesiredSubscriptionConfig desired_config() const;
  bool matches_desired(const SubscriptionResource& r) const;
  SubscriptionRecord record_from(const SubscriptionResource& r) const;
  static bool is_create_conflict(const WorkspaceEventsApiError& e);
  RenewalError store_read_error(StoreError e) const;
  RenewalError store_write_error(StoreError e) const;

 private:
  using Result = std::expected<RenewalOutcome, RenewalError>;
  base::Awaitable<Result> reconcile(base::time::SystemTime now);
  base::Awaitable<Result> renew(std::string name);
  // No candidate is an empty optional.
  base::Awaitable<std::optional<Result>> adopt_from(std::vector<SubscriptionResource> list,
                                                    base::time::SystemTime now);
  base::Awaitable<std::expected<std::vector<SubscriptionResource>, WorkspaceEventsApiError>>
  list_all();
  base::Awaitable<std::expected<void, StoreError>> save(SubscriptionRecord record);

  RenewalConfig config_;
  std::shared_ptr<base::time::Clock> clock_;
  std::shared_ptr<SubscriptionStore> store_;
  std::shared_ptr<WorkspaceEventsApi> api_;
};

}  // namespace taluvo::channel_google_chat::workspace_events
