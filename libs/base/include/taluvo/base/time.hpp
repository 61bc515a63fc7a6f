#pragma once

// Time through one injectable clock. Every deadline, timer, throttle and timestamp asks a
// `Clock`, so tests run in virtual time with a `ManualClock` instead of racing real sleeps.
// One formatter writes UTC timestamps in RFC 3339.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/async_runtime.hpp"

namespace taluvo::base::time {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for timestamps and calendar arithmetic.
  virtual SystemTime now() const = 0;
  // Monotonic time, for deadlines and intervals.
  virtual SteadyTime steady_now() const = 0;
  // Suspends the caller until steady_now() reaches `deadline`. Honours Asio per-operation
  // cancellation (the wait then ends in a system_error with operation_aborted), so it can be
  // raced with other operations.
  virtual Awaitable<void> sleep_until(SteadyTime deadline) = 0;

  Awaitable<void> sleep_for(Duration d);
};

// The process's real clock (system_clock and steady_clock, Asio timers).
std::shared_ptr<Clock> system_clock();

// Virtual time for tests. Time stands still until advanced; advance() moves both clocks and
// wakes every sleeper whose deadline it reached (each resumes on its own executor, so a
// sleeper that sleeps again registers a new deadline against the moved clock).
class ManualClock final : public Clock {
 public:
  // Starts at a fixed, recognisable instant: 2023-11-14T22:13:20Z.
  explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;

  SystemTime now() const override;
  SteadyTime steady_now() const override;
  Awaitable<void> sleep_until(SteadyTime deadline) override;

  void advance(Duration d);
  // Steps the wall clock only, as an NTP correction would; deadlines are unaffected.
  void set_now(SystemTime t);
  // How many coroutines are parked in sleep_until: lets a test wait until the code under test
  // is waiting before it moves time.
  std::size_t sleepers() const;
  // The earliest parked deadline, if any.
  std::optional<SteadyTime> next_deadline() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs `a` with a deadline measured on `clock`; on expiry `a` is cancelled and TimedOut
// returned, unless `a` still produced a value (see base::detail::race).
template <class T>
Awaitable<std::expected<T, TimedOut>> with_timeout(Clock& clock, Awaitable<T> a, Duration d) {
  auto sleeper = clock.sleep_until(clock.steady_now() + d);
  auto r = co_await base::detail::race(std::move(a), std::move(sleeper));
  if (!r) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>();
  } else {
    co_return std::move(*r);
  }
}

// How many fractional digits a timestamp carries.
enum class Fraction {
  none,              // whole seconds
  millis,            // always 3 digits
  micros,            // always 6 digits
  nanos,             // always 9 digits
  shortest_nonzero,  // none when whole, else the shortest of 3, 6 or 9 digits that is exact
};

struct Rfc3339Format {
  Fraction fraction = Fraction::none;
  bool z_suffix = true;  // "Z", or "+00:00" when false
  // ' ' gives the form SQLite and many logs use ("2026-12-27 01:40:45").
  char separator = 'T';
  bool offset = true;  // false leaves the offset out (a local-free UTC stamp for storage)
};

// "2026-12-27T01:40:45Z" and its variants. Years outside 0000–9999 are clamped to that range.
std::string format_rfc3339(SystemTime t, Rfc3339Format format = {});

// Reads an RFC 3339 timestamp with any offset ("Z", "z", "+hh:mm", "-hh:mm") and fractional
// digits (beyond nine they are ignored); nullopt for anything else.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// The same, saying what is wrong: "premature end of input", "input contains invalid
// characters", "input is out of range" or "trailing input".
std::expected<SystemTime, std::string> read_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch (negative before it).
std::int64_t unix_millis(SystemTime t) noexcept;
// Whole seconds since the Unix epoch (rounded towards negative infinity).
std::int64_t unix_seconds(SystemTime t) noexcept;

}  // namespace taluvo::base::time
