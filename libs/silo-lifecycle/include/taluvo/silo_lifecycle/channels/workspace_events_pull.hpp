#pragma once

// The ingress worker of the Workspace Events path: pulls the Chat notifications from the
// Pub/Sub subscription, writes one ledger row per Chat message through the ingest pipeline and
// acknowledges each delivery once its row is safe. Without a Pub/Sub endpoint it only idles.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_google_chat/ledger.hpp"
#include "taluvo/channel_google_chat/workspace_events/pubsub_credentials.hpp"
#include "taluvo/channel_google_chat/workspace_events/pull.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_setup.hpp"

namespace taluvo::silo_lifecycle::workspace_events_ingress {

namespace we = channel_google_chat::workspace_events;
namespace ws = workspace_events_setup;

inline constexpr std::string_view kIngressTarget =
    "silo_lifecycle::runtime_services::workspace_events_ingress";
// After a batch that held messages the loop rests this long before it pulls again.
inline constexpr std::chrono::seconds kBatchPause{15};
// After an empty batch: a server that answers at once instead of holding the pull open must
// not make the loop spin.
inline constexpr std::chrono::seconds kEmptyPullPause{1};

// A fixed Pub/Sub access token, in place of credential resolution.
class StaticTokenProvider final : public we::GcpTokenProvider {
 public:
  explicit StaticTokenProvider(std::string token) : token_(std::move(token)) {}
  base::Awaitable<std::expected<std::string, we::PubsubPullError>> token() override;
  // Never shows the token.
  std::string debug() const override { return "StaticTokenProvider"; }

 private:
  std::string token_;
};

// The static token when one is given, else the credentials the pull configuration resolves to
// (inline JSON, credential file, GOOGLE_APPLICATION_CREDENTIALS, gcloud's default file).
// Blocking: resolution reads files.
std::expected<std::shared_ptr<we::GcpTokenProvider>, we::PubsubPullError> resolve_pubsub_credential(
    const std::optional<std::string>& static_access_token, const ws::PubsubPullConfig& config,
    we::ResolveOptions options = {});

using PullResult = std::expected<std::vector<we::ReceivedMessage>, we::PubsubPullError>;

// One pull raced against `token`: the pull's result, or none once the token is cancelled. A
// pull still in flight then finishes in the background and its messages are dropped unacked
// (Pub/Sub delivers them again), so cancellation never waits for a held-open pull.
base::Awaitable<std::optional<PullResult>> pull_or_cancel(std::shared_ptr<we::PubsubClient> client,
                                                          std::string subscription,
                                                          std::uint32_t max_messages,
                                                          base::CancellationToken token);

// How the pull loop reaches Pub/Sub; the defaults are the real services.
struct PullSeams {
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  // Empty: HttpPubsubClient on the endpoint.
  std::function<std::shared_ptr<we::PubsubClient>(std::string endpoint,
                                                  std::shared_ptr<we::GcpTokenProvider>)>
      client;
  we::ResolveOptions resolve;
};

struct PullIngressInputs {
  std::string account;
  ws::PubsubPullConfig config;
  std::optional<std::string> static_access_token;
  // The channel ledger the rows go to; none leaves the worker idle.
  std::shared_ptr<channel_google_chat::InboxStore> ledger;
  base::CancellationToken cancel;
};

// The pull loop: credentials, a preflight retried while the failure may pass, then pulls until
// the token is cancelled (success) or Pub/Sub refuses for good (the text).
base::Awaitable<ws::TaskResult> run_pull_ingress(PullIngressInputs inputs, PullSeams seams = {});

// Waits for the token, saying that nothing is pulled.
base::Awaitable<ws::TaskResult> run_idle_ingress(std::string account, std::string subscription,
                                                 base::CancellationToken cancel);

// The pull loop when the settings name a Pub/Sub endpoint, else the idle body.
ws::WorkerTask spawn_ingress_worker(boost::asio::any_io_executor executor,
                                    const ws::WorkspaceEventsSettings& settings,
                                    std::shared_ptr<channel_google_chat::Ledger> ledger,
                                    base::CancellationToken cancel, PullSeams seams = {});

// A duration as the log lines show it: "1s", "250ms", "1.5s".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace taluvo::silo_lifecycle::workspace_events_ingress
