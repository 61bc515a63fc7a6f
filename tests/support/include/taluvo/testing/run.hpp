#pragma once

// Running coroutines from a test body, and waiting for something another thread or process
// brings about. Include only from tests that link base's async module.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <taluvo/base/async_runtime.hpp>
#include <thread>
#include <type_traits>
#include <utility>

namespace taluvo::testing {

using namespace std::chrono_literals;

// Runs `a` on `rt` (started if it is not running) and returns its result, rethrowing what it
// threw. A coroutine still running after `timeout` fails the test and throws, so a hung test
// ends with a message instead of the suite's timeout.
namespace detail {
// Futures need a default-constructible value, so a result travels in an optional.
template <class T>
base::Awaitable<std::optional<T>> as_optional(base::Awaitable<T> a) {
  T value = co_await std::move(a);
  co_return std::optional<T>(std::move(value));
}
}  // namespace detail

template <class T>
T run(base::Runtime& rt, base::Awaitable<T> a, std::chrono::milliseconds timeout = 60s) {
  auto wait = [&](auto f) {
    if (f.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish within " << timeout.count() << " ms";
      throw std::runtime_error("coroutine hung");
    }
    return f.get();
  };
  if constexpr (std::is_void_v<T>) {
    wait(boost::asio::co_spawn(rt.context(), std::move(a), boost::asio::use_future));
  } else {
    return std::move(*wait(boost::asio::co_spawn(rt.context(), detail::as_optional(std::move(a)),
                                                 boost::asio::use_future)));
  }
}

// Runs a coroutine made by `make` (called on the runtime, so lambdas with captures stay alive
// for the whole coroutine).
namespace detail {
template <class A>
struct AwaitedOf;
template <class T>
struct AwaitedOf<base::Awaitable<T>> {
  using type = T;
};
}  // namespace detail

template <class F>
requires std::is_invocable_v<F&>
auto run(base::Runtime& rt, F make, std::chrono::milliseconds timeout = 60s) ->
    typename detail::AwaitedOf<std::invoke_result_t<F&>>::type {
  using T = typename detail::AwaitedOf<std::invoke_result_t<F&>>::type;
  return run<T>(rt, make(), timeout);
}

// The same on a private runtime of `threads` threads, for tests that need nothing else of one.
template <class T>
T run(base::Awaitable<T> a, std::chrono::milliseconds timeout = 60s, std::size_t threads = 2) {
  base::Runtime rt(threads);
  rt.start();
  return run<T>(rt, std::move(a), timeout);
}

// One two-thread runtime for a whole test binary, started on first use and stopped only at exit:
// for code whose pooled connections or blocking-pool jobs may outlive the test that made them.
inline base::Runtime& shared_runtime() {
  static base::Runtime rt(2);
  static const bool started = (rt.start(), true);
  (void)started;
  return rt;
}

// A runtime already started, for fixtures.
class StartedRuntime : public base::Runtime {
 public:
  explicit StartedRuntime(std::size_t threads = 2) : base::Runtime(threads) { start(); }
};

// Polls `done` until it holds or `timeout` passes; returns whether it held. For state that
// another thread or process brings about in real time: never use it to measure time.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s,
                       std::chrono::milliseconds poll = 5ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace taluvo::testing
