/*
 * Covers opening and sharing the ledger file: upgrading an older layout, undoing an upgrade that
 * fails, keeping sources apart and reporting errors. The upgrade tests build an old file with raw
 * SQL first and open the ledger on it afterwards, so the migration has real rows to work on. The
 * others start from a new file and check which error family and text a caller receives.
 */
#include "ledger_fixture.hpp"

namespace taluvo::channel_core::testing {
namespace {

using LedgerStore = LedgerTest;

TEST_F(LedgerStore, AnOldFileGainsEveryColumnAndKeepsItsRows) {
  // The three intents carry the posted flags 1, 0 and 7. Only 1 becomes "posted"; 7 is treated
  // like 0 and becomes "pending".
  exec(
      "CREATE TABLE inbox_entries (source TEXT NOT NULL, message_resource_name TEXT NOT NULL, "
      "account_id TEXT NOT NULL, space_name TEXT NOT NULL, payload BLOB NOT NULL, status TEXT NOT "
      "NULL, status_detail TEXT, ingested_at INTEGER NOT NULL, PRIMARY KEY (source, "
      "message_resource_name));"
      "CREATE TABLE inbox_send_intents (source TEXT NOT NULL, message_resource_name TEXT NOT NULL, "
      "chunk_index INTEGER NOT NULL, outbound_message_name TEXT NOT NULL, posted INTEGER NOT NULL "
      "DEFAULT 0, PRIMARY KEY (source, message_resource_name, chunk_index));"
      "INSERT INTO inbox_entries VALUES ('whatsapp', 'm1', 'a', 's', x'01', 'queued', NULL, 5);"
      "INSERT INTO inbox_send_intents VALUES ('whatsapp', 'm1', 0, 'o0', 1);"
      "INSERT INTO inbox_send_intents VALUES ('whatsapp', 'm1', 1, 'o1', 0);"
      "INSERT INTO inbox_send_intents VALUES ('whatsapp', 'm1', 2, 'o2', 7);");
  auto l = open();
  // Columns missing from the old table are filled with 0 for the row that was already there.
  EXPECT_EQ(scalar("SELECT attempts || '/' || wait_prompt || '/' || prompt_generation FROM "
                   "inbox_entries WHERE message_resource_name = 'm1'"),
            "0/0/0");
  EXPECT_EQ(scalar("SELECT group_concat(state, ',') FROM (SELECT state FROM inbox_send_intents "
                   "ORDER BY chunk_index)"),
            "posted,pending,pending");
  // A second open does not back-fill again: a later state change survives.
  ASSERT_TRUE(run(l.begin_sending("m1", 1)));
  // Chunk 1 still has a posted flag of 0, so a repeated back-fill would turn "sending" into
  // "pending" and let a chunk that may be in the chat be sent again.
  auto again = open();
  EXPECT_EQ(scalar("SELECT state FROM inbox_send_intents WHERE chunk_index = 1"), "sending");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('turn_attempts') WHERE name IN "
                   "('source', 'message_resource_name', 'claim_attempt')"),
            "3");
}

TEST_F(LedgerStore, AFailedMigrationLeavesTheFileAsItWas) {
  // A view named like a migration column's table makes the ALTER fail half way.
  exec(
      "CREATE TABLE inbox_entries (source TEXT NOT NULL, message_resource_name TEXT NOT NULL, "
      "account_id TEXT NOT NULL, space_name TEXT NOT NULL, payload BLOB NOT NULL, status TEXT NOT "
      "NULL, status_detail TEXT, ingested_at INTEGER NOT NULL);"
      "CREATE VIEW turn_attempts AS SELECT 1 AS budget_key, 2 AS attempted_at;");
  // Opened directly, because the fixture's open() throws on failure and the error itself is needed
  // here.
  auto l = run(ChannelLedger::open(path(), "whatsapp", clock_));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, LedgerError::Kind::Open);
  EXPECT_TRUE(l.error().to_string().starts_with("could not open the idempotency ledger at '" +
                                                path().string() + "': "));
  // Eight is the number of columns in the CREATE TABLE above. Together with the absent
  // conversation_generation table it shows that the steps before the failing one were undone too.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('inbox_entries')"), "8");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'conversation_generation'"),
            "0");
}

TEST_F(LedgerStore, SourcesSeeOnlyTheirOwnRows) {
  auto a = open("whatsapp");
  auto b = open("workspace-events");
  // Both handles use the same file, but the source is part of the lookup, so the second one
  // reports the message as not present even though the row exists.
  insert(a, "m1");
  EXPECT_TRUE(a.inbox_payload("m1").value());
  EXPECT_FALSE(b.inbox_payload("m1").value());
  auto claim = run(b.claim_message(at(200), "m1"));
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().to_string(), "message not present in turn ledger: m1");
}

TEST_F(LedgerStore, AnUnusableLockFailsEveryHolderWithItsFamily) {
  auto a = open();
  // Poisons the lock of the connection that the handle shares with anyone built from it, so
  // creating a second handle on it fails as well.
  a.connection()->poison();
  auto shared = ChannelLedger::from_connection(a.connection(), "workspace-events");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().to_string(),
            "ledger operation failed: the ledger's connection lock was poisoned");
  // One cause, two families: claiming a message reports a turn ledger storage failure, while the
  // shared handle and the generation lookup report a failed ledger operation. Callers see these
  // texts, so they are compared whole.
  EXPECT_EQ(run(a.claim_message(at(1), "m")).error().to_string(),
            "turn ledger storage failure: the ledger's connection lock was poisoned");
  EXPECT_EQ(run(a.conversation_generation("k")).error().to_string(),
            "ledger operation failed: the ledger's connection lock was poisoned");
}

TEST_F(LedgerStore, ErrorTexts) {
  struct Case {
    LedgerError e;
    std::string text;
  } cases[] = {
      {LedgerError::backwards_move("m", "posted", "sending"),
       "ledger write for 'm' would move it backwards, from 'posted' to 'sending' \xE2\x80\x94 "
       "refused"},
      {LedgerError::unrecognised_state("m", "odd"),
       "ledger row for 'm' has an unrecognised state 'odd'"},
      {LedgerError::task_join("gone"), "ledger task did not complete: gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST_F(LedgerStore, GenericUpdateNamesTheAbsentMessage) {
  auto l = open();
  insert(l, "m1");
  // The ledger binds its source as ?1 and the message name as ?2; the values in the list start at
  // ?3.
  EXPECT_TRUE(run(l.execute_for_message("m1",
                                        "UPDATE inbox_entries SET response_text = ?3 WHERE source "
                                        "= ?1 AND message_resource_name = ?2",
                                        {std::string("hi")})));
  auto r =
      run(l.execute_for_message("nope",
                                "UPDATE inbox_entries SET response_text = ?3 WHERE source = ?1 AND "
                                "message_resource_name = ?2",
                                {std::string("hi")}));
  // The statement is valid but changes no row, which is reported as an absent message instead of
  // passing as success.
  EXPECT_EQ(r.error().to_string(), "message not present in turn ledger: nope");
  // The SQL leaves out ?2 and the list has no value for ?3. A statement that doesn't fit its
  // parameters is a storage error, kept apart from an absent message.
  auto wrong = run(l.execute_for_message(
      "m1", "UPDATE inbox_entries SET response_text = ?3 WHERE source = ?1", {}));
  EXPECT_EQ(wrong.error().kind, LedgerError::Kind::Storage);
}

}  // namespace
}  // namespace taluvo::channel_core::testing
