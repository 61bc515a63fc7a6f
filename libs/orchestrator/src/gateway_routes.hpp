#pragma once

// The OpenClaw gateway configuration of a silo folder as the routing-mode reader sees it: the
// document, and the model route its providers' base URLs imply.

#include <filesystem>
#include <optional>
#include <string_view>

#include "taluvo/base/json.hpp"
#include "taluvo/core/records/runtime_types.hpp"

namespace taluvo::orchestrator::detail {

std::optional<base::json::Value> read_gateway_config(const std::filesystem::path& folder);
// The highest-priority route among the providers; Unknown when none is recognised.
core::SiloRoutingMode route_from_gateway_config(const std::filesystem::path& folder,
                                                std::string_view cloud_host);

}  // namespace taluvo::orchestrator::detail
