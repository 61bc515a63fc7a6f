#pragma once

// A deadline for work that cannot be cancelled (blocking-pool jobs, libcurl transfers): the work
// runs as its own task and the caller stops waiting when the deadline passes; the abandoned task
// finishes in the background and must own everything it uses.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::channel_google_chat::detail {

// The outcome of a task started by start_detached; `done` fires when it is in.
template <class T>
struct DetachedOutcome {
  std::mutex mutex;
  std::optional<T> value;
  std::exception_ptr error;
  base::CancellationToken done;

  T take() {
    std::lock_guard g(mutex);
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

// Starts `work` as its own task on `executor`; the task owns the outcome it fills.
template <class T>
std::shared_ptr<DetachedOutcome<T>> start_detached(const boost::asio::any_io_executor& executor,
                                                   base::Awaitable<T> work) {
  auto outcome = std::make_shared<DetachedOutcome<T>>();
  auto body = [](base::Awaitable<T> op,
                 std::shared_ptr<DetachedOutcome<T>> o) -> base::Awaitable<void> {
    try {
      auto v = co_await std::move(op);
      std::lock_guard g(o->mutex);
      o->value.emplace(std::move(v));
    } catch (...) {
      std::lock_guard g(o->mutex);
      o->error = std::current_exception();
    }
    o->done.cancel();
  };
  boost::asio::co_spawn(executor, body(std::move(work), outcome), boost::asio::detached);
  return outcome;
}

template <class T>
base::Awaitable<std::expected<T, base::TimedOut>> detached_with_timeout(base::time::Clock& clock,
                                                                        base::Awaitable<T> work,
                                                                        base::time::Duration d) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto outcome = start_detached(executor, std::move(work));
  auto finished = outcome->done.cancelled();
  auto waited = co_await base::time::with_timeout(clock, std::move(finished), d);
  if (!waited && !outcome->done.is_cancelled()) co_return std::unexpected(base::TimedOut{});
  co_return outcome->take();
}

// The same, ended by a token instead of a deadline: none when the token fired first.
template <class T>
base::Awaitable<std::optional<T>> detached_until_cancelled(base::CancellationToken token,
                                                           base::Awaitable<T> work) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto outcome = start_detached(executor, std::move(work));
  auto finished = outcome->done.cancelled();
  auto waited = co_await base::until_cancelled(token, std::move(finished));
  if (!waited || token.is_cancelled()) co_return std::nullopt;
  co_return outcome->take();
}

}  // namespace taluvo::channel_google_chat::detail
