/*
 * Checks the bounded channel that carries values between threads, both from plain threads and from
 * a coroutine. The ends decide its life: dropping the receiver makes sends fail as closed, while
 * dropping the last sender ends the stream once the queue is drained. That is why the tests
 * destroy their ends at chosen points, by moving them into inner scopes or assigning an empty
 * sender. Several tests join a consumer thread that returns only when the stream ends, so a
 * miscounted sender shows up as a hang rather than a failed check.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "taluvo/base/thread_channel.hpp"
#include "taluvo/testing/run.hpp"

namespace {

namespace base = taluvo::base;
using base::ThreadSendError;

TEST(ThreadChannel, FullRefusesWithoutTouchingQueued) {
  struct Case {
    std::size_t requested;
    std::size_t effective;
  };
  // Asking for 0 slots still gives a channel of capacity 1, so a send can succeed on it.
  for (auto c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.requested);
    auto [tx, rx] = base::make_thread_channel<int>(c.requested);
    EXPECT_EQ(tx.capacity(), c.effective);
    for (std::size_t i = 0; i < c.effective; ++i)
      ASSERT_TRUE(tx.try_send(static_cast<int>(i)).has_value());
    EXPECT_EQ(tx.free_slots(), 0u);
    // The refused -1 must leave no trace: the receive loop below expects exactly 0 up to effective
    // - 1, in order, and then an empty queue.
    EXPECT_EQ(tx.try_send(-1), std::unexpected(ThreadSendError::full));
    for (std::size_t i = 0; i < c.effective; ++i) EXPECT_EQ(rx.try_recv(), static_cast<int>(i));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    // Taking one out makes room again.
    EXPECT_EQ(tx.free_slots(), c.effective);
    EXPECT_TRUE(tx.try_send(7).has_value());
  }
}

TEST(ThreadChannel, SendAllQueuesEveryValueOrNoneAndLeavesTheRoomAsked) {
  struct Case {
    std::size_t queued, batch, keep_free;
    bool fits;
  };
  // Capacity 8.
  for (auto c :
       {Case{0, 8, 0, true}, Case{0, 6, 2, true}, Case{0, 7, 2, false}, Case{3, 3, 2, true},
        Case{3, 4, 2, false}, Case{7, 0, 2, false}, Case{0, 0, 9, false}}) {
    SCOPED_TRACE(::testing::Message() << c.queued << "+" << c.batch << " keep " << c.keep_free);
    auto [tx, rx] = base::make_thread_channel<int>(8);
    for (std::size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(tx.try_send(-1).has_value());
    std::vector<int> values(c.batch, 7);
    // The batch fits only if queued + batch + keep_free is at most 8: 3+3+2 passes and 3+4+2 does
    // not. An empty batch is held to the same rule, so 7+0+2 is refused with just one slot free.
    auto r = tx.try_send_all(values, c.keep_free);
    EXPECT_EQ(r.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(r, std::unexpected(ThreadSendError::full));
    }
    // A refused batch leaves the room as it was: with 3 queued and 4 refused, 5 slots stay free.
    EXPECT_EQ(tx.free_slots(), 8 - c.queued - (c.fits ? c.batch : 0));
  }
  auto [tx, rx] = base::make_thread_channel<int>(8);
  { auto gone = std::move(rx); }
  std::vector<int> one{1};
  EXPECT_EQ(tx.try_send_all(one), std::unexpected(ThreadSendError::closed));
}

TEST(ThreadChannel, DroppedReceiverClosesAndDiscardsQueued) {
  auto value = std::make_shared<int>(1);
  auto [tx, rx] = base::make_thread_channel<std::shared_ptr<int>>(4);
  ASSERT_TRUE(tx.try_send(value).has_value());
  EXPECT_FALSE(tx.closed());
  { auto gone = std::move(rx); }
  // The queue held the second reference. It has to be released with the receiver, although tx is
  // still alive at this point.
  EXPECT_EQ(value.use_count(), 1) << "queued values outlived the receiver";
  auto copy = tx;
  for (const auto* s : {&tx, &copy}) {
    EXPECT_TRUE(s->closed());
    // A closed channel reports no room even though its queue was emptied, so free_slots() does not
    // invite a send that must fail.
    EXPECT_EQ(s->free_slots(), 0u);
    EXPECT_EQ(s->try_send(value), std::unexpected(ThreadSendError::closed));
  }
  // A default-constructed sender belongs to no channel and behaves like a closed one.
  base::ThreadSender<int> unset;
  EXPECT_FALSE(unset.valid());
  EXPECT_TRUE(unset.closed());
  EXPECT_EQ(unset.try_send(1), std::unexpected(ThreadSendError::closed));
}

TEST(ThreadChannel, StreamEndsAfterLastSenderOnceDrained) {
  auto [tx, rx] = base::make_thread_channel<int>(8);
  // Every way of duplicating or replacing a sender must keep the count exact.
  auto copied = tx;
  base::ThreadSender<int> assigned;
  assigned = copied;
  auto [other_tx, other_rx] = base::make_thread_channel<int>(1);
  auto replaced = other_tx;
  replaced = tx;  // gives up its hold on the other channel
  other_tx = {};
  // Both senders of the second channel are gone, one overwritten and one reset. If either were
  // still counted, this recv() would block forever.
  EXPECT_EQ(other_rx.recv(), std::nullopt);

  // A move hands over the hold instead of adding one, so the live senders are now moved, copied,
  // assigned and replaced.
  auto moved = std::move(tx);
  ASSERT_TRUE(moved.try_send(1).has_value());
  ASSERT_TRUE(assigned.try_send(2).has_value());
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto v = rx.recv()) got.push_back(*v);
  });
  {
    // Growing the vector moves the senders around as well, and leaving the block destroys all
    // four.
    std::vector<base::ThreadSender<int>> all;
    all.push_back(std::move(moved));
    all.push_back(std::move(copied));
    all.push_back(std::move(assigned));
    all.push_back(std::move(replaced));
    ASSERT_TRUE(all.back().try_send(3).has_value());
  }
  // The join returns only if dropping the last sender ended the stream.
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // The end of the stream is lasting: another recv() returns at once instead of blocking.
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ThreadChannel, ManySendersUnderCapacityLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  // Room for all 4 * 500 = 2000 values means try_send() cannot find the queue full, even if the
  // consumer has not run yet.
  auto [tx, rx] = base::make_thread_channel<std::pair<int, int>>(kThreads * kPerThread);
  std::vector<std::vector<int>> seen(kThreads);
  std::thread consumer([&seen, rx = std::move(rx)]() mutable {
    while (auto v = rx.recv()) seen[v->first].push_back(v->second);
  });
  {
    // Each jthread joins when the vector is destroyed, so the producers and their sender copies
    // are finished before consumer.join().
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t)
      producers.emplace_back([t, tx = tx] {
        for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(tx.try_send({t, i}).has_value());
      });
    // The test's own sender would otherwise keep the stream open and the consumer would never
    // return.
    tx = {};
  }
  consumer.join();
  std::vector<int> in_order(kPerThread);
  for (int i = 0; i < kPerThread; ++i) in_order[i] = i;
  // Order is kept per sender; how the senders interleave is left open.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], in_order) << "sender " << t;
}

}  // namespace

namespace {

TEST(ThreadChannel, SendWaitsForRoomAndEndsWhenTheReceiverGoes) {
  taluvo::testing::StartedRuntime rt;
  auto channel = base::make_thread_channel<int>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto send = [&](int v) {
    // The future lets the test thread wait for a coroutine that runs on the runtime's context.
    return boost::asio::co_spawn(rt.context(), tx.send(v), boost::asio::use_future);
  };
  auto second = send(2);
  // Still pending after 50 ms: on a full channel send() waits, where try_send() would return full.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(rx.recv(), 1);  // makes room: the waiting send queues its value
  EXPECT_TRUE(second.get().has_value());
  // second.get() has already confirmed that 2 is queued, so the non-blocking receive is enough.
  EXPECT_EQ(rx.try_recv(), 2);

  ASSERT_TRUE(tx.try_send(3).has_value());
  auto third = send(4);
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  { auto gone = std::move(rx); }
  // Closing must wake a send that is already waiting and give it the error; otherwise get() would
  // hang.
  EXPECT_EQ(third.get(), std::unexpected(ThreadSendError::closed));
}

}  // namespace
