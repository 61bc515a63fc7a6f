/*
 * Runs the ledger against real SQLite files in temporary directories, covering policies, canonical
 * text, the writer thread, chain checks, pruning, erasure and the event sink. Chained tests push
 * events through a real writer on its own connection, drop the sender, join the thread, and only
 * then read the results over the fixture's connection. Many of them go on to damage or delete rows
 * with plain SQL and check which chain entry is reported or how links are repaired. Row ids start
 * at 1 in each table of a fresh database, and the expected ids depend on the order in which events
 * are sent.
 */
#include "taluvo/observability/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "taluvo/base/crypto.hpp"
#include "taluvo/observability/parquet_export.hpp"
#include "taluvo/observability/writer.hpp"
#include "taluvo/testing/run.hpp"
#include "test_support.hpp"

namespace taluvo::observability {
namespace {

using namespace testing;

class Ledger : public ::testing::Test {
 protected:
  // Member order matters: the path is built from dir and conn opens that path. Destruction runs in
  // reverse, so the connection closes before the directory object goes away.
  TempDir dir;
  std::filesystem::path db_path = dir.path() / "data" / "observability.db";
  sqlite::Connection conn = open_ledger(db_path);

  // Writes events through the real writer thread with hash chaining on.
  void write_chained(const std::vector<ObservabilityEvent>& events) {
    // Must come before the first event is sent: the seeded SOC_2 policy asks for hash_chain, and
    // the writer looks the mode up when that event arrives.
    ASSERT_TRUE(update_compliance_framework(conn, "SOC_2", true).has_value());
    auto writer_conn = open_ledger(db_path);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The flag can start as false because the last argument makes the writer set it itself before
    // its first receive.
    auto [tx, handle] = spawn_writer_thread(std::move(writer_conn), flag, true);
    for (const auto& e : events) ASSERT_TRUE(tx.try_send(e).has_value());
    // Drops the only sender, which ends the writer's receive loop once the queue is empty. Without
    // this the thread would keep waiting and the join would time out.
    tx = EventSender();
    ASSERT_TRUE(handle.join_for(std::chrono::seconds(10)));
  }

  // Gives a time relative to now, such as '-181 days', in the same 23-character layout as now_utc,
  // so the two compare as text in time order. SQLite returns NULL for a modifier it cannot parse,
  // and the dereference relies on a valid one.
  std::string sqlite_time(const std::string& modifier) {
    return *text(conn, "SELECT strftime('%Y-%m-%d %H:%M:%f', 'now', '" + modifier + "')");
  }

  // A failed verification call is recorded as a test failure and yields a default report, so
  // callers can go on to read its fields.
  ChainReport verify() {
    auto r = verify_chain(conn);
    EXPECT_TRUE(r.has_value());
    return r.value_or(ChainReport{});
  }
};

TEST_F(Ledger, OpenSeedsPoliciesOnceAndKeepsUserChoices) {
  // A row under the spelling with spaces, enabled and with 9999 days, must be gone after the
  // reopen, while the choice made below on the underscore name must survive the seeding.
  exec(conn, "INSERT INTO compliance_policy VALUES ('EU AI Act', 1, 9999, 'raw', 'hash_chain')");
  ASSERT_TRUE(update_compliance_framework(conn, "EU_AI_Act", false).has_value());
  conn = open_ledger(db_path);
  auto policies = get_all_compliance_policies(conn);
  ASSERT_TRUE(policies.has_value());
  std::vector<CompliancePolicy> want{{"EU_AI_Act", false, 180, "raw", "append_only"},
                                     {"GDPR", false, 30, "pseudonymize", "append_only"},
                                     {"ISO_27001", false, 365, "raw", "append_only"},
                                     {"SOC_2", false, 365, "raw", "hash_chain"},
                                     {"HIPAA", false, 2190, "pseudonymize", "append_only"}};
  EXPECT_EQ(*policies, want);

  struct stat st {};
  ASSERT_EQ(::stat(db_path.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. The database is readable and writable by its
  // owner alone, and its directory is likewise closed to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(db_path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Ledger, EffectiveSettingsFollowEnabledPolicies) {
  struct Case {
    std::vector<std::string> enabled;
    std::string extra_sql;
    std::uint32_t retention;
    std::string pii;
    std::string integrity;
  };
  // The longest retention among enabled policies wins: EU_AI_Act with 180 days and SOC_2 with 365
  // give 365. One enabled policy asking for pseudonymize or hash_chain is enough to select it, and
  // with none enabled retention falls to 7 days. Stored values are clamped to the unsigned 32-bit
  // range from 1 up, so -4 becomes 1 and 99999999999 becomes 4294967295.
  std::vector<Case> cases{
      {{"EU_AI_Act"}, "", 180, "raw", "append_only"},
      {{}, "", 7, "raw", "append_only"},
      {{"EU_AI_Act", "SOC_2"}, "", 365, "raw", "hash_chain"},
      {{"EU_AI_Act", "HIPAA"}, "", 2190, "pseudonymize", "append_only"},
      {{"GDPR"},
       "UPDATE compliance_policy SET retention_days = -4 WHERE framework = 'GDPR'",
       1,
       "pseudonymize",
       "append_only"},
      {{"GDPR"},
       "UPDATE compliance_policy SET retention_days = 99999999999 WHERE framework = 'GDPR'",
       4294967295u,
       "pseudonymize",
       "append_only"},
  };
  for (const auto& c : cases) {
    // The cases share one database, so each starts with everything disabled; otherwise policies
    // enabled by an earlier case would raise the later results.
    exec(conn, "UPDATE compliance_policy SET enabled = 0");
    for (const auto& f : c.enabled)
      ASSERT_TRUE(update_compliance_framework(conn, f, true).has_value());
    if (!c.extra_sql.empty()) exec(conn, c.extra_sql);
    EXPECT_EQ(get_effective_retention_days(conn).value(), c.retention);
    EXPECT_EQ(get_effective_pii_mode(conn).value(), c.pii);
    EXPECT_EQ(get_effective_integrity_mode(conn).value(), c.integrity);
  }
  // Framework names match by exact case, so the lower-case form is an error and not a silent
  // update of no rows.
  auto missing = update_compliance_framework(conn, "soc_2", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "compliance framework 'soc_2' not found");
}

TEST(LedgerOpen, UncreatableParentFailsWithDirectoryText) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever rights the test runs with.
  auto blocker = dir.path() / "file";
  { std::ofstream(blocker) << "x"; }
  auto r = open_observability_db(blocker / "sub" / "observability.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to create observability.db directory: ")) << r.error();
}

TEST(CanonicalJson, MembersSortedAbsentFieldsLeftOut) {
  InferenceEvent minimal;
  minimal.timestamp = "2026-01-02 03:04:05.678";
  minimal.silo_name = "a\"b\\c\n\x01/\x7f";
  EXPECT_EQ(canonical_json(minimal, "inference_events", 7),
            "{\"event_id\":7,\"silo_name\":\"a\\\"b\\\\c\\n\\u0001/\x7f\",\"table_name\":"
            "\"inference_events\",\"timestamp\":\"2026-01-02 03:04:05.678\"}");

  struct Cpu {
    float value;
    std::string json;
  };
  // The float is widened to double before printing, so 12.3f shows the digits of its nearest
  // float. Whole values keep ".0", and exponents carry no plus sign: 18014398509481984 becomes
  // 1.8014398509481984e16. Another spelling of the same number would change the row hash.
  std::vector<Cpu> cpus{{12.3f, "12.300000190734863"},
                        {12.5f, "12.5"},
                        {3.0f, "3.0"},
                        {1e-7f, "1.0000000116860974e-7"},
                        {0.0f, "0.0"},
                        {-2.5f, "-2.5"},
                        {18014398509481984.0f, "1.8014398509481984e16"},
                        {100000.0f, "100000.0"}};
  for (const auto& c : cpus) {
    SystemSnapshotEvent s{"t", c.value, 1, 2};
    EXPECT_EQ(
        canonical_json(s, "system_snapshots", 1),
        "{\"active_silos\":2,\"cpu_pct\":" + c.json +
            ",\"event_id\":1,\"ram_mb\":1,\"table_name\":\"system_snapshots\",\"timestamp\":\"t\"}")
        << c.value;
  }
  // A sample that is not finite is hashed as the integer 0.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    // JSON has no form for NaN or infinity. The bare 0 also differs from the "0.0" of a real zero
    // reading, so the two hash differently.
    SystemSnapshotEvent s{"t", bad, 1, 2};
    EXPECT_EQ(canonical_json(s, "system_snapshots", 1),
              "{\"active_silos\":2,\"cpu_pct\":0,\"event_id\":1,\"ram_mb\":1,\"table_name\":"
              "\"system_snapshots\",\"timestamp\":\"t\"}")
        << bad;
  }
}

TEST(TextHelpers, RedactTruncateNow) {
  struct Case {
    std::string in, out;
  };
  // Keywords match in either case, and only the matched part is replaced: "access_token: xyz"
  // keeps its "access_" prefix. A key starting with sk- needs enough characters after it, so
  // "sk-short" stays while the twelve-character one goes.
  std::vector<Case> cases{
      {"use token=abc123 now", "use [REDACTED] now"},
      {"access_token: xyz", "access_[REDACTED]"},
      {"nothing here", "nothing here"},
      {"BEARER qwerty and more", "[REDACTED] and more"},
      {"key sk-abcdEFGH1234 end", "key [REDACTED] end"},
      {"AKIAABCDEFGHIJKL", "[REDACTED]"},
      {"sk-short", "sk-short"},
      {"Password = hunter2", "[REDACTED]"},
      // Unicode white space separates like ASCII's: no-break, em, ideographic, next line.
      {"Bearer\u00a0abc123 rest", "[REDACTED] rest"},
      {"auth: bearer\u2003abc123", "auth: [REDACTED]"},
      {"token =\u3000abc123", "[REDACTED]"},
      {"Bearer\u0085abc123", "[REDACTED]"},
      {"Bearer\vabc123", "[REDACTED]"},
      {"Bearer abc123\u00a0next", "[REDACTED]\u00a0next"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;

  // The limit counts bytes. The accented letter takes bytes 2 and 3, so a limit of 2 would split
  // it, and the cut moves back to leave just "a".
  EXPECT_EQ(truncate_to("a\xc3\xa9z", 2), "a");
  EXPECT_EQ(truncate_to("abc", 5), "abc");
  EXPECT_EQ(truncate_to("abc", 0), "");
  auto now = now_utc();
  // Ten characters of date, a space, eight of time, a dot and three digits of milliseconds make
  // 23, which puts the space at index 10 and the dot at index 19.
  EXPECT_EQ(now.size(), 23u);
  EXPECT_EQ(now[10], ' ');
  EXPECT_EQ(now[19], '.');
}

TEST_F(Ledger, PlainWritesLeaveChainEmpty) {
  auto writer_conn = open_ledger(db_path);
  // The mode is looked up here too, but no seeded policy that is enabled by default asks for
  // hash_chain, so the writer takes the plain insert path.
  auto [tx, handle] =
      spawn_writer_thread(std::move(writer_conn), std::make_shared<std::atomic<bool>>(false), true);
  ASSERT_TRUE(tx.try_send(inference(now_utc())).has_value());
  tx = EventSender();
  ASSERT_TRUE(handle.join_for(std::chrono::seconds(10)));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM inference_events"), 1);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM integrity_chain"), 0);
}

TEST_F(Ledger, WriterPrunesOncePerIntervalOfItsClock) {
  // Time moves only when the test advances it, so the six-hour interval can be crossed without
  // waiting.
  auto clock = std::make_shared<base::time::ManualClock>();
  WriterOptions options;
  options.prune_interval = std::chrono::hours(6);
  options.clock = clock;
  auto [tx, handle] = spawn_writer_thread(
      open_ledger(db_path), std::make_shared<std::atomic<bool>>(false), true, options);
  auto rows = [&] { return scalar(conn, "SELECT COUNT(*) FROM inference_events"); };
  // Long past every retention, but the interval has not passed yet: kept.
  ASSERT_TRUE(tx.try_send(inference(sqlite_time("-400 days"))).has_value());
  // Seeing the row proves that the writer has already read its starting time. Advancing sooner
  // could fold the six hours into that start, and then no prune would follow.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return rows() == 1; }));
  // Advancing by exactly the interval is enough, since the writer compares with >=.
  clock->advance(std::chrono::hours(6));
  ASSERT_TRUE(tx.try_send(inference(now_utc())).has_value());
  tx = EventSender();
  ASSERT_TRUE(handle.join_for(std::chrono::seconds(10)));
  EXPECT_EQ(rows(), 1);  // the old row went with the prune after the new one was written
}

TEST_F(Ledger, ChainedWritesLinkAndVerify) {
  // The ram_mb values 5 and 6 differ so that the loop below can find each snapshot's row by that
  // column.
  SystemSnapshotEvent nan_cpu{now_utc(), std::numeric_limits<float>::quiet_NaN(), 5, 1};
  SystemSnapshotEvent inf_cpu{now_utc(), std::numeric_limits<float>::infinity(), 6, 1};
  write_chained({inference(now_utc(), "actor-1"), inference(now_utc(), "actor-1"),
                 ToolExecutionEvent{now_utc(), "s1", "alpha", "shell", "{\"a\":1}", "ok", 0, 12},
                 nan_cpu, inf_cpu});
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM integrity_chain"), 5);
  // The samples are bound as they are (SQLite stores the NaN as NULL, keeps the infinity), and
  // an outside verifier hashing the canonical text with "cpu_pct":0 gets the stored hashes.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM system_snapshots WHERE cpu_pct IS NULL"), 1);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM system_snapshots WHERE cpu_pct > 1e308"), 1);
  for (const auto* e : {&nan_cpu, &inf_cpu}) {
    auto id =
        scalar(conn, "SELECT id FROM system_snapshots WHERE ram_mb = " + std::to_string(e->ram_mb));
    // The text is built by hand rather than with canonical_json, so an error shared by the writer
    // and that function cannot hide here.
    const std::string canonical =
        "{\"active_silos\":1,\"cpu_pct\":0,\"event_id\":" + std::to_string(id) +
        ",\"ram_mb\":" + std::to_string(e->ram_mb) +
        ",\"table_name\":\"system_snapshots\",\"timestamp\":\"" + e->timestamp + "\"}";
    EXPECT_EQ(text(conn, "SELECT row_hash FROM integrity_chain WHERE event_id = " +
                             std::to_string(id) + " AND table_name = 'system_snapshots'"),
              taluvo::base::crypto::sha256_hex(canonical));
  }
  // The first entry has no predecessor, so its link is NULL and text returns no value.
  EXPECT_FALSE(text(conn, "SELECT prev_hash FROM integrity_chain WHERE id = 1").has_value());
  // Five entries with consecutive ids form four neighbouring pairs, and each later entry must
  // carry the hash of the one before.
  EXPECT_EQ(
      scalar(conn,
             "SELECT COUNT(*) FROM integrity_chain a JOIN integrity_chain b ON b.id = a.id + 1 "
             "WHERE b.prev_hash = a.row_hash"),
      4);
  // Two identical events differ by their event id.
  EXPECT_NE(text(conn, "SELECT row_hash FROM integrity_chain WHERE id = 1"),
            text(conn, "SELECT row_hash FROM integrity_chain WHERE id = 2"));
  EXPECT_EQ(inference_row_hash(conn, 1).value(),
            text(conn, "SELECT row_hash FROM integrity_chain WHERE id = 1"));
  auto report = verify();
  EXPECT_TRUE(report.ok()) << report.first_break->to_string();
  EXPECT_EQ(report.checked, 5u);

  auto none = inference_row_hash(conn, 99);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "Database error: Query returned no rows");
}

TEST_F(Ledger, VerificationNamesTheFirstTamperedRow) {
  // The three inference events become chain entries 1 to 3. The tool event is row 1 of its own
  // table but entry 4 of the chain, which is why tampering with tool row 1 is expected at chain id
  // 4.
  write_chained({inference(now_utc()), inference(now_utc()), inference(now_utc()),
                 ToolExecutionEvent{now_utc(), std::nullopt, "alpha", "grep", std::nullopt,
                                    std::nullopt, std::nullopt, 3}});
  struct Case {
    std::string tamper;
    ChainBreak::Kind kind;
    std::int64_t chain_id;
  };
  // Each kind of break is reached by its own route: changed content fails the hash, a changed
  // prev_hash fails the link, and a deleted event leaves its entry without a row. SQLite lets
  // 'twelve' be stored in a numeric column, so that row can no longer be read as an event.
  std::vector<Case> cases{
      {"UPDATE inference_events SET prompt_text = 'edited' WHERE id = 2", ChainBreak::Kind::RowHash,
       2},
      {"UPDATE inference_events SET actor_id = 'someone' WHERE id = 3", ChainBreak::Kind::RowHash,
       3},
      {"UPDATE tool_events SET execution_ms = 4 WHERE id = 1", ChainBreak::Kind::RowHash, 4},
      {"UPDATE integrity_chain SET prev_hash = 'x' WHERE id = 3", ChainBreak::Kind::Link, 3},
      {"DELETE FROM inference_events WHERE id = 1", ChainBreak::Kind::MissingRow, 1},
      {"UPDATE inference_events SET input_tokens = 'twelve' WHERE id = 2",
       ChainBreak::Kind::Unreadable, 2},
  };
  for (const auto& c : cases) {
    // verify runs on the same connection and so sees the uncommitted change. ROLLBACK TO undoes it
    // but leaves the savepoint open, so RELEASE must follow before the next case.
    exec(conn, "SAVEPOINT tamper");
    exec(conn, c.tamper);
    auto report = verify();
    ASSERT_TRUE(report.first_break.has_value()) << c.tamper;
    EXPECT_EQ(report.first_break->kind, c.kind) << c.tamper;
    EXPECT_EQ(report.first_break->chain_id, c.chain_id) << c.tamper;
    exec(conn, "ROLLBACK TO tamper; RELEASE tamper");
  }
  // Confirms that the rollbacks restored the chain, so no case was reporting damage left by an
  // earlier one.
  EXPECT_TRUE(verify().ok());
}

TEST_F(Ledger, RelinkRepairsGapsButNotTampering) {
  write_chained({inference(now_utc()), inference(now_utc()), inference(now_utc()),
                 inference(now_utc()), inference(now_utc())});
  // An empty list of removed entries is accepted as a success.
  EXPECT_TRUE(relink_chain(conn, {}).has_value());
  exec(conn,
       "DELETE FROM integrity_chain WHERE id IN (1, 3); DELETE FROM inference_events WHERE id IN "
       "(1, 3)");
  // Entry 5 follows entry 4, which was not removed, so relinking has no reason to touch it. If it
  // rewrote this link, it would hide the alteration.
  exec(conn, "UPDATE integrity_chain SET prev_hash = 'altered' WHERE id = 5");
  ASSERT_TRUE(relink_chain(conn, {1, 3}).has_value());
  // Entry 2 lost its only predecessor and becomes the head with a NULL link; entry 4 lost entry 3
  // and now points to entry 2.
  EXPECT_FALSE(text(conn, "SELECT prev_hash FROM integrity_chain WHERE id = 2").has_value());
  EXPECT_EQ(text(conn, "SELECT prev_hash FROM integrity_chain WHERE id = 4"),
            text(conn, "SELECT row_hash FROM integrity_chain WHERE id = 2"));
  EXPECT_EQ(text(conn, "SELECT prev_hash FROM integrity_chain WHERE id = 5"), "altered");
  // The working table must be gone from the connection once relinking has finished.
  EXPECT_EQ(
      scalar(conn, "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = '_pruned_chain_ids'"), 0);
  auto report = verify();
  ASSERT_TRUE(report.first_break.has_value());
  EXPECT_EQ(report.first_break->chain_id, 5);
}

// A removed run of consecutive entries, given in any order and with repeats, relinks the entry
// after it to the one before it; entries next to nothing removed keep their links.
TEST_F(Ledger, RelinkBridgesRemovedRuns) {
  std::vector<ObservabilityEvent> events;
  for (int i = 0; i < 8; ++i) events.push_back(inference(now_utc()));
  write_chained(events);
  exec(conn,
       "DELETE FROM integrity_chain WHERE id IN (2, 3, 4, 7); DELETE FROM inference_events WHERE "
       "id IN (2, 3, 4, 7)");
  // The list is unsorted and names 2 twice. Entries 2 to 4 form one run, so 5 links to 1; entry 7
  // is a run of its own, so 8 links to 6.
  ASSERT_TRUE(relink_chain(conn, {4, 2, 7, 3, 2}).has_value());
  EXPECT_EQ(text(conn, "SELECT prev_hash FROM integrity_chain WHERE id = 5"),
            text(conn, "SELECT row_hash FROM integrity_chain WHERE id = 1"));
  EXPECT_EQ(text(conn, "SELECT prev_hash FROM integrity_chain WHERE id = 8"),
            text(conn, "SELECT row_hash FROM integrity_chain WHERE id = 6"));
  EXPECT_TRUE(verify().ok());
}

TEST_F(Ledger, RetentionPruneKeepsChainVerifiable) {
  // The ages sit one day either side of the 180-day limit: two events at 181 days must go, and the
  // one at 179 must stay.
  write_chained({inference(sqlite_time("-181 days")), inference(sqlite_time("-181 days")),
                 inference(sqlite_time("-179 days")), inference(now_utc())});
  ASSERT_TRUE(update_compliance_framework(conn, "SOC_2", false).has_value());  // back to 180 days
  // Unchained rows of the other tables go as well.
  ASSERT_TRUE(
      insert_event(conn, SystemSnapshotEvent{sqlite_time("-200 days"), 1.0f, 1, 1}).has_value());
  ASSERT_TRUE(
      insert_event(conn, ToolExecutionEvent{sqlite_time("-179 days"), {}, "a", "t", {}, {}, {}, 1})
          .has_value());
  auto removed = prune_by_policy(conn);
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  // Two inference rows and the 200-day snapshot. The count covers event rows from all tables and
  // leaves out the chain entries removed with them.
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM inference_events"), 2);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_events"), 1);
  // The oldest surviving entry becomes the head of the chain, so its link to a pruned entry must
  // have been cleared.
  EXPECT_FALSE(text(conn, "SELECT prev_hash FROM integrity_chain ORDER BY id LIMIT 1").has_value());
  EXPECT_TRUE(verify().ok());
  EXPECT_EQ(prune_by_policy(conn).value(), 0u);

  // A T/Z timestamp on the cut-off date counts as newer than the cut-off.
  std::string day = sqlite_time("-181 days").substr(0, 10);
  ASSERT_TRUE(insert_event(conn, inference(day + "T23:59:59.000Z")).has_value());
  // With no policy enabled the 7-day fallback applies, which brings the 179-day rows within reach
  // of the next prune.
  exec(conn, "UPDATE compliance_policy SET enabled = 0");
  EXPECT_EQ(prune_by_policy(conn).value(), 3u);  // 7 days now: the T row and both -179 day rows
}

TEST_F(Ledger, FailedPruneChangesNothing) {
  write_chained({inference(sqlite_time("-400 days")), inference(now_utc())});
  auto other = open_ledger(db_path);
  // BEGIN IMMEDIATE takes the write lock at once and holds it, so the prune on the other
  // connection cannot write.
  exec(other, "BEGIN IMMEDIATE");
  // Shortens the wait for the lock to 10 milliseconds, so the prune fails quickly.
  exec(conn, "PRAGMA busy_timeout = 10");
  auto r = prune_by_policy(conn);
  ASSERT_FALSE(r.has_value());
  exec(other, "ROLLBACK");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM inference_events"), 2);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM integrity_chain"), 2);
}

// Prune, erasure and export read before they write. Beside a writer committing all along they
// wait for the write lock in turn, instead of failing because a commit landed between their
// first read and their first write.
TEST_F(Ledger, ReadThenWriteOperationsWaitForALiveWriter) {
  std::atomic<bool> stop = false;
  // The connection is opened in the capture, on the test thread, and then belongs to the writer
  // alone. Each insert outside a transaction commits by itself, which produces the steady stream
  // of commits.
  std::thread writer([&, w = open_ledger(db_path)]() mutable {
    while (!stop)
      (void)w.execute("INSERT INTO tool_events (silo_name, tool_name) VALUES ('alpha', 'tool')");
  });
  for (int round = 0; round < 10; ++round) {
    // Three old rows for alice in each round give the erasure something to rewrite and the prune
    // something to delete, so both really reach their writes.
    exec(conn,
         "INSERT INTO inference_events (timestamp, silo_name, actor_id) SELECT datetime('now', "
         "'-400 days'), 'alpha', 'alice' FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3)");
    auto erased = erase_actor(conn, "alice");
    // Failures in this loop are non-fatal on purpose of control flow: a fatal one would return
    // with the thread still joinable, and its destructor would terminate the process. The error
    // text is evaluated only on failure, so error() is not called on a success.
    EXPECT_TRUE(erased.has_value()) << "erase: " << erased.error().to_string();
    auto pruned = prune_by_policy(conn);
    EXPECT_TRUE(pruned.has_value()) << "prune: " << pruned.error().to_string();
    auto exported = parquet_export::materialize_to_parquet(conn, {dir.path() / "telemetry", true});
    EXPECT_TRUE(exported.has_value()) << "export: " << exported.error();
  }
  stop = true;
  writer.join();
}

TEST_F(Ledger, ErasureRewritesActorAndChain) {
  // The tool event is chain entry 2 but takes no inference id, so alice owns inference rows 1 to 3
  // and bob owns row 4.
  write_chained({inference(now_utc(), "alice"),
                 ToolExecutionEvent{now_utc(), {}, "alpha", "t", {}, {}, {}, 1},
                 inference(now_utc(), "alice"), inference(now_utc(), "alice"),
                 inference(now_utc(), "bob")});
  exec(conn,
       "INSERT INTO pii_mappings (actor_id, real_identity, hmac_key) VALUES ('bob', 'Bob', "
       "'k-bob')");
  auto n = erase_actor(conn, "alice");
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(*n, 3u);
  // Loads the key stored in the database, so the expected pseudonym is computed with the one the
  // erasure used.
  auto key = parquet_export::load_or_create_hmac_key(conn).value();
  EXPECT_EQ(text(conn, "SELECT actor_id FROM inference_events WHERE id = 1"),
            parquet_export::pseudonymize("alice", key));
  // The actor is part of the hashed content, so verification passes only if the erasure also
  // rewrote the row hashes and the links that follow them.
  EXPECT_TRUE(verify().ok());

  ASSERT_EQ(erase_actor(conn, "bob").value(), 1u);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pii_mappings"), 0);
  // An actor with a mapping gets a key of their own: the HMAC of the mapping's hmac_key under the
  // ledger key. The digest is passed on with an explicit length, because raw bytes may contain
  // zeros.
  auto d = base::crypto::hmac_sha256(key, "k-bob");
  EXPECT_EQ(text(conn, "SELECT actor_id FROM inference_events WHERE id = 4"),
            parquet_export::pseudonymize(
                "bob", std::string(reinterpret_cast<const char*>(d.data()), d.size())));
  EXPECT_TRUE(verify().ok());
  // No row carries the plain name any longer, so a repeated erasure succeeds and changes nothing.
  EXPECT_EQ(erase_actor(conn, "bob").value(), 0u);
}

TEST_F(Ledger, ErasureRefusesBrokenEvidence) {
  write_chained({inference(now_utc(), "carol"), inference(now_utc(), "dave")});
  struct Case {
    std::string tamper;
    std::string message;
  };
  // The second case damages the entry that belongs to dave, yet erasing carol is refused too: the
  // check covers links beyond the actor's own rows.
  std::vector<Case> cases{
      {"UPDATE inference_events SET prompt_text = 'x' WHERE id = 1",
       "integrity violation on chain entry 1 (event 1): refusing erasure to prevent evidence "
       "destruction"},
      {"UPDATE integrity_chain SET prev_hash = NULL WHERE id = 2",
       "integrity violation: chain link after entry 1 is broken (next entry 2 prev_hash=None, "
       "expected \"" +
           *text(conn, "SELECT row_hash FROM integrity_chain WHERE id = 1") +
           "\"): refusing erasure to prevent evidence destruction"},
  };
  for (const auto& c : cases) {
    exec(conn, "SAVEPOINT tamper");
    exec(conn, c.tamper);
    // Releasing the outermost savepoint commits the damage, so it is in place and no transaction
    // is open when erase_actor runs.
    exec(conn, "RELEASE tamper");
    auto r = erase_actor(conn, "carol");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(text(conn, "SELECT actor_id FROM inference_events WHERE id = 1"), "carol");
    // Both repairs run after each case. If the prompt stayed altered, the second case would stop
    // at entry 1's hash and not reach the broken link.
    exec(conn, "UPDATE inference_events SET prompt_text = 'hello' WHERE id = 1");
    exec(conn,
         "UPDATE integrity_chain SET prev_hash = (SELECT row_hash FROM integrity_chain WHERE id = "
         "1) WHERE id = 2");
  }
}

}  // namespace
}  // namespace taluvo::observability

namespace taluvo::observability {
namespace {

TEST(Sink, DropsWhenEmptyOrFullAndKeepsOrder) {
  ObservabilitySink sink;
  try_send_event(sink, SystemSnapshotEvent{"t", 0, 0, 0});  // no writer yet: dropped silently
  auto [tx, rx] = make_event_channel(kEventChannelCapacity);
  // The sink gets a copy, so the test keeps a sender of its own for reading free_slots.
  sink.set(tx);
  // One more event than the queue holds: values 0 to 1023 are queued and 1024 is dropped, so the
  // oldest events are the ones kept.
  for (int i = 0; i < 1025; ++i) try_send_event(sink, SystemSnapshotEvent{"t", 0, i, 0});
  EXPECT_EQ(tx.free_slots(), 0u);
  EXPECT_EQ(sink.send(SystemSnapshotEvent{}).error(), SendError::full);
  for (int i = 0; i < 1024; ++i) EXPECT_EQ(std::get<SystemSnapshotEvent>(*rx.try_recv()).ram_mb, i);
  EXPECT_FALSE(rx.try_recv());
  tx = EventSender();
  // The sender returned by take is a temporary that dies with this statement. As tx was cleared
  // just before, it was the last one, and recv returns empty instead of blocking.
  ASSERT_TRUE(sink.take().has_value());
  EXPECT_FALSE(rx.recv().has_value());  // every sender gone: the writer ends
}

}  // namespace
}  // namespace taluvo::observability
