/*
 * Runs reconciliation passes over a wacli database and checks what they copy into the ledger's
 * inbox and where they leave the cursor. The cursor is a row id paired with a message id, both
 * kept in the channel's store. A first pass only places it at the end of the table, later passes
 * handle the rows behind it, and a cursor that no longer fits the table is placed at the end
 * again. Tests write through the fixture's own connection, while the reconciler is given the
 * database path.
 */
#include "taluvo/channel_whatsapp/reconcile.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "taluvo/testing/build_paths.hpp"

namespace taluvo::channel_whatsapp {
namespace {

using namespace test;

constexpr std::int64_t kNow = 1'700'000'000;

class WaReconcile : public ChannelFiles {
 protected:
  // Must be declared before the connection below, whose initialiser opens this path.
  std::filesystem::path db_path = dir / "wacli.db";
  base::sqlite::Connection wacli = open_wacli();
  Reconciler reconciler{store(), ledger(), std::string(kOwner), "main"};

  base::sqlite::Connection open_wacli() {
    auto db = base::sqlite::Connection::open(db_path);
    std::ifstream schema(taluvo::testing::source_dir() + "/tests/fakes/wacli/schema.sql");
    std::string sql((std::istreambuf_iterator<char>(schema)), {});
    // The ASSERT macros need a void function, so a schema failure is thrown instead.
    if (!db->execute(sql)) throw std::runtime_error("schema");
    return std::move(*db);
  }
  // One own message in the owner's chat; `extra` sets further columns ("revoked = 1").
  void add(std::string id, std::string text = "hi", std::int64_t ts = kNow - 60,
           std::string extra = "") {
    // Parameter 4 fills both the sender and the chat, which makes the row a message of the owner
    // to himself.
    auto s = wacli.prepare(
        "INSERT INTO messages (msg_id, ts, text, sender_jid, chat_jid, from_me) "
        "VALUES (?1, ?2, ?3, ?4, ?4, 1)");
    ASSERT_TRUE(s->bind_all(id, ts, text, std::string(kOwner)).has_value());
    ASSERT_TRUE(s->run().has_value());
    if (!extra.empty()) {
      // The text is pasted in as SQL, so it can set several columns or NULL. The row id must be
      // read before another insert changes it.
      ASSERT_TRUE(wacli
                      .execute("UPDATE messages SET " + extra +
                               " WHERE rowid = " + std::to_string(wacli.last_insert_rowid()))
                      .has_value());
    }
  }
  std::expected<ReconcileOutcome, std::string> pass(std::int64_t now = kNow) {
    return reconciler.pass_blocking(db_path, base::time::SystemTime(std::chrono::seconds(now)));
  }
  std::optional<std::string> meta(std::string_view key) { return store().meta_get(key).value(); }
  static std::string name(std::string_view id) {
    return std::string(kOwner) + "/" + std::string(id);
  }
};

TEST_F(WaReconcile, FirstPassSeedsTheCursorAtTheEndWithoutReplay) {
  add("old1");
  add("old2");
  // The outcome holds the prompts queued, the stale ones skipped, the cursor's row id after the
  // pass and whether the cursor was reset. First seeding does not count as a reset.
  EXPECT_EQ(pass().value(), (ReconcileOutcome{0, 0, 2, false}));
  EXPECT_EQ(meta(kCursorRowid), "2");
  EXPECT_EQ(meta(kCursorMsgId), "old2");
  EXPECT_EQ(inbox_rows(), 0);
}

TEST_F(WaReconcile, AnEmptyTableSeedsZeroAndTheNextMessageIsQueued) {
  // Writes both halves of a cursor and then deletes the row id, so a message id without its row
  // remains. The pass must treat that as no cursor at all.
  ASSERT_TRUE(seed_cursor(store(), 5, "x").has_value());
  ASSERT_TRUE(store()
                  .connection()
                  ->with([](base::sqlite::Connection& c) {
                    return c
                        .execute("DELETE FROM whatsapp_meta WHERE key = 'reconcile_cursor_rowid'")
                        .has_value();
                  })
                  .value());
  EXPECT_EQ(pass().value(), (ReconcileOutcome{0, 0, 0, false}));
  EXPECT_EQ(meta(kCursorRowid), "0");
  // Row 0 names no message, so the leftover identity is removed too.
  EXPECT_EQ(meta(kCursorMsgId), std::nullopt);

  add("new1", "what now?");
  EXPECT_EQ(pass().value(), (ReconcileOutcome{1, 0, 1, false}));
  EXPECT_EQ(inbox(name("new1")), "queued");
  EXPECT_EQ(inbox(name("new1"), "account_id"), "main");
  EXPECT_EQ(inbox(name("new1"), "ingested_at"), std::to_string(kNow));
  // The message is a minute older than kNow, which is 22:13:20 UTC, hence 22:12:20 here.
  EXPECT_EQ(inbox(name("new1"), "payload"),
            R"({"Chat":"15551234567@s.whatsapp.net","ID":"new1",)"
            R"("SenderJID":"15551234567@s.whatsapp.net","Timestamp":"2023-11-14T22:12:20+00:00",)"
            R"("FromMe":true,"Text":"what now?","Media":null,"ChatName":""})");
}

TEST_F(WaReconcile, CopiesOnlyFreshOwnPromptsOfTheOwnChat) {
  ASSERT_TRUE(pass().has_value());  // seeds at 0
  add("ok");
  // Seven hours old, and counted as stale; the default age of a minute is fresh.
  add("stale", "old", kNow - 7 * 3600);
  add("blank", "  ");
  add("other", "x", kNow, "chat_jid = '15550000000@s.whatsapp.net'");
  add("theirs", "x", kNow, "from_me = 0");
  add("revoked", "x", kNow, "revoked = 1");
  add("deleted", "x", kNow, "deleted_at = 5");
  add("hidden", "x", kNow, "deleted_for_me = 1");
  add("purged", "x", kNow, "payload_purged_at = 5");
  // Media makes a prompt even without text. The missing sender is filled with the owner's
  // identity, as checked below.
  add("voice", "", kNow,
      "media_type = 'ptt', mime_type = 'audio/ogg', file_length = 4000, sender_jid = NULL");
  // Of ten rows two are queued and one is stale; the other seven appear in neither count. The
  // cursor still moves past all ten.
  EXPECT_EQ(pass().value(), (ReconcileOutcome{2, 1, 10, false}));
  EXPECT_EQ(inbox_rows(), 2);
  EXPECT_EQ(inbox(name("ok")), "queued");
  auto voice = parse_payload(inbox(name("voice"), "payload"));
  ASSERT_TRUE(voice.has_value());
  const auto& m = std::get<WacliMessage>(*voice);
  EXPECT_EQ(m.sender_jid, kOwner);
  EXPECT_EQ(m.media, (WacliMedia{"ptt", "", "", "audio/ogg", 4000}));
  // Nothing is offered again, the stale message included.
  EXPECT_EQ(pass().value(), (ReconcileOutcome{0, 0, 10, false}));
}

TEST_F(WaReconcile, AMessageTheWebhookQueuedIsNotCountedAgain) {
  ASSERT_TRUE(pass().has_value());
  add("both");
  add("only-here");
  auto m = prompt("both");
  // Stands in for the webhook's row: same name, but an ingestion time of 1 that shows whether the
  // pass overwrites it.
  ASSERT_TRUE(ledger()
                  .insert_inbox_with_status(
                      {name("both"), "main", std::string(kOwner), write_payload(m), 1}, "queued",
                      std::nullopt)
                  .value());
  EXPECT_EQ(pass().value(), (ReconcileOutcome{1, 0, 2, false}));
  EXPECT_EQ(inbox(name("both"), "ingested_at"), "1");
}

TEST_F(WaReconcile, LongBacklogsAreCopiedInBatches) {
  ASSERT_TRUE(pass().has_value());
  ASSERT_TRUE(wacli.execute("BEGIN").has_value());
  for (int i = 0; i < 1200; ++i) add("m" + std::to_string(i));
  // The rows must be committed before the pass, since another connection cannot see an open
  // transaction.
  ASSERT_TRUE(wacli.execute("COMMIT").has_value());
  EXPECT_EQ(pass().value(), (ReconcileOutcome{1200, 0, 1200, false}));
  EXPECT_EQ(meta(kCursorMsgId), "m1199");
  EXPECT_EQ(inbox(name("m0")), "queued");
  EXPECT_EQ(inbox(name("m1199")), "queued");
}

TEST_F(WaReconcile, AReplacedStoreResetsTheCursorWithoutReplay) {
  add("a");
  add("b");
  add("c");
  ASSERT_TRUE(pass().has_value());  // cursor 3 at "c"

  // A shorter store: the cursor lies beyond its end.
  ASSERT_TRUE(wacli.execute("DELETE FROM messages WHERE rowid > 1").has_value());
  // Rows 2 and 3 are gone, so the cursor falls from 3 to row 1 and the pass reports a reset.
  EXPECT_EQ(pass().value(), (ReconcileOutcome{0, 0, 1, true}));
  EXPECT_EQ(meta(kCursorMsgId), "a");

  // Another message at the cursor's row.
  ASSERT_TRUE(wacli.execute("UPDATE messages SET msg_id = 'z' WHERE rowid = 1").has_value());
  add("after");
  // Row 1 now holds "z" where the cursor remembers "a". The new cursor goes to the end, row 2, so
  // "after" is skipped as well.
  EXPECT_EQ(pass().value(), (ReconcileOutcome{0, 0, 2, true}));
  EXPECT_EQ(inbox_rows(), 0);
}

TEST_F(WaReconcile, BadCursorsAndMissingDatabasesFailThePass) {
  ASSERT_TRUE(pass().has_value());
  ASSERT_TRUE(
      store()
          .connection()
          ->with([](base::sqlite::Connection& c) {
            return c
                .execute(
                    "UPDATE whatsapp_meta SET value = 'x1' WHERE key = 'reconcile_cursor_rowid'")
                .has_value();
          })
          .value());
  // An unreadable cursor is an error, not a reason to seed again.
  EXPECT_EQ(pass().error(), "invalid digit found in string");
  // The broken cursor is still stored here and in the next check, yet other errors come back: the
  // database is opened and the time checked before the cursor is parsed.
  EXPECT_EQ(reconciler
                .pass_blocking(dir / "none" / "wacli.db",
                               base::time::SystemTime(std::chrono::seconds(kNow)))
                .error(),
            "unable to open database file");
  EXPECT_EQ(pass(-1).error(), "second time provided was later than self");
  EXPECT_EQ(seed_cursor(store(), 4, std::nullopt).error(),
            "a positive cursor requires a message identity");
  EXPECT_EQ(seed_cursor(store(), -1, "x").error(), "a positive cursor requires a message identity");
}

}  // namespace
}  // namespace taluvo::channel_whatsapp
