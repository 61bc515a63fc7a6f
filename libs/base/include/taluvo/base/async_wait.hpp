#pragma once

// The one suspension mechanism behind tokens, channels and notifications: a coroutine parks in a
// wait queue guarded by its owner's mutex and is resumed on its own executor. Parking honours
// Asio per-operation cancellation, so `||` from awaitable_operators and `with_timeout` can abandon
// a wait; an abandoned wait ends in `boost::asio::error::operation_aborted`.

#include <array>
#include <atomic>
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
    std::mutex* mutex = nullptr;
    WaitQueue* queue = nullptr;
    std::uint64_t id = 0;

    // Takes the waiter out of its queue; null when it has already left it.
    std::unique_ptr<Waiter> take() const;
  };

  // A waiter's entry in the book, held inside the waiter itself so that parking allocates nothing.
  struct Entry {
    Place place;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    unsigned shard = 0;
    bool listed = false;
  };

  // Shared with the waiters, which may end on another thread after the context is gone. Split in
  // shards by parking thread so that threads parking at once seldom meet on one lock.
  class Book {
   public:
    void add(Entry& e) {
      e.shard = this_thread_shard();
      auto& s = shards_[e.shard];
      std::lock_guard g(s.mutex);
      e.prev = nullptr;
      e.next = s.head;
      if (s.head) s.head->prev = &e;
      s.head = &e;
      e.listed = true;
    }
    void remove(Entry& e) {
      auto& s = shards_[e.shard];
      std::lock_guard g(s.mutex);
      if (!e.listed) return;
      if (e.prev)
        e.prev->next = e.next;
      else
        s.head = e.next;
      if (e.next) e.next->prev = e.prev;
      e.listed = false;
    }
    // Unlists every entry and returns where each waiter was parked. After this no entry is read
    // again: a waiter may end on another thread as soon as its shard's lock is released.
    std::vector<Place> close() {
      closed_.store(true, std::memory_order_release);
      std::vector<Place> out;
      for (auto& s : shards_) {
        std::lock_guard g(s.mutex);
        for (auto* e = s.head; e; e = e->next) {
          e->listed = false;
          out.push_back(e->place);
        }
        s.head = nullptr;
      }
      return out;
    }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

   private:
    static constexpr unsigned shard_count = 16;
    static unsigned this_thread_shard() {
      static std::atomic<unsigned> next{0};
      thread_local unsigned shard = next.fetch_add(1, std::memory_order_relaxed) % shard_count;
      return shard;
    }
    struct Shard {
      std::mutex mutex;
      Entry* head = nullptr;
    };
    std::array<Shard, shard_count> shards_;
    std::atomic<bool> closed_{false};
  };

  explicit ParkedWaiters(boost::asio::execution_context& context)
      : service(context), book_(std::make_shared<Book>()) {}

  // The book of `context`. Looking a service up takes the context's registry lock, so each thread
  // remembers the last book it used; a closed book is never handed out again, which also covers a
  // new context made at the address of one that has gone.
  static std::shared_ptr<Book> book_of(boost::asio::execution_context& context) {
    struct Last {
      boost::asio::execution_context* context = nullptr;
      std::weak_ptr<Book> book;
    };
    thread_local Last last;
    if (last.context == &context) {
      if (auto b = last.book.lock(); b && !b->closed()) return b;
    }
    auto b = boost::asio::use_service<ParkedWaiters>(context).book_;
    last = {&context, b};
    return b;
  }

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
    if (book_) book_->remove(entry_);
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
    book_ = ParkedWaiters::book_of(context);
    entry_.place = std::move(place);
    book_->add(entry_);
  }

 private:
  Handler handler_;
  boost::asio::any_io_executor work_;
  std::shared_ptr<ParkedWaiters::Book> book_;
  ParkedWaiters::Entry entry_;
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

inline std::unique_ptr<Waiter> ParkedWaiters::Place::take() const {
  std::lock_guard g(*mutex);
  return queue->take(id);
}

inline void ParkedWaiters::shutdown() {
  // Each waiter is destroyed, with the coroutine frame its handler holds, outside its queue's
  // lock.
  for (const auto& place : book_->close()) place.take().reset();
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
    ParkedWaiters::Place place{std::move(keep), &mutex, &queue, queue.add(std::move(waiter))};
    if (slot.is_connected()) {
      slot.assign([place](boost::asio::cancellation_type) {
        if (auto w = place.take()) w->complete(true);
      });
    }
    parked.enlist(std::move(place));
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
