#pragma once

// A coroutine parks in a WaitList guarded by its owner's mutex and is resumed on its own
// executor. Parking honours Asio per-operation cancellation, so a time limit or `||` can
// abandon a wait; the park then reports false.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace taluvo::kc_client::detail {

// Not locked itself: every call happens under the owner's mutex.
class WaitList {
 public:
  using Wake = std::move_only_function<void(bool aborted)>;

  std::uint64_t add(Wake w) {
    auto id = ++next_id_;
    waiters_.emplace_back(id, std::move(w));
    return id;
  }
  Wake take(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        Wake w = std::move(it->second);
        waiters_.erase(it);
        return w;
      }
    }
    return nullptr;
  }
  Wake pop_front() {
    if (waiters_.empty()) return nullptr;
    Wake w = std::move(waiters_.front().second);
    waiters_.pop_front();
    return w;
  }
  std::list<std::pair<std::uint64_t, Wake>> take_all() { return std::exchange(waiters_, {}); }
  bool empty() const noexcept { return waiters_.empty(); }

 private:
  std::list<std::pair<std::uint64_t, Wake>> waiters_;
  std::uint64_t next_id_ = 0;
};

inline void wake(WaitList::Wake w) {
  if (w) w(false);
}
inline void wake_all(std::list<std::pair<std::uint64_t, WaitList::Wake>> ws) {
  for (auto& [id, w] : ws) w(false);
}

// Waits until woken through `list` unless `ready()` already holds (checked under `mutex`, so no
// wake-up is lost). `keep` keeps mutex and list alive for a late cancellation. Returns false
// when the wait was cancelled.
template <class Ready>
boost::asio::awaitable<bool> park(std::shared_ptr<void> keep, std::mutex& mutex, WaitList& list,
                                  Ready ready) {
  auto init = [&](auto handler) {
    using H = decltype(handler);
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto resume = [h = std::move(handler), work](bool aborted) mutable {
      boost::system::error_code ec;
      if (aborted) ec = boost::asio::error::operation_aborted;
      boost::asio::post(work, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    std::unique_lock lock(mutex);
    if (ready()) {
      lock.unlock();
      resume(false);
      return;
    }
    auto id = list.add(std::move(resume));
    if (slot.is_connected()) {
      slot.assign([keep, &mutex, &list, id](boost::asio::cancellation_type) {
        WaitList::Wake w;
        {
          std::lock_guard g(mutex);
          w = list.take(id);
        }
        if (w) w(true);
      });
    }
    (void)sizeof(H);
  };
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] =
      co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(init,
                                                                                             token);
  co_return !ec;
}

}  // namespace taluvo::kc_client::detail
