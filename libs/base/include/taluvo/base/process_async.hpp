#pragma once

// Awaitable forms of the process calls: the blocking work runs on the blocking pool so that no
// io thread ever waits for a child.

#include <chrono>
#include <memory>
#include <optional>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/process.hpp"

namespace taluvo::base::process {

// run() on the blocking pool: spawn, capture up to the caps, wait with the timeout, kill on
// timeout.
Awaitable<ProcessResult<RunOutput>> run_async(SpawnOptions options, RunOptions run_options = {});

// Waits for the child's exit on the blocking pool. The child is shared so that it outlives a
// caller abandoned while the wait runs; other threads may signal it meanwhile.
Awaitable<ProcessResult<ExitStatus>> wait_async(std::shared_ptr<Child> child);
Awaitable<ProcessResult<std::optional<ExitStatus>>> wait_for_async(
    std::shared_ptr<Child> child, std::chrono::milliseconds timeout);

}  // namespace taluvo::base::process
