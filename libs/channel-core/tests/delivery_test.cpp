/*
 * Drives reply and notice delivery against a fake outbound port, a real ledger and a clock that
 * moves while code waits. The replies go through per-chunk send intents, and the tests read the
 * stored state (pending, sending, posted, uncertain) to see what a later delivery would do with a
 * chunk. Failures pushed onto the fake are handed out to the posts that follow, so each test
 * scripts its port before it delivers. Notices have no intent row and are checked by their
 * receipt, their timing or their error.
 */
#include "taluvo/channel_core/delivery.hpp"

#include <gtest/gtest.h>

#include "worker_fakes.hpp"

namespace taluvo::channel_core::testing {
namespace {

class DeliveryTest : public WorkerTest {
 protected:
  // The cancellation callback reads cancelled_ each time it is asked, so a test can set the flag
  // after building the context.
  DeliveryContext context(FakeOutbound& out) {
    return DeliveryContext{
        out, ledger_, sleep_, *clock_, pacer_, settings_, [this] { return cancelled_; }};
  }
  std::string intent_state(const std::string& message, int chunk) {
    return scalar("SELECT state FROM inbox_send_intents WHERE message_resource_name = '" + message +
                  "' AND chunk_index = " + std::to_string(chunk));
  }
  // Claims the message the way a worker turn does, which gives it a lease. Without one, a delivery
  // that meets a full budget ends instead of waiting.
  void lease(const std::string& message) {
    auto c = run(ledger_.claim_message(clock_->now(), message));
    ASSERT_TRUE(c) << c.error().to_string();
  }
  void fill_send_log(const std::string& key, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(run(ledger_.record_send(key, clock_->now())));
  }

  // Sleeping is tied to the test clock, so waits of many minutes cost no real time and can be
  // measured exactly.
  ClockSleep sleep_{clock_};
  SendPacer pacer_;
  DeliverySettings settings_{std::chrono::milliseconds(500), std::chrono::seconds(1), 5};
  bool cancelled_ = false;
  ReplyTarget target_{"budget:chat-1", "{\"chat\":\"chat-1\"}"};
};

TEST_F(DeliveryTest, PostsOnlyChunksNotYetPostedAndAnswersTheNewestReceipt) {
  queue("m1");
  // Recording the intent and marking it posted leaves chunk 0 as an earlier, interrupted delivery
  // would have. Only "second" may reach the port, and the receipt must be that of chunk 1.
  ASSERT_TRUE(run(ledger_.record_send_intent("m1", "m1#0", 0)));
  ASSERT_TRUE(run(ledger_.mark_posted("m1", 0)));
  auto ctx = context(*outbound_);
  auto r = drive(deliver_reply(ctx, "m1", target_, {"first", "second"}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, DeliveryOutcome::Kind::Delivered);
  EXPECT_EQ(r->receipt.message_name, "sent/m1#1");
  EXPECT_EQ(outbound_->texts(), std::vector<std::string>{"second"});
  EXPECT_EQ(intent_state("m1", 1), "posted");
}

TEST_F(DeliveryTest, AChunkFoundSendingIsNeverPostedTwiceWhereThePortCannotDeduplicate) {
  queue("m1");
  ASSERT_TRUE(run(ledger_.record_send_intent("m1", "m1#0", 0)));
  // A chunk left in "sending" may or may not have reached the chat. The default fake port can't
  // recognise a repeat, so the chunk turns "uncertain" and is held back. It was the only one,
  // which leaves no receipt to answer with and ends the delivery in an error.
  ASSERT_TRUE(run(ledger_.begin_sending("m1", 0)));
  auto ctx = context(*outbound_);
  auto r = drive(deliver_reply(ctx, "m1", target_, {"only"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "delivery ledger failure: turn ledger storage failure: no chunks to deliver");
  EXPECT_TRUE(outbound_->texts().empty());
  EXPECT_EQ(intent_state("m1", 0), "uncertain");
}

TEST_F(DeliveryTest, AnIdempotentPortPostsAnUnknownChunkAgainUnderItsClientId) {
  FakeOutbound google(clock_, /*idempotent=*/true, /*budget=*/false);
  queue("spaces/s/messages/m1");
  google.failures.push_back(ReplyError{ReplyError::Kind::OutcomeUnknown});
  auto ctx = context(google);
  auto first = drive(deliver_reply(ctx, "spaces/s/messages/m1", target_, {"hello"}));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(),
            "delivery reply failure: outcome of the outbound post is unknown");
  EXPECT_EQ(intent_state("spaces/s/messages/m1", 0), "uncertain");

  // The answer to the repeated post shows that the first one did arrive, so the chunk counts as
  // posted and the delivery succeeds.
  google.failures.push_back(ReplyError{ReplyError::Kind::AlreadyExists});
  auto again = drive(deliver_reply(ctx, "spaces/s/messages/m1", target_, {"hello"}));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(intent_state("spaces/s/messages/m1", 0), "posted");
  // The stored name is the expected one; its last segment is the client id posted under.
  EXPECT_EQ(again->receipt.message_name, "spaces/s/messages/m1#0");
}

TEST_F(DeliveryTest, RateLimitsWaitAtMostFiveMinutesAndGiveUpAfterFiveRetries) {
  queue("m1");
  // Six failures cover the first post and its five retries. Each asks for 1000 s but is waited out
  // for 300 s, so the clock moves 5 * 300 = 1500 s; the sixth failure ends the delivery without
  // another wait.
  for (int i = 0; i < 6; ++i)
    outbound_->failures.push_back(ReplyError{ReplyError::Kind::RateLimited, 1000, {}});
  auto ctx = context(*outbound_);
  const auto start = clock_->now();
  auto r = drive(deliver_reply(ctx, "m1", target_, {"hello"}));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, DeliveryError::Kind::Reply);
  // The error carries the 1000 s the port asked for, not the shortened wait.
  EXPECT_EQ(r.error().reply->retry_after_secs, 1000u);
  EXPECT_EQ(clock_->now() - start, std::chrono::seconds(5 * 300));
  // A rate-limited chunk is known not to be posted, so it returns to "pending" and a later
  // delivery may send it. All six tries are in the send log.
  EXPECT_EQ(intent_state("m1", 0), "pending");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM send_log"), "6");
}

TEST_F(DeliveryTest, AFullSendBudgetWaitsWhenTheLeaseAllowsElseEndsTheDelivery) {
  struct Case {
    const char* name;
    bool leased;
    DeliveryOutcome::Kind outcome;
  };
  for (auto c : {Case{"leased", true, DeliveryOutcome::Kind::Delivered},
                 Case{"not leased", false, DeliveryOutcome::Kind::BudgetExhausted}}) {
    SCOPED_TRACE(c.name);
    auto message = std::string("m-") + (c.leased ? "a" : "b");
    queue(message);
    if (c.leased) lease(message);
    // Each case has a budget key of its own, so the sends of the first don't count against the
    // second. Twenty logged sends fill the budget.
    ReplyTarget target{std::string("budget:") + message, "{}"};
    fill_send_log(target.budget_key, 20);
    auto ctx = context(*outbound_);
    auto r = drive(deliver_reply(ctx, message, target, {"hello"}));
    // Running out of budget is an outcome, not an error, so both cases must return a value.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind, c.outcome);
  }
  // Notices are never held back by the budget.
  fill_send_log("budget:notices", 25);
  auto ctx = context(*outbound_);
  auto n = drive(post_notice(ctx, {"budget:notices", "{}"}, "n#notice", "hi"));
  EXPECT_TRUE(n) << n.error().to_string();
}

TEST_F(DeliveryTest, NoticesToOneChatAreSpacedByTheSendInterval) {
  // The second notice follows the first at once; virtual time only moves while it waits, so the
  // gap between the two posts is exactly what the pacer held it back.
  auto ctx = context(*outbound_);
  ASSERT_TRUE(drive(post_notice(ctx, target_, "a#notice", "a")));
  ASSERT_TRUE(drive(post_notice(ctx, target_, "b#notice", "b")));
  ReplyTarget other{"budget:chat-2", "{}"};
  ASSERT_TRUE(drive(post_notice(ctx, other, "c#notice", "c")));
  ASSERT_EQ(outbound_->posts.size(), 3u);
  EXPECT_EQ(outbound_->posts[1].at - outbound_->posts[0].at, std::chrono::milliseconds(500));
  // The third notice has another budget key and goes out at the same instant as the second; the
  // pacer keeps a slot per chat.
  EXPECT_EQ(outbound_->posts[2].at, outbound_->posts[1].at) << "another chat is not held back";
}

TEST_F(DeliveryTest, AShutdownWhileAChunkIsPacedLeavesItForTheNextDelivery) {
  queue("m1");
  auto ctx = context(*outbound_);
  // This notice takes the chat's current slot, so the chunk that follows has to wait for the next
  // one.
  ASSERT_TRUE(drive(post_notice(ctx, target_, "a#notice", "a")));
  // The worker shuts down while the chunk waits for its slot behind the notice.
  const auto before_pause = clock_->steady_now();
  // Answers false until the clock moves past before_pause, so the shutdown shows up during the
  // pacing wait and not at a check before it.
  DeliveryContext stopping{*outbound_, ledger_, sleep_, *clock_, pacer_, settings_, [&] {
                             return clock_->steady_now() > before_pause;
                           }};
  auto stopped = drive(deliver_reply(stopping, "m1", target_, {"only"}));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "delivery cancelled");
  // The chunk has to be "pending" still. Had it been marked "sending" before the wait, the next
  // delivery could not tell whether it was posted and would hold it back.
  EXPECT_EQ(intent_state("m1", 0), "pending");

  auto again = drive(deliver_reply(ctx, "m1", target_, {"only"}));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(outbound_->texts(), (std::vector<std::string>{"a", "only"}));
  EXPECT_EQ(intent_state("m1", 0), "posted");
}

TEST_F(DeliveryTest, NoticeOutcomesAndCancellation) {
  auto ctx = context(*outbound_);
  // The port already holds a notice under this key, which counts as success. The receipt is then
  // built from the key itself and the current time.
  outbound_->failures.push_back(ReplyError{ReplyError::Kind::AlreadyExists});
  auto existing = drive(post_notice(ctx, target_, "k#notice", "hi"));
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->message_name, "k#notice");
  EXPECT_EQ(existing->sent_at, rfc3339(clock_->now()));

  outbound_->failures.push_back(
      ReplyError{ReplyError::Kind::Api, {}, "file sending is unsupported"});
  auto refused = drive(post_notice(ctx, target_, "k#notice", "hi"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "delivery reply failure: Outbound API error: file sending is unsupported");

  cancelled_ = true;
  auto stopped = drive(post_notice(ctx, target_, "k#notice", "hi"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "delivery cancelled");
}

// A whole second prints without a fraction, while 250 ms prints as ".250"; the offset is written
// as +00:00 and not as Z.
TEST(DeliveryText, TimesAreUtcWithAnOffsetAndTheClocksFraction) {
  using base::time::SystemTime;
  EXPECT_EQ(rfc3339(SystemTime(std::chrono::seconds(1700000000))), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339(SystemTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250))),
            "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(budget_key_digest("chat").size(), 8u);
  EXPECT_NE(budget_key_digest("chat"), budget_key_digest("chat2"));
}

}  // namespace
}  // namespace taluvo::channel_core::testing
