#pragma once

// What the running agent of a silo really is, read from its process record rather than from
// the files that say what should run: the sandbox a launch is wrapped in and the evidence that
// the proven process runs under it, and the agent settings it was launched with. Blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/core/settings/sandbox_settings.hpp"
#include "taluvo/orchestrator/errors.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/sandbox.hpp"

namespace taluvo::orchestrator {

struct SandboxProcessState {
  struct Ready {
    core::sandbox_settings::SandboxEvidence evidence;
  };
  struct Unconfirmed {};
  struct NotRunning {};
  struct Stale {};
  struct Error {
    std::string message;
  };
  std::variant<Ready, Unconfirmed, NotRunning, Stale, Error> value;
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
};

// Chooses the strategy for the posture (Landlock offered), wraps the recipe and stores the
// evidence (posture and strategy) in it.
std::expected<process_manager::SessionLaunchConfig, OrchestratorError> wrap_sandbox(
    process_manager::SessionLaunchConfig config, core::SandboxPosture posture,
    const std::filesystem::path& data_dir, std::string_view silo,
    const process_manager::sandbox::StrategyOptions& options = {.landlock = true});

// Records, in the silo's row, that process (pid, birth time) proved alive under the sandbox.
std::expected<void, std::string> record_sandbox_readiness(
    const std::filesystem::path& db_path, process_manager::SessionLaunchConfig& config,
    std::uint32_t pid, std::uint64_t birth_time);

// The active settings, when the silo's recorded process of this boot was launched with them.
std::expected<std::optional<core::agent_settings::ActiveSettings>, std::string>
effective_agent_settings(const std::filesystem::path& data_dir, std::string_view silo);

SandboxProcessState sandbox_process(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& silo_folder,
                                    std::string_view silo);

}  // namespace taluvo::orchestrator
