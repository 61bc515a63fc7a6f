#pragma once

// Inference endpoint operations of a silo, and the gateway mode a starting silo runs under.

#include <string>
#include <string_view>

#include "taluvo/core/settings/llm_endpoint.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

// The silo's resolved gateway setting. Blocking.
LifecycleResult<bool> folder_gateway_enabled(const fs::path& data_dir, std::string_view silo);
// The mode a start registers for the silo's MCP leases (true: through the gateway). Blocking.
LifecycleResult<bool> register_gateway_mode(const fs::path& data_dir, std::string_view silo,
                                            bool key_live);

namespace llm_endpoints {

using View = core::llm_endpoint::FolderLlmEndpointView;
template <class T>
using Result = std::expected<T, std::string>;

base::Awaitable<Result<View>> get_silo(LifecycleContext ctx, std::string silo);
base::Awaitable<Result<View>> save_silo(LifecycleContext ctx, std::string silo,
                                        core::llm_endpoint::FolderLlmEndpointUpsertRequest request,
                                        std::shared_ptr<GatewayReloadSlot> slot);
base::Awaitable<Result<View>> delete_silo(LifecycleContext ctx, std::string silo,
                                          std::shared_ptr<GatewayReloadSlot> slot);

}  // namespace llm_endpoints

}  // namespace taluvo::silo_lifecycle
