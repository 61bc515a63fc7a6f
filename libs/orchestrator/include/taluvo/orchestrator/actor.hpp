#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/orchestrator/commands.hpp"
#include "taluvo/orchestrator/handle.hpp"
#include "taluvo/orchestrator/state.hpp"

namespace taluvo::orchestrator {

// A supervisor whose background tasks report to the actor (PauseSilo, SetSiloStatus)
// implements this as well; spawn_orchestrator hands it a sender.
class OrchestratorSink {
 public:
  virtual ~OrchestratorSink() = default;
  virtual void set_orch_tx(base::Sender<OrchestratorCommand> tx) = 0;
};

// The actor task: boot recovery, a first reconcile pass, then one command at a time until
// Shutdown. `orch_tx` is the actor's own sender, which keeps the queue open while it runs.
base::Awaitable<void> run_actor(OrchestratorState state, base::Receiver<OrchestratorCommand> rx,
                                base::Sender<OrchestratorCommand> orch_tx);

// SIGTERM to the process group, then SIGKILL; logs whether it survived.
void stop_pid_on_shutdown(SupervisorPort& supervisor, int pid);

// Creates the command queue and the route table and starts the actor on `runtime`.
// Never fails.
OrchestratorHandle spawn_orchestrator(base::Runtime& runtime,
                                      std::shared_ptr<SupervisorPort> supervisor,
                                      std::filesystem::path workspace_dir,
                                      std::filesystem::path data_dir,
                                      std::optional<core::TelemetryWriter> telemetry_tx);

// As above, with a prepared state (tests set its hooks and time-outs).
OrchestratorHandle spawn_orchestrator(base::Runtime& runtime, OrchestratorState state);

}  // namespace taluvo::orchestrator
