#pragma once

// The start of the Workspace Events ingress: finds the one silo that owns the Workspace
// account, opens a channel generation and, under its token, keeps the subscription alive,
// pulls the Chat notifications into the channel ledger and turns them into silo turns.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ports.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"
#include "taluvo/core/credentials/pubsub_credential.hpp"
#include "taluvo/orchestrator/handle.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_pull.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_setup.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_toggle.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_turns.hpp"
#include "taluvo/silo_lifecycle/prompt/channel_files.hpp"

namespace taluvo::net {
class RemoteClient;
}

namespace taluvo::silo_lifecycle::workspace_events_ingress {

inline constexpr std::string_view kWiringTarget =
    "silo_lifecycle::runtime_services::workspace_events_wiring";
inline constexpr std::string_view kSetupTarget =
    "silo_lifecycle::runtime_services::workspace_events_setup";

// The public Google endpoints and the Cloud project of the default Pub/Sub names.
inline constexpr std::string_view kGoogleCloudProject = "taluvo-os";
inline constexpr std::string_view kPubsubEndpoint = "https://pubsub.googleapis.com";
inline constexpr std::string_view kEventsApiBaseUrl = "https://workspaceevents.googleapis.com";
inline constexpr std::string_view kChatServiceName = "//chat.googleapis.com";
inline constexpr std::string_view kLegacyInboxFile = "inbox.sqlite";

struct IngressTarget {
  std::string silo;
  std::string account;
  friend bool operator==(const IngressTarget&, const IngressTarget&) = default;
};

// The one silo, of `silo_names`, that opted into Google Workspace and names an account; none
// (with a warning when several qualify) otherwise. Blocking: reads marker files.
std::optional<IngressTarget> select_ingress_target(const std::vector<std::string>& silo_names,
                                                   const std::filesystem::path& data_dir);

// What a started ingress runs: its token and the tasks renewal, ingress, turn. Dropping it
// stops nothing; the token (the generation's) does.
struct WorkspaceEventsIngressHandle {
  base::CancellationToken token;
  std::vector<workspace_events_setup::WorkerTask> tasks;
};

// The settings and services a start uses; the defaults are the application's.
struct IngressStartOptions {
  std::string cloud_project = std::string(kGoogleCloudProject);
  std::string pubsub_endpoint = std::string(kPubsubEndpoint);
  std::string events_api_base_url = std::string(kEventsApiBaseUrl);
  std::optional<std::string> chat_api_base_url;  // none: the Chat REST default
  std::string chat_service = std::string(kChatServiceName);
  workspace_events_setup::EnvLookup env;  // empty: the process environment

  // Empty: the shared Workspace Events manager.
  std::shared_ptr<channels::WorkspaceEventsToggleManager> manager;
  // Empty: the orchestrator's silo list.
  std::function<base::Awaitable<std::expected<std::vector<std::string>, std::string>>()> silo_names;
  // Empty: the account's stored Workspace credential.
  std::function<std::expected<std::shared_ptr<core::CloudTokenProvider>, std::string>(
      const std::string& account)>
      workspace_tokens;
  // Empty: the environment, then the keychain's Pub/Sub credential. Blocking.
  std::function<core::PubsubCredentialSource()> credential_source;
  // Empty: the shared channel files runtime.
  std::function<
      base::Awaitable<std::expected<std::shared_ptr<silo_prompt::ChannelFileRuntime>, std::string>>(
          std::filesystem::path data_dir, std::filesystem::path workspace_dir)>
      file_runtime;
  // Empty: the Google Chat prompt adapter over the orchestrator, labelled "Google Chat".
  std::function<std::shared_ptr<channel_core::AgentPrompt>(
      std::shared_ptr<silo_prompt::ChannelFileRuntime>)>
      prompt;
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  // Empty: one client with default settings for the Workspace Events API.
  std::shared_ptr<net::RemoteClient> http;
  PullSeams pull;
  workspace_events_turn::TurnSeams turn;
};

// "environment", "keychain" or "application-default".
std::string_view credential_source_name(const core::PubsubCredentialSource& source);

// Starts the ingress once per live generation; every refusal and failure is logged and gives
// none, and a failed start ends the generation it opened.
base::Awaitable<std::optional<WorkspaceEventsIngressHandle>> start_workspace_events_ingress(
    std::filesystem::path data_dir, std::filesystem::path workspace_dir,
    std::optional<orchestrator::OrchestratorHandle> orchestrator, IngressStartOptions options = {});

}  // namespace taluvo::silo_lifecycle::workspace_events_ingress
