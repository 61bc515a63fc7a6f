// The binding supervisor, one binding's runs and the runner loop.

#include "taluvo/channel_google_chat/runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "detached.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::channel_google_chat {

namespace {

// Keeps each binding of a Chat space running: a supervisor coroutine builds a pull source and a
// sender, loops over pulled messages, and starts again with backoff when a run ends for a reason
// other than cancellation. Messages go one at a time from the source through decoding to dispatch,
// and the outcome decides whether the loop pauses. Supervisors and the owning object share a
// mutex-guarded health map. Each task has two tokens: one asks it to stop, the other reports that
// it has stopped, and shutdown waits on the second.
constexpr std::string_view kTarget = "channel_google_chat::runner";

// Stays at the maximum instead of wrapping to 0, which would drop the backoff to its shortest
// delay.
std::uint32_t saturating_add(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

// How one run of a binding ended.
struct RunEnd {
  enum class Kind { Stopped, StreamEnded, PullFactory, SenderFactory };
  Kind kind = Kind::Stopped;
  std::string error;
};

// Sleeps for `d` unless the token fires first; true when it slept, false when cancelled.
base::Awaitable<bool> sleep_unless_cancelled(base::time::Clock& clock,
                                             base::CancellationToken token,
                                             std::chrono::milliseconds d) {
  if (token.is_cancelled()) co_return false;
  auto wait = token.cancelled();
  // An empty result means the timeout elapsed before the token fired, so the full delay was slept.
  auto r = co_await base::time::with_timeout(clock, std::move(wait), d);
  // Cancellation wins when both are ready.
  co_return !r && !token.is_cancelled();
}

}  // namespace

// Held by shared_ptr in the supervisor object and in each coroutine, so a run that outlasts the
// object can still write its record.
struct BindingSupervisor::Health {
  std::mutex mutex;
  std::map<std::string, BindingHealth> records;

  // Runs f with the mutex held, so f must not call back into update or health(). A space without a
  // record is ignored and f is not run.
  template <class F>
  void update(const std::string& space, F f) {
    std::lock_guard g(mutex);
    auto it = records.find(space);
    if (it != records.end()) f(it->second);
  }
};

// Doubles the base per attempt up to the cap. Attempts 0 and 1 both give the base, attempt 3 gives
// base * 4, and from attempt 17 on the factor stays at 65536.
std::chrono::milliseconds BackoffPolicy::delay_for(std::uint32_t attempt) const {
  std::uint32_t n = attempt == 0 ? 0 : attempt - 1;
  if (n > 16) n = 16;
  // The largest base that can be shifted by n without overflow; anything above it goes straight to
  // the cap.
  auto limit = std::numeric_limits<std::chrono::milliseconds::rep>::max() >> n;
  if (base.count() > limit) return cap;
  auto delay = std::chrono::milliseconds(base.count() << n);
  return std::min(delay, cap);
}

void log_outcome(const DispatchOutcome& o) {
  using K = DispatchOutcome::Kind;
  switch (o.kind) {
    case K::UnboundSpace:
      base::log::warn(kTarget, "rejected a message for unbound space '{}'", o.space);
      return;
    case K::LedgerUnavailable:
      base::log::error(kTarget, "ledger unavailable, message left unacked: {}", o.message);
      return;
    case K::PromptFailed:
      base::log::warn(kTarget, "prompt failed, message left unacked: {}", o.message);
      return;
    case K::SendFailed:
      base::log::warn(kTarget, "send failed, message left unacked: {}", o.message);
      return;
    // The remaining kinds are logged at debug level only. The run loop treats them as progress and
    // resets its failure count.
    default:
      base::log::debug(kTarget, "processed: {}", o.debug());
      return;
  }
}

namespace {

// The runner loop of one run, after both factories succeeded.
// Pulls `source` on behalf of a run that may stop waiting: the pull keeps the source alive.
base::Awaitable<PullResult> pull_holding(std::shared_ptr<PullSource> source) {
  // The coroutine's own copy of the pointer holds the source until pull_next finishes, even after
  // the run has let go of it.
  co_return co_await source->pull_next();
}

// Handles messages strictly one after another until cancellation or the end of the stream. A
// failed pull is retried on the same source; only the end of the stream makes the supervisor build
// a new one.
base::Awaitable<RunEnd> run_loop(std::shared_ptr<base::time::Clock> clock,
                                 base::CancellationToken token, std::shared_ptr<PullSource> source,
                                 std::shared_ptr<OutboundSender> sender, DispatchContext context,
                                 std::string space,
                                 std::shared_ptr<BindingSupervisor::Health> health) {
  // This default-built policy paces pauses inside a run, while the policy given to spawn paces
  // restarts.
  const BackoffPolicy policy;
  std::uint32_t failures = 0;
  for (;;) {
    if (token.is_cancelled()) co_return RunEnd{};
    // A pull may sit in a read that cannot be interrupted; the run stops waiting for it at
    // cancellation and dropping the source ends that read.
    auto next = pull_holding(source);
    // The result is nested: an empty outer optional means cancelled, then comes a pull error, then
    // an empty inner optional for the end of the stream, and last the message.
    auto pulled = co_await detail::detached_until_cancelled(token, std::move(next));
    // The token is checked again because it may fire just as a pull completes; that message is
    // then dropped without being dispatched.
    if (!pulled || token.is_cancelled()) {
      source->interrupt();
      co_return RunEnd{};
    }
    if (!*pulled) {
      base::log::warn(kTarget, "pull failed, will keep polling: {}", pulled->error());
      failures = saturating_add(failures);
      if (!co_await sleep_unless_cancelled(*clock, token, policy.delay_for(failures)))
        co_return RunEnd{};
      continue;
    }
    if (!**pulled) co_return RunEnd{RunEnd::Kind::StreamEnded, {}};
    PulledMessage message = std::move(***pulled);
    DispatchInput input{decode_chat_event(message.data), std::move(message.ack),
                        std::move(message.message_id)};
    // Not raced with the token: a shutdown waits for the message in hand.
    auto outcome = co_await dispatch(context, sender, std::move(input));
    log_outcome(outcome);
    using K = DispatchOutcome::Kind;
    // The text stays in the health record until another error replaces it or a new run starts;
    // later successful messages do not clear it.
    if (outcome.kind == K::SendFailed)
      health->update(space,
                     [&](BindingHealth& h) { h.last_error = "send failed: " + outcome.message; });
    // These three outcomes leave the message unacked, so the loop pauses before pulling again.
    // Consecutive failures lengthen the pause, and pull errors share the same counter.
    if (outcome.kind == K::LedgerUnavailable || outcome.kind == K::PromptFailed ||
        outcome.kind == K::SendFailed) {
      failures = saturating_add(failures);
      if (!co_await sleep_unless_cancelled(*clock, token, policy.delay_for(failures)))
        co_return RunEnd{};
    } else {
      failures = 0;
    }
  }
}

base::Awaitable<RunEnd> run_once(std::shared_ptr<base::time::Clock> clock,
                                 base::CancellationToken token,
                                 std::shared_ptr<PullSourceFactory> pull_sources,
                                 std::shared_ptr<ChatSenderFactory> senders,
                                 DispatchContext context, std::string space,
                                 std::shared_ptr<BindingSupervisor::Health> health) {
  auto source = co_await pull_sources->create();
  if (!source) co_return RunEnd{RunEnd::Kind::PullFactory, source.error()};
  auto sender = co_await senders->create();
  if (!sender) co_return RunEnd{RunEnd::Kind::SenderFactory, sender.error()};
  // The binding counts as running only once both factories have succeeded, and the previous error
  // is cleared at that point.
  health->update(space, [](BindingHealth& h) {
    h.running = true;
    h.last_error.reset();
  });
  // Shared ownership is needed here because a pull that is no longer awaited must still hold the
  // source.
  std::shared_ptr<PullSource> shared_source = std::move(*source);
  co_return co_await run_loop(clock, token, std::move(shared_source), std::move(*sender),
                              std::move(context), space, health);
}

base::Awaitable<void> supervise(std::shared_ptr<base::time::Clock> clock,
                                base::CancellationToken token, base::CancellationToken done,
                                std::shared_ptr<PullSourceFactory> pull_sources,
                                std::shared_ptr<ChatSenderFactory> senders, DispatchContext context,
                                BackoffPolicy policy, std::string space,
                                std::shared_ptr<BindingSupervisor::Health> health) {
  std::uint32_t restarts = 0;
  while (!token.is_cancelled()) {
    RunEnd end;
    // The exception text is saved and handled after the try block, since co_await is not allowed
    // inside a catch handler.
    std::optional<std::string> panic;
    try {
      end = co_await run_once(clock, token, pull_sources, senders, context, space, health);
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
    // After an exception, end still has its default kind Stopped, so panic must be tested too or a
    // crash would pass for a clean stop.
    if (!panic && end.kind == RunEnd::Kind::Stopped) {
      health->update(space, [](BindingHealth& h) {
        h.running = false;
        h.last_exit_restarting = false;
      });
      break;
    }
    // Filled under the health lock and logged after it is released. It stays empty for an ended
    // stream, which counts as a failure in the record but gives no warning.
    std::optional<std::string> failure;
    health->update(space, [&](BindingHealth& h) {
      h.running = false;
      h.failures = saturating_add(h.failures);
      if (panic) {
        h.last_error = "binding task panicked: " + *panic;
      } else if (end.kind == RunEnd::Kind::StreamEnded) {
        h.last_exit_restarting = true;
        return;
      } else if (end.kind == RunEnd::Kind::PullFactory) {
        h.last_error = "pull source factory failed: could not open a new pull source: " + end.error;
      } else {
        h.last_error = "chat sender factory failed: could not build a Chat sender: " + end.error;
      }
      failure = h.last_error;
    });
    // Health alone is read only on request: a binding that cannot start also says so in the log.
    if (failure)
      base::log::warn(kTarget, "binding for '{}' failed, restarting: {}", space, *failure);
    restarts = saturating_add(restarts);
    if (!co_await sleep_unless_cancelled(*clock, token, policy.delay_for(restarts))) break;
  }
  // Both breaks and the loop condition lead here. shutdown() waits for this token, so an exit that
  // skipped it would leave shutdown hanging.
  done.cancel();
}

}  // namespace

BindingSupervisor::BindingSupervisor(boost::asio::any_io_executor executor,
                                     std::shared_ptr<base::time::Clock> clock)
    : executor_(std::move(executor)),
      clock_(std::move(clock)),
      health_(std::make_shared<Health>()) {}

// Only asks the supervisors to stop and does not wait; they own what they use. Call shutdown()
// first when their end must be awaited.
BindingSupervisor::~BindingSupervisor() {
  std::lock_guard g(tasks_mutex_);
  for (auto& [space, task] : tasks_) task.token.cancel();
}

void BindingSupervisor::spawn(std::string space, std::shared_ptr<PullSourceFactory> pull_sources,
                              std::shared_ptr<ChatSenderFactory> senders, DispatchContext context,
                              BackoffPolicy policy) {
  Task task;
  {
    // The record must exist before the coroutine starts, because updates for an unknown space are
    // ignored.
    std::lock_guard g(health_->mutex);
    health_->records[space] = BindingHealth{};
  }
  boost::asio::co_spawn(executor_,
                        supervise(clock_, task.token, task.done, std::move(pull_sources),
                                  std::move(senders), std::move(context), policy, space, health_),
                        boost::asio::detached);
  std::lock_guard g(tasks_mutex_);
  auto previous = tasks_.find(space);
  if (previous != tasks_.end()) previous->second.token.cancel();
  tasks_[space] = task;
}

base::Awaitable<void> BindingSupervisor::shutdown() {
  std::map<std::string, Task> tasks;
  {
    std::lock_guard g(tasks_mutex_);
    // Taking the tasks out under the lock means the mutex is not held while awaiting below.
    tasks.swap(tasks_);
  }
  // All tokens are cancelled before the first wait, so the bindings wind down side by side and not
  // one after another.
  for (auto& [space, task] : tasks) task.token.cancel();
  for (auto& [space, task] : tasks) co_await task.done.cancelled();
}

// Returns a copy taken under the lock. Records are kept after shutdown, so the last state can
// still be read; nullopt means the space was never spawned.
std::optional<BindingHealth> BindingSupervisor::health(const std::string& space) const {
  std::lock_guard g(health_->mutex);
  auto it = health_->records.find(space);
  if (it == health_->records.end()) return std::nullopt;
  return it->second;
}

}  // namespace taluvo::channel_google_chat
