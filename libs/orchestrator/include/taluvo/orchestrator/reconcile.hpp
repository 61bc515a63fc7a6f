#pragma once

#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/core/records/io_error.hpp"
#include "taluvo/orchestrator/state.hpp"

namespace taluvo::orchestrator {

struct DiscoveryTimedOut {};
// A list of instances, an error text, or the time-out.
using DiscoveryOutcome =
    std::variant<std::vector<SupervisedInstance>, std::string, DiscoveryTimedOut>;

// Runs the supervisor's discovery on the blocking pool, at most one at a time, and waits at
// most `state.discovery_timeout` for it. With `boot`, every failure is logged under the prefix
// and becomes an empty list; otherwise only the in-flight case is logged.
base::Awaitable<DiscoveryOutcome> bounded_discovery(OrchestratorState& state,
                                                    std::set<std::string> recent,
                                                    std::string_view prefix, bool boot);

// One pass: corrects statuses from the running processes, stops and forgets silos gone from
// disk, enforces creation readiness and publishes the route table. Never fails.
base::Awaitable<void> reconcile(OrchestratorState& state);

// True (and logged) the first time this kind of inventory error is seen in the process.
bool warn_inventory_error_once(const core::IoError& error);

}  // namespace taluvo::orchestrator
