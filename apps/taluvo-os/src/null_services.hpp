#pragma once
#include "taluvo/app_shell/runtime_services.hpp"
#include "taluvo/silo_lifecycle/app_services.hpp"

namespace taluvo::app {

// The ports of the subsystems not part of this build, each with its "nothing there" stand-in;
// the built services fill the others (services.cpp).
silo_lifecycle::AppServices null_services();

}  // namespace taluvo::app
