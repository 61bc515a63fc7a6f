#pragma once
// Restart to Update: stop the agents and the owned terminal core, shut the silos down, leave
// through the normal exit and start the new copy last.
#include <filesystem>
#include <optional>
#include <utility>

#include "taluvo/app_shell/app.hpp"
#include "taluvo/app_shell/update_checker.hpp"

namespace taluvo::app_shell::tray_update {

inline constexpr std::chrono::seconds kOrchestratorBound{10};

base::Awaitable<void> restart_to_update(AppHandle app);

// (held by someone else, hold)
std::pair<bool, update_checker::StagingLock::Hold> try_hold_staging(const AppHandle& app);

// What the relaunch starts: `<root>/current/bin/taluvo-os` with the same arguments.
struct Relaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
};
std::optional<Relaunch> relaunch_target(const std::filesystem::path& executable,
                                        std::vector<std::string> args);

// Arms the relaunch: it happens when the process ends after its shutdown (`run_pending`).
void arm_relaunch(Relaunch relaunch);
// Starts the armed relaunch, detached; called once the shutdown has run. Nothing when unarmed.
void run_pending_relaunch();

// The program's own arguments, kept at start for the relaunch.
void set_program_arguments(std::vector<std::string> args);

}  // namespace taluvo::app_shell::tray_update
