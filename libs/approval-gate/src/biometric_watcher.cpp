/*
 * Polls a biometric backend and publishes on a watch channel whether it is available, smoothing
 * out short flaps. The supervisor coroutine runs the worker, restarts it when a probe throws, and
 * gives up with a final false after too many failures in a time window. The worker publishes its
 * first probe at once and later changes only after a debounce and a minimum gap between
 * publications. The tasks hold the channel weakly, so destroying the watcher both cancels them and
 * closes off further publishing.
 */
#include "taluvo/approval_gate/biometric_watcher.hpp"

#include <boost/asio/strand.hpp>
#include <deque>

#include "taluvo/base/log.hpp"

namespace taluvo::approval_gate {

namespace {

constexpr std::string_view kTarget = "notification_ffi::notification_channel::biometric_watcher";
using Duration = std::chrono::steady_clock::duration;

long long ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct Shared {
  std::shared_ptr<BiometricBackend> backend;
  BiometricWatcherConfig config;
  std::shared_ptr<base::time::Clock> clock;
  // The watcher owns the channel; the tasks publish only while it lives.
  std::weak_ptr<base::WatchSender<bool>> tx;
  void publish(bool v) const {
    if (auto s = tx.lock()) s->send(v);
  }
};

// The job copies the shared pointer, so the backend outlives a probe that is still running when
// the watcher goes away.
base::Awaitable<bool> probe(const Shared& s) {
  auto ask = [b = s.backend] { return b->is_available(); };
  co_return co_await base::blocking(std::move(ask));
}

// Runs until cancelled; a failed probe ends it with an exception (a crash).
base::Awaitable<void> worker(std::shared_ptr<Shared> s) {
  auto& clock = *s->clock;
  bool committed = co_await probe(*s);
  s->publish(committed);
  base::log::info(kTarget, "biometric_watcher: initial probe biometric_available={}", committed);
  auto last_publication = clock.steady_now();
  // Holds the new value and when it was first seen, or nothing while the probes agree with
  // committed.
  std::optional<std::pair<bool, base::time::SteadyTime>> pending;
  for (;;) {
    Duration nap = s->config.poll_interval;
    if (pending) {
      const auto left = s->config.debounce - (clock.steady_now() - pending->second);
      // Wakes up early when the debounce ends before the next poll. With a 10 s poll and a 3 s
      // debounce the nap after arming is 3 s; once the debounce has passed, left is negative and
      // the nap becomes zero.
      nap = std::min<Duration>(nap, std::max<Duration>(left, Duration::zero()));
    }
    co_await clock.sleep_for(nap);
    const bool fresh = co_await probe(*s);
    const auto now = clock.steady_now();
    if (fresh == committed) {
      if (pending) {
        base::log::debug(kTarget,
                         "biometric_watcher: pending transition flipped back to committed={}; "
                         "disarming (D6 M1 noise-only-flap rule)",
                         committed);
        pending.reset();
      }
      continue;
    }
    if (!pending) {
      base::log::debug(kTarget,
                       "biometric_watcher: arming debounce for transition committed={} -> fresh={}",
                       committed, fresh);
      pending.emplace(fresh, now);
      continue;
    }
    // With a boolean, a fresh value that differs from committed must equal the pending one, so
    // checking the age is enough.
    if (now - pending->second < s->config.debounce) continue;
    const auto since_last = now - last_publication;
    // With a cap of 60 s and the last publication 20 s ago, the worker sleeps for 40 s and probes
    // again before publishing, so a value that has flipped back by then is dropped.
    if (since_last < s->config.rate_cap) {
      const auto remaining = s->config.rate_cap - since_last;
      base::log::debug(kTarget,
                       "biometric_watcher: rate-capped (last emission {}ms ago, cap {}ms); holding "
                       "pending {} -> {} for {}ms",
                       ms(since_last), s->config.rate_cap.count(), committed, fresh, ms(remaining));
      co_await clock.sleep_for(remaining);
      continue;  // still pending and past its debounce: the next probe follows at once
    }
    base::log::info(
        kTarget,
        "biometric_watcher: emitting transition {} -> {} after {}ms debounce ({}ms since "
        "last emission)",
        committed, fresh, ms(now - pending->second), ms(since_last));
    s->publish(fresh);
    committed = fresh;
    last_publication = now;
    pending.reset();
  }
}

// A restarted worker begins anew: it probes, publishes the result at once and knows nothing of a
// transition that was pending. Cancellation ends the loop without counting as a failure.
base::Awaitable<void> supervisor(std::shared_ptr<Shared> s, base::CancellationToken token) {
  std::deque<base::time::SteadyTime> crashes;
  const auto window_s =
      std::chrono::duration_cast<std::chrono::seconds>(s->config.failure_window).count();
  for (;;) {
    std::string crash;
    try {
      auto w = worker(s);
      if (!co_await base::until_cancelled(token, std::move(w))) {
        base::log::debug(kTarget, "biometric_watcher: worker cancelled (watcher dropped)");
        co_return;
      }
      base::log::info(kTarget, "biometric_watcher: worker exited cleanly");
      co_return;
    } catch (const std::exception& e) {
      crash = e.what();
    } catch (...) {
      crash = "unknown panic";
    }
    const auto now = s->clock->steady_now();
    // Only failures inside the window count. With a budget of 3 and a 60 s window, crashes at 0,
    // 10 and 20 s end the supervisor, while crashes at 0, 50 and 100 s do not, as the first has
    // expired by then.
    while (!crashes.empty() && now - crashes.front() > s->config.failure_window)
      crashes.pop_front();
    crashes.push_back(now);
    base::log::error(kTarget,
                     "biometric_watcher: worker died ({:?}); failure {} of {} in {}s window", crash,
                     crashes.size(), s->config.failure_budget, window_s);
    if (crashes.size() < s->config.failure_budget) continue;
    base::log::error(
        kTarget,
        "biometric_watcher: {} failures in {}s — giving up; biometric stays fail-closed "
        "(false). Subscribers will receive Err(RecvError) when the watcher drops.",
        s->config.failure_budget, window_s);
    s->publish(false);
    co_return;
  }
}

}  // namespace

// The channel starts as false, so subscribers see biometrics as unavailable until the first probe
// succeeds.
std::unique_ptr<BiometricWatcher> BiometricWatcher::spawn_with_config(
    std::shared_ptr<BiometricBackend> backend, BiometricWatcherConfig config,
    std::shared_ptr<base::time::Clock> clock, boost::asio::any_io_executor executor) {
  auto tx = std::make_shared<base::WatchSender<bool>>(false);
  std::unique_ptr<BiometricWatcher> w(new BiometricWatcher(tx));
  auto shared = std::make_shared<Shared>(Shared{std::move(backend), config, std::move(clock), tx});
  boost::asio::co_spawn(boost::asio::make_strand(executor),
                        supervisor(std::move(shared), w->token_), boost::asio::detached);
  return w;
}

BiometricWatcher::~BiometricWatcher() {
  token_.cancel();
}

base::WatchReceiver<bool> BiometricWatcher::subscribe() const {
  return tx_->subscribe();
}

void BiometricWatcherSlot::install(std::unique_ptr<BiometricWatcher> w) {
  // Declared outside the locked block so that the previous watcher is destroyed after the mutex is
  // released.
  std::unique_ptr<BiometricWatcher> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(current_);
    current_ = std::move(w);
  }
}

}  // namespace taluvo::approval_gate
