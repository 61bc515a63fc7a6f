#pragma once

// The one suspension mechanism behind tokens, channels and notifications: a coroutine parks in a
// wait queue guarded by its owner's mutex and is resumed on its own executor. Parking honours
// Asio per-operation cancellation, so `||` from awaitable_operators and `with_timeout` can abandon
// a wait; an abandoned wait ends in `boost::asio::error::operation_aborted`.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace taluvo::base::detail {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the parked coroutine on its executor; `aborted` delivers operation_aborted.
  virtual void complete(bool aborted) = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h)
      : handler_(std::move(h)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void complete(bool aborted) override {
    auto ec = aborted ? boost::system::error_code(boost::asio::error::operation_aborted)
                      : boost::system::error_code();
    auto work = std::move(work_);
    boost::asio::post(work, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
  boost::asio::any_io_executor work_;
};

// Not locked itself: every call happens under the owning state's mutex.
class WaitQueue {
 public:
  std::uint64_t add(std::unique_ptr<Waiter> w) {
    auto id = ++next_id_;
    waiters_.emplace_back(id, std::move(w));
    return id;
  }
  std::unique_ptr<Waiter> take(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        auto w = std::move(it->second);
        waiters_.erase(it);
        return w;
      }
    }
    return nullptr;
  }
  std::unique_ptr<Waiter> pop_front() {
    if (waiters_.empty()) return nullptr;
    auto w = std::move(waiters_.front().second);
    waiters_.pop_front();
    return w;
  }
  std::vector<std::unique_ptr<Waiter>> take_all() {
    std::vector<std::unique_ptr<Waiter>> out;
    out.reserve(waiters_.size());
    for (auto& [id, w] : waiters_) out.push_back(std::move(w));
    waiters_.clear();
    return out;
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::list<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters_;
  std::uint64_t next_id_ = 0;
};

// Wakes every waiter taken out of a queue (call after releasing the lock).
inline void wake_all(std::vector<std::unique_ptr<Waiter>> ws) {
  for (auto& w : ws) w->complete(false);
}
inline void wake(std::unique_ptr<Waiter> w) {
  if (w) w->complete(false);
}

// Parks until woken through `queue` unless `ready()` already holds (checked under `mutex`, so no
// wake-up is lost). `keep` keeps the mutex and queue alive for a late cancellation. Returns
// operation_aborted when the wait was abandoned.
template <class Ready>
boost::asio::awaitable<boost::system::error_code> park_ec(std::shared_ptr<void> keep,
                                                          std::mutex& mutex, WaitQueue& queue,
                                                          Ready ready) {
  auto init = [&](auto handler) {
    using H = decltype(handler);
    std::unique_lock lock(mutex);
    if (ready()) {
      lock.unlock();
      HandlerWaiter<H>(std::move(handler)).complete(false);
      return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto id = queue.add(std::make_unique<HandlerWaiter<H>>(std::move(handler)));
    if (slot.is_connected()) {
      slot.assign([keep, &mutex, &queue, id](boost::asio::cancellation_type) {
        std::unique_ptr<Waiter> w;
        {
          std::lock_guard g(mutex);
          w = queue.take(id);
        }
        if (w) w->complete(true);
      });
    }
  };
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] =
      co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(init,
                                                                                             token);
  co_return ec;
}

// As park_ec; an abandoned wait ends in a system_error with operation_aborted.
template <class Ready>
boost::asio::awaitable<void> park(std::shared_ptr<void> keep, std::mutex& mutex, WaitQueue& queue,
                                  Ready ready) {
  // Bound to a name first: g++ 12 mishandles temporaries with destructors inside co_await.
  auto wait = park_ec(std::move(keep), mutex, queue, std::move(ready));
  auto ec = co_await std::move(wait);
  if (ec) throw boost::system::system_error(ec);
}

// As park_ec, for callers that report an abandoned wait as a value: false when abandoned.
template <class Ready>
boost::asio::awaitable<bool> park_or_cancelled(std::shared_ptr<void> keep, std::mutex& mutex,
                                               WaitQueue& queue, Ready ready) {
  // Bound to a name first: g++ 12 mishandles temporaries with destructors inside co_await.
  auto wait = park_ec(std::move(keep), mutex, queue, std::move(ready));
  auto ec = co_await std::move(wait);
  co_return !ec;
}

}  // namespace taluvo::base::detail
