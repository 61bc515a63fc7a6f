#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/orchestrator/errors.hpp"

namespace taluvo::orchestrator {

enum class TerminateOutcome { Stopped, StillAlive };

// SIGTERM to the process group `pid`, up to 5 s for it to go, then SIGKILL to the group and
// the process and up to 2 s more. Waits are asynchronous sleeps.
// Refuses (StillAlive, nothing sent) a pid that no silo can run as: 0, 1, 2^31 and above.
// `on_poll`, when given, runs before every probe of the group: a caller that still owns the
// child reaps it there, since a zombie leader keeps its group answering.
base::Awaitable<TerminateOutcome> terminate_process_group(
    std::uint32_t pid, std::shared_ptr<base::time::Clock> clock = base::time::system_clock(),
    std::function<void()> on_poll = {});

// Withdraws the silo's record from the process database at `db_path`, then signals the
// recorded process if it is still the recorded one.
base::Awaitable<std::expected<void, OrchestratorError>> stop_silo_process(
    std::filesystem::path db_path, std::string silo,
    std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

}  // namespace taluvo::orchestrator
