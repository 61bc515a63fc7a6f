#pragma once

// The async runtime: one io_context run by a few threads, a separate pool for blocking work,
// timers. Every coroutine is a `boost::asio::awaitable<T>`.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "taluvo/base/async_wait.hpp"
#include "taluvo/base/cancellation.hpp"

namespace taluvo::base {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// One io_context and the threads that run it: start() starts the threads, stop() makes them
// leave run(), join() waits for them.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = default_threads());
  ~Runtime();  // stop() and join()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static std::size_t default_threads();

  void start();
  // Lets the threads leave run() once queued handlers are abandoned; pending coroutines are not
  // resumed. Cancel services' tokens first to let them finish.
  void stop();
  void join();
  bool running_in_this_thread() { return context_.get_executor().running_in_this_thread(); }

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Starts a coroutine on the runtime; an exception escaping it is dropped (services report
  // their own failures).
  template <class T>
  void spawn(Awaitable<T> a) {
    boost::asio::co_spawn(context_, std::move(a), boost::asio::detached);
  }

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::size_t thread_count_;
  std::mutex mutex_;
};

namespace detail {
// The process-wide blocking pool (a documented process-wide registry): grows on demand up to a
// cap and lets idle threads exit, so long waits (child processes, locks) don't starve SQLite.
void submit_blocking(std::move_only_function<void()> job);
}  // namespace detail

namespace detail {
// The jobs on the blocking pool whose callers run on one execution context. When that context
// shuts down (it is being destroyed, perhaps with its callers abandoned), it first waits for
// them: a job that ends then still queues its completion into a live context, which destroys
// it with the other pending handlers, instead of touching freed memory.
class BlockingJobs final : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingJobs;
  static inline boost::asio::execution_context::id id;

  explicit BlockingJobs(boost::asio::execution_context& context) : service(context) {}
  void begin() {
    std::lock_guard g(mutex_);
    ++running_;
  }
  // The job's last touch of anything that belongs to the context.
  void end() {
    std::lock_guard g(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock g(mutex_);
    idle_.wait(g, [this] { return running_ == 0; });
  }
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

template <class F>
Awaitable<std::invoke_result_t<F&>> blocking_impl(F fn) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto init = [&fn](auto handler) {
    auto waiter = std::make_shared<std::pair<decltype(handler), boost::asio::any_io_executor>>(
        std::move(handler), boost::asio::any_io_executor());
    waiter->second = boost::asio::prefer(boost::asio::get_associated_executor(waiter->first),
                                         boost::asio::execution::outstanding_work.tracked);
    auto& jobs = boost::asio::use_service<BlockingJobs>(
        boost::asio::query(waiter->second, boost::asio::execution::context));
    jobs.begin();
    detail::submit_blocking([fn = std::move(fn), waiter = std::move(waiter), &jobs]() mutable {
      std::exception_ptr error;
      std::optional<Slot> value;
      try {
        // The function (and what it captured) is gone before the caller resumes.
        auto run = std::move(fn);
        if constexpr (std::is_void_v<R>) {
          run();
          value.emplace();
        } else {
          value.emplace(run());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // Everything that refers to the runtime, the work guard included, moves to the io
      // thread: once the caller has resumed, this pool thread must not touch the runtime,
      // which the caller may be about to destroy. post() itself still touches it after the
      // handler is queued (the scheduler wakes a thread after unlocking its queue), so the
      // handler waits until post() has returned before it resumes the caller.
      auto posted = std::make_shared<std::atomic<bool>>(false);
      {
        auto untracked =
            boost::asio::prefer(waiter->second, boost::asio::execution::outstanding_work.untracked);
        boost::asio::post(untracked, [waiter = std::move(waiter), error, value = std::move(value),
                                      posted]() mutable {
          posted->wait(false, std::memory_order_acquire);
          auto w = std::move(waiter);
          std::move(w->first)(error, std::move(value));
        });
      }
      posted->store(true, std::memory_order_release);
      posted->notify_one();
      jobs.end();
    });
  };
  std::optional<Slot> result =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<Slot>)>(
          init, boost::asio::use_awaitable);
  // Cancelled while fn ran (a deadline passed): the caller ends as an abandoned wait, so the
  // race it lost still reports the deadline.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's result;
// an exception thrown by fn is rethrown in the caller. fn runs to completion even if the caller
// is cancelled meanwhile (Asio cancellation); the caller then ends in operation_aborted.
//
// GCC 12 destroys a temporary with a destructor twice when it appears inside a co_await
// expression, so bind the function to a name first:
//   auto read = [path] { return load(path); };
//   auto text = co_await blocking(std::move(read));
// The same holds for any argument with a destructor passed to a coroutine call.
template <class F>
Awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  return detail::blocking_impl(std::move(fn));
}

// Suspends the calling coroutine for `d` (cancellable through Asio cancellation).
inline Awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// For an operation that turns its I/O failures into values: once the caller's coroutine has been
// cancelled through Asio (a deadline or a stop won the race it runs in), ends it as an abandoned
// wait, with operation_aborted, so the race reports the deadline or the stop rather than the
// failure the cancellation itself caused. Does nothing otherwise.
inline Awaitable<void> throw_if_abandoned() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

struct TimedOut {
  std::string to_string() const { return "timed out"; }
};

namespace detail {
template <class T>
using ValueSlot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Awaitable<void> store_result(Awaitable<T> a, std::optional<ValueSlot<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    out.emplace();
  } else {
    out.emplace(co_await std::move(a));
  }
}

inline bool on_strand(const boost::asio::any_io_executor& ex) {
  return ex.target<boost::asio::strand<boost::asio::any_io_executor>>() ||
         ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
}

// Runs `body` on the caller's strand, or on a new strand over the caller's executor when it is on
// none; the caller's own Asio cancellation is delivered on that strand too. For operations whose
// parts cancel one another (races): Asio's cancellation slots must not be signalled while their
// operation runs on another thread.
template <class R>
Awaitable<R> run_on_a_strand(Awaitable<R> body) {
  auto caller = co_await boost::asio::this_coro::executor;
  if (on_strand(caller)) co_return co_await std::move(body);
  auto strand = boost::asio::make_strand(caller);
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  auto slot = state.slot();
  if (slot.is_connected())
    slot.assign([signal, strand](boost::asio::cancellation_type type) {
      boost::asio::post(strand, [signal, type] { signal->emit(type); });
    });
  auto on_strand_token =
      boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable);
  auto r = co_await boost::asio::co_spawn(strand, std::move(body), on_strand_token);
  if (slot.is_connected()) slot.clear();
  co_return r;
}

// The race itself, run on the strand its arms share.
template <class T>
Awaitable<std::optional<ValueSlot<T>>> race_on_strand(Awaitable<T> a, Awaitable<void> other) {
  std::optional<ValueSlot<T>> out;
  auto strand = co_await boost::asio::this_coro::executor;
  auto [order, e0, e1] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(strand, store_result(std::move(a), out), boost::asio::deferred),
          boost::asio::co_spawn(strand, std::move(other), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (out) co_return out;
  if (order[0] == 0 && e0) std::rethrow_exception(e0);
  if (order[0] == 1 && e1) std::rethrow_exception(e1);  // the caller itself was cancelled
  co_return std::nullopt;
}

// Runs `a` and `other` together; whichever ends first cancels the other. Returns a's value
// whenever `a` produced one, even when `other` ended first (both ended together, or `a` answered
// its own cancellation with a value): a value taken from a queue or a peer is never dropped.
// Otherwise nullopt when `other` ended first, and the exception of the arm that ended first is
// rethrown (from `other`, that is the caller's own cancellation).
//
// Both arms run on one strand (run_on_a_strand): the group cancels the loser from the winner's
// completion.
template <class T>
Awaitable<std::optional<ValueSlot<T>>> race(Awaitable<T> a, Awaitable<void> other) {
  auto body = race_on_strand<T>(std::move(a), std::move(other));
  co_return co_await run_on_a_strand(std::move(body));
}

// The index of the first of `arms` to end (with or without an exception); the others are
// cancelled and waited for. All run on one strand, as in race.
template <class... Arms>
Awaitable<std::size_t> first_of(Arms... arms) {
  static_assert((std::is_same_v<Arms, Awaitable<void>> && ...), "first_of races void awaitables");
  auto body = [](Arms... a) -> Awaitable<std::size_t> {
    auto strand = co_await boost::asio::this_coro::executor;
    auto result =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(strand, std::move(a), boost::asio::deferred)...)
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    co_return std::get<0>(result)[0];
  };
  auto racing = body(std::move(arms)...);
  co_return co_await run_on_a_strand(std::move(racing));
}
}  // namespace detail

// Runs `a` with a deadline; on expiry `a` is cancelled (Asio cancellation) and TimedOut returned,
// unless `a` still produced a value (see race): an operation that answers its own cancellation
// with a value rather than operation_aborted hands that value to the caller.
template <class T>
Awaitable<std::expected<T, TimedOut>> with_timeout(Awaitable<T> a,
                                                   std::chrono::steady_clock::duration d) {
  auto r = co_await detail::race(std::move(a), sleep(d));
  if (!r) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>();
  } else {
    co_return std::move(*r);
  }
}

// Runs `a` until it finishes or `token` is cancelled; nullopt (or false for void) on cancel,
// unless `a` still produced a value (see race).
template <class T>
Awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> until_cancelled(
    CancellationToken token, Awaitable<T> a) {
  auto r = co_await detail::race(std::move(a), token.cancelled());
  if constexpr (std::is_void_v<T>) {
    co_return r.has_value();
  } else {
    if (!r) co_return std::nullopt;
    co_return std::optional<T>(std::move(*r));
  }
}

}  // namespace taluvo::base
