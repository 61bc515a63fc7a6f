#pragma once

// Running coroutines from a test body, and waiting for something another thread or process
// brings about. Include only from tests that link base's async module.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "taluvo/base/async_runtime.hpp"

namespace taluvo::testing {

using namespace std::chrono_literals;

// Runs `a` on `rt` (started if it is not running) and returns its result, rethrowing what it
// threw. A coroutine still running after `timeout` fails the test and throws, so a hung test
// ends with a message instead of the suite's timeout.
template <class T>
T run(base::Runtime& rt, base::Awaitable<T> a, std::chrono::milliseconds timeout = 60s) {
  // The promise is shared, so a coroutine that outlives a timed-out wait still has it.
  auto promise = std::make_shared<std::promise<T>>();
  auto result = promise->get_future();
  auto body = [](base::Awaitable<T> op,
                 std::shared_ptr<std::promise<T>> out) -> base::Awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        out->set_value();
      } else {
        out->set_value(co_await std::move(op));
      }
    } catch (...) {
      out->set_exception(std::current_exception());
    }
  };
  boost::asio::co_spawn(rt.context(), body(std::move(a), promise), boost::asio::detached);
  if (result.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish within " << timeout.count() << " ms";
    throw std::runtime_error("coroutine hung");
  }
  return result.get();
}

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
