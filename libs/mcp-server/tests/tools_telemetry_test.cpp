/*
 * Checks the telemetry tools against two real SQLite databases, one for observability and one for
 * runtime traces. Setup fills both with a few rows and moves the open connections into services,
 * where the tools find them. The free SQL tools are tested for what they refuse and how they print
 * values, the fixed queries for which rows they choose. Later tests take the databases away or
 * change the policies to see what is still reported.
 */
#include <gtest/gtest.h>

#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/mcp_server/tools/telemetry_tools.hpp"
#include "taluvo/observability/ledger.hpp"
#include "tools_fixture.hpp"

namespace taluvo::mcp_server::tools::testing {
namespace {

class TelemetryTools : public ToolsFixture {
 protected:
  void SetUp() override {
    // The base setup must come first, because the data directory and services used below belong to
    // it.
    ToolsFixture::SetUp();
    auto obs = observability::open_observability_db(data / "observability.db");
    ASSERT_TRUE(obs) << obs.error();
    // The tool rows differ in one respect at a time: a fresh failure, a failure two hours old and
    // a fresh success. This separates the filter on age from the one on exit code. Among the
    // inference rows, 1.5 cannot be stored as an integer, so SQLite keeps it as REAL, and the last
    // row has NULL for both model and tokens.
    ASSERT_TRUE(obs->execute(
        "INSERT INTO tool_events (timestamp, silo_name, tool_name, args_json, exit_code, "
        "execution_ms) VALUES (datetime('now'), 'alpha', 'shell', '{}', 1, 5), "
        "(datetime('now', '-2 hours'), 'alpha', 'old', '{}', 2, 5), "
        "(datetime('now'), 'alpha', 'fine', '{}', 0, 5);"
        "INSERT INTO inference_events (timestamp, silo_name, model_version, input_tokens) VALUES "
        "('2026-01-01 00:00:01', 'alpha', 'm1', 10), ('2026-01-01 00:00:02', 'alpha', 'm2', 1.5),"
        "('2026-01-01 00:00:03', 'alpha', NULL, NULL);"));
    services.observability_db.emplace(std::move(*obs));
    auto traces = core::open_traces_db(data / "traces.db");
    ASSERT_TRUE(traces) << traces.error().to_string();
    ASSERT_TRUE(
        traces->execute("INSERT INTO lifecycle_events (silo_name, engine_type, event_type) VALUES "
                        "('alpha', 'HostProcess', 'restart');"));
    services.telemetry.emplace(std::move(*traces));
  }
  ToolAnswer observe(std::string sql) {
    return call_p(query_observability, QueryObservabilityParams{std::move(sql)});
  }
  ToolAnswer traces(std::string sql) {
    return call_p(query_runtime_traces_db, QueryTelemetryParams{std::move(sql)});
  }
};

// Only the four tables and the listed functions are reachable, names compared without regard
// to ASCII case; everything else fails to compile.
TEST_F(TelemetryTools, ObservabilityQueriesStayInsideTheAllowList) {
  // The upper-case table name is accepted, and the count is 2: exit codes 1 and 2 match while 0
  // does not.
  auto counted = observe("SELECT COUNT(*) AS n FROM TOOL_EVENTS WHERE exit_code != 0");
  EXPECT_EQ(text_of(counted),
            "ok: {\n  \"rows\": [\n    {\n      \"n\": 2\n    }\n  ],\n  \"count\": 1\n}");
  // The recursive query reads no table and would stop after three rows, yet it is refused like the
  // others.
  for (std::string sql : {"SELECT name FROM sqlite_master", "SELECT random()",
                          "PRAGMA table_info(tool_events)", "ATTACH 'x.db' AS other",
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                          "LIMIT 3) SELECT x FROM c",
                          "SELECT load_extension('x')"}) {
    auto answer = observe(sql);
    EXPECT_TRUE(answer && answer->is_error && answer->texts[0].starts_with("query failed: "))
        << sql << " -> " << text_of(answer);
  }
  // The authorizer is gone after the call: the traces tool on its own connection is unaffected,
  // and the same connection serves the fixed queries.
  auto history = call_p(get_tool_failures, GetToolFailuresParams{"alpha", std::nullopt});
  ASSERT_TRUE(history && !history->is_error) << text_of(history);
}

TEST_F(TelemetryTools, TracesQueriesAreReadOnlyAndHoldNoTransaction) {
  struct Case {
    std::string sql;
    std::string prefix;
  };
  // BEGIN and SAVEPOINT need refusing on their own, since SQLite counts them as read-only
  // statements. An unbound parameter and a second statement are errors too. In the last case the
  // blob is shown by its size, 1e999 overflows to infinity and becomes null because JSON has no
  // such number, and of two columns named d the later value, 2, wins.
  const Case cases[] = {
      {"   ", "error: empty SQL statement"},
      {"DELETE FROM lifecycle_events", "error: only read-only queries are allowed"},
      {"BEGIN", "error: query failed: "},
      {"SAVEPOINT s", "error: query failed: "},
      {"ATTACH 'x.db' AS other", "error: query failed: "},
      {"SELECT ?1", "error: query failed: "},
      {"SELECT 1; SELECT 2", "error: query failed: "},
      {"SELECT x'010203' AS b, 1e999 AS inf, 1 AS d, 2 AS d",
       "ok: {\n  \"rows\": [\n    {\n      \"b\": \"<blob 3 bytes>\",\n      \"inf\": null,\n      "
       "\"d\": 2\n    }\n  ],\n  \"count\": 1\n}"},
  };
  for (const auto& c : cases) {
    const std::string got = text_of(traces(c.sql));
    // Only the start is compared, so the wording after "query failed: " is left open.
    EXPECT_TRUE(got.starts_with(c.prefix)) << c.sql << " -> " << got;
  }
  // The row is still there and readable, so the DELETE had no effect and the refused BEGIN left
  // nothing in the way.
  auto still = traces("SELECT event_type FROM lifecycle_events");
  EXPECT_EQ(text_of(still),
            "ok: {\n  \"rows\": [\n    {\n      \"event_type\": \"restart\"\n    }\n  ],\n  "
            "\"count\": 1\n}");
}

TEST_F(TelemetryTools, FixedQueriesSkipUnreadableRows) {
  auto all = call_p(get_inference_history, GetInferenceHistoryParams{"alpha", std::nullopt});
  ASSERT_TRUE(all && !all->is_error) << text_of(all);
  auto rows = base::json::parse(all->texts[0]);
  ASSERT_TRUE(rows);
  // Of three rows, the one at second 02 is dropped and the rest come newest first: 03, then 01.
  // NULL counts as readable and is passed on as null; a value of the wrong type does not.
  ASSERT_EQ(rows->size(), 2u) << "the row with a REAL token count is left out";
  EXPECT_EQ((*rows)[0]["timestamp"], "2026-01-01 00:00:03");
  EXPECT_TRUE((*rows)[0]["model_version"].is_null());
  EXPECT_EQ((*rows)[1]["input_tokens"], 10);
  // An explicit zero is not treated like an absent value: it gives an empty list, not the default.
  EXPECT_EQ(text_of(call_p(get_inference_history, GetInferenceHistoryParams{"alpha", 0u})),
            "ok: []");
  EXPECT_EQ(text_of(call_p(get_inference_history, GetInferenceHistoryParams{"ALPHA", {}})),
            "ok: []")
      << "the silo is matched exactly";

  // Without a second value the failure from two hours ago is too old and just "shell" remains.
  // With 180 both failures are found, and the success stays out either way.
  auto failures = call_p(get_tool_failures, GetToolFailuresParams{"alpha", std::nullopt});
  auto failed = base::json::parse(failures->texts[0]);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1u) << failures->texts[0];
  EXPECT_EQ((*failed)[0]["tool_name"], "shell");
  auto wider = call_p(get_tool_failures, GetToolFailuresParams{"alpha", 180u});
  EXPECT_EQ(base::json::parse(wider->texts[0])->size(), 2u);
}

TEST_F(TelemetryTools, MissingDatabasesAreReported) {
  // Setup has opened both databases, so they are removed here to reach the error paths.
  services.telemetry.reset();
  services.observability_db.reset();
  const std::string no_traces = "rpc -32603: telemetry database not available";
  const std::string no_obs = "rpc -32603: observability database not available";
  EXPECT_EQ(text_of(traces("SELECT 1")), no_traces);
  EXPECT_EQ(text_of(call_p(get_recent_errors, GetRecentErrorsParams{})), no_traces);
  EXPECT_EQ(text_of(call_p(get_inbound_app_proxy_traces, GetProxyTracesParams{})), no_traces);
  EXPECT_EQ(text_of(observe("SELECT 1")), no_obs);
  EXPECT_EQ(text_of(call_p(get_inference_history, GetInferenceHistoryParams{"a", {}})), no_obs);
  EXPECT_EQ(text_of(call_p(get_tool_failures, GetToolFailuresParams{"a", {}})), no_obs);
  // This tool still answers without its database: it gives the reason in a field of the document,
  // with no policies, 7 retention days and a drop count of 0.
  EXPECT_EQ(text_of(call([](const ToolServices& s, const CallContext& c) {
              return get_compliance_status(s, c);
            })),
            "ok: {\"policies\":[],\"policies_unavailable\":\"observability database not "
            "available\",\"effective_retention_days\":7,\"drop_count\":0}");
}

TEST_F(TelemetryTools, ComplianceStatusReadsPoliciesAndTheDropCounter) {
  // The table is emptied first so that the two policies counted below are exactly the ones
  // inserted here.
  auto insert = [](base::sqlite::Connection& c) {
    return c.execute(
        "DELETE FROM compliance_policy; "
        "INSERT INTO compliance_policy VALUES ('hipaa', 1, 30, 'redact', 'hash'), "
        "('gdpr', 0, 90, 'drop', 'none')");
  };
  ASSERT_TRUE(taluvo::testing::run(rt, [&] { return services.observability_db->run(insert); }));
  // The counter is read through a callback, so the test can supply any number; 12 must come back
  // as drop_count.
  services.egress_drop_count = [] { return std::uint64_t{12}; };
  auto answer =
      call([](const ToolServices& s, const CallContext& c) { return get_compliance_status(s, c); });
  ASSERT_TRUE(answer && !answer->is_error) << text_of(answer);
  auto doc = base::json::parse(answer->texts[0]);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["policies"].size(), 2u);
  // The 30 comes from the hipaa row. The gdpr row, with 0 in its second column and 90 days, does
  // not set the figure but is still listed among the policies.
  EXPECT_EQ((*doc)["effective_retention_days"], 30);
  EXPECT_EQ((*doc)["drop_count"], 12);
  // The field giving the reason must be absent when the policies could be read.
  EXPECT_FALSE(doc->contains("policies_unavailable"));
}

}  // namespace
}  // namespace taluvo::mcp_server::tools::testing
