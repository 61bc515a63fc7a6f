/*
 * Starts, stops and discovers the host processes that run silos, and clears leftovers of an
 * earlier session at boot. A start goes through prepare_and_spawn, which ends with a child that is
 * recorded but unproven; start_async then proves it healthy, and either undoes the start or hands
 * the child to an exit monitor and a background status probe. The process database is the shared
 * state: its rows decide duplicate starts, whether a late probe result still counts, and what boot
 * reaping kills. Database and child waits in the coroutines go through base::blocking, while the
 * synchronous methods block their caller on the same coroutines.
 */
#include "taluvo/orchestrator/process_supervisor.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/proc.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/orchestrator/process_stop.hpp"
#include "taluvo/orchestrator/sandbox_evidence.hpp"
#include "taluvo/process_manager/log_capture.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/runtime_binaries.hpp"
#include "text_helpers.hpp"

namespace taluvo::orchestrator {

namespace fs = std::filesystem;
namespace log = base::log;
namespace pm = process_manager;
namespace journal = core::silo_creation::journal;
using namespace std::chrono_literals;
using StartResult = std::expected<void, OrchestratorError>;

namespace {

constexpr std::string_view TARGET = pm::kSupervisorLogTarget;
constexpr std::string_view ACTOR_TARGET = "orchestrator::orchestrator";
// Spacing of the child checks while an ACP probe is running: a death is noticed within about a
// quarter of a second.
constexpr auto LIVENESS_TICK = 250ms;

std::string exit_text(const base::process::ExitStatus& status) {
  return pm::sanitized_exit_status(status.raw());
}

// Whether the child has exited: an error text, or the exit text when it has.
std::expected<std::optional<std::string>, std::string> exited(base::process::Child& child) {
  auto polled = child.try_wait();
  if (!polled) return std::unexpected(polled.error().to_string());
  // An empty optional means the child is still running, which callers must keep apart from the
  // error case.
  if (!*polled) return std::optional<std::string>{};
  return std::optional<std::string>{exit_text(**polled)};
}

// Without this variable the result is empty, and the ACP branches of prove_started and
// probe_status then fail without probing.
std::optional<std::string> secret_of(const pm::SessionLaunchConfig& config) {
  for (const auto& v : config.env_vars)
    if (v.name == "GOOSE_SERVER__SECRET_KEY") return v.value;
  return std::nullopt;
}

pm::SiloPathResolver resolver_for(const fs::path& workspace) {
  // The closure holds its own copy of the workspace path, so it does not depend on the caller's
  // reference staying valid.
  return [workspace](std::string_view silo) -> std::expected<fs::path, std::string> {
    auto folder = resolve_silo_path(workspace, silo);
    if (!folder) return std::unexpected(folder.error().to_string());
    return *folder;
  };
}

// An unreadable database counts as "not named", so the caller drops its result instead of acting
// on a guess. Identities are used because they also cover rows whose recipe no longer parses.
bool record_names(const fs::path& db, std::string_view silo, std::uint32_t pid) {
  auto identities = pm::load_process_identities(db);
  if (!identities) return false;
  return std::any_of(identities->begin(), identities->end(), [&](const pm::ProcessIdentity& r) {
    return r.silo_id == silo && r.pid == pid;
  });
}

// Everything of the start up to a recorded, unproven child; blocking.
struct Launched {
  // The configuration after sandbox wrapping, which is the one that was spawned and saved in the
  // record.
  pm::SessionLaunchConfig config;
  pm::SpawnedProcess process;
  fs::path marker_dir;
  // Settings read before the spawn. They are recorded as active only once the start is proven.
  std::optional<core::agent_settings::SettingsEnvelope> envelope;
};
// Exactly one of three outcomes: an error, an instance that already runs, or a launched child.
// start_async tests them in that order and reads launched only after ruling out the other two.
struct Prepared {
  std::optional<OrchestratorError> error;
  bool already_running = false;
  std::optional<Launched> launched;
};

Prepared fail(OrchestratorError e) {
  return {std::move(e), false, std::nullopt};
}

// The wait collects the exit status so that no zombie remains. It blocks, so call this from
// blocking work and not directly in a coroutine.
void kill_child(base::process::Child& child) {
  (void)child.send_signal(SIGKILL);
  (void)child.wait();
}

// Runs every check that can refuse a start before the spawn, so those failures leave no process
// behind. After the spawn, a failure to open the database or save the row kills the child here,
// since no row would name it. A child returned in launched has its row written but has not shown
// that it works.
Prepared prepare_and_spawn(const ProcessSupervisor::Value& sup, const SupervisorOptions& options,
                           const boost::asio::any_io_executor& executor, const std::string& silo,
                           const InferencePath& inference) {
  const auto& data_dir = sup.data_dir();
  const auto& workspace = sup.workspace_dir();
  if (auto ready = journal::ensure_ready(workspace, data_dir, silo); !ready)
    return fail(OrchestratorError::runtime(ready.error()));

  std::set<std::string, std::less<>> none;
  auto found = sup.discover_instances(none, resolver_for(workspace));
  if (!found)
    return fail(OrchestratorError::start_failed(
        fmt::format("pre-start stale host state reap failed: {}", found.error().to_string())));
  // Discovery is asked first and the database rows second; either one is enough to treat the start
  // as a duplicate, which is reported as success.
  for (const auto& inst : *found)
    if (inst.silo_id == silo && inst.healthy) {
      log::info(TARGET, "silo '{}' already running per raw discovery — skipping duplicate start",
                silo);
      return {std::nullopt, true, std::nullopt};
    }
  // A database that cannot be opened or loaded does not end the start at this point. It is opened
  // again after the spawn, and a failure there does.
  if (auto conn = pm::open_process_db(sup.db_path()))
    if (auto rows = pm::load_process_records(*conn))
      for (const auto& r : *rows)
        if (r.silo_id == silo &&
            (pm::verify_process(r.pid, r.birth_time) || pm::is_process_monitored(silo, r.pid))) {
          log::info(TARGET, "silo '{}' already running — skipping duplicate start", silo);
          return {std::nullopt, true, std::nullopt};
        }

  auto folder = resolve_silo_path(workspace, silo);
  if (!folder)
    return fail(OrchestratorError::start_failed(
        fmt::format("invalid silo path for '{}': {}", silo, folder.error().to_string())));
  if (auto boot = bootstrap_silo_metadata_markers(data_dir, *folder); !boot)
    return fail(OrchestratorError::start_failed(
        fmt::format("failed to bootstrap host-owned metadata for silo '{}': {}", silo,
                    boot.error().to_string())));
  // For reserved names the marker has to be ensured before the runtime is read on the next line,
  // because that reading selects the branch of checks below.
  if (core::is_reserved_silo_name(silo)) ensure_agent_runtime_marker(data_dir, *folder);
  const auto runtime = read_agent_runtime(data_dir, *folder);
  if (runtime == core::AgentRuntime::Goose)
    log::info(TARGET, "silo '{}' agent runtime is {}", silo, core::debug_spelling(runtime));

  auto marker_dir = prepare_runtime_markers(data_dir, silo);
  if (!marker_dir) return fail(marker_dir.error());
  // Missing settings are not an error and leave the optional empty; settings that cannot be read
  // stop the start.
  auto envelope = core::agent_settings::read_optional(*marker_dir);
  if (!envelope) return fail(OrchestratorError::runtime(envelope.error()));

  auto config = build_host_launch_config_with_token(silo, *folder, data_dir, inference,
                                                    sup.system_token(), options.launch);
  if (!config) return fail(config.error());

  if (runtime == core::AgentRuntime::Goose) {
    const fs::path goose = data_dir / "runtime" / "goose";
    std::error_code ec;
    // The hash set in the options takes precedence, and an empty one falls back to the built-in
    // value. A mismatch ends the start before anything runs.
    if (fs::exists(goose, ec)) {
      const std::string pin =
          options.goose_sha256.empty() ? core::expected_goose_sha256() : options.goose_sha256;
      if (auto checked = pm::verify_goose_hash(goose, pin); !checked)
        return fail(OrchestratorError::start_failed(checked.error().to_string()));
    }
  } else {
    auto config_path = host_process_gateway_config_path(*folder);
    if (!config_path)
      return fail(OrchestratorError::start_failed(
          fmt::format("silo '{}' has unsafe host-process OpenClaw config path", silo)));
    // A file that is missing, too large, not JSON, not an object or without a "gateway" key leaves
    // valid false, so all of these end in the same refusal.
    auto text = read_regular_file_limited(*config_path, GATEWAY_CONFIG_LIMIT);
    bool valid = false;
    if (text)
      if (auto doc = base::json::parse(*text); doc && doc->is_object() && doc->contains("gateway"))
        valid = true;
    if (!valid)
      return fail(OrchestratorError::start_failed(
          fmt::format("silo '{}' has no valid gateway configuration at {} — cannot start", silo,
                      base::text::decode_utf8_lossy(config_path->native()))));
    struct stat st {};
    // Clears the write bits for everyone and keeps the other permission bits. A file with mode
    // 0644 becomes 0444, and 0600 becomes 0400; the 07777 mask drops the file type that st_mode
    // also carries. The result is ignored, so a failed chmod does not stop the start.
    if (::stat(config_path->c_str(), &st) == 0)
      (void)::chmod(config_path->c_str(), st.st_mode & ~static_cast<mode_t>(0222) & 07777);
  }

  // The marker is ensured before it is read, so the posture used for wrapping comes from the
  // host's marker.
  ensure_sandbox_posture_marker(data_dir, *folder);
  const auto posture = read_sandbox_posture(data_dir, *folder);
  if (posture == core::SandboxPosture::Off)
    log::warn(TARGET, "silo '{}' starting UNSANDBOXED — host-owned sandbox-posture marker is 'off'",
              silo);
  // The configuration is moved into the wrapper, so from here on only wrapped may be used.
  auto wrapped = wrap_sandbox(std::move(*config), posture, data_dir, silo, options.sandbox);
  if (!wrapped) return fail(wrapped.error());
  // Port 0 stands for "no port assigned". Both the health probes and the saved record need the
  // real one, so this is refused before the spawn.
  if (wrapped->port == 0)
    return fail(OrchestratorError::no_runtime(
        fmt::format("silo '{}' has no trusted-port marker — refusing to start without "
                    "orchestrator-assigned port",
                    silo)));

  auto spawned = pm::spawn_from_config(*wrapped);
  if (!spawned) return fail(OrchestratorError::runtime(spawned.error().to_string()));
  auto& child = *spawned->child;
  // The capture takes over both pipe ends. Someone has to read them, because a child writing to a
  // full pipe blocks.
  if (child.stdout_pipe())
    pm::start_log_capture(executor, silo, child.take_stdout(), child.take_stderr(),
                          data_dir / "logs" / silo);

  auto conn = pm::open_process_db(sup.db_path());
  // The child is already running but no row names it, so returning without killing it would leave
  // a process that stop cannot find.
  if (!conn) {
    kill_child(child);
    return fail(OrchestratorError::start_failed(
        fmt::format("db open failed after spawn — killed child: {}", conn.error().to_string())));
  }
  // Pid and birth time together identify the process; later checks compare both, so a reused pid
  // is not mistaken for this child.
  pm::ProcessRecord record{silo,          spawned->pid, spawned->birth_time, pm::boot_time_secs(),
                           wrapped->port, *wrapped,     options.clock->now()};
  if (auto saved = pm::save_process_record(*conn, record); !saved) {
    kill_child(child);
    return fail(OrchestratorError::start_failed(
        fmt::format("db save failed after spawn — killed child: {}", saved.error().to_string())));
  }
  return {std::nullopt, false,
          Launched{std::move(*wrapped), std::move(*spawned), std::move(*marker_dir),
                   std::move(*envelope)}};
}

}  // namespace

// Returns empty when the start is proven and otherwise the reason it failed. An answer on the port
// does not show that this child gave it, so the child is checked for exit before the probe and
// again after it. The child is only polled here; ending it after a failure is left to the caller.
base::Awaitable<std::optional<std::string>> prove_started(
    std::shared_ptr<base::process::Child> child, std::uint16_t port, core::SupervisorProbe strategy,
    std::optional<std::string> secret, std::uint64_t budget_secs,
    std::shared_ptr<base::time::Clock> clock) {
  auto first = exited(*child);
  if (!first) co_return fmt::format("process liveness check failed: {}", first.error());
  if (*first) co_return fmt::format("process exited before gateway health passed ({})", **first);

  if (strategy == core::SupervisorProbe::HealthJson) {
    // In this branch the child is not watched while the wait runs. If it dies meanwhile, that
    // shows up as a failed health wait or in the check after it.
    auto waiting = pm::wait_for_health_json(port, "/health", budget_secs, clock);
    auto healthy = co_await std::move(waiting);
    if (!healthy)
      co_return fmt::format("gateway health did not pass: {}", healthy.error().to_string());
  } else {
    // Checked before the probe task is created, so a missing secret fails at once instead of using
    // up the budget.
    if (!secret)
      co_return std::string(
          "ACP identity probing requires the per-silo secret, which was not supplied");
    // The probe runs as its own task; this one watches the child every tick meanwhile, so an
    // agent that dies during probing is seen at once rather than at the probe's deadline.
    struct Shared {
      std::mutex mutex;
      std::optional<std::expected<void, pm::HealthProbeError>> result;
    };
    // Shared ownership is needed because this coroutine can return early when the child dies,
    // while the detached probe goes on and still writes its result.
    auto shared = std::make_shared<Shared>();
    // The lambda captures nothing and gets everything as parameters. Those are copied into the
    // coroutine frame, whereas captures would live only as long as the lambda object, which the
    // detached task can outlast.
    auto probe = [](std::shared_ptr<Shared> out, std::uint16_t p, std::string s,
                    std::uint64_t budget,
                    std::shared_ptr<base::time::Clock> probe_clock) -> base::Awaitable<void> {
      auto probing = pm::probe_acp_identity(p, "/acp", std::move(s), budget, probe_clock);
      auto r = co_await std::move(probing);
      std::lock_guard lock(out->mutex);
      out->result = std::move(r);
    };
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, probe(shared, port, *secret, budget_secs, clock),
                          boost::asio::detached);
    for (;;) {
      {
        // The inner scope releases the mutex before the sleep. Held across the suspension, it
        // would block the probe from storing its result.
        std::lock_guard lock(shared->mutex);
        if (shared->result) break;
      }
      co_await clock->sleep_for(LIVENESS_TICK);
      {
        std::lock_guard lock(shared->mutex);
        // Looking again after the sleep lets a probe that finished during the tick win over the
        // exit check, so a child that died just after answering is reported by the post-health
        // check below.
        if (shared->result) break;
      }
      auto during = exited(*child);
      if (!during)
        co_return fmt::format("liveness check during ACP probing failed: {}", during.error());
      if (*during) co_return fmt::format("process exited during ACP probing ({})", **during);
    }
    std::lock_guard lock(shared->mutex);
    if (!*shared->result)
      co_return fmt::format("ACP identity did not pass: {}", shared->result->error().to_string());
  }

  auto after = exited(*child);
  if (!after) co_return fmt::format("post-health liveness check failed: {}", after.error());
  if (*after)
    co_return fmt::format("process exited immediately after gateway health ({})", **after);
  co_return std::nullopt;
}

// Turns one probe into the status to publish. It says nothing about which process answered;
// spawn_status_probe checks that before sending. A missing ACP secret is treated like a failed
// probe and gives Failed, not an exception.
base::Awaitable<SiloStatus> probe_status(std::string silo, std::uint16_t port,
                                         core::SupervisorProbe strategy,
                                         std::optional<std::string> secret,
                                         std::uint64_t budget_secs,
                                         std::shared_ptr<base::time::Clock> clock) {
  std::expected<void, pm::HealthProbeError> outcome;
  std::string path;
  if (strategy == core::SupervisorProbe::HealthJson) {
    path = "/health";
    auto waiting = pm::wait_for_health_json(port, path, budget_secs, clock);
    outcome = co_await std::move(waiting);
  } else {
    path = "/acp";
    if (!secret) {
      outcome = std::unexpected(pm::HealthProbeError::invalid_response(
          "ACP silo has no secret for the background status probe"));
    } else {
      auto probing = pm::probe_acp_identity(port, path, *secret, budget_secs, clock);
      outcome = co_await std::move(probing);
    }
  }
  if (outcome) {
    log::info(TARGET, "health probe passed for silo '{}' on port {}{}", silo, port, path);
    co_return SiloStatus{SiloStatus::Running{}};
  }
  const std::string text = outcome.error().to_string();
  log::error(TARGET, "health probe failed for silo '{}': {} — transitioning to Failed", silo, text);
  // The prefix is the same for every probe error; the text after it tells a timeout from an
  // invalid answer.
  co_return SiloStatus{SiloStatus::Failed{"HealthTimeout: " + text}};
}

std::shared_ptr<ProcessSupervisor> ProcessSupervisor::create(boost::asio::any_io_executor executor,
                                                             fs::path data_dir,
                                                             fs::path workspace_dir,
                                                             std::shared_ptr<void> observability,
                                                             SupervisorOptions options) {
  // The sandbox relay shares this executor unless the caller supplied one. The copy has to be
  // taken before executor is moved in the next statement.
  if (!options.sandbox.relay_executor) options.sandbox.relay_executor = executor;
  return std::shared_ptr<ProcessSupervisor>(
      new ProcessSupervisor(std::move(executor), std::move(data_dir), std::move(workspace_dir),
                            std::move(observability), std::move(options)));
}

// Runs a coroutine on the executor and blocks the calling thread until its value arrives. It must
// not be called from a thread the executor needs for that work: if its only thread waits here, the
// coroutine never gets to run. The task holds the promise by reference, which is valid because
// get() keeps this frame alive until the value is set.
template <class T>
T ProcessSupervisor::wait_here(base::Awaitable<T> a) {
  std::promise<T> promise;
  auto future = promise.get_future();
  auto task = [](base::Awaitable<T> inner, std::promise<T>& p) -> base::Awaitable<void> {
    p.set_value(co_await std::move(inner));
  };
  boost::asio::co_spawn(executor_, task(std::move(a), promise), boost::asio::detached);
  return future.get();
}

// Builds the callback through which the exit monitor asks for a pause after a crash loop, or
// returns null when there is no orchestrator channel.
pm::PauseNotifier ProcessSupervisor::pause_notifier() {
  auto tx = value_.get_orch_tx();
  if (!tx) return nullptr;
  auto executor = executor_;
  return std::make_shared<std::function<void(const std::string&, std::uint32_t, std::uint64_t)>>(
      [tx = std::move(*tx), executor](const std::string& silo, std::uint32_t count,
                                      std::uint64_t window) {
        // Sending may suspend but the callback is an ordinary function, so the send runs as a
        // detached task. It owns its copies of the sender and the command, and the callback
        // returns without waiting.
        auto send = [](OrchestratorSender sender,
                       OrchestratorCommand command) -> base::Awaitable<void> {
          (void)co_await sender.send(std::move(command));  // a closed queue drops it
        };
        OrchestratorCommand command =
            cmd::PauseSilo{core::SiloId(silo), PauseReason{PauseReason::CrashLoop{count, window}}};
        boost::asio::co_spawn(executor, send(tx, std::move(command)), boost::asio::detached);
      });
}

// Starts the probe and returns at once; the outcome reaches the orchestrator as a SetSiloStatus
// command. The task gets copies of all it needs and does not touch this object, so it may outlive
// the supervisor.
void ProcessSupervisor::spawn_status_probe(std::string silo, std::uint16_t port,
                                           core::SupervisorProbe strategy,
                                           std::optional<std::string> secret, std::uint32_t pid) {
  auto task = [](std::string name, std::uint16_t p, core::SupervisorProbe s,
                 std::optional<std::string> key, std::uint32_t probed, std::uint64_t budget,
                 std::shared_ptr<base::time::Clock> clock, fs::path db,
                 std::optional<OrchestratorSender> tx) -> base::Awaitable<void> {
    auto probing = probe_status(name, p, s, std::move(key), budget, std::move(clock));
    SiloStatus status = co_await std::move(probing);
    // Without a channel the probe still ran and logged its outcome, but there is nobody to tell.
    if (!tx) co_return;
    // A stop or a new start may have happened meanwhile: the verdict is only about the probed
    // process, so it is sent only while the record still names it.
    auto check = [db, name, probed] { return record_names(db, name, probed); };
    if (!co_await base::blocking(std::move(check))) {
      log::debug(TARGET, "silo '{}' pid {} is no longer recorded — dropping its probe result", name,
                 probed);
      co_return;
    }
    OrchestratorCommand command = cmd::SetSiloStatus{core::SiloId(name), std::move(status)};
    (void)co_await tx->send(std::move(command));
  };
  boost::asio::co_spawn(
      executor_,
      task(std::move(silo), port, strategy, std::move(secret), pid, value_.probe_budget_secs(),
           options_.clock, value_.db_path(), value_.get_orch_tx()),
      boost::asio::detached);
}

// Carries a start from preparation to a supervised process. Once a child exists, each step puts
// its error text in failure and later steps are skipped when it is set, so there is one cleanup
// path for a missing row, a failed proof and a failed recording. Success means the child was
// proven, its readiness recorded and its monitor started; the status probe is still running.
base::Awaitable<StartResult> ProcessSupervisor::start_async(std::string silo,
                                                            InferencePath inference) {
  // Keeps the supervisor alive across the suspensions below, which use its members.
  auto self = shared_from_this();
  auto prepare = [self, silo, inference] {
    return prepare_and_spawn(self->value_, self->options_, self->executor_, silo, inference);
  };
  Prepared prepared = co_await base::blocking(std::move(prepare));
  if (prepared.error) co_return std::unexpected(std::move(*prepared.error));
  if (prepared.already_running) co_return StartResult{};
  Launched launched = std::move(*prepared.launched);
  const std::uint32_t pid = launched.process.pid;
  const std::uint64_t birth = launched.process.birth_time;
  const auto secret = secret_of(launched.config);
  const fs::path db = value_.db_path();

  // The row is confirmed to name this pid before time is spent on probing.
  auto verify = [db, silo, pid] { return pm::verify_start_record(db, silo, pid); };
  std::optional<std::string> failure = co_await base::blocking(std::move(verify));
  if (!failure) {
    auto proving =
        prove_started(launched.process.child, launched.config.port, launched.config.probe_strategy,
                      secret, value_.probe_budget_secs(), options_.clock);
    failure = co_await std::move(proving);
  }
  if (!failure) {
    // Capturing launched by reference is fine because the work is awaited right below, while this
    // frame still holds it. Sandbox readiness comes first, so settings are not marked active when
    // it cannot be recorded.
    auto record = [db, &launched, pid, birth]() -> std::optional<std::string> {
      if (auto r = record_sandbox_readiness(db, launched.config, pid, birth); !r)
        return fmt::format("cannot record sandbox readiness: {}", r.error());
      if (launched.envelope)
        if (auto r = core::agent_settings::record_active(launched.marker_dir, *launched.envelope);
            !r)
          return fmt::format("cannot record active settings: {}", r.error());
      return std::nullopt;
    };
    failure = co_await base::blocking(std::move(record));
  }

  if (failure) {
    // The row goes first and is matched by pid, so a newer start of the same silo keeps its own.
    auto remove = [db, silo, pid] { pm::remove_failed_start_record(db, silo, pid); };
    co_await base::blocking(std::move(remove));
    if (pm::verify_process(pid, birth)) {
      // A child that has exited but was not collected stays a zombie, and its group still answers
      // kill with signal 0. Collecting it on every poll lets terminate_process_group see the group
      // vanish instead of waiting out the full 5 s phase.
      auto reap_zombie = [child = launched.process.child] { (void)child->try_wait(); };
      auto terminating = terminate_process_group(pid, options_.clock, reap_zombie);
      co_await std::move(terminating);
      if (pm::process_is_live(pid))
        log::error(TARGET, "failed start of silo '{}' left pid {} running", silo, pid);
    }
    // Last resort for a child not collected so far: poll once, and if it is still running, kill it
    // and wait. An already known exit status means there is nothing left to do.
    auto reap = [child = launched.process.child] {
      if (!child->status()) {
        auto polled = child->try_wait();
        if (polled && !*polled) kill_child(*child);
      }
    };
    co_await base::blocking(std::move(reap));
    co_return std::unexpected(OrchestratorError::start_failed(fmt::format(
        "StartProofFailed: silo '{}' failed host-process start proof: {}", silo, *failure)));
  }

  // The monitor starts only after the proof, so a child ended by the cleanup above has no monitor
  // that could take its death for a crash.
  pm::ExitMonitorArgs monitor;
  monitor.silo_id = silo;
  monitor.stdin_pipe = launched.process.child->take_stdin();
  monitor.process = launched.process;
  // A copy, not a move, since the status probe below still reads the port and the strategy.
  monitor.config = launched.config;
  monitor.db_path = db;
  monitor.tracker = pm::RestartTracker{};
  monitor.tracker.clock = options_.clock;
  monitor.pause_notifier = pause_notifier();
  monitor.telemetry = value_.telemetry_tx();
  pm::start_exit_monitor(executor_, std::move(monitor));
  spawn_status_probe(silo, launched.config.port, launched.config.probe_strategy, secret, pid);
  co_return StartResult{};
}

base::Awaitable<StartResult> ProcessSupervisor::stop_async(std::string silo) {
  auto stopping = stop_silo_process(value_.db_path(), std::move(silo), options_.clock);
  co_return co_await std::move(stopping);
}

// Returns true when the process is still alive, so true is the failure case for callers.
base::Awaitable<bool> ProcessSupervisor::terminate_group_async(int pid) {
  if (pid < 0) co_return true;  // never a process a silo runs as; refuse like pid 0 and 1
  auto terminating = terminate_process_group(static_cast<std::uint32_t>(pid), options_.clock);
  co_return co_await std::move(terminating) == TerminateOutcome::StillAlive;
}

// The synchronous forms go through wait_here and share its rule about the calling thread.
StartResult ProcessSupervisor::start(const std::string& silo, const InferencePath& inference) {
  return wait_here(start_async(silo, inference));
}

StartResult ProcessSupervisor::stop(const std::string& silo) {
  return wait_here(stop_async(silo));
}

bool ProcessSupervisor::terminate_group(int pid) {
  return wait_here(terminate_group_async(pid));
}

std::expected<std::vector<SupervisedInstance>, std::string> ProcessSupervisor::discover(
    const std::set<std::string>& recent) {
  std::set<std::string, std::less<>> names(recent.begin(), recent.end());
  auto found = value_.discover_instances(names, resolver_for(value_.workspace_dir()));
  if (!found) return std::unexpected(found.error().to_string());
  std::vector<SupervisedInstance> out;
  for (auto& inst : *found) {
    SupervisedInstance s;
    s.silo = inst.silo_id;
    s.live = inst.healthy;
    s.addr = inst.addr;
    // The pid is passed on only if it may be signalled, so a caller can hand it to
    // terminate_group; otherwise the field keeps its default.
    if (inst.pid && pm::is_signalable_pid(*inst.pid)) s.pid = static_cast<int>(*inst.pid);
    out.push_back(std::move(s));
  }
  return out;
}

// Deletes by silo name alone and signals nothing. To end a process use stop, which also checks the
// pid and the birth time.
std::expected<void, std::string> ProcessSupervisor::remove_record(const std::string& silo) {
  auto conn = pm::open_process_db(value_.db_path());
  if (!conn) return std::unexpected(conn.error().to_string());
  if (auto r = pm::remove_process_record(*conn, silo); !r)
    return std::unexpected(r.error().to_string());
  return {};
}

// Works in two passes: first the processes that database rows name, then agent processes found in
// the process table that no row names. Each kill waits for its outcome before the next, up to
// about 7 s, so three processes that resist both signals take around 21 s. It blocks through
// terminate_group, so the executor must already be running on another thread.
void ProcessSupervisor::reap_boot_orphans() {
  const std::set<std::string, std::less<>> none;
  // The reduced cleanup for when discovery fails or the rows cannot be read. Its own failure is
  // only logged, so boot continues.
  auto locks_only = [&] {
    if (auto r = value_.reap_orphan_locks(none, none); !r)
      log::warn(ACTOR_TARGET, "boot reap of orphan locks failed: {}", r.error().to_string());
  };
  // Only a failure matters here and the list itself is not used. The reap still goes on to the
  // database afterwards.
  if (auto found = value_.discover_instances(none, resolver_for(value_.workspace_dir())); !found) {
    log::warn(ACTOR_TARGET, "boot reap discovery failed: {}", found.error().to_string());
    locks_only();
  }
  auto conn = pm::open_process_db(value_.db_path());
  if (!conn) return locks_only();
  auto records = pm::load_process_records(*conn);
  if (!records) return locks_only();
  // Rows whose recipe no longer parses are reaped like the others.
  if (auto identities = pm::load_process_identities(value_.db_path()))
    for (const auto& id : *identities)
      if (std::none_of(records->begin(), records->end(),
                       [&](const pm::ProcessRecord& r) { return r.silo_id == id.silo_id; })) {
        pm::ProcessRecord unreadable;
        unreadable.silo_id = id.silo_id;
        unreadable.pid = id.pid;
        unreadable.birth_time = id.birth_time;
        unreadable.boot_time = id.boot_time;
        records->push_back(std::move(unreadable));
      }
  std::set<std::uint32_t> recorded;
  for (const auto& r : *records) {
    // Noted before the verification, so the second pass skips every pid a row names, including
    // those of stale rows.
    recorded.insert(r.pid);
    // A pid that no longer matches its birth time may belong to an unrelated process and is not
    // signalled.
    if (!pm::verify_process(r.pid, r.birth_time)) continue;
    log::info(ACTOR_TARGET, "killing orphaned host process for '{}' (pid={}) from previous session",
              r.silo_id, r.pid);
    if (terminate_group(static_cast<int>(r.pid)))
      log::error(ACTOR_TARGET, "orphaned host process for '{}' (pid={}) survived boot reaping",
                 r.silo_id, r.pid);
    // The row is removed after the kill, so if this session ends in between, the next boot still
    // finds it.
    if (auto removed = pm::remove_process_record(*conn, r.silo_id); !removed)
      log::error(ACTOR_TARGET, "failed to remove orphan record for '{}': {}", r.silo_id,
                 removed.error().to_string());
  }

  const fs::path root = pm::orphan_reap_footprint_root(value_.workspace_dir());
  auto pids = base::proc::list_pids();
  if (!pids) return;
  for (pid_t pid : *pids) {
    const auto upid = static_cast<std::uint32_t>(pid);
    // Leaves out this process itself and the pids already handled by the first pass before
    // anything more is read about them.
    if (!pm::is_signalable_pid(upid) || pid == ::getpid() || recorded.contains(upid)) continue;
    auto name = base::proc::comm(pid);
    if (!name || !pm::is_agent_process_name(*name)) continue;
    auto parent = base::proc::ppid(pid);
    // Stays empty when the parent cannot be read, and the verdict is made with that gap instead of
    // an assumed value.
    std::optional<std::uint32_t> ppid;
    bool subreaper = false;
    if (parent) {
      ppid = static_cast<std::uint32_t>(*parent);
      // A desktop session re-parents orphans to the user's service manager, not to init.
      if (*parent > 1)
        if (auto pname = base::proc::comm(*parent); pname && *pname == "systemd") subreaper = true;
    }
    auto cwd = base::proc::cwd(pid);
    // An unreadable working directory is passed on as empty, and the log line below shows it as
    // "?".
    std::optional<fs::path> working = cwd ? std::optional<fs::path>(*cwd) : std::nullopt;
    const std::string shown = base::text::decode_utf8_lossy(*name);
    // The verdict weighs the raw name, the parent and the working directory against root. Only
    // Kill leads to a signal; the lossy copy of the name is for the log alone.
    switch (pm::untracked_orphan_verdict(*name, ppid, subreaper, working, root)) {
      case pm::OrphanVerdict::NotOurs:
        break;
      case pm::OrphanVerdict::LeaveAlone:
        log::debug(ACTOR_TARGET,
                   "leaving reparented '{}' (pid={}) alone — cwd {} is outside this app's "
                   "footprint {}",
                   shown, pid, working ? working->string() : "?", root.string());
        break;
      case pm::OrphanVerdict::Kill:
        log::info(ACTOR_TARGET, "killing untracked orphan '{}' (pid={}, ppid={})", shown, pid,
                  ppid.value_or(1));
        // The pid doubles as the group id here. If the orphan leads no group, SIGTERM to the group
        // misses it, and the direct SIGKILL after the 5 s phase is what ends it.
        if (terminate_group(pid))
          log::error(ACTOR_TARGET, "untracked orphan '{}' (pid={}) survived reaping", shown, pid);
        break;
    }
  }
}

}  // namespace taluvo::orchestrator
