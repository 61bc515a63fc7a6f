/*
 * Attaches to terminals, feeds their output into detectors, and offers the detected state to
 * subscribers. The observer starts at most one running task per terminal id and records it in a
 * map under a mutex until the task ends. Agent programs publish through the shared hub, while each
 * shell has its own ShellObservation; StateReceiver hides that difference. TerminalStateStream
 * joins the state with the count of pending messages and emits an event only when the combination
 * changes. When an agent's stream is lost, the task also checks whether the terminal's key must be
 * withdrawn.
 */
#include "taluvo/management_server/terminal_observer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>

#include "taluvo/agent_detect/screen_detector.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/mcp_server/caller_keys.hpp"

namespace taluvo::management_server {

namespace kc = kc_client;
namespace ad = agent_detect;
using namespace boost::asio::experimental::awaitable_operators;
using Instant = std::chrono::steady_clock::time_point;

namespace {

// "claude", "codex", "agy", "copilot" are observed by their screens; goose has no detection.
std::optional<ad::TerminalProgram> detectable_program(const std::map<std::string, std::string>& l) {
  auto it = l.find("program");
  if (it == l.end()) return std::nullopt;
  if (it->second == "claude") return ad::TerminalProgram::claude_code;
  if (it->second == "codex") return ad::TerminalProgram::codex;
  if (it->second == "agy") return ad::TerminalProgram::antigravity;
  if (it->second == "copilot") return ad::TerminalProgram::copilot;
  return std::nullopt;
}

bool is_shell(const std::map<std::string, std::string>& l) {
  auto it = l.find("program");
  return it != l.end() && it->second == "shell";
}

// Clamps instead of truncating: 4294967296 bytes give a credit of 4294967295, where a plain cast
// would give 0.
std::uint32_t credit_for(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// The stream's next event, or none with `due` set when `deadline` passes first; without a
// deadline, the next event whenever it comes. `stopped` when the observer stops first.
struct NextEvent {
  // Empty while due and stopped are both false means that the stream has ended, and the loops in
  // run treat it so.
  std::optional<kc::AttachEvent> event;
  bool due = false;
  bool stopped = false;
};
base::Awaitable<NextEvent> next_event_or_due(TerminalSessionStream& stream,
                                             base::time::Clock& clock,
                                             std::optional<base::time::SteadyTime> deadline) {
  NextEvent out;
  if (!deadline) {
    auto reading = stream.next_event();
    auto event = co_await std::move(reading);
    out.event = std::move(event);
    co_return out;
  }
  // The race only waits: output that came with the deadline stays for the next read.
  for (;;) {
    // Polled before the clock is read, so an event that is already there wins over a deadline that
    // has passed.
    if (auto event = stream.poll_event()) {
      out.event = std::move(*event);
      co_return out;
    }
    if (clock.steady_now() >= *deadline) {
      out.due = true;
      co_return out;
    }
    // Either arm may wake the loop, and neither result is used: the next turn polls and reads the
    // clock again to find out what happened.
    auto waiting = stream.ready();
    auto sleeping = clock.sleep_until(*deadline);
    co_await (std::move(waiting) || std::move(sleeping));
  }
}
base::Awaitable<NextEvent> next_event_by(TerminalSessionStream& stream, base::time::Clock& clock,
                                         std::optional<base::time::SteadyTime> deadline,
                                         base::CancellationToken stop) {
  // Checked before the quick poll below; otherwise a terminal that prints without pause would keep
  // its task running after stop.
  if (stop.is_cancelled()) co_return NextEvent{.stopped = true};
  // While a terminal prints, its next output is usually there already: it is taken without the
  // strand, the spawned arms and the timer that waiting below sets up for every event.
  if (auto event = stream.poll_event()) co_return NextEvent{.event = std::move(*event)};
  auto waiting = next_event_or_due(stream, clock, deadline);
  auto racing = base::until_cancelled(std::move(stop), std::move(waiting));
  auto next = co_await std::move(racing);
  // An empty result comes from the cancellation, not from the stream, so it is reported as
  // stopped.
  if (!next) co_return NextEvent{.stopped = true};
  co_return std::move(*next);
}

}  // namespace

// ---- ShellObservation ------------------------------------------------------------------------

ShellObservation::ShellObservation(std::uint16_t rows, std::uint16_t cols)
    : detector_(rows, cols), sender_(agent_detect::ShellSignalSnapshot{}) {}

// Changes the detector and sends the resulting snapshot under one lock, because both the task and
// note_input come through here. Sending after unlocking could let an older snapshot overtake a
// newer one. When f returns nothing, receivers are not woken.
void ShellObservation::update(
    const std::function<std::optional<ad::ShellSignalSnapshot>(ad::ShellSignalDetector&, Instant)>&
        f,
    Instant now) {
  std::lock_guard lock(mutex_);
  if (auto snapshot = f(detector_, now)) sender_.send(std::move(*snapshot));
}

// ---- StateReceiver ---------------------------------------------------------------------------

std::pair<ad::DetectedAgentState, std::optional<std::string>> StateReceiver::current() {
  if (auto* hub = std::get_if<ad::TerminalStateHub::Receiver>(&value_)) {
    auto record = hub->get_and_mark_seen();
    // A terminal without a hub record counts as unknown, and hub records carry no title.
    return {record ? record->state : ad::DetectedAgentState::unknown, std::nullopt};
  }
  auto snapshot = std::get<Shell>(value_).rx.get_and_mark_seen();
  return {snapshot.state, snapshot.title};
}

// False means that the source is closed and no further change will come; next_change ends its
// stream on it.
base::Awaitable<bool> StateReceiver::changed() {
  if (auto* hub = std::get_if<ad::TerminalStateHub::Receiver>(&value_))
    co_return co_await hub->changed();
  co_return co_await std::get<Shell>(value_).rx.changed();
}

// ---- TerminalStateStream ---------------------------------------------------------------------

base::Awaitable<std::optional<core::TerminalStateEvent>> TerminalStateStream::next_change() {
  // Reads the current values before waiting, so the first call returns at once and a change made
  // between two calls is not lost.
  for (;;) {
    auto [state, title] = state_.current();
    // Without a pending receiver the count is 0.
    std::uint64_t pending = pending_ ? pending_->get_and_mark_seen() : 0;
    auto item = std::make_tuple(std::string(ad::to_string(state)), pending, title);
    // Compares the values and not the wake-ups: a state that went from A to B and back to A
    // between two reads produces no event.
    if (!last_ || *last_ != item) {
      last_ = item;
      core::TerminalStateEvent e;
      e.terminal_id = terminal_;
      e.state = std::get<0>(item);
      e.title = title;
      e.pending_messages = pending;
      e.version = 1;
      co_return e;
    }
    if (pending_) {
      auto state_wait = state_.changed();
      auto pending_wait = pending_->changed();
      // Waits for whichever source changes first. Index 0 is the state, whose end closes the whole
      // stream; index 1 is the pending count, whose end does not.
      auto which = co_await (std::move(state_wait) || std::move(pending_wait));
      if (which.index() == 0) {
        if (!std::get<0>(which)) co_return std::nullopt;
      } else if (!std::get<1>(which)) {
        // The pending count is no longer reported: it counts as 0 from now on.
        pending_.reset();
      }
    } else {
      auto state_wait = state_.changed();
      if (!co_await std::move(state_wait)) co_return std::nullopt;
    }
  }
}

std::optional<std::string> parser_panic_warning(std::string_view terminal, bool reset,
                                                bool& warned) {
  // The caller's flag latches on the first reset, so a parser that is reset again and again yields
  // one message for as long as that flag lives.
  if (!reset || warned) return std::nullopt;
  warned = true;
  return "terminal " + std::string(terminal) + " parser panic contained; parser reset";
}

// ---- HostTerminalObserver --------------------------------------------------------------------

std::shared_ptr<HostTerminalObserver> HostTerminalObserver::create(
    std::shared_ptr<TerminalRelayBackend> backend, std::shared_ptr<ad::TerminalStateHub> hub,
    boost::asio::any_io_executor executor, std::shared_ptr<base::time::Clock> clock) {
  // Instances have to be owned by a shared_ptr because run calls shared_from_this.
  return std::shared_ptr<HostTerminalObserver>(new HostTerminalObserver(
      std::move(backend), std::move(hub), std::move(executor), std::move(clock)));
}

HostTerminalObserver::HostTerminalObserver(std::shared_ptr<TerminalRelayBackend> backend,
                                           std::shared_ptr<ad::TerminalStateHub> hub,
                                           boost::asio::any_io_executor executor,
                                           std::shared_ptr<base::time::Clock> clock)
    : backend_(std::move(backend)),
      hub_(std::move(hub)),
      executor_(std::move(executor)),
      clock_(clock ? std::move(clock) : base::time::system_clock()),
      events_(std::make_shared<HarnessAgentEvents>()) {}

void HostTerminalObserver::set_coordinator(
    std::shared_ptr<ad::TerminalDelegationCoordinator> coordinator) {
  std::lock_guard lock(wiring_mutex_);
  // Held weakly, as the lock call in subscribe shows, so the observer does not keep the
  // coordinator alive.
  coordinator_ = coordinator;
}

void HostTerminalObserver::set_key_teardown(std::shared_ptr<AgentTeardown> teardown) {
  std::lock_guard lock(wiring_mutex_);
  teardown_ = std::move(teardown);
}

StateReceiver HostTerminalObserver::observe_record(const kc::TerminalRecord& record) {
  return observe(Observed{record.address, record.labels, record.cols, record.rows});
}

void HostTerminalObserver::observe_terminal(const TerminalInfo& terminal) {
  (void)observe(Observed{terminal.id, terminal.labels, terminal.cols, terminal.rows});
}

// Returns a receiver for the terminal and starts a task only for the first request on an
// observable one. Shells take precedence over programs, though both come from the same label and
// so exclude each other.
StateReceiver HostTerminalObserver::observe(Observed terminal) {
  auto program = detectable_program(terminal.labels);
  bool shell = is_shell(terminal.labels);
  // Held from the lookup to the insertion; with a gap between them, two callers could both attach
  // to the same terminal.
  std::unique_lock lock(mutex_);
  // After stop a caller still gets a receiver, but no new task is started to feed it.
  if (stop_.is_cancelled()) return StateReceiver(hub_->subscribe(terminal.id));
  if (auto it = observations_.find(terminal.id); it != observations_.end()) {
    // A null entry marks an agent terminal, whose state lives in the hub; a shell entry holds its
    // own observation.
    if (it->second) return StateReceiver(it->second, it->second->subscribe());
    return StateReceiver(hub_->subscribe(terminal.id));
  }
  // Unsupported programs get no map entry, so is_observed stays false for them.
  if (!shell && !program) return StateReceiver(hub_->subscribe(terminal.id));
  std::shared_ptr<ShellObservation> observation;
  std::optional<StateReceiver> answer;
  if (shell) {
    observation = std::make_shared<ShellObservation>(terminal.rows, terminal.cols);
    // The receiver is created before the task is spawned, so the task cannot publish ahead of it.
    answer.emplace(observation, observation->subscribe());
  } else {
    answer.emplace(hub_->subscribe(terminal.id));
  }
  observations_.emplace(terminal.id, observation);
  // The task ends in finished, which locks this mutex itself, so the lock is released before the
  // task is started.
  lock.unlock();
  boost::asio::co_spawn(executor_, run(std::move(terminal), program, std::move(observation)),
                        boost::asio::detached);
  return std::move(*answer);
}

bool HostTerminalObserver::is_observed(std::string_view terminal) const {
  std::shared_lock lock(mutex_);
  return observations_.contains(terminal);
}

bool HostTerminalObserver::observing() const {
  std::shared_lock lock(mutex_);
  return !observations_.empty();
}

void HostTerminalObserver::stop() {
  // Under the lock, so no task starts after the ones that see the cancellation.
  std::unique_lock lock(mutex_);
  stop_.cancel();
}

void HostTerminalObserver::finished(const std::string& id, bool agent) {
  {
    std::unique_lock lock(mutex_);
    // The entry goes before the hub channel is closed, so a watcher woken by the closing can have
    // the terminal observed afresh. The lock is already released when the hub is called.
    observations_.erase(id);
  }
  // Closing the hub channel tells the coordinator's watchers to look at the terminal again.
  if (agent) hub_->remove(id);
}

base::Awaitable<std::expected<HostTerminalObserver::Subscription,
                              std::variant<TerminalStateObserver::NotFound, KcError>>>
HostTerminalObserver::subscribe(std::string terminal) {
  using Failure = std::variant<NotFound, KcError>;
  // The listing both proves that the terminal exists and supplies the labels and size that observe
  // needs.
  auto listing = backend_->list_taluvo_terminals();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(Failure(listed.error()));
  for (const auto& r : *listed) {
    if (r.address != terminal) continue;
    Subscription sub{observe_record(r), std::nullopt};
    // The coordinator is fetched under the wiring lock but called outside it, so foreign code does
    // not run while the lock is held.
    std::shared_ptr<ad::TerminalDelegationCoordinator> coordinator;
    {
      std::lock_guard lock(wiring_mutex_);
      coordinator = coordinator_.lock();
    }
    // With no coordinator the receiver stays empty, and the stream then reports 0 pending
    // messages.
    if (coordinator) sub.pending = coordinator->subscribe_pending(terminal);
    co_return sub;
  }
  co_return std::unexpected(Failure(NotFound{}));
}

base::Awaitable<std::expected<base::Receiver<core::TerminalStateEvent>,
                              std::variant<TerminalStateObserver::NotFound, std::string>>>
HostTerminalObserver::subscribe_terminal(std::string_view terminal_id) {
  using Failure = std::variant<NotFound, std::string>;
  auto subscribing = subscribe(std::string(terminal_id));
  auto sub = co_await std::move(subscribing);
  if (!sub) {
    if (auto* e = std::get_if<KcError>(&sub.error()))
      co_return std::unexpected(Failure(e->to_string()));
    co_return std::unexpected(Failure(NotFound{}));
  }
  // Room for one event only: when the reader is slow, the pump waits in send, and its next read
  // takes the state of that moment, skipping those in between.
  auto [tx, rx] = base::channel<core::TerminalStateEvent>(1);
  // Takes everything as parameters and captures nothing, because the detached coroutine outlives
  // this closure.
  auto pump = [](TerminalStateStream stream,
                 base::Sender<core::TerminalStateEvent> out) -> base::Awaitable<void> {
    for (;;) {
      auto next = stream.next_change();
      auto event = co_await std::move(next);
      if (!event) co_return;
      auto sending = out.send(std::move(*event));
      // A failed send means that nobody receives any more, which ends the pump and releases its
      // receivers.
      if (!co_await std::move(sending)) co_return;
    }
  };
  TerminalStateStream stream(std::string(terminal_id), std::move(sub->state),
                             std::move(sub->pending));
  // Runs on the caller's executor, not on executor_, which serves the observing tasks.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        pump(std::move(stream), std::move(tx)), boost::asio::detached);
  co_return std::move(rx);
}

std::optional<std::chrono::steady_clock::duration> HostTerminalObserver::recognised_idle_for(
    std::string_view terminal_id) {
  return hub_->recognised_idle_for(terminal_id);
}

// Clears the attention mark of a shell after input. Unknown terminals and agent terminals are
// ignored.
void HostTerminalObserver::note_input(std::string_view terminal) {
  std::shared_ptr<ShellObservation> shell;
  {
    std::shared_lock lock(mutex_);
    auto it = observations_.find(terminal);
    if (it == observations_.end()) return;
    // Copying the pointer keeps the observation alive after the lock is released, even if its task
    // ends meanwhile.
    shell = it->second;
  }
  if (!shell) return;
  shell->update(
      [](ad::ShellSignalDetector& d, Instant now) {
        d.clear_attention();
        // Advancing after the clearing lets the detector produce a snapshot at once, without
        // waiting for output.
        return d.advance(now);
      },
      clock_->steady_now());
}

base::Awaitable<void> HostTerminalObserver::run(Observed terminal,
                                                std::optional<ad::TerminalProgram> program,
                                                std::shared_ptr<ShellObservation> shell) {
  // Keeps the observer alive for the whole task. It is declared before the guard and so destroyed
  // after it, which matters because the guard holds a plain pointer to the observer.
  auto self = shared_from_this();
  const std::string id = terminal.id;
  // The entry goes when the task ends, however it ends.
  struct ActiveGuard {
    HostTerminalObserver* owner;
    std::string id;
    bool agent;
    ~ActiveGuard() { owner->finished(id, agent); }
  } guard{this, id, !shell};

  kc::AttachRequest request;
  request.terminal = id;
  request.caller = std::string(kObserverCaller);
  // A recorded size of 0 is raised to 1 before it is requested.
  request.cols = std::max<std::uint16_t>(1, terminal.cols);
  request.rows = std::max<std::uint16_t>(1, terminal.rows);
  request.history = true;
  request.observe = true;
  request.resize_notifications = true;
  auto attaching = backend_->attach_terminal(request);
  auto attached = co_await std::move(attaching);
  if (!attached) {
    base::log::warn(kObserverTarget, "terminal {} state observer could not attach: {}", id,
                    attached.error().to_string());
    // This return, like the ones after a stop, skips the end of the function, so no
    // "terminal_ended" event is published; the guard still removes the entry.
    co_return;
  }
  auto stream = std::move(attached->stream);
  // The confirmed size is used from here on, since it may differ from the size in the record.
  auto rows = attached->confirmation.terminal.rows;
  auto cols = attached->confirmation.terminal.cols;
  bool warned = false;
  bool lost = false;
  // Grants credit for as many bytes as were just consumed. A failure is only logged; if the stream
  // is broken, the loop learns of it from its next event.
  auto credit = [&](std::size_t n) -> base::Awaitable<void> {
    auto sending = stream->send_credit(credit_for(n));
    auto r = co_await std::move(sending);
    if (!r)
      base::log::debug(kObserverTarget, "terminal {} observer credit failed: {}", id,
                       r.error().to_string());
  };

  if (!shell) {
    // Owned by this task alone and therefore used without a lock, unlike the shell detector that
    // note_input also reaches.
    ad::TerminalScreenDetector detector(*program, rows, cols);
    auto publish = [&](std::optional<ad::DetectedAgentState> state) {
      if (state) {
        hub_->publish_with_recognition(
            ad::TerminalStateRecord{id, ad::now_ms(*clock_), *state, *program},
            detector.recognised());
      } else {
        // Recognition can change while the state does not, so it is passed on even when there is
        // no state to publish.
        hub_->set_recognised_idle(id, detector.recognised());
      }
    };
    auto warn_reset = [&](bool reset) {
      if (auto w = parser_panic_warning(id, reset, warned))
        base::log::warn(kObserverTarget, "{}", *w);
    };
    for (;;) {
      auto now = clock_->steady_now();
      // Asked again on each turn because every event can move the next evaluation; with no
      // deadline the wait lasts until an event or a stop.
      auto deadline = detector.next_evaluation_at(now);
      auto waiting = next_event_by(*stream, *clock_, deadline, stop_);
      auto next = co_await std::move(waiting);
      if (next.stopped) co_return;
      auto& event = next.event;
      const bool due = next.due;
      if (!due) {
        if (!event) break;
        if (auto* out = std::get_if<kc::AttachEvent::Output>(&event->value)) {
          warn_reset(detector.feed_bytes(out->bytes));
          co_await credit(out->bytes.size());
        } else if (auto* size = std::get_if<kc::AttachEvent::Resized>(&event->value)) {
          warn_reset(detector.resize(size->rows, size->cols));
        } else if (std::holds_alternative<kc::AttachEvent::Closed>(event->value)) {
          // An orderly close proves that the terminal is gone, so its key is revoked right away,
          // with no listing needed.
          mcp_server::key_registry().revoke_terminal_key(id);
          // Output not yet evaluated gets a last evaluation without regard to the deadline, since
          // no later turn will come.
          if (detector.dirty())
            publish(detector.evaluate(clock_->steady_now()));
          else
            hub_->set_recognised_idle(id, detector.recognised());
          break;
        } else {
          // An event that is neither output, resize nor close counts as a lost stream: the
          // terminal may still be running, so its key is checked later instead of being revoked
          // here.
          lost = true;
          break;
        }
      }
      // Reached after events as well as deadlines; the detector itself decides whether an
      // evaluation is due.
      publish(detector.evaluate_if_due(clock_->steady_now()));
    }
    base::log::debug(kObserverTarget, "terminal {} state observer ended", id);
  } else {
    // The detector was built with the recorded size and is brought to the confirmed one before any
    // output is fed in.
    shell->with_detector([&](ad::ShellSignalDetector& d) {
      d.resize(rows, cols);
      return 0;
    });
    for (;;) {
      // Reading and clearing the flag under one lock keeps a reset from slipping in between and
      // being missed.
      bool reset = shell->with_detector([](ad::ShellSignalDetector& d) {
        bool r = d.emulator_reset();
        d.clear_emulator_reset();
        return r;
      });
      if (auto w = parser_panic_warning(id, reset, warned))
        base::log::warn(kObserverTarget, "{}", *w);
      auto read_deadline = [&] {
        return shell->with_detector([](ad::ShellSignalDetector& d) { return d.busy_deadline(); });
      };
      auto deadline = read_deadline();
      // Handled before the wait because next_event_by prefers output that is ready: under steady
      // output, an expired deadline would not be reported there.
      if (deadline && *deadline <= clock_->steady_now()) {
        shell->update([](ad::ShellSignalDetector& d, Instant t) { return d.advance(t); },
                      clock_->steady_now());
        deadline = read_deadline();
        // A deadline still in the past after advancing is dropped for this turn. Kept, it would
        // make the wait return due at once each time, and the loop would spin instead of waiting
        // for output.
        if (deadline && *deadline <= clock_->steady_now()) deadline.reset();
      }
      auto waiting = next_event_by(*stream, *clock_, deadline, stop_);
      auto next = co_await std::move(waiting);
      if (next.stopped) co_return;
      auto& event = next.event;
      const bool due = next.due;
      if (due) {
        shell->update([](ad::ShellSignalDetector& d, Instant t) { return d.advance(t); },
                      clock_->steady_now());
        continue;
      }
      if (!event) break;
      if (auto* out = std::get_if<kc::AttachEvent::Output>(&event->value)) {
        shell->update(
            [&](ad::ShellSignalDetector& d, Instant t) { return d.feed_bytes(out->bytes, t); },
            clock_->steady_now());
        co_await credit(out->bytes.size());
      } else if (auto* size = std::get_if<kc::AttachEvent::Resized>(&event->value)) {
        shell->with_detector([&](ad::ShellSignalDetector& d) {
          d.resize(size->rows, size->cols);
          return 0;
        });
      } else {
        // For a shell a close and a loss end the task alike, because the key check below applies
        // to agents only.
        break;
      }
    }
  }
  // The attachment is released before the listing below, which may wait for the daemon.
  stream.reset();
  if (terminal.labels.contains("agent")) {
    // A terminal that ended while nobody watched would keep an accepted key: once the daemon
    // can be asked again, withdraw the key of a terminal it no longer lists as live.
    if (lost && !shell) co_await withdraw_after_loss(terminal);
    // Published after the key check has finished, so whoever reacts to the event does so after
    // that attempt.
    events_->publish("terminal_ended");
  }
  (void)self;
}

base::Awaitable<void> HostTerminalObserver::withdraw_after_loss(Observed terminal) {
  // Several observers reconnect at once after a loss: a listing that meets a connection that
  // is going as well is asked again, a few times.
  auto listing = backend_->list_taluvo_terminals();
  auto listed = co_await std::move(listing);
  // At most three repeats, so four listings in all, and only while the error is a lost connection;
  // any other error ends the loop at once.
  for (int again = 0; again < 3 && !listed && connection_lost(listed.error()); ++again) {
    auto retrying = backend_->list_taluvo_terminals();
    listed = co_await std::move(retrying);
  }
  if (!listed) {
    base::log::debug(kObserverTarget, "terminal {} not checked after the lost stream: {}",
                     terminal.id, listed.error().to_string());
    // Without a listing nothing shows that the terminal ended, so its key is left in place.
    co_return;
  }
  // Only a terminal listed as "live" keeps its key; one that is absent or in any other state goes
  // on to the withdrawal.
  for (const auto& r : *listed)
    if (r.address == terminal.id && r.state == "live") co_return;
  std::shared_ptr<AgentTeardown> teardown;
  {
    std::lock_guard lock(wiring_mutex_);
    // Copied out so that the mutex is not held across the await below, and so that a replaced
    // teardown stays alive until it is done.
    teardown = teardown_;
  }
  // With no teardown set, the key is revoked directly in the registry; otherwise the teardown
  // decides and can report a failure.
  if (!teardown) {
    mcp_server::key_registry().revoke_terminal_key(terminal.id);
    co_return;
  }
  // Only the id and the labels are filled in; the other fields keep their defaults.
  TerminalInfo info;
  info.id = terminal.id;
  info.labels = terminal.labels;
  auto revoking = teardown->try_revoke(std::move(info));
  auto revoked = co_await std::move(revoking);
  if (!revoked)
    base::log::warn(kObserverTarget, "terminal {} key not withdrawn: {}", terminal.id,
                    revoked.error());
}

}  // namespace taluvo::management_server
