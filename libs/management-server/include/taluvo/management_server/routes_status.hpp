#pragma once

// The preflight shared by creation and the agent catalogue, and its 30-second cache.

#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/management_server/state.hpp"

namespace taluvo::management_server {

base::Awaitable<core::PreflightResponse> cached_preflight(ManagementState state);
void invalidate_preflight_cache(const ManagementState& state);

}  // namespace taluvo::management_server
