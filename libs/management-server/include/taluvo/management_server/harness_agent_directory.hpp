#pragma once

// The delegation coordinator's view of the named agents: answers from the agent store, the
// terminal core's listing, the agents' Folders and the orchestrator's statuses.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "taluvo/agent_detect/delegation.hpp"
#include "taluvo/management_server/state.hpp"

namespace taluvo::management_server {

// Over the state's data directory, workspace, terminal relay, keys, change broadcast, layout
// store, lifecycle operations (optional) and orchestrator slot.
std::shared_ptr<agent_detect::HarnessAgentDirectory> store_agent_directory(ManagementState state);

// Gives the state's delegation coordinator (when it has one) the agent directory and, once the
// state has the lifecycle operations, the chat delivery. Called when the state is built and
// again when the lifecycle operations join it; each call replaces what the last one installed.
void install_agent_directory(const ManagementState& state);

// Folders with a delivered chat turn in flight; one guard per Folder at a time.
struct ActiveFolders {
  std::mutex mutex;
  std::set<std::string> keys;
};
class ActiveFolderGuard {
 public:
  // None when the key is taken.
  static std::optional<ActiveFolderGuard> acquire(std::shared_ptr<ActiveFolders> set,
                                                  std::string key);
  ActiveFolderGuard(ActiveFolderGuard&& o) noexcept = default;
  ActiveFolderGuard& operator=(ActiveFolderGuard&&) = delete;
  ~ActiveFolderGuard();

 private:
  ActiveFolderGuard(std::shared_ptr<ActiveFolders> set, std::string key)
      : set_(std::move(set)), key_(std::move(key)) {}
  std::shared_ptr<ActiveFolders> set_;
  std::string key_;
};

// Delivers coordinator messages to chat agents ("chat/{name}") as prompt turns of their silo,
// one turn per Folder at a time. Needs the state's lifecycle operations.
agent_detect::ChatDelivery chat_delivery(ManagementState state);

// The same path component by component: a//b, a/./b and a/b/ are a/b.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace taluvo::management_server
