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

template <class T>
base::Awaitable<std::expected<T, base::TimedOut>> detached_with_timeout(base::time::Clock& clock,
                                                                        base::Awaitable<T> work,
                                                                        base::time::Duration d) {
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr error;
    base::CancellationToken done;
  };
  auto slot = std::make_shared<Slot>();
  auto body = [](base::Awaitable<T> op, std::shared_ptr<Slot> s) -> base::Awaitable<void> {
    try {
      auto v = co_await std::move(op);
      std::lock_guard g(s->mutex);
      s->value.emplace(std::move(v));
    } catch (...) {
      std::lock_guard g(s->mutex);
      s->error = std::current_exception();
    }
    s->done.cancel();
  };
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, body(std::move(work), slot), boost::asio::detached);
  auto finished = slot->done.cancelled();
  auto waited = co_await base::time::with_timeout(clock, std::move(finished), d);
  if (!waited && !slot->done.is_cancelled()) co_return std::unexpected(base::TimedOut{});
  std::lock_guard g(slot->mutex);
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(*slot->value);
}

// The same, ended by a token instead of a deadline: none when the token fired first.
template <class T>
base::Awaitable<std::optional<T>> detached_until_cancelled(base::CancellationToken token,
                                                           base::Awaitable<T> work) {
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr error;
    base::CancellationToken done;
  };
  auto slot = std::make_shared<Slot>();
  auto body = [](base::Awaitable<T> op, std::shared_ptr<Slot> s) -> base::Awaitable<void> {
    try {
      auto v = co_await std::move(op);
      std::lock_guard g(s->mutex);
      s->value.emplace(std::move(v));
    } catch (...) {
      std::lock_guard g(s->mutex);
      s->error = std::current_exception();
    }
    s->done.cancel();
  };
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, body(std::move(work), slot), boost::asio::detached);
  auto finished = slot->done.cancelled();
  auto waited = co_await base::until_cancelled(token, std::move(finished));
  if (!waited || token.is_cancelled()) co_return std::nullopt;
  std::lock_guard g(slot->mutex);
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(slot->value);
}

}  // namespace taluvo::channel_google_chat::detail
