// The real services wired onto the shell's ports: the host orchestrator over the process
// supervisor, the approval gate with its notifications, the terminal core this application
// owns, and the management server with the silo lifecycle operations behind its routes.
#include "services.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "channel_wiring.hpp"
#include "management_gate.hpp"
#include "mcp_wiring.hpp"
#include "proxy_wiring.hpp"
#include "taluvo/app_shell/app_bootstrap.hpp"
#include "taluvo/app_shell/app_writers.hpp"
#include "taluvo/app_shell/tray.hpp"
#include "taluvo/app_shell/tray_quit.hpp"
#include "taluvo/approval_gate/approval_actions.hpp"
#include "taluvo/approval_gate/approval_gate.hpp"
#include "taluvo/approval_gate/biometric_watcher.hpp"
#include "taluvo/approval_gate/desktop_notifier.hpp"
#include "taluvo/approval_gate/intent_binding.hpp"
#include "taluvo/approval_gate/notification_channel.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"
#include "taluvo/core/credentials/pubsub_credential.hpp"
#include "taluvo/core/records/control_plane_contract/ports.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/kc_client/params.hpp"
#include "taluvo/kc_client/socket.hpp"
#include "taluvo/management_server/caller_key_ports.hpp"
#include "taluvo/management_server/harness_agent_directory.hpp"
#include "taluvo/management_server/harness_agents.hpp"
#include "taluvo/management_server/management_server.hpp"
#include "taluvo/management_server/state.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/management_server/terminal_stack.hpp"
#include "taluvo/observability/ledger.hpp"
#include "taluvo/observability/otlp_receiver.hpp"
#include "taluvo/observability/telemetry_sync.hpp"
#include "taluvo/orchestrator/actor.hpp"
#include "taluvo/orchestrator/process_supervisor.hpp"
#include "taluvo/orchestrator/sandbox_evidence.hpp"
#include "taluvo/orchestrator/workspace_location.hpp"
#include "taluvo/platform/notification_dialog.hpp"
#include "taluvo/platform/notification_surface.hpp"
#include "taluvo/platform/user_presence.hpp"
#include "taluvo/process_manager/log_capture.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "taluvo/silo_lifecycle/core_quit_gate.hpp"
#include "taluvo/silo_lifecycle/create.hpp"
#include "taluvo/silo_lifecycle/management_ops.hpp"
#include "taluvo/silo_lifecycle/terminal_delegation.hpp"

namespace taluvo::app {
namespace {

namespace fs = std::filesystem;
namespace sl = silo_lifecycle;
namespace ms = management_server;
namespace ag = approval_gate;
constexpr std::string_view kTarget = "taluvo_os_lib::services";

// ---- orchestrator -------------------------------------------------------------------------

class AppOrchestrator final : public sl::OrchestratorPort {
 public:
  AppOrchestrator(base::Runtime& runtime, std::shared_ptr<app_shell::AppWriters> writers)
      : runtime_(runtime), writers_(std::move(writers)) {}
  std::optional<orchestrator::OrchestratorHandle> spawn_host_orchestrator(
      const fs::path& data_dir, const fs::path& workspace_dir) override {
    auto supervisor = orchestrator::ProcessSupervisor::create(
        runtime_.executor(), data_dir, workspace_dir, writers_->observability());
    // Read once, used twice: the supervisor gets a copy if there is a sender, and the optional
    // itself then moves on to the orchestrator. A traces writer must therefore be open before this
    // call for its sender to reach them.
    auto telemetry = writers_->telemetry();
    if (telemetry) supervisor->set_telemetry_tx(*telemetry);
    return orchestrator::spawn_orchestrator(runtime_, std::move(supervisor), workspace_dir,
                                            data_dir, std::move(telemetry));
  }
  void join_log_writers() override { process_manager::join_log_writers(); }

 private:
  base::Runtime& runtime_;
  std::shared_ptr<app_shell::AppWriters> writers_;
};

// ---- silo creation and sandbox evidence ----------------------------------------------------

class ProcessScaffolding final : public sl::SiloScaffolding {
 public:
  std::expected<void, std::string> prepare_creation(
      const fs::path& workspace_stage, const fs::path& final_workspace,
      const fs::path& metadata_stage, const core::silo_creation::CreationIntent& intent,
      const std::optional<std::string>& model) override {
    return scaffold_.prepare_creation(workspace_stage, final_workspace, metadata_stage, intent,
                                      model);
  }
  std::expected<void, std::string> create_silo_with_grants(const fs::path& workspace,
                                                           const fs::path& data_dir,
                                                           const DirectRequest& r) override {
    // Filled by position, so this order has to follow the declaration of CreateSiloArgs; swapping
    // two fields of the same type would still compile.
    process_manager::CreateSiloArgs args{r.name,  r.engine,     r.runtime,          r.routing_mode,
                                         r.model, r.host_tools, r.google_workspace, r.grants};
    auto made = process_manager::create_silo_with_grants(workspace, data_dir, args);
    if (!made) return std::unexpected(made.error().to_string());
    return {};
  }

 private:
  process_manager::ProcessScaffold scaffold_;
};

// Translates the orchestrator's variant into the lifecycle's kind and evidence. Evidence travels
// only with Ready; a state that is neither Ready nor NotRunning comes back as the default value of
// the result type.
sl::SandboxProcessState sandbox_process(const fs::path& data_dir, const fs::path& silo_folder,
                                        std::string_view silo) {
  auto found = orchestrator::sandbox_process(data_dir, silo_folder, silo);
  if (auto* ready = std::get_if<orchestrator::SandboxProcessState::Ready>(&found.value))
    return {sl::SandboxProcessState::Kind::Ready, ready->evidence};
  if (found.is<orchestrator::SandboxProcessState::NotRunning>())
    return {sl::SandboxProcessState::Kind::NotRunning, {}};
  return {};
}

// ---- what several services share -----------------------------------------------------------

struct Shared {
  // The runtime and the shell are held by reference, so both must outlive this object and each
  // service that shares it.
  base::Runtime& runtime;
  platform::Shell& shell;
  std::string version;
  // Made once here and handed to every user: the flag the ledger writer re-reads its integrity
  // mode on (raised by the compliance routes), the staged update (filled by the checker, read
  // by `/api/status`), the one cloud session provider, and the two writers.
  std::shared_ptr<std::atomic<bool>> integrity_changed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<core::UpdateSlot> update_slot = std::make_shared<core::UpdateSlot>();
  std::shared_ptr<core::CloudTokenProvider> cloud_tokens =
      app_proxy::KeychainTokenProvider::create();
  // Has to stay above the writers, whose initialiser reads the egress registry: members are
  // initialised in the order they are declared.
  ProxyWiring proxy_wiring;
  // The ledger's sender lives in the egress proxies' holder, shared by every producer.
  std::shared_ptr<app_shell::AppWriters> writers = std::make_shared<app_shell::AppWriters>(
      proxy_wiring.egress->observability(), integrity_changed);
  // The terminal core's relay with its observer, delegation hub and route services: one per
  // process, its tasks on the application's runtime.
  const ms::TerminalStack& terminal_stack = ms::app_terminal_stack(runtime.executor());
  // Taken from the stack declared just above, so the two must keep this order.
  std::shared_ptr<ms::KcTerminalBackend> terminals = terminal_stack.backend;
  // Guards what is filled in or changed after construction, such as the gate, the operations, the
  // bootstrap code, the notices and the management state, and makes changes to the server count
  // atomic. The runtime state and the orchestrator slot have mutexes of their own. It is not
  // recursive, so helpers that lock it must not be called while it is held.
  std::mutex mutex;
  std::shared_ptr<ag::ApprovalGate> gate;
  std::shared_ptr<ms::ApprovalGate> management_gate;
  std::shared_ptr<ms::KillSwitch> management_killswitch;
  std::shared_ptr<core::silo_controller::SiloLifecycleOps> ops;
  // Written by AppManagement::runtime_changed; read by the prompt turns and handed to the
  // management operations, which are made once and so get the slot instead of a fixed handle.
  std::shared_ptr<sl::OrchestratorSlot> orchestrator_slot =
      std::make_shared<sl::OrchestratorSlot>();
  std::shared_ptr<ms::SharedRuntimeState> runtime_state =
      std::make_shared<ms::SharedRuntimeState>();
  std::shared_ptr<ms::BootstrapCode> bootstrap;  // of the server that runs now
  // Loopback servers of ours running (management API, OTLP receiver): the shutdown waits for
  // them, and for their port files to go.
  base::WatchSender<int> servers{0};
  observability::otlp_receiver::SiloTokenRegistry otlp_tokens;
  bool cloud_enabled = false;
  fs::path data_dir;
  std::string pending_code;  // a code made before any server ran
  // Notifications: kept for the life of the process.
  std::shared_ptr<const ag::NumberMatch> number_match;
  std::shared_ptr<ag::BiometricBackend> biometric;
  std::shared_ptr<ag::NotificationResponder> responder;
  std::shared_ptr<platform::NotificationSurface> surface;
  std::shared_ptr<ag::DesktopNotifier> notifier;
  bool notifications_settled = false;                        // started, or known to be absent
  std::vector<std::pair<std::string, std::string>> notices;  // posted before they could show
  ag::DispatcherSlot dispatcher;
  ag::BiometricWatcherSlot biometric_watcher;
  // The management routes' state, built once by the full start; every server start serves it.
  std::optional<ms::ManagementState> management_state;

  // Returns a copy of the pointer, so the caller can use the gate after the lock is gone. It is
  // null until AppApprovalGate::construct has succeeded.
  std::shared_ptr<ag::ApprovalGate> approval_gate() {
    std::lock_guard lock(mutex);
    return gate;
  }
};

void count_servers(Shared& shared, int delta) {
  // Reading the count and sending the new one must be a single step. Otherwise two starts from 0
  // could both send 1, and the first stop would bring it to 0 with a server still running.
  std::lock_guard lock(shared.mutex);
  shared.servers.send(shared.servers.get() + delta);
}

// ---- the shell as the notification layer sees it -------------------------------------------

class ShellNotifications final : public platform::NotificationShellPort {
 public:
  explicit ShellNotifications(platform::Shell& shell) : shell_(shell) {}
  bool post_to_main_thread(std::function<void()> fn) override { return shell_.post(std::move(fn)); }
  void set_approvals_text(std::string text) override {
    // The function holds a plain pointer to this adapter, which must therefore live until the
    // shell has run it.
    shell_.post([this, text = std::move(text)]() mutable {
      // Checked when the function runs, not when it was posted; without a tray the text is
      // dropped.
      if (shell_.has_tray(app_shell::tray::kTrayId))
        (void)shell_.set_item_text(app_shell::tray::kApprovalsPending, std::move(text));
    });
  }
  std::shared_ptr<platform::DialogHandle> show_dialog(
      platform::DialogSpec spec, std::function<void(platform::DialogAnswer)> done) override {
    if (!shell_.headless()) return platform::show_gtk_dialog(std::move(spec), std::move(done));
    // No display: the dialog is dismissed at once, as every headless dialog is.
    base::log::info(kTarget, "dialog without a display dismissed: {}", spec.message);
    // Posted instead of called, so the default answer arrives through the event loop and not from
    // inside show_dialog. Callers have to accept a null handle on this path.
    shell_.post([done = std::move(done)] {
      if (done) done(platform::DialogAnswer{});
    });
    return nullptr;
  }
  bool has_display() const override { return !shell_.headless(); }

 private:
  platform::Shell& shell_;
};

void show_notice(Shared& shared, std::shared_ptr<ag::DesktopNotifier> notifier, std::string title,
                 std::string body) {
  // The coroutine lambda captures nothing and takes its values as parameters, which are kept in
  // the coroutine frame. Captures would belong to the temporary lambda, which is gone before the
  // task finishes.
  shared.runtime.spawn([](std::shared_ptr<ag::DesktopNotifier> n, std::string t,
                          std::string b) -> base::Awaitable<void> {
    auto posting = n->post_oneshot_notification(std::move(t), std::move(b));
    if (auto r = co_await std::move(posting); !r)
      base::log::warn(kTarget, "Failed to post native stopgap notification: {}",
                      r.error().to_string());
  }(std::move(notifier), std::move(title), std::move(body)));
}

// Approval notifications: a libnotify surface (none headless), the fingerprint check, the
// responder for the buttons and the dispatcher that fans the gate's events out.
base::Awaitable<void> start_notifications(std::shared_ptr<Shared> shared,
                                          std::shared_ptr<ag::ApprovalGate> gate,
                                          fs::path data_dir) {
  // The steps run in this order: load the number match, build the surface and the responder if
  // there is a display, start the dispatcher, then publish the results and send the notices that
  // piled up meanwhile.
  auto port = std::make_shared<ShellNotifications>(shared->shell);
  auto load = [data_dir] { return ag::NumberMatch::load_or_create(data_dir); };
  // Loading or creating the number match goes through base::blocking, so the coroutine waits for
  // it without holding up the runtime.
  auto loading = base::blocking(std::move(load));
  auto label = co_await std::move(loading);
  // Without a number match no surface or dispatcher is started. Notices must still stop queueing,
  // so the state is marked settled and the waiting ones go to the log.
  if (!label) {
    base::log::error(kTarget, "approval notifications disabled: {}", label.error());
    std::lock_guard lock(shared->mutex);
    shared->notifications_settled = true;
    // The exchange empties the queue under the same lock that set the flag, so no notice can be
    // added to it afterwards.
    for (auto& [title, body] : std::exchange(shared->notices, {}))
      base::log::warn(kTarget, "{}: {}", title, body);
    co_return;
  }
  auto number_match = std::make_shared<const ag::NumberMatch>(*label);
  std::shared_ptr<ag::BiometricBackend> biometric = std::make_shared<ag::PresenceBiometric>(
      platform::make_fprintd_presence(port, platform::current_user_name()));
  std::vector<std::shared_ptr<ag::NotificationChannel>> channels;
  std::shared_ptr<platform::NotificationSurface> surface;
  std::shared_ptr<ag::DesktopNotifier> notifier;
  // Headless leaves the channel list empty and the notifier null; the dispatcher below is started
  // all the same.
  if (shared->shell.headless()) {
    base::log::info(kTarget, "headless: approval requests are not shown as notifications");
  } else {
    surface = platform::make_libnotify_surface(port);
    notifier = std::make_shared<ag::DesktopNotifier>(surface, biometric, number_match);
    // A failed check is only logged: the categories, responder and channel are set up regardless.
    auto checking = notifier->assert_available();
    if (auto ok = co_await std::move(checking); !ok)
      base::log::warn(kTarget, "approval notifications unavailable: {}", ok.error().to_string());
    // Registered with false first, so the categories exist before the watcher has reported; the
    // loop below registers them again with the watched value.
    notifier->register_approval_gate_categories(false);
    auto responder =
        std::make_shared<ag::NotificationResponder>(gate, biometric, number_match, port);
    responder->attach(*surface);
    channels.push_back(notifier);
    // Which buttons a request gets follows whether the fingerprint check can be used.
    auto watcher = ag::BiometricWatcher::spawn_with_config(biometric, {}, gate->clock(),
                                                           shared->runtime.executor());
    // Subscribed before the next line moves the watcher into its slot, after which the local
    // pointer is empty.
    auto rx = watcher->subscribe();
    shared->biometric_watcher.install(std::move(watcher));
    shared->runtime.spawn([](std::shared_ptr<ag::DesktopNotifier> n,
                             base::WatchReceiver<bool> watch) -> base::Awaitable<void> {
      // Applies the current value before waiting, so a change made before this task got going is
      // not missed. The task ends when changed() returns false.
      for (;;) {
        n->register_approval_gate_categories(watch.get_and_mark_seen());
        if (!co_await watch.changed()) co_return;
      }
    }(notifier, std::move(rx)));
    // Held only to the end of this branch; the same mutex is locked again below.
    std::lock_guard lock(shared->mutex);
    shared->responder = std::move(responder);
  }
  // Started after the channel list is complete, since the list is moved into it.
  auto dispatcher = ag::NotificationDispatcher::spawn(*gate, std::move(channels), port, 256,
                                                      shared->runtime.executor());
  shared->dispatcher.install(std::move(dispatcher));
  std::vector<std::pair<std::string, std::string>> notices;
  {
    // Publishing the notifier, setting the flag and taking the queue happen under one lock. A
    // notice posted at the same time is therefore either in the queue taken here or finds the flag
    // set and goes out directly; none falls between.
    std::lock_guard lock(shared->mutex);
    shared->number_match = number_match;
    shared->biometric = biometric;
    shared->surface = surface;
    shared->notifier = notifier;
    shared->notifications_settled = true;
    notices.swap(shared->notices);
  }
  // Sent after the lock is released. Without a notifier, as when headless, the notices end up in
  // the log.
  for (auto& [title, body] : notices) {
    if (notifier)
      show_notice(*shared, notifier, std::move(title), std::move(body));
    else
      base::log::warn(kTarget, "{}: {}", title, body);
  }
}

// ---- approval gate ---------------------------------------------------------------------------

class AppApprovalGate final : public sl::ApprovalGatePort {
 public:
  explicit AppApprovalGate(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  base::Awaitable<std::expected<void, std::string>> construct(fs::path data_dir,
                                                              fs::path silos_dir) override {
    // A second call succeeds without making another gate. A failed one stores nothing, so the
    // construction can be tried again.
    if (shared_->approval_gate()) co_return std::expected<void, std::string>();
    auto creating = ag::ApprovalGate::create(data_dir, silos_dir);
    auto made = co_await std::move(creating);
    if (!made) co_return std::unexpected(made.error());
    auto [gate, killswitch] = std::move(*made);
    auto port_switch = management_killswitch(killswitch);
    {
      // The three are stored together, so nobody holding the lock sees a gate without its
      // adapters.
      std::lock_guard lock(shared_->mutex);
      shared_->gate = gate;
      shared_->management_killswitch = port_switch;
      shared_->management_gate = management_gate(gate, port_switch);
    }
    // Not awaited: the notification layer's first calls run on the main thread, which waits
    // for this construction.
    shared_->runtime.spawn(start_notifications(shared_, gate, data_dir));
    co_return std::expected<void, std::string>();
  }
  std::string current_mode_string() override {
    auto gate = shared_->approval_gate();
    // Before a gate has been constructed the answer is the fixed text "On".
    return gate ? gate->stopgap().current_mode_string() : "On";
  }
  // A notice takes one of three ways: into the queue while the notification start-up is still
  // running, to the notifier once there is one, or to the log if start-up ended without one.
  void post_notice(std::string title, std::string body) override {
    std::shared_ptr<ag::DesktopNotifier> notifier;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->notifications_settled) {
        shared_->notices.emplace_back(std::move(title), std::move(body));
        return;
      }
      notifier = shared_->notifier;
    }
    if (notifier)
      show_notice(*shared_, std::move(notifier), std::move(title), std::move(body));
    else
      base::log::warn(kTarget, "{}: {}", title, body);
  }
  base::Awaitable<std::expected<void, std::string>> approve(std::string args) override {
    std::shared_ptr<ag::BiometricBackend> biometric;
    std::shared_ptr<const ag::NumberMatch> number_match;
    {
      // Both are null until start_notifications has stored them, and stay null if the number match
      // could not be loaded; the command gets whatever is there now. The lock is released before
      // approval_gate() is called below, since that takes the same mutex and would deadlock.
      std::lock_guard lock(shared_->mutex);
      biometric = shared_->biometric;
      number_match = shared_->number_match;
    }
    return ag::approval_approve_command(shared_->approval_gate(), std::move(biometric),
                                        std::move(number_match), std::move(args));
  }
  base::Awaitable<std::expected<void, std::string>> deny_default(std::string args) override {
    return ag::approval_deny_default_command(shared_->approval_gate(), std::move(args));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// ---- terminal core -----------------------------------------------------------------------

class AppTerminalCore final : public sl::TerminalCorePort {
 public:
  explicit AppTerminalCore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void configure_terminal_core_lifecycle(const fs::path& data_dir) override {
    auto backend = shared_->terminals;
    sl::LaunchRecovery recovery;
    // The closure keeps its own reference to the backend, so it can be called after this function
    // has returned.
    recovery.list_taluvo_terminals_if_running = [backend] {
      return backend->list_taluvo_terminals_if_running();
    };
    recovery.coordinator = *shared_->terminal_stack.coordinator;
    sl::configure_terminal_core_lifecycle(data_dir, backend->endpoint(), backend->ensurer_slot(),
                                          shared_->runtime.executor(), std::move(recovery));
  }
  base::Awaitable<void> close_quit_gate() override {
    auto gate = sl::CoreQuitGate::process();
    co_await gate->close();
  }
  void reopen_quit_gate() override { sl::CoreQuitGate::process()->reopen(); }
  base::Awaitable<std::expected<void, std::string>> stop_owned_core_on_quit() override {
    auto [session, env] = sl::taluvo_core_endpoint();
    auto stopping = app_shell::stop_owned_core_on_quit(std::move(session), std::move(env));
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(stopped.error().to_string());
    co_return std::expected<void, std::string>();
  }
  // A silo with a turn in flight, or a terminal agent the state observer sees working.
  base::Awaitable<bool> agents_busy(fs::path data_dir) override {
    std::shared_ptr<core::silo_controller::SiloLifecycleOps> ops;
    {
      // Only the pointer is copied under the lock, which must not stay held across the awaits
      // below.
      std::lock_guard lock(shared_->mutex);
      ops = shared_->ops;
    }
    // Without operations (tray-only, or before the full start) no silo turn runs; the terminal
    // agents are still asked about.
    auto list = [data_dir] {
      // Looks in the saved workspace, if one is recorded, then in the parent of the data folder
      // and in the data folder itself. A silo found under two roots is asked about twice, which
      // cannot change the answer.
      std::vector<fs::path> roots;
      if (auto kept = orchestrator::read_workspace_path(data_dir)) roots.emplace_back(*kept);
      roots.push_back(data_dir.parent_path());
      roots.push_back(data_dir);
      std::vector<std::string> names;
      for (const auto& root : roots)
        for (auto& n : core::silo_names(root)) names.push_back(std::move(n));
      return names;
    };
    std::vector<std::string> names;
    if (ops) {
      // The folder scan goes through base::blocking; it is skipped without operations, as there
      // would be nobody to ask about the names.
      auto listing = base::blocking(std::move(list));
      names = co_await std::move(listing);
    }
    for (const auto& name : names) {
      // Named so that it lives until the question has been answered, in case the operation keeps a
      // reference to it.
      core::SiloId id(name);
      auto asking = ops->current_turns(id);
      auto turns = co_await std::move(asking);
      // One silo with a turn in flight settles it, and the remaining silos and terminals are not
      // asked.
      if (!turns.empty()) co_return true;
    }
    auto [session, env] = sl::taluvo_core_endpoint();
    // Asking must not start a terminal core just to learn that nothing runs there.
    app_shell::TerminalListing lister = [backend = shared_->terminals] {
      return backend->list_taluvo_terminals_if_running();
    };
    auto looking =
        app_shell::terminal_agents_working(std::move(session), std::move(env), std::move(lister),
                                           shared_->terminal_stack.hub, base::time::system_clock());
    // Its time-out races the listing, so it runs on a strand of its own.
    auto on_strand = boost::asio::co_spawn(boost::asio::make_strand(shared_->runtime.executor()),
                                           std::move(looking), boost::asio::use_awaitable);
    co_return co_await std::move(on_strand);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The silo lifecycle operations the management routes and the MCP tools share; made once.
std::shared_ptr<core::silo_controller::SiloLifecycleOps> lifecycle_ops(Shared& shared,
                                                                       const fs::path& workspace,
                                                                       const fs::path& data_dir) {
  // Held for the whole construction, so two callers at once cannot each build an object. Callers
  // must not hold the mutex already.
  std::lock_guard lock(shared.mutex);
  // Later callers get the first object whatever folders they pass; workspace and data_dir matter
  // only on the first call.
  if (shared.ops) return shared.ops;
  sl::LifecycleContext lc;
  lc.workspace_dir = workspace;
  lc.data_dir = data_dir;
  lc.scaffolding = std::make_shared<ProcessScaffolding>();
  lc.sandbox_process = sandbox_process;
  lc.otlp_registry = shared.otlp_tokens;
  lc.proxy_registry = shared.proxy_wiring.proxies;
  lc.egress_proxy_registry = shared.proxy_wiring.egress;
  // Records "silo_start_failed" and arms the cloud session's revocation for the silos the UI
  // starts.
  lc.telemetry_tx = shared.writers->telemetry();
  // Takes the orchestrator slot instead of a handle, because the object may be made before an
  // orchestrator runs and is kept when the handle changes.
  shared.ops = std::make_shared<sl::ManagementSiloLifecycleOpsImpl>(
      sl::ManagementSiloLifecycleOpsImpl(std::move(lc), shared.orchestrator_slot)
          .with_provider_keys(std::make_shared<core::SystemProviderKeys>()));
  return shared.ops;
}

// The host MCP server's own operations: a complete context with the orchestrator the runtime
// services run with (the management object keeps none and cannot report capabilities).
std::shared_ptr<core::silo_controller::SiloLifecycleOps> mcp_lifecycle_ops(
    Shared& shared, const sl::RuntimeServicesContext& ctx) {
  // Built anew on each call and not stored in Shared, so each MCP set-up works with the
  // orchestrator handle its own context has at that moment.
  sl::LifecycleContext lc;
  lc.workspace_dir = ctx.workspace_dir;
  lc.data_dir = ctx.data_dir;
  if (ctx.runtime_state) lc.orchestrator = ctx.runtime_state->handle();
  lc.scaffolding = std::make_shared<ProcessScaffolding>();
  lc.sandbox_process = sandbox_process;
  lc.otlp_registry = shared.otlp_tokens;
  lc.proxy_registry = shared.proxy_wiring.proxies;
  lc.egress_proxy_registry = shared.proxy_wiring.egress;
  lc.telemetry_tx = shared.writers->telemetry();
  return std::make_shared<sl::SiloLifecycleOpsImpl>(std::move(lc));
}

// The writers behind the shell's port; the per-silo proxies record to the traces writer from
// the moment it opens until shutdown takes its sender out.
class AppWritersPort final : public sl::WritersPort {
 public:
  explicit AppWritersPort(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void open(const fs::path& traces_db, const fs::path& data_dir) override {
    shared_->writers->open(traces_db, data_dir);
    // Must follow open(): this hands the proxies the sender that the writers have after opening.
    shared_->proxy_wiring.proxies->set_traces(shared_->writers->telemetry());
  }
  std::shared_ptr<observability::ObservabilitySink> observability_sink() const override {
    return shared_->writers->observability_sink();
  }
  std::optional<core::TelemetryWriter> telemetry_sender() const override {
    return shared_->writers->telemetry_sender();
  }
  void drop_telemetry_sender() override {
    // Takes back the copy given out in open(). Dropping only the writers' own sender would leave
    // the proxies holding theirs.
    shared_->proxy_wiring.proxies->set_traces(std::nullopt);
    shared_->writers->drop_telemetry_sender();
  }
  void drop_observability_sender() override { shared_->writers->drop_observability_sender(); }
  bool join_observability_writer(std::chrono::milliseconds bound) override {
    return shared_->writers->join_observability_writer(bound);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// ---- runtime services ---------------------------------------------------------------------

// Whether something accepts connections on the loopback port.
bool port_answers(std::uint16_t port) {
  // Close-on-exec keeps the descriptor out of child processes started meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failing to get a socket counts as no answer.
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The OTLP receiver and the MCP set-up are built; proxies and channels are not part of this
// build.
class AppRuntimeServices final : public sl::RuntimeServicesPort {
 public:
  AppRuntimeServices(std::shared_ptr<Shared> shared, std::shared_ptr<app_shell::AppWriters> writers)
      : shared_(std::move(shared)), writers_(std::move(writers)) {}

  void start_otlp_receiver(const sl::RuntimeServicesContext& ctx) override {
    auto sender = writers_->event_sender();
    // Returns before the count is raised: nothing will run, so no matching decrement would come
    // and AppManagement::stopped() would wait for good.
    if (!sender) {
      base::log::warn(kOtlpTarget, "OTLP receiver: no observability sender available, skipping");
      return;
    }
    // Raised before the task is spawned, so a shutdown arriving between the two already waits for
    // it. The end of run() takes it off again.
    count_servers(*shared_, +1);
    // run() is static and gets the shared state by value, so the task does not depend on this
    // object staying alive.
    shared_->runtime.spawn(run(shared_, ctx.data_dir, std::move(*sender), ctx.shutdown));
  }
  // The context is passed on by reference, so the caller has to keep it until the returned
  // awaitable has finished. The MCP set-up below takes a copy instead.
  base::Awaitable<void> prime_proxies(const sl::RuntimeServicesContext& ctx) override {
    return shared_->proxy_wiring.prime(ctx);
  }
  base::Awaitable<void> start_channels(const sl::RuntimeServicesContext& ctx) override {
    return app::start_channels(ctx);
  }
  base::Awaitable<void> mcp_setup(const sl::RuntimeServicesContext& ctx, bool deferred) override {
    return app::run_mcp_setup(mcp_wiring(), ctx, deferred);
  }

 private:
  static constexpr std::string_view kOtlpTarget = "silo_lifecycle::runtime_services::otlp_setup";

  McpWiring mcp_wiring() const {
    McpWiring w;
    w.writers = writers_;
    w.terminal_coordinator = shared_->terminal_stack.coordinator;
    // The gate, operations and registries are wrapped in functions that are called when the set-up
    // runs, so a gate constructed after the wiring was made is still found.
    w.approval_gate = [shared = shared_] { return shared->approval_gate(); };
    w.lifecycle_ops = [shared = shared_](const sl::RuntimeServicesContext& ctx) {
      return mcp_lifecycle_ops(*shared, ctx);
    };
    w.proxies = [shared = shared_] { return shared->proxy_wiring.proxies; };
    w.egress = [shared = shared_] { return shared->proxy_wiring.egress; };
    // A copy shares the receiver's tokens.
    w.otlp_registry =
        std::make_shared<observability::otlp_receiver::SiloTokenRegistry>(shared_->otlp_tokens);
    return w;
  }

  static base::Awaitable<void> run(std::shared_ptr<Shared> shared, fs::path data_dir,
                                   observability::EventSender sender,
                                   base::CancellationToken stop) {
    {
      auto serving = observability::otlp_receiver::run_otlp_receiver(data_dir, shared->otlp_tokens,
                                                                     std::move(sender), stop);
      co_await std::move(serving);
    }
    // The receiver does not say which port it bound; a port file whose port no longer answers
    // is ours (a later copy's live receiver keeps its file).
    auto tidy = [data_dir] {
      auto port = core::read_port_file(data_dir, "otlp-port");
      // Nothing to do when no port can be read. If the port answers, a live receiver is behind it
      // and the file stays.
      if (!port || port_answers(*port)) return;
      std::error_code ec;
      fs::remove(data_dir / "otlp-port", ec);
    };
    auto tidying = base::blocking(std::move(tidy));
    // Awaited before the count drops, because whoever waits in stopped() expects the port file to
    // be gone by then.
    co_await std::move(tidying);
    count_servers(*shared, -1);
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<app_shell::AppWriters> writers_;
};

// ---- management server -------------------------------------------------------------------

class AppInfo final : public ms::AppHandle {
 public:
  explicit AppInfo(std::string version) : version_(std::move(version)) {}
  std::string package_version() const override { return version_; }
  // Where start-up looks, so a choice recorded there is the one the next launch reads.
  std::expected<fs::path, std::string> app_data_dir() const override {
    // Looked up afresh on each call; without a folder from the environment the caller gets an
    // error text, not a guessed path.
    if (auto dir = app_shell::app_bootstrap::app_data_dir_from_env()) return *dir;
    return std::unexpected(std::string("no home directory"));
  }

 private:
  std::string version_;
};

// `ui-dist` in share/taluvo-os beside the binary's folder.
std::optional<fs::path> ui_resource() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().parent_path() / "share" / "taluvo-os" / "ui-dist";
}

// The port file is ours only while it names our port: a later copy may have written its own.
void remove_own_port_file(const fs::path& data_dir, std::uint16_t port) {
  // The value read is optional, and an empty one differs from every port, so a missing or
  // unreadable file also ends here.
  if (core::read_port_file(data_dir, "management-port") != port) return;
  std::error_code ec;
  fs::remove(data_dir / "management-port", ec);
}

// Hands the bound port on and, headless, prints the address with its one-time code to the
// terminal that started us (never to the log: the code is a credential).
base::Awaitable<void> announce(std::shared_ptr<Shared> shared,
                               base::OneShotReceiver<std::uint16_t> rx,
                               base::OneShotSender<std::uint16_t> bound,
                               std::shared_ptr<ms::BootstrapCode> code) {
  auto port = co_await rx.receive();
  // No port means the server ended without reporting one. Returning destroys the unsent `bound`,
  // and nothing is printed.
  if (!port) co_return;
  // Passed on before the printing, so whoever waits for the port does not depend on the terminal
  // or the code.
  bound.send(*port);
  // Both conditions are needed: with output redirected to a file or a pipe, the code would be
  // stored where it does not belong.
  if (!shared->shell.headless() || !::isatty(STDOUT_FILENO)) co_return;
  std::string text;
  {
    // Copies the code under its own lock and prints after releasing it. If the code has no value
    // any more, no address is printed.
    std::lock_guard lock(code->mutex);
    if (!code->value) co_return;
    text = *code->value;
  }
  std::printf("Open Taluvo: %s\n", app_shell::tray::open_url(*port, text).c_str());
  std::fflush(stdout);
}

// The management state's delegation coordinator: the launch check it installs runs on the
// application's coordinator, with the launch in the shape the check reads.
class CoordinatorLaunchCheck final : public ms::TerminalDelegationCoordinator {
 public:
  explicit CoordinatorLaunchCheck(std::shared_ptr<agent_detect::TerminalDelegationCoordinator> c)
      : coordinator_(std::move(c)) {}
  void set_launch_check(ms::LaunchCheck check) override {
    // The check is moved into the closure and runs on each launch, with a request built from that
    // launch alone.
    coordinator_->set_launch_check(
        [check = std::move(check)](
            const agent_detect::LaunchSpec& spec,
            const std::optional<std::string>& cwd) -> std::optional<std::string> {
          ms::LaunchRequest req;
          req.program_kind = std::string(kc_client::command_word(spec.program));
          // A launch without a child names no agent and leaves the folder name unset; with one,
          // the folder name is the child's silo.
          req.names_agent = spec.child.has_value();
          if (spec.child) req.folder_name = spec.child->silo;
          // A launch without a working folder stays empty here, which the check can tell apart
          // from an empty path.
          std::optional<fs::path> working;
          if (cwd) working = fs::path(*cwd);
          return check(req, working);
        });
  }

 private:
  std::shared_ptr<agent_detect::TerminalDelegationCoordinator> coordinator_;
};

class AppManagement final : public sl::ManagementPort {
 public:
  explicit AppManagement(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::expected<void, std::string> build_state(const sl::ManagementServeContext& ctx) override {
    // A second call succeeds and keeps the first state. has_state() releases the mutex again
    // before returning, which assemble() needs since it locks it itself.
    if (has_state()) return {};
    auto built = assemble(ctx);
    if (!built) return std::unexpected(built.error().to_string());
    std::lock_guard lock(shared_->mutex);
    shared_->cloud_enabled = ctx.cloud_enabled;
    shared_->data_dir = ctx.data_dir;
    // Copied before the next line moves the state away. Both are set under one lock, so a code set
    // from now on goes to the object the server will use.
    shared_->bootstrap = built->bootstrap_code;
    shared_->management_state = std::move(*built);
    return {};
  }
  bool has_state() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->management_state.has_value();
  }

  // Counted as running from the call on, so a shutdown that comes before the task has bound
  // still waits for it (and for its port file to go).
  base::Awaitable<void> serve(sl::ManagementServeContext ctx, base::CancellationToken token,
                              base::OneShotSender<std::uint16_t> bound) override {
    // Done in a plain function on purpose: the body of a coroutine would not run until it is
    // awaited, and the count would come too late. run_server lowers it again on both of its ways
    // out.
    count_servers(+1);
    return run_server(std::move(ctx), std::move(token), std::move(bound));
  }
  base::Awaitable<void> stopped() override {
    // Returns at once if the count is already 0. Otherwise it reads the count again after each
    // change, so one server stopping while another still runs, 2 to 1, does not end the wait.
    auto watch = shared_->servers.subscribe();
    while (watch.get_and_mark_seen() > 0)
      if (!co_await watch.changed()) break;
  }
  void set_bootstrap_code(std::string code) override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->bootstrap) {
      // Before a state exists there is nowhere to put the code, so it is kept until assemble()
      // takes it; a second one replaces the first.
      shared_->pending_code = std::move(code);
      return;
    }
    // Lock order: the shared mutex first, then that of the code. Code that needs both must keep to
    // it to avoid a deadlock.
    std::lock_guard hold(shared_->bootstrap->mutex);
    shared_->bootstrap->value = std::move(code);
  }
  bool bootstrap_code_outstanding(const std::string& code) override {
    std::lock_guard lock(shared_->mutex);
    // Before the state is built, the code in question is the parked one. Afterwards the comparison
    // is with the live value, and a code that has been cleared matches nothing.
    if (!shared_->bootstrap) return shared_->pending_code == code;
    std::lock_guard hold(shared_->bootstrap->mutex);
    return shared_->bootstrap->value == code;
  }
  void runtime_changed(const sl::RuntimeState& s) override {
    {
      // The two locks are taken one after the other, never nested. For a moment a reader can thus
      // see the new runtime state alongside the old orchestrator handle.
      std::lock_guard lock(shared_->runtime_state->mutex);
      auto& v = shared_->runtime_state->value;
      v.status = s.status;
      v.detail = s.detail;
      v.orchestrator = s.orchestrator;
      v.host_engine_available = s.runtime_ready;
    }
    std::lock_guard lock(shared_->orchestrator_slot->mutex);
    shared_->orchestrator_slot->handle = s.orchestrator;
  }
  // The diagnostics upload of the event ledger, over the state's own ledger connection with
  // the application's cloud session; only with a connection and the cloud switched on.
  void start_telemetry_upload(base::CancellationToken token) override {
    std::shared_ptr<observability::telemetry_sync::SharedLedger> ledger;
    std::shared_ptr<net::RemoteClient> client;
    fs::path data_dir;
    {
      // Copies what the loop needs and releases the lock before starting it. Without a state or
      // with the cloud off, the call quietly does nothing.
      std::lock_guard lock(shared_->mutex);
      if (!shared_->management_state || !shared_->cloud_enabled) return;
      ledger = shared_->management_state->observability_conn;
      client = shared_->management_state->remote_client;
      data_dir = shared_->data_dir;
    }
    // The ledger is null when assemble() could not open the database.
    if (!ledger) return;
    shared_->runtime.spawn(observability::telemetry_sync::run_sync_loop(
        std::move(data_dir), std::move(ledger), std::move(client), shared_->cloud_tokens,
        std::move(token)));
  }
  // Turns true during the first assemble(), which makes the operations before it builds the state,
  // so it can be true while has_state() is still false.
  bool has_silo_lifecycle_ops() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->ops != nullptr;
  }
  base::Awaitable<std::expected<void, std::string>> start_silo(std::string name) override {
    std::shared_ptr<core::silo_controller::SiloLifecycleOps> ops;
    {
      // Copies the pointer only: the mutex must be free while the start is awaited, since the
      // start can take a while and others need the lock.
      std::lock_guard lock(shared_->mutex);
      ops = shared_->ops;
    }
    if (!ops)
      co_return std::unexpected(std::string("silo lifecycle operations are not configured"));
    core::SiloId id(name);
    auto starting = ops->start_silo(id);
    co_return co_await std::move(starting);
  }

 private:
  void count_servers(int delta) { app::count_servers(*shared_, delta); }

  base::Awaitable<void> run_server(sl::ManagementServeContext ctx, base::CancellationToken token,
                                   base::OneShotSender<std::uint16_t> bound) {
    std::optional<ms::ManagementState> state;
    {
      std::lock_guard lock(shared_->mutex);
      // A copy, because serving consumes its state; the original stays in place for the next
      // start.
      state = shared_->management_state;
    }
    if (!state) {
      base::log::error(kTarget, "management server not started: no management state");
      // This exit must lower the count too, or stopped() would never return. The unsent `bound` is
      // destroyed with the coroutine.
      count_servers(-1);
      co_return;
    }
    // Taken out before the state is moved into the server below.
    auto code = state->bootstrap_code;
    // The server reports its port to announce() through this inner pair, and announce() passes it
    // on to `bound`.
    auto [tx, rx] = base::one_shot<std::uint16_t>();
    // Spawned before serving starts, because the await below ends only when the server does, and
    // the port has to get out while it runs.
    shared_->runtime.spawn(announce(shared_, std::move(rx), std::move(bound), code));
    auto serving = ms::serve_management(std::move(*state), token, std::move(tx));
    auto served = co_await std::move(serving);
    if (!served)
      base::log::error(kTarget, "management server failed: {}", served.error().to_string());
    else
      remove_own_port_file(ctx.data_dir, *served);
    // Comes last, after the port file has been dealt with, so that a shutdown released by this
    // count does not overtake the clean-up.
    count_servers(-1);
  }

  std::expected<ms::ManagementState, ms::ManagementError> assemble(
      const sl::ManagementServeContext& ctx) {
    // Has to run before the lock below is taken, since it locks the same mutex.
    auto ops = app::lifecycle_ops(*shared_, ctx.workspace_dir, ctx.data_dir);
    // The routes' own connection to the event ledger (none: it could not be opened).
    std::shared_ptr<observability::telemetry_sync::SharedLedger> ledger;
    // Failing to open the database is not fatal: the ledger stays null, and
    // start_telemetry_upload() then does nothing.
    if (auto conn = observability::open_observability_db(ctx.data_dir / "observability.db"))
      ledger = std::make_shared<observability::telemetry_sync::SharedLedger>(std::move(*conn));
    std::shared_ptr<ms::ApprovalGate> gate;
    std::shared_ptr<ms::KillSwitch> killswitch;
    std::string code = ctx.bootstrap_code;
    {
      std::lock_guard lock(shared_->mutex);
      // Taken as they are now. A gate constructed after this point does not get into the state, so
      // the gate has to be constructed first.
      gate = shared_->management_gate;
      killswitch = shared_->management_killswitch;
      // A code set before the state existed wins over the one in the context. The exchange also
      // empties it, so it is used once.
      if (!shared_->pending_code.empty()) code = std::exchange(shared_->pending_code, {});
    }
    net::HttpClientOptions http;
    http.total_timeout = std::chrono::seconds(10);
    // The same key object goes to the teardown and to the state, so a key issued through the
    // routes is one the teardown can withdraw.
    auto terminal_keys = ms::registry_terminal_keys();
    auto teardown = ms::harness_agent_teardown(shared_->terminals, terminal_keys, ctx.data_dir);
    // A terminal that ends withdraws its key through the teardown the routes use, and its end
    // reaches the events route through the observer's broadcaster.
    shared_->terminal_stack.observer->set_key_teardown(teardown);
    auto built =
        ms::ManagementStateBuilder()
            .token(ctx.token)
            .bootstrap_code(code)
            .http_client(std::make_shared<net::HttpClient>(http))
            .cloud_enabled(ctx.cloud_enabled)
            .base_path(ctx.workspace_dir)
            .data_dir(ctx.data_dir)
            .pubsub_credential_store(std::make_shared<core::KeychainPubsubCredentialStore>())
            .dist_dir(app_shell::app_bootstrap::resolve_dist_dir(ui_resource(), ctx.workspace_dir))
            .observability_conn(std::move(ledger))
            .integrity_changed(shared_->integrity_changed)
            .update_slot(shared_->update_slot)
            .runtime_state(shared_->runtime_state)
            .proxy_registry(shared_->proxy_wiring.management_proxies())
            .egress_proxy_registry(shared_->proxy_wiring.management_egress())
            .app_handle(std::make_shared<AppInfo>(shared_->version))
            .approval_gate(gate)
            .killswitch(killswitch)
            .terminal_backend(ms::terminal_port(shared_->terminals))
            .terminals(shared_->terminal_stack.services)
            .terminal_state_observer(shared_->terminal_stack.observer)
            .harness_agent_events(shared_->terminal_stack.observer->events())
            .terminal_relay(shared_->terminals)
            .terminal_keys(terminal_keys)
            .outside_keys(ms::registry_outside_keys())
            .agent_teardown(std::move(teardown))
            .runtime_statuses(ms::orchestrator_runtime_statuses(shared_->runtime_state,
                                                                base::time::system_clock()))
            .terminal_coordinator(
                std::make_shared<CoordinatorLaunchCheck>(shared_->terminal_stack.coordinator))
            .install_launch_check(true)
            .build();
    if (!built) return built;
    built->silo_ops = ops;
    // Now with the lifecycle operations: the directory can start chat agents' silos and the
    // coordinator can deliver to them.
    ms::install_agent_directory(*built);
    return built;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

Composition compose(base::Runtime& runtime, platform::Shell& shell, std::string version) {
  // Built with braces through a plain new because Shared is an aggregate with a mutex and so can
  // be neither copied nor moved.
  auto shared = std::shared_ptr<Shared>(new Shared{runtime, shell, std::move(version)});
  // Runs at each grant, not now: at this point neither the paths nor an orchestrator handle has
  // been set.
  install_prompt_turns([shared]() -> std::optional<PromptTurnPlace> {
    auto paths = shared->shell.state<app_shell::app_bootstrap::SetupPaths>();
    std::optional<orchestrator::OrchestratorHandle> handle;
    {
      // Locked just long enough to copy the handle; the slot has its own mutex, so the shared one
      // is not needed.
      std::lock_guard lock(shared->orchestrator_slot->mutex);
      handle = shared->orchestrator_slot->handle;
    }
    // Both are required: the paths give the folders and the handle gives the route table. With
    // either missing, the turn's grant is refused.
    if (!paths || !handle) return std::nullopt;
    return PromptTurnPlace{paths->workspace_dir, paths->data_dir, handle->route_table()};
  });
  sl::AppServices s;
  s.writers = std::make_shared<AppWritersPort>(shared);
  s.update_slot = shared->update_slot;
  // Fills the proxy, egress and finance ports in one go, from the same registries that the
  // management state and the MCP wiring use.
  shared->proxy_wiring.install(s);
  s.orchestrator = std::make_shared<AppOrchestrator>(runtime, shared->writers);
  s.runtime_services = std::make_shared<AppRuntimeServices>(shared, shared->writers);
  s.approval_gate = std::make_shared<AppApprovalGate>(shared);
  s.terminal_core = std::make_shared<AppTerminalCore>(shared);
  s.management = std::make_shared<AppManagement>(shared);
  s.channel_bindings = channel_bindings();
  Composition c;
  c.services = std::move(s);
  c.writers = shared->writers;
  c.terminal_events = shared->terminal_stack.observer->events();
  // Gives a copy made under the lock, and an empty value until build_state() has succeeded. The
  // closure also keeps the shared state alive.
  c.management_state = [shared]() -> std::optional<ms::ManagementState> {
    std::lock_guard lock(shared->mutex);
    return shared->management_state;
  };
  return c;
}

}  // namespace taluvo::app
