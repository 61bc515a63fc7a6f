/*
 * Wraps the supervisor's synchronous calls as awaitables by handing each to base::blocking.
 */
#include "taluvo/orchestrator/supervisor_port.hpp"

namespace taluvo::orchestrator {

base::Awaitable<std::expected<void, OrchestratorError>> SupervisorPort::start_async(
    std::string silo, InferencePath inference) {
  // The closure owns its arguments, so they do not depend on the caller's strings, but it holds a
  // plain this: the port must outlive the pending job.
  auto work = [this, silo = std::move(silo), inference = std::move(inference)] {
    return start(silo, inference);
  };
  co_return co_await base::blocking(std::move(work));
}

base::Awaitable<std::expected<void, OrchestratorError>> SupervisorPort::stop_async(
    std::string silo) {
  auto work = [this, silo = std::move(silo)] { return stop(silo); };
  co_return co_await base::blocking(std::move(work));
}

base::Awaitable<bool> SupervisorPort::terminate_group_async(int pid) {
  auto work = [this, pid] { return terminate_group(pid); };
  co_return co_await base::blocking(std::move(work));
}

}  // namespace taluvo::orchestrator
