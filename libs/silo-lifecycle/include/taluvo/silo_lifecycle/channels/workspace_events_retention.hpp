#pragma once

// Two small services of the chat channels: the daily pruning of finished rows of a channel
// ledger, and the list of Chat users allowed to use conversation commands.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_setup.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_toggle.hpp"

namespace taluvo::silo_lifecycle::channels {

inline constexpr std::string_view kWorkspaceEventsRetentionTarget =
    "silo_lifecycle::runtime_services::workspace_events_retention";
inline constexpr std::chrono::seconds kRetentionPeriod{86'400};
inline constexpr std::chrono::seconds kRetentionMaxAge{2'592'000};

// Prunes `ledger` at once and then every day of the task's life (a missed day is skipped, not
// made up) until `token` is cancelled; each successful pass offers RetentionApplied on `sender`.
// A failed pass is logged and retried at the next tick. The Workspace Events ingress' task.
base::Awaitable<void> run_retention_task(
    channel_core::ChannelLedger ledger, std::optional<WorkspaceEventsTelemetrySender> sender,
    base::CancellationToken token,
    std::shared_ptr<base::time::Clock> clock = base::time::system_clock());
// The same for the WhatsApp channel, with its own log texts.
base::Awaitable<void> run_channel_retention_task(
    channel_core::ChannelLedger ledger, std::optional<WorkspaceEventsTelemetrySender> sender,
    base::CancellationToken token,
    std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

// The settings with `allowed_commanders` replaced by the list in the data directory's
// google-chat-bindings.toml; every problem with the file gives the empty list. Blocking.
workspace_events_setup::WorkspaceEventsSettings apply_commanders(
    workspace_events_setup::WorkspaceEventsSettings settings,
    const std::filesystem::path& data_dir);

}  // namespace taluvo::silo_lifecycle::channels
