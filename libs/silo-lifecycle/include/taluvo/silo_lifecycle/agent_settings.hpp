#pragma once

// A goose silo's agent settings: the view with the models the local routes offer, and saving
// a new selection for the next start.

#include <map>
#include <string>
#include <vector>

#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle::agent_settings {

using View = core::agent_settings::SettingsView;
template <class T>
using Result = std::expected<T, std::string>;

struct ModelInventory {
  std::map<std::string, std::vector<std::string>> models;
  std::map<std::string, std::string> model_errors;
};

base::Awaitable<ModelInventory> model_inventory(LifecycleContext ctx, std::string silo);
base::Awaitable<Result<View>> read(LifecycleContext ctx, std::string silo);
base::Awaitable<Result<View>> save(LifecycleContext ctx, std::string silo,
                                   core::agent_settings::SettingsUpdate update,
                                   std::shared_ptr<GatewayReloadSlot> slot);

}  // namespace taluvo::silo_lifecycle::agent_settings
