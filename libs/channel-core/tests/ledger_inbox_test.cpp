/*
 * Covers the stored message rows from arrival to removal: inserting, dropping, pruning by age and
 * taking over an older inbox file. Each test acts through the ledger handle and then reads the
 * tables directly, because what matters is which columns and which related send intents an
 * operation leaves alone.
 */
#include "ledger_fixture.hpp"

namespace taluvo::channel_core::testing {
namespace {

using LedgerInbox = LedgerTest;

TEST_F(LedgerInbox, InsertIsIdempotentAndADropKeepsTheStoredMessage) {
  auto l = open();
  InboxRow row{"m1", "acct", "space", "first", 100};
  EXPECT_TRUE(l.insert_inbox_with_status(row, "queued", std::nullopt).value());
  row.payload = "second";
  row.ingested_at = 200;
  // The same name again returns false and changes nothing, neither the payload nor the time, nor
  // the status that the second call asks for.
  EXPECT_FALSE(l.insert_inbox_with_status(row, "leased", "{}").value());
  EXPECT_EQ(l.inbox_payload("m1").value(), "first");
  EXPECT_EQ(scalar("SELECT status || ingested_at FROM inbox_entries"), "queued100");

  clock_->set_now(at(5000));
  // For a stored message only the status and its detail change. The ingestion time stays 100
  // although the clock says 5000, so its age for retention is still counted from arrival.
  ASSERT_TRUE(l.record_drop("m1", {DropReason::Kind::DisallowedSpace, "abc"}));
  // A message that was never stored gets a row of its own, with empty account, space and payload
  // and the clock's time. Its empty detail is left out of the JSON.
  ASSERT_TRUE(l.record_drop("never-stored", {DropReason::Kind::SenderIsBot, ""}));
  EXPECT_EQ(scalar("SELECT status || ' ' || status_detail || ' ' || ingested_at FROM "
                   "inbox_entries WHERE message_resource_name = 'm1'"),
            "dropped {\"kind\":\"disallowed_space\",\"detail\":\"abc\"} 100");
  EXPECT_EQ(l.inbox_payload("m1").value(), "first");
  EXPECT_EQ(scalar("SELECT account_id || '|' || space_name || '|' || length(payload) || '|' || "
                   "status_detail || '|' || ingested_at FROM inbox_entries WHERE "
                   "message_resource_name = 'never-stored'"),
            "||0|{\"kind\":\"sender_is_bot\"}|5000");
}

TEST_F(LedgerInbox, RetentionRemovesOnlyFinishedRowsAndEveryChannelsOldBudgets) {
  auto l = open();
  // With a limit of 30 days the cutoff is day 70. The old rows date from day 69 and the young ones
  // from day 99, so they lie on either side of it.
  const std::int64_t now = 100 * 86400, old = now - 31 * 86400, young = now - 86400;
  struct Row {
    const char* name;
    const char* status;
    std::int64_t ingested;
    bool survives;
  } rows[] = {
      {"done-old", "completed", old, false},    {"drop-old", "dropped", old, false},
      {"cancel-old", "cancelled", old, false},  {"queued-old", "queued", old, true},
      {"leased-old", "leased", old, true},      {"poison-old", "poison", old, true},
      {"done-young", "completed", young, true},
  };
  for (const auto& r : rows) {
    InboxRow row{r.name, "a", "s", "p", static_cast<std::uint64_t>(r.ingested)};
    ASSERT_TRUE(l.insert_inbox_with_status(row, r.status, std::nullopt).value());
    // Each message gets one send intent, so the loop below can show that intents go and stay
    // together with their message.
    exec(
        "INSERT INTO inbox_send_intents (source, message_resource_name, chunk_index, "
        "outbound_message_name) VALUES ('whatsapp', '" +
        std::string(r.name) + "', 0, 'o')");
  }
  // These attempts belong to another source than the handle's, yet the old one must be removed
  // too: budget rows are pruned for all sources.
  exec("INSERT INTO turn_attempts (budget_key, attempted_at, source) VALUES ('k', " +
       std::to_string(old) + ", 'other'), ('k', " + std::to_string(young) + ", 'other')");
  exec("INSERT INTO send_log VALUES ('k', " + std::to_string(old) + ")");

  auto report = l.apply_retention(at(now), std::chrono::seconds(30 * 86400));
  ASSERT_TRUE(report) << report.error().to_string();
  // Three finished old messages, one old turn attempt and one old send log entry. Queued, leased
  // and poisoned rows stay whatever their age.
  EXPECT_EQ(*report, (RetentionReport{3, 1, 1}));
  for (const auto& r : rows) {
    EXPECT_EQ(l.inbox_payload(r.name).value().has_value(), r.survives) << r.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox_send_intents WHERE message_resource_name = '" +
                     std::string(r.name) + "'"),
              r.survives ? "1" : "0")
        << r.name;
  }
  // The older pruning leaves the intents of what it deletes.
  ASSERT_TRUE(l.insert_inbox_with_status({"late", "a", "s", "p", 10}, "completed", std::nullopt));
  exec(
      "INSERT INTO inbox_send_intents (source, message_resource_name, chunk_index, "
      "outbound_message_name) VALUES ('whatsapp', 'late', 0, 'o')");
  // The row was ingested at 10, just before the cutoff of 11; the other rows left are far younger.
  EXPECT_EQ(l.prune_retention(11).value(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox_send_intents WHERE message_resource_name = 'late'"),
            "1");
}

TEST_F(LedgerInbox, LegacyInboxIsImportedOnceAndRetired) {
  auto l = open("workspace-events");
  auto legacy = dir_ / "inbox.sqlite";
  // A missing file gives an empty report and must not be created by the attempt to read it.
  EXPECT_EQ(run(l.import_legacy(legacy)).value(), ImportReport{});
  EXPECT_FALSE(std::filesystem::exists(legacy));

  {
    base::sqlite::OpenOptions o;
    o.foreign_keys = false;
    auto c = base::sqlite::Connection::open(legacy, o).value();
    // The older layout marks a sent chunk with a posted flag and has no state column. The row from
    // source "other" is there to show that a handle imports its own source alone.
    ASSERT_TRUE(c.execute(
        "CREATE TABLE inbox_entries (source TEXT, message_resource_name TEXT, account_id TEXT, "
        "space_name TEXT, payload BLOB, status TEXT, status_detail TEXT, ingested_at INTEGER, "
        "attempts INTEGER, first_attempt_at INTEGER, response_text TEXT, retry_at INTEGER);"
        "CREATE TABLE inbox_send_intents (source TEXT, message_resource_name TEXT, chunk_index "
        "INTEGER, outbound_message_name TEXT, posted INTEGER);"
        "INSERT INTO inbox_entries VALUES ('workspace-events', 'm1', 'a', 's', x'41', "
        "'completed', NULL, 7, 2, 3, 'answer', NULL);"
        "INSERT INTO inbox_entries VALUES ('other', 'x', 'a', 's', x'41', 'queued', NULL, 7, 0, "
        "NULL, NULL, NULL);"
        "INSERT INTO inbox_send_intents VALUES ('workspace-events', 'm1', 0, 'o0', 1);"
        "INSERT INTO inbox_send_intents VALUES ('workspace-events', 'm1', 1, 'o1', 0);"));
  }
  auto report = run(l.import_legacy(legacy));
  ASSERT_TRUE(report) << report.error().to_string();
  // One message and two intents came over, and the file was retired. The flags 1 and 0 became
  // "posted" and "pending".
  EXPECT_EQ(*report, (ImportReport{1, 2, true}));
  EXPECT_EQ(scalar("SELECT group_concat(state, ',') FROM (SELECT state FROM inbox_send_intents "
                   "ORDER BY chunk_index)"),
            "posted,pending");
  EXPECT_EQ(scalar("SELECT response_text || attempts FROM inbox_entries"), "answer2");
  EXPECT_FALSE(std::filesystem::exists(legacy));
  // The file is renamed, not deleted, so its data remains and the repeated import below finds
  // nothing at the old path.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "inbox.sqlite.migrated"));
  EXPECT_EQ(run(l.import_legacy(legacy)).value(), ImportReport{});
}

}  // namespace
}  // namespace taluvo::channel_core::testing
