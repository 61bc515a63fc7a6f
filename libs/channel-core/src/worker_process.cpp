// g++ 12 misreads Asio's coroutine frame allocator as mismatched new/delete once a long
// coroutine is inlined; the frames are allocated and freed by the same Asio pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The same compiler flags the strand implementation pointer of Asio as possibly null.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "background.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/channel_core/commands.hpp"
#include "taluvo/channel_core/worker.hpp"

namespace taluvo::channel_core {

namespace {
constexpr std::string_view kControls = "channel_core::worker::controls";

using Answer = std::expected<std::string, PromptError>;

// Carries no message id, unlike reply_error and prompt_error below.
TurnWorkerError fetch_error(FetchError e) {
  TurnWorkerError w;
  w.kind = TurnWorkerError::Kind::Fetch;
  w.fetch = std::move(e);
  return w;
}
TurnWorkerError ledger_error(LedgerError e) {
  return TurnWorkerError::of_ledger(std::move(e));
}
TurnWorkerError reply_error(std::string message, ReplyError e) {
  TurnWorkerError w;
  w.kind = TurnWorkerError::Kind::Reply;
  w.message = std::move(message);
  w.reply = std::move(e);
  return w;
}
TurnWorkerError prompt_error(std::string message, PromptError e) {
  TurnWorkerError w;
  w.kind = TurnWorkerError::Kind::Prompt;
  w.message = std::move(message);
  w.prompt = std::move(e);
  return w;
}

// An empty string counts as blank too, since the search then finds nothing. process_message uses
// this to drop an answer that has no visible text.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The turn ends cancelled: reported as such, the row left as the stop command made it.
ProcessResult end_cancelled(TurnRecord& record) {
  // The returned outcome is a plain drop; the override in the record is what marks the turn as
  // cancelled. No ledger call is made here.
  record.outcome_override = OutcomeKind{OutcomeKind::Kind::Cancelled, {}};
  return ProcessOutcome::dropped(DropReason::Kind::DuplicateMessage);
}

// Posts to the coroutine's own executor and resumes from there, which lets handlers already queued
// run first.
base::Awaitable<void> yield_once() {
  auto ex_op = boost::asio::this_coro::executor;
  auto ex = co_await std::move(ex_op);
  {
    auto op55 = boost::asio::post(ex, boost::asio::use_awaitable);
    co_await std::move(op55);
  }
}

}  // namespace

// How the prompt race ended.
struct TurnWorker::PromptRun {
  enum class Kind { Answered, Stopped, Deadline };
  Kind kind = Kind::Answered;
  // Set when the loop ended as Answered, and possibly empty even then, if the background task had
  // no answer to give. process_message tests it before reading.
  std::optional<Answer> answer;
};

// An empty result tells process_message to carry on with fetched as a normal prompt: the text was
// no command, or it was a reset followed by more text. A filled result is final for this message.
// Notices are posted before the ledger marks the command complete.
base::Awaitable<std::optional<ProcessResult>> TurnWorker::run_command(const std::string& message,
                                                                      FetchedMessage& fetched,
                                                                      const std::string& lane,
                                                                      TurnRecord& record) {
  auto command = commands::parse(fetched.text);
  if (std::holds_alternative<std::monostate>(command)) co_return std::nullopt;
  const auto& target = fetched.reply_target;

  // Checked before the command has any effect, and for each kind of command alike.
  if (!source_->may_command(fetched.sender)) {
    base::log::warn(kControls, "turn worker: unauthorised command from '{}'", fetched.sender);
    // The drop is recorded before the notice goes out. A failed notice is then just logged and
    // does not change the outcome.
    auto d_op = drop(message, DropReason::Kind::UnauthorisedCommand);
    auto d = co_await std::move(d_op);
    if (!d) co_return d;
    auto n_op = post_notice(message, target, std::string(commands::kUnauthorised));
    auto n = co_await std::move(n_op);
    if (!n)
      base::log::warn(kControls, "turn worker: unauthorised command notice failed: {}",
                      n.error().to_string());
    co_return d;
  }

  // Finishes a command: a failed notice is returned as the error and leaves the message
  // uncompleted, while a posted one completes it with its receipt.
  auto complete_with = [&](std::expected<DeliveryReceipt, TurnWorkerError> posted)
      -> base::Awaitable<ProcessResult> {
    if (!posted) co_return std::unexpected(std::move(posted.error()));
    auto c_op = ledger_.complete_message(message, *posted);
    auto c = co_await std::move(c_op);
    if (!c) co_return std::unexpected(ledger_error(c.error()));
    co_return ProcessOutcome::replied(std::move(*posted));
  };

  if (auto* reset = std::get_if<commands::Reset>(&command)) {
    // The ledger gets the renderer along with the count of 6, which the silo switch below also
    // uses for its recent pairs.
    auto started_op =
        ledger_.start_new_conversation(lane, 6, commands::render_context_block, message);
    auto started = co_await std::move(started_op);
    if (!started) co_return std::unexpected(ledger_error(started.error()));
    auto n_op = post_notice(message, target, std::string(commands::kNewConversation));
    auto n = co_await std::move(n_op);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A reset followed by text "hello" posts the notice, replaces the message text with "hello"
    // and lets process_message prompt with it. The message is then completed by that answer, not
    // by the notice.
    if (reset->text) {
      fetched.text = *reset->text;
      co_return std::nullopt;
    }
    {
      auto op61 = complete_with(std::move(n));
      co_return co_await std::move(op61);
    }
  }

  if (std::holds_alternative<commands::Stop>(command)) {
    std::string text;
    if (auto running = active_->get(lane)) {
      // The running turn is stopped before the ledger calls, so its prompt loop can wake while
      // they are in progress. Its row must be cancelled here, because end_cancelled leaves the row
      // untouched.
      running->stop(clock_->now());
      auto c_op = ledger_.cancel_message(running->message());
      auto c = co_await std::move(c_op);
      if (!c) co_return std::unexpected(ledger_error(c.error()));
      auto b_op = ledger_.cancel_conversation_backlog(lane, message);
      auto b = co_await std::move(b_op);
      if (!b) co_return std::unexpected(ledger_error(b.error()));
      {
        // Comes after both ledger updates, so the cancellation is already recorded when the agent
        // is asked to stop.
        auto op64 = best_effort_cancel(running);
        co_await std::move(op64);
      }
      text = commands::kStopped;
    } else {
      auto b_op = ledger_.cancel_conversation_backlog(lane, message);
      auto b = co_await std::move(b_op);
      if (!b) co_return std::unexpected(ledger_error(b.error()));
      // With no turn running, the backlog count decides the reply: 2 cancelled messages give
      // kStopped, 0 gives kNothingToStop.
      text = *b > 0 ? commands::kStopped : commands::kNothingToStop;
    }
    auto n_op = post_notice(message, target, std::move(text));
    auto n = co_await std::move(n_op);
    {
      auto op67 = complete_with(std::move(n));
      co_return co_await std::move(op67);
    }
  }

  // The branches above have taken the other alternatives. A new command type needs its own branch
  // before this line, or std::get throws.
  const auto& silo = std::get<commands::Silo>(command);
  std::string text;
  std::optional<std::optional<std::string>> switch_to;  // set: switch; inner none: the default
  switch (silo.kind) {
    case commands::Silo::Kind::Show:
      // The second argument is true when the conversation has no override and so uses the default.
      text = commands::silo_report_notice(turn_silo(record), !record.target_silo.has_value());
      break;
    case commands::Silo::Kind::Invalid:
      text = commands::kBadSiloArgument;
      break;
    case commands::Silo::Kind::Default:
      // Emplace fills the outer optional with an empty inner one. Assigning nullopt would clear
      // the outer one, and no switch would happen.
      switch_to.emplace(std::nullopt);
      text = commands::back_to_default_notice(config_.default_silo);
      break;
    case commands::Silo::Kind::Name: {
      // A failed lookup and an unknown name get different notices, and neither sets switch_to, so
      // the conversation stays where it is.
      auto resolved_op = prompt_->resolve_silo(silo.name);
      auto resolved = co_await std::move(resolved_op);
      if (!resolved) {
        base::log::warn(kControls, "turn worker: silo check for lane '{}': {}", lane,
                        to_prompt_error(resolved.error()).to_string());
        text = commands::silo_check_failed_notice(silo.name);
      } else if (resolved->kind == AgentPrompt::Resolved::Kind::Found) {
        // The resolved name is stored, not the one the user typed.
        switch_to.emplace(resolved->name);
        text = commands::switched_notice(resolved->name);
      } else {
        text = commands::no_such_silo_notice(silo.name);
      }
      break;
    }
  }
  // The recent pairs are read and rendered before the switch, so the context block is handed over
  // in the same ledger call. A failure in either step returns before the notice claims a switch.
  if (switch_to) {
    auto pairs_op = ledger_.recent_pairs(lane, 6);
    auto pairs = co_await std::move(pairs_op);
    if (!pairs) co_return std::unexpected(ledger_error(pairs.error()));
    auto block = commands::render_context_block(*pairs);
    auto s_op = ledger_.switch_target_silo(lane, *switch_to, std::move(block), message);
    auto s = co_await std::move(s_op);
    if (!s) co_return std::unexpected(ledger_error(s.error()));
    // Updated only after the ledger accepted the switch, so the record agrees with what is stored.
    record.target_silo = *switch_to;
  }
  auto n_op = post_notice(message, target, std::move(text));
  auto n = co_await std::move(n_op);
  {
    auto op72 = complete_with(std::move(n));
    co_return co_await std::move(op72);
  }
}

// Takes one message from fetch to delivered answer, in numbered steps. The record is filled along
// the way, so the caller has what is known so far even when a later step fails. The ledger holds
// the state that lets another attempt resume: a stored answer skips the prompt, and a stored wait
// prompt skips rebuilding it.
base::Awaitable<ProcessResult> TurnWorker::process_message(std::string message,
                                                           TurnRecord& record) {
  // 1-3: the message, where its notices go, its conversation's override.
  auto fetched_r_op = source_->fetch(message);
  auto fetched_r = co_await std::move(fetched_r_op);
  if (!fetched_r) co_return std::unexpected(fetch_error(fetched_r.error()));
  FetchedMessage fetched = std::move(*fetched_r);
  const std::string lane = fetched.conversation.lane_key();
  // Filled in before the later exits, because dead_letter_notice works from the record. The
  // override read next is also needed by the silo command.
  record.lane_key = lane;
  record.reply_target = fetched.reply_target;
  auto override_silo_op = ledger_.target_silo(lane);
  auto override_silo = co_await std::move(override_silo_op);
  if (!override_silo) co_return std::unexpected(ledger_error(override_silo.error()));
  record.target_silo = *override_silo;

  // 4-7: who sent it and to whom.
  if (fetched.sender_is_bot) co_return co_await drop(message, DropReason::Kind::SenderIsBot);
  // The sender and address checks come before the commands and the budget, so messages dropped
  // here neither run a command nor use up a turn.
  auto echo_op = source_->is_echo(fetched);
  auto echo = co_await std::move(echo_op);
  if (!echo) co_return std::unexpected(fetch_error(echo.error()));
  if (*echo) co_return co_await drop(message, DropReason::Kind::SelfMessage);
  if (!fetched.addressed) {
    {
      auto op76 = source_->on_unaddressed(fetched);
      co_await std::move(op76);
    }
    {
      auto op77 = drop(message, DropReason::Kind::UnaddressedInGroup);
      co_return co_await std::move(op77);
    }
  }
  auto keys_op = ledger_.set_message_keys(message, lane, fetched.budget_key);
  auto keys = co_await std::move(keys_op);
  if (!keys) co_return std::unexpected(ledger_error(keys.error()));

  // 8: conversation commands.
  if (auto done = co_await run_command(message, fetched, lane, record)) co_return std::move(*done);

  // Declared outside both branches so that the registration lasts through delivery. Early returns
  // release it through its destructor.
  std::optional<ActiveTurns::Guard> guard;
  auto turn_cancelled = [&record] {
    return record.active_turn && record.active_turn->cancellation().is_cancelled();
  };

  // 9: an answer stored by an earlier attempt is only delivered again.
  auto stored_op = ledger_.read_response_text(message);
  auto stored = co_await std::move(stored_op);
  if (!stored) co_return std::unexpected(ledger_error(stored.error()));
  std::string answer;
  // The stored answer needs no new budget and no prompt. The turn is still registered, so a stop
  // can reach it during delivery.
  if (*stored) {
    auto generation_op = ledger_.conversation_generation(lane);
    auto generation = co_await std::move(generation_op);
    if (!generation) co_return std::unexpected(ledger_error(generation.error()));
    guard.emplace(register_active_turn(lane, message, fetched.conversation, *generation, record));
    answer = std::move(**stored);
  } else {
    // 10-11: the worker still runs; the conversation has turns left.
    if (auto ok = ensure_not_cancelled(message); !ok) co_return std::unexpected(ok.error());
    // One reading of the clock serves both the reservation and the notice claim, so the two judge
    // the same window.
    const auto now = clock_->now();
    auto budget_op = ledger_.reserve_turn_attempt(
        fetched.budget_key, message, now, config_.turn_budget_window, config_.turn_budget_limit);
    auto budget = co_await std::move(budget_op);
    if (!budget) co_return std::unexpected(ledger_error(budget.error()));
    // The message is dropped first, and the notice is posted only if the claim is granted. Trouble
    // with the claim or the notice is logged and leaves the drop as the result.
    if (auto* exhausted = std::get_if<TurnBudgetDecision::Exhausted>(&budget->value)) {
      auto d_op = drop(message, DropReason::Kind::TurnBudgetExhausted);
      auto d = co_await std::move(d_op);
      if (!d) co_return d;
      auto claim_op =
          ledger_.claim_budget_notice(fetched.budget_key, now, config_.turn_budget_window);
      auto claim = co_await std::move(claim_op);
      if (!claim) {
        base::log::warn(kControls, "turn worker: budget notice claim failed: {}",
                        claim.error().to_string());
      } else if (*claim) {
        auto n_op =
            post_notice(message, fetched.reply_target, commands::budget_notice(exhausted->wait));
        auto n = co_await std::move(n_op);
        if (!n)
          base::log::warn(kControls, "turn worker: budget notice failed: {}",
                          n.error().to_string());
      }
      co_return d;
    }

    // 12: registration, for stop commands.
    auto generation_op = ledger_.conversation_generation(lane);
    auto generation = co_await std::move(generation_op);
    if (!generation) co_return std::unexpected(ledger_error(generation.error()));
    guard.emplace(register_active_turn(lane, message, fetched.conversation, *generation, record));
    if (turn_cancelled()) co_return end_cancelled(record);

    // 13: the prompt text and resources.
    std::string prompt_text;
    std::vector<PromptResource> resources;
    auto waiting_op = ledger_.read_wait_prompt_text(message);
    auto waiting = co_await std::move(waiting_op);
    if (!waiting) co_return std::unexpected(ledger_error(waiting.error()));
    // The waiting text is used as it stands: attachments are not rendered again and no context
    // block is taken, since the text kept for waiting already includes both.
    if (*waiting) {
      prompt_text = std::move(**waiting);
      auto stored_resources_op = ledger_.read_prompt_resources(message);
      auto stored_resources = co_await std::move(stored_resources_op);
      if (!stored_resources) co_return std::unexpected(ledger_error(stored_resources.error()));
      if (*stored_resources) resources = std::move(**stored_resources);
      // With media off, the attachments stay in the fetched message and travel to the prompt with
      // it.
      if (media_enabled_) fetched.attachments.clear();
    } else {
      prompt_text = fetched.text;
      if (media_enabled_) {
        // attachment_parts holds the token by reference, so this local copy has to live until the
        // await is over.
        auto turn_token = record.active_turn->cancellation();
        auto parts_op =
            attachment_parts(message, fetched, record.active_turn->silo(), turn_token, resources);
        auto parts = co_await std::move(parts_op);
        if (!parts) co_return std::unexpected(std::move(parts.error()));
        // A stop can leave the parts incomplete, so this check must come before they are joined or
        // stored.
        if (turn_cancelled()) co_return end_cancelled(record);
        fetched.attachments.clear();
        if (!parts->empty()) {
          // Text "Hi" with parts "A" and "B" becomes "Hi", a blank line, then "A" and "B" on lines
          // of their own. With no text, the prompt starts directly at "A".
          if (!prompt_text.empty()) prompt_text += "\n\n";
          for (std::size_t i = 0; i < parts->size(); ++i)
            prompt_text += (i ? "\n" : "") + (*parts)[i];
        }
      }
      // Resources and text are stored before the context block is put in front, so the stored
      // prompt text does not contain the block.
      auto r_op = ledger_.set_prompt_resources(message, resources);
      auto r = co_await std::move(r_op);
      if (!r) co_return std::unexpected(ledger_error(r.error()));
      auto t_op = ledger_.set_prompt_text(message, prompt_text);
      auto t = co_await std::move(t_op);
      if (!t) co_return std::unexpected(ledger_error(t.error()));
      auto block_op = ledger_.take_context_block(lane);
      auto block = co_await std::move(block_op);
      if (!block) co_return std::unexpected(ledger_error(block.error()));
      if (*block && !(*block)->empty()) prompt_text = **block + "\n\n" + prompt_text;
    }

    // 14: the prompt, raced against a stop and the deadline.
    auto active = record.active_turn;
    auto silo = active->silo();
    PromptInput input{fetched, std::move(resources)};
    input.message.text = prompt_text;
    // A fresh token, not the turn's: a stop or a deadline reaches the prompt when the branches
    // after the loop cancel it.
    base::CancellationToken prompt_token;
    auto ex_op = boost::asio::this_coro::executor;
    auto ex = co_await std::move(ex_op);
    auto work = prompt_with_files(silo, std::move(input), prompt_token);
    // The prompt runs in the background so that the loop can stop waiting without the prompt
    // having returned.
    detail::Background<Answer> running(ex, std::move(work));
    // On the steady clock: a step of the wall clock neither cuts a healthy turn short nor
    // stretches a stuck one.
    const auto start = clock_->steady_now();
    // The largest duration means no deadline; the elapsed time is then not examined and no timer
    // is started.
    const bool has_deadline = config_.turn_deadline != std::chrono::nanoseconds::max();
    PromptRun run;
    // Each wake-up looks at the state afresh in a fixed order. A stop wins over an answer that is
    // ready, and a ready answer wins over a deadline that has just passed.
    for (;;) {
      if (active->cancellation().is_cancelled()) {
        run.kind = PromptRun::Kind::Stopped;
        break;
      }
      if (running.is_finished()) {
        run.answer = running.take();
        break;
      }
      std::chrono::nanoseconds remaining = std::chrono::nanoseconds::max();
      if (has_deadline) {
        // A negative elapsed time counts as zero. With a deadline of 100 s, 30 s elapsed leaves 70
        // s to sleep, and 120 s leaves zero, which ends the loop as Deadline.
        auto elapsed = std::max(std::chrono::nanoseconds(clock_->steady_now() - start),
                                std::chrono::nanoseconds::zero());
        remaining = elapsed >= config_.turn_deadline ? std::chrono::nanoseconds::zero()
                                                     : config_.turn_deadline - elapsed;
        if (remaining == std::chrono::nanoseconds::zero()) {
          run.kind = PromptRun::Kind::Deadline;
          break;
        }
      }
      auto token = active->cancellation();
      auto woken = detail::either(token.cancelled(), running.finished());
      if (has_deadline) {
        auto timer = sleep_->sleep(remaining);
        {
          auto op92 = detail::either(std::move(woken), std::move(timer));
          co_await std::move(op92);
        }
        {
          // Lets queued work run before the state is read again, so a prompt that finishes
          // together with the timer can still count as answered.
          auto op93 = yield_once();
          co_await std::move(op93);
        }
      } else {
        co_await std::move(woken);
      }
    }
    // No best_effort_cancel here, unlike the deadline branch, because the stop command in
    // run_command makes that call itself.
    if (run.kind == PromptRun::Kind::Stopped) {
      prompt_token.cancel();
      // Uses the same clock that run_command passes to stop, not the steady one, since the settle
      // time is worked out from a reading of it.
      auto settle = active->settle_remaining(clock_->now());
      auto timer = sleep_->sleep(settle);
      {
        auto op94 = detail::either(running.finished(), std::move(timer));
        co_await std::move(op94);
      }
      running.abandon();
    } else if (run.kind == PromptRun::Kind::Deadline) {
      prompt_token.cancel();
      auto cancel = best_effort_cancel(active);
      auto timer = sleep_->sleep(kSettleBound);
      auto bounded = detail::either(running.finished(), std::move(timer));
      {
        // The agent is asked to cancel while the prompt gets its settle time, so the two waits
        // overlap instead of adding up.
        auto op95 = detail::both(std::move(cancel), std::move(bounded));
        co_await std::move(op95);
      }
      running.abandon();
    }
    // Covers a stop that arrived while the prompt was settling or just as it finished. It takes
    // precedence over the deadline and over an answer, which is then not stored.
    if (turn_cancelled()) co_return end_cancelled(record);
    if (run.kind == PromptRun::Kind::Deadline) {
      // The row is poisoned before the notice is sent. If that fails, the error is returned and no
      // dead letter notice goes out.
      auto p_op = ledger_.poison_message(message, "turn deadline");
      auto p = co_await std::move(p_op);
      if (!p) co_return std::unexpected(ledger_error(p.error()));
      record.outcome_override = OutcomeKind{OutcomeKind::Kind::TurnDeadline, {}};
      {
        auto op97 = dead_letter_notice(message, record);
        co_await std::move(op97);
      }
      co_return ProcessOutcome::dead_lettered("turn deadline");
    }
    if (!run.answer) {
      // The prompt task ended without an answer (it was torn down).
      co_return std::unexpected(
          prompt_error(message, PromptError{PromptError::Kind::Transient, "prompt abandoned"}));
    }
    if (!*run.answer) {
      // Keeps the full prompt, with attachment parts and context block, in the record for the wait
      // until the target is available again.
      if (run.answer->error().kind == PromptError::Kind::TargetUnavailable)
        record.wait_prompt = prompt_text;
      co_return std::unexpected(prompt_error(message, run.answer->error()));
    }
    // An answer shows that the target can be reached, so the conversation's unavailable notices
    // are cleared.
    auto cleared_op = ledger_.clear_unavailable_notices(lane);
    auto cleared = co_await std::move(cleared_op);
    if (!cleared) co_return std::unexpected(ledger_error(cleared.error()));
    // Stored before delivery: if delivery fails, the next attempt finds the text in step 9 and
    // sends it without prompting again.
    auto saved_op = ledger_.set_response_text(message, **run.answer);
    auto saved = co_await std::move(saved_op);
    if (!saved) co_return std::unexpected(ledger_error(saved.error()));
    answer = std::move(**run.answer);
  }

  // 15: delivery.
  if (blank(answer)) {
    // The turn gives up its registration before the drop is recorded.
    guard.reset();
    {
      auto op100 = drop(message, DropReason::Kind::EmptyAgentResponse);
      co_return co_await std::move(op100);
    }
  }
  auto chunks = outbound_->split_reply(answer);
  // Both tokens are copied and captured by value, so the delivery check does not depend on the
  // record or on the guard, which is released below.
  auto worker_token = cancel_;
  auto turn_token = record.active_turn->cancellation();
  auto ctx = delivery_context([worker_token, turn_token] {
    return worker_token.is_cancelled() || turn_token.is_cancelled();
  });
  auto delivered_op = deliver_reply(ctx, message, fetched.reply_target, std::move(chunks));
  auto delivered = co_await std::move(delivered_op);
  guard.reset();
  // A stop by the user ends the turn as cancelled even if delivery succeeded. When the worker is
  // shutting down as well, the delivery result decides instead.
  if (turn_token.is_cancelled() && !worker_token.is_cancelled()) co_return end_cancelled(record);
  if (!delivered)
    co_return std::unexpected(TurnWorkerError::from_delivery(message, delivered.error()));
  // Delivered is the one outcome that completes the message in the ledger; the other two return a
  // reply error and leave the stored answer for another attempt.
  switch (delivered->kind) {
    case DeliveryOutcome::Kind::Delivered: {
      auto c_op = ledger_.complete_message(message, delivered->receipt);
      auto c = co_await std::move(c_op);
      if (!c) co_return std::unexpected(ledger_error(c.error()));
      co_return ProcessOutcome::replied(std::move(delivered->receipt));
    }
    case DeliveryOutcome::Kind::Rejected:
      co_return std::unexpected(
          reply_error(message, ReplyError{ReplyError::Kind::Api, {}, delivered->reason}));
    case DeliveryOutcome::Kind::BudgetExhausted:
      break;
  }
  co_return std::unexpected(
      reply_error(message, ReplyError{ReplyError::Kind::Api, {}, "send budget exhausted"}));
}  // namespace taluvo::channel_core

}  // namespace taluvo::channel_core
