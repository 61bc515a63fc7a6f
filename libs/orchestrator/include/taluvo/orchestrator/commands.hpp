/*
 * Defines the messages that callers and background tasks queue for the orchestrator actor, which
 * handles them one at a time. Where a command has a one-shot sender, its type tells what the
 * caller can learn: a Result for work that may fail, a monostate for a bare acknowledgement, or
 * the data asked for. PauseSilo and SetSiloStatus have none, so whoever sends them gets no word of
 * the outcome.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "taluvo/base/channel.hpp"
#include "taluvo/core/records/types.hpp"
#include "taluvo/orchestrator/errors.hpp"
#include "taluvo/orchestrator/inference_path.hpp"
#include "taluvo/orchestrator/state.hpp"
#include "taluvo/orchestrator/status.hpp"

namespace taluvo::orchestrator {

using Result = std::expected<void, OrchestratorError>;
using StatusList = std::vector<std::pair<core::SiloId, SiloRuntime>>;

namespace cmd {
struct ReconcileWait {
  base::OneShotSender<std::monostate> reply;
};
struct GetStatus {
  core::SiloId silo;
  // An empty optional is still an answer, distinct from a reply that never comes.
  base::OneShotSender<std::optional<SiloRuntime>> reply;
};
struct Start {
  core::SiloId silo;
  std::optional<std::string> system_token;
  // Holds an API key unless the route is Local.
  InferencePath inference;
  base::OneShotSender<Result> reply;
};
struct Stop {
  core::SiloId silo;
  base::OneShotSender<Result> reply;
};
struct Register {
  core::SiloId silo;
  base::OneShotSender<Result> reply;
};
struct ListStatuses {
  base::OneShotSender<StatusList> reply;
};
struct Forget {
  core::SiloId silo;
  base::OneShotSender<std::monostate> reply;
};
struct PauseCloudRoutedSilos {
  base::OneShotSender<Result> reply;
};
struct ResumePausedSilos {
  base::OneShotSender<Result> reply;
};
struct PauseSilo {
  core::SiloId silo;
  PauseReason reason;
};
struct SetSiloStatus {
  core::SiloId silo;
  SiloStatus status;
};
struct Shutdown {
  base::OneShotSender<std::monostate> reply;
};
}  // namespace cmd

// One request to the orchestrator actor; commands with a reply carry its sending side.
using OrchestratorCommand =
    std::variant<cmd::ReconcileWait, cmd::GetStatus, cmd::Start, cmd::Stop, cmd::Register,
                 cmd::ListStatuses, cmd::Forget, cmd::PauseCloudRoutedSilos, cmd::ResumePausedSilos,
                 cmd::PauseSilo, cmd::SetSiloStatus, cmd::Shutdown>;

// Copies of the handle and background tasks share this one bound.
inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 64;

}  // namespace taluvo::orchestrator
