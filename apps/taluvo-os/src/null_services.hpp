#pragma once
#include "taluvo/silo_lifecycle/app_services.hpp"
#include "taluvo/silo_lifecycle/runtime_services.hpp"

namespace taluvo::app {

// Every port with its "nothing there" stand-in.
silo_lifecycle::AppServices null_services();

}  // namespace taluvo::app
