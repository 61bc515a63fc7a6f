#pragma once
// The shell's vocabulary: the application handle, the shared objects it registers and the ports
// of the services it conducts. They are declared with the lifecycle, whose channels and proxy
// registries take part in start-up and shutdown too; the shell names them as its own.
#include "taluvo/silo_lifecycle/app_services.hpp"
#include "taluvo/silo_lifecycle/core_quit_gate.hpp"

namespace taluvo::app_shell {

using silo_lifecycle::App;
using silo_lifecycle::AppHandle;
using silo_lifecycle::ApprovalGatePort;
using silo_lifecycle::AppServices;
using silo_lifecycle::AutostartBindings;
using silo_lifecycle::BootstrapCodeHolder;
using silo_lifecycle::canonical_silo_name;
using silo_lifecycle::ChannelBindingsPort;
using silo_lifecycle::CoreQuitGate;
using silo_lifecycle::EgressProxyRegistryPort;
using silo_lifecycle::FinanceRegistryPort;
using silo_lifecycle::kQuittingText;
using silo_lifecycle::ManagementPort;
using silo_lifecycle::ManagementPortHolder;
using silo_lifecycle::ManagementServeContext;
using silo_lifecycle::ManagementServerTokenSlot;
using silo_lifecycle::ManagementTokenText;
using silo_lifecycle::McpShutdownSlot;
using silo_lifecycle::McpTokenText;
using silo_lifecycle::OrchestratorPort;
using silo_lifecycle::ProxyRegistryPort;
using silo_lifecycle::RuntimeServicesContext;
using silo_lifecycle::RuntimeServicesPort;
using silo_lifecycle::RuntimeState;
using silo_lifecycle::ServiceStop;
using silo_lifecycle::set_runtime_status;
using silo_lifecycle::TerminalCorePort;
using silo_lifecycle::TokenSlot;
using silo_lifecycle::WorkspaceDir;
using silo_lifecycle::WorkspaceEventsToggleHook;
using silo_lifecycle::WritersPort;

}  // namespace taluvo::app_shell
