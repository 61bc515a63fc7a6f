#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/orchestrator/errors.hpp"
#include "taluvo/orchestrator/inference_path.hpp"

namespace taluvo::orchestrator {

// A host process the supervisor found for a silo.
struct SupervisedInstance {
  std::string silo;
  bool live = false;
  std::optional<std::pair<std::string, std::uint16_t>> addr;  // loopback address and port
  std::optional<int> pid;
};

// The least the orchestrator needs of the process supervisor; the production adapter wraps
// the process manager's supervisor, tests use a fake. Every call may block: the actor runs
// them on the blocking pool.
class SupervisorPort {
 public:
  virtual ~SupervisorPort() = default;
  // Every supervised silo process known to the host; `recent` names silos started moments
  // ago, whose records must not be reaped yet.
  virtual std::expected<std::vector<SupervisedInstance>, std::string> discover(
      const std::set<std::string>& recent) = 0;
  // Stops the silo's process; a silo without a process fails with
  // OrchestratorError::no_active_process.
  virtual std::expected<void, OrchestratorError> stop(const std::string& silo) = 0;
  // Spawns the silo's agent and proves it alive; a silo whose process runs already succeeds.
  virtual std::expected<void, OrchestratorError> start(const std::string& silo,
                                                       const InferencePath& inference) = 0;
  // Replaces the token handed to the reserved system silo at launch. Does not block.
  virtual void set_system_token(std::optional<std::string> token) = 0;
  // Kills what a previous run of the application left behind (recorded and untracked
  // orphans) and clears their records.
  virtual void reap_boot_orphans() = 0;
  // Withdraws the silo's process record so that no exit monitor restarts it.
  virtual std::expected<void, std::string> remove_record(const std::string& silo) = 0;
  // SIGTERM to the process group, a bounded wait, then SIGKILL; true when it survived.
  virtual bool terminate_group(int pid) = 0;

  // The same operations as awaitables; the actor uses these. By default each runs its blocking
  // form on the blocking pool; a supervisor that waits asynchronously (start proof, stop
  // phases) overrides them, so no thread sits in those waits.
  virtual base::Awaitable<std::expected<void, OrchestratorError>> start_async(
      std::string silo, InferencePath inference);
  virtual base::Awaitable<std::expected<void, OrchestratorError>> stop_async(std::string silo);
  virtual base::Awaitable<bool> terminate_group_async(int pid);
};

}  // namespace taluvo::orchestrator
