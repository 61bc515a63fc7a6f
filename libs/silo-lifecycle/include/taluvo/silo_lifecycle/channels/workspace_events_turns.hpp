#pragma once

// The turn worker of the Workspace Events path: the channel core's worker over the Google
// adapters that read the inbound Chat message and post the answer as the signed-in user, with
// the outcome sink and the ledger's retention task, run as a task of the ingress generation.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ports.hpp"
#include "taluvo/channel_google_chat/ledger.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_setup.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_toggle.hpp"
#include "taluvo/silo_lifecycle/prompt/channel_files.hpp"

namespace taluvo::net {
class RemoteClient;
}

namespace taluvo::silo_lifecycle::workspace_events_turn {

namespace ws = workspace_events_setup;

inline constexpr std::string_view kTurnTarget =
    "silo_lifecycle::runtime_services::workspace_events_turn";
inline constexpr std::string_view kTurnChannel = "google_chat";
// Unaddressed messages kept per thread as context for the next addressed one.
inline constexpr std::size_t kPendingMessages = 15;
inline constexpr std::size_t kPendingChars = 500;

// How the worker reaches Google and reports; the defaults are the real services.
struct TurnSeams {
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  // Empty: one client with default settings, shared by the adapters.
  std::shared_ptr<net::RemoteClient> http;
  // Empty: the OAuth userinfo default.
  std::optional<std::string> userinfo_base_url;
  // Empty: the sender of the shared Workspace Events manager.
  std::optional<channels::WorkspaceEventsTelemetrySender> telemetry;
};

// Spawns the worker: the channel core's loop when there is both a prompt port and a ledger,
// else an idle body that waits for the token. Either way the ledger's retention task (when
// there is a ledger) never outlives the worker task.
ws::WorkerTask spawn_turn_worker(boost::asio::any_io_executor executor,
                                 const ws::WorkspaceEventsSettings& settings,
                                 std::shared_ptr<channel_google_chat::Ledger> ledger,
                                 std::shared_ptr<core::CloudTokenProvider> tokens,
                                 std::shared_ptr<channel_core::AgentPrompt> prompt,
                                 base::CancellationToken cancel,
                                 std::shared_ptr<silo_prompt::ChannelFileRuntime> files,
                                 TurnSeams seams = {});

}  // namespace taluvo::silo_lifecycle::workspace_events_turn
