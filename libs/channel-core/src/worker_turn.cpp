// g++ 12 misreads Asio's coroutine frame allocator as mismatched new/delete once a long
// coroutine is inlined; the frames are allocated and freed by the same Asio pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "taluvo/base/log.hpp"
#include "taluvo/channel_core/commands.hpp"
#include "taluvo/channel_core/worker.hpp"

namespace taluvo::channel_core {

namespace {
constexpr std::string_view kWorker = "channel_core::worker";
constexpr std::string_view kControls = "channel_core::worker::controls";

// A negative duration becomes zero and a fraction is rounded up, so a delay written to the ledger
// in whole seconds is not shorter than the backoff asked for: 1.2 s gives 2 s, and -3 s gives 0 s.
std::chrono::seconds whole_seconds_up(std::chrono::nanoseconds d) {
  return std::chrono::ceil<std::chrono::seconds>(std::max(d, std::chrono::nanoseconds::zero()));
}
}  // namespace

// The drop counts only once the ledger has stored it. If that write fails the caller gets a ledger
// error instead of a dropped outcome, and turn() then does not treat the message as settled.
base::Awaitable<ProcessResult> TurnWorker::drop(const std::string& message,
                                                DropReason::Kind reason) {
  DropReason r{reason, {}};
  auto d_op = ledger_.drop_message(message, r);
  auto d = co_await std::move(d_op);
  if (!d) co_return std::unexpected(TurnWorkerError::of_ledger(d.error()));
  co_return ProcessOutcome::dropped(std::move(r));
}

// Best effort: it returns nothing, and a missing target or a failed post ends in a warning. Both
// callers poison the row first, so the notice can't change how the message was settled. On the
// exhausted path process_message never ran and learn_for_report sets no reply target, so the
// source's fallback target for the key is what remains.
base::Awaitable<void> TurnWorker::dead_letter_notice(const std::string& key,
                                                     const TurnRecord& record) {
  auto target = record.reply_target ? record.reply_target : source_->fallback_target(key);
  if (!target) {
    base::log::warn(
        kWorker, "turn worker: no target for the dead-letter notice of '{}'; notice skipped", key);
    co_return;
  }
  // Its own key: a command notice of the same message must not make it look posted already.
  auto r_op = post_notice("given-up-" + key, *target, std::string(commands::kGivenUp));
  auto r = co_await std::move(r_op);
  if (!r)
    base::log::warn(kWorker,
                    "turn worker: dead-letter notice for '{}' was not posted (the row stays "
                    "dead-lettered): {}",
                    key, r.error().to_string());
}

// Needs both lane_key and reply_target set, because it dereferences them unchecked; settle_failure
// tests for them before calling. Claiming comes before posting, so a lane and silo whose claim is
// refused get no further notice. Failures are logged and don't reach the caller, whose row is
// already refunded.
base::Awaitable<void> TurnWorker::unavailable_notice(const std::string& key,
                                                     const TurnRecord& record) {
  const auto& lane = *record.lane_key;
  const auto silo = turn_silo(record);
  const auto now = clock_->now();
  auto fail = [&](const std::string& text) {
    base::log::warn(kControls, "turn worker: unavailable target notice for '{}' failed: {}", key,
                    text);
  };
  auto claimed_op = ledger_.claim_unavailable_notice(lane, silo, now);
  auto claimed = co_await std::move(claimed_op);
  if (!claimed) co_return fail(claimed.error().to_string());
  if (!*claimed) co_return;
  // A port without a send budget skips this check and goes straight to posting.
  if (auto budget = outbound_->send_budget()) {
    auto full_op = ledger_.send_budget_exhausted(record.reply_target->budget_key, now,
                                                 budget->window, budget->limit);
    auto full = co_await std::move(full_op);
    if (!full) co_return fail(full.error().to_string());
    if (*full) {
      // No notice went out, so the claim is given back. Left in place, it would keep a later
      // failure in this lane from posting one once the budget has room.
      auto cleared_op = ledger_.clear_unavailable_notices(lane);
      auto cleared = co_await std::move(cleared_op);
      if (!cleared) fail(cleared.error().to_string());
      co_return;
    }
  }
  auto text = commands::target_unavailable_notice(silo, record.target_silo.has_value());
  auto posted_op = post_notice("unavailable-" + key, *record.reply_target, std::move(text));
  auto posted = co_await std::move(posted_op);
  if (!posted) fail(posted.error().to_string());
}

// Writes the failure to the ledger and then decides what turn() sees. A terminal failure comes
// back as a successful dead-lettered outcome, because the message is finished. The other classes
// hand the original error back after putting the row up for another try. If the ledger write
// itself fails, its error replaces the original one.
base::Awaitable<ProcessResult> TurnWorker::settle_failure(const std::string& key,
                                                          TurnRecord& record, std::uint32_t attempt,
                                                          TurnWorkerError error) {
  const auto now = clock_->now();
  switch (failure_class(error)) {
    case FailureClass::TargetUnavailable: {
      // The wait is held between 1 s and 30 s before rounding: a backoff of 200 ms gives 1 s, 1.5
      // s gives 2 s, and two minutes gives 30 s.
      auto delay = std::clamp<std::chrono::nanoseconds>(
          config_.retry.backoff_for(attempt), std::chrono::seconds(1), std::chrono::seconds(30));
      auto r_op =
          ledger_.refund_unavailable_turn(now, whole_seconds_up(delay), key, record.wait_prompt);
      auto r = co_await std::move(r_op);
      if (!r) co_return std::unexpected(TurnWorkerError::of_ledger(r.error()));
      if (record.lane_key && record.reply_target) co_await unavailable_notice(key, record);
      co_return std::unexpected(std::move(error));
    }
    case FailureClass::Retryable: {
      auto r_op =
          ledger_.requeue_after(now, whole_seconds_up(config_.retry.backoff_for(attempt)), key);
      auto r = co_await std::move(r_op);
      if (!r) co_return std::unexpected(TurnWorkerError::of_ledger(r.error()));
      co_return std::unexpected(std::move(error));
    }
    case FailureClass::Terminal: {
      auto detail = "terminal failure: " + error.to_string();
      // Poisoning comes before the notice, so nobody is told that a message was given up while its
      // row could still be tried again.
      auto r_op = ledger_.poison_message(key, detail);
      auto r = co_await std::move(r_op);
      if (!r) co_return std::unexpected(TurnWorkerError::of_ledger(r.error()));
      {
        auto op43 = dead_letter_notice(key, record);
        co_await std::move(op43);
      }
      co_return ProcessOutcome::dead_lettered(std::move(detail));
    }
    case FailureClass::Cancelled: {
      // A cancelled turn did not fail by itself, so it goes back with no delay instead of the
      // retry backoff.
      auto r_op = ledger_.requeue_after(now, std::chrono::seconds(0), key);
      auto r = co_await std::move(r_op);
      if (!r) co_return std::unexpected(TurnWorkerError::of_ledger(r.error()));
      co_return std::unexpected(std::move(error));
    }
  }
  // Reached only by a class without a case above; the error is passed on with no ledger write.
  co_return std::unexpected(std::move(error));
}

// Runs one message from claim to report. The claim leads to one of four ends: a ledger error, a
// duplicate that was settled earlier, a row out of retries that is poisoned, or real processing,
// with settle_failure handling its errors. The key is taken by value because the helpers and the
// lambda below hold references to it across suspensions.
base::Awaitable<void> TurnWorker::turn(std::string key) {
  TurnRecord record;
  std::uint32_t attempt = 0;
  const auto now = clock_->now();
  ProcessResult result = ProcessOutcome::dropped(DropReason::Kind::DuplicateMessage);

  // Only for the report: which conversation and silo a settled or exhausted row belonged to.
  auto learn_for_report = [this, &key, &record]() -> base::Awaitable<void> {
    if (!sink_) co_return;
    auto fetched_op = source_->fetch(key);
    auto fetched = co_await std::move(fetched_op);
    // Without the stored message the report still goes out, just with no conversation.
    if (!fetched) co_return;
    record.lane_key = fetched->conversation.lane_key();
    auto silo_op = ledger_.target_silo(*record.lane_key);
    auto silo = co_await std::move(silo_op);
    if (silo) record.target_silo = *silo;
  };

  auto claim_op = ledger_.claim_message(now, key);
  auto claim = co_await std::move(claim_op);
  if (!claim) {
    result = std::unexpected(TurnWorkerError::of_ledger(claim.error()));
  } else if (attempt = claim->attempts; claim->already_settled) {
    // A message cancelled earlier also shows up as settled. The override changes the kind reported
    // to the sink, while the result stays a duplicate drop.
    auto cancelled_op = ledger_.was_cancelled(key);
    auto cancelled = co_await std::move(cancelled_op);
    if (!cancelled)
      base::log::warn(kWorker, "turn worker: could not read cancellation of '{}': {}", key,
                      cancelled.error().to_string());
    else if (*cancelled)
      record.outcome_override = OutcomeKind{OutcomeKind::Kind::Cancelled, {}};
    {
      auto op49 = learn_for_report();
      co_await std::move(op49);
    }
    result = ProcessOutcome::dropped(DropReason::Kind::DuplicateMessage);
  } else if (config_.retry.exhausted(attempt, claim->first_attempt_at, now)) {
    // The age is floored at zero in case the clock was set back since the first attempt. With a
    // first attempt at 100 s and now at 160 s, the detail ends in "(age 60s)".
    auto age =
        std::max(std::chrono::duration_cast<std::chrono::seconds>(now - claim->first_attempt_at),
                 std::chrono::seconds(0));
    auto detail = "retry policy exhausted at attempt " + std::to_string(attempt) + " (age " +
                  std::to_string(age.count()) + "s)";
    {
      auto op50 = learn_for_report();
      co_await std::move(op50);
    }
    auto p_op = ledger_.poison_message(key, detail);
    auto p = co_await std::move(p_op);
    // When the poison write fails, no notice is posted and the result is an error, so forget_saved
    // is skipped as well.
    if (!p) {
      result = std::unexpected(TurnWorkerError::of_ledger(p.error()));
    } else {
      {
        auto op52 = dead_letter_notice(key, record);
        co_await std::move(op52);
      }
      result = ProcessOutcome::dead_lettered(std::move(detail));
    }
  } else {
    {
      auto op53 = process_message(key, record);
      result = co_await std::move(op53);
    }
    if (!result) result = co_await settle_failure(key, record, attempt, std::move(result.error()));
  }
  // Settled for good: a later claim of the same message is no retry.
  if (result) forget_saved(key);

  // Each branch above ends here, a failed claim included; that one is reported with attempt 0 and
  // no conversation.
  if (sink_) {
    OutcomeEvent event;
    event.channel = sink_->first;
    event.conversation = record.lane_key;
    event.kind = record.outcome_override ? *record.outcome_override : OutcomeKind::of(result);
    event.attempt = attempt;
    sink_->second->record_for_silo(event, turn_silo(record));
  }
  // The coroutine returns void, so an error goes no further than this log line and the sink's
  // event.
  if (!result) base::log::warn(kWorker, "turn worker: '{}': {}", key, result.error().to_string());
}

}  // namespace taluvo::channel_core
