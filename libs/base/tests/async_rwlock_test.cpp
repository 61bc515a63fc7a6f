/*
 * Checks an async reader-writer lock: readers share it, a waiting writer holds new readers back,
 * writers exclude everyone, and a writer cancelled while waiting lets readers in again. The
 * coroutines run on a started runtime, so where order matters the code polls the lock's count of
 * waiting writers until the writer is queued before it goes on.
 */
#include "taluvo/base/async_rwlock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <vector>

#include "taluvo/base/channel.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::base {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::StartedRuntime;

struct Log {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard g(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard g(m);
    return events;
  }
};

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsNewReadersBack) {
  StartedRuntime rt;
  AsyncRwLock lock;
  Log log;
  auto first = lock.try_read();
  auto second = lock.try_read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lock.readers(), 2u);

  Notify writer_done;
  // State goes in as arguments, not captures: the lambda object is gone after this statement,
  // while the coroutine lives on.
  rt.spawn([](AsyncRwLock& l, Log& out, Notify done) -> Awaitable<void> {
    auto g = co_await l.write();
    out.add("writer");
    g.release();
    done.notify_one();
  }(lock, log, writer_done));
  ASSERT_TRUE(eventually([&] { return lock.waiting_writers() == 1; }));

  // Write-preferring: with a writer waiting, no new reader gets in, not even without waiting.
  EXPECT_FALSE(lock.try_read());
  rt.spawn([](AsyncRwLock& l, Log& out) -> Awaitable<void> {
    auto g = co_await l.read();
    out.add("late reader");
  }(lock, log));

  first.reset();
  EXPECT_TRUE(log.get().empty());  // one reader still holds
  second.reset();
  ASSERT_TRUE(eventually([&] { return log.get().size() == 2; }));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"writer", "late reader"}));
}

TEST(AsyncRwLock, AWriterWaitsForEveryReaderAndExcludesOthers) {
  StartedRuntime rt(4);
  AsyncRwLock lock;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&](bool writes) -> Awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      if (writes) {
        auto g = co_await lock.write();
        // fetch_add returns the old value. A writer must find 0; a reader may find the other
        // reader's 1, but 100 or more means a writer is inside.
        if (inside.fetch_add(100) != 0) overlap = true;
        inside.fetch_sub(100);
      } else {
        auto g = co_await lock.read();
        if (inside.fetch_add(1) >= 100) overlap = true;
        inside.fetch_sub(1);
      }
    }
  };
  testing::run(rt, [&]() -> Awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (worker(true) && worker(false) && worker(true) && worker(false));
  });
  EXPECT_FALSE(overlap);
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_TRUE(lock.try_read());
}

TEST(AsyncRwLock, ACancelledWriterLetsTheReadersItHeldBackGo) {
  StartedRuntime rt;
  AsyncRwLock lock;
  // This guard keeps the writer waiting, so its wait can only end by being cancelled.
  auto held = lock.try_read();
  auto outcome = testing::run(rt, [&]() -> Awaitable<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto waiting_write = [&]() -> Awaitable<void> { auto g = co_await lock.write(); };
    auto cancel_soon = [&]() -> Awaitable<void> {
      while (lock.waiting_writers() == 0) co_await sleep(1ms);
    };
    // `||` cancels the operand that loses. cancel_soon finishes once the writer is queued, so
    // index 1 means the cancellation hit a waiting writer.
    auto r = co_await (waiting_write() || cancel_soon());
    co_return r.index() == 1 ? "abandoned" : "acquired";
  });
  EXPECT_EQ(outcome, "abandoned");
  EXPECT_EQ(lock.waiting_writers(), 0u);
  // `held` is still in place, so this read shares the lock. Its temporary guard is gone at the end
  // of the statement, before the next write.
  EXPECT_TRUE(lock.try_read());  // readers are no longer held back
  held.reset();
  auto w = testing::run(rt, [&]() -> Awaitable<bool> {
    auto g = co_await lock.write();
    co_return true;
  });
  EXPECT_TRUE(w);
}

}  // namespace
}  // namespace taluvo::base
