/*
 * Exercises the SQLite-backed ledger that records how far each message got for each binding, from
 * a started turn through a sent reply to an acknowledgement. The tests open a ledger on a file in
 * a temporary directory and drive its coroutine methods to completion with run, while
 * delivery_history and the inbox calls return directly. Time comes from a manual clock that moves
 * only through advance, so stored seconds can be compared exactly. Later tests cover files with an
 * older table layout, the inbox hand-off, a poisoned connection lock, and the words and keys that
 * get stored.
 */
#include "taluvo/channel_google_chat/ledger.hpp"

#include <gtest/gtest.h>

#include "taluvo/base/sqlite.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_google_chat {
namespace {

using testing::run;
using S = IngressSource;
using namespace std::chrono_literals;

// Each test has its own directory and clock. Ledgers are locals of the test body, so they are
// released before the directory they live in is removed.
class LedgerTest : public ::testing::Test {
 protected:
  // The path is fixed within a test, so a second call after dropping the first ledger reopens the
  // same file.
  std::shared_ptr<Ledger> open() {
    auto l = run(rt, Ledger::open(path(), clock));
    EXPECT_TRUE(l) << l.error().to_string();
    return *l;
  }
  std::filesystem::path path() const { return dir.path() / "google-chat-ledger.sqlite"; }
  void advance(std::chrono::seconds s) { clock->set_now(clock->now() + s); }
  std::int64_t now() const { return base::time::unix_seconds(clock->now()); }

  testing::StartedRuntime rt;
  testing::TempDir dir{"gchat-"};
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
};

TEST_F(LedgerTest, TurnStartsCountAttemptsAndKeepTheFirstSighting) {
  auto l = open();
  auto first = now();
  // The first call creates the row with count 0 and each repeat adds one. The writes happen at
  // first, first + 10 and first + 20, and the clock then stands at first + 30, so updated_at below
  // proves to be the time of the last write and not of the read.
  for (std::uint32_t expected : {0u, 1u, 2u}) {
    auto n = run(rt, l->mark_turn_started(S::BindingBridge, "m1", "spaces/A"));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, expected);
    advance(10s);
  }
  auto meta = run(rt, l->retry_metadata(S::BindingBridge, "m1", "spaces/A"));
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->first_seen_at, first);
  EXPECT_EQ((*meta)->updated_at, first + 20);
  EXPECT_EQ((*meta)->attempt_count, 2u);
  // Another binding of the same message id is another row.
  EXPECT_EQ(run(rt, l->mark_turn_started(S::BindingBridge, "m1", "spaces/B")).value(), 0u);
  // An unknown message is a successful read holding an empty optional, not an error; value() would
  // throw on an error.
  EXPECT_EQ(run(rt, l->retry_metadata(S::BindingBridge, "nope", "spaces/A")).value(), std::nullopt);
}

TEST_F(LedgerTest, StatesOnlyMoveForward) {
  auto l = open();
  ASSERT_TRUE(run(rt, l->mark_turn_started(S::BindingBridge, "m", "s")));
  ASSERT_TRUE(run(rt, l->mark_reply_sent(S::BindingBridge, "m", "s", "hello")));
  EXPECT_EQ(run(rt, l->lookup(S::BindingBridge, "m", "s")).value(),
            (LedgerState{LedgerState::Kind::ReplySent, "hello"}));
  // A row that reached reply_sent cannot return to turn_started. The refusal must name both
  // states, so the exact text is compared.
  auto back = run(rt, l->mark_turn_started(S::BindingBridge, "m", "s"));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().to_string(),
            "ledger write for 'm' would move it backwards, from 'reply_sent' to 'turn_started' "
            "\xE2\x80\x94 refused");
  // The acknowledgement carries no text, so the reply stored by the previous step has to survive
  // the change of state.
  ASSERT_TRUE(run(rt, l->mark_acknowledged(S::BindingBridge, "m", "s")));
  EXPECT_EQ(run(rt, l->lookup(S::BindingBridge, "m", "s")).value(),
            (LedgerState{LedgerState::Kind::Acknowledged, "hello"}));
  // Acknowledged ranks after reply_sent, so this write is refused as well, and it must not replace
  // the stored "hello" on its way out.
  auto again = run(rt, l->mark_reply_sent(S::BindingBridge, "m", "s", "other"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, LedgerError::Kind::Backwards);
  EXPECT_EQ(run(rt, l->lookup(S::BindingBridge, "m", "s"))->reply_text, "hello");
  // A missing row reads as a default LedgerState, so callers of lookup need no separate case for
  // messages never seen.
  EXPECT_EQ(run(rt, l->lookup(S::BindingBridge, "absent", "s")).value(), LedgerState{});
}

TEST_F(LedgerTest, ReplySentWithoutATurnCreatesAFreshRow) {
  auto l = open();
  // A reply may be recorded with no earlier row. Since only mark_turn_started counts attempts and
  // notes the first sighting, the new row has count 0 and no first_seen_at.
  ASSERT_TRUE(run(rt, l->mark_reply_sent(S::BindingBridge, "m", "s", "r")));
  auto meta = run(rt, l->retry_metadata(S::BindingBridge, "m", "s")).value();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->attempt_count, 0u);
  EXPECT_EQ(meta->first_seen_at, std::nullopt);
}

TEST_F(LedgerTest, FailuresNeedARowAndKeepTheirText) {
  auto l = open();
  // record_failure only updates. The message quotes the key as stored, with the prefix that
  // ledger_key gives to workspace events, and not the bare "m" passed in.
  auto missing = run(rt, l->record_failure(S::WorkspaceEvents, "m", "s", "boom"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "ledger operation failed: record_failure: no ledger row for message "
            "'workspace-events:m' binding 's' to update");
  ASSERT_TRUE(run(rt, l->mark_turn_started(S::BindingBridge, "m", "s")));
  // The quotes in the text check that it comes back unchanged from the database.
  ASSERT_TRUE(run(rt, l->record_failure(S::BindingBridge, "m", "s", "boom 'x'")));
  EXPECT_EQ(run(rt, l->retry_metadata(S::BindingBridge, "m", "s")).value()->last_error, "boom 'x'");
}

TEST_F(LedgerTest, OlderFilesGainTheRetryColumnsAndUnknownStatesAreOverwritten) {
  {
    // Builds a table without the attempt, first-sighting and last-error columns, in a scope of its
    // own so that this connection is closed before the ledger opens the file.
    auto c = base::sqlite::Connection::open(path()).value();
    ASSERT_TRUE(c.execute(
        "CREATE TABLE ledger_entries (message_id TEXT NOT NULL, binding_id TEXT NOT NULL, "
        "state TEXT NOT NULL, reply_text TEXT, updated_at INTEGER NOT NULL, "
        "PRIMARY KEY (message_id, binding_id));"
        "INSERT INTO ledger_entries VALUES ('old', 's', 'turn_started', NULL, 5);"
        "INSERT INTO ledger_entries VALUES ('odd', 's', 'pondering', NULL, 5);"));
  }
  auto l = open();
  // The old row already stands for one started turn, counted as attempt 0, so this start is number
  // 1. Its first sighting was never stored and is filled in with the time of this call.
  auto n = run(rt, l->mark_turn_started(S::BindingBridge, "old", "s"));
  EXPECT_EQ(n.value(), 1u);
  EXPECT_EQ(run(rt, l->retry_metadata(S::BindingBridge, "old", "s")).value()->first_seen_at, now());

  // Reading reports the unknown state, while marking a turn replaces it. The count starts again at
  // 0 and is not raised to 1, so such a row is treated like a new one.
  auto odd = run(rt, l->lookup(S::BindingBridge, "odd", "s"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "ledger row for 'odd' has an unrecognised state 'pondering'");
  EXPECT_EQ(run(rt, l->mark_turn_started(S::BindingBridge, "odd", "s")).value(), 0u);
  EXPECT_EQ(run(rt, l->lookup(S::BindingBridge, "odd", "s"))->kind, LedgerState::Kind::TurnStarted);

  // The first ledger is dropped before the file is opened again. By now the columns exist, so
  // opening has to cope with them and keep the count already stored.
  l.reset();
  auto reopened = open();
  EXPECT_EQ(run(rt, reopened->retry_metadata(S::BindingBridge, "old", "s")).value()->attempt_count,
            1u);
}

TEST_F(LedgerTest, DeliveryHistoryIsAHalfOpenWindowNewestFirst) {
  auto l = open();
  // b and c share one second; a is older, d newer.
  ASSERT_TRUE(run(rt, l->mark_turn_started(S::BindingBridge, "a", "s")));
  // The rows therefore fall at t0 for a, t0 + 1 for b, c and other, and t0 + 2 for d. The row
  // named other has binding t and must not show up in any result for s.
  auto t0 = now();
  advance(1s);
  ASSERT_TRUE(run(rt, l->mark_turn_started(S::BindingBridge, "b", "s")));
  ASSERT_TRUE(run(rt, l->mark_turn_started(S::BindingBridge, "c", "s")));
  ASSERT_TRUE(run(rt, l->mark_turn_started(S::BindingBridge, "other", "t")));
  advance(1s);
  ASSERT_TRUE(run(rt, l->mark_reply_sent(S::BindingBridge, "d", "s", "x")));
  auto ids = [&](std::optional<std::int64_t> since, std::optional<std::int64_t> until,
                 std::uint32_t limit) {
    std::vector<std::string> out;
    auto rows = l->delivery_history("s", since, until, limit);
    EXPECT_TRUE(rows);
    if (rows)
      for (auto& r : *rows) out.push_back(r.message_id);
    return out;
  };
  using V = std::vector<std::string>;
  // Within the shared second, c precedes b because it was written later.
  EXPECT_EQ(ids({}, {}, 20), (V{"d", "c", "b", "a"}));
  // The lower bound is inclusive, so b and c at exactly t0 + 1 stay in. The upper bound in the
  // next check is exclusive, so d at exactly t0 + 2 drops out.
  EXPECT_EQ(ids(t0 + 1, {}, 20), (V{"d", "c", "b"}));
  EXPECT_EQ(ids({}, t0 + 2, 20), (V{"c", "b", "a"}));
  // The window holds b and c, and the limit is applied after ordering, so the newer c remains. A
  // limit of 0 gives an empty list and not an unlimited one.
  EXPECT_EQ(ids(t0 + 1, t0 + 2, 1), (V{"c"}));
  EXPECT_EQ(ids({}, {}, 0), V{});
  auto newest = l->delivery_history("s", {}, {}, 1);
  ASSERT_TRUE(newest && newest->size() == 1);
  EXPECT_EQ(newest->front(), (DeliveryRow{"d", "s", "reply_sent", "x", t0 + 2, 0, std::nullopt}));
}

TEST_F(LedgerTest, InboxRowsGoToTheWorkspaceEventsChannelLedger) {
  auto l = open();
  // The source is left at its default here. The insert below succeeds, so that default must be the
  // workspace-events source.
  InboxRow row;
  row.message_resource_name = "spaces/A/messages/1";
  row.account_id = "acct";
  row.space_name = "spaces/A";
  row.payload = "{\"x\":1}";
  row.ingested_at = 100;
  EXPECT_EQ(l->insert_inbox_if_not_exists(row).value(), true);
  // A duplicate is reported as false in a successful result, which lets a caller tell a redelivery
  // from a failed write.
  EXPECT_EQ(l->insert_inbox_if_not_exists(row).value(), false);
  EXPECT_EQ(l->channel_ledger().inbox_payload("spaces/A/messages/1").value(), "{\"x\":1}");

  row.source = IngressSource::BindingBridge;
  // A new resource name makes sure the refusal comes from the source and cannot be mistaken for
  // the duplicate answer.
  row.message_resource_name = "spaces/A/messages/2";
  auto refused = l->insert_inbox_if_not_exists(row);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "ledger operation failed: inbox rows are only recorded for the workspace-events "
            "source");
}

TEST_F(LedgerTest, AnUnusableConnectionLockFailsEveryOperation) {
  auto l = open();
  // Both the coroutine path and the direct delivery_history path must notice the poisoned lock and
  // return an equal error.
  l->connection()->poison();
  auto r = run(rt, l->mark_turn_started(S::BindingBridge, "m", "s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "ledger operation failed: the ledger's connection lock was poisoned");
  auto history = l->delivery_history("s", {}, {}, 5);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error(), r.error());
}

TEST(InboxRowStateTest, StatusWordsAndDetails) {
  using K = InboxRowState::Kind;
  struct Case {
    InboxRowState state;
    std::string_view word;
    std::optional<std::string> detail;
  };
  // The quote in the worker id checks that the detail is escaped as JSON. Each kind reads only its
  // own fields, so the others are left empty.
  InboxRowState leased{K::Leased, "w\"1", 42, {}, {}};
  InboxRowState dropped{K::Dropped, {}, 0, {IngressDropReason::Kind::EchoSuppression, "self"}, {}};
  InboxRowState poison{K::Poison, {}, 0, {}, "bad json"};
  Case cases[] = {
      {{K::Queued, {}, 0, {}, {}}, "queued", std::nullopt},
      {{K::Completed, {}, 0, {}, {}}, "completed", std::nullopt},
      {leased, "leased", R"({"worker_id":"w\"1","lease_until":42})"},
      {dropped, "dropped", R"({"kind":"echo_suppression","detail":"self"})"},
      {poison, "poison", R"({"error":"bad json"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.status_word(), c.word);
    EXPECT_EQ(c.state.detail(), c.detail) << c.word;
  }
}

TEST(LedgerKeyTest, WorkspaceEventsKeysArePrefixed) {
  EXPECT_EQ(ledger_key(IngressSource::BindingBridge, "123"), "123");
  // The prefix keeps the same id arriving from the two sources in separate rows.
  EXPECT_EQ(ledger_key(IngressSource::WorkspaceEvents, "123"), "workspace-events:123");
}

}  // namespace
}  // namespace taluvo::channel_google_chat
