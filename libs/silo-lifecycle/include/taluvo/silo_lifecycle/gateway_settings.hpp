#pragma once

// Whether agents' traffic goes through the agent gateway, at tenant and silo level.

#include <optional>
#include <string>

#include "taluvo/core/creation/silo_lifecycle_ops.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle::gateway_settings {

using View = core::gateway_setting::GatewaySettingView;
using core::silo_controller::Result;

base::Awaitable<Result<View>> get_tenant(LifecycleContext ctx);
base::Awaitable<Result<View>> set_tenant(LifecycleContext ctx, std::optional<bool> value);
base::Awaitable<Result<View>> get_silo(LifecycleContext ctx, std::string silo);
base::Awaitable<Result<View>> set_silo(LifecycleContext ctx, std::string silo,
                                       std::optional<bool> value);
base::Awaitable<Result<View>> delete_silo(LifecycleContext ctx, std::string silo);

// Blocking; the typed silo name resolved as the settings operations report it.
Result<std::string> resolve_settings_name(const fs::path& workspace, std::string_view typed);

}  // namespace taluvo::silo_lifecycle::gateway_settings
