#pragma once

// A goose silo's sandbox posture: the stored one beside the one its process really has, and
// saving a new one for the next start.

#include <string>

#include "taluvo/core/settings/sandbox_settings.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle::sandbox_settings {

using View = core::sandbox_settings::SandboxView;
template <class T>
using Result = std::expected<T, std::string>;

base::Awaitable<Result<View>> read(LifecycleContext ctx, std::string silo);
base::Awaitable<Result<View>> save(LifecycleContext ctx, std::string silo,
                                   core::sandbox_settings::SandboxUpdate update);

}  // namespace taluvo::silo_lifecycle::sandbox_settings
