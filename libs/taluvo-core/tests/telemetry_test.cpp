/*
 * Checks the traces database: opening it, writing through a queue, pruning old rows, and reading
 * by fixed or ad hoc queries. The fixture opens a fresh database per test; the writer tests open a
 * second connection to the same file and move it into the writer. Records go in through `try_send`
 * and are looked for through the fixture's connection, so those tests poll until a write shows.
 * Periods and time limits run on a manual clock, while row ages come from SQLite's
 * `datetime('now')`.
 */
#include "taluvo/core/records/telemetry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::core {
namespace {

namespace sqlite = base::sqlite;

// Member order matters: `dir` is taken from `tmp_`, and `conn`, declared last, is destroyed before
// the directory that holds its file.
class Traces : public ::testing::Test {
 protected:
  Traces() {
    // `nested` does not exist yet, so a successful open also proves that missing parent
    // directories are created.
    auto c = open_traces_db(dir / "nested" / "traces.db");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    conn = std::move(*c);
  }

  // A failed assertion returns from `exec` alone; the calling test runs on.
  void exec(const std::string& sql) {
    auto r = conn.execute(sql);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  std::int64_t count(const std::string& table) {
    auto rows = query_telemetry_sql(conn, "SELECT COUNT(*) AS n FROM " + table);
    return rows.value().at(0)["n"].get<std::int64_t>();
  }

  ::taluvo::testing::TempDir tmp_{"traces-test-"};
  std::filesystem::path dir = tmp_.path();
  sqlite::Connection conn;
};

TEST_F(Traces, WriterDrainsQueueThenStops) {
  auto writer_conn = open_traces_db(dir / "nested" / "traces.db");
  ASSERT_TRUE(writer_conn.has_value());
  auto writer = start_telemetry_writer(std::move(*writer_conn));
  ASSERT_TRUE(writer.try_send(ProxyTrace{"r1", "alpha", "GET", "/x", 502, 12, 8080, "upstream"}));
  ASSERT_TRUE(
      writer.try_send(FrontendError{"ui", "error", "boom", std::nullopt, "Nav", std::nullopt}));
  ASSERT_TRUE(writer.try_send(ContainerEvent{"alpha", std::nullopt, "start", "{}"}));
  ASSERT_TRUE(writer.try_send(LifecycleEvent{"alpha", "goose", "restart", R"({"count":2})"}));
  // Replacing the writer while records may still be queued must not lose them.
  writer = TelemetryWriter();
  // The lifecycle event was sent last, so once it shows, the three sent before it are expected
  // without further waiting.
  ASSERT_TRUE(::taluvo::testing::eventually([&] { return count("lifecycle_events") != 0; }));
  EXPECT_EQ(count("proxy_traces"), 1);
  EXPECT_EQ(count("frontend_errors"), 1);
  EXPECT_EQ(count("container_events"), 1);
  EXPECT_EQ(count("lifecycle_events"), 1);
  auto traces = get_proxy_traces(conn, std::nullopt, std::nullopt, std::nullopt).value();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0]["upstream_port"], 8080);
  EXPECT_EQ(traces[0]["error"], "upstream");
  // Reopening leaves rows alone.
  ASSERT_TRUE(open_traces_db(dir / "nested" / "traces.db").has_value());
  EXPECT_EQ(count("proxy_traces"), 1);
}

TEST_F(Traces, WriterPrunesOldRowsEverySixHoursOfItsClock) {
  auto clock = std::make_shared<base::time::ManualClock>();
  auto writer_conn = open_traces_db(dir / "nested" / "traces.db");
  ASSERT_TRUE(writer_conn.has_value());
  auto writer = start_telemetry_writer(std::move(*writer_conn), clock);
  auto old_row = [&] {
    exec(
        "INSERT INTO lifecycle_events (timestamp, silo_name, engine_type) VALUES "
        "(datetime('now', '-8 days'), 'old', 'goose')");
  };
  // Takes the running total of container rows, not an increment. Seeing the new row proves that
  // the writer has handled this message.
  auto send_and_wait = [&](std::int64_t expected_containers) {
    ASSERT_TRUE(writer.try_send(ContainerEvent{"alpha", std::nullopt, "start", "{}"}));
    ASSERT_TRUE(::taluvo::testing::eventually(
        [&] { return count("container_events") == expected_containers; }));
  };
  old_row();
  send_and_wait(1);
  // Stops at 21599 of the 21600 seconds; the later step of one second lands exactly on the period,
  // which must already count as due.
  clock->advance(std::chrono::hours(6) - std::chrono::seconds(1));
  send_and_wait(2);
  EXPECT_EQ(count("lifecycle_events"), 1);  // not yet due
  clock->advance(std::chrono::seconds(1));
  send_and_wait(3);  // the prune follows that write
  // Polled, because the container row can show before the prune that follows it has run.
  EXPECT_TRUE(::taluvo::testing::eventually([&] { return count("lifecycle_events") == 0; }));
  old_row();
  send_and_wait(4);
  EXPECT_EQ(count("lifecycle_events"), 1);  // the period starts again at the prune
}

TEST_F(Traces, PruneAndFilteredReads) {
  // Newest first, the rows are r200, rnull (30 seconds), r503 (1 minute), r500 (2 minutes) and old
  // (8 days), which differs from their insertion order.
  exec(
      "INSERT INTO proxy_traces (timestamp, request_id, silo_name, status) VALUES "
      "(datetime('now', '-8 days'), 'old', 'a', 500),"
      "(datetime('now', '-2 minutes'), 'r500', 'a', 500),"
      "(datetime('now', '-1 minutes'), 'r503', 'b', 503),"
      "(datetime('now'), 'r200', 'a', 200),"
      "(datetime('now', '-30 seconds'), 'rnull', 'a', NULL)");
  exec(
      "INSERT INTO frontend_errors (timestamp, origin, message) VALUES (datetime('now', '-1 "
      "minutes'), 'ui', 'x')");
  // The first call removes just the 8-day row; the second finds nothing left to remove and reports
  // 0, not an error.
  EXPECT_EQ(prune_old_rows(conn).value(), 1u);
  EXPECT_EQ(prune_old_rows(conn).value(), 0u);

  struct Case {
    std::optional<std::string> silo;
    std::optional<std::uint16_t> min_status;
    std::optional<std::uint32_t> limit;
    std::vector<std::string> ids;
  };
  // A minimum status of 500 drops r200 and also rnull, since a NULL status never passes the
  // comparison. Without a minimum, rnull is kept. The limit applies after sorting, so 2 gives the
  // two newest.
  std::vector<Case> cases{
      {std::nullopt, 500, std::nullopt, {"r503", "r500"}},
      {"a", 500, 1, {"r500"}},
      {"a", std::nullopt, std::nullopt, {"r200", "rnull", "r500"}},
      {std::nullopt, std::nullopt, 2, {"r200", "rnull"}},
  };
  for (const auto& c : cases) {
    auto rows = get_proxy_traces(conn, c.silo, c.min_status, c.limit);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    std::vector<std::string> ids;
    for (auto& r : *rows) ids.push_back(r["request_id"]);
    EXPECT_EQ(ids, c.ids);
  }

  auto recent = get_recent_errors(conn, 5).value();
  // The first 32 characters run up to the opening bracket of `errors`, which fixes the key order
  // without spelling out the timestamps.
  EXPECT_EQ(recent.dump().substr(0, 32), R"({"time_window_mins":5,"errors":[)");
  // r503, r500 and the frontend row; r200 and the row without a status are not errors.
  EXPECT_EQ(recent["count"], 3);
  EXPECT_EQ(recent["errors"][0]["source"],
            "proxy");  // same second as the frontend row: proxy first
  EXPECT_EQ(recent["errors"][0]["request_id"], "r503");
  EXPECT_EQ(recent["errors"][1]["source"], "frontend");
  exec("DELETE FROM proxy_traces; DELETE FROM frontend_errors");
  EXPECT_EQ(get_recent_errors(conn, 0).value().dump(),
            R"({"time_window_mins":0,"errors":[],"count":0})");
}

TEST_F(Traces, AdHocQueriesAreReadOnlyAndBounded) {
  // Setup writes through the same connection that the queries use, so the refusals below come from
  // the query function and not from a read-only connection.
  exec("CREATE TABLE t (a TEXT, b BLOB, c REAL)");
  exec("INSERT INTO t VALUES ('x', x'010203', 1e999)");
  struct Case {
    std::string sql;
    std::string error;  // prefix; empty = success
  };
  // A second statement and an unbound parameter are reported as failed queries, not as writes.
  // ATTACH and DETACH change no rows but are refused too, as they would alter the connection for
  // later queries.
  std::vector<Case> cases{
      {"   \n\t ", "empty SQL statement"},
      {"DELETE FROM t", "only read-only queries are allowed"},
      {"SELECT 1; DELETE FROM t", "query failed: "},
      {"SELECT * FROM t WHERE a = ?", "query failed: "},
      {"SELEKT", "query failed: "},
      {"BEGIN IMMEDIATE", "only read-only queries are allowed"},
      {"ATTACH DATABASE ':memory:' AS other", "only read-only queries are allowed"},
      {"DETACH DATABASE main", "only read-only queries are allowed"},
      {"PRAGMA journal_mode = DELETE", "only read-only queries are allowed"},
      {"SELECT a, b, c, a AS b FROM t -- trailing comment", ""},
  };
  for (const auto& c : cases) {
    auto r = query_telemetry_sql(conn, c.sql);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error().to_string();
      // Two columns are named `b`: the later value replaces the blob but keeps the first one's
      // position. 1e999 overflows to infinity, which JSON cannot express, hence null.
      EXPECT_EQ(r->at(0).dump(), R"({"a":"x","b":"x","c":null})");
    } else {
      ASSERT_FALSE(r.has_value()) << c.sql;
      EXPECT_TRUE(r.error().to_string().starts_with(c.error))
          << c.sql << ": " << r.error().to_string();
    }
  }
  auto blob = query_telemetry_sql(conn, "SELECT b FROM t").value();
  EXPECT_EQ(blob[0]["b"], "<blob 3 bytes>");
  EXPECT_EQ(count("t"), 1);  // nothing was deleted

  exec("CREATE TABLE many (v INTEGER)");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) INSERT INTO "
      "many SELECT i FROM n");
  // Of 12000 rows the first 10000 come back as a success: the row cap cuts the result short
  // without an error.
  EXPECT_EQ(query_telemetry_sql(conn, "SELECT v FROM many").value().size(), 10000u);

  // {"x": <10485760 bytes>} is estimated at 2 + 1 + (10485760 + 2097152 + 2) + 4.
  auto big = query_telemetry_sql(conn, "SELECT zeroblob(0) || printf('%.*c', 10485760, 'a') AS x");
  ASSERT_FALSE(big.has_value());
  // The text alone just equals the limit; the added fifth (2097152) and the few bytes of framing
  // take it over.
  EXPECT_EQ(big.error().to_string(),
            "first row exceeds memory budget (12582921 bytes > 10485760 limit)");
  // Once a row has been kept, an oversized one ends the result instead of failing it.
  auto after_small =
      query_telemetry_sql(conn, "SELECT 'a' AS x UNION ALL SELECT printf('%.*c', 10485760, 'a')");
  EXPECT_EQ(after_small.value().size(), 1u);

  // An endless query ends only when its clock passes the bound: another thread keeps moving
  // virtual time until it has.
  QueryLimits quick;
  quick.max_time = std::chrono::milliseconds(50);
  auto clock = std::make_shared<base::time::ManualClock>();
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      clock->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto slow = query_telemetry_sql(
      conn,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n",
      quick, clock);
  // Stop and join before asserting: a failed ASSERT returns at once, and destroying a joinable
  // thread terminates the process.
  done = true;
  mover.join();
  ASSERT_FALSE(slow.has_value());
  // COUNT yields no row until the recursion ends, so the bound has to interrupt a running step;
  // the error therefore comes from extraction, not from preparing the query.
  EXPECT_TRUE(slow.error().to_string().starts_with("row extraction failed: "))
      << slow.error().to_string();
}

}  // namespace
}  // namespace taluvo::core
