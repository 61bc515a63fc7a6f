// Typing queued messages into terminals (and handing them to chat agents) when the target is
// ready, one message per target at a time.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "coordinator/state.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::agent_detect::detail {

namespace {

constexpr std::string_view kStartupTarget = "agent_detect::coordinator::startup";
constexpr std::string_view kQueueTarget = "agent_detect::coordinator::queue";
constexpr std::string_view kChatTarget = "agent_detect::coordinator::chat_delivery";

struct Pick {
  QueuedTerminalMessage message;
};

// Collected while the lock is held and turned into a timer only after it is released, because
// starting a task belongs outside the lock.
struct DwellWake {
  std::string terminal;
  std::chrono::steady_clock::duration remaining;
};

bool is_goose_record(const TerminalStateRecord& r) {
  return r.program == TerminalProgram::goose;
}

// With the lock held. Whether the dwell gate lets the terminal through; a terminal that must
// dwell longer gets a wake-up (at most one pending per terminal).
bool dwell_gate(Shared& shared, const std::string& terminal, const TerminalStateRecord& record,
                std::vector<DwellWake>& wakes) {
  // No value means the hub does not recognise the terminal as idle, so nothing may be typed yet.
  auto idle_for = shared.hub->recognised_idle_for(terminal);
  if (!idle_for) return false;
  auto& inner = shared.inner;
  // The dwell applies only to terminals still marked as starting; once the mark is gone, being
  // idle is enough.
  if (is_goose_record(record) || inner.starting.empty() || !inner.starting.contains(terminal)) {
    return true;
  }
  auto dwell = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      shared.backend->startup_idle_dwell());
  if (*idle_for >= dwell) {
    inner.starting.erase(terminal);
    return true;
  }
  // With a dwell of 3 s and 1 s of idleness so far, a wake-up is due in 2 s. The set entry stops
  // later passes from adding more timers while that one is pending.
  if (inner.dwell_timers.insert(terminal).second) {
    wakes.push_back({terminal, dwell - *idle_for});
  }
  return false;
}

// Picks the front message of the first target that is ready, and marks the target as in flight
// under the same lock, so two passes running at once cannot pick the same one. The message is
// copied and stays queued until the guard settles the attempt, so an interrupted attempt does not
// lose it.
std::optional<Pick> next_delivery(Shared& shared, const StringSet& skip,
                                  std::vector<DwellWake>& wakes) {
  std::lock_guard g(shared.mutex);
  auto& inner = shared.inner;
  for (auto& [target, queue] : inner.pending) {
    // `skip` holds the targets that failed or were deferred in this pass. Their messages may still
    // be queued, and without it the pass would pick them again at once and never end.
    if (queue.empty() || inner.in_flight.contains(target) || skip.contains(target)) continue;
    bool ready = false;
    if (is_chat_address(target)) {
      ready = !inner.chat_turns.contains(target);
    } else if (auto record = shared.hub->current(target)) {
      // A goose terminal also counts as ready in the unknown state, where the gate alone would
      // refuse it for lack of recognised idleness.
      ready = dwell_gate(shared, target, *record, wakes) ||
              (is_goose_record(*record) && record->state == DetectedAgentState::unknown);
    } else {
      // With no hub record to go by, only a target registered as Goose is let through; others wait
      // until the hub has one.
      auto p = inner.programs.find(target);
      ready = p != inner.programs.end() && p->second == AgentCliProgram::Goose;
    }
    if (!ready) continue;
    inner.in_flight.insert_or_assign(
        target, InFlightDelivery{queue.front().id, std::make_shared<SettleNotifier>()});
    return Pick{queue.front()};
  }
  return std::nullopt;
}

void spawn_dwell_timers(const std::shared_ptr<Shared>& shared, const Executor& ex,
                        std::vector<DwellWake> wakes) {
  for (auto& w : wakes) {
    // The lambda captures nothing and takes everything as parameters: those are moved into the
    // coroutine frame, while captures would die with the lambda before the timer fires.
    auto timer = [](std::shared_ptr<Shared> s, Executor e, DwellWake wake) -> Task<void> {
      auto op1 = s->clock->sleep_for(wake.remaining);
      co_await std::move(op1);
      {
        std::lock_guard g(s->mutex);
        // Cleared before the pass, so that the dwell gate can set a new timer if the terminal
        // turns out to need a longer wait.
        s->inner.dwell_timers.erase(wake.terminal);
      }
      auto op2 = deliver_pending(s, e);
      auto failure = co_await std::move(op2);
      if (failure) base::log::debug(kStartupTarget, "{}", *failure);
    };
    spawn_background(shared, ex, timer(shared, ex, std::move(w)));
  }
}

// One delivery attempt; whatever happens to its task, dropping it settles the attempt.
class DeliveryGuard {
 public:
  // `none` and `deferred` settle alike: the message stays at its place in the queue, no attempt is
  // counted, and the target is free for a later pass.
  enum class Outcome { none, delivered, deferred, failed };
  DeliveryGuard(std::shared_ptr<Shared> s, QueuedTerminalMessage m)
      : shared_(std::move(s)), message_(std::move(m)) {}
  // A copy would settle the same attempt a second time and could clear the in-flight mark of a
  // newer one.
  DeliveryGuard(const DeliveryGuard&) = delete;
  DeliveryGuard& operator=(const DeliveryGuard&) = delete;
  ~DeliveryGuard() { settle(); }

  void delivered() { outcome_ = Outcome::delivered; }
  void deferred() { outcome_ = Outcome::deferred; }
  // `ambiguous`: the target may have received the message anyway (a send that went
  // unanswered), so it is never sent again.
  void failed(std::string text, bool gone, bool ambiguous = false) {
    outcome_ = Outcome::failed;
    failure_ = std::move(text);
    gone_ = gone;
    ambiguous_ = ambiguous;
  }

  // Runs its work once, so the explicit calls and the destructor can both reach it. Queue changes,
  // the published count and the end of the in-flight mark happen under one lock; waiters are woken
  // after it.
  void settle() {
    if (settled_) return;
    settled_ = true;
    Notifiers wake;
    {
      std::lock_guard g(shared_->mutex);
      auto& inner = shared_->inner;
      const auto& target = message_.to_terminal;
      const auto& id = message_.id;
      switch (outcome_) {
        case Outcome::none:
        case Outcome::deferred:
          break;
        case Outcome::delivered:
          inner.child_task_typed(target);
          inner.remove_queued(target, id, true);
          inner.failures.erase(id);
          inner.initial_tasks.erase(id);
          inner.failed_attempts.erase(id);
          // An earlier attempt may have left this id among the undelivered messages; delivery
          // makes that entry obsolete.
          std::erase_if(inner.undelivered,
                        [&](const QueuedTerminalMessage& m) { return m.id == id; });
          break;
        case Outcome::failed:
          settle_failure(inner, wake);
          break;
      }
      inner.publish_pending(target);
      if (auto it = inner.in_flight.find(target); it != inner.in_flight.end()) {
        wake.push_back(it->second.notifier);
        inner.in_flight.erase(it);
      }
    }
    detail::wake(wake);
  }

 private:
  // Called by `settle` with the lock held. The order of the checks matters: a vanished target is
  // purged whatever the message was, then tracked messages and initial tasks end after a single
  // failure, and only an ordinary, unambiguous failure gets further attempts.
  void settle_failure(Inner& inner, Notifiers& wake) {
    const auto& target = message_.to_terminal;
    const auto& id = message_.id;
    if (gone_) {
      inner.failed_attempts.erase(id);
      auto more = inner.purge_exited(target, failure_);
      // Appended to the list instead of woken here, since the caller still holds the lock.
      wake.insert(wake.end(), more.begin(), more.end());
      return;
    }
    // A tracked message leaves its error under its id and is dropped from the queue, without being
    // kept among the undelivered ones as the cases below do.
    if (inner.tracked.contains(id)) {
      inner.failed_attempts.erase(id);
      inner.remove_queued(target, id, false);
      inner.failures[id] = failure_;
      return;
    }
    // The erase doubles as the test: a count above zero means this was an initial task, and its
    // mark is now gone.
    if (inner.initial_tasks.erase(id) > 0) {
      inner.failed_attempts.erase(id);
      base::log::warn(kTarget,
                      "initial task delivery to {} failed ambiguously and will not be retried: {}",
                      target, failure_);
      inner.retain(message_);
      inner.remove_queued(target, id, false);
      return;
    }
    if (ambiguous_) {
      // Typing it again could type it twice into the agent's terminal.
      inner.failed_attempts.erase(id);
      base::log::warn(kTarget, "message {} to {} failed ambiguously and will not be retried: {}",
                      id, target, failure_);
      inner.retain(message_);
      inner.remove_queued(target, id, false);
      return;
    }
    // Tried again by a later pass, but not for ever: a message that keeps failing on a live
    // target would block every message behind it.
    if (++inner.failed_attempts[id] < kDeliveryAttempts) return;
    inner.failed_attempts.erase(id);
    base::log::warn(kTarget, "message {} to {} failed {} times and will not be retried: {}", id,
                    target, kDeliveryAttempts, failure_);
    inner.retain(message_);
    inner.remove_queued(target, id, false);
  }

  std::shared_ptr<Shared> shared_;
  QueuedTerminalMessage message_;
  Outcome outcome_ = Outcome::none;
  std::string failure_;
  bool gone_ = false;
  bool ambiguous_ = false;
  bool settled_ = false;
};

// Without a directory nothing can be said, so the answer is no and the failure counts as an
// ordinary one. A name that now belongs to a terminal also counts as gone, because no chat agent
// answers to it. The address must carry the chat prefix, which is cut off to get the bare name.
Task<bool> chat_target_gone(std::shared_ptr<Shared> shared, std::string address) {
  auto directory = shared->get_directory();
  if (!directory) co_return false;
  auto name = address.substr(kChatPrefix.size());
  auto op3 = directory->live_terminal(std::move(name));
  auto live = co_await std::move(op3);
  co_return live.kind == LiveAgent::Kind::Unknown || live.kind == LiveAgent::Kind::NotRunning ||
      live.kind == LiveAgent::Kind::Terminal;
}

void watch_chat_turn(const std::shared_ptr<Shared>& shared, const Executor& ex, std::string address,
                     std::string message_id, base::OneShotReceiver<ChatTurnOutcome> receiver) {
  auto task = [](std::shared_ptr<Shared> s, Executor e, std::string addr, std::string id,
                 base::OneShotReceiver<ChatTurnOutcome> rx) -> Task<void> {
    auto received = co_await rx.receive();
    // A sender dropped without a value becomes an error outcome, so whoever waits for the reply
    // still gets an answer.
    ChatTurnOutcome outcome =
        received ? std::move(*received)
                 : ChatTurnOutcome(std::unexpected(std::string("turn ended without an outcome")));
    {
      // Declared before the lock so that it is destroyed after the lock is released.
      std::optional<base::OneShotSender<ChatTurnOutcome>> waiting;
      std::lock_guard g(s->mutex);
      if (auto it = s->inner.chat_replies.find(id); it != s->inner.chat_replies.end()) {
        waiting.emplace(std::move(it->second));
        s->inner.chat_replies.erase(it);
      }
      if (waiting) waiting->send(std::move(outcome));
      // Until this entry goes, `next_delivery` holds back further messages to the chat. The pass
      // below then picks up what queued during the turn.
      s->inner.chat_turns.erase(addr);
    }
    auto op4 = deliver_pending(s, e);
    auto failure = co_await std::move(op4);
    if (failure) base::log::debug(kChatTarget, "{}", *failure);
  };
  spawn_background(
      shared, ex, task(shared, ex, std::move(address), std::move(message_id), std::move(receiver)));
}

}  // namespace

// With the label "build" and the text "done" the result is "From build:", a line break and "done";
// without a label the text goes out unchanged.
std::string format_typed_text(const std::optional<std::string>& from_label,
                              const std::string& text) {
  if (!from_label) return text;
  return fmt::format("From {}:\n{}", *from_label, text);
}

// Matches on the wording of the error as well as its kind, so a change to that message would turn
// these deferrals into counted failures.
bool is_still_starting(const KcError& error) {
  const auto* rpc = error.get_if<kc_client::kc_errors::Rpc>();
  return rpc != nullptr && rpc->kind == "unavailable" &&
         rpc->message.find("is still starting: its output has not settled") != std::string::npos;
}

// Has three results that callers must keep apart: an error means the listing failed and nothing is
// known, an empty optional means the terminal is not live, and a record means it is. The record is
// copied because the pointer leads into the local listing.
Task<KcResult<std::optional<TerminalRecord>>> lookup_live(std::shared_ptr<Shared> shared,
                                                          std::string terminal) {
  auto op5 = shared->backend->list_terminals();
  auto listed = co_await std::move(op5);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const auto* record = live_in(*listed, terminal);
  if (record == nullptr) co_return std::optional<TerminalRecord>();
  co_return std::optional<TerminalRecord>(*record);
}

Task<KcResult<kc_client::SendOutcome>> bounded_send(std::shared_ptr<Shared> shared,
                                                    SendRequest request) {
  // Kept for the error text, since the request is moved away on the next line.
  std::string terminal = request.terminal;
  auto send = shared->backend->send_terminal(std::move(request));
  auto op6 = base::time::with_timeout(*shared->clock, std::move(send), kSendLimit);
  auto r = co_await std::move(op6);
  // The outer result tells whether the time limit was met, the inner one how the send went. A
  // missed limit becomes a timed-out I/O error, which `deliver_pending` recognises as an
  // unanswered send.
  if (!r) {
    co_return std::unexpected(KcError::io(kc_client::IoError::timed_out_with(fmt::format(
        "terminal.send to {} did not answer within {} seconds", terminal, kSendLimit.count()))));
  }
  co_return std::move(*r);
}

void schedule_startup_retry(const std::shared_ptr<Shared>& shared, Executor ex,
                            std::string_view terminal, std::chrono::milliseconds wait) {
  {
    std::lock_guard g(shared->mutex);
    // One retry at a time per target: while one is pending, a further request is dropped, even if
    // it asks for a different wait.
    if (!shared->inner.startup_retries.insert(std::string(terminal)).second) return;
  }
  auto timer = [](std::shared_ptr<Shared> s, Executor e, std::string t,
                  std::chrono::milliseconds pause) -> Task<void> {
    auto op7 = s->clock->sleep_for(pause);
    co_await std::move(op7);
    {
      std::lock_guard g(s->mutex);
      // Removed before the pass, so that a target which is still not ready can schedule its next
      // retry.
      s->inner.startup_retries.erase(t);
    }
    auto op8 = deliver_pending(s, e);
    auto failure = co_await std::move(op8);
    if (failure) base::log::debug(kQueueTarget, "{}", *failure);
  };
  spawn_background(shared, ex, timer(shared, ex, std::string(terminal), wait));
}

// Handles one message after another until no target is ready. A failure does not end the pass;
// other targets still get their turn, and the first failure text is returned at the end. Deferrals
// are not reported.
Task<std::optional<std::string>> deliver_pending(std::shared_ptr<Shared> shared, Executor ex) {
  StringSet skip;
  std::optional<std::string> first_failure;
  auto remember = [&](const std::string& text) {
    if (!first_failure) first_failure = text;
  };
  for (;;) {
    std::vector<DwellWake> wakes;
    auto pick = next_delivery(*shared, skip, wakes);
    // Done before the return below, because a pass that found nothing to send may still have
    // terminals that need a wake-up.
    spawn_dwell_timers(shared, ex, std::move(wakes));
    if (!pick) co_return first_failure;
    // Target, id and text are taken out first, as the next step moves the message into the guard.
    const std::string target = pick->message.to_terminal;
    const std::string id = pick->message.id;
    std::string typed = format_typed_text(pick->message.from_label, pick->message.text);
    DeliveryGuard guard(shared, std::move(pick->message));

    if (is_chat_address(target)) {
      auto delivery = shared->get_chat_delivery();
      // Stands as the result if no delivery callback is set, so that case follows the ordinary
      // failure path.
      std::expected<ChatDeliveryAck, std::string> ack =
          std::unexpected(std::string("Local delivery is not available in this Taluvo session"));
      if (delivery && *delivery) {
        auto call = (*delivery)(target, typed);
        ack = co_await std::move(call);
      }
      if (ack && ack->started) {
        {
          std::lock_guard g(shared->mutex);
          // Recorded before the guard settles. Otherwise the target would for a moment be neither
          // in flight nor in a turn, and another pass could hand it a second message.
          shared->inner.chat_turns.insert(target);
          shared->inner.chat_backoff.erase(target);
        }
        guard.delivered();
        guard.settle();
        watch_chat_turn(shared, ex, target, id, std::move(*ack->started));
      } else if (ack) {
        // Not ready (its Folder is busy): asked again later, less often the longer it lasts.
        std::chrono::milliseconds wait;
        {
          std::lock_guard g(shared->mutex);
          // The first refusal waits `kStartupRetry`, the next ones two, four and eight times that,
          // up to `kRetryCeiling`. A started turn erases the entry, so the next busy spell begins
          // with the short wait again.
          auto [it, fresh] = shared->inner.chat_backoff.try_emplace(target, kStartupRetry);
          if (!fresh) it->second = std::min(it->second * 2, kRetryCeiling);
          wait = it->second;
        }
        guard.deferred();
        skip.insert(target);
        schedule_startup_retry(shared, ex, target, wait);
      } else {
        auto text = fmt::format("delivery to {} failed: {}", target, ack.error());
        auto op9 = chat_target_gone(shared, target);
        bool gone = co_await std::move(op9);
        guard.failed(text, gone);
        remember(text);
        skip.insert(target);
      }
      guard.settle();
      continue;
    }

    {
      std::lock_guard g(shared->mutex);
      if (shared->inner.tracked.contains(id)) {
        // Read before the send, so that activity caused by the message comes after the baseline
        // and can be told from earlier activity.
        shared->inner.busy_baselines[id] = shared->hub->busy_seq(target);
      }
    }
    SendRequest request{target, typed};
    auto op10 = bounded_send(shared, std::move(request));
    auto sent = co_await std::move(op10);
    // A target that took its message is not skipped, so it can get its next one in this same pass
    // if it is still ready.
    if (sent) {
      guard.delivered();
    } else if (is_still_starting(sent.error())) {
      guard.deferred();
      skip.insert(target);
      schedule_startup_retry(shared, ex, target);
    } else {
      auto e = sent.error().to_string();
      base::log::warn(kTarget, "terminal {} message delivery failed: {}", target, e);
      auto text = fmt::format("delivery to {} failed: {}", target, e);
      bool gone = false;
      // A send that went unanswered says nothing about the target: it is not looked up.
      const auto* io = sent.error().get_if<kc_client::kc_errors::Io>();
      const bool unanswered = io != nullptr && io->error.timed_out();
      if (!unanswered) {
        auto op11 = lookup_live(shared, target);
        auto live = co_await std::move(op11);
        // Only a successful listing without the terminal proves it gone. If the lookup itself
        // failed, the messages stay and the failure is merely counted.
        gone = live && !*live;
      }
      guard.failed(text, gone, unanswered);
      remember(text);
      skip.insert(target);
    }
    guard.settle();
  }
}

// `target` is the log target for a failed pass, not a terminal. It is copied into a string because
// the task can outlive the caller's view.
void spawn_background_pass(std::shared_ptr<Shared> shared, Executor ex, std::string_view target) {
  auto pass = [](std::shared_ptr<Shared> s, Executor e, std::string t) -> Task<void> {
    auto op12 = deliver_pending(s, e);
    auto failure = co_await std::move(op12);
    if (failure) base::log::debug(t, "{}", *failure);
  };
  spawn_background(shared, ex, pass(shared, ex, std::string(target)));
}

void spawn_background(const std::shared_ptr<Shared>& shared, const Executor& ex, Task<void> task) {
  // On a strand: the race against the stop runs its two sides on this executor, and Asio's
  // parallel group is not safe when they finish on two threads at once.
  auto bounded = base::until_cancelled(shared->stopping, std::move(task));
  // Each task gets a strand of its own, so different tasks can still run at the same time and must
  // take the lock for shared state.
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(bounded), boost::asio::detached);
}

void watch(const std::shared_ptr<Shared>& shared, Executor ex, std::string_view terminal) {
  {
    std::lock_guard g(shared->mutex);
    // The set allows one watcher per terminal; a second call returns here.
    if (!shared->inner.watched.insert(std::string(terminal)).second) return;
  }
  // Subscribed before the watcher's first pass, so a state change during that pass is not missed.
  auto receiver = shared->hub->subscribe(terminal);
  auto watcher = [](std::shared_ptr<Shared> s, Executor e, std::string t,
                    TerminalStateHub::Receiver rx) -> Task<void> {
    for (;;) {
      auto op13 = deliver_pending(s, e);
      auto failure = co_await std::move(op13);
      if (failure) base::log::debug(kTarget, "{}", *failure);
      if (co_await rx.changed()) continue;
      // The hub forgot the terminal: it ended, or its observation is being renewed.
      std::chrono::milliseconds failing_pause = kResubscribePause;
      for (;;) {
        auto op14 = lookup_live(s, t);
        auto live = co_await std::move(op14);
        if (!live) {
          // The daemon may be gone for a while: look again less and less often.
          base::log::debug(kTarget, "terminal {} lookup failed: {}", t, live.error().to_string());
          auto op15 = s->clock->sleep_for(failing_pause);
          co_await std::move(op15);
          // Grows only while lookups keep failing in a row; the next time the hub drops the
          // terminal, the pause starts short again.
          failing_pause = std::min(failing_pause * 2, kRetryCeiling);
          continue;
        }
        Notifiers wake;
        bool end = false;
        {
          std::lock_guard g(s->mutex);
          if (!*live) wake = s->inner.purge_exited(t, fmt::format("{} exited", t));
          // The watcher ends when the terminal is gone or nothing is queued for it. The queue
          // check and the removal from `watched` share one lock, so a later `watch` call can start
          // a new watcher.
          if (!*live || s->inner.queue_length(t) == 0) {
            s->inner.watched.erase(t);
            end = true;
          }
        }
        detail::wake(wake);
        if (end) co_return;
        auto op16 = s->clock->sleep_for(kResubscribePause);
        co_await std::move(op16);
        // Subscribed before observation is requested, so the first state it reports reaches this
        // receiver. Leaving the inner loop then runs a fresh delivery pass.
        rx = s->hub->subscribe(t);
        s->backend->observe_terminal(**live);
        break;
      }
    }
  };
  spawn_background(shared, ex, watcher(shared, ex, std::string(terminal), std::move(receiver)));
}

}  // namespace taluvo::agent_detect::detail
