#pragma once
// What the application shell uses of the services it conducts: narrow ports, one per
// neighbour, each with only the operations the shell calls. The application wires the real
// services in; a port has no default behaviour, so each one the application leaves out is a
// stand-in of its own that logs once and takes the "nothing there" path.
//
// Also the shared objects the shell registers by type: the runtime state, the token slots and
// holders that shutdown and the AI toggle take out or replace.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/core/records/update_slot.hpp"
#include "taluvo/observability/writer.hpp"
#include "taluvo/orchestrator/handle.hpp"

namespace taluvo::platform {
class Shell;
}

namespace taluvo::silo_lifecycle {

// ----- shared objects ------------------------------------------------------------------------

// The runtime's status as the management API shows it, and the orchestrator once it runs.
struct RuntimeState {
  std::mutex mutex;
  std::string status = "unavailable";
  std::optional<std::string> detail;
  std::optional<orchestrator::OrchestratorHandle> orchestrator;
  bool runtime_ready = false;
  // Told of every change, under `mutex` (the management server keeps the copy it serves).
  std::function<void(const RuntimeState&)> on_change;

  std::optional<orchestrator::OrchestratorHandle> handle() {
    std::lock_guard lock(mutex);
    return orchestrator;
  }
  // Call with `mutex` held, after a change.
  void changed() const {
    if (on_change) on_change(*this);
  }
};

void set_runtime_status(RuntimeState& state, std::string status, std::optional<std::string> detail);

// The code the management server's bootstrap exchange accepts once; "Open Taluvo" replaces it.
struct BootstrapCodeHolder {
  std::mutex mutex;
  std::optional<std::string> code;
};

// The management server's bound port (3333 until the server publishes its own).
struct ManagementPortHolder {
  std::atomic<std::uint16_t> port{3333};
};

// A service's cancellation token, replaced by each start of that service.
struct TokenSlot {
  std::mutex mutex;
  base::CancellationToken token;
  void cancel() {
    std::lock_guard lock(mutex);
    token.cancel();
  }
};
struct ManagementServerTokenSlot : TokenSlot {};
struct McpShutdownSlot : TokenSlot {};

struct ManagementTokenText {
  std::string value;
};
struct McpTokenText {
  std::string value;
};
struct WorkspaceDir {
  std::filesystem::path value;
};

// One stoppable service of a registry: its token and what completes when it has ended.
struct ServiceStop {
  base::CancellationToken token;
  std::function<base::Awaitable<void>()> finished;  // empty: nothing to wait for
  std::function<void()> abort;                      // empty: cannot be aborted
};

struct App;
using AppHandle = std::shared_ptr<App>;

// ----- ports ---------------------------------------------------------------------------------

// Per-silo reverse proxies.
class ProxyRegistryPort {
 public:
  virtual ~ProxyRegistryPort() = default;
  // Marks the registry shut down and hands out every proxy's stop.
  virtual std::vector<ServiceStop> shutdown_all() = 0;
  virtual void clear_shutdown() = 0;
};

// Cloud egress proxies; they own the observability sender holder.
class EgressProxyRegistryPort : public ProxyRegistryPort {
 public:
  // Streamed chat completions relayed since start.
  virtual std::uint64_t relayed_completions() const = 0;
};

// Finance tool services, per silo.
class FinanceRegistryPort {
 public:
  virtual ~FinanceRegistryPort() = default;
  // Marks the registry closed (no new service is added) and takes every service out.
  virtual base::Awaitable<std::vector<ServiceStop>> close_and_take_all() = 0;
};

// The telemetry and observability writers.
class WritersPort {
 public:
  virtual ~WritersPort() = default;
  // Opens the stores and starts the writers (the full start, once).
  virtual void open(const std::filesystem::path& traces_db,
                    const std::filesystem::path& data_dir) = 0;
  // The holder every producer of ledger events shares.
  virtual std::shared_ptr<observability::ObservabilitySink> observability_sink() const = 0;
  // A sender of the traces writer (none before the start opened it or after shutdown).
  virtual std::optional<core::TelemetryWriter> telemetry_sender() const = 0;
  virtual void drop_telemetry_sender() = 0;
  virtual void drop_observability_sender() = 0;
  // Waits at most `bound` for the ledger writer thread; false when it did not finish.
  virtual bool join_observability_writer(std::chrono::milliseconds bound) = 0;
};

// The host orchestrator's start.
class OrchestratorPort {
 public:
  virtual ~OrchestratorPort() = default;
  virtual std::optional<orchestrator::OrchestratorHandle> spawn_host_orchestrator(
      const std::filesystem::path& data_dir, const std::filesystem::path& workspace_dir) = 0;
  // After the orchestrator's shutdown: waits for the supervised processes' log writers, whose
  // last lines would otherwise be cut off. Blocking.
  virtual void join_log_writers() = 0;
};

// What the management server is started with.
struct ManagementServeContext {
  std::filesystem::path workspace_dir;
  std::filesystem::path data_dir;
  std::string token;
  std::string bootstrap_code;
  bool cloud_enabled = false;
};

// The management server and what its state holds for the shell.
class ManagementPort {
 public:
  virtual ~ManagementPort() = default;
  // Assembles the state every route shares, once per process (the full start); the error
  // text fails the start. Blocking.
  virtual std::expected<void, std::string> build_state(const ManagementServeContext& ctx) = 0;
  // Whether the state was built (a warm switch-on serves it again).
  virtual bool has_state() const = 0;
  // Serves the built state until the token is cancelled; sends the bound port once listening.
  virtual base::Awaitable<void> serve(ManagementServeContext ctx, base::CancellationToken token,
                                      base::OneShotSender<std::uint16_t> bound) = 0;
  // The code the bootstrap exchange accepts from now on ("Open Taluvo" makes a new one).
  virtual void set_bootstrap_code(std::string code) = 0;
  // Whether the exchange would still accept `code` (false once it was used or replaced).
  virtual bool bootstrap_code_outstanding(const std::string& code) = 0;
  // The runtime's status changed (called under the state's lock).
  virtual void runtime_changed(const RuntimeState& state) = 0;
  // Starts the diagnostics upload of the event ledger when the state has a ledger connection
  // and the cloud is on; it ends with `token`.
  virtual void start_telemetry_upload(base::CancellationToken token) = 0;
  // Completes once no server runs any more (its port file removed).
  virtual base::Awaitable<void> stopped() = 0;
  // Starts one silo through the silo lifecycle operations; false: none are configured.
  virtual bool has_silo_lifecycle_ops() const = 0;
  virtual base::Awaitable<std::expected<void, std::string>> start_silo(std::string name) = 0;
};

// The approval gate.
class ApprovalGatePort {
 public:
  virtual ~ApprovalGatePort() = default;
  // Builds the gate over the data directory and the silos folder.
  virtual base::Awaitable<std::expected<void, std::string>> construct(
      std::filesystem::path data_dir, std::filesystem::path silos_dir) = 0;
  // "On", "AuditOnly", ...
  virtual std::string current_mode_string() = 0;
  // A one-time desktop notice (the audit-only warning); shown once the notifications run,
  // logged where there are none.
  virtual void post_notice(std::string title, std::string body) = 0;
  // The two commands of the web UI, given the invocation's JSON arguments; each completes once
  // the decision is made.
  virtual base::Awaitable<std::expected<void, std::string>> approve(std::string args) = 0;
  virtual base::Awaitable<std::expected<void, std::string>> deny_default(std::string args) = 0;
};

// The terminal core this application owns, and what its Quit needs.
class TerminalCorePort {
 public:
  virtual ~TerminalCorePort() = default;
  virtual void configure_terminal_core_lifecycle(const std::filesystem::path& data_dir) = 0;
  // Closes the quit gate: no new terminal core starts; waits for the operations in flight.
  virtual base::Awaitable<void> close_quit_gate() = 0;
  virtual void reopen_quit_gate() = 0;
  // Stops the owned core session with a 5 s exit budget; the error's display text.
  virtual base::Awaitable<std::expected<void, std::string>> stop_owned_core_on_quit() = 0;
  // A silo turn in flight or a terminal agent detected working.
  virtual base::Awaitable<bool> agents_busy(std::filesystem::path data_dir) = 0;
};

// What the runtime services run with; the services task owns its copy.
struct RuntimeServicesContext {
  AppHandle app;
  std::filesystem::path workspace_dir;
  std::filesystem::path data_dir;
  std::shared_ptr<RuntimeState> runtime_state;
  std::string mcp_token;
  bool cloud_enabled = false;
  base::CancellationToken shutdown;
};

// What the runtime services start of other subsystems: the OTLP receiver, the channels, the
// proxies' priming and the MCP servers.
class RuntimeServicesPort {
 public:
  virtual ~RuntimeServicesPort() = default;
  virtual void start_otlp_receiver(const RuntimeServicesContext& ctx) = 0;
  virtual base::Awaitable<void> prime_proxies(const RuntimeServicesContext& ctx) = 0;
  // Google Chat, Workspace Events and WhatsApp; what they return lives until `released`.
  virtual base::Awaitable<void> start_channels(const RuntimeServicesContext& ctx) = 0;
  // Runs until the shutdown token is cancelled (its reload loop) or the servers cannot start.
  virtual base::Awaitable<void> mcp_setup(const RuntimeServicesContext& ctx, bool deferred) = 0;
};

// What the chat channels are bound to, for the launch autostart: the channels' own files and
// stores (their loaders belong to the channel libraries).
struct AutostartBindings {
  std::vector<std::string> chat_binding_silos;
  std::vector<std::string> chat_override_silos;
  std::vector<std::string> lane_override_silos;
  std::optional<std::string> whatsapp_silo;
  std::optional<std::string> ingress_target;
};

class ChannelBindingsPort {
 public:
  virtual ~ChannelBindingsPort() = default;
  // WhatsApp and Google Chat bindings and the Workspace Events ingress target, names made
  // canonical against `known`. Blocking.
  virtual AutostartBindings read_binding_files(const std::filesystem::path& data_dir,
                                               const std::vector<std::string>& known) = 0;
  // The Chat `/silo` override store's silos, as stored; an error text when unavailable.
  virtual base::Awaitable<std::expected<std::vector<std::string>, std::string>> chat_overrides(
      std::filesystem::path data_dir) = 0;
  // The channel ledger's conversation targets.
  virtual base::Awaitable<std::expected<std::vector<std::string>, std::string>> lane_overrides(
      std::filesystem::path data_dir) = 0;
};

// A channel generation that the AI switch-off retires.
class WorkspaceEventsToggleHook {
 public:
  virtual ~WorkspaceEventsToggleHook() = default;
  virtual base::Awaitable<void> on_toggle_off() = 0;
};

// All of them, registered once as state of the shell.
struct AppServices {
  std::shared_ptr<ProxyRegistryPort> proxies;
  std::shared_ptr<EgressProxyRegistryPort> egress;
  std::shared_ptr<FinanceRegistryPort> finance;
  std::shared_ptr<WritersPort> writers;
  std::shared_ptr<OrchestratorPort> orchestrator;
  std::shared_ptr<ManagementPort> management;
  std::shared_ptr<ApprovalGatePort> approval_gate;
  std::shared_ptr<TerminalCorePort> terminal_core;
  std::shared_ptr<RuntimeServicesPort> runtime_services;
  std::shared_ptr<ChannelBindingsPort> channel_bindings;
  // The staged update, shared by the update checker and the status route.
  std::shared_ptr<core::UpdateSlot> update_slot;
};

// ----- the application handle ----------------------------------------------------------------

// The shell, the async runtime its tasks run on, and the services.
struct App {
  platform::Shell& shell;
  base::Runtime& runtime;
  AppServices services;
  std::string version;  // the running version, "0.1.0"
  // Build settings of the updater: the maker's feed and the update key.
  std::string update_endpoint;
  std::string update_public_key;
  // Every bound and pause of the shell's flows is measured on it.
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();

  template <class T>
  void spawn(base::Awaitable<T> a) {
    runtime.spawn(std::move(a));
  }
};

// The channel generations the AI switch-off retires, registered by the channels as they start.
void register_toggle_off_hook(std::shared_ptr<WorkspaceEventsToggleHook> hook);
std::vector<std::shared_ptr<WorkspaceEventsToggleHook>> toggle_off_hooks();

// The stored spelling of a case-insensitive unique match; the name as written otherwise.
std::string canonical_silo_name(const std::vector<std::string>& known, std::string_view name);

}  // namespace taluvo::silo_lifecycle
