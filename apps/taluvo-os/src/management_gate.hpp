#pragma once
// The approval gate and kill switch as the management server's routes see them.
#include <memory>

#include "taluvo/approval_gate/approval_gate.hpp"
#include "taluvo/management_server/ports.hpp"

namespace taluvo::app {

std::shared_ptr<management_server::KillSwitch> management_killswitch(
    std::shared_ptr<approval_gate::KillSwitch> killswitch);

std::shared_ptr<management_server::ApprovalGate> management_gate(
    std::shared_ptr<approval_gate::ApprovalGate> gate,
    std::shared_ptr<management_server::KillSwitch> killswitch);

}  // namespace taluvo::app
