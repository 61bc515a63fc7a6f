#include <limits>

#include "taluvo/acp/activity.hpp"
#include "taluvo/acp/cancel.hpp"
#include "taluvo/acp/output.hpp"

namespace taluvo::acp {

using namespace std::chrono;

TurnActivity::TurnActivity(std::shared_ptr<base::time::Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->start = state_->clock->steady_now();
}

// Activity is kept at the clock's own resolution: whole milliseconds would let the watchdog
// fire up to a millisecond early.
void TurnActivity::touch() const {
  record(duration_cast<nanoseconds>(state_->clock->steady_now() - state_->start).count());
}

void TurnActivity::touch_at(std::uint64_t elapsed) const {
  record(static_cast<std::int64_t>(elapsed) * 1'000'000);
}

void TurnActivity::record(std::int64_t elapsed_ns) const {
  auto cur = state_->last_ns.load(std::memory_order_relaxed);
  while (cur < elapsed_ns &&
         !state_->last_ns.compare_exchange_weak(cur, elapsed_ns, std::memory_order_relaxed)) {
  }
}

std::uint64_t TurnActivity::last_activity_ms() const {
  return static_cast<std::uint64_t>(state_->last_ns.load(std::memory_order_relaxed) / 1'000'000);
}

steady_clock::duration TurnActivity::idle_exact() const {
  auto now = state_->clock->steady_now() - state_->start;
  auto last = nanoseconds(state_->last_ns.load(std::memory_order_relaxed));
  return now > last ? duration_cast<steady_clock::duration>(now - last)
                    : steady_clock::duration::zero();
}

milliseconds TurnActivity::idle() const {
  return duration_cast<milliseconds>(idle_exact());
}

namespace activity {
base::Awaitable<void> wait_idle(steady_clock::duration timeout, TurnActivity activity) {
  for (;;) {
    auto idle = activity.idle_exact();
    if (idle >= timeout) co_return;
    auto& clock = *activity.state_->clock;
    co_await clock.sleep_until(clock.steady_now() + (timeout - idle));
  }
}
}  // namespace activity

TurnCancel::TurnCancel() : cell_(std::make_shared<Cell>()) {}

void TurnCancel::record_delivery(std::variant<CancelDelivered, CancelFailed> outcome) const {
  std::lock_guard g(cell_->mutex);
  if (!cell_->outcome) cell_->outcome = std::move(outcome);
}

CancelDelivery TurnCancel::delivery() const {
  std::lock_guard g(cell_->mutex);
  if (!cell_->outcome) return CancelNotAttempted{};
  if (std::holds_alternative<CancelDelivered>(*cell_->outcome)) return CancelDelivered{};
  return std::get<CancelFailed>(*cell_->outcome);
}

namespace cancel {
base::Awaitable<void> wait_for_cancel_or_inactivity(base::CancellationToken outer,
                                                    TurnCancel cancel, TurnActivity activity,
                                                    steady_clock::duration timeout) {
  if (outer.is_cancelled() || cancel.token().is_cancelled()) co_return;
  // On one strand: the first to end cancels the others, which must not be running elsewhere.
  auto stopped = outer.cancelled();
  auto cancelled = cancel.token().cancelled();
  auto idle = activity::wait_idle(timeout, activity);
  auto first = base::detail::first_of(std::move(stopped), std::move(cancelled), std::move(idle));
  co_await std::move(first);
  // Abandoned by the caller: end as an abandoned wait, not as a stop or an idle turn.
  co_await base::throw_if_abandoned();
}
}  // namespace cancel

}  // namespace taluvo::acp
