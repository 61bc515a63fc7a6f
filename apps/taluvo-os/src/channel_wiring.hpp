#pragma once
// The chat channels the runtime services start, and what the launch autostart reads of their
// binding files and stores.
#include <memory>

#include "taluvo/app_shell/runtime_services.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/silo_lifecycle/app_services.hpp"

namespace taluvo::app {

// Google Chat (its supervisor installed in the application's slot and watched for shutdown),
// then the Workspace Events ingress and WhatsApp.
base::Awaitable<void> start_channels(const silo_lifecycle::RuntimeServicesContext& ctx);

std::shared_ptr<silo_lifecycle::ChannelBindingsPort> channel_bindings();

}  // namespace taluvo::app
