#pragma once

// The rewrite of an OpenClaw silo's openclaw.json before each launch: traces to our OTLP
// receiver with this run's token, the update channel pin, the cloud provider through the
// silo's egress proxy with the routing table's models, and env references in OpenClaw's
// reference form. Untouched members keep their place; the file is written only on a change.

#include <optional>
#include <string>

#include "taluvo/app_proxy/cloud_routing_table.hpp"
#include "taluvo/orchestrator/inference_path.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

// Blocking. A running silo keeps the OTLP token its agent was launched with.
LifecycleResult<void> resolve_openclaw_config_blocking(
    const LifecycleContext& ctx, const std::string& silo,
    const std::optional<app_proxy::RoutingTable>& table, const orchestrator::InferencePath& path,
    bool running = false);

base::Awaitable<LifecycleResult<void>> resolve_openclaw_config(
    LifecycleContext ctx, std::string silo, std::optional<app_proxy::RoutingTable> table,
    orchestrator::InferencePath path, bool running = false);

}  // namespace taluvo::silo_lifecycle
