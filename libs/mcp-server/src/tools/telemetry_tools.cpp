/*
 * Answers telemetry questions from two SQLite databases, observability and traces, each reached
 * through an optional shared connection in ToolServices. Free-form SQL goes through run_query with
 * an authorizer callback chosen for the database, while fixed questions use fixed_query or a
 * closure of their own. In each case the closure runs against the connection inside the
 * connection's run call, owns copies of what it needs, and produces JSON text. A missing database
 * is an RPC error, except in get_compliance_status, which still gives a partial answer.
 * traces_tools and telemetry_tools publish the handlers in two lists.
 */
#include "taluvo/mcp_server/tools/telemetry_tools.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "taluvo/base/text.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/observability/ledger.hpp"

namespace taluvo::mcp_server::tools {

namespace {

using Json = base::json::Value;

// Used as an error text, and also as the policies_unavailable value in the partial answer of
// get_compliance_status.
constexpr std::string_view kNoObservability = "observability database not available";
constexpr std::string_view kNoTelemetry = "telemetry database not available";

// SQLite passes a null argument where an action has no use for it, and null counts as not listed.
// Case is ignored because SQL names ignore it, so Tool_Events matches tool_events. The size is a
// template parameter so that both lists can share the function.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const char* name) {
  if (!name) return false;
  const std::string_view n(name);
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view x) { return base::text::ascii_iequals(x, n); });
}

// Compared with the table name of each read. A table left out is refused, SQLite's own schema
// table included, so a new table has to be added here before agents can query it.
constexpr std::array<std::string_view, 4> kObservabilityTables = {
    "inference_events", "tool_events", "system_snapshots", "compliance_policy"};
// The size is written out and must be kept in step with the entries: too small does not compile,
// and too large leaves empty names at the end. like and glob are listed because SQLite carries out
// the LIKE and GLOB operators as calls to these functions.
constexpr std::array<std::string_view, 37> kObservabilityFunctions = {
    "count",     "max",    "min",          "sum",
    "avg",       "total",  "group_concat", "length",
    "typeof",    "abs",    "lower",        "upper",
    "trim",      "ltrim",  "rtrim",        "substr",
    "replace",   "instr",  "hex",          "quote",
    "coalesce",  "ifnull", "nullif",       "datetime",
    "date",      "time",   "strftime",     "julianday",
    "unixepoch", "json",   "json_extract", "json_array_length",
    "json_type", "like",   "glob",         "printf",
    "format"};

// The traces database stays attached alone and never holds a transaction between calls.
bool traces_query_allows(int action, const char*, const char*) {
  // Works as a denylist, the reverse of observability_query_allows: an action not named here
  // passes this callback. The refused ones would change the state of a connection that other
  // callers share, for example by leaving a transaction open or attaching a second database.
  switch (action) {
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_PRAGMA:
      return false;
    default:
      return true;
  }
}

// Wraps the rows in an object with their number. No rows still gives an empty array and a count of
// 0, so a reader need not handle a missing key.
std::string query_result(std::vector<core::JsonObject> rows) {
  Json out = Json::object();
  const std::size_t count = rows.size();
  out["rows"] = Json::array();
  for (auto& row : rows) out["rows"].push_back(std::move(row));
  out["count"] = count;
  return base::json::write_value_pretty(out);
}

// Runs an agent's statement on the blocking pool under the connection's lock.
base::Awaitable<ToolAnswer> run_query(base::sqlite::SharedConnection db, std::string sql,
                                      core::QueryLimits limits,
                                      std::shared_ptr<base::time::Clock> clock) {
  // Holds copies of the statement, limits and clock, because it is handed to the connection to run
  // elsewhere and should not lean on this coroutine's parameters.
  auto work = [sql, limits,
               clock](base::sqlite::Connection& conn) -> std::expected<std::string, std::string> {
    auto rows = core::query_telemetry_sql(conn, sql, limits, clock);
    if (!rows) return std::unexpected(rows.error().to_string());
    return query_result(std::move(*rows));
  };
  std::expected<std::string, std::string> result;
  // Failures arrive in two ways. A rejected or failing statement comes back as an error value in
  // result, while trouble with running the task itself is thrown, and it gets its own prefix so
  // the two can be told apart.
  try {
    result = co_await db.run(std::move(work));
  } catch (const std::exception& e) {
    co_return tool_err("query task failed: " + std::string(e.what()));
  }
  if (!result) co_return tool_err(result.error());
  co_return tool_ok(std::move(*result));
}

// A column is readable as text (or, with `nullable`, NULL).
bool text_col(const base::sqlite::Statement& s, int c, bool nullable) {
  // This is the type of the value in the current row, not the declared column type, since SQLite
  // lets rows differ. It has to be asked before the value is read, because a converting read
  // leaves the reported type undefined.
  const int t = sqlite3_column_type(s.handle(), c);
  return t == SQLITE_TEXT || (nullable && t == SQLITE_NULL);
}
// Unlike text_col, this accepts NULL without being asked. A real number such as 12.5, or the text
// "12", is refused, and the readers below then leave out the whole row.
bool int_col(const base::sqlite::Statement& s, int c) {
  const int t = sqlite3_column_type(s.handle(), c);
  return t == SQLITE_INTEGER || t == SQLITE_NULL;
}
// NULL becomes a JSON null and not a missing key, so each emitted row has the same set of keys.
Json opt_text(const base::sqlite::Statement& s, int c) {
  auto v = s.column_optional_text(c);
  return v ? Json(*v) : Json(nullptr);
}
// The test is on the optional and not on the number, so a stored 0 comes out as 0 and only NULL
// becomes null.
Json opt_int(const base::sqlite::Statement& s, int c) {
  auto v = s.column_optional_int64(c);
  return v ? Json(*v) : Json(nullptr);
}

// One fixed statement on a telemetry connection. `read_row` turns a row into JSON, or none
// when the row cannot be read (it is left out). A compile failure is the server's fault; a
// failed bind is the call's.
template <class Bind, class ReadRow>
base::Awaitable<ToolAnswer> fixed_query(base::sqlite::SharedConnection db, std::string sql,
                                        Bind bind, ReadRow read_row) {
  // The statement is a local of this closure, so it is gone before the connection is handed back.
  // The SQL text, binder and row reader are copied in for the same reason as in run_query.
  auto work = [sql, bind, read_row](base::sqlite::Connection& conn) -> ToolAnswer {
    auto stmt = conn.prepare(sql);
    if (!stmt) return internal_error("query failed: " + stmt.error().message);
    if (auto bound = bind(*stmt); !bound) return tool_err("query failed: " + bound.error().message);
    Json rows = Json::array();
    for (;;) {
      auto more = stmt->step();
      if (!more || !*more) break;
      if (auto row = read_row(*stmt)) rows.push_back(std::move(*row));
    }
    return tool_ok(base::json::write_value_pretty(rows));
  };
  co_return co_await db.run(std::move(work));
}

}  // namespace

// An allowlist in the form of a SQLite authorizer, where the meaning of the arguments depends on
// the action. A read carries the table in arg1 and the column in arg2; a function call carries its
// name in arg2. For SELECT max(ttft_ms) FROM inference_events, the select, the read of
// inference_events and the call of max are each asked about and allowed. The column is not
// examined, so a listed table is readable in full.
bool observability_query_allows(int action, const char* arg1, const char* arg2) {
  switch (action) {
    case SQLITE_SELECT:
      return true;
    case SQLITE_READ:
      return listed(kObservabilityTables, arg1);
    case SQLITE_FUNCTION:
      return listed(kObservabilityFunctions, arg2);
    default:
      return false;
  }
}

base::Awaitable<ToolAnswer> query_observability(const ToolServices& services, const CallContext&,
                                                const QueryObservabilityParams& params) {
  if (!services.observability_db) co_return internal_error(std::string(kNoObservability));
  core::QueryLimits limits;
  // Only the authorizer is set; the other limits keep the defaults of core::QueryLimits.
  limits.authorize = observability_query_allows;
  co_return co_await run_query(*services.observability_db, params.sql, limits, services.clock);
}

base::Awaitable<ToolAnswer> query_runtime_traces_db(const ToolServices& services,
                                                    const CallContext&,
                                                    const QueryTelemetryParams& params) {
  if (!services.telemetry) co_return internal_error(std::string(kNoTelemetry));
  core::QueryLimits limits;
  // The callback has to match the database. The observability allowlist does not name proxy_traces
  // or the other traces tables, so using it here would refuse them.
  limits.authorize = traces_query_allows;
  co_return co_await run_query(*services.telemetry, params.sql, limits, services.clock);
}

// Reads the newest inference rows of one silo. The name is not looked up first, so an unknown silo
// gives an empty array and not an error.
base::Awaitable<ToolAnswer> get_inference_history(const ToolServices& services, const CallContext&,
                                                  const GetInferenceHistoryParams& params) {
  if (!services.observability_db) co_return internal_error(std::string(kNoObservability));
  const std::string silo = params.silo_name;
  // A missing last_n means 20, and 0 gives no rows. SQLite takes a negative LIMIT as no limit, so
  // the value is kept in 64 bits, where the whole uint32 range declared in the schema stays
  // non-negative.
  const std::int64_t limit = params.last_n.value_or(20);
  // The order matches ?1 and ?2 in the statement. Binding keeps the silo name as data, so a quote
  // in it cannot alter the SQL.
  auto bind = [silo, limit](base::sqlite::Statement& s) { return s.bind_all(silo, limit); };
  // The indexes follow the column order of the SELECT below: 0 is silo_name, 2 is model_version, 6
  // is total_ms. Adding or moving a column means changing the checks, the assignments and the
  // statement together.
  auto read = [](const base::sqlite::Statement& s) -> std::optional<Json> {
    if (!text_col(s, 0, false) || !text_col(s, 1, false) || !text_col(s, 2, true)) return {};
    // Covers the four numbers from input_tokens to total_ms. Each may be NULL, but a value of
    // another type drops the row.
    for (int c = 3; c <= 6; ++c)
      if (!int_col(s, c)) return {};
    Json e = Json::object();
    e["silo_name"] = s.column_text(0);
    e["timestamp"] = s.column_text(1);
    e["model_version"] = opt_text(s, 2);
    e["input_tokens"] = opt_int(s, 3);
    e["output_tokens"] = opt_int(s, 4);
    e["ttft_ms"] = opt_int(s, 5);
    e["total_ms"] = opt_int(s, 6);
    return e;
  };
  co_return co_await fixed_query(
      *services.observability_db,
      "SELECT silo_name, timestamp, model_version, input_tokens, output_tokens, ttft_ms, "
      "total_ms FROM inference_events WHERE silo_name = ?1 ORDER BY timestamp DESC LIMIT ?2",
      bind, read);
}

// Lists failed tool calls of one silo inside a trailing window. Both the window and the cap of 50
// rows are applied in SQL, so the cap keeps the newest failures.
base::Awaitable<ToolAnswer> get_tool_failures(const ToolServices& services, const CallContext&,
                                              const GetToolFailuresParams& params) {
  if (!services.observability_db) co_return internal_error(std::string(kNoObservability));
  const std::string silo = params.silo_name;
  // Builds a SQLite date modifier: 90 gives "-90 minutes", which datetime('now', ?2) turns into
  // the UTC time an hour and a half ago. A missing value means 60, and 0 leaves practically no
  // window.
  const std::string window =
      "-" + std::to_string(params.time_window_mins.value_or(60)) + " minutes";
  auto bind = [silo, window](base::sqlite::Statement& s) { return s.bind_all(silo, window); };
  // The same index rule as in get_inference_history applies. args_json is passed on as a string
  // and not parsed, so it appears in the answer as escaped text and malformed arguments cannot
  // break the output.
  auto read = [](const base::sqlite::Statement& s) -> std::optional<Json> {
    if (!text_col(s, 0, false) || !text_col(s, 1, false) || !text_col(s, 2, false) ||
        !text_col(s, 3, true) || !int_col(s, 4) || !int_col(s, 5))
      return {};
    Json e = Json::object();
    e["timestamp"] = s.column_text(0);
    e["tool_name"] = s.column_text(1);
    e["args_json"] = s.column_text(2);
    e["result_summary"] = opt_text(s, 3);
    e["exit_code"] = opt_int(s, 4);
    e["execution_ms"] = opt_int(s, 5);
    return e;
  };
  // A NULL exit_code makes the comparison NULL, so calls with no recorded exit code are not
  // counted as failures, while a negative code is. Timestamps are compared as text, which relies
  // on their being stored in the layout datetime() returns.
  co_return co_await fixed_query(
      *services.observability_db,
      "SELECT timestamp, tool_name, args_json, result_summary, exit_code, execution_ms FROM "
      "tool_events WHERE silo_name = ?1 AND exit_code != 0 AND timestamp >= datetime('now', ?2) "
      "ORDER BY timestamp DESC LIMIT 50",
      bind, read);
}

// Runs core::get_recent_errors inside the connection's run call, carrying its error out as text so
// that the handler can answer with tool_err.
base::Awaitable<ToolAnswer> get_recent_errors(const ToolServices& services, const CallContext&,
                                              const GetRecentErrorsParams& params) {
  if (!services.telemetry) co_return internal_error(std::string(kNoTelemetry));
  // The limit is applied before the narrowing cast. A request for 4294967296 minutes becomes
  // 4294967295, where a bare cast would wrap it to 0 and empty the window.
  const auto minutes = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      params.time_window_mins.value_or(60), std::numeric_limits<std::uint32_t>::max()));
  auto work = [minutes](base::sqlite::Connection& conn) -> std::expected<std::string, std::string> {
    auto found = core::get_recent_errors(conn, minutes);
    if (!found) return std::unexpected(found.error().to_string());
    return base::json::write_value_pretty(*found);
  };
  auto result = co_await services.telemetry->run(std::move(work));
  if (!result) co_return tool_err(result.error());
  co_return tool_ok(std::move(*result));
}

// Narrows the caller's wide integers to what core::get_proxy_traces takes, then returns its rows
// with their count.
base::Awaitable<ToolAnswer> get_inbound_app_proxy_traces(const ToolServices& services,
                                                         const CallContext&,
                                                         const GetProxyTracesParams& params) {
  if (!services.telemetry) co_return internal_error(std::string(kNoTelemetry));
  // A missing limit means 1000 and a larger request is held to 10000, so 25000 becomes 10000. Zero
  // is passed on as 0. With this ceiling the cast to 32 bits cannot lose anything.
  const auto limit =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(params.limit.value_or(1000), 10000));
  // Stays empty when no status_min is given, so that no filter is distinct from a floor of 0.
  // Large values saturate: 70000 becomes 65535, above any HTTP status, whereas a bare cast would
  // give 4464 and change the meaning less visibly.
  std::optional<std::uint16_t> floor;
  if (params.status_min)
    floor = static_cast<std::uint16_t>(std::min<std::uint64_t>(*params.status_min, 65535));
  auto work = [silo = params.silo_name, floor,
               limit](base::sqlite::Connection& conn) -> std::expected<std::string, std::string> {
    auto rows = core::get_proxy_traces(conn, silo, floor, limit);
    if (!rows) return std::unexpected(rows.error().to_string());
    // The same shape as query_result, but with the rows under "traces"; an empty result again
    // carries an empty array and a count of 0.
    Json out = Json::object();
    const std::size_t count = rows->size();
    out["traces"] = Json::array();
    for (auto& r : *rows) out["traces"].push_back(std::move(r));
    out["count"] = count;
    return base::json::write_value_pretty(out);
  };
  auto result = co_await services.telemetry->run(std::move(work));
  if (!result) co_return tool_err(result.error());
  co_return tool_ok(std::move(*result));
}

// Joins three sources: the policy table, the effective retention period and the live drop counter.
// Only a policy query that cannot be prepared turns the answer into an error.
base::Awaitable<ToolAnswer> get_compliance_status(const ToolServices& services,
                                                  const CallContext&) {
  // Read before the database is considered, so both answers below include it. The counter is an
  // optional callable, so 0 can mean either no drops or no counter connected.
  const std::uint64_t drops = services.egress_drop_count ? services.egress_drop_count() : 0;
  // The drop counter does not need the database, so its absence is reported inside a normal answer
  // instead of failing the call. policies stays an empty array, which keeps the shape the same for
  // the reader.
  if (!services.observability_db) {
    Json out = Json::object();
    out["policies"] = Json::array();
    out["policies_unavailable"] = std::string(kNoObservability);
    // The same fallback as at the end of the full answer, so the two literals have to change
    // together.
    out["effective_retention_days"] = 7;
    out["drop_count"] = drops;
    co_return tool_ok(base::json::write_value(out));
  }
  auto work = [drops](base::sqlite::Connection& conn) -> ToolAnswer {
    auto stmt = conn.prepare(
        "SELECT framework, enabled, retention_days, pii_mode, integrity_mode FROM "
        "compliance_policy");
    if (!stmt) return internal_error("query failed: " + stmt.error().message);
    Json policies = Json::array();
    for (;;) {
      auto more = stmt->step();
      if (!more || !*more) break;
      const auto& s = *stmt;
      // Checked directly because int_col would let NULL through. SQLite reads a NULL as the
      // integer 0, which would present a policy with no value as disabled or as having zero days
      // of retention.
      const int t1 = sqlite3_column_type(s.handle(), 1);
      const int t2 = sqlite3_column_type(s.handle(), 2);
      // A row with an unexpected type is skipped and the rest are still listed, so the array can
      // be shorter than the table.
      if (!text_col(s, 0, false) || t1 != SQLITE_INTEGER || t2 != SQLITE_INTEGER ||
          !text_col(s, 3, false) || !text_col(s, 4, false))
        continue;
      Json p = Json::object();
      p["framework"] = s.column_text(0);
      // Emitted as the stored integer, so a reader sees 1 or 0 and not a JSON boolean.
      p["enabled"] = s.column_int64(1);
      p["retention_days"] = s.column_int64(2);
      p["pii_mode"] = s.column_text(3);
      p["integrity_mode"] = s.column_text(4);
      policies.push_back(std::move(p));
    }
    // Replaces the finished SELECT with an empty statement, so that it no longer holds the
    // connection's read open when the retention lookup uses the same connection.
    stmt = base::sqlite::Statement{};
    auto days = observability::get_effective_retention_days(conn);
    Json out = Json::object();
    out["policies"] = std::move(policies);
    // A failed lookup does not fail the answer: the policies already read are still returned, with
    // 7 days in place of the missing value.
    out["effective_retention_days"] = days ? *days : 7u;
    out["drop_count"] = drops;
    return tool_ok(base::json::write_value_pretty(out));
  };
  co_return co_await services.observability_db->run(std::move(work));
}

// The split between this list and telemetry_tools does not follow the database:
// query_runtime_traces_db uses the same connection as the two tools here but is published there.
std::vector<HostTool> traces_tools() {
  std::vector<HostTool> tools;
  // Nothing is required in this schema: without time_window_mins the handler uses its default of
  // 60.
  tools.push_back(make_tool<GetRecentErrorsParams, get_recent_errors>(
      "get_recent_errors",
      "Reads traces.db.proxy_traces (status >= 500 only) and traces.db.frontend_errors, merged, "
      "within a trailing time window (default 60 minutes, in `time_window_mins`). No silo filter "
      "and no row cap — every matching row in the window is returned regardless of silo or "
      "volume. proxy_traces rows only exist for traffic that passed through app-proxy (empty for "
      "Goose, whose inference traffic bypasses app-proxy — see get_inbound_app_proxy_traces). "
      "THERE IS NO SINGLE 'CHECK EVERYTHING' ERROR TOOL — this deployment has three separate, "
      "non-overlapping error surfaces you may need to check in turn: this one (proxy/frontend "
      "HTTP-level), get_tool_failures (tool-call exit failures), and query_observability against "
      "inference_events for inference-level errors (no dedicated tool for that third one). A "
      "clean result from this tool alone does not mean nothing is wrong.",
      schema_from(
          R"js({"type":"object","properties":{"time_window_mins":{"type":["integer","null"],"format":"uint64","minimum":0,"description":"Look back N minutes (default 60)"}}})js")));
  // The schema declares both numbers as uint64, wider than the 16 and 32 bits used for the lookup,
  // which is why the handler clamps them first.
  tools.push_back(make_tool<GetProxyTracesParams, get_inbound_app_proxy_traces>(
      "get_inbound_app_proxy_traces",
      "Reads traces.db.proxy_traces: inbound HTTP requests that passed through app-proxy only. "
      "Silently returns empty/near-empty results for Goose silos — Goose's inference traffic "
      "bypasses app-proxy entirely, so it is never recorded here. get_inference_history is the "
      "tool for token/latency/model data; it now covers both cloud-egress-routed inference and "
      "OTLP-exported local/host inference (Goose/OpenClaw), so a Goose silo emitting OTLP spans "
      "WILL have data there even with nothing in this proxy_traces-only tool. Filter by silo_name "
      "and/or status_min (HTTP status floor); results ordered newest-first, capped at 10,000 "
      "rows.",
      schema_from(
          R"js({"type":"object","properties":{"silo_name":{"type":["string","null"],"description":"Filter by silo name (optional)"},"status_min":{"type":["integer","null"],"format":"uint64","minimum":0,"description":"Minimum HTTP status code (e.g. 400 or 500)"},"limit":{"type":["integer","null"],"format":"uint64","minimum":0,"description":"Max rows to return (default: all)"}}})js")));
  return tools;
}

// The descriptions are sent to callers as they stand and repeat numbers and table names from the
// code above, such as the default of 20 events. A change to a handler's default or cap has to be
// made in its text as well.
std::vector<HostTool> telemetry_tools() {
  std::vector<HostTool> tools;
  tools.push_back(make_tool<QueryTelemetryParams, query_runtime_traces_db>(
      "query_runtime_traces_db",
      "Execute a read-only SQL query (SELECT only) against traces.db. Tables: proxy_traces "
      "(app-proxy-routed inbound HTTP), frontend_errors, container_events (legacy container "
      "lifecycle), lifecycle_events (engine-agnostic silo lifecycle events — "
      "start/stop/restart/crash-loop). Results capped at 10,000 rows or 10MiB, whichever limit is "
      "hit first; excess rows are silently dropped, not an error. All timestamps TEXT in "
      "datetime('now') format (UTC). For inference telemetry (tokens, latency, model), query "
      "observability.db via query_observability or get_inference_history instead — this database "
      "does not carry it.",
      schema_from(
          R"js({"type":"object","properties":{"sql":{"type":"string","description":"SQL SELECT statement"}},"required":["sql"]})js")));
  tools.push_back(make_tool<GetInferenceHistoryParams, get_inference_history>(
      "get_inference_history",
      "Reads observability.db.inference_events: per-turn inference telemetry (timestamp, "
      "model_version, input_tokens, output_tokens, ttft_ms, total_ms) for a silo. Two independent "
      "write paths feed this table: the cloud egress proxy "
      "(crates/app-proxy/src/cloud_egress_proxy/), for inference traffic routed through Taluvo's "
      "cloud-egress path, and the OTLP receiver (crates/observability/src/otlp_receiver), for "
      "Goose/OpenClaw silos exporting their own `gen_ai.*`-tagged spans — this covers "
      "local/host-only inference (e.g. a local Ollama endpoint) as long as the silo's runtime "
      "actually emits OTLP telemetry. `ttft_ms` is null for OTLP-sourced rows (not exposed via "
      "OTLP by either runtime); `prompt_hash`/`prompt_text`/`response_text` are null there too "
      "(not attempted from span metadata). A silo whose runtime emits neither cloud-egress "
      "traffic nor OTLP spans still produces zero rows here — an empty result does not prove the "
      "silo is idle, only that neither known path saw it. This is unrelated to "
      "get_inbound_app_proxy_traces's own gap (that one is about app-proxy-routed inbound HTTP, a "
      "different proxy entirely, and is empty specifically for Goose). Returns the most recent "
      "`last_n` events (default 20) for the named silo, newest first.",
      schema_from(
          R"js({"type":"object","properties":{"silo_name":{"type":"string","description":"Silo name"},"last_n":{"type":["integer","null"],"format":"uint32","minimum":0,"description":"Number of recent events (default 20)"}},"required":["silo_name"]})js")));
  // The two figures in this text live in different places: the 60 minutes in the handler's
  // value_or, and the 50 rows in the SQL itself.
  tools.push_back(make_tool<GetToolFailuresParams, get_tool_failures>(
      "get_tool_failures",
      "Reads observability.db.tool_events: failed tool calls (exit_code != 0) for a silo, within "
      "a trailing time window (default 60 minutes, in `time_window_mins`). exit_code != 0 "
      "includes protocol-level failures (exit code -1, e.g. malformed tool call, transport "
      "error), not only the tool's own non-zero exit — both are returned as failures with no way "
      "to distinguish them in this result. Capped at the 50 most recent matching rows (newest "
      "first); older or excess failures in the window are silently dropped, not an error. Does "
      "not cover inference-level errors (timeouts, model errors) — those are not in tool_events. "
      "THERE IS NO SINGLE 'CHECK EVERYTHING' ERROR TOOL — see get_recent_errors for the "
      "proxy/frontend HTTP-level surface, a separate, non-overlapping error class from this one.",
      schema_from(
          R"js({"type":"object","properties":{"silo_name":{"type":"string","description":"Silo name"},"time_window_mins":{"type":["integer","null"],"format":"uint32","minimum":0,"description":"Time window in minutes (default 60)"}},"required":["silo_name"]})js")));
  // The tables named here repeat kObservabilityTables, which is what the authorizer consults;
  // editing this text alone does not open or close a table.
  tools.push_back(make_tool<QueryObservabilityParams, query_observability>(
      "query_observability",
      "Execute a read-only SQL query (SELECT only) against observability.db. Tables: "
      "inference_events, tool_events, system_snapshots, compliance_policy — no other table or "
      "pragma is reachable, enforced by a SQLite authorizer allowlist on both tables and "
      "functions (aggregate/string/date functions only; no attach, no writes, no arbitrary "
      "function calls). No row/size cap is applied by this tool itself, unlike "
      "query_runtime_traces_db's 10,000-row/10MiB cap — a broad query can return everything that "
      "matches. Query aborts after 5 seconds. For traces.db (proxy_traces, frontend_errors, "
      "container_events, lifecycle_events) use query_runtime_traces_db instead — this tool cannot "
      "see those tables.",
      schema_from(
          R"js({"type":"object","properties":{"sql":{"type":"string","description":"SQL SELECT statement against observability.db"}},"required":["sql"]})js")));
  // Registered as a plain tool since its handler takes no parameters, so there is no schema to
  // keep in step.
  tools.push_back(make_plain_tool<get_compliance_status>(
      "get_compliance_status",
      "Reads observability.db.compliance_policy (all configured framework rows: framework, "
      "enabled, retention_days, pii_mode, integrity_mode), plus the single effective retention "
      "day count actually enforced (`effective_retention_days`, from get_effective_retention_days "
      "— the max/authoritative value across policies, defaulting to 7 if none configured), plus a "
      "live egress-drop counter (`drop_count`) from the running egress proxy's PII/compliance "
      "filter (0 if the egress proxy isn't wired up in this process). This is configuration and a "
      "live counter, not history — it does not show what was actually dropped or when; there is "
      "no per-event compliance audit log exposed here. When observability.db is unavailable, "
      "`policies` is empty and `policies_unavailable` says why."));
  return tools;
}

}  // namespace taluvo::mcp_server::tools
