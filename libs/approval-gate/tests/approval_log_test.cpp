/*
 * Checks the approval log against real SQLite files in temporary folders, from file modes and
 * schema upgrade to graduation counts, history and refused writes. Tests on the fixture get a
 * freshly opened log of their own, while the schema and folder tests open theirs by hand because
 * they prepare or break the path. Proposals come from one helper and are stored before their
 * verdicts, then read back through history or raw SQL on the log's own connection. Times are
 * passed in as plain milliseconds, so nothing here waits.
 */
#include "taluvo/approval_gate/approval_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace ag = taluvo::approval_gate;
using taluvo::testing::TempDir;

namespace {

// The id is new on every call, so two proposals with equal silo and time still make separate rows.
// The payload is left unset, which the history test relies on.
ag::ActionProposal proposal(std::string silo, std::int64_t ts_ms, std::string key = "POST /x") {
  ag::ActionProposal p;
  p.id = ag::ActionProposalId::new_v4();
  p.silo = std::move(silo);
  p.source = "mcp";
  p.domain = "web";
  p.action_key = std::move(key);
  p.action_type = "http_request";
  p.timestamp = ag::ms_to_system_time(ts_ms);
  return p;
}

struct LogFixture : ::testing::Test {
  // Declared before the log, so it is destroyed after it and the database is let go before its
  // folder.
  TempDir dir{"approval-log"};
  std::shared_ptr<ag::ApprovalLog> log = *ag::ApprovalLog::open(dir.path() / "approval-log.db");
};

TEST_F(LogFixture, DatabaseAndItsWriteAheadFilesAreOwnerOnly) {
  auto p = proposal("a", 1);
  // SQLite creates the -wal and -shm files when the database is used, and removes them when the
  // last connection closes. So the modes are read after a write and with the log still open.
  EXPECT_TRUE(log->persist_proposal_blocking(p));
  for (const char* name : {"approval-log.db", "approval-log.db-wal", "approval-log.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0) << name;
    // The mask drops the file type bits from st_mode; 0600 is read and write for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(ApprovalLogSchema, OldVerdictsTableGainsTheStopgapColumns) {
  TempDir dir{"approval-log"};
  auto path = dir.path() / "approval-log.db";
  {
    // The inner scope closes this connection before the log opens the same path.
    auto conn = *taluvo::base::sqlite::Connection::open(path);
    // Seven columns and one stored row: opening the log has to add three columns and keep the row.
    ASSERT_TRUE(conn.execute(
        "CREATE TABLE verdicts (proposal_id TEXT PRIMARY KEY, verdict TEXT NOT NULL, deny_reason "
        "TEXT, retry_hint TEXT, operator_note TEXT, resolved_at_ms INTEGER NOT NULL, resolved_by "
        "TEXT NOT NULL); INSERT INTO verdicts VALUES ('x', 'approved', NULL, NULL, NULL, 5, "
        "'api');"));
  }
  for (int round = 0; round < 2; ++round) {  // the second open finds everything in place
    auto log = ag::ApprovalLog::open(path);
    ASSERT_TRUE(log) << log.error().text;
    auto cols = (*log)->with_connection(
        [](taluvo::base::sqlite::Connection& c) { return *c.column_names("verdicts"); });
    // The order counts as well: added columns stand after the seven old ones.
    EXPECT_EQ(cols,
              (std::vector<std::string>{"proposal_id", "verdict", "deny_reason", "retry_hint",
                                        "operator_note", "resolved_at_ms", "resolved_by",
                                        "caller_kind", "stopgap_engaged_ts", "stopgap_source"}));
    // The row was written before caller_kind existed, so it reads as "unknown" and not as null.
    auto kind = (*log)->with_connection([](taluvo::base::sqlite::Connection& c) {
      auto st = *c.prepare("SELECT caller_kind FROM verdicts WHERE proposal_id = 'x'");
      EXPECT_TRUE(*st.step());
      return st.column_text(0);
    });
    EXPECT_EQ(kind, "unknown");
  }
}

TEST(ApprovalLogSchema, TablesAndIndexesAreTheDocumentedOnes) {
  TempDir dir{"approval-log"};
  auto log = *ag::ApprovalLog::open(dir.path() / "approval-log.db");
  auto names = log->with_connection([](taluvo::base::sqlite::Connection& c) {
    std::vector<std::string> out;
    // The filter drops SQLite's internal objects, such as the automatic indexes behind primary
    // keys. Sorting is by name and not by type, which is why the idx_ entries stand between two
    // tables.
    auto st = *c.prepare(
        "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY "
        "name");
    while (*st.step()) out.push_back(st.column_text(0));
    return out;
  });
  EXPECT_EQ(names, (std::vector<std::string>{
                       "table:activity", "table:graduations", "index:idx_activity_silo_ts",
                       "index:idx_proposals_silo_ts", "table:killswitch_events", "table:proposals",
                       "table:verdicts"}));
  auto journal =
      log->with_connection([](taluvo::base::sqlite::Connection& c) { return *c.journal_mode(); });
  EXPECT_EQ(journal, "wal");
}

TEST(GraduationClass, ReadPrefixesOnly) {
  // Case does not matter, but a bare verb is no prefix: "GET /v1/items" is read, while "get" and
  // "getx" are write. An empty key falls to write, the class that is harder to graduate.
  struct Case {
    std::string_view key, cls;
  } cases[] = {{"GET /v1/items", "read"},
               {"DOM.Query x", "read"},
               {"dom.querySelector", "read"},
               {"get", "write"},
               {"head", "write"},
               {"POST /v1/items", "write"},
               {"", "write"},
               {"OPTIONS /", "read"},
               {"css.getStyles", "read"},
               {"Network.getCookies", "read"},
               {"getx", "write"}};
  for (const auto& c : cases) EXPECT_EQ(ag::graduation_class_for(c.key), c.cls) << c.key;
}

TEST_F(LogFixture, GraduationNeedsCountAndTimeAndNeverReturnsAfterRevocation) {
  constexpr std::int64_t hour = 3'600'000, day = 86'400'000;
  // Read keys: three approvals and an hour since the first.
  EXPECT_FALSE(*log->record_approval("GET /r", "read", 0));
  // The third approval meets the count, but 59 minutes fall short of the hour.
  EXPECT_FALSE(*log->record_approval("GET /r", "read", 10));
  EXPECT_FALSE(*log->record_approval("GET /r", "read", 59 * 60'000));
  EXPECT_FALSE(*log->is_graduated("GET /r"));
  // The limit is inclusive: exactly 3,600,000 ms after the approval at 0 is enough.
  EXPECT_TRUE(*log->record_approval("GET /r", "read", hour));
  EXPECT_TRUE(*log->is_graduated("GET /r"));
  // Write keys: ten approvals and a day.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(*log->record_approval("POST /w", "write", i));
  // The tenth approval came 9 ms after the first, so time was still lacking; this eleventh comes
  // exactly a day after it.
  EXPECT_TRUE(*log->record_approval("POST /w", "write", day));
  // One denial revokes for good, although approvals go on counting.
  ASSERT_TRUE(log->reset_graduation("GET /r", hour + 1));
  EXPECT_FALSE(*log->is_graduated("GET /r"));
  // These five would meet both count and time for a read key, so the revocation alone holds it
  // back.
  for (int i = 0; i < 5; ++i) (void)log->record_approval("GET /r", "read", 10 * hour + i);
  EXPECT_FALSE(*log->is_graduated("GET /r"));
  EXPECT_FALSE(*log->is_graduated("never seen"));
}

TEST_F(LogFixture, HistoryIsNewestResolvedFirstAndBypassesReadBackAsBypasses) {
  std::vector<ag::ActionProposal> ps;
  // Indexes 0 to 6 belong to silo "s", index 7 to another. Only the first five of "s" get a
  // verdict below, so 5 and 6 stay unresolved.
  for (int i = 0; i < 7; ++i) ps.push_back(proposal("s", 1000 + i));
  ps.push_back(proposal("other", 5000));
  std::vector<ag::Verdict> verdicts = {
      ag::Verdict::approved(),
      ag::Verdict::denied(ag::DenyReason::Operator, ag::RetryHint::None, "no"),
      ag::Verdict::timed_out(), ag::Verdict::bypassed(ag::StopgapSource::Env),
      ag::Verdict::approved()};
  for (const auto& p : ps) ASSERT_TRUE(log->persist_proposal_blocking(p));
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    ASSERT_TRUE(log->persist_verdict_blocking(ps[i].id, verdicts[i], "api", 1,
                                              std::string("2026-01-01T00:00:00+00:00")));
  }
  ASSERT_TRUE(log->persist_verdict_blocking(ps[7].id, ag::Verdict::approved(), "api", 1, {}));
  // With a limit of 3 the entries are proposals 4, 3 and 2, whose verdicts are approved, bypassed
  // and timed out.
  auto h = *log->history("s", 3);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].proposal.id, ps[4].id);
  EXPECT_EQ(h[1].verdict, ag::Verdict::bypassed(ag::StopgapSource::Env));
  EXPECT_EQ(h[2].verdict, ag::Verdict::timed_out());
  auto all = *log->history("s", 10);
  // Five and not eight: the two unresolved proposals and the one from the other silo are left out.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].verdict, verdicts[1]);
  EXPECT_EQ(all[3].resolved_by, "api");
  EXPECT_FALSE(all[3].proposal.context_payload);
}

TEST_F(LogFixture, SecondVerdictReplacesTheFirst) {
  auto p = proposal("s", 1);
  ASSERT_TRUE(log->persist_proposal_blocking(p));
  ASSERT_TRUE(log->persist_verdict_blocking(p.id, ag::Verdict::timed_out(), "timeout", 1, {}));
  ASSERT_TRUE(log->persist_verdict_blocking(p.id, ag::Verdict::approved(), "api", 2, {}));
  auto h = *log->history("s", 10);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].verdict, ag::Verdict::approved());
}

TEST(ApprovalLogCanary, FolderThatTakesNoFilesRefusesEveryVerdict) {
  // A folder that is gone refuses new files for root too.
  TempDir dir{"approval-log"};
  // Nothing here creates this subfolder, so opening the log has to.
  auto db_dir = dir.path() / "db";
  auto log = *ag::ApprovalLog::open(db_dir / "approval-log.db");
  auto p = proposal("s", 1);
  ASSERT_TRUE(log->persist_proposal_blocking(p));
  // On POSIX the open connection can go on using deleted files, so a write through it might still
  // succeed. The refusal must therefore come from trying the folder itself.
  std::filesystem::remove_all(db_dir);
  auto v = log->persist_verdict_blocking(p.id, ag::Verdict::approved(), "api", 1, {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text,
            "audit-log directory not writable: No such file or directory (os error 2)");
  // The open connection still answers queries, and the refused verdict left no entry behind.
  EXPECT_TRUE(log->history("s", 10)->empty());
}

}  // namespace
