#pragma once

// The orchestrator's hand on silo host processes: start (launch recipe, sandbox, spawn, record,
// start proof, exit monitor, status probe), stop, discovery and the reaping of what an earlier
// run of the application left behind.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "taluvo/base/channel.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/orchestrator/actor.hpp"
#include "taluvo/orchestrator/commands.hpp"
#include "taluvo/orchestrator/launch.hpp"
#include "taluvo/orchestrator/supervisor_port.hpp"
#include "taluvo/process_manager/process_identity.hpp"
#include "taluvo/process_manager/sandbox.hpp"
#include "taluvo/process_manager/spawn.hpp"
#include "taluvo/process_manager/supervisor.hpp"

namespace taluvo::orchestrator {

using OrchestratorSender = base::Sender<OrchestratorCommand>;

// What the supervisor takes from outside; tests replace each.
struct SupervisorOptions {
  LaunchSeams launch;
  process_manager::sandbox::StrategyOptions sandbox{.landlock = true};
  // Deadlines of the start proof, the stop phases and the health waits.
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  // The pinned digest of the goose binary; empty: the release's own pin.
  std::string goose_sha256;
};

// The start proof of a child the start still owns: nothing, or the failure message.
base::Awaitable<std::optional<std::string>> prove_started(
    std::shared_ptr<base::process::Child> child, std::uint16_t port, core::SupervisorProbe strategy,
    std::optional<std::string> secret, std::uint64_t budget_secs,
    std::shared_ptr<base::time::Clock> clock);

// The background status probe's outcome for one probe run (Running, or Failed
// "HealthTimeout: ...").
base::Awaitable<SiloStatus> probe_status(std::string silo, std::uint16_t port,
                                         core::SupervisorProbe strategy,
                                         std::optional<std::string> secret,
                                         std::uint64_t budget_secs,
                                         std::shared_ptr<base::time::Clock> clock);

class ProcessSupervisor final : public SupervisorPort,
                                public OrchestratorSink,
                                public std::enable_shared_from_this<ProcessSupervisor> {
 public:
  using Value = process_manager::BasicProcessSupervisor<OrchestratorSender>;

  // `executor` runs the exit monitors, log readers and status probes.
  static std::shared_ptr<ProcessSupervisor> create(boost::asio::any_io_executor executor,
                                                   std::filesystem::path data_dir,
                                                   std::filesystem::path workspace_dir,
                                                   std::shared_ptr<void> observability = {},
                                                   SupervisorOptions options = {});

  void set_telemetry_tx(core::TelemetryWriter tx) { value_ = value_.with_telemetry_tx(tx); }
  const Value& value() const noexcept { return value_; }
  const SupervisorOptions& options() const noexcept { return options_; }

  // OrchestratorSink
  void set_orch_tx(OrchestratorSender tx) override { value_.set_orch_tx(std::move(tx)); }

  // SupervisorPort. The blocking forms wait for the awaitable ones on this thread; call them
  // only from the blocking pool.
  std::expected<std::vector<SupervisedInstance>, std::string> discover(
      const std::set<std::string>& recent) override;
  std::expected<void, OrchestratorError> stop(const std::string& silo) override;
  std::expected<void, OrchestratorError> start(const std::string& silo,
                                               const InferencePath& inference) override;
  void set_system_token(std::optional<std::string> token) override {
    value_.set_system_token(std::move(token));
  }
  void reap_boot_orphans() override;
  std::expected<void, std::string> remove_record(const std::string& silo) override;
  bool terminate_group(int pid) override;

  base::Awaitable<std::expected<void, OrchestratorError>> start_async(
      std::string silo, InferencePath inference) override;
  base::Awaitable<std::expected<void, OrchestratorError>> stop_async(std::string silo) override;
  base::Awaitable<bool> terminate_group_async(int pid) override;

 private:
  ProcessSupervisor(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
                    std::filesystem::path workspace_dir, std::shared_ptr<void> observability,
                    SupervisorOptions options)
      : executor_(std::move(executor)),
        value_(std::move(data_dir), std::move(workspace_dir), std::move(observability)),
        options_(std::move(options)) {}

  template <class T>
  T wait_here(base::Awaitable<T> a);
  void spawn_status_probe(std::string silo, std::uint16_t port, core::SupervisorProbe strategy,
                          std::optional<std::string> secret, std::uint32_t pid);
  process_manager::PauseNotifier pause_notifier();

  boost::asio::any_io_executor executor_;
  Value value_;
  SupervisorOptions options_;
};

}  // namespace taluvo::orchestrator
