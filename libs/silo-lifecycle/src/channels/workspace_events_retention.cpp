/*
 * Prunes old rows from a channel ledger at a fixed period and reports each successful pass as a
 * telemetry event. Two entry points share one loop and differ only in their log texts.
 * outcome_sink_for starts the loop in the background and returns a handle that learns of its end
 * through a shared token and failure slot, together with an outcome sink if there is a telemetry
 * sender. A separate helper fills the allowed commanders from the bindings file.
 */
#include "taluvo/silo_lifecycle/channels/workspace_events_retention.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "taluvo/base/async.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/channel_google_chat/bindings.hpp"
#include "taluvo/silo_lifecycle/channels/google_chat.hpp"

namespace taluvo::silo_lifecycle::channels {

namespace log = base::log;

namespace {

// The texts are parsed as format strings at run time, so the compiler does not check them:
// `failed` may use one placeholder and `unavailable` none.
struct RetentionTexts {
  std::string_view failed;       // with the ledger error's text
  std::string_view unavailable;  // the telemetry channel is full or closed
};

constexpr RetentionTexts kWorkspaceEventsTexts{
    "workspace events retention failed: {}",
    "workspace events retention telemetry unavailable; event discarded"};
constexpr RetentionTexts kChannelTexts{"channel retention failed: {}",
                                       "channel retention telemetry unavailable; event discarded"};

// Takes references, which is sound only because retention_loop awaits each pass while its own
// frame holds the objects.
base::Awaitable<void> prune_once(const channel_core::ChannelLedger& ledger,
                                 std::optional<WorkspaceEventsTelemetrySender>& sender,
                                 base::time::Clock& clock, const RetentionTexts& texts) {
  // The time is read here, before the hop to the blocking pool, so a wait for a free thread does
  // not move the cutoff.
  auto prune = [ledger, now = clock.now()] {
    return ledger.apply_retention(now, kRetentionMaxAge);
  };
  auto pruned = co_await base::blocking(std::move(prune));
  if (!pruned) {
    log::warn(kWorkspaceEventsRetentionTarget, fmt::runtime(texts.failed),
              pruned.error().to_string());
    // A failed pass sends no event and does not end the loop; the next tick tries again.
    co_return;
  }
  if (!sender) co_return;
  WorkspaceEventsTelemetryEvent applied = telemetry::RetentionApplied{pruned->inbox_rows, 0};
  // try_send does not wait, so a slow telemetry reader cannot hold up retention. Only the event is
  // lost, as the rows are already pruned.
  if (!sender->try_send(std::move(applied)))
    log::debug(kWorkspaceEventsRetentionTarget, fmt::runtime(texts.unavailable));
}

base::Awaitable<void> retention_loop(channel_core::ChannelLedger ledger,
                                     std::optional<WorkspaceEventsTelemetrySender> sender,
                                     base::CancellationToken token,
                                     std::shared_ptr<base::time::Clock> clock,
                                     RetentionTexts texts) {
  if (!clock) clock = base::time::system_clock();
  {
    // Scheduling uses the steady clock, so changes to the wall clock do not shift it; prune_once
    // reads the wall clock for row ages.
    auto tick = clock->steady_now();  // the first pass is due at once
    for (;;) {
      if (token.is_cancelled()) co_return;
      if (clock->steady_now() < tick) {
        auto waiting = clock->sleep_until(tick);
        if (!co_await base::until_cancelled(token, std::move(waiting))) co_return;
        // The sleep and a cancellation may complete together, so the token is checked again before
        // a new pass.
        if (token.is_cancelled()) co_return;
      }
      // Ticks missed while the process was suspended or busy are skipped, not made up.
      const auto behind = clock->steady_now() - tick;
      // Moves to the first grid point after now. With a period of 60 minutes, a tick at 0 and a
      // current time of 150, 150 / 60 is 2, so the tick moves by 3 periods to 180. Advancing
      // before the prune keeps its running time from shifting the grid.
      tick += kRetentionPeriod * (behind / kRetentionPeriod + 1);
      auto pass = prune_once(ledger, sender, *clock, texts);
      // Not raced against the token, so a pass that has started runs to its end before the loop
      // can stop.
      co_await std::move(pass);
    }
  }
}

// An abnormal end is kept for whoever awaits the task.
base::Awaitable<void> signal_when_done(base::Awaitable<void> task, base::CancellationToken done,
                                       std::shared_ptr<TaskHandle::Failure> failure) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    failure->set(e.what());
  } catch (...) {
    failure->set("unknown failure");
  }
  // Comes last, so whoever wakes on `done` finds the failure already recorded.
  done.cancel();
}

}  // namespace

base::Awaitable<void> run_retention_task(channel_core::ChannelLedger ledger,
                                         std::optional<WorkspaceEventsTelemetrySender> sender,
                                         base::CancellationToken token,
                                         std::shared_ptr<base::time::Clock> clock) {
  // This is a plain function that returns the loop's awaitable, so nothing runs until the caller
  // awaits or spawns it.
  return retention_loop(std::move(ledger), std::move(sender), std::move(token), std::move(clock),
                        kWorkspaceEventsTexts);
}

base::Awaitable<void> run_channel_retention_task(
    channel_core::ChannelLedger ledger, std::optional<WorkspaceEventsTelemetrySender> sender,
    base::CancellationToken token, std::shared_ptr<base::time::Clock> clock) {
  return retention_loop(std::move(ledger), std::move(sender), std::move(token), std::move(clock),
                        kChannelTexts);
}

// Retention runs with or without a sender; without one, the sink stays empty and passes send no
// events.
OutcomeSinkWithRetention outcome_sink_for(boost::asio::any_io_executor executor,
                                          std::string silo_name, std::string channel,
                                          channel_core::ChannelLedger ledger,
                                          std::optional<WorkspaceEventsTelemetrySender> sender,
                                          base::CancellationToken token,
                                          std::shared_ptr<base::time::Clock> clock) {
  OutcomeSinkWithRetention out;
  // The sink gets a copy of the sender, and has to get it before the original is moved into the
  // retention task.
  if (sender)
    out.sink = std::make_shared<WorkspaceEventsOutcomeSink>(std::move(silo_name),
                                                            std::move(channel), *sender);
  base::CancellationToken done;
  auto failure = std::make_shared<TaskHandle::Failure>();
  // The handle shares the token and failure slot with signal_when_done, so both are copied here
  // before being moved on below.
  out.retention = TaskHandle(done, failure);
  auto task =
      run_retention_task(std::move(ledger), std::move(sender), std::move(token), std::move(clock));
  auto tracked = signal_when_done(std::move(task), std::move(done), std::move(failure));
  boost::asio::co_spawn(executor, std::move(tracked), boost::asio::detached);
  return out;
}

workspace_events_setup::WorkspaceEventsSettings apply_commanders(
    workspace_events_setup::WorkspaceEventsSettings settings,
    const std::filesystem::path& data_dir) {
  // Replaces whatever list the settings held instead of merging with it; the other settings pass
  // through unchanged.
  settings.allowed_commanders =
      channel_google_chat::read_allowed_commanders(data_dir / GOOGLE_CHAT_BINDINGS_FILE);
  return settings;
}

}  // namespace taluvo::silo_lifecycle::channels
