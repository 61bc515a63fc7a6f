/*
 * Brings the application up. setup_app is the entry: it builds the tray, finds the workspace and
 * data folders, reads the intelligence switch, and then either runs setup_full or stays tray-only.
 * setup_full opens the stores, builds the services and starts the long-running tasks. The pieces
 * share their state through the shell's registry, where later code looks objects up by type. An
 * object that is absent there tells that code how far the start has come.
 */
#include "taluvo/app_shell/app_bootstrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <future>

#include "taluvo/app_shell/runtime_services.hpp"
#include "taluvo/app_shell/toggle.hpp"
#include "taluvo/app_shell/tray.hpp"
#include "taluvo/app_shell/update_checker.hpp"
#include "taluvo/approval_gate/stopgap.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/credentials/runtime_artifacts.hpp"
#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/core/credentials/token_manager.hpp"
#include "taluvo/core/records/chat_installation.hpp"
#include "taluvo/core/settings/ai_toggle.hpp"
#include "taluvo/observability/ledger.hpp"
#include "taluvo/orchestrator/workspace_location.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "taluvo/silo_lifecycle/channels/google_chat.hpp"
#include "taluvo/silo_lifecycle/mcp_setup_app.hpp"

namespace taluvo::app_shell::app_bootstrap {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "silo_lifecycle::app_bootstrap";

// A variable that is set but empty comes back as an empty string, not as nothing, so callers for
// whom the two mean the same must test for it themselves.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Links are followed, and a path that cannot be examined counts as no folder instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A missing or unreadable folder counts as empty, because the iterator's error is turned into
// false.
bool has_entries(const fs::path& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  return !ec && it != fs::directory_iterator();
}

// Best effort: when the write fails, the start goes on with the chosen folder, and the next one
// has to search again instead of reading the record.
void remember(const fs::path& data_dir, const fs::path& workspace) {
  (void)orchestrator::write_workspace_path(data_dir, workspace);
}

}  // namespace

std::string_view ai_state_name(AiState s) {
  switch (s) {
    case AiState::On:
      return "On";
    case AiState::Off:
      return "Off";
    case AiState::Transitioning:
      return "Transitioning";
  }
  // Each enumerator returns above, so this is reached only by a value cast from outside the enum.
  return "On";
}

SetupEnv SetupEnv::from_process() {
  SetupEnv e;
  std::error_code ec;
  e.cwd = fs::current_path(ec);
  // An empty cwd makes resolve_setup_paths skip its check for a development checkout.
  if (ec) e.cwd.clear();
  e.workspace_override = env("TALUVO_WORKSPACE_DIR");
  e.home = env("HOME").transform([](std::string h) { return fs::path(h); });
  // With an empty HOME the paths joined to it would become relative, such as ".local/share", and
  // land in the current folder. Treating it as unset avoids that.
  if (e.home && e.home->empty()) e.home.reset();
  // The freedesktop data directory: XDG_DATA_HOME when absolute, else ~/.local/share.
  auto xdg = env("XDG_DATA_HOME");
  if (xdg && fs::path(*xdg).is_absolute()) {
    e.app_data = fs::path(*xdg) / kBundleIdentifier;
  } else if (e.home) {
    e.app_data = *e.home / ".local" / "share" / kBundleIdentifier;
  }
  return e;
}

std::optional<fs::path> app_data_dir_from_env() {
  return SetupEnv::from_process().app_data;
}

// The first rule that matches decides: the override, a checkout, the remembered folder, legacy
// silos, then the home candidates. Only an unusable override is an error, while the other rules
// fall through to the next. The call creates folders and may record the workspace, and one start
// can run it twice, in setup_app and again in setup_full. The second run normally finds the folder
// the first one made.
std::expected<SetupPaths, std::string> resolve_setup_paths(const SetupEnv& e) {
  auto done = [](fs::path workspace, fs::path data) {
    SetupPaths p{std::move(workspace), std::move(data), {}};
    p.traces_db = p.data_dir / "traces.db";
    return p;
  };

  // An explicit workspace (tests, isolated copies) wins and must be usable.
  if (e.workspace_override && !e.workspace_override->empty()) {
    fs::path workspace(*e.workspace_override);
    // The data folder sits inside the overridden workspace, so an override moves the data as well
    // and leaves the usual data folder untouched.
    auto data = workspace / ".taluvo";
    if (auto r = base::files::create_dir_all(data, 0777); !r)
      return std::unexpected("TALUVO_WORKSPACE_DIR set but unusable: " + r.error().to_string());
    base::log::warn(kTarget,
                    "TALUVO_WORKSPACE_DIR set — workspace redirected to {}; real silos NOT in use",
                    workspace.string());
    return done(workspace, data);
  }

  // A development checkout: the current folder or its parent holds silos/.
  if (!e.cwd.empty()) {
    // A checkout keeps its data beside its silos and is not recorded, so a start from elsewhere
    // does not pick it up later.
    if (is_dir(e.cwd / "silos")) return done(e.cwd, e.cwd / ".taluvo");
    // The parent path of "/" is "/" itself, and the inequality keeps the root from being tested a
    // second time as its own parent.
    if (e.cwd.has_parent_path() && e.cwd.parent_path() != e.cwd &&
        is_dir(e.cwd.parent_path() / "silos"))
      return done(e.cwd.parent_path(), e.cwd.parent_path() / ".taluvo");
  }

  fs::path base = e.app_data.value_or(e.cwd);
  fs::path data = base / ".taluvo";
  (void)base::files::create_dir_all(data, 0777);

  // A remembered folder that has since been deleted or moved is passed over, and the search goes
  // on below.
  if (auto remembered = orchestrator::read_workspace_path(data)) {
    if (is_dir(*remembered)) return done(fs::path(*remembered), data);
  }

  // An empty silos folder does not count as legacy data. Once found, the location is recorded, so
  // later starts already stop at the remembered folder.
  if (is_dir(base / "silos") && has_entries(base / "silos")) {
    base::log::info(kTarget, "legacy silos detected in app_data_dir, preserving workspace");
    remember(data, base);
    return done(base, data);
  }

  if (!e.home) return done(base, data);
  std::vector<fs::path> candidates{*e.home / "Taluvo", *e.home / "Taluvo-OS"};
  // Tried in order: Taluvo, Taluvo-OS, then Taluvo-1 to Taluvo-99. If ~/Taluvo is a plain file and
  // ~/Taluvo-OS does not exist, for example, the loop skips the first name and creates the second.
  for (int i = 1; i <= 99; ++i) candidates.push_back(*e.home / ("Taluvo-" + std::to_string(i)));
  for (const auto& c : candidates) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as a name that is taken.
    // The is_directory test follows the link, finds no folder and moves on to the next name. A
    // link to a real folder is accepted.
    auto st = fs::symlink_status(c, ec);
    bool exists = !ec && st.type() != fs::file_type::not_found;
    if (exists && !fs::is_directory(c, ec)) continue;
    if (exists) return done(c, data);  // an existing folder is used as it is
    if (auto r = base::files::create_dir_all(c, 0777); !r) continue;
    (void)base::files::create_dir_all(c / "silos", 0777);
    (void)base::files::write_file_atomic(c / ".metadata_never_index", "");
    remember(data, c);
    base::log::info(kTarget, "workspace created: {}", c.string());
    return done(c, data);
  }
  // Reached when no candidate could be used or created; the workspace then shares the base folder
  // with the data.
  return done(base, data);
}

std::expected<SetupPaths, std::string> resolve_setup_paths() {
  return resolve_setup_paths(SetupEnv::from_process());
}

std::optional<fs::path> verified_cached_bundle(const fs::path& data_dir,
                                               std::string_view signing_key) {
  return verified_cached_bundle(data_dir, std::vector<std::string>{std::string(signing_key)});
}

// Checks a bundle kept from an earlier download against the signature kept beside it. Any failure
// deletes both files and returns nothing, which determine_runtime_bootstrap turns into a fresh
// download instead of an extraction.
std::optional<fs::path> verified_cached_bundle(const fs::path& data_dir,
                                               const std::vector<std::string>& signing_keys) {
  auto bundle = core::probe_cached(data_dir, core::kRuntimeBundleFile);
  if (!bundle) return std::nullopt;
  auto sig_path = fs::path(bundle->string() + ".minisig");
  auto discard = [&](std::string_view why) {
    base::log::warn(kTarget, "cached runtime bundle discarded: {}", why);
    // Removal errors are ignored: the bundle is refused for this start either way, and a file left
    // behind goes through the same check next time.
    std::error_code ec;
    fs::remove(*bundle, ec);
    fs::remove(sig_path, ec);
    return std::nullopt;
  };
  auto sig = base::files::read_small_file_if_exists(sig_path, 4096);
  // The result has two layers: the outer one fails when the file could not be read, and the inner
  // one is empty when there is no such file. They are tested in turn, so the log gives the right
  // reason.
  if (!sig) return discard(sig.error().to_string());
  if (!*sig) return discard("its signature was not kept");
  core::ArtifactEntry entry;
  // The kept file holds the signature's raw bytes, while an artifact entry carries them as base64.
  // The key is then picked from the list by this signature, which allows several signing keys to
  // be in use at once.
  entry.signature = base::encoding::base64_encode(**sig);
  auto key = core::signing_key_for(signing_keys, *entry.signature);
  if (auto v = core::verify_entry_signature(*bundle, entry, core::kRuntimeBundleFile, key); !v)
    return discard(v.error().to_string());
  return bundle;
}

// Gives one of three starts: "ready" with nothing to do, "extracting" when a verified bundle is at
// hand, or "downloading" when there is none. It can delete a cached bundle that fails its check,
// so it is more than a query.
RuntimeBootstrap determine_runtime_bootstrap(const fs::path& data_dir) {
  RuntimeBootstrap b;
  auto status = core::probe(data_dir, core::EXPECTED_RUNTIME_VERSION);
  if (std::holds_alternative<core::RuntimeBundleStatus::Ready>(status.value)) {
    base::log::info(kTarget, "runtime bundle is up to date, skipping extraction");
    b.cached_bundle = core::probe_cached(data_dir, core::kRuntimeBundleFile);
    b.initial_status = "ready";
    return b;
  }
  if (auto* n = std::get_if<core::RuntimeBundleStatus::NeedsExtraction>(&status.value))
    base::log::info(kTarget, "runtime extraction required: {}", n->reason);
  if (auto* c = std::get_if<core::RuntimeBundleStatus::Corrupt>(&status.value))
    base::log::warn(kTarget, "runtime corrupt: {}, forcing re-extract", c->reason);
  // A cached bundle is unpacked only while its signature still verifies.
  b.cached_bundle = verified_cached_bundle(data_dir, core::runtime_bundle_signing_keys());
  b.initial_status = b.cached_bundle ? "extracting" : "downloading";
  b.runtime_work_pending = true;
  return b;
}

// The resource folder wins only if it exists. The fallback is returned without a check, so the
// caller may get a folder that is not there.
fs::path resolve_dist_dir(const std::optional<fs::path>& resource, const fs::path& workspace_dir) {
  std::error_code ec;
  if (resource && fs::exists(*resource, ec)) return *resource;
  return workspace_dir / "dist";
}

// The token text is registered by setup_full after its last step that can fail, so its presence
// stands for a completed start. In tray-only mode it is absent.
bool full_start_done(const AppHandle& app) {
  return app->shell.state<ManagementTokenText>() != nullptr;
}

// The handlers are installed in this call, not in the task, so a signal that arrives before the
// task first runs is queued by the signal set and not lost. A failed registration aborts, since a
// SIGTERM would otherwise kill the process without its shutdown.
void spawn_signal_watcher(const AppHandle& app) {
  auto signals = std::make_shared<boost::asio::signal_set>(app->runtime.context());
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (!ec) signals->add(SIGINT, ec);
  if (ec) {
    base::log::error(kTarget, "failed to register SIGTERM handler");
    std::abort();
  }
  // The coroutine takes its values as parameters, which are copied into its frame. Captures would
  // live in the temporary lambda, which is gone before the task resumes.
  app->spawn([](AppHandle a,
                std::shared_ptr<boost::asio::signal_set> set) -> base::Awaitable<void> {
    bool first = true;
    for (;;) {
      auto [err, sig] = co_await set->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (err) co_return;
      if (first) {
        base::log::info(kTarget, "caught SIGTERM — triggering app exit");
        a->shell.request_exit(0);
        first = false;
      } else {
        // Kept registered so a repeated signal cannot kill the shutdown half-way.
        base::log::info(kTarget, "signal {} during shutdown ignored", sig);
      }
    }
  }(app, signals));
}

// Sleeps before the first message, because setup_full has already logged the warning at the start.
// The source and start time are fixed, while the count is fetched anew for each reminder. The loop
// has no end of its own.
base::Awaitable<void> remind_stopgap_active(std::shared_ptr<base::time::Clock> clock,
                                            std::string source, std::string since,
                                            std::function<std::uint64_t()> bypassed) {
  for (;;) {
    co_await clock->sleep_for(kStopgapReminderPeriod);
    base::log::warn("approval_gate.stopgap.active",
                    "stopgap active. source: {}, pid: {}, since_ts: {}, "
                    "calls_bypassed_since_start: {}",
                    source, ::getpid(), since, bypassed());
  }
}

base::Awaitable<void> poll_system_snapshots(std::shared_ptr<base::time::Clock> clock,
                                            base::CancellationToken token,
                                            std::function<std::uint64_t()> relayed,
                                            std::shared_ptr<observability::ObservabilitySink> sink,
                                            std::shared_ptr<platform::SystemSampler> sampler) {
  // The first refresh gives the usage of the first real sample its reference.
  auto prime = [sampler] { sampler->refresh_cpu(); };
  auto priming = base::blocking(std::move(prime));
  co_await std::move(priming);
  for (;;) {
    auto cancelled = token.cancelled();
    // One wait serves as both timer and stop signal: a timeout gives no value and means a sample
    // is due, while a value means the token was cancelled. A shutdown therefore need not sit out
    // the period.
    auto waited = co_await base::time::with_timeout(*clock, std::move(cancelled), kSnapshotPeriod);
    if (waited) {
      base::log::info(kTarget, "observability poller shutting down");
      co_return;
    }
    // Nothing is recorded until at least one completion has been relayed, and these rounds leave
    // the sampler untouched.
    if (relayed() == 0 || !sink) continue;
    auto sample = [sampler] {
      sampler->refresh_cpu();
      return std::pair{sampler->global_cpu_usage(), sampler->used_memory()};
    };
    auto sampling = base::blocking(std::move(sample));
    auto [cpu, used] = co_await std::move(sampling);
    // Shifting by 20 bits divides by 1,048,576 and rounds down, so a reading of 8,589,934,592 is
    // stored as 8192.
    observability::try_send_event(
        *sink, observability::SystemSnapshotEvent{observability::now_utc(), cpu,
                                                  static_cast<std::int64_t>(used >> 20), 0});
  }
}

// The callback is set before anyone else can see the state, so no change made later can miss it.
// It keeps the management service alive through its own copy of the pointer.
std::shared_ptr<RuntimeState> new_runtime_state(const AppHandle& app) {
  auto state = std::make_shared<RuntimeState>();
  if (auto management = app->services.management)
    state->on_change = [management](const RuntimeState& s) { management->runtime_changed(s); };
  return state;
}

// Rebuilds from the registry the context that setup_full puts together from its local values. In
// tray-only mode the paths are registered but the token is not, so the result is nothing.
std::optional<ManagementServeContext> management_context(const AppHandle& app) {
  auto paths = app->shell.state<SetupPaths>();
  auto token = app->shell.state<ManagementTokenText>();
  if (!paths || !token) return std::nullopt;
  ManagementServeContext ctx{paths->workspace_dir,
                             paths->data_dir,
                             token->value,
                             {},
                             env("TALUVO_CLOUD_ENABLED") == "true"};
  // Takes the code held at this moment, under the holder's mutex. It is an empty string when there
  // is no holder or the holder has no code.
  if (auto holder = app->shell.state<BootstrapCodeHolder>()) {
    std::lock_guard lock(holder->mutex);
    ctx.bootstrap_code = holder->code.value_or(std::string());
  }
  return ctx;
}

// Each call gives the server a fresh cancellation token, since a cancelled one could not serve a
// new run. An existing slot is refilled and not replaced, so whoever holds the slot finds the
// current server's token in it.
void spawn_management_server(const AppHandle& app, ManagementServeContext ctx) {
  base::CancellationToken token;
  if (auto slot = app->shell.state<ManagementServerTokenSlot>()) {
    std::lock_guard lock(slot->mutex);
    slot->token = token;
  } else {
    auto fresh = std::make_shared<ManagementServerTokenSlot>();
    fresh->token = token;
    app->shell.manage(fresh);
  }
  app->shell.manage(std::make_shared<ManagementPortHolder>());
  // Read back from the shell instead of keeping the object just made, so that the task below
  // writes the port into the holder other code will look up.
  auto holder = app->shell.state<ManagementPortHolder>();
  auto [tx, rx] = base::one_shot<std::uint16_t>();
  app->spawn([](std::shared_ptr<ManagementPortHolder> h,
                base::OneShotReceiver<std::uint16_t> bound) -> base::Awaitable<void> {
    // No value arrives if the server gives up its sender without reporting a port, and the holder
    // then stays as it was.
    if (auto port = co_await bound.receive()) h->port.store(*port);
  }(holder, std::move(rx)));
  app->spawn(app->services.management->serve(std::move(ctx), token, std::move(tx)));
}

// Any error returned here ends the start, whereas a failed chat identity or system agent step is
// only logged. The call blocks its thread while the approval gate is built on the runtime, so it
// must not run on a thread the runtime needs to make progress.
std::expected<void, std::string> setup_full(const AppHandle& app) {
  auto& shell = app->shell;
  // Tested before anything is opened, as the slot is needed only near the end, when the update
  // checker starts.
  if (!app->services.update_slot)
    return std::unexpected(std::string("the application has no update slot"));
  auto paths = resolve_setup_paths();
  if (!paths) return std::unexpected(paths.error());

  auto mgmt_token = core::load_or_generate_token(paths->data_dir);
  if (!mgmt_token) return std::unexpected(mgmt_token.error().to_string());
  app->services.writers->open(paths->traces_db, paths->data_dir);
  auto bootstrap = determine_runtime_bootstrap(paths->data_dir);
  if (auto id = core::installation_id(paths->data_dir); !id)
    base::log::error(kTarget, "chat history identity unavailable: {}", id.error().to_string());
  auto code = base::Uuid::new_v4().hyphenated();

  auto runtime_state = new_runtime_state(app);
  {
    // The status is set and announced under one lock, so whatever changed() runs directly runs
    // with this mutex held.
    std::lock_guard lock(runtime_state->mutex);
    runtime_state->status = bootstrap.initial_status;
    runtime_state->changed();
  }
  if (bootstrap.initial_status == "ready") {
    bool ready = std::holds_alternative<core::RuntimeBundleStatus::Ready>(
        core::probe(paths->data_dir, core::EXPECTED_RUNTIME_VERSION).value);
    // The orchestrator is started before the lock is taken, so readers of the state are not held
    // up by it. When the runtime is not ready yet, the runtime setup task starts it instead.
    auto handle =
        app->services.orchestrator->spawn_host_orchestrator(paths->data_dir, paths->workspace_dir);
    std::lock_guard lock(runtime_state->mutex);
    runtime_state->runtime_ready = ready;
    runtime_state->orchestrator = std::move(handle);
    runtime_state->changed();
  }

  // The gate's database may be held by a stale process: bounded, like the rest of the start.
  {
    // Shared with the task because the wait below can time out and return first. The task then
    // still has a valid promise to fulfil, even though nobody reads the result.
    auto result = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto future = result->get_future();
    app->spawn([](AppHandle a, fs::path data, fs::path silos,
                  std::shared_ptr<std::promise<std::expected<void, std::string>>> out)
                   -> base::Awaitable<void> {
      auto constructing = a->services.approval_gate->construct(data, silos);
      auto r = co_await std::move(constructing);
      out->set_value(std::move(r));
    }(app, paths->data_dir, paths->workspace_dir / "silos", result));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return std::unexpected(std::string(
          "approval gate construction did not return within 30s: timed out (likely cause: "
          "orphaned process holding approval-log.db; check for stale taluvo-os processes or "
          "filesystem locks)"));
    auto gate = future.get();
    if (!gate) return std::unexpected(gate.error());
  }

  ManagementServeContext serve_ctx{paths->workspace_dir, paths->data_dir, *mgmt_token, code,
                                   env("TALUVO_CLOUD_ENABLED") == "true"};
  // Built before the server task is spawned, so a failure here stops the start with an error
  // instead of surfacing later inside the task.
  if (auto built = app->services.management->build_state(serve_ctx); !built)
    return std::unexpected(built.error());

  auto mcp_token = core::load_or_generate_mcp_token(paths->data_dir);
  if (!mcp_token) return std::unexpected(mcp_token.error().to_string());

  // The system agent lives in the silos folder; an older install kept it in the data folder.
  if (auto moved = process_manager::migrate_system_agent(paths->workspace_dir, paths->data_dir);
      !moved)
    base::log::warn(kTarget, "Failed to migrate system agent: {}", moved.error().to_string());
  else if (auto made =
               process_manager::provision_system_agent(paths->workspace_dir, paths->data_dir);
           !made)
    base::log::warn(kTarget, "Failed to provision system agent: {}", made.error().to_string());

  // Holds the same code as serve_ctx. The page opened from the tray carries the code to the
  // server, so the two must agree.
  auto bootstrap_holder = std::make_shared<BootstrapCodeHolder>();
  bootstrap_holder->code = code;
  shell.manage(bootstrap_holder);

  auto mode = app->services.approval_gate->current_mode_string();
  base::log::info(kTarget, "approval gate mode: {}", mode);
  if (mode == "AuditOnly") {
    base::log::warn(kTarget,
                    "stopgap ACTIVE: approval gate is in audit-only bypass mode — all proposals "
                    "are auto-approved and audited post-hoc");
    app->services.approval_gate->post_notice(
        "Approval gate bypassed",
        "Audit-only stopgap is active. All actions allowed without prompt. Write {\"mode\": "
        "\"on\"} to ~/.taluvo/approval-gate.json to re-arm gating.");
    shell.emit("stopgap-activated",
               {{"mode", "AuditOnly"},
                {"message",
                 "Approval gate is in audit-only bypass mode. All proposals are auto-approved "
                 "and audited post-hoc."}});
    // The source and the start time are read once, here. The count goes through a callback without
    // captures, which asks the process-wide stopgap each time and depends on no local of this
    // function.
    auto& stopgap = approval_gate::Stopgap::process();
    app->spawn(remind_stopgap_active(
        app->clock, std::string(approval_gate::stopgap_source_word(stopgap.read_mode().second)),
        stopgap.engaged_ts(), [] { return approval_gate::Stopgap::process().bypassed_count(); }));
  }

  app->services.terminal_core->configure_terminal_core_lifecycle(paths->data_dir);
  // serve_ctx is moved away here and must not be used afterwards.
  spawn_management_server(app, std::move(serve_ctx));

  struct UpdateCheckerMarker {};
  // Registering the marker succeeds only the first time, so a full start repeated in the same
  // process does not launch a second endless update task.
  if (shell.manage(std::make_shared<UpdateCheckerMarker>())) {
    auto config = update_checker::default_updater_config(app->version);
    if (!app->update_endpoint.empty()) config.endpoint = app->update_endpoint;
    if (!app->update_public_key.empty()) config.public_key = app->update_public_key;
    update_checker::spawn_update_checker(app, std::move(config), app->services.update_slot);
  }

  // One token ends the snapshot poller and is also handed to the telemetry upload and the runtime
  // services, so a single cancellation reaches them all.
  auto mcp_shutdown = silo_lifecycle::mcp_setup::register_mcp_shutdown(shell);

  app->spawn(poll_system_snapshots(
      app->clock, mcp_shutdown,
      [egress = app->services.egress] { return egress->relayed_completions(); },
      app->services.writers->observability_sink(), std::make_shared<platform::SystemSampler>()));
  app->services.management->start_telemetry_upload(mcp_shutdown);
  // Before the runtime services: their Google Chat start fills it.
  shell.manage(std::make_shared<silo_lifecycle::channels::GoogleChatSupervisorSlot>());

  RuntimeServicesContext ctx{
      app,           paths->workspace_dir, paths->data_dir,
      runtime_state, *mcp_token,           env("TALUVO_CLOUD_ENABLED") == "true",
      mcp_shutdown};
  runtime_services::launch_runtime_services(std::move(ctx), bootstrap);

  // Keep this below every step that can return an error: full_start_done and management_context
  // take its presence as the sign that the start went through.
  shell.manage(std::make_shared<ManagementTokenText>(ManagementTokenText{*mgmt_token}));
  shell.manage(std::make_shared<McpTokenText>(McpTokenText{*mcp_token}));
  shell.manage(runtime_state);
  shell.manage(std::make_shared<WorkspaceDir>(WorkspaceDir{paths->workspace_dir}));
  return {};
}

// The tray comes first, because the tray-only branch changes its items and picture. The system
// state and the paths are registered before the branch, so both modes have them.
std::expected<void, std::string> setup_app(const AppHandle& app) {
  if (auto t = tray::build_tray(app); !t) return t;
  auto paths = resolve_setup_paths();
  if (!paths) return std::unexpected(paths.error());
  auto running_set = core::ai_toggle::read(paths->data_dir);
  auto state = std::make_shared<SystemState>();
  // Despite its name, a value in running_set means the switch was left off; with nothing stored
  // the application starts with intelligence on.
  state->state = running_set ? AiState::Off : AiState::On;
  app->shell.manage(state);
  app->shell.manage(std::make_shared<SetupPaths>(*paths));

  if (!running_set) {
    base::log::info(kTarget, "ai-toggle: ON — full backend startup");
    if (auto r = setup_full(app); !r) return r;
  } else {
    base::log::info(kTarget, "ai-toggle: OFF — tray-only mode");
    if (app->shell.state<tray::TrayMenuState>()) {
      (void)app->shell.set_item_text(tray::kAiToggle, std::string(tray::kSwitchOn));
      (void)app->shell.set_item_enabled(tray::kOpenTaluvo, true);
    }
    if (app->shell.has_tray(tray::kTrayId))
      (void)app->shell.set_tray_icon(platform::shell_icons::shell_tray_off, true);
    auto bootstrap = determine_runtime_bootstrap(paths->data_dir);
    // Only a bundle that is already here and verified is unpacked in this mode, and nothing is
    // downloaded. That work is then done before the user switches intelligence on. A failure is
    // logged and the tray still comes up.
    if (bootstrap.runtime_work_pending && bootstrap.cached_bundle) {
      base::log::info(kTarget, "ai-toggle OFF: extracting runtime bundle (idempotent)");
      // The baseline is written only after a successful extraction, because it describes the
      // unpacked binaries.
      if (auto r = core::extract_runtime_bundle(*bootstrap.cached_bundle, paths->data_dir); r)
        runtime_services::write_runtime_integrity_baseline(paths->data_dir);
      else
        base::log::warn(kTarget, "runtime extraction in OFF mode failed: {}",
                        r.error().to_string());
    }
  }
  // The signal watcher was registered before the loop started (spawn_signal_watcher), so a
  // SIGTERM during any phase of the start already ends in the normal exit.
  return {};
}

}  // namespace taluvo::app_shell::app_bootstrap
