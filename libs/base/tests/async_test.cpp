#include "taluvo/base/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstddef>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include "taluvo/base/unbounded_channel.hpp"
#include "taluvo/testing/run.hpp"

namespace {

using namespace std::chrono_literals;
using taluvo::base::Awaitable;
namespace base = taluvo::base;

template <class T>
T run(Awaitable<T> a) {
  return taluvo::testing::run(std::move(a), 20s, 4);
}

TEST(Cancellation, ChildrenFollowParentNotTheOtherWay) {
  base::CancellationToken root;
  auto a = root.child();
  auto aa = a.child();
  auto b = root.child();
  int calls = 0;
  auto reg = aa.on_cancel([&] { ++calls; });
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(aa.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_EQ(calls, 1);
  root.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_EQ(calls, 1);  // once only
  // Already cancelled: a child is born cancelled, a callback runs at once.
  EXPECT_TRUE(root.child().is_cancelled());
  bool ran = false;
  auto r2 = root.on_cancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Cancellation, DroppedRegistrationDoesNotRun) {
  base::CancellationToken t;
  bool ran = false;
  {
    auto reg = t.on_cancel([&] { ran = true; });
  }
  t.cancel();
  EXPECT_FALSE(ran);
}

TEST(Cancellation, AwaitCancelledFromAnotherThread) {
  base::CancellationToken t;
  std::thread canceller([t] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  auto r = run([](base::CancellationToken tok) -> Awaitable<bool> {
    co_await tok.child().cancelled();
    co_return tok.is_cancelled();
  }(t));
  canceller.join();
  EXPECT_TRUE(r);
}

TEST(Timeout, ExpiresCompletesAndCarriesExceptions) {
  auto r = run([]() -> Awaitable<int> {
    base::CancellationToken never;
    auto timed_out = co_await base::with_timeout(never.cancelled(), 20ms);
    if (timed_out) co_return 1;
    auto fast = co_await base::with_timeout(
        []() -> Awaitable<int> {
          co_await base::sleep(1ms);
          co_return 7;
        }(),
        5s);
    if (!fast || *fast != 7) co_return 2;
    try {
      co_await base::with_timeout(
          []() -> Awaitable<int> {
            throw std::runtime_error("boom");
            co_return 0;
          }(),
          5s);
      co_return 3;
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "boom") co_return 4;
    }
    base::CancellationToken t;
    t.cancel();
    auto got = co_await base::until_cancelled(t, base::sleep(10s));
    co_return got ? 5 : 0;
  }());
  EXPECT_EQ(r, 0);
}

TEST(Blocking, ReturnsOnCallersExecutorAndCarriesExceptions) {
  auto r = run([]() -> Awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto io_thread = std::this_thread::get_id();
    auto pool_thread = co_await base::blocking([] { return std::this_thread::get_id(); });
    if (pool_thread == io_thread) co_return "ran on the io thread";
    auto* io_ex = ex.target<boost::asio::io_context::executor_type>();
    if (io_ex == nullptr || !io_ex->running_in_this_thread()) co_return "resumed off the runtime";
    auto moved = co_await base::blocking([] { return std::make_unique<int>(5); });
    if (*moved != 5) co_return "lost value";
    try {
      co_await base::blocking([] { throw std::invalid_argument("bad"); });
      co_return "exception lost";
    } catch (const std::invalid_argument& e) {
      co_return e.what();
    }
  }());
  EXPECT_EQ(r, "bad");
}

TEST(Blocking, ReleasesItsStateOnceAndLetsTheRuntimeGoRightAway) {
  // The function's captures are released exactly once, and the runtime can be destroyed as
  // soon as the result is in: the pool thread holds nothing of it by then.
  auto owner = std::make_shared<int>(7);
  for (int round = 0; round < 50; ++round) {
    auto seen = run([](const std::shared_ptr<int>* sp) -> Awaitable<long> {
      auto fn = [s = *sp] { return s.use_count(); };
      co_return co_await base::blocking(std::move(fn));
    }(&owner));
    EXPECT_GE(seen, 2);
    ASSERT_EQ(owner.use_count(), 1) << "round " << round;
  }
}

// Records the thread that destroyed it.
struct FreedOn {
  std::shared_ptr<std::atomic<std::thread::id>> where;
  ~FreedOn() {
    if (where) where->store(std::this_thread::get_id());
  }
};

Awaitable<void> wait_in_the_pool(std::shared_ptr<std::atomic<std::thread::id>> freed_on,
                                 std::shared_ptr<std::latch> started,
                                 std::shared_future<void> release) {
  FreedOn mark{std::move(freed_on)};
  auto job = [started, release] {
    started->count_down();
    release.wait();
  };
  co_await base::blocking(std::move(job));
}

// Lets the job go once the context's services shut down, after those made before it.
class ReleaseOnShutdown final : public boost::asio::execution_context::service {
 public:
  using key_type = ReleaseOnShutdown;
  static inline boost::asio::execution_context::id id;
  ReleaseOnShutdown(boost::asio::execution_context& c, std::promise<void>& release)
      : service(c), release_(release) {}

 private:
  void shutdown() override { release_.set_value(); }
  std::promise<void>& release_;
};

TEST(Blocking, AJobThatEndsAsItsRuntimeGoesLeavesTheCallerToTheRuntime) {
  // The job of a coroutine on a strand ends only while the runtime is being destroyed, once
  // services made before its strand have shut down. Its completion, and the caller's frame with
  // it, are destroyed by the runtime on the destroying thread, not on the pool's thread while
  // the runtime is torn down.
  std::promise<void> release;
  auto started = std::make_shared<std::latch>(1);
  auto freed_on = std::make_shared<std::atomic<std::thread::id>>();
  auto rt = std::make_unique<base::Runtime>(2);
  rt->start();
  // A plain coroutine uses the pool before any strand is made.
  EXPECT_EQ(taluvo::testing::run(*rt, base::blocking([] { return 1; })), 1);
  boost::asio::make_service<ReleaseOnShutdown>(rt->context(), release);
  boost::asio::co_spawn(boost::asio::make_strand(rt->context()),
                        wait_in_the_pool(freed_on, started, release.get_future().share()),
                        boost::asio::detached);
  started->wait();
  rt.reset();
  EXPECT_EQ(freed_on->load(), std::this_thread::get_id());
}

TEST(Mpsc, BoundedSendWaitsAndCloseDrains) {
  auto r = run([]() -> Awaitable<std::string> {
    auto [tx, rx] = base::channel<std::unique_ptr<int>>(2);
    auto v = std::make_unique<int>(1);
    if (!tx.try_send(std::move(v))) co_return "try_send 1";
    auto v2 = std::make_unique<int>(2);
    if (!tx.try_send(std::move(v2))) co_return "try_send 2";
    auto v3 = std::make_unique<int>(3);
    if (tx.try_send(std::move(v3)) != std::unexpected(base::TrySendError::full))
      co_return "not full";
    if (!v3) co_return "value taken on failure";
    // A sender blocked on capacity proceeds once the receiver makes room.
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<bool> third_sent = false;
    boost::asio::co_spawn(
        ex,
        [](base::Sender<std::unique_ptr<int>> out, std::unique_ptr<int> value,
           std::atomic<bool>& done) -> Awaitable<void> {
          done = co_await out.send(std::move(value));
        }(tx, std::move(v3), third_sent),
        boost::asio::detached);
    co_await base::sleep(20ms);
    if (third_sent) co_return "send did not wait for capacity";
    auto a = co_await rx.receive();
    co_await base::sleep(20ms);  // lets the blocked sender take the freed slot
    tx.close();
    std::string got = std::to_string(**a);
    while (auto x = co_await rx.receive()) got += std::to_string(**x);
    if (!third_sent) co_return "blocked sender lost";
    if (co_await tx.send(std::make_unique<int>(9))) co_return "send after close";
    co_return got;
  }());
  EXPECT_EQ(r, "123");
}

TEST(Mpsc, ManyProducersAcrossThreadsLoseNothing) {
  auto r = run([]() -> Awaitable<long> {
    auto [tx, rx] = base::channel<int>(4);
    auto ex = co_await boost::asio::this_coro::executor;
    for (int p = 0; p < 8; ++p) {
      boost::asio::co_spawn(
          ex,
          [](base::Sender<int> out) -> Awaitable<void> {
            for (int i = 1; i <= 500; ++i) co_await out.send(i);
          }(tx),
          boost::asio::detached);
    }
    { auto drop = std::move(tx); }  // the channel closes when the producers finish
    long sum = 0;
    while (auto v = co_await rx.receive()) sum += *v;
    co_return sum;
  }());
  EXPECT_EQ(r, 8L * 500 * 501 / 2);
}

// A loop waiting for the first of several events waits with ready() and takes afterwards: with
// every source ready at once, whichever wins the race, no value is taken and dropped by it.
TEST(Mpsc, AWaitThatLosesARaceTakesNothing) {
  // On a strand, as every race of the app: `||` cancels the losing arm from the winner's thread.
  auto r = run(base::detail::run_on_a_strand([]() -> Awaitable<long> {
    using namespace boost::asio::experimental::awaitable_operators;
    base::CancellationToken other;
    other.cancel();
    auto race = [&](Awaitable<void> wait) -> Awaitable<void> {
      auto elsewhere = other.cancelled();
      co_await (std::move(wait) || std::move(elsewhere));
    };
    long sum = 0;
    auto [tx, rx] = base::channel<int>(300);
    auto [utx, urx] = base::unbounded_channel<int>();
    for (int i = 1; i <= 200; ++i) {
      (void)tx.try_send(int{i});
      utx.send(int{i});
    }
    tx.close();
    utx.reset();
    for (;;) {
      auto racing = race(rx.ready());
      co_await std::move(racing);
      auto v = rx.try_receive();
      if (!v) break;
      sum += *v;
    }
    for (;;) {
      auto waiting = [&]() -> Awaitable<void> { co_await urx.ready(); };
      auto racing = race(waiting());
      co_await std::move(racing);
      auto v = urx.try_recv();
      if (!v) break;
      sum += *v;
    }
    auto [otx, orx] = base::one_shot<int>();
    otx.send(7);
    auto racing = race(orx.ready());
    co_await std::move(racing);
    sum += orx.take().value_or(0);
    co_return sum;
  }()));
  EXPECT_EQ(r, 2L * 200 * 201 / 2 + 7);
}

TEST(OneShot, ValueOrSenderGone) {
  auto r = run([]() -> Awaitable<std::string> {
    auto [tx, rx] = base::one_shot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send("reply"); });
    auto v = co_await rx.receive();
    t.join();
    auto [tx2, rx2] = base::one_shot<std::string>();
    { auto gone = std::move(tx2); }
    auto none = co_await rx2.receive();
    co_return *v + (none ? "+value" : "+none");
  }());
  EXPECT_EQ(r, "reply+none");
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissed) {
  auto r = run([]() -> Awaitable<std::string> {
    base::BroadcastSender<int> tx(3);
    auto fast = tx.subscribe();
    auto slow = tx.subscribe();
    std::string out;
    for (int i = 1; i <= 5; ++i) {
      tx.send(i);
      auto v = co_await fast.receive();
      out += std::to_string(*v);
    }
    out += "|";
    auto lag = co_await slow.receive();
    if (lag || lag.error().kind != base::BroadcastError::Kind::lagged) co_return "no lag";
    out += "missed" + std::to_string(lag.error().missed) + "|";
    tx.close();
    for (;;) {
      auto v = co_await slow.receive();
      if (!v) {
        out += v.error().kind == base::BroadcastError::Kind::closed ? "closed" : "?";
        break;
      }
      out += std::to_string(*v);
    }
    co_return out;
  }());
  EXPECT_EQ(r, "12345|missed2|345closed");
}

TEST(Watch, ChangedSeesLatestAndEndsWithSender) {
  auto r = run([]() -> Awaitable<std::string> {
    std::optional<base::WatchSender<int>> tx(std::in_place, 0);
    auto rx = tx->subscribe();
    tx->send(1);
    tx->send(2);
    std::string out;
    if (co_await rx.changed()) out += std::to_string(rx.get());
    std::thread t([&] {
      std::this_thread::sleep_for(10ms);
      tx->send(3);
      std::this_thread::sleep_for(10ms);
      tx.reset();
    });
    if (co_await rx.changed()) out += std::to_string(rx.get());
    bool more = co_await rx.changed();
    t.join();
    out += more ? "more" : "end";
    co_return out;
  }());
  EXPECT_EQ(r, "23end");
}

TEST(Notify, PermitIsStoredOnceAndWaitIsCancellable) {
  auto r = run([]() -> Awaitable<std::string> {
    base::Notify n;
    n.notify_one();
    n.notify_one();  // permits don't accumulate
    co_await n.notified();
    auto second = co_await base::with_timeout(n.notified(), 20ms);
    if (second) co_return "second permit";
    // The abandoned wait must not swallow the next notification.
    n.notify_one();
    auto third = co_await base::with_timeout(n.notified(), 5s);
    co_return third ? "ok" : "notification lost";
  }());
  EXPECT_EQ(r, "ok");
}

// A woken coroutine resumes on its own context, never inside the call that woke it (the waker may
// hold locks the waiter takes) and never on the waker's thread when that belongs to something
// else. The waiter's context runs on the test thread only while it is polled, so whatever ran
// the waiter elsewhere or inline shows.
TEST(Waking, AWaiterResumesOnItsOwnContextOnlyAfterItsWakerReturns) {
  using Home = boost::asio::io_context;
  using Strand = boost::asio::strand<Home::executor_type>;
  struct Case {
    const char* waker;
    std::function<void(Home&, Strand&, base::Notify&, std::atomic<bool>& returned)> wake;
  };
  auto on = [](auto ex) {
    return [ex](Home& home, Strand& strand, base::Notify& n, std::atomic<bool>& returned) {
      auto waker = [](base::Notify& notify, std::atomic<bool>& done) -> Awaitable<void> {
        notify.notify_one();
        done = true;
        co_return;
      };
      boost::asio::co_spawn(ex(home, strand), waker(n, returned), boost::asio::detached);
    };
  };
  const Case cases[] = {
      {"a coroutine on the waiter's strand", on([](Home&, Strand& s) { return s; })},
      {"a coroutine elsewhere on the waiter's context",
       on([](Home& h, Strand&) { return h.get_executor(); })},
      {"a handler on another context's thread",
       [](Home&, Strand&, base::Notify& n, std::atomic<bool>& returned) {
         boost::asio::io_context other;
         boost::asio::post(other, [&] {
           n.notify_one();
           returned = true;
         });
         std::thread t([&] { other.run(); });
         t.join();
       }},
      {"a plain thread",
       [](Home&, Strand&, base::Notify& n, std::atomic<bool>& returned) {
         std::thread t([&] {
           n.notify_one();
           returned = true;
         });
         t.join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waker);
    Home home;
    Strand strand = boost::asio::make_strand(home);
    base::Notify n;
    std::atomic<bool> returned = false;
    struct Seen {
      bool resumed = false;
      bool waker_had_returned = false;
      std::thread::id thread;
    } seen;
    auto waiter = [](Awaitable<void> woken, std::atomic<bool>& waker_done,
                     Seen& out) -> Awaitable<void> {
      co_await std::move(woken);
      out = {true, waker_done.load(), std::this_thread::get_id()};
    };
    boost::asio::co_spawn(strand, waiter(n.notified(), returned, seen), boost::asio::detached);
    home.poll();
    ASSERT_FALSE(seen.resumed) << "resumed before it was woken";
    c.wake(home, strand, n, returned);
    home.restart();
    home.poll();
    ASSERT_TRUE(seen.resumed);
    EXPECT_TRUE(seen.waker_had_returned) << "resumed inside the call that woke it";
    EXPECT_EQ(seen.thread, std::this_thread::get_id()) << "resumed off its own context";
  }
}

// Counts its destruction (a moved-from mark counts nothing).
struct Mark {
  std::shared_ptr<int> destroyed;
  explicit Mark(std::shared_ptr<int> d) : destroyed(std::move(d)) {}
  Mark(Mark&&) noexcept = default;
  ~Mark() {
    if (destroyed) ++*destroyed;
  }
};

template <class Wait>
Awaitable<void> parked(Mark, Wait wait) {
  co_await wait();
}

TEST(Parking, AContextThatShutsDownDestroysTheCoroutinesStillParkedOnIt) {
  // Each coroutine holds what would wake it, so only its context can end it; a frame the
  // context leaves behind would never be freed, nor anything it holds. The second context is
  // made where the first one was, so nothing remembered of the first may stand for it.
  auto destroyed = std::make_shared<int>(0);
  alignas(boost::asio::io_context) std::byte place[sizeof(boost::asio::io_context)];
  for (int round = 1; round <= 2; ++round) {
    auto& io = *new (place) boost::asio::io_context;
    auto [tx, rx] = base::channel<int>(1);
    boost::asio::co_spawn(
        io,
        parked(Mark(destroyed),
               [tx = std::move(tx), rx = std::move(rx)]() mutable { return rx.receive(); }),
        boost::asio::detached);
    boost::asio::co_spawn(
        io, parked(Mark(destroyed), [n = base::Notify()]() mutable { return n.notified(); }),
        boost::asio::detached);
    boost::asio::co_spawn(
        io, parked(Mark(destroyed), [t = base::CancellationToken()] { return t.cancelled(); }),
        boost::asio::detached);
    io.poll();
    EXPECT_EQ(*destroyed, 3 * (round - 1)) << "a coroutine ended before its context";
    io.~io_context();
    EXPECT_EQ(*destroyed, 3 * round) << "in round " << round;
  }
}

}  // namespace
