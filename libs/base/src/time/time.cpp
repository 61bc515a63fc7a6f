/*
 * Provides the real clock, a manual clock whose time moves only by calls, and conversions between
 * wall time, Unix counts and RFC 3339 text. A manual sleep files a weak entry under its deadline
 * and then parks; advance moves both times on, takes out the entries now due and wakes them once
 * the clock's lock is released. The manual clock's state sits behind one mutex and each sleeper
 * has its own; where both are held, the clock's is taken first.
 */
#include "taluvo/base/time.hpp"

#include <time.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "taluvo/base/async_wait.hpp"

namespace taluvo::base::time {

// Not a coroutine itself, so the deadline is fixed when this is called, not when the result is
// first awaited.
Awaitable<void> Clock::sleep_for(Duration d) {
  return sleep_until(steady_now() + d);
}

namespace {

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  Awaitable<void> sleep_until(SteadyTime deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// One parked sleeper: its own mutex and queue so that `park` can guard its readiness flag.
struct Sleeper {
  std::mutex mutex;
  base::detail::WaitQueue queue;
  // Set under `mutex` before the waiters are taken, so a sleeper that has filed its entry but not
  // yet parked still learns that its time came.
  bool fired = false;
};

struct ManualClock::State {
  mutable std::mutex mutex;
  SystemTime system;
  SteadyTime steady;
  // Ordered by deadline, so the entries due at a given time form a prefix. The pointers are weak
  // so that an entry does not keep a cancelled sleep's Sleeper alive.
  std::multimap<SteadyTime, std::weak_ptr<Sleeper>> sleepers;

  // Drops entries whose coroutine has gone (cancelled or destroyed).
  void prune() {
    std::erase_if(sleepers, [](const auto& e) { return e.second.expired(); });
  }
};

ManualClock::ManualClock(SystemTime start) : state_(std::make_shared<State>()) {
  state_->system = start;
  // Steady time starts at an arbitrary but non-zero point, so code that treats a zero time
  // point as "never" is not fooled.
  state_->steady = SteadyTime(std::chrono::hours(1000));
}

ManualClock::~ManualClock() = default;

SystemTime ManualClock::now() const {
  std::lock_guard g(state_->mutex);
  return state_->system;
}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard g(state_->mutex);
  return state_->steady;
}

Awaitable<void> ManualClock::sleep_until(SteadyTime deadline) {
  auto sleeper = std::make_shared<Sleeper>();
  {
    std::lock_guard g(state_->mutex);
    // Check and insertion share one lock: if advance could run between them, it would miss this
    // sleeper. A deadline already reached returns without suspending.
    if (deadline <= state_->steady) co_return;
    state_->sleepers.emplace(deadline, sleeper);
  }
  auto& s = *sleeper;
  co_await base::detail::park(sleeper, s.mutex, s.queue, [&s] { return s.fired; });
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard g(state_->mutex);
    state_->steady += d;
    state_->system += std::chrono::duration_cast<SystemTime::duration>(d);
    // upper_bound includes a deadline equal to the new time: after sleep_for(5s), advance(5s) is
    // enough to wake the sleeper. Expired entries before `end` are not collected but are erased
    // with the rest.
    auto end = state_->sleepers.upper_bound(state_->steady);
    for (auto it = state_->sleepers.begin(); it != end; ++it)
      if (auto s = it->second.lock()) due.push_back(std::move(s));
    state_->sleepers.erase(state_->sleepers.begin(), end);
  }
  // The strong pointers in `due` keep the sleepers alive without the clock's lock. Each waiter
  // list is taken under its sleeper's mutex and woken after that is released, so waking holds
  // neither lock.
  for (auto& s : due) {
    std::vector<std::unique_ptr<base::detail::Waiter>> ws;
    {
      std::lock_guard g(s->mutex);
      s->fired = true;
      ws = s->queue.take_all();
    }
    base::detail::wake_all(std::move(ws));
  }
}

void ManualClock::set_now(SystemTime t) {
  std::lock_guard g(state_->mutex);
  // Only wall time jumps; steady time and the deadlines stay, so no sleeper is woken.
  state_->system = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard g(state_->mutex);
  std::size_t n = 0;
  for (auto& [deadline, weak] : state_->sleepers) {
    auto s = weak.lock();
    if (!s) continue;
    std::lock_guard sg(s->mutex);
    // An entry exists slightly before its coroutine parks; the queue check leaves out such a
    // sleeper.
    if (!s->queue.empty()) ++n;
  }
  return n;
}

std::optional<SteadyTime> ManualClock::next_deadline() const {
  std::lock_guard g(state_->mutex);
  for (auto& [deadline, weak] : state_->sleepers)
    if (!weak.expired()) return deadline;
  return std::nullopt;
}

std::int64_t unix_millis(SystemTime t) noexcept {
  using namespace std::chrono;
  // floor rounds toward the past, so half a millisecond before the epoch gives -1, where
  // duration_cast alone would give 0.
  return duration_cast<milliseconds>(floor<milliseconds>(t).time_since_epoch()).count();
}

std::int64_t unix_seconds(SystemTime t) noexcept {
  using namespace std::chrono;
  return floor<seconds>(t).time_since_epoch().count();
}

std::string format_rfc3339(SystemTime t, Rfc3339Format format) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns splits into 0 and
  // -1, then becomes second -1 with fraction 999,999,999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  constexpr std::int64_t min_secs = -62'167'219'200;
  constexpr std::int64_t max_secs = 253'402'300'799;
  if (secs < min_secs) secs = min_secs, frac = 0;
  if (secs > max_secs) secs = max_secs, frac = 999'999'999;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, format.separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  auto digits = [&](int width, std::int64_t value) {
    n = std::snprintf(buf, sizeof buf, ".%0*lld", width, static_cast<long long>(value));
    out.append(buf, static_cast<std::size_t>(n));
  };
  // Fractions are cut, not rounded, so 999,999,999 ns prints as .999 in millis and cannot carry
  // into the seconds.
  switch (format.fraction) {
    case Fraction::none:
      break;
    case Fraction::millis:
      digits(3, frac / 1'000'000);
      break;
    case Fraction::micros:
      digits(6, frac / 1'000);
      break;
    case Fraction::nanos:
      digits(9, frac);
      break;
    case Fraction::shortest_nonzero:
      if (frac == 0) break;
      // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120,000,000 gives .120, 1,000
      // gives .000001 and 1,500 gives .000001500.
      if (frac % 1'000'000 == 0)
        digits(3, frac / 1'000'000);
      else if (frac % 1'000 == 0)
        digits(6, frac / 1'000);
      else
        digits(9, frac);
      break;
  }
  if (format.offset) out += format.z_suffix ? "Z" : "+00:00";
  return out;
}

// Syntax up to the seconds is checked before any range, so 2024-13-xx is reported as invalid
// characters, not as out of range.
std::expected<SystemTime, std::string> read_rfc3339(std::string_view s) {
  using Failed = std::unexpected<std::string>;
  const Failed premature("premature end of input"), invalid("input contains invalid characters"),
      out_of_range("input is out of range"), trailing("trailing input");
  std::size_t i = 0;
  // Reads n digits at i; the failure says why there were none.
  auto number = [&](std::size_t n, int& v) -> std::optional<Failed> {
    v = 0;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (i >= s.size()) return premature;
      if (s[i] < '0' || s[i] > '9') return invalid;
      v = v * 10 + (s[i] - '0');
    }
    return std::nullopt;
  };
  auto literal = [&](char a, char b) -> std::optional<Failed> {
    if (i >= s.size()) return premature;
    if (s[i] != a && s[i] != b) return invalid;
    ++i;
    return std::nullopt;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // Each step runs only when the ones before it succeeded.
  std::optional<Failed> failed;
  auto step = [&](auto&& parse) {
    if (!failed) failed = parse();
  };
  step([&] { return number(4, y); });
  step([&] { return literal('-', '-'); });
  step([&] { return number(2, mo); });
  step([&] { return literal('-', '-'); });
  step([&] { return number(2, d); });
  step([&] { return literal('T', 't'); });
  step([&] { return number(2, h); });
  step([&] { return literal(':', ':'); });
  step([&] { return number(2, mi); });
  step([&] { return literal(':', ':'); });
  step([&] { return number(2, se); });
  if (failed) return *failed;
  // Second 60 is let through for leap seconds, and the sum below carries it: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 60) return out_of_range;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return out_of_range;
  std::int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // .25 adds 200,000,000 and then 50,000,000. After nine digits `scale` is 0, so further
      // digits are consumed but add nothing.
      frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return i >= s.size() ? premature : invalid;
  }
  if (i >= s.size()) return premature;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    step([&] { return number(2, oh); });
    step([&] { return literal(':', ':'); });
    step([&] { return number(2, om); });
    if (failed) return *failed;
    if (oh > 23 || om > 59) return out_of_range;
    offset = (oh * 60 + om) * 60 * sign;
  } else {
    return invalid;
  }
  if (i != s.size()) return trailing;
  // Local time minus offset is UTC: 12:00:00+02:00 has offset 7200 and gives 10:00:00.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
  return time_point_cast<system_clock::duration>(t + nanoseconds(frac_ns));
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  auto t = read_rfc3339(s);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace taluvo::base::time
