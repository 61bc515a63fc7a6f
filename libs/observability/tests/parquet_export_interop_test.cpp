// Every exported file is read back with hyparquet, a Parquet reader nobody here wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "taluvo/observability/parquet_export.hpp"
#include "taluvo/observability/writer.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/require.hpp"
#include "test_support.hpp"

namespace taluvo::observability::parquet_export {
namespace {

using namespace observability::testing;
using nlohmann::json;

std::string interop_root() {
  return taluvo::testing::source_dir() + "/tests/interop";
}

// Prints of the node script are read as one JSON document. stderr is merged into stdout, so when
// the script fails its error text breaks the parse and shows up in the message below. 64-bit
// integers arrive as decimal strings and doubles as numbers, which is why the tests compare ids
// with "1" but cpu_pct with 12.5.
json read_back(const std::filesystem::path& file) {
  std::string cmd = "node " + taluvo::testing::source_dir() +
                    "/libs/observability/tests/interop/read_parquet.mjs " + interop_root() + " " +
                    file.string() + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65536];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  auto j = json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out.substr(0, 2000);
  return j;
}

// Fixture with a fresh ledger and an export directory for each test. It stops early with a named
// requirement when the reader package is not installed.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    TALUVO_REQUIRE(std::filesystem::exists(interop_root() + "/node_modules/hyparquet"),
                   "npm package hyparquet (scripts/setup)");
  }
  // Declaration order matters: the two paths are built from dir and conn opens db_path, so each
  // member needs the ones above it. On destruction the connection goes before the directory.
  TempDir dir;
  std::filesystem::path db_path = dir.path() / "observability.db";
  std::filesystem::path out_dir = dir.path() / "telemetry";
  sqlite::Connection conn = open_ledger(db_path);

  // Lets SQLite compute the time, in UTC and in the form "YYYY-MM-DD HH:MM:SS.mmm". A modifier
  // such as "-100 days" gives a row of that age whenever the test runs.
  std::string at(const std::string& modifier) {
    return *text(conn, "SELECT strftime('%Y-%m-%d %H:%M:%f', 'now', '" + modifier + "')");
  }
  // Stores the events through the real writer thread with the SOC_2 framework switched on, so that
  // the chain can be checked afterwards. The framework goes off only after the writer has been
  // joined; the export that follows therefore runs without it.
  void chained(const std::vector<ObservabilityEvent>& events) {
    ASSERT_TRUE(update_compliance_framework(conn, "SOC_2", true).has_value());
    auto [tx, handle] =
        spawn_writer_thread(open_ledger(db_path), std::make_shared<std::atomic<bool>>(false), true);
    for (const auto& e : events) ASSERT_TRUE(tx.try_send(e).has_value());
    // Dropping the last sender lets the writer finish what is queued and end. Without this the
    // join below would time out.
    tx = EventSender();
    ASSERT_TRUE(handle.join_for(std::chrono::seconds(10)));
    ASSERT_TRUE(update_compliance_framework(conn, "SOC_2", false).has_value());
  }
  // Exports and, on failure, records the error and returns an empty summary, so the caller's own
  // checks on counts then fail as well. With all set to false only aged rows are taken.
  ParquetExportSummary run(bool all = false) {
    auto r = materialize_to_parquet(conn, {out_dir, all});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r.value_or(ParquetExportSummary{});
  }
};

TEST_F(Export, AgedRowsMoveToDailyFilesAndChainStaysValid) {
  InferenceEvent full = inference(at("-100 days"), "actor-1");
  full.session_id = "s-1";
  full.prompt_hash = "ph";
  full.response_text = "r\xc3\xa9ponse";
  full.output_tokens = -5;
  full.ttft_ms = 7;
  full.total_ms = 9;
  InferenceEvent sparse;
  sparse.timestamp = at("-100 days");
  sparse.silo_name = "beta";
  // Five of the seven events are old enough: three inference rows, one tool row and one snapshot
  // of 91 days. The inference row of now and the snapshot of one day ago stay.
  chained(
      {full, sparse, inference(at("-95 days")), inference(now_utc()),
       ToolExecutionEvent{at("-120 days"), {}, "alpha", "grep", "{\"q\":1}", std::nullopt, 2, 15},
       SystemSnapshotEvent{at("-91 days"), 12.5f, 300, 2},
       SystemSnapshotEvent{at("-1 days"), 1, 1, 1}});
  auto summary = run();
  EXPECT_EQ(summary.inference_events, 3u);
  EXPECT_EQ(summary.tool_events, 1u);
  EXPECT_EQ(summary.system_snapshots, 1u);
  // Files come in the order inference, tool, snapshot, with one file for each day. The 100-day
  // rows share one and the 95-day row has its own, so the tool file is at index 2 and the snapshot
  // file at 3.
  ASSERT_EQ(summary.export_paths.size(),
            4u);  // inference on two days, one tool file, one snapshot file

  // Left behind: the recent rows, and a chain that still verifies from a NULL start.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM inference_events"), 1);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_events"), 0);
  // Chain entries leave together with their rows; the two left belong to the recent inference row
  // and the recent snapshot.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM integrity_chain"), 2);
  auto report = verify_chain(conn);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->ok()) << report->first_break->to_string();

  const auto& first = summary.export_paths[0];
  // The directory is named after the day of the rows, not the day of the export.
  EXPECT_EQ(first.parent_path().filename().string(), at("-100 days").substr(0, 10));
  EXPECT_TRUE(first.filename().string().starts_with("inference_events_"));
  // The name carries 32 further characters between the table name and the extension.
  EXPECT_EQ(first.filename().string().size(), std::string("inference_events_.parquet").size() + 32);
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  // Exported prompts and responses are readable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto inf = read_back(first);
  std::vector<std::string> names;
  for (const auto& c : inf["schema"]) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "timestamp", "session_id", "silo_name",
                                             "event_type", "model_version", "prompt_hash",
                                             "prompt_text", "response_text", "input_tokens",
                                             "output_tokens", "ttft_ms", "total_ms", "actor_id"}));
  EXPECT_EQ(inf["schema"][0]["type"], "INT64");
  EXPECT_EQ(inf["schema"][0]["repetition"], "REQUIRED");
  EXPECT_EQ(inf["schema"][1]["logical"], "STRING");
  EXPECT_EQ(inf["schema"][2]["repetition"], "OPTIONAL");
  EXPECT_EQ(inf["num_rows"], 2);
  auto row0 = inf["rows"][0];
  // The writer stores events in the order they were sent, so the fully filled event has id 1 and
  // comes first in the file.
  EXPECT_EQ(row0["id"], "1");
  EXPECT_EQ(row0["timestamp"], full.timestamp);
  EXPECT_EQ(row0["session_id"], "s-1");
  EXPECT_EQ(row0["event_type"], "inference");
  EXPECT_EQ(row0["response_text"], "r\xc3\xa9ponse");
  EXPECT_EQ(row0["input_tokens"], "12");
  EXPECT_EQ(row0["output_tokens"], "-5");
  EXPECT_EQ(row0["actor_id"], "actor-1");  // raw mode
  auto row1 = inf["rows"][1];
  EXPECT_EQ(row1["silo_name"], "beta");
  // Fields the event never set must come back as Parquet nulls, not as empty strings or zeros.
  for (const char* k : {"session_id", "model_version", "prompt_text", "input_tokens", "actor_id"})
    EXPECT_TRUE(row1[k].is_null()) << k;

  auto tool = read_back(summary.export_paths[2]);
  EXPECT_EQ(tool["rows"][0]["tool_name"], "grep");
  EXPECT_EQ(tool["rows"][0]["args_json"], "{\"q\":1}");
  EXPECT_TRUE(tool["rows"][0]["result_summary"].is_null());
  EXPECT_EQ(tool["rows"][0]["exit_code"], "2");
  auto snap = read_back(summary.export_paths[3]);
  EXPECT_EQ(snap["schema"][2]["type"], "DOUBLE");
  // 12.5 is exact in binary, so widening the float to a double leaves it unchanged and equality is
  // a sound check.
  EXPECT_EQ(snap["rows"][0]["cpu_pct"], 12.5);
  EXPECT_EQ(snap["rows"][0]["ram_mb"], "300");
}

// With GDPR enabled the actor, prompt text and result summary are replaced by a keyed pseudonym,
// while prompt_hash and silo_name pass through. Equal input gives equal output, so rows of one
// actor can still be linked.
TEST_F(Export, PseudonymisedColumnsAreKeyedAndStable) {
  ASSERT_TRUE(update_compliance_framework(conn, "GDPR", true).has_value());
  auto a = inference(now_utc(), "actor-9");
  a.prompt_hash = "keep-me";
  ASSERT_TRUE(insert_event(conn, a).has_value());
  ASSERT_TRUE(insert_event(conn, inference(now_utc(), "actor-9")).has_value());
  ASSERT_TRUE(insert_event(conn, inference(now_utc())).has_value());
  ASSERT_TRUE(
      insert_event(conn, ToolExecutionEvent{now_utc(), {}, "a", "t", "{}", "", {}, 1}).has_value());
  auto summary = run(true);
  ASSERT_EQ(summary.export_paths.size(), 2u);
  // Loads the key that the export has just used; it is kept in the ledger, so the test can
  // recompute the expected values.
  auto key = load_or_create_hmac_key(conn).value();
  EXPECT_EQ(key.size(), 32u);
  auto rows = read_back(summary.export_paths[0])["rows"];
  EXPECT_EQ(rows[0]["actor_id"], pseudonymize("actor-9", key));
  EXPECT_EQ(rows[1]["actor_id"], rows[0]["actor_id"]);
  EXPECT_TRUE(rows[2]["actor_id"].is_null());
  EXPECT_EQ(rows[0]["prompt_hash"], "keep-me");
  EXPECT_EQ(rows[0]["prompt_text"], pseudonymize("hello", key));
  EXPECT_EQ(rows[0]["silo_name"], "alpha");
  auto tool = read_back(summary.export_paths[1])["rows"][0];
  // An empty string is a value and gets a pseudonym, whereas the missing actor above stays null.
  EXPECT_EQ(tool["result_summary"], pseudonymize("", key));

  // The same actor in a later run gets the same pseudonym.
  ASSERT_TRUE(insert_event(conn, inference(now_utc(), "actor-9")).has_value());
  // The first run removed the rows it exported, so row 0 of this file is the one inserted just
  // above. It matches because the stored key is reused and not created anew.
  auto later = run(true);
  EXPECT_EQ(read_back(later.export_paths[0])["rows"][0]["actor_id"], pseudonymize("actor-9", key));
}

TEST_F(Export, LargeDaySplitsIntoRowGroups) {
  // The last row is read into the place of the first one: its nulls and values are the other
  // way round, and its text is shorter.
  exec(conn, "BEGIN");
  // One row more than the 5000 that fit into a row group, so the file must end with a group of a
  // single row. The fixed timestamp keeps all rows in one day and thus in one file.
  for (int i = 0; i < 5001; ++i) {
    bool last = i == 5000;
    std::optional<std::string> args, result;
    (last ? result : args) =
        std::string(last ? "r" : "a long argument text, row ") + std::to_string(i);
    ASSERT_TRUE(
        insert_event(
            conn, ToolExecutionEvent{"2026-01-05 10:00:00.000", {}, "a", "t", args, result, {}, i})
            .has_value());
  }
  exec(conn, "COMMIT");
  auto summary = run(true);
  ASSERT_EQ(summary.export_paths.size(), 1u);
  EXPECT_EQ(summary.tool_events, 5001u);
  auto back = read_back(summary.export_paths[0]);
  EXPECT_EQ(back["num_rows"], 5001);
  EXPECT_EQ(back["row_groups"], json::array({5000, 1}));
  EXPECT_EQ(back["rows"][5000]["execution_ms"], "5000");
  EXPECT_EQ(back["rows"][0]["args_json"], "a long argument text, row 0");
  // Row 0 has arguments and no result, row 5000 the reverse. A value, length or null mark left
  // over from the earlier row would show up in these four checks.
  EXPECT_TRUE(back["rows"][0]["result_summary"].is_null());
  EXPECT_TRUE(back["rows"][5000]["args_json"].is_null());
  EXPECT_EQ(back["rows"][5000]["result_summary"], "r5000");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM tool_events"), 0);
}

TEST_F(Export, RowGroupsAreFlushedAtTheByteBudget) {
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(insert_event(conn, ToolExecutionEvent{"2026-01-05 10:00:00.000",
                                                      {},
                                                      "a",
                                                      "t",
                                                      std::string(1000, 'a' + i % 26),
                                                      {},
                                                      {},
                                                      i})
                    .has_value());
  ParquetExportOptions options{out_dir, true};
  // A row holds 1000 bytes of arguments plus its other columns, so three rows stay under 4000 and
  // a fourth goes over. The 20 rows therefore split long before the row count limit matters.
  options.writer_limits.row_group_bytes = 4000;
  auto summary = materialize_to_parquet(conn, options);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  ASSERT_EQ(summary->export_paths.size(), 1u);
  auto back = read_back(summary->export_paths[0]);
  ASSERT_EQ(back["num_rows"], 20);
  int in_groups = 0;
  for (const auto& g : back["row_groups"]) {
    EXPECT_LE(g.get<int>(), 3);  // about 1 KiB a row
    in_groups += g.get<int>();
  }
  // The group sizes must add up to the full count, so no row is lost or written twice where one
  // group ends and the next begins.
  EXPECT_EQ(in_groups, 20);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(back["rows"][i]["args_json"], std::string(1000, 'a' + i % 26)) << i;
}

TEST_F(Export, FailuresLeaveRowsAndNoFiles) {
  ASSERT_TRUE(insert_event(conn, inference("2026-01-01 00:00:00.000")).has_value());
  ASSERT_TRUE(insert_event(conn, inference("not a date")).has_value());
  // SQLite keeps text that is not a number even in an integer column, so this row can be inserted
  // but fails when the export reads exit_code.
  exec(conn,
       "INSERT INTO tool_events (timestamp, silo_name, tool_name, exit_code) VALUES "
       "('2026-01-01 00:00:00', 'a', 't', 'text')");
  auto r = materialize_to_parquet(conn, {out_dir, true});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("collect tool rows: ")) << r.error();
  // The inference row with a valid date could have been exported, yet it stays: a failure in one
  // table must not delete rows of another.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM inference_events"), 2);
  // Only regular files are counted, so day directories may remain after a failed run.
  std::size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(out_dir))
    files += e.is_regular_file();
  EXPECT_EQ(files, 0u);

  // With the bad row gone the same call succeeds, which shows that the failed run left nothing
  // that blocks a retry.
  exec(conn, "DELETE FROM tool_events");
  auto ok = run(true);
  EXPECT_EQ(ok.inference_events, 1u);  // the undated row is never exported
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM inference_events"), 1);
  // Only the undated row is left now. Having nothing to export is a success with no files and zero
  // counts, not an error.
  auto none = run(true);
  EXPECT_TRUE(none.export_paths.empty());
  EXPECT_EQ(none.inference_events + none.tool_events + none.system_snapshots, 0u);
}

}  // namespace
}  // namespace taluvo::observability::parquet_export
