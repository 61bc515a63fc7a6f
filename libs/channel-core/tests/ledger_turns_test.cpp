/*
 * Checks the turn ledger's rules at their edges: queue order, leases, refunds, cancels, budgets,
 * conversation generations, send intents and stored texts. The tests pass most times in through
 * at(), so a lease or window lapses by naming a later second, not by waiting. They compare
 * returned values and, where the stored row matters, read or change the tables directly through
 * scalar() and exec(). Steps within a test build on the rows left by earlier steps, so their order
 * matters.
 */
#include "ledger_fixture.hpp"

namespace taluvo::channel_core::testing {
namespace {

using LedgerTurns = LedgerTest;

// Handed to start_new_conversation as the callback that turns the carried pairs into one text:
// {q6, a6} and {q7, a7} become "q6=a6;q7=a7;".
std::string render(const std::vector<RecentPair>& pairs) {
  std::string out;
  for (const auto& p : pairs) out += p.prompt + "=" + p.response + ";";
  return out;
}

TEST_F(LedgerTurns, QueueOrderHoldsLaterMessagesBehindADelayedRetry) {
  auto l = open();
  insert(l, "a1", 10);
  insert(l, "a2", 20);
  insert(l, "a3", 20);  // same time as a2: insertion order decides
  insert(l, "b1", 15);
  insert(l, "n1", 12);  // no conversation key: never held back
  for (auto* m : {"a1", "a2", "a3"}) ASSERT_TRUE(run(l.set_message_keys(m, "A", "budget")));
  ASSERT_TRUE(run(l.set_message_keys("b1", "B", "budget")));
  // a1 may run again at 100 + 50 = 150. Until then a2 and a3 wait as well, or they would overtake
  // an earlier message of their own conversation.
  ASSERT_TRUE(run(l.requeue_after(at(100), 50s, "a1")));

  auto names = [](const std::vector<QueuedMessage>& v) {
    std::string s;
    for (const auto& m : v) s += m.message_resource_name + " ";
    return s;
  };
  EXPECT_EQ(names(run(l.runnable_messages(at(100), 64)).value()), "n1 b1 ");
  EXPECT_EQ(names(run(l.held_back_messages(at(100), 16)).value()), "a2 a3 ");
  // At exactly 150 the delay is over, and the order is by insert time across conversations: 10,
  // 12, 15, 20, 20.
  EXPECT_EQ(names(run(l.runnable_messages(at(150), 64)).value()), "a1 n1 b1 a2 a3 ");
  // The limit cuts the list after ordering, so the two oldest remain.
  EXPECT_EQ(names(run(l.runnable_messages(at(150), 2)).value()), "a1 n1 ");
}

TEST_F(LedgerTurns, ClaimLeasesOnceUntilTheLeaseLapses) {
  auto l = open();
  insert(l, "m");
  auto first = run(l.claim_message(at(1000), "m"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, (MessageClaim{at(1000), 1, false}));
  // A lease lasts 600 s: 1000 + 600 = 1600. At 1599 it still holds; at 1600 the message can be
  // claimed again, with the count raised to 2 and the first claim's time kept.
  EXPECT_EQ(run(l.lease_expiry("m")).value(), at(1600));

  auto busy = run(l.claim_message(at(1599), "m"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(),
            "turn ledger storage failure: 'm' is claimed by another worker; its lease has not "
            "lapsed");
  EXPECT_TRUE(run(l.runnable_messages(at(1599), 64)).value().empty());
  EXPECT_EQ(run(l.runnable_messages(at(1600), 64)).value().size(), 1u);
  EXPECT_EQ(run(l.claim_message(at(1600), "m")).value(), (MessageClaim{at(1000), 2, false}));

  ASSERT_TRUE(run(l.complete_message("m", {"spaces/x/messages/1", "2026-01-01T00:00:00Z"})));
  EXPECT_EQ(scalar("SELECT status_detail FROM inbox_entries"),
            "{\"message_name\":\"spaces/x/messages/1\",\"sent_at\":\"2026-01-01T00:00:00Z\"}");
  // Claiming a completed message is no error: the last field turns true, the count stays at 2 and
  // no new lease is taken.
  EXPECT_EQ(run(l.claim_message(at(9000), "m")).value(), (MessageClaim{at(1000), 2, true}));
  EXPECT_FALSE(run(l.lease_expiry("m")).value());
  EXPECT_EQ(run(l.claim_message(at(1), "absent")).error().kind, LedgerError::Kind::MessageAbsent);
}

TEST_F(LedgerTurns, RefundGivesBackTheClaimAndItsBudgetEntry) {
  auto l = open();
  insert(l, "m");
  ASSERT_TRUE(run(l.claim_message(at(1000), "m")));
  auto d = run(l.reserve_turn_attempt("budget", "m", at(1000), 300s, 10));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (TurnBudgetDecision{TurnBudgetDecision::Allowed{9}}));
  // Undoes both earlier steps: the attempt leaves the budget table and the claim no longer counts
  // against the message.
  ASSERT_TRUE(run(l.refund_unavailable_turn(at(1000), 30s, "m", std::string("wait for it"))));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM turn_attempts"), "0");
  // The columns run together: "queued", 0 attempts, retry at 1000 + 30 = 1030, and 1 for the wait
  // prompt.
  EXPECT_EQ(scalar("SELECT status || attempts || retry_at || wait_prompt FROM inbox_entries"),
            "queued010301");
  EXPECT_EQ(run(l.read_wait_prompt_text("m")).value(), "wait for it");

  // The first refund ended the lease, so a second one is refused. It must leave the row alone: the
  // missing text here does not erase the stored one.
  auto again = run(l.refund_unavailable_turn(at(1000), 30s, "m", std::nullopt));
  EXPECT_EQ(again.error().to_string(),
            "turn ledger storage failure: cannot refund unavailable turn for unleased message 'm'");
  EXPECT_EQ(run(l.read_wait_prompt_text("m")).value(), "wait for it");
}

TEST_F(LedgerTurns, CancelsSpareTheNamedMessageAndSettledRows) {
  auto l = open();
  for (auto* m : {"m1", "m2", "m3", "other"}) insert(l, m);
  for (auto* m : {"m1", "m2", "m3"}) ASSERT_TRUE(run(l.set_message_keys(m, "K", "b")));
  ASSERT_TRUE(run(l.set_message_keys("other", "L", "b")));
  ASSERT_TRUE(run(l.claim_message(at(10), "m2")));
  // For a duplicate the text beside the kind is not stored; the detail holds the kind alone.
  ASSERT_TRUE(run(l.drop_message("m3", {DropReason::Kind::Duplicate, "ignored"})));
  EXPECT_EQ(scalar("SELECT status_detail FROM inbox_entries WHERE message_resource_name = 'm3'"),
            "{\"kind\":\"duplicate\"}");
  // Only m2 counts: m1 is the one to spare, m3 is already dropped and "other" belongs to L. Being
  // claimed does not protect m2.
  EXPECT_EQ(run(l.cancel_conversation_backlog("K", "m1")).value(), 1u);
  EXPECT_TRUE(run(l.was_cancelled("m2")).value());
  EXPECT_FALSE(run(l.was_cancelled("m1")).value());
  // Asking about an unknown message gives false, while cancelling one, further down, fails with
  // MessageAbsent.
  EXPECT_FALSE(run(l.was_cancelled("nothing")).value());
  ASSERT_TRUE(run(l.cancel_message("m1")));
  ASSERT_TRUE(run(l.cancel_message("m3")));  // already settled: left alone
  EXPECT_EQ(scalar("SELECT status FROM inbox_entries WHERE message_resource_name = 'm3'"),
            "dropped");
  EXPECT_EQ(run(l.cancel_message("nothing")).error().kind, LedgerError::Kind::MessageAbsent);
}

TEST_F(LedgerTurns, BudgetsCountStrictlyInsideTheWindow) {
  auto l = open();
  for (int i = 0; i < 10; ++i) {
    // The number is what remains after the grant: the attempt at 1000 leaves 9, the one at 1009
    // leaves 0.
    auto d = run(l.reserve_turn_attempt("k", "m", at(1000 + i), 300s, 10)).value();
    EXPECT_EQ(d,
              (TurnBudgetDecision{TurnBudgetDecision::Allowed{static_cast<std::uint32_t>(9 - i)}}));
  }
  // The oldest attempt leaves the window at 1000 + 300 = 1300, 200 s from now. This refusal must
  // not be recorded: together with 1001 to 1009 it would fill the window at 1300, and the next
  // call would be refused.
  EXPECT_EQ(run(l.reserve_turn_attempt("k", "m", at(1100), 300s, 10)).value(),
            (TurnBudgetDecision{TurnBudgetDecision::Exhausted{200s}}));
  // The first attempt is exactly 300 s old at 1300 and no longer counts.
  EXPECT_EQ(run(l.reserve_turn_attempt("k", "m", at(1300), 300s, 10)).value(),
            (TurnBudgetDecision{TurnBudgetDecision::Allowed{0}}));

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(run(l.record_send("s", at(900 + i))));
  // The oldest send, at 900, leaves the window at 1200. The wait is one second longer than that
  // gap of 200 s, while reserve_send below returns 1200 itself.
  EXPECT_EQ(run(l.send_budget_wait("s", at(1000), 300s, 20)).value(), std::optional(201s));
  EXPECT_TRUE(run(l.send_budget_exhausted("s", at(1000), 300s, 20)).value());
  EXPECT_FALSE(run(l.send_budget_wait("s", at(1200), 300s, 20)).value());
  EXPECT_EQ(run(l.reserve_send("s", at(1000), 300s, 20)).value(),
            std::optional<std::int64_t>(1200));
  // A refused reservation writes no row; the granted one at 1200 logs its send, which makes 21.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM send_log"), "20");
  EXPECT_FALSE(run(l.reserve_send("s", at(1200), 300s, 20)).value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM send_log"), "21");

  EXPECT_TRUE(run(l.claim_budget_notice("k", at(1000), 300s)).value());
  EXPECT_FALSE(run(l.claim_budget_notice("k", at(1010), 300s)).value());
  // Had the refused claim at 1010 restarted the window, this one would come only 290 s into it and
  // be refused.
  EXPECT_TRUE(run(l.claim_budget_notice("k", at(1300), 300s)).value());

  // No window applies here: a conversation gets one notice per second key until its notices are
  // cleared.
  EXPECT_TRUE(run(l.claim_unavailable_notice("K", "ops", at(1))).value());
  EXPECT_FALSE(run(l.claim_unavailable_notice("K", "ops", at(2))).value());
  EXPECT_TRUE(run(l.claim_unavailable_notice("K", "dev", at(2))).value());
  ASSERT_TRUE(run(l.clear_unavailable_notices("K")));
  EXPECT_TRUE(run(l.claim_unavailable_notice("K", "ops", at(3))).value());
}

TEST_F(LedgerTurns, GenerationsHideEarlierPairsAndHandTheirBlockOutOnce) {
  auto l = open();
  for (int i = 0; i < 8; ++i) {
    auto name = "m" + std::to_string(i);
    insert(l, name, 100 + i);
    ASSERT_TRUE(run(l.set_message_keys(name, "K", "b")));
    ASSERT_TRUE(run(l.set_prompt_text(name, "q" + std::to_string(i))));
    ASSERT_TRUE(run(l.set_response_text(name, "a" + std::to_string(i))));
    ASSERT_TRUE(run(l.complete_message(name, {"o", "t"})));
  }
  insert(l, "open", 200);
  ASSERT_TRUE(run(l.set_message_keys("open", "K", "b")));
  ASSERT_TRUE(run(l.set_prompt_text("open", "q")));  // not completed: never a pair

  // The newest 6 of the 8 pairs come back oldest first, so the list runs from q2 to q7.
  auto pairs = run(l.recent_pairs("K", 6)).value();
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs.front(), (RecentPair{"q2", "a2"}));
  EXPECT_EQ(pairs.back(), (RecentPair{"q7", "a7"}));

  // The last 2 pairs go through render into a block kept for the new generation, since
  // recent_pairs no longer shows them.
  EXPECT_EQ(run(l.start_new_conversation("K", 2, render)).value().size(), 2u);
  EXPECT_EQ(run(l.conversation_generation("K")).value(), 1u);
  EXPECT_TRUE(run(l.recent_pairs("K", 6)).value().empty());
  EXPECT_EQ(run(l.take_context_block("K")).value(), "q6=a6;q7=a7;");
  EXPECT_FALSE(run(l.take_context_block("K")).value());

  // A switch starts a new generation too, hence 2 and then 3. Passing no silo deletes the
  // override's row instead of storing an empty one.
  EXPECT_EQ(run(l.switch_target_silo("K", std::string("ops"), "ctx")).value(), 2u);
  EXPECT_EQ(run(l.target_silo("K")).value(), "ops");
  EXPECT_EQ(run(l.switch_target_silo("K", std::nullopt, "")).value(), 3u);
  EXPECT_FALSE(run(l.target_silo("K")).value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversation_target"), "0");
  EXPECT_EQ(run(l.conversation_generation("never")).value(), 0u);
}

TEST_F(LedgerTurns, OverridesOfEverySourceAreListedOnce) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(run(a.switch_target_silo("k1", std::string("s1"), "")));
  ASSERT_TRUE(run(a.switch_target_silo("k2", std::string("s2"), "")));
  ASSERT_TRUE(run(b.switch_target_silo("k1", std::string("s1"), "")));
  // s1 is set under both sources but listed once, and b also lists s2, which was set only through
  // a.
  EXPECT_EQ(run(b.all_target_silos()).value(), (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(LedgerTurns, SendIntentsMoveForwardOnly) {
  auto l = open();
  EXPECT_EQ(run(l.record_send_intent("m", "out-a", 0)).value(),
            (SendIntent{"out-a", SendIntentState::Pending}));
  // The first id recorded for a chunk stays. A repeated call returns it with its current state, so
  // a retry reuses the id instead of taking out-b.
  EXPECT_EQ(run(l.record_send_intent("m", "out-b", 0)).value(),
            (SendIntent{"out-a", SendIntentState::Pending}));
  ASSERT_TRUE(run(l.begin_sending("m", 0)));
  auto twice = run(l.begin_sending("m", 0));
  EXPECT_EQ(twice.error(), LedgerError::backwards_move("m", "sending", "sending"));
  // Uncertain is a state from which sending may begin again; from sending itself, as just shown,
  // it may not.
  ASSERT_TRUE(run(l.mark_uncertain("m", 0)));
  ASSERT_TRUE(run(l.begin_sending("m", 0)));
  ASSERT_TRUE(run(l.mark_posted("m", 0)));
  // Repeating mark_posted is accepted, unlike repeating begin_sending.
  ASSERT_TRUE(run(l.mark_posted("m", 0)));
  EXPECT_EQ(run(l.record_send_intent("m", "out-c", 0)).value(),
            (SendIntent{"out-a", SendIntentState::Posted}));
  EXPECT_EQ(run(l.begin_sending("m", 0)).error(),
            LedgerError::backwards_move("m", "posted", "sending"));
  EXPECT_EQ(run(l.release_sending("m", 0)).error(),
            LedgerError::backwards_move("m", "posted", "pending"));
  EXPECT_EQ(run(l.mark_posted("m", 3)).error().to_string(),
            "turn ledger storage failure: no send intent recorded for 'm' chunk 3");
  // Plants a state by hand to show that an unknown one ends in an error and is not taken for a
  // known state.
  exec("UPDATE inbox_send_intents SET state = 'odd'");
  EXPECT_EQ(run(l.mark_posted("m", 0)).error().to_string(),
            "turn ledger storage failure: unrecognised send intent state 'odd' for 'm' chunk 0");
}

TEST_F(LedgerTurns, StoredTextsAndResources) {
  auto l = open();
  insert(l, "m");
  // Resources that were never set read as no value, while a stored empty list reads as an empty
  // list.
  EXPECT_FALSE(run(l.read_prompt_resources("m")).value());
  ASSERT_TRUE(run(l.set_prompt_resources("m", {})));
  EXPECT_EQ(run(l.read_prompt_resources("m")).value(), std::vector<PromptResource>{});
  std::vector<PromptResource> rs{{"file:///a \"b\"", "a"}, {"file:///c", "c"}};
  ASSERT_TRUE(run(l.set_prompt_resources("m", rs)));
  EXPECT_EQ(run(l.read_prompt_resources("m")).value(), rs);
  // One link without a name fails the whole read, and so does a uri that is a number.
  exec("UPDATE inbox_entries SET prompt_resources = '[{\"uri\":\"x\"}]'");
  EXPECT_EQ(run(l.read_prompt_resources("m")).error().to_string(),
            "turn ledger storage failure: invalid prompt resource link");
  exec("UPDATE inbox_entries SET prompt_resources = '[{\"uri\":1,\"name\":\"n\"}]'");
  EXPECT_EQ(run(l.read_prompt_resources("m")).error().kind, LedgerError::Kind::Storage);

  // An empty response is still a stored response and must not read as missing.
  ASSERT_TRUE(run(l.set_response_text("m", "")));
  EXPECT_EQ(run(l.read_response_text("m")).value(), "");
  EXPECT_EQ(run(l.read_response_text("absent")).error().kind, LedgerError::Kind::MessageAbsent);
  ASSERT_TRUE(run(l.set_prompt_text("m", "p")));
  EXPECT_EQ(scalar("SELECT prompt_generation FROM inbox_entries"), "0");
}

}  // namespace
}  // namespace taluvo::channel_core::testing
