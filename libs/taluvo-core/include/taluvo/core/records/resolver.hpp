#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/state_dir.hpp"

namespace taluvo::core {

// What a silo folder runs.
struct FolderRuntime {
  struct System {
    std::filesystem::path metadata_dir;
  };
  struct Local {
    HarnessAgentRecord record;
    std::filesystem::path state_dir;
  };
  struct OpenClaw {
    std::filesystem::path metadata_dir;
  };
  struct Folder {};
  std::variant<System, Local, OpenClaw, Folder> value;
};

// The folder a runtime keeps its markers and settings in: the metadata folder of a system or
// OpenClaw runtime, the state folder of a Local one; none for a plain folder.
std::optional<std::filesystem::path> runtime_settings_dir(const FolderRuntime& runtime);

// Blocking; reads harness-agents.json and the silo's markers.
std::expected<FolderRuntime, AgentStateError> resolve_folder_runtime(
    const std::filesystem::path& workspace, std::string_view silo);
// (silo, state directory) of every silo with a Local agent, sorted by silo name.
std::expected<std::vector<std::pair<std::string, std::filesystem::path>>, AgentStateError>
list_local_silos(const std::filesystem::path& workspace);
// "local", or "local-<n>" with the smallest free n.
std::string default_local_name(std::span<const HarnessAgentRecord> agents);

}  // namespace taluvo::core
