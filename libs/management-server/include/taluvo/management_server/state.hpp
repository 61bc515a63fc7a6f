#pragma once

// The one shared value every route works with: paths, the bearer token, the HTTP client, the
// handles of the services the routes call, and the server's own small stores. Copies share
// every store; the plain values never change after start-up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/base/channel.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/creation/silo_lifecycle_ops.hpp"
#include "taluvo/core/credentials/pubsub_credential.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/update_slot.hpp"
#include "taluvo/management_server/errors.hpp"
#include "taluvo/management_server/ports.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/observability/telemetry_sync.hpp"
#include "taluvo/orchestrator/handle.hpp"

namespace taluvo::management_server {

class LayoutDocStore;
struct TerminalServices;
class AgentMemorySource;
class TerminalRelayBackend;
class TerminalKeyRegistry;
class HarnessInstaller;
class DetectionPathCache;
class ChatWatchHub;
struct ActiveFolders;

// One-use WebSocket tickets: 64 lower-case hex characters, valid for the store's lifetime.
class TicketStore {
 public:
  explicit TicketStore(std::shared_ptr<base::time::Clock> clock,
                       std::chrono::seconds lifetime = std::chrono::seconds(30));
  std::string mint(std::string_view id);
  // True once for an unexpired ticket minted for `id` (compared in constant time).
  bool consume(std::string_view id, std::string_view ticket);
  std::size_t size() const;
  std::chrono::seconds lifetime() const noexcept { return lifetime_; }

 private:
  void prune_locked();
  struct Entry {
    std::string id;
    std::string ticket;
    base::time::SteadyTime expires;
  };
  std::shared_ptr<base::time::Clock> clock_;
  std::chrono::seconds lifetime_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

// Announces changes of the harness-agent list ("restored", "renamed", ...); keeps 16 notices.
class HarnessAgentEvents {
 public:
  HarnessAgentEvents() : sender_(16) {}
  void publish(std::string reason) { sender_.send(std::move(reason)); }
  base::BroadcastReceiver<std::string> subscribe() const { return sender_.subscribe(); }

 private:
  base::BroadcastSender<std::string> sender_;
};

struct PageEventsLimits {
  std::size_t outbound_queue = 256;
  // Client frames waiting while a send blocks; more close the socket with 1013.
  std::size_t incoming_queue = 256;
  std::size_t max_subscriptions = 64;
  std::chrono::milliseconds send_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds heartbeat{std::chrono::seconds(20)};
  std::chrono::milliseconds pong_timeout{std::chrono::seconds(10)};
};

struct RuntimeState {
  std::string status = "unavailable";
  std::optional<std::string> detail;
  std::optional<orchestrator::OrchestratorHandle> orchestrator;
  bool host_engine_available = false;
};

struct SharedRuntimeState {
  std::mutex mutex;
  RuntimeState value;
};

using UpdateSlot = core::UpdateSlot;

struct PreflightCache {
  std::mutex mutex;
  std::optional<std::pair<base::time::SteadyTime, core::PreflightResponse>> value;
};

struct BootstrapCode {
  std::mutex mutex;
  std::optional<std::string> value;
};

// Public base addresses of the providers' key checks and the cloud service (settings, so
// tests point them at loopback fakes).
struct RemoteEndpoints {
  std::string cloud_api = "https://api.taluvo.ai";
  std::string anthropic = "https://api.anthropic.com";
  std::string openai = "https://api.openai.com";
  std::string google = "https://generativelanguage.googleapis.com";
  std::string openrouter = "https://openrouter.ai";
  // The fixed local Ollama server the provider route checks and configures.
  std::string local_ollama = "http://127.0.0.1:11434";
};

struct ManagementState {
  std::shared_ptr<AppHandle> app_handle;
  PageEventsLimits page_events_limits;
  std::shared_ptr<AgentMemorySource> agent_memory;
  std::shared_ptr<TerminalBackend> terminal_backend;
  std::shared_ptr<AgentTeardown> agent_teardown;
  // Unset: no runtime counts as running (the lifecycle's own checks still apply).
  std::shared_ptr<SiloRuntimeStatuses> runtime_statuses;
  // Unset: no session is listed and none can be connected.
  std::shared_ptr<OutsideSessionKeys> outside_keys;
  std::shared_ptr<TerminalStateObserver> terminal_state_observer;
  // The terminal routes' services; unset when no terminal core is wired.
  std::shared_ptr<TerminalServices> terminals;
  std::shared_ptr<LayoutDocStore> layout_store;
  std::shared_ptr<TicketStore> terminal_tickets;
  std::shared_ptr<TicketStore> page_event_tickets;
  // One subscription to a silo's turn bus shared by all its watch streams and page sockets.
  std::shared_ptr<ChatWatchHub> chat_watch_hub;
  std::shared_ptr<HarnessAgentEvents> harness_agent_events;
  // Folders with a delivered chat turn in flight, shared by every chat delivery installed.
  std::shared_ptr<ActiveFolders> active_folders;
  // The harness agents' way to the terminal core, their terminals' MCP keys, the installers
  // of the agent programs and the cached search path of their detection.
  std::shared_ptr<TerminalRelayBackend> terminal_relay;
  std::shared_ptr<TerminalKeyRegistry> terminal_keys;
  std::shared_ptr<HarnessInstaller> harness_installer;
  std::shared_ptr<DetectionPathCache> detection_cache;
  std::shared_ptr<std::atomic<std::uint16_t>> bound_port;
  std::shared_ptr<std::atomic<bool>> integrity_changed;
  std::shared_ptr<SharedRuntimeState> runtime_state;
  std::shared_ptr<UpdateSlot> update_slot;
  std::shared_ptr<PreflightCache> preflight_cache;
  std::shared_ptr<core::PubsubCredentialStore> pubsub_credential_store;
  std::shared_ptr<ProxyRegistry> proxy_registry;
  std::shared_ptr<EgressProxyRegistry> egress_proxy_registry;
  std::shared_ptr<observability::telemetry_sync::SharedLedger> observability_conn;
  std::shared_ptr<TerminalDelegationCoordinator> terminal_coordinator;
  std::shared_ptr<ApprovalGate> approval_gate;
  std::shared_ptr<KillSwitch> killswitch;
  std::shared_ptr<core::silo_controller::SiloLifecycleOps> silo_ops;
  std::shared_ptr<CloudSessionStore> cloud_session;
  std::string token;
  std::filesystem::path base_path;
  std::filesystem::path dist_dir;
  std::filesystem::path data_dir;
  std::filesystem::path home_dir;
  std::string ollama_base_url;
  std::string omlx_base_url;
  RemoteEndpoints remote;
  std::shared_ptr<BootstrapCode> bootstrap_code;
  std::shared_ptr<net::HttpClient> http_client;
  // Requests to the cloud service and the providers' public APIs (HTTPS).
  std::shared_ptr<net::RemoteClient> remote_client;
  std::shared_ptr<base::time::Clock> clock;
  bool cloud_enabled = false;

  // Copies the runtime state's orchestrator handle (the lock is held only to copy).
  std::optional<orchestrator::OrchestratorHandle> orchestrator() const;
};

class ManagementStateBuilder {
 public:
  ManagementStateBuilder();

#define TALUVO_MS_SETTER(name, type)      \
  ManagementStateBuilder name(type v)&& { \
    name##_ = std::move(v);               \
    return std::move(*this);              \
  }
  TALUVO_MS_SETTER(token, std::string)
  TALUVO_MS_SETTER(base_path, std::filesystem::path)
  TALUVO_MS_SETTER(dist_dir, std::filesystem::path)
  TALUVO_MS_SETTER(data_dir, std::filesystem::path)
  TALUVO_MS_SETTER(home_dir, std::filesystem::path)
  TALUVO_MS_SETTER(ollama_base_url, std::string)
  TALUVO_MS_SETTER(omlx_base_url, std::string)
  TALUVO_MS_SETTER(korvo_docs_path, std::filesystem::path)
  TALUVO_MS_SETTER(bootstrap_code, std::string)
  TALUVO_MS_SETTER(http_client, std::shared_ptr<net::HttpClient>)
  TALUVO_MS_SETTER(cloud_enabled, bool)
  TALUVO_MS_SETTER(install_launch_check, bool)
#undef TALUVO_MS_SETTER

#define TALUVO_MS_RT_SETTER(name, type)   \
  ManagementStateBuilder name(type v)&& { \
    state_.name = std::move(v);           \
    return std::move(*this);              \
  }
  TALUVO_MS_RT_SETTER(app_handle, std::shared_ptr<AppHandle>)
  TALUVO_MS_RT_SETTER(pubsub_credential_store, std::shared_ptr<core::PubsubCredentialStore>)
  TALUVO_MS_RT_SETTER(proxy_registry, std::shared_ptr<ProxyRegistry>)
  TALUVO_MS_RT_SETTER(egress_proxy_registry, std::shared_ptr<EgressProxyRegistry>)
  TALUVO_MS_RT_SETTER(observability_conn,
                      std::shared_ptr<observability::telemetry_sync::SharedLedger>)
  // Shared with the ledger writer, which re-reads its integrity mode when it is raised.
  TALUVO_MS_RT_SETTER(integrity_changed, std::shared_ptr<std::atomic<bool>>)
  // Shared with the update checker, which fills it.
  TALUVO_MS_RT_SETTER(update_slot, std::shared_ptr<UpdateSlot>)
  TALUVO_MS_RT_SETTER(runtime_state, std::shared_ptr<SharedRuntimeState>)
  TALUVO_MS_RT_SETTER(terminal_coordinator, std::shared_ptr<TerminalDelegationCoordinator>)
  TALUVO_MS_RT_SETTER(approval_gate, std::shared_ptr<ApprovalGate>)
  TALUVO_MS_RT_SETTER(killswitch, std::shared_ptr<KillSwitch>)
  TALUVO_MS_RT_SETTER(terminal_backend, std::shared_ptr<TerminalBackend>)
  TALUVO_MS_RT_SETTER(agent_teardown, std::shared_ptr<AgentTeardown>)
  TALUVO_MS_RT_SETTER(runtime_statuses, std::shared_ptr<SiloRuntimeStatuses>)
  TALUVO_MS_RT_SETTER(outside_keys, std::shared_ptr<OutsideSessionKeys>)
  TALUVO_MS_RT_SETTER(terminal_state_observer, std::shared_ptr<TerminalStateObserver>)
  TALUVO_MS_RT_SETTER(terminals, std::shared_ptr<TerminalServices>)
  TALUVO_MS_RT_SETTER(harness_agent_events, std::shared_ptr<HarnessAgentEvents>)
  TALUVO_MS_RT_SETTER(terminal_relay, std::shared_ptr<TerminalRelayBackend>)
  TALUVO_MS_RT_SETTER(terminal_keys, std::shared_ptr<TerminalKeyRegistry>)
  TALUVO_MS_RT_SETTER(harness_installer, std::shared_ptr<HarnessInstaller>)
  TALUVO_MS_RT_SETTER(detection_cache, std::shared_ptr<DetectionPathCache>)
  TALUVO_MS_RT_SETTER(cloud_session, std::shared_ptr<CloudSessionStore>)
  TALUVO_MS_RT_SETTER(remote, RemoteEndpoints)
  TALUVO_MS_RT_SETTER(clock, std::shared_ptr<base::time::Clock>)
  TALUVO_MS_RT_SETTER(page_events_limits, PageEventsLimits)
  TALUVO_MS_RT_SETTER(agent_memory, std::shared_ptr<AgentMemorySource>)
  TALUVO_MS_RT_SETTER(remote_client, std::shared_ptr<net::RemoteClient>)
#undef TALUVO_MS_RT_SETTER

  std::expected<ManagementState, ManagementError> build() &&;

 private:
  ManagementState state_;
  std::optional<std::string> token_;
  std::optional<std::filesystem::path> base_path_, dist_dir_, data_dir_, home_dir_,
      korvo_docs_path_;
  std::optional<std::string> ollama_base_url_, omlx_base_url_, bootstrap_code_;
  std::shared_ptr<net::HttpClient> http_client_;
  bool cloud_enabled_ = false;
  bool install_launch_check_ = false;
};

// The terminal parts of a state that serves no terminal-session daemon (route listings, tools,
// tests): a relay to a core that is never started, a backend and an observer that know no
// terminals, no teardown, and a broadcaster of its own.
ManagementStateBuilder without_terminal_daemon(ManagementStateBuilder builder);

// The check that refuses to start claude, codex, agy or goose workers for a named agent whose
// program is not connected to this system's host MCP server.
LaunchCheck mcp_connection_launch_check(std::filesystem::path base_path,
                                        std::filesystem::path home);

// The user's home directory from the environment (HOME), or the password database.
std::optional<std::filesystem::path> platform_home_dir();

}  // namespace taluvo::management_server
