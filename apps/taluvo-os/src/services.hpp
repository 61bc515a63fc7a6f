#pragma once
#include <memory>
#include <optional>
#include <string>

#include "taluvo/app_shell/app_writers.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/core/records/update_slot.hpp"
#include "taluvo/management_server/state.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/silo_lifecycle/app_services.hpp"

namespace taluvo::app {

// The composition root: every shared object made once, and the services behind every one of
// the shell's ports. The other members name the shared objects themselves, so that a check
// can see that each user holds the same one.
struct Composition {
  silo_lifecycle::AppServices services;
  std::shared_ptr<app_shell::AppWriters> writers;
  std::shared_ptr<management_server::HarnessAgentEvents> terminal_events;
  // The management routes' state once the full start built it.
  std::function<std::optional<management_server::ManagementState>()> management_state;
};

Composition compose(base::Runtime& runtime, platform::Shell& shell, std::string version);

}  // namespace taluvo::app
