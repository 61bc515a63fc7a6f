#pragma once

// The delegation coordinator's view of the named agents: answers from the agent store, the
// terminal core's listing, the agents' Folders and the orchestrator's statuses.

#include <filesystem>
#include <memory>
#include <taluvo/agent_detect/delegation.hpp>
#include <taluvo/management_server/state.hpp>

namespace taluvo::management_server {

// Over the state's data directory, workspace, terminal relay, keys, change broadcast, layout
// store, lifecycle operations (optional) and orchestrator slot.
std::shared_ptr<agent_detect::HarnessAgentDirectory> store_agent_directory(ManagementState state);

// The same path component by component: a//b, a/./b and a/b/ are a/b.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace taluvo::management_server
