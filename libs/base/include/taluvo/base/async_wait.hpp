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
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace taluvo::base::detail {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the parked coroutine on its executor; `aborted` delivers operation_aborted.
  virtual void complete(bool aborted) = 0;
};

class WaitQueue;

// The waiters parked by the coroutines of one execution context. A parked waiter belongs to the
// queue it waits in, not to the context, so a coroutine whose wake-up can no longer come (when
// what would wake it is kept alive only through its own frame, say) would outlive its context.
// When the context shuts down it destroys the waiters still parked, as it destroys its own
// pending operations, and with them the coroutine frames they hold.
class ParkedWaiters final : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static inline boost::asio::execution_context::id id;

  // Where one waiter is parked; `keep` keeps the mutex and the queue alive.
  struct Place {
    std::shared_ptr<void> keep;
    std::mutex* mutex;
    WaitQueue* queue;
    std::uint64_t id;
  };
  // Shared with the waiters, which may end on another thread after the context is gone.
  class Book {
   public:
    std::uint64_t add(Place p) {
      std::lock_guard g(mutex_);
      places_.emplace(++next_, std::move(p));
      return next_;
    }
    void remove(std::uint64_t key) {
      std::lock_guard g(mutex_);
      places_.erase(key);
    }
    std::unordered_map<std::uint64_t, Place> take_all() {
      std::lock_guard g(mutex_);
      return std::exchange(places_, {});
    }

   private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Place> places_;
    std::uint64_t next_ = 0;
  };

  explicit ParkedWaiters(boost::asio::execution_context& context)
      : service(context), book_(std::make_shared<Book>()) {}
  const std::shared_ptr<Book>& book() const { return book_; }

 private:
  void shutdown() override;
  std::shared_ptr<Book> book_;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h)
      : handler_(std::move(h)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}
  ~HandlerWaiter() override {
    if (book_) book_->remove(key_);
  }

  void complete(bool aborted) override {
    auto ec = aborted ? boost::system::error_code(boost::asio::error::operation_aborted)
                      : boost::system::error_code();
    auto work = std::move(work_);
    boost::asio::post(work, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

  // Lets the handler's execution context destroy this waiter if the context shuts down while it
  // is still parked at `place`.
  void enlist(ParkedWaiters::Place place) {
    auto& context = boost::asio::query(work_, boost::asio::execution::context);
    book_ = boost::asio::use_service<ParkedWaiters>(context).book();
    key_ = book_->add(std::move(place));
  }

 private:
  Handler handler_;
  boost::asio::any_io_executor work_;
  std::shared_ptr<ParkedWaiters::Book> book_;
  std::uint64_t key_ = 0;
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

inline void ParkedWaiters::shutdown() {
  for (auto& [key, place] : book_->take_all()) {
    std::unique_ptr<Waiter> w;
    {
      std::lock_guard g(*place.mutex);
      w = place.queue->take(place.id);
    }
    // Destroys the handler, and the coroutine frame it holds, outside the queue's lock.
    w.reset();
  }
}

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
    auto waiter = std::make_unique<HandlerWaiter<H>>(std::move(handler));
    auto& parked = *waiter;
    auto id = queue.add(std::move(waiter));
    parked.enlist({keep, &mutex, &queue, id});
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
