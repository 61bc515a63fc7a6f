/*
 * Keeps a gateway child process under supervision and tells the rest of the program how it fares.
 * An AgentgatewaySupervisor is set up through its constructor and its rvalue builder calls, then
 * shared by pointer with run_gateway_task. Its spawn calls yield a running child, an error or a
 * cancellation, and its watch channel carries the GatewayStatus to subscribers. Children of an
 * earlier run are handled apart from this, through a record that pairs a process id with a
 * configuration path.
 */
#pragma once

// The agent gateway child of a gateway-mode start: ports, configuration, spawn, readiness,
// health probes, restarts with backoff, restarts for changed secrets and the crash-loop stop;
// and the record through which a later run stops a child this run left behind.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"
#include "taluvo/silo_lifecycle/gateway/config.hpp"
#include "taluvo/silo_lifecycle/gateway/reload.hpp"

namespace taluvo::silo_lifecycle::gateway {

inline constexpr std::string_view kSupervisorTarget =
    "silo_lifecycle::runtime_services::agentgateway::supervisor";

using Duration = std::chrono::steady_clock::duration;

struct SupervisorTimings {
  // With the defaults a start gets about 100 polls: 10 s divided by 100 ms.
  Duration readiness_deadline = std::chrono::seconds(10);
  Duration readiness_poll = std::chrono::milliseconds(100);
  Duration health_interval = std::chrono::seconds(5);
  Duration health_probe_timeout = std::chrono::seconds(1);
  Duration backoff_base = std::chrono::seconds(1);
  Duration backoff_cap = std::chrono::seconds(30);
  Duration stable_run = std::chrono::seconds(60);
  // Tune this together with backoff_cap and crash_loop_failures: five failures have four pauses
  // between them, and four pauses at the 30 s cap already take 120 s, the whole window.
  Duration crash_window = std::chrono::seconds(120);
  Duration stop_grace = std::chrono::seconds(3);
  std::uint32_t failed_probes = 3;
  std::uint32_t crash_loop_failures = 5;
  // Every pause, deadline and tick of the supervision.
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
};

// Carries no data, but still needs its own equality, because comparing two GatewayStatus variants
// requires it of every alternative.
struct GatewayStarting {
  friend bool operator==(const GatewayStarting&, const GatewayStarting&) = default;
};
struct GatewayReady {
  std::uint32_t pid = 0;
  std::uint16_t mcp_port = 0;
  std::uint16_t llm_port = 0;
  std::uint16_t readiness_port = 0;
  friend bool operator==(const GatewayReady&, const GatewayReady&) = default;
};
struct GatewayRestarting {
  std::string last_error;
  // The braces make this zero; a default-initialised chrono duration would otherwise hold an
  // indeterminate value.
  Duration delay{};
  std::uint32_t attempt = 0;
  friend bool operator==(const GatewayRestarting&, const GatewayRestarting&) = default;
};
struct GatewayCrashLooped {
  std::uint32_t failures = 0;
  std::string last_error;
  friend bool operator==(const GatewayCrashLooped&, const GatewayCrashLooped&) = default;
};
struct GatewayStopped {
  friend bool operator==(const GatewayStopped&, const GatewayStopped&) = default;
};
using GatewayStatus = std::variant<GatewayStarting, GatewayReady, GatewayRestarting,
                                   GatewayCrashLooped, GatewayStopped>;

// A started child; the process is killed when the last handle goes while it runs.
struct RunningGateway {
  // Copies of RunningGateway share this handle, so a copy kept by mistake keeps the process alive
  // after its owner has let go.
  std::shared_ptr<base::process::Child> child;
  // Cancelled once the child has exited; `exit_text` then says how.
  base::CancellationToken exited;
  // Shared so that copies made while the child was running also see the text; read it only after
  // `exited` is cancelled.
  std::shared_ptr<std::string> exit_text;
  std::uint32_t pid = 0;
  std::uint16_t client_port = 0;
  std::uint16_t readiness_port = 0;
};

// The process id alone does not identify an orphan, since the system reuses ids; the configuration
// path lets runs_with_config check that the process is still the recorded gateway.
struct GatewayPidRecord {
  std::uint32_t pid = 0;
  std::string config_path;
  std::string to_json() const;
  static std::optional<GatewayPidRecord> from_json(std::string_view text);
};
fs::path pidfile_path(const fs::path& data_dir);

// "Cancelled" or a gateway error.
struct SpawnCancelled {};
using SpawnOutcome = std::variant<RunningGateway, GatewayError, SpawnCancelled>;

class AgentgatewaySupervisor {
 public:
  AgentgatewaySupervisor(fs::path data_dir, fs::path executable, ClientPortPlan plan,
                         std::uint16_t internal_mcp_port, std::string secret,
                         std::string host_key_hash, SupervisorTimings timings);
  // Callable only on an rvalue, and returns the supervisor by value: chain it onto the constructor
  // or assign the result, and do not go on using the object it was called on.
  AgentgatewaySupervisor with_reload_slot(std::shared_ptr<GatewayReloadSlot> slot) &&;
  AgentgatewaySupervisor with_secret_store(
      std::shared_ptr<core::mcp_secrets::McpSecretStore> store) &&;
  // A plain bool without synchronisation, unlike the ports, so set it before other threads can
  // read it.
  void set_serves_mcp_port(bool serves) { serves_mcp_port_ = serves; }
  bool serves_mcp_port() const { return serves_mcp_port_; }

  base::WatchReceiver<GatewayStatus> subscribe() const { return status_.subscribe(); }
  GatewayStatus status() const { return status_.get(); }
  void set_status(GatewayStatus s) { status_.send(std::move(s)); }
  // Reads 0 as long as no client port has been stored.
  std::uint16_t current_client_port() const { return current_client_port_->load(); }

  // Blocking.
  GatewayResult<fs::path> write_initial_config(std::uint16_t client_port, std::uint16_t llm_port,
                                               std::uint16_t stats_port,
                                               std::uint16_t readiness_port);
  // The class keeps no attempt counter; the caller counts and passes the number in.
  Duration backoff(std::uint32_t attempt) const;
  void unpublish();
  void stopped();

  // Cancellation is an outcome of its own, so the caller can tell a requested stop from a failed
  // start.
  base::Awaitable<SpawnOutcome> spawn_gateway(base::CancellationToken token, ClientPortPlan plan);
  base::Awaitable<SpawnOutcome> respawn_gateway(base::CancellationToken token,
                                                std::uint16_t previous_client_port);
  base::Awaitable<bool> probe_readiness(std::uint16_t port, Duration timeout);
  // Takes the child by reference across suspension, so it must outlive the awaited call.
  base::Awaitable<void> stop_gateway_child(RunningGateway& child);

  const fs::path& data_dir() const { return data_dir_; }
  const SupervisorTimings& timings() const { return timings_; }
  const ClientPortPlan& plan() const { return plan_; }
  std::shared_ptr<GatewayReloadSlot> reload_slot() const { return slot_; }

 private:
  fs::path data_dir_;
  fs::path executable_;
  std::string secret_;
  std::string host_key_hash_;
  ClientPortPlan plan_;
  SupervisorTimings timings_;
  std::shared_ptr<GatewayReloadSlot> slot_;
  std::shared_ptr<core::mcp_secrets::McpSecretStore> store_;
  // Starts with a value, so status() and early subscribers have one before the first spawn.
  base::WatchSender<GatewayStatus> status_{GatewayStarting{}};
  std::uint16_t internal_mcp_port_ = 0;
  // Held by pointer because an atomic can be neither moved nor copied, and the builder calls
  // return the supervisor by value.
  std::shared_ptr<std::atomic<std::uint16_t>> current_client_port_ =
      std::make_shared<std::atomic<std::uint16_t>>(0);
  std::shared_ptr<std::atomic<std::uint16_t>> current_llm_port_ =
      std::make_shared<std::atomic<std::uint16_t>>(0);
  bool serves_mcp_port_ = true;
};

// How the internal MCP server's task ended: its error text, if any; a sender dropped without
// an answer is a task that failed.
using ServerDone = base::OneShotReceiver<std::expected<void, std::string>>;

// The supervision task; awaits the internal server after cancelling `server_token` at the end.
base::Awaitable<void> run_gateway_task(std::shared_ptr<AgentgatewaySupervisor> supervisor,
                                       base::CancellationToken token,
                                       base::CancellationToken server_token,
                                       ServerDone internal_server);

// Orphans of an earlier run.
bool runs_with_config(pid_t pid, const fs::path& config_path);
// The record's path depends on the data folder alone, so call this before a new gateway there
// replaces the orphan's record. The path is taken by value so that it lives as long as the
// coroutine.
base::Awaitable<bool> stop_orphaned_gateway(
    fs::path data_dir, Duration grace,
    std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

std::string format_duration(Duration d);

}  // namespace taluvo::silo_lifecycle::gateway
