#pragma once
#include <memory>
#include <string>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/silo_lifecycle/app_services.hpp"

namespace taluvo::app {

// The built services behind the shell's ports; the subsystems not part of this build keep
// their "nothing there" stand-ins.
silo_lifecycle::AppServices app_services(base::Runtime& runtime, platform::Shell& shell,
                                         std::string version);

}  // namespace taluvo::app
