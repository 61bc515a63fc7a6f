#pragma once

// A turn's last sign of life and the watchdog over it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "taluvo/base/async.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::acp {

class TurnActivity;
namespace activity {
// Completes once the turn has been idle for at least `timeout`, measured on the turn's clock.
base::Awaitable<void> wait_idle(std::chrono::steady_clock::duration timeout, TurnActivity activity);
}  // namespace activity

class TurnActivity {
 public:
  // Times are read from `clock`, so tests drive the watchdog in virtual time.
  explicit TurnActivity(std::shared_ptr<base::time::Clock> clock = base::time::system_clock());
  static TurnActivity new_() { return TurnActivity(); }
  void touch() const;
  // Milliseconds from creation to the latest touch.
  std::uint64_t last_activity_ms() const;
  std::chrono::milliseconds idle() const;  // rounded down
  std::chrono::steady_clock::duration idle_exact() const;

  // For tests: records activity as of `elapsed_ms` after creation (never moving it backwards).
  void touch_at(std::uint64_t elapsed_ms) const;

 private:
  friend base::Awaitable<void> activity::wait_idle(std::chrono::steady_clock::duration,
                                                   TurnActivity);
  void record(std::int64_t elapsed_ns) const;
  struct State {
    std::shared_ptr<base::time::Clock> clock;
    std::chrono::steady_clock::time_point start;
    std::atomic<std::int64_t> last_ns{0};
  };
  std::shared_ptr<State> state_;
};

}  // namespace taluvo::acp
