// Exports large enough to take the bulk delete, which drops a table's indexes for the delete
// and builds them again, and empties a table without triggers at once after setting its kept
// rows aside: the rows kept, the indexes and the chain must come out as a row-by-row delete
// leaves them, and a failure must leave everything as it was.

#include "taluvo/observability/parquet_export.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "test_support.hpp"

namespace taluvo::observability::parquet_export {
namespace {

using namespace observability::testing;

constexpr int kOld = 12000;  // exported
constexpr int kNew = 3000;   // kept

class BulkExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Old rows on one day, recent ones after them, each with a linked chain entry.
    exec(conn,
         fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                     "INSERT INTO tool_events (timestamp, session_id, silo_name, tool_name, "
                     "execution_ms) SELECT CASE WHEN i <= {} THEN '2026-01-01 00:00:00.000' ELSE "
                     "strftime('%Y-%m-%d %H:%M:%f', 'now') END, 's' || (i % 7), 'alpha', 'tool', i "
                     "FROM n",
                     kOld + kNew, kOld));
    exec(conn,
         "INSERT INTO integrity_chain (event_id, table_name, row_hash, prev_hash) SELECT id, "
         "'tool_events', 'h' || id, CASE WHEN id > 1 THEN 'h' || (id - 1) END FROM tool_events");
    ASSERT_TRUE(ensure_export_schema(conn).has_value());  // its paging indexes count too
    indexes_before = index_sql();
  }

  std::string index_sql() {
    std::string all;
    auto stmt = conn.prepare(
        "SELECT name || ': ' || sql FROM sqlite_schema WHERE type = 'index' AND tbl_name IN "
        "('tool_events', 'integrity_chain') ORDER BY name");
    while (stmt && stmt->step().value_or(false)) all += stmt->column_text(0) + "\n";
    return all;
  }
  std::size_t files() {
    std::size_t n = 0;
    if (std::filesystem::exists(out_dir))
      for (auto& e : std::filesystem::recursive_directory_iterator(out_dir))
        n += e.is_regular_file();
    return n;
  }

  TempDir dir;
  std::filesystem::path out_dir = dir.path() / "telemetry";
  sqlite::Connection conn = open_ledger(dir.path() / "observability.db");
  std::string indexes_before;
};

TEST_F(BulkExport, KeepsRecentRowsIndexesAndChain) {
  auto r = materialize_to_parquet(conn, {out_dir, false});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->tool_events, static_cast<std::uint64_t>(kOld));
  EXPECT_EQ(files(), 1u);

  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_events"), kNew);
  EXPECT_EQ(scalar(conn, "SELECT MIN(id) FROM tool_events"), kOld + 1);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM integrity_chain"), kNew);
  EXPECT_EQ(scalar(conn, "SELECT MIN(event_id) FROM integrity_chain"), kOld + 1);
  // The first entry kept lost its predecessor: the relink starts the chain there.
  EXPECT_FALSE(text(conn, "SELECT prev_hash FROM integrity_chain ORDER BY id LIMIT 1"));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM integrity_chain WHERE prev_hash IS NULL"), 1);

  // Every index is back with its definition and holds exactly the rows kept.
  EXPECT_EQ(index_sql(), indexes_before);
  EXPECT_EQ(text(conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(conn,
                   "SELECT COUNT(*) FROM tool_events INDEXED BY idx_tool_session WHERE "
                   "session_id = 's3'"),
            scalar(conn, "SELECT COUNT(*) FROM tool_events NOT INDEXED WHERE session_id = 's3'"));
  EXPECT_EQ(scalar(conn,
                   "SELECT COUNT(*) FROM integrity_chain INDEXED BY idx_chain_event WHERE "
                   "table_name = 'tool_events' AND event_id > 0"),
            kNew);
}

TEST_F(BulkExport, FailureInsideTheDeleteRestoresEverything) {
  // A delete that fails half-way, after the indexes were dropped or the tables emptied, stands
  // for any failure there. A trigger keeps its table on the row-by-row path; a view in the
  // relink's place makes the relink fail after both tables were emptied and refilled.
  struct Case {
    const char* name;
    const char* make;
    const char* undo;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"rows",
       "CREATE TRIGGER refuse AFTER DELETE ON tool_events WHEN old.id = 9000 BEGIN SELECT "
       "RAISE(ABORT, 'refused'); END",
       "DROP TRIGGER refuse", "delete from tool_events: "},
      {"chain",
       "CREATE TRIGGER refuse AFTER DELETE ON integrity_chain WHEN old.id = 9000 BEGIN SELECT "
       "RAISE(ABORT, 'refused'); END",
       "DROP TRIGGER refuse", "delete chain entries for tool_events: "},
      {"relink", "CREATE TEMP VIEW _pruned_chain_ids AS SELECT 1 AS id",
       "DROP VIEW _pruned_chain_ids", "relink integrity chain after export: "},
  };
  for (const auto& c : cases) {
    exec(conn, c.make);
    auto r = materialize_to_parquet(conn, {out_dir, false});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_events"), kOld + kNew) << c.name;
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM integrity_chain"), kOld + kNew) << c.name;
    EXPECT_EQ(index_sql(), indexes_before) << c.name;
    EXPECT_EQ(text(conn, "PRAGMA integrity_check"), "ok") << c.name;
    EXPECT_EQ(files(), 0u) << c.name;
    exec(conn, c.undo);
  }
  // Nothing was left aside by the failed runs.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_temp_schema WHERE type = 'table'"), 0);
}

TEST_F(BulkExport, EveryRowExported) {
  auto r = materialize_to_parquet(conn, {out_dir, true});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->tool_events, static_cast<std::uint64_t>(kOld + kNew));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_events"), 0);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM integrity_chain"), 0);
  EXPECT_EQ(index_sql(), indexes_before);
  EXPECT_EQ(text(conn, "PRAGMA integrity_check"), "ok");
  // New rows after an export get new ids and the chain grows again from them.
  exec(conn,
       "INSERT INTO tool_events (timestamp, silo_name, tool_name) VALUES ('2026-02-01 "
       "00:00:00.000', 'alpha', 'tool')");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_events"), 1);
}

// The rows a bulk delete keeps lie anywhere among the exported ones: before, between and after
// their runs, a few or so many that walking the table beats a seek per gap. Exactly they remain,
// unchanged, with their chain entries.
TEST(BulkExportKeeps, ExactlyTheRowsNotExportedWhereverTheyLie) {
  struct Case {
    const char* name;
    const char* kept;  // condition on the row number {0}, which is also its id
  };
  const Case cases[] = {
      {"a few runs", "{0} <= 40 OR {0} = 7000 OR {0} BETWEEN 9000 AND 9010 OR {0} > 14000"},
      {"every third row", "{0} % 3 = 0 OR {0} = 7000"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto conn = open_ledger(dir.path() / "observability.db");
    auto kept = [&](const char* column) { return fmt::format(fmt::runtime(c.kept), column); };
    // Kept rows are recent, except row 7000, whose timestamp has no date and is never exported.
    exec(conn,
         fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                     "15000) INSERT INTO tool_events (timestamp, session_id, silo_name, tool_name, "
                     "execution_ms) SELECT CASE WHEN i = 7000 THEN 'no date' WHEN {} THEN "
                     "strftime('%Y-%m-%d %H:%M:%f', 'now') ELSE '2026-01-01 00:00:00.000' END, "
                     "'s' || (i % 7), 'alpha', 'tool', i FROM n",
                     kept("i")));
    exec(conn,
         "INSERT INTO integrity_chain (event_id, table_name, row_hash) SELECT id, 'tool_events', "
         "'h' || id FROM tool_events");
    auto rows = [&](const std::string& where) {
      return text(conn,
                  "SELECT group_concat(id || '|' || timestamp || '|' || session_id || '|' "
                  "|| execution_ms, ';') FROM (SELECT * FROM tool_events WHERE " +
                      where + " ORDER BY id)");
    };
    auto chain = [&](const std::string& where) {
      return text(conn,
                  "SELECT group_concat(id || '>' || event_id, ';') FROM (SELECT * FROM "
                  "integrity_chain WHERE " +
                      where + " ORDER BY id)");
    };
    auto rows_before = rows(kept("id"));
    auto chain_before = chain(kept("event_id"));
    ASSERT_TRUE(rows_before && chain_before) << c.name;

    auto r = materialize_to_parquet(conn, {dir.path() / "telemetry", false});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(r->tool_events + scalar(conn, "SELECT COUNT(*) FROM tool_events"), 15000u) << c.name;
    EXPECT_EQ(rows("1"), rows_before) << c.name;
    EXPECT_EQ(chain("1"), chain_before) << c.name;
    EXPECT_EQ(text(conn, "PRAGMA integrity_check"), "ok") << c.name;
  }
}

// A size the format records in 32 bits must never be written wrapped: the export fails and
// deletes nothing.
TEST(ExportLimits, ASizeBeyondTheFormatsFieldsFailsTheExportAndKeepsTheRows) {
  TempDir dir;
  auto conn = open_ledger(dir.path() / "observability.db");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(insert_event(
                    conn,
                    ToolExecutionEvent{
                        "2026-01-01 10:00:00.000", {}, "a", "t", std::string(1000, 'x'), {}, {}, i})
                    .has_value());
  ParquetExportOptions options{dir.path() / "telemetry", true};
  options.writer_limits.size_field_max = 600;
  auto r = materialize_to_parquet(conn, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("write tool batch: column args_json: a page of ")) << r.error();
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_events"), 3);
  std::size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "telemetry"))
    files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

// Folders the export makes are flushed into their parents before any row is deleted.
class NewExportFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insert_event(conn, inference("2026-01-01 10:00:00.000")).has_value());
  }
  std::size_t files(const std::filesystem::path& root) {
    std::size_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) n += e.is_regular_file();
    return n;
  }
  TempDir dir;
  std::filesystem::path db_path = dir.path() / "observability.db";
  sqlite::Connection conn = open_ledger(db_path);
};

TEST_F(NewExportFolders, ANestedFolderIsMadeAndFilled) {
  auto out = dir.path() / "a" / "b" / "telemetry";
  auto r = materialize_to_parquet(conn, {out, true});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->inference_events, 1u);
  ASSERT_EQ(r->export_paths.size(), 1u);
  EXPECT_EQ(r->export_paths[0].parent_path(), out / "2026-01-01");
  EXPECT_EQ(files(out), 1u);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM inference_events"), 0);
}

// A parent that may be written but not opened: the new folder's entry in it cannot be flushed.
// Root opens any folder, so as root the export runs in a child that dropped to an unprivileged
// user; the tree is handed to that user first.
TEST_F(NewExportFolders, AParentThatCannotBeFlushedKeepsTheRows) {
  auto locked = dir.path() / "locked";
  std::filesystem::create_directory(locked);
  auto out = locked / "new" / "telemetry";
  const bool root = ::geteuid() == 0;
  if (root) {
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  }
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string said;
    if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                 ::setresuid(65534, 65534, 65534) != 0)) {
      said = "could not drop privileges";
    } else if (auto own = open_observability_db(db_path); !own) {
      said = "open: " + own.error();
    } else {
      auto r = materialize_to_parquet(*own, {out, true});
      said = r ? "exported" : r.error();
    }
    (void)!::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);

  EXPECT_EQ(said, "flush export folder " + locked.string() + ": open directory " + locked.string() +
                      ": Permission denied (os error 13)");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM inference_events"), 1);
  EXPECT_EQ(files(locked), 0u);
}

}  // namespace
}  // namespace taluvo::observability::parquet_export
