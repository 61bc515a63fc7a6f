#pragma once

// The on-disk layout of a workspace: every folder and marker name below the workspace root and
// the metadata root is spelled here once, and every path is built here, so that the libraries
// that create, rename, trash, supervise or configure silos agree on where things are.

#include <filesystem>
#include <string>
#include <string_view>

namespace taluvo::core {

struct WorkspaceLayout {
  // Folder and file names.
  static constexpr std::string_view kSilos = "silos";                 // below the workspace
  static constexpr std::string_view kSiloMetadata = "silo_metadata";  // below the metadata root
  static constexpr std::string_view kCreations = ".creations";        // creation journals
  static constexpr std::string_view kTrash = ".trash";
  static constexpr std::string_view kCreatingPrefix = ".creating-";  // staged halves
  static constexpr std::string_view kAgents = "agents";              // per-silo agent state
  static constexpr std::string_view kLockFile = ".lock";

  // Marker files in a silo's metadata or agent-state folder: one small value each.
  static constexpr std::string_view kAgentRuntimeMarker = "agent-runtime";
  static constexpr std::string_view kEngineTypeMarker = "engine-type";
  static constexpr std::string_view kRoutingModeMarker = "routing-mode";
  static constexpr std::string_view kTrustedPortMarker = "trusted-port";
  static constexpr std::string_view kSandboxPostureMarker = "sandbox-posture";
  static constexpr std::string_view kHostToolsMarker = "host-tools";
  static constexpr std::string_view kInferenceModelMarker = "inference-model";
  static constexpr std::string_view kMayDelegateMarker = "may-delegate";
  static constexpr std::string_view kGoogleWorkspaceAccountMarker = "google-workspace-account";
  // Present while an agent runs with settings written for it.
  static constexpr std::string_view kAgentActiveFile = "agent-active.json";

  // <workspace>/silos and <workspace>/silos/<silo>
  static std::filesystem::path silos(const std::filesystem::path& workspace_root) {
    return workspace_root / kSilos;
  }
  static std::filesystem::path silo(const std::filesystem::path& workspace_root,
                                    std::string_view name) {
    return silos(workspace_root) / std::string(name);
  }
  // <metadata>/silo_metadata and <metadata>/silo_metadata/<silo>
  static std::filesystem::path silo_metadata(const std::filesystem::path& metadata_root) {
    return metadata_root / kSiloMetadata;
  }
  static std::filesystem::path silo_metadata(const std::filesystem::path& metadata_root,
                                             std::string_view name) {
    return silo_metadata(metadata_root) / std::string(name);
  }
  // <metadata>/silo_metadata/.creations and the journal of one creation.
  static std::filesystem::path creations(const std::filesystem::path& metadata_root) {
    return silo_metadata(metadata_root) / kCreations;
  }
  static std::filesystem::path creation_journal(const std::filesystem::path& metadata_root,
                                                std::string_view name) {
    return creations(metadata_root) / (std::string(name) + ".json");
  }
  // The staged half of a creation beside its final folder: <parent>/.creating-<stage id>.
  static std::filesystem::path stage(const std::filesystem::path& parent,
                                     std::string_view stage_id) {
    return parent / (std::string(kCreatingPrefix) + std::string(stage_id));
  }
  // <workspace>/.trash and <metadata>/silo_metadata/.trash
  static std::filesystem::path workspace_trash(const std::filesystem::path& workspace_root) {
    return workspace_root / kTrash;
  }
  static std::filesystem::path metadata_trash(const std::filesystem::path& metadata_root) {
    return silo_metadata(metadata_root) / kTrash;
  }
  // <metadata>/silo_metadata/<silo>/agents/<agent>
  static std::filesystem::path agent_state(const std::filesystem::path& metadata_root,
                                           std::string_view silo, std::string_view agent) {
    return silo_metadata(metadata_root, silo) / kAgents / std::string(agent);
  }
};

}  // namespace taluvo::core
