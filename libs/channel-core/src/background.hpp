#pragma once

// A coroutine started on its own strand that the starter can wait for, give a window, and
// abandon: the prompt of a turn outlives the race that started it by its settle window, and
// the loop's turns are abandoned with the loop.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"

namespace taluvo::channel_core::detail {

template <class T>
base::Awaitable<void> discard(base::Awaitable<T> a) {
  co_await std::move(a);
}

// Completes when either completes; the other is cancelled.
inline base::Awaitable<void> either(base::Awaitable<void> a, base::Awaitable<void> b) {
  co_await base::detail::race(std::move(a), std::move(b));
}

// Completes when both have completed.
inline base::Awaitable<void> both(base::Awaitable<void> a, base::Awaitable<void> b) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::experimental::make_parallel_group(
      boost::asio::co_spawn(ex, std::move(a), boost::asio::deferred),
      boost::asio::co_spawn(ex, std::move(b), boost::asio::deferred))
      .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
}

template <class T>
class Background {
 public:
  Background(boost::asio::any_io_executor ex, base::Awaitable<T> work)
      : state_(std::make_shared<State>(boost::asio::make_strand(ex))) {
    auto body = [](std::shared_ptr<State> s, base::Awaitable<T> w) -> base::Awaitable<void> {
      try {
        auto v = co_await std::move(w);
        std::lock_guard g(s->mutex);
        s->value.emplace(std::move(v));
      } catch (...) {
      }
      s->done.cancel();
    };
    auto task = body(state_, std::move(work));
    boost::asio::co_spawn(
        state_->strand, std::move(task),
        boost::asio::bind_cancellation_slot(state_->signal.slot(), boost::asio::detached));
  }
  Background(Background&&) = default;
  Background(const Background&) = delete;
  ~Background() { abandon(); }

  base::Awaitable<void> finished() const { return state_->done.cancelled(); }
  bool is_finished() const { return state_ && state_->done.is_cancelled(); }
  std::optional<T> take() {
    std::lock_guard g(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }
  // Cancels the work where it waits; a finished one is left alone.
  void abandon() {
    if (!state_ || state_->done.is_cancelled()) return;
    boost::asio::post(state_->strand, [s = state_] {
      if (!s->done.is_cancelled()) s->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

 private:
  struct State {
    explicit State(boost::asio::strand<boost::asio::any_io_executor> st) : strand(std::move(st)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
    base::CancellationToken done;
    std::mutex mutex;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace taluvo::channel_core::detail
