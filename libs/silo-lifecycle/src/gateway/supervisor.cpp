/*
 * Runs agentgateway as a child process and keeps it running. The task first stops a child left by
 * an earlier run, then picks ports, writes the config, spawns the child and waits for readiness
 * before the ports are published. After that it races cancellation, child exit, restart wakeups
 * and health ticks, and answers failures with growing delays until too many fall within the crash
 * window. The reload slot ties the config to the secrets in the child's environment. The internal
 * MCP server is stopped last, after supervision has ended.
 */
#include "taluvo/silo_lifecycle/gateway/supervisor.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <system_error>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/proc.hpp"
#include "taluvo/base/process_async.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/silo_lifecycle/gateway/port_files.hpp"

extern char** environ;

namespace taluvo::silo_lifecycle::gateway {

namespace log = base::log;
namespace asio = boost::asio;
using base::Awaitable;
using base::CancellationToken;
using Value = base::json::Value;

namespace {

// Takes the clock by value so that the coroutine frame keeps it alive while it races others in
// first_of. The token and notify wrappers below do the same with their handles.
Awaitable<void> sleep_until(std::shared_ptr<base::time::Clock> clock, base::time::SteadyTime t) {
  co_await clock->sleep_until(t);
}

Awaitable<void> wait_token(CancellationToken token) {
  co_await token.cancelled();
}

Awaitable<void> wait_notify(base::Notify n) {
  co_await n.notified();
}

// Gives texts such as "exit status: 1" for a normal exit or "signal: 9" for a killed process.
std::string exit_text(const base::process::ExitStatus& status) {
  if (auto code = status.code()) return "exit status: " + std::to_string(*code);
  if (auto sig = status.signal()) return "signal: " + std::to_string(*sig);
  return "exit status: unknown";
}

Awaitable<void> await_exit(std::shared_ptr<base::process::Child> child, CancellationToken exited,
                           std::shared_ptr<std::string> text) {
  auto status = co_await base::process::wait_async(child);
  *text = status ? exit_text(*status) : status.error().to_string();
  // Must come after the text is written: those who wait on exited read exit_text straight
  // afterwards.
  exited.cancel();
}

// Watches the child's exit once, on the blocking pool, and cancels `exited` when it comes.
void watch_exit(asio::any_io_executor ex, RunningGateway& g) {
  asio::co_spawn(ex, await_exit(g.child, g.exited, g.exit_text), asio::detached);
}

// Whether the process was gone within `bound`, looking every 10 ms.
Awaitable<bool> wait_gone(std::shared_ptr<base::time::Clock> clock, pid_t pid, Duration bound) {
  const auto until = clock->steady_now() + bound;
  // Liveness is looked at before the time, so even a bound of zero gets one look, and a process
  // that goes during the last sleep still counts as gone.
  while (base::proc::process_is_live(pid)) {
    if (clock->steady_now() >= until) co_return false;
    co_await clock->sleep_for(std::chrono::milliseconds(10));
  }
  co_return true;
}

// Copies this process's environment and adds the backend secret and the gateway secrets. Inherited
// entries with those names are left out first, so a stale outer value cannot stand beside the new
// one.
std::vector<std::pair<std::string, std::string>> child_environment(const std::string& secret,
                                                                   const SecretMap& secrets) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    // Inherited values for these three names are kept from the child, so they cannot compete with
    // what the config file says.
    if (name == "ADMIN_ADDR" || name == "STATS_ADDR" || name == "READINESS_ADDR") continue;
    if (name == kBackendSecretEnv || secrets.contains(name)) continue;
    env.emplace_back(std::move(name), std::string(entry.substr(eq + 1)));
  }
  env.emplace_back(std::string(kBackendSecretEnv), secret);
  for (const auto& [k, v] : secrets) env.emplace_back(k, v);
  return env;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// Prints whole seconds as such and other values in milliseconds: 2000 ms gives "2s", 1500 ms gives
// "1500ms". Fractions of a millisecond are cut off.
std::string format_duration(Duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// ----- pid record ----------------------------------------------------------------------------

fs::path pidfile_path(const fs::path& data_dir) {
  return gateway_dir(data_dir) / "agentgateway.pid";
}

std::string GatewayPidRecord::to_json() const {
  Value v = Value::object();
  v["pid"] = pid;
  // JSON strings must be valid UTF-8, while a path may hold other bytes, so those are replaced.
  v["config_path"] = base::text::decode_utf8_lossy(config_path);
  return v.dump();
}

// Returns nullopt for broken JSON, missing fields, wrong types, and negative or fractional pids. A
// value above 4294967295 is refused before the narrowing cast could turn it into some other pid.
std::optional<GatewayPidRecord> GatewayPidRecord::from_json(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto pid = parsed->find("pid");
  auto path = parsed->find("config_path");
  if (pid == parsed->end() || path == parsed->end()) return std::nullopt;
  if (!pid->is_number_unsigned() || !path->is_string()) return std::nullopt;
  auto value = pid->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return GatewayPidRecord{static_cast<std::uint32_t>(value), path->get<std::string>()};
}

// ----- supervisor ----------------------------------------------------------------------------

AgentgatewaySupervisor::AgentgatewaySupervisor(fs::path data_dir, fs::path executable,
                                               ClientPortPlan plan, std::uint16_t internal_mcp_port,
                                               std::string secret, std::string host_key_hash,
                                               SupervisorTimings timings)
    : data_dir_(std::move(data_dir)),
      executable_(std::move(executable)),
      secret_(std::move(secret)),
      host_key_hash_(std::move(host_key_hash)),
      plan_(std::move(plan)),
      timings_(std::move(timings)),
      slot_(std::make_shared<GatewayReloadSlot>()),
      store_(std::make_shared<core::mcp_secrets::KeychainMcpSecretStore>(data_dir_.string())),
      internal_mcp_port_(internal_mcp_port) {
  // The private slot and the default store make the supervisor usable without the with_ calls,
  // which replace them. Installing the slot works here because make_shared already owns it.
  if (!timings_.clock) timings_.clock = base::time::system_clock();
  slot_->install_on_registry(gateway_caller_keys());
}

// A null slot keeps the present one. Otherwise the registry callback is pointed at the new slot
// before the old one is let go.
AgentgatewaySupervisor AgentgatewaySupervisor::with_reload_slot(
    std::shared_ptr<GatewayReloadSlot> slot) && {
  if (slot) {
    slot->install_on_registry(gateway_caller_keys());
    slot_ = std::move(slot);
  }
  return std::move(*this);
}

AgentgatewaySupervisor AgentgatewaySupervisor::with_secret_store(
    std::shared_ptr<core::mcp_secrets::McpSecretStore> store) && {
  if (store) store_ = std::move(store);
  return std::move(*this);
}

// Does not render anything itself: it activates the slot and syncs the registry, whose callback
// writes the file. Activation has to come first, because an inactive slot makes that callback do
// nothing.
GatewayResult<fs::path> AgentgatewaySupervisor::write_initial_config(std::uint16_t client_port,
                                                                     std::uint16_t llm_port,
                                                                     std::uint16_t stats_port,
                                                                     std::uint16_t readiness_port) {
  slot_->activate(ActiveGatewayConfig{data_dir_, std::string(kBackendSecretEnv), host_key_hash_,
                                      llm_port, client_port, internal_mcp_port_, stats_port,
                                      readiness_port});
  auto keys = slot_->caller_keys();
  if (keys) {
    if (auto synced = keys->sync_on_change(); !synced)
      return std::unexpected(GatewayError::config_write(synced.error()));
  }
  // The slot is reachable from outside, so it may have been deactivated since; the child must not
  // be started on a config that is no longer active.
  auto path = slot_->config_path();
  if (!path) return std::unexpected(GatewayError::config_write("gateway reload slot deactivated"));
  return *path;
}

// Doubles the base per attempt up to the cap. With a base of 1 s and a cap of 30 s, attempts 1, 2
// and 3 wait 1, 2 and 4 s, and attempt 6 waits 30 s instead of 32.
Duration AgentgatewaySupervisor::backoff(std::uint32_t attempt) const {
  if (attempt <= 1) return std::min(timings_.backoff_base, timings_.backoff_cap);
  const std::uint64_t shift = attempt - 1;
  // Shifting a 64-bit value by 64 or more is undefined, so from 32 on the multiplier is pinned to
  // the 32-bit maximum.
  const std::uint64_t multiplier =
      shift >= 32 ? std::numeric_limits<std::uint32_t>::max()
                  : std::min<std::uint64_t>(std::uint64_t{1} << shift,
                                            std::numeric_limits<std::uint32_t>::max());
  const auto base = timings_.backoff_base.count();
  // Dividing the maximum by the base tests for overflow without causing one. A product that would
  // not fit is beyond the cap anyway.
  if (base != 0 &&
      multiplier > static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / base))
    return timings_.backoff_cap;
  return std::min(Duration(base * static_cast<Duration::rep>(multiplier)), timings_.backoff_cap);
}

// Used between a failure and the next start. The remembered port numbers stay, so the next spawn
// can ask for the former LLM port again.
void AgentgatewaySupervisor::unpublish() {
  slot_->deactivate();
  clear_gateway_ports(data_dir_, serves_mcp_port_);
  remove_quietly(pidfile_path(data_dir_));
}

// The final clean-up. Exchanging the ports with 0 yields what was last published, and files are
// withdrawn only if they still hold those numbers. If no child became ready, both are 0 and the
// port files are left alone.
void AgentgatewaySupervisor::stopped() {
  slot_->deactivate();
  remove_quietly(pidfile_path(data_dir_));
  auto client = current_client_port_->exchange(0);
  auto llm = current_llm_port_->exchange(0);
  withdraw_gateway_ports(data_dir_, serves_mcp_port_, client, llm);
  set_status(GatewayStopped{});
}

// Just a 200 within the timeout counts as ready; a refused connection, a timeout or another status
// gives false. The reply body is capped at 64 KiB.
Awaitable<bool> AgentgatewaySupervisor::probe_readiness(std::uint16_t port, Duration timeout) {
  // Loopback only, so no proxy setting applies.
  net::HttpClient client;
  net::HttpRequest request("GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz/ready");
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  request.connect_timeout = request.total_timeout;
  auto response = co_await client.fetch(std::move(request), 64 * 1024);
  co_return response && response->head.status == 200;
}

// Asks with SIGTERM, waits for the grace period, then sends SIGKILL, and returns once the exit has
// been seen. It depends on watch_exit having been started, since nothing else cancels exited.
Awaitable<void> AgentgatewaySupervisor::stop_gateway_child(RunningGateway& g) {
  if (!g.exited.is_cancelled()) {
    if (g.child->send_signal(SIGTERM)) {
      auto clock = timings_.clock;
      auto grace = sleep_until(clock, clock->steady_now() + timings_.stop_grace);
      auto gone = wait_token(g.exited);
      // Index 0 is the exit, as first_of numbers its arguments in order. A signal that could not
      // be sent skips the grace and goes on to SIGKILL.
      if (co_await base::detail::first_of(std::move(gone), std::move(grace)) == 0) co_return;
    }
    (void)g.child->send_signal(SIGKILL);
  }
  co_await g.exited.cancelled();
}

// One complete start, ending in a ready child, an error or SpawnCancelled. Once the child has its
// exit watch, a failure or cancellation stops it and removes the pid record before returning.
Awaitable<SpawnOutcome> AgentgatewaySupervisor::spawn_gateway(CancellationToken token,
                                                              ClientPortPlan plan) {
  auto client_port = probe_client_port(plan);
  if (!client_port) co_return client_port.error();
  auto aux = allocate_aux_ports(plan);
  if (!aux) co_return aux.error();
  // The last published LLM port is passed along as a hint, 0 before the first successful start.
  auto llm_port = launch_llm_port(plan, current_llm_port_->load());
  if (!llm_port) co_return llm_port.error();
  const auto [stats_port, readiness_port] = *aux;

  auto prepare = [this, client = *client_port, llm = *llm_port, stats = stats_port,
                  ready = readiness_port]() -> GatewayResult<std::pair<fs::path, SecretMap>> {
    // Config, stored hashes and environment secrets come from this one resolution. Resolving
    // separately could start a child whose config refers to secrets that it was not given.
    auto combined = resolve_combined_gateway_state(data_dir_, *store_, known_silos(data_dir_));
    slot_->activate_mcp(store_, combined.mcp.silos, combined.mcp.secrets_hash);
    slot_->activate_llm(combined.llm.targets, combined.llm.handled_silos,
                        combined.llm.secrets_hash);
    auto path = write_initial_config(client, llm, stats, ready);
    if (!path) return std::unexpected(path.error());
    return std::pair{*path, std::move(combined.secrets)};
  };
  auto prepared = co_await base::blocking(std::move(prepare));
  if (!prepared) co_return prepared.error();
  const auto& [config_path, secrets] = *prepared;

  base::process::SpawnOptions options;
  options.program = executable_;
  options.args = {"--file", config_path.string()};
  options.env = child_environment(secret_, secrets);
  options.stdin_mode = base::process::Stdio::Null;
  options.stdout_mode = base::process::Stdio::Inherit;
  options.stderr_mode = base::process::Stdio::Inherit;
  // Dropping the handle kills the process, which covers the early return below, before the exit
  // watch exists.
  options.kill_on_drop = true;
  auto spawned = base::process::spawn(options);
  if (!spawned)
    co_return GatewayError::spawn_failed(executable_.string() + ": " + spawned.error().message());
  RunningGateway g;
  g.child = std::make_shared<base::process::Child>(std::move(*spawned));
  g.exit_text = std::make_shared<std::string>();
  g.client_port = *client_port;
  g.readiness_port = readiness_port;
  if (g.child->pid() <= 0)
    co_return GatewayError::spawn_failed("child exited before reporting a pid");
  g.pid = static_cast<std::uint32_t>(g.child->pid());
  watch_exit(co_await asio::this_coro::executor, g);

  GatewayPidRecord record{g.pid, config_path.string()};
  // Recorded before readiness, so that if this program dies during the wait the next run can still
  // find the child. A child that cannot be recorded is stopped for the same reason.
  auto recorded = base::files::write_file_atomic(pidfile_path(data_dir_), record.to_json());
  if (!recorded) {
    co_await stop_gateway_child(g);
    remove_quietly(pidfile_path(data_dir_));
    co_return GatewayError::spawn_failed("failed to record agentgateway pid " +
                                         std::to_string(g.pid) + ": " + recorded.error().message());
  }

  auto clock = timings_.clock;
  const auto deadline = clock->steady_now() + timings_.readiness_deadline;
  std::optional<GatewayError> failure;
  bool cancelled = false;
  for (;;) {
    // The results are numbered by position: 0 cancelled, 1 exited, 2 poll time reached. The sleep
    // comes before the probe, giving the child one interval to open its port.
    auto which = co_await base::detail::first_of(
        wait_token(token), wait_token(g.exited),
        sleep_until(clock, clock->steady_now() + timings_.readiness_poll));
    if (which == 0) {
      cancelled = true;
      break;
    }
    if (which == 1) {
      failure = GatewayError::spawn_failed("agentgateway exited before readiness: " + *g.exit_text);
      break;
    }
    const auto left = deadline - clock->steady_now();
    // A probe gets 500 ms at most and no more than the time left: with 200 ms to go it gets 200
    // ms. The lower bound keeps an already passed deadline from giving a negative timeout.
    const Duration probe_timeout =
        std::max(Duration::zero(), std::min<Duration>(std::chrono::milliseconds(500), left));
    if (co_await probe_readiness(readiness_port, probe_timeout)) break;
    // Tested after the probe, so a child that becomes ready at the very end is still accepted.
    if (clock->steady_now() >= deadline) {
      failure = GatewayError::readiness_timeout(readiness_port);
      break;
    }
  }
  if (cancelled || failure) {
    co_await stop_gateway_child(g);
    remove_quietly(pidfile_path(data_dir_));
    if (cancelled) co_return SpawnCancelled{};
    co_return *failure;
  }

  // Published after readiness, so a client that reads a port file finds a gateway that has already
  // answered.
  publish_gateway_ports(data_dir_, serves_mcp_port_, g.client_port, *llm_port);
  current_client_port_->store(g.client_port);
  current_llm_port_->store(*llm_port);
  log::info(kSupervisorTarget, "agentgateway ready on 127.0.0.1:{}, LLM on {} (pid {})",
            g.client_port, *llm_port, g.pid);
  set_status(GatewayReady{g.pid, g.client_port, *llm_port, readiness_port});
  co_return g;
}

// Tries the former client port first, so clients that know it can reconnect unchanged. If that
// fails for whatever reason, the original plan is tried; a cancellation is passed on without a
// second try.
Awaitable<SpawnOutcome> AgentgatewaySupervisor::respawn_gateway(CancellationToken token,
                                                                std::uint16_t previous) {
  auto first = co_await spawn_gateway(token, ClientPortPlan::single(previous));
  if (auto* err = std::get_if<GatewayError>(&first)) {
    log::warn(kSupervisorTarget, "agentgateway could not reuse port {}: {}", previous,
              err->to_string());
    co_return co_await spawn_gateway(token, plan_);
  }
  co_return first;
}

// ----- supervision task ----------------------------------------------------------------------

namespace {

enum class Ended { Cancelled, Failed };

// An empty error means that the task was cancelled, a set one that supervision gave up.
struct TaskEnd {
  std::optional<GatewayError> error;
};

// Makes the first start, then alternates between watching a ready child and bringing up its
// successor. It leaves on cancellation, a failed first start or a crash loop. Cancelled ends go
// through stopped(), so no port file or pid record of this run stays behind.
Awaitable<TaskEnd> supervise(AgentgatewaySupervisor& sup, CancellationToken token) {
  const auto& t = sup.timings();
  auto clock = t.clock;
  std::deque<base::time::SteadyTime> failures;

  // First start.
  const int attempts = sup.plan().is_any_port() ? 3 : 1;
  std::optional<RunningGateway> running;
  std::optional<GatewayError> last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto outcome = co_await sup.spawn_gateway(token, sup.plan());
    if (std::holds_alternative<SpawnCancelled>(outcome)) {
      sup.stopped();
      co_return TaskEnd{};
    }
    if (auto* g = std::get_if<RunningGateway>(&outcome)) {
      running = std::move(*g);
      break;
    }
    last = std::get<GatewayError>(outcome);
    if (attempt < attempts)
      log::warn(kSupervisorTarget, "agentgateway start attempt {} failed, retrying: {}", attempt,
                last->to_string());
  }
  // Failed first starts end the task without backoff; restarts with delays are for a gateway that
  // has been ready once.
  if (!running) {
    sup.stopped();
    co_return TaskEnd{last};
  }

  auto wakeup = sup.reload_slot()->restart_wakeup();
  for (;;) {
    // Supervise the ready child.
    const auto started = clock->steady_now();
    auto next_tick = started + t.health_interval;
    std::uint32_t failed = 0;
    std::string failure;
    bool restart_for_secrets = false;
    for (;;) {
      // Positions again decide: 0 cancelled, 1 child exited, 2 restart wakeup, 3 health tick.
      auto which =
          co_await base::detail::first_of(wait_token(token), wait_token(running->exited),
                                          wait_notify(wakeup), sleep_until(clock, next_tick));
      if (which == 0) {
        co_await sup.stop_gateway_child(*running);
        sup.stopped();
        co_return TaskEnd{};
      }
      if (which == 1) {
        failure =
            "agentgateway pid " + std::to_string(running->pid) + " exited: " + *running->exit_text;
        break;
      }
      if (which == 2) {
        // A wakeup may be left over from a change that a newer spawn has already taken in, which
        // clears the flags. The flags decide, not the notification.
        if (!sup.reload_slot()->restart_pending()) continue;
        co_await sup.stop_gateway_child(*running);
        restart_for_secrets = true;
        break;
      }
      // Advancing from the planned time and not from now keeps the ticks from drifting by the
      // length of the probes.
      next_tick += t.health_interval;
      if (co_await sup.probe_readiness(running->readiness_port, t.health_probe_timeout)) {
        failed = 0;
        continue;
      }
      // Counts failures in a row, as a good probe resets the count. With a limit of 3, fail, fail,
      // good, fail leaves it at 1 and the child stays.
      if (++failed >= t.failed_probes) {
        co_await sup.stop_gateway_child(*running);
        failure = "agentgateway on port " + std::to_string(running->client_port) + " failed " +
                  std::to_string(failed) + " consecutive readiness probes";
        break;
      }
    }
    // Kept because running is replaced once a new child is ready, and the retries below still need
    // the old port.
    const auto previous_port = running->client_port;

    // A planned restart is not counted as a crash. Only if its respawn fails does it fall through,
    // with that error, into the failure handling.
    if (restart_for_secrets) {
      log::info(kSupervisorTarget, "agentgateway restarting to load changed gateway secrets");
      sup.set_status(GatewayStarting{});
      auto outcome = co_await sup.respawn_gateway(token, previous_port);
      if (std::holds_alternative<SpawnCancelled>(outcome)) {
        sup.stopped();
        co_return TaskEnd{};
      }
      if (auto* g = std::get_if<RunningGateway>(&outcome)) {
        running = std::move(*g);
        continue;
      }
      failure = std::get<GatewayError>(outcome).to_string();
    }

    // Failure and backoff.
    if (clock->steady_now() - started >= t.stable_run) failures.clear();
    // A run of at least stable_run has just cleared the history, so an occasional crash starts
    // again at the shortest delay. A respawn that fails comes round this loop as one more failure.
    for (;;) {
      sup.unpublish();
      const auto now = clock->steady_now();
      failures.push_back(now);
      while (!failures.empty() && now - failures.front() > t.crash_window) failures.pop_front();
      const auto n = static_cast<std::uint32_t>(
          std::min<std::size_t>(failures.size(), std::numeric_limits<std::uint32_t>::max()));
      // n counts the failures still inside the crash window, this one included. With a limit of 3,
      // the first two lead to delays of backoff(1) and backoff(2), and the third ends the task.
      if (n >= t.crash_loop_failures) {
        log::error(kSupervisorTarget, "agentgateway crash loop after {} attempts: {}", n, failure);
        // stopped() is not called here: unpublish has already cleaned up, and stopped() would
        // replace this status with GatewayStopped.
        sup.set_status(GatewayCrashLooped{n, failure});
        co_return TaskEnd{GatewayError::crash_loop(failure, n)};
      }
      const auto delay = sup.backoff(n);
      log::warn(kSupervisorTarget, "agentgateway restarting in {} (attempt {}): {}",
                format_duration(delay), n, failure);
      sup.set_status(GatewayRestarting{failure, delay, n});
      auto which = co_await base::detail::first_of(wait_token(token),
                                                   sleep_until(clock, clock->steady_now() + delay));
      if (which == 0) {
        sup.stopped();
        co_return TaskEnd{};
      }
      auto outcome = co_await sup.respawn_gateway(token, previous_port);
      if (std::holds_alternative<SpawnCancelled>(outcome)) {
        sup.stopped();
        co_return TaskEnd{};
      }
      if (auto* g = std::get_if<RunningGateway>(&outcome)) {
        running = std::move(*g);
        // Leaves the retry loop; the outer loop then watches the new child with a fresh start time
        // and probe count.
        break;
      }
      failure = std::get<GatewayError>(outcome).to_string();
    }
  }
}

}  // namespace

// The order matters. The orphan goes first because it may still hold ports and its pid record is
// about to be replaced. Old port files are cleared before supervision starts. The internal server
// is cancelled after supervision has ended, so it is not shut down ahead of the child that
// forwards to it.
Awaitable<void> run_gateway_task(std::shared_ptr<AgentgatewaySupervisor> sup,
                                 CancellationToken token, CancellationToken server_token,
                                 ServerDone internal_server) {
  auto orphan =
      stop_orphaned_gateway(sup->data_dir(), sup->timings().stop_grace, sup->timings().clock);
  co_await std::move(orphan);
  clear_gateway_ports(sup->data_dir(), sup->serves_mcp_port());
  auto end = co_await supervise(*sup, token);
  if (end.error)
    log::error(kSupervisorTarget,
               "agentgateway stopped; gateway-on Folders cannot reach the Taluvo MCP: {}",
               end.error->to_string());
  // Needed when supervision gave up by itself, since the parent token is then not cancelled and
  // the wait below would not end.
  server_token.cancel();
  auto done = co_await internal_server.receive();
  if (!done)
    log::error(kSupervisorTarget, "internal MCP HTTP server task failed: {}",
               "the task ended without a result");
  else if (!*done)
    log::error(kSupervisorTarget, "internal MCP HTTP server failed: {}", done->error());
}

// ----- orphans -------------------------------------------------------------------------------

bool runs_with_config(pid_t pid, const fs::path& config_path) {
  // A pid from an old record may by now belong to an unrelated process. A match needs a live
  // process whose arguments hold "--file" followed by this very config path.
  if (!base::proc::process_is_live(pid)) return false;
  auto args = base::proc::cmdline(pid);
  if (!args) return false;
  // Writing the bound as i + 1 < size keeps the look at the next argument in range and copes with
  // an empty list, where size - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < args->size(); ++i) {
    if ((*args)[i] != "--file") continue;
    const auto& next = (*args)[i + 1];
    if (next == config_path.native()) return true;
    if (fs::path(next) == config_path) return true;  // element-wise, as paths
  }
  return false;
}

// Returns true when an orphan was found and signalled, even if it has not vanished after the
// second wait. It can take up to twice the grace: once after SIGTERM and once after SIGKILL.
Awaitable<bool> stop_orphaned_gateway(fs::path data_dir, Duration grace,
                                      std::shared_ptr<base::time::Clock> clock) {
  if (!clock) clock = base::time::system_clock();
  const auto path = pidfile_path(data_dir);
  auto text = base::files::read_small_file(path, 64 * 1024);
  if (!text) co_return false;
  // Removed before it is parsed, so an unreadable or outdated record is not met again on the next
  // start.
  remove_quietly(path);
  auto record = GatewayPidRecord::from_json(*text);
  // Pid 0 must not get through, because kill(0, ...) signals this process's own group.
  if (!record || record->pid == 0) co_return false;
  const auto pid = static_cast<pid_t>(record->pid);
  // A recorded value above the pid_t range turns negative in the cast, and kill treats negative
  // numbers as process groups or broadcasts, hence the test before a signal is sent.
  if (pid <= 0 || !runs_with_config(pid, record->config_path)) co_return false;
  log::warn(kSupervisorTarget, "stopping orphaned agentgateway pid {}", record->pid);
  ::kill(pid, SIGTERM);
  auto first = wait_gone(clock, pid, grace);
  if (co_await std::move(first)) co_return true;
  ::kill(pid, SIGKILL);
  auto second = wait_gone(clock, pid, grace);
  co_await std::move(second);
  co_return true;
}

}  // namespace taluvo::silo_lifecycle::gateway
