// Handoff: a task given to a worker or a named agent, and the wait for its answer, the end of
// its turn or the deadline. Every guard taken here undoes its part when the caller goes away.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "coordinator/state.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::agent_detect {

using detail::Shared;
using namespace boost::asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock::time_point;
using Dur = std::chrono::steady_clock::duration;

namespace {

// Hands a task to a freshly launched worker or to an agent found by name, then keeps the caller
// waiting until an answer arrives, the turn ends, the worker exits or time runs out. A handoff
// makes a reply channel and, if it has a parent, registers the sender in the shared waiter table
// under the worker's address. For terminals a common loop races that channel against state changes
// and the clock, while chat agents report a turn outcome of their own. When no answer woke the
// wait, the channel is closed and checked once more before other text is returned as an unreplied
// result.
constexpr std::string_view kHandoffTarget = "agent_detect::coordinator::handoff";
constexpr std::string_view kAgentHandoffTarget = "agent_detect::coordinator::agent_handoff";
constexpr std::chrono::seconds kCheckInterval{2};
constexpr std::chrono::seconds kDefaultTimeout{1800};
constexpr std::uint64_t kMaxTimeoutSeconds = 31'536'000;
constexpr std::chrono::seconds kScreenReadLimit{5};

// The cap comes before the cast and the addition, so a huge request can neither turn negative nor
// overflow the clock. Without a value the limit is 1800 s; a request for 40,000,000 s is cut to
// 31,536,000 s, and 0 gives a deadline that is reached at once.
Steady handoff_deadline(const base::time::Clock& clock, std::optional<std::uint64_t> seconds) {
  std::uint64_t s = seconds.value_or(static_cast<std::uint64_t>(kDefaultTimeout.count()));
  if (s > kMaxTimeoutSeconds) s = kMaxTimeoutSeconds;
  return clock.steady_now() + std::chrono::seconds(static_cast<std::int64_t>(s));
}

std::string already_handling(std::string_view agent) {
  return fmt::format("agent {} is already handling a handoff; wait for it or use terminal_assign",
                     agent);
}

// The reply channel of one handoff: the sender sits in the coordinator's waiter table (or here,
// without a parent, so that the channel stays open).
struct ReplyChannel {
  // Shared with the waiter table entry, so comparing the two pointers tells whether an entry
  // belongs to this handoff.
  std::shared_ptr<base::OneShotSender<std::string>> sender;
  std::optional<base::OneShotReceiver<std::string>> receiver;

  static ReplyChannel make() {
    auto [tx, rx] = base::one_shot<std::string>();
    ReplyChannel c;
    c.sender = std::make_shared<base::OneShotSender<std::string>>(std::move(tx));
    c.receiver.emplace(std::move(rx));
    return c;
  }
};

// Closes the channel so no reply can come any more; an answer that came before is returned.
Task<std::optional<std::string>> close_and_check(Shared& shared, const std::string& worker,
                                                 ReplyChannel& channel) {
  {
    // The lock lives in its own block because it must be released before the co_await below: the
    // coroutine may resume on another thread, and a mutex has to be unlocked by the thread that
    // locked it.
    std::lock_guard g(shared.mutex);
    auto it = shared.inner.handoff_waiters.find(worker);
    // The entry under this address may hold the sender of a different handoff; only the one made
    // for this channel is removed.
    if (it != shared.inner.handoff_waiters.end() && it->second.reply == channel.sender) {
      shared.inner.handoff_waiters.erase(it);
    }
  }
  // With the table entry gone as well, this handoff keeps no sender alive, so the receive below
  // ends with the stored answer or with nothing instead of waiting for a later one.
  channel.sender.reset();
  if (!channel.receiver) co_return std::nullopt;
  auto receive = channel.receiver->receive();
  co_return co_await std::move(receive);
}

TerminalDelegationResult replied(const std::string& child, const std::optional<std::string>& parent,
                                 std::string text) {
  return {child, parent, true, std::string("reply"), "replied", std::move(text)};
}

// A normal result rather than an error: the caller still gets text, and `source` says where it
// came from, "screen" for the terminal's contents or "turn" for the outcome of a chat turn.
TerminalDelegationResult unreplied(const std::string& child,
                                   const std::optional<std::string>& parent, std::string source,
                                   std::string text) {
  return {child, parent, false, std::move(source), "unreplied", std::move(text)};
}

// Answers true only if the listing worked and holds no live record of the worker. A failed listing
// counts as "not exited", so a passing backend error does not end a handoff.
Task<bool> exit_check(std::shared_ptr<Shared> shared, std::string worker) {
  auto list = shared->backend->list_terminals();
  auto listed = co_await std::move(list);
  if (!listed) {
    base::log::debug(detail::kTarget, "handoff exit check for {} failed: {}", worker,
                     listed.error().to_string());
    co_return false;
  }
  for (const auto& r : *listed) {
    // A record that is still listed but in another state than "live" counts as exited, just like a
    // missing one.
    if (r.address == worker && r.state == "live") co_return false;
  }
  co_return true;
}

// How a wait ended: `closed` is a channel that ended without an answer, `held` means the caller's
// test came true, `wake` that the given time was reached, and `failed` that the caller's failure
// check fired.
enum class WaitEnd { reply, closed, exited, held, wake, deadline, failed };

struct WaitResult {
  WaitEnd end = WaitEnd::deadline;
  // Filled only when `end` is `reply`.
  std::string reply;
};

// The wait loop: the reply first, then an exit check, then the worker's state, the check
// interval and the wake time. `test` is applied to every state change.
Task<WaitResult> wait_loop(std::shared_ptr<Shared> shared, std::string worker,
                           ReplyChannel& channel, TerminalStateHub::Receiver& hub_rx, Steady wake,
                           std::function<bool()> test, std::function<bool()> failed = {}) {
  auto& s = *shared;
  Steady next_tick = s.clock->steady_now() + kCheckInterval;
  for (;;) {
    // Checked at the start of each round. A failure does not wake the race itself, so it may be
    // noticed only when the next tick or another event starts a new round.
    if (failed && failed()) co_return WaitResult{WaitEnd::failed, {}};
    // Sleeps to the nearer of the two times. With the wake 5 s away and quick exit checks, the
    // rounds end at 2 s and 4 s for a check and at 5 s for the wake.
    auto until = std::min(wake, next_tick);
    // The race only waits for the reply; it is taken below, so a reply that comes together with
    // a state change or the tick is not lost.
    auto receive = channel.receiver->ready();
    auto change = hub_rx.changed();
    auto sleep = s.clock->sleep_until(until);
    // On one strand: the arms cancel one another, which must not happen while one runs on
    // another thread.
    auto race = std::move(receive) || std::move(change) || std::move(sleep);
    auto r = co_await base::detail::run_on_a_strand(std::move(race));
    if (r.index() == 0) {
      // Ready without a value means that the channel was closed.
      auto value = channel.receiver->take();
      if (value) co_return WaitResult{WaitEnd::reply, std::move(*value)};
      co_return WaitResult{WaitEnd::closed, {}};
    }
    if (r.index() == 1) {
      if (std::get<1>(r)) {
        if (test && test()) co_return WaitResult{WaitEnd::held, {}};
        continue;
      }
      // The hub forgot the worker: check whether it ended, then watch it again.
      auto check = exit_check(shared, worker);
      if (co_await std::move(check)) co_return WaitResult{WaitEnd::exited, {}};
      // The pause keeps this branch from spinning while the hub has no entry for the worker, and
      // it never runs past the wake time.
      auto pause = std::min(wake, s.clock->steady_now() + detail::kResubscribePause);
      co_await s.clock->sleep_until(pause);
      // `hub_rx` is the caller's receiver, so the new subscription also serves later calls of this
      // loop with the same receiver.
      hub_rx = s.hub->subscribe(worker);
      auto look = detail::lookup_live(shared, worker);
      auto live = co_await std::move(look);
      // Changes may have been missed between the two subscriptions, so a live worker is observed
      // afresh and the test is run at once rather than at the next change.
      if (live && *live) s.backend->observe_terminal(**live);
      if (test && test()) co_return WaitResult{WaitEnd::held, {}};
      continue;
    }
    auto now = s.clock->steady_now();
    if (now >= wake) co_return WaitResult{WaitEnd::wake, {}};
    if (now >= next_tick) {
      // Counted from now and not from the old tick, so a round that ran late is not followed by a
      // burst of checks to catch up.
      next_tick = now + kCheckInterval;
      auto check = exit_check(shared, worker);
      if (co_await std::move(check)) co_return WaitResult{WaitEnd::exited, {}};
    }
  }
}

// The turn-end test: the worker was seen busy (or its busy count grew past the baseline) and is
// now recognised idle at its prompt.
struct TurnEnd {
  std::shared_ptr<Shared> shared;
  std::string worker;
  // The worker's busy count from before the task was typed; empty if it is not known, and then
  // only `seen_busy` can prove that a turn began.
  std::optional<std::uint64_t> baseline;
  // Kept between calls, so the wait must go on using this one object; a copy would not pass on
  // what it has seen.
  bool seen_busy = false;
  bool operator()() {
    auto current = shared->hub->current(worker);
    if (!current) return false;
    // Blocked counts as busy too: a worker that stops to ask something has begun its turn but not
    // ended it.
    if (current->state == DetectedAgentState::working ||
        current->state == DetectedAgentState::blocked) {
      seen_busy = true;
      return false;
    }
    // Plain idle is not enough; the hub must also have recognised the prompt for this worker.
    if (current->state != DetectedAgentState::idle || !shared->hub->recognised_idle_for(worker)) {
      return false;
    }
    // The count catches a turn too short to be observed as busy: with a baseline of 4 and a count
    // of 5 the turn is over even if `seen_busy` is false. An idle worker still at 4 has not
    // started yet.
    return seen_busy || (baseline && shared->hub->busy_seq(worker) > *baseline);
  }
};

}  // namespace

// Reads the text that stands in for a missing answer. Only a timeout leads to the second try, so
// the wait is at most about two read limits, 10 s; a read that fails outright is reported at once.
Task<std::expected<std::string, std::string>> TerminalDelegationCoordinator::read_unreplied_screen(
    std::string worker, std::optional<std::string> parent) const {
  auto shared = shared_;
  // The second, smaller request asks for no history lines, in case the first was too slow because
  // of them.
  for (std::uint32_t lines : {100u, 0u}) {
    ReadRequest request{worker, lines, std::nullopt};
    // A chat parent has no terminal address to name as the caller of the read, so the field stays
    // empty for it.
    if (parent && !detail::is_chat_address(*parent)) request.caller = parent;
    auto read = shared->backend->read_terminal(std::move(request));
    auto bounded = base::time::with_timeout(*shared->clock, std::move(read), kScreenReadLimit);
    auto screen = co_await std::move(bounded);
    if (!screen) {
      base::log::debug(kHandoffTarget, "screen read of {} with {} history lines timed out", worker,
                       lines);
      continue;
    }
    if (!*screen) {
      co_return std::unexpected(
          fmt::format("worker {} ended without replying and its screen could not be read: {}",
                      worker, screen->error().to_string()));
    }
    co_return (*screen)->text;
  }
  co_return std::unexpected(
      fmt::format("worker {} ended without replying and its screen read timed out", worker));
}

// Launches a worker, waits until it is ready, types the task and waits for the answer. A worker
// that does not become ready in time gets the task queued instead, and the caller receives a
// startup outcome without waiting for the turn.
Task<std::expected<TerminalDelegationResult, std::string>>
TerminalDelegationCoordinator::handoff_to_program(DelegationRequest request) const {
  auto shared = shared_;
  auto& s = *shared;
  auto ex = co_await boost::asio::this_coro::executor;
  const auto parent = request.parent;
  const AgentCliProgram program = request.program.value_or(AgentCliProgram::ClaudeCode);
  // Refused before the launch, so an excluded program leaves no worker behind.
  if (auto refused = refuse_excluded(program)) co_return std::unexpected(*refused);
  auto started = detail::launch_new_worker(*this, request, program);
  auto fresh = co_await std::move(started);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // `spec` and `reservation` point into `fresh`, which therefore has to stay in place until this
  // coroutine ends.
  const LaunchSpec& spec = fresh->spec;
  auto* reservation = &fresh->reservation;
  const std::string worker = fresh->record.address;

  auto channel = ReplyChannel::make();
  // Without a parent nothing is put in the table; `channel` then keeps the only sender, and the
  // wait ends through the turn, an exit or the deadline.
  if (parent) {
    std::lock_guard g(s.mutex);
    s.inner.handoff_waiters.insert_or_assign(worker,
                                             detail::HandoffWaiter{*parent, channel.sender});
  }
  std::optional<detail::WaiterGuard> waiter;
  waiter.emplace(shared, worker);
  // Taken after the launch, so the time the launch needed is not charged to the caller's timeout.
  const Steady deadline = handoff_deadline(*s.clock, request.timeout_seconds);
  auto hub_rx = s.hub->subscribe(worker);
  const std::string task = worker_prompt(request.prompt, parent);
  const std::string typed = detail::format_typed_text(request.label, task);
  // Without startup tracking, and for Goose, the dwell phase is skipped and the text is sent
  // straight away; the "still starting" retry below covers a worker that is not ready.
  const bool tracked = s.backend->tracks_startup() && program != AgentCliProgram::Goose;
  const auto attention = std::chrono::duration_cast<Dur>(s.backend->startup_attention_timeout());

  // The common ending when the wait brought no answer. The channel is closed first, so an answer
  // that arrived in the meantime wins over the screen text.
  auto no_reply = [&]() -> Task<std::expected<TerminalDelegationResult, std::string>> {
    auto check = close_and_check(s, worker, channel);
    if (auto answer = co_await std::move(check))
      co_return replied(worker, parent, std::move(*answer));
    auto read = read_unreplied_screen(worker, parent);
    auto screen = co_await std::move(read);
    if (!screen) co_return std::unexpected(std::move(screen.error()));
    co_return unreplied(worker, parent, "screen", std::move(*screen));
  };

  std::optional<std::uint64_t> baseline;
  for (;;) {
    // The startup phase: the task is typed only once the worker dwelt idle at its prompt.
    if (tracked && !detail::dwelt(s, worker)) {
      // The shorter limit wins: with 20 s left to the deadline and an attention time of 60 s, this
      // phase lasts 20 s at most.
      const Steady attention_deadline = std::min(deadline, s.clock->steady_now() + attention);
      for (;;) {
        auto current = s.hub->current(worker);
        bool blocked = current && current->state == DetectedAgentState::blocked;
        // Leaving the loop does not mean success: the dwell check after it separates a ready
        // worker from one that is blocked or too slow.
        if (blocked || detail::dwelt(s, worker) || s.clock->steady_now() >= attention_deadline)
          break;
        auto left = detail::remaining_dwell(s, worker);
        // If a dwell has begun, wake when it would be complete; the dwell itself causes no state
        // change that could end the wait.
        Steady wake =
            left ? std::min(attention_deadline, s.clock->steady_now() + *left) : attention_deadline;
        const bool had_dwell = left.has_value();
        // Watches for whatever makes `wake` out of date: a begun dwell that is lost, or, if none
        // had begun, the worker becoming idle at its prompt. Either way the loop goes round and
        // works out a new wake time.
        std::function<bool()> startup_test = [&s, worker, had_dwell] {
          auto c = s.hub->current(worker);
          if (c && c->state == DetectedAgentState::blocked) return true;
          if (had_dwell) return !s.hub->recognised_idle_for(worker).has_value();
          return c && c->state == DetectedAgentState::idle &&
                 s.hub->recognised_idle_for(worker).has_value();
        };
        auto wait = wait_loop(shared, worker, channel, hub_rx, wake, startup_test);
        auto r = co_await std::move(wait);
        // A worker may answer before its task was typed; that answer still completes the handoff.
        if (r.end == WaitEnd::reply) {
          waiter->complete();
          reservation->release();
          co_return replied(worker, parent, std::move(r.reply));
        }
        if (r.end == WaitEnd::exited || r.end == WaitEnd::closed) {
          reservation->release();
          auto finish = no_reply();
          co_return co_await std::move(finish);
        }
      }
      // Not ready: the task goes to the queue with a background pass to deliver it, and the waiter
      // is dropped because the caller stops waiting for the answer here.
      if (!detail::dwelt(s, worker)) {
        auto id = detail::queue_task(shared, ex, *reservation, worker, spec, task);
        detail::spawn_background_pass(shared, ex, kHandoffTarget);
        waiter.reset();
        auto outcome = startup_outcome(fresh->record, id, parent, true);
        co_return co_await std::move(outcome);
      }
    }
    // Typing, bounded by the deadline.
    reservation->arm(worker);
    // Read before the send, so that a turn which begins while the text is being typed already
    // counts as growth.
    baseline = s.hub->busy_seq(worker);
    auto send = s.backend->send_terminal(SendRequest{worker, typed});
    auto left = deadline - s.clock->steady_now();
    // The deadline may have passed during startup; a negative limit is raised to zero.
    if (left < Dur::zero()) left = Dur::zero();
    auto bounded = base::time::with_timeout(*s.clock, std::move(send), left);
    auto sent = co_await std::move(bounded);
    if (!sent) {
      co_return std::unexpected(
          fmt::format("worker {} did not receive its task before the timeout", worker));
    }
    if (*sent) {
      {
        // Both changes are made under one lock, so no other holder of it sees the task typed while
        // the worker is still listed as starting.
        std::lock_guard g(s.mutex);
        s.inner.child_task_typed(worker);
        s.inner.starting.erase(worker);
      }
      reservation->release();
      break;
    }
    // Only the "still starting" error is worth another try; the next round also repeats the dwell
    // check. Other errors end the handoff.
    if (!detail::is_still_starting(sent->error())) {
      co_return std::unexpected(
          fmt::format("worker {} did not receive its task: {}", worker, sent->error().to_string()));
    }
    auto retry = s.clock->steady_now() + detail::kStartupRetry;
    // Gives up now if the next try would fall after the deadline, instead of sleeping towards a
    // certain timeout.
    if (retry > deadline) {
      co_return std::unexpected(
          fmt::format("worker {} did not receive its task before the timeout", worker));
    }
    co_await s.clock->sleep_until(retry);
  }

  TurnEnd turn{shared, worker, baseline};
  // Captured by reference because std::function copies its callable: what the test has seen stays
  // in `turn`, which outlives the wait.
  std::function<bool()> turn_test = [&turn] { return turn(); };
  auto wait = wait_loop(shared, worker, channel, hub_rx, deadline, turn_test);
  auto r = co_await std::move(wait);
  if (r.end == WaitEnd::reply) {
    waiter->complete();
    co_return replied(worker, parent, std::move(r.reply));
  }
  // A finished turn, an exit, a closed channel and the deadline all end here, so reaching the
  // deadline after the task was typed returns the screen rather than an error.
  auto finish = no_reply();
  co_return co_await std::move(finish);
}

// Queues the task for an agent that may already be running. A chat agent is followed through its
// turn outcome, a terminal through the wait loop and the hub. Unlike the launch path, the text is
// not typed here but by the delivery pass.
Task<std::expected<TerminalDelegationResult, std::string>>
TerminalDelegationCoordinator::handoff_to_agent(DelegationRequest request) const {
  auto shared = shared_;
  auto& s = *shared;
  auto ex = co_await boost::asio::this_coro::executor;
  const auto parent = request.parent;
  const std::string agent = request.agent.value_or("");
  auto find = agent_task_target(agent, parent);
  auto target = co_await std::move(find);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Set before queueing, so time spent waiting in the queue counts against the timeout.
  const Steady deadline_if_any = handoff_deadline(*s.clock, request.timeout_seconds);

  auto message_for = [&](const std::string& address) {
    QueuedTerminalMessage m;
    m.from_label = request.label;
    m.id = s.next_message_id();
    m.from_terminal = parent;
    m.to_terminal = address;
    m.text = worker_prompt(request.prompt, parent);
    m.queued_at_ms = s.now();
    return m;
  };
  auto channel = ReplyChannel::make();
  // Check and insertion share one lock, so two callers with parents cannot both register for one
  // address. Without a parent the check still applies, but nothing is inserted.
  auto register_waiter = [&](const std::string& address) -> std::optional<std::string> {
    std::lock_guard g(s.mutex);
    if (s.inner.handoff_waiters.contains(address)) return already_handling(agent);
    if (parent) {
      s.inner.handoff_waiters.emplace(address, detail::HandoffWaiter{*parent, channel.sender});
    }
    return std::nullopt;
  };
  // Removes the failure as it reads it, so the text is reported once and does not stay in the
  // table.
  auto take_failure = [&](const std::string& id) -> std::optional<std::string> {
    std::lock_guard g(s.mutex);
    auto f = s.inner.failures.find(id);
    if (f == s.inner.failures.end()) return std::nullopt;
    std::string text = std::move(f->second);
    s.inner.failures.erase(f);
    return text;
  };

  if (auto* chat = std::get_if<ChatTaskTarget>(&*target)) {
    const std::string address = chat->address;
    if (auto refused = register_waiter(address)) co_return std::unexpected(*refused);
    std::optional<detail::WaiterGuard> waiter;
    if (parent) waiter.emplace(shared, address);
    auto [outcome_tx, outcome_rx] = base::one_shot<ChatTurnOutcome>();
    detail::WaitingCaller::Extra extra;
    extra.form = detail::WaitingCaller::Form::reply_channel;
    extra.reply_channel.emplace(std::move(outcome_tx));
    auto m = message_for(address);
    const std::string id = m.id;
    auto queued = detail::WaitingCaller::enqueue(shared, std::move(m), std::move(extra));
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    detail::QueuedTask task(shared, address, id);
    auto pending = subscribe_pending(address);
    // The turn's outcome is kept in a cell read every round: a receive that lost the race below
    // to another event could already have taken the outcome, which was then lost.
    using Arrived = std::optional<std::optional<ChatTurnOutcome>>;
    base::WatchSender<Arrived> turn_cell{Arrived{}};
    auto turn_rx = turn_cell.subscribe();
    // It captures nothing and takes its arguments by value: the spawned coroutine is detached and
    // may outlive both this lambda and the handoff.
    auto forward = [](base::OneShotReceiver<ChatTurnOutcome> rx,
                      base::WatchSender<Arrived> cell) -> Task<void> {
      auto got = co_await rx.receive();
      cell.send(Arrived(std::move(got)));
    };
    boost::asio::co_spawn(ex, forward(std::move(outcome_rx), turn_cell), boost::asio::detached);
    auto pass = detail::deliver_pending(shared, ex);
    auto failure = co_await std::move(pass);
    // Logged only, since the error of a pass need not concern this task; a failure of the task
    // itself is found under its id.
    if (failure) base::log::debug(kAgentHandoffTarget, "{}", *failure);
    for (;;) {
      if (auto f = take_failure(id)) co_return std::unexpected(*f);
      if (auto arrived = turn_rx.get()) {
        auto outcome = std::move(*arrived);
        // An answer sent before the turn ended is preferred to the turn's own text.
        auto check = close_and_check(s, address, channel);
        if (auto answer = co_await std::move(check))
          co_return replied(address, parent, std::move(*answer));
        if (!outcome) co_return unreplied(address, parent, "turn", "turn ended without an outcome");
        // The text of a failed turn is also returned as an unreplied result, not as an error of
        // the handoff.
        co_return unreplied(address, parent, "turn",
                            outcome->has_value() ? **outcome : outcome->error());
      }
      auto receive = channel.receiver->ready();
      auto turn = turn_rx.changed();
      auto sleep = s.clock->sleep_until(deadline_if_any);
      auto change = pending.changed();
      // On one strand, as in wait_loop.
      auto race = std::move(receive) || std::move(turn) || std::move(sleep) || std::move(change);
      auto r = co_await base::detail::run_on_a_strand(std::move(race));
      if (r.index() == 0) {
        auto value = channel.receiver->take();
        if (value) co_return replied(address, parent, std::move(*value));
        continue;  // no parent to answer to; the turn's outcome decides
      }
      if (r.index() == 1) continue;  // read from the cell above
      if (r.index() == 2) {
        // The message tells the caller whether the task was still queued at the deadline or had
        // already been handed over.
        auto [still, retained] = s.queue_state(address, id);
        (void)retained;
        if (still) {
          co_return std::unexpected(fmt::format(
              "agent {} did not take the task within the timeout; the task was withdrawn", agent));
        }
        co_return std::unexpected(
            fmt::format("agent {} did not finish the task within the timeout", agent));
      }
      if (!std::get<3>(r)) co_return std::unexpected(std::string("Local delivery queue closed"));
    }
  }

  const auto& terminal_target = std::get<TerminalTaskTarget>(*target);
  const TerminalRecord record = terminal_target.record;
  const std::string terminal = record.address;
  auto ask = detail::directory_parent_address(shared, parent, agent, parent);
  auto followup = co_await std::move(ask);
  if (auto refused = register_waiter(terminal)) co_return std::unexpected(*refused);
  std::optional<detail::WaiterGuard> waiter;
  if (parent) waiter.emplace(shared, terminal);
  detail::WaitingCaller::Extra extra;
  extra.form = detail::WaitingCaller::Form::followup;
  extra.followup = followup;
  auto m = message_for(terminal);
  const std::string id = m.id;
  auto queued = detail::WaitingCaller::enqueue(shared, std::move(m), std::move(extra));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  detail::QueuedTask task(shared, terminal, id);
  if (program_of(record) != AgentCliProgram::Goose) detail::watch(shared, ex, terminal);
  auto pending = subscribe_pending(terminal);
  auto pass = detail::deliver_pending(shared, ex);
  auto failure = co_await std::move(pass);
  if (failure) base::log::debug(kAgentHandoffTarget, "{}", *failure);
  // A task that failed in the first pass is reported here, before any wait begins.
  if (auto f = take_failure(id)) co_return std::unexpected(*f);

  const Steady deadline = deadline_if_any;
  auto hub_rx = s.hub->subscribe(terminal);
  // The task counts as taken once it is neither queued nor retained and is not the message being
  // typed at this moment. Without the last part, a half-typed task would look handed over.
  auto taken = [&] {
    auto [still, retained] = s.queue_state(terminal, id);
    std::lock_guard g(s.mutex);
    auto flight = s.inner.in_flight.find(terminal);
    bool typing = flight != s.inner.in_flight.end() && flight->second.message_id == id;
    return !still && !retained && !typing;
  };
  // Only looks at the failure and leaves it in the table, so that take_failure can still fetch the
  // text after the wait.
  auto failed = [&] {
    std::lock_guard g(s.mutex);
    return s.inner.failures.contains(id);
  };
  auto no_reply = [&]() -> Task<std::expected<TerminalDelegationResult, std::string>> {
    auto check = close_and_check(s, terminal, channel);
    if (auto answer = co_await std::move(check))
      co_return replied(terminal, parent, std::move(*answer));
    auto read = read_unreplied_screen(terminal, parent);
    auto screen = co_await std::move(read);
    if (!screen) co_return std::unexpected(std::move(screen.error()));
    co_return unreplied(terminal, parent, "screen", std::move(*screen));
  };

  if (terminal_target.starting) {
    const auto attention = std::chrono::duration_cast<Dur>(s.backend->startup_attention_timeout());
    const Steady attention_deadline = std::min(deadline, s.clock->steady_now() + attention);
    std::function<bool()> startup_test = [&s, terminal] {
      auto c = s.hub->current(terminal);
      return (c && c->state == DetectedAgentState::blocked) ||
             (c && c->state == DetectedAgentState::idle &&
              s.hub->recognised_idle_for(terminal).has_value());
    };
    for (;;) {
      auto current = s.hub->current(terminal);
      // Once the worker is ready or the task is taken, the startup phase has nothing left to wait
      // for.
      if (detail::dwelt(s, terminal) || taken()) break;
      if ((current && current->state == DetectedAgentState::blocked) ||
          s.clock->steady_now() >= attention_deadline) {
        // Blocked or too slow: the caller stops waiting here and gets a startup outcome built from
        // the message id.
        task.disarm();
        waiter.reset();
        auto outcome = startup_outcome(record, id, parent, true);
        co_return co_await std::move(outcome);
      }
      auto left = detail::remaining_dwell(s, terminal);
      Steady wake =
          left ? std::min(attention_deadline, s.clock->steady_now() + *left) : attention_deadline;
      auto wait = wait_loop(shared, terminal, channel, hub_rx, wake, startup_test, failed);
      auto r = co_await std::move(wait);
      if (r.end == WaitEnd::reply) {
        if (waiter) waiter->complete();
        co_return replied(terminal, parent, std::move(r.reply));
      }
      // The break leads to the second wait, whose first step is the same failure check; it returns
      // at once and take_failure then reports the text.
      if (r.end == WaitEnd::failed) break;
      if (r.end == WaitEnd::exited || r.end == WaitEnd::closed) {
        auto finish = no_reply();
        co_return co_await std::move(finish);
      }
    }
  }

  std::optional<std::uint64_t> baseline;
  {
    std::lock_guard g(s.mutex);
    if (auto b = s.inner.busy_baselines.find(id); b != s.inner.busy_baselines.end()) {
      baseline = b->second;
    }
  }
  TurnEnd turn{shared, terminal, baseline};
  std::function<bool()> turn_test = [&] {
    // Until the task is taken, any activity belongs to earlier work. Testing it would set
    // `seen_busy`, and the next idle prompt would end the wait too early.
    if (!taken()) return false;
    // The baseline is stored under the message id and may not have existed when the wait began, so
    // it is looked up again until found.
    if (!turn.baseline) {
      std::lock_guard g(s.mutex);
      if (auto b = s.inner.busy_baselines.find(id); b != s.inner.busy_baselines.end()) {
        turn.baseline = b->second;
      }
    }
    return turn();
  };
  auto wait = wait_loop(shared, terminal, channel, hub_rx, deadline, turn_test, failed);
  auto r = co_await std::move(wait);
  // Looked up before the result is judged, so a delivery failure takes precedence over whatever
  // ended the wait.
  if (auto f = take_failure(id)) co_return std::unexpected(*f);
  if (r.end == WaitEnd::reply) {
    if (waiter) waiter->complete();
    co_return replied(terminal, parent, std::move(r.reply));
  }
  // Only a task that was not taken is withdrawn and reported as an error; one already taken at the
  // deadline falls through to the screen text.
  if (r.end == WaitEnd::wake && !taken()) {
    task.withdraw();
    co_return std::unexpected(fmt::format(
        "agent {} did not take the task within the timeout; the task was withdrawn", agent));
  }
  auto finish = no_reply();
  co_return co_await std::move(finish);
}

}  // namespace taluvo::agent_detect
