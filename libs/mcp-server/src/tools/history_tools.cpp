/*
 * Answers questions about past activity from stored records: approval decisions, silo restarts,
 * Google Chat deliveries and Chat routing overrides. Each reader is a coroutine that checks that
 * the service it needs is configured, runs one query and returns the rows as a pretty-printed JSON
 * array. The two per-silo readers first resolve the silo name the caller typed and return a
 * failure there as the answer. The functions at the end tie the readers to their tool names,
 * descriptions and argument schemas.
 */
#include "taluvo/mcp_server/tools/history_tools.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "taluvo/observability/ledger.hpp"

namespace taluvo::mcp_server::tools {

namespace {

using Json = base::json::Value;

// The error side is already a finished tool reply, so callers return it unchanged. On success they
// query with the resolved name, not with the text as typed.
base::Awaitable<std::expected<std::string, ToolReply>> resolve_for_history(
    const ToolServices& services, const std::string& typed) {
  auto name = co_await resolve_existing_silo_name(services, typed);
  if (!name) co_return std::unexpected(tool_err(describe(name.error())));
  co_return std::move(*name);
}

// Serialization problems are written into the row itself, so one bad record does not cost the
// caller the rest of the list.
Json history_entry(const approval_gate::HistoryEntry& e) {
  Json entry = Json::object();
  // The proposal's fields are copied to the top level of the entry, next to the verdict and
  // resolution keys set afterwards, which would replace fields of the same name. If the conversion
  // throws, serialize_error stands in for them.
  try {
    const Json proposal = approval_gate::to_json(e.proposal);
    for (auto it = proposal.begin(); it != proposal.end(); ++it) entry[it.key()] = it.value();
  } catch (const std::exception& ex) {
    entry["serialize_error"] = ex.what();
  }
  try {
    // Goes through the agent-facing form and not the raw verdict, because the tool description
    // promises that operator_note is left out. An error here is nested under "verdict", which
    // keeps it apart from a proposal error at the top level.
    entry["verdict"] = approval_gate::AgentFacingVerdict::from(e.verdict).to_json();
  } catch (const std::exception& ex) {
    entry["verdict"] = Json{{"serialize_error", ex.what()}};
  }
  entry["resolved_at_ms"] = e.resolved_at_ms;
  entry["resolved_by"] = e.resolved_by;
  return entry;
}

}  // namespace

// The name is resolved before the gate is checked, so a bad silo name is reported even when no
// approval gate is configured.
base::Awaitable<ToolAnswer> get_approval_history(const ToolServices& services, const CallContext&,
                                                 const GetApprovalHistoryParams& params) {
  auto name = co_await resolve_for_history(services, params.silo_name);
  if (!name) co_return std::move(name.error());
  if (!services.approval_gate) co_return internal_error("approval gate not configured");
  // Missing means 20, and the rest is forced into 1 to 100: 0 becomes 1 and 500 becomes 100.
  const std::int64_t limit = std::clamp<std::uint32_t>(params.limit.value_or(20), 1, 100);
  // The job holds its own copy of the silo name and the log obtained up front, so it does not
  // reach back into `services` while it runs.
  auto read = [log = services.approval_gate->log(), silo = *name, limit] {
    return log->history(silo, limit);
  };
  approval_gate::LogResult<std::vector<approval_gate::HistoryEntry>> rows;
  // An exception is folded into the same error type as a failed read, so both reach the caller as
  // "query failed"; the "join: " prefix marks this route.
  try {
    rows = co_await base::blocking(std::move(read));
  } catch (const std::exception& e) {
    rows = std::unexpected(approval_gate::LogError{std::string("join: ") + e.what()});
  }
  if (!rows)
    co_return tool_err("query failed: " +
                       approval_gate::ApprovalGateError::storage(rows.error().text).to_string());
  Json list = Json::array();
  for (const auto& e : *rows) list.push_back(history_entry(e));
  co_return tool_ok(base::json::write_value_pretty(list));
}

// Resolves the silo, then hands the whole query, row decoding included, to the telemetry database
// as one job that produces the finished answer.
base::Awaitable<ToolAnswer> get_silo_restart_history(const ToolServices& services,
                                                     const CallContext&,
                                                     const GetSiloRestartHistoryParams& params) {
  auto name = co_await resolve_for_history(services, params.silo_name);
  if (!name) co_return std::move(name.error());
  if (!services.telemetry) co_return internal_error("telemetry database not available");
  // Only the upper end is capped, so a limit of 0 stays 0 and SQLite returns no rows. The value
  // comes from an unsigned type and cannot be negative, which matters because SQLite reads a
  // negative LIMIT as no limit.
  const std::int64_t limit = std::min<std::uint32_t>(params.limit.value_or(20), 100);
  auto work = [silo = *name, limit](base::sqlite::Connection& conn) -> ToolAnswer {
    // Sorting newest first before LIMIT means the cap drops the oldest rows. The column order here
    // is tied to the indexes 0 to 4 used in decoding below, so change them together.
    auto stmt = conn.prepare(
        "SELECT timestamp, silo_name, engine_type, event_type, detail_json FROM lifecycle_events "
        "WHERE silo_name = ?1 AND event_type IN ('restart', 'crash_loop_pause') ORDER BY "
        "timestamp DESC LIMIT ?2");
    // The SQL text is fixed, so a prepare failure cannot stem from the caller's arguments and is
    // an internal error. Bind, step and decode failures are ordinary tool errors.
    if (!stmt) return internal_error("query failed: " + stmt.error().message);
    if (auto bound = stmt->bind_all(silo, limit); !bound)
      return tool_err("query failed: " + bound.error().message);
    Json rows = Json::array();
    for (;;) {
      // Three outcomes: an error ends the call, false means there are no more rows, and true means
      // a row is ready to read.
      auto more = stmt->step();
      if (!more) return tool_err("query failed: " + more.error().message);
      if (!*more) break;
      const auto& s = *stmt;
      // The type is checked before the text is read because SQLite would otherwise convert numbers
      // to text silently, and after such a conversion the reported column type can no longer be
      // relied on.
      auto text_or_null = [&](int c) -> std::expected<Json, std::string> {
        const int t = sqlite3_column_type(s.handle(), c);
        if (t == SQLITE_NULL) return Json(nullptr);
        if (t != SQLITE_TEXT)
          return std::unexpected("invalid column type at index " + std::to_string(c) + ", name " +
                                 s.column_name(c));
        return Json(s.column_text(c));
      };
      // The strict variant, for columns that must be present: NULL is an error here and not a JSON
      // null.
      auto text = [&](int c) -> std::expected<Json, std::string> {
        if (sqlite3_column_type(s.handle(), c) != SQLITE_TEXT)
          return std::unexpected("invalid column type at index " + std::to_string(c) + ", name " +
                                 s.column_name(c));
        return Json(s.column_text(c));
      };
      Json row = Json::object();
      // All five cells are decoded first, then the first bad one in column order ends the call,
      // dropping the rows gathered so far. A number in the last column, for example, gives
      // "invalid column type at index 4, name detail_json". That column is passed on as a string,
      // so callers parse its JSON themselves.
      const std::pair<const char*, std::expected<Json, std::string>> cols[] = {
          {"timestamp", text_or_null(0)},
          {"silo_name", text(1)},
          {"engine_type", text(2)},
          {"event_type", text_or_null(3)},
          {"detail_json", text_or_null(4)}};
      for (const auto& [key, value] : cols) {
        if (!value) return tool_err("row decode failed: " + value.error());
        row[key] = *value;
      }
      rows.push_back(std::move(row));
    }
    return tool_ok(base::json::write_value_pretty(rows));
  };
  co_return co_await services.telemetry->run(std::move(work));
}

base::Awaitable<ToolAnswer> get_google_chat_delivery_history(
    const ToolServices& services, const CallContext&,
    const GetGoogleChatDeliveryHistoryParams& params) {
  // Running without Google Chat is reported as an ordinary tool error, unlike a missing approval
  // gate or telemetry database, which are internal errors.
  if (!services.google_chat_ledger)
    co_return tool_err("Google Chat is not configured for this deployment (no ledger available)");
  // A missing limit means 20 and 500 becomes 100, but 0 is passed to the ledger as it is. The time
  // bounds are handed over unchanged, present or not.
  const std::uint32_t limit = std::min<std::uint32_t>(params.limit.value_or(20), 100);
  auto read = services.google_chat_ledger->delivery_history(params.binding_id, params.since_unix,
                                                            params.until_unix, limit);
  auto rows = co_await std::move(read);
  if (!rows) co_return tool_err("ledger query failed: " + rows.error());
  Json list = Json::array();
  for (const auto& r : *rows) {
    Json row = Json::object();
    row["message_id"] = r.message_id;
    row["binding_id"] = r.binding_id;
    row["state"] = r.state;
    // An absent reply is written as an explicit null, as is an absent last_error, so the rows all
    // have the same keys.
    row["reply_text"] = r.reply_text ? Json(*r.reply_text) : Json(nullptr);
    row["updated_at"] = r.updated_at;
    // The stored count starts at 0 while the tool promises a count from 1, so 0 is shown as 1 and
    // 2 as 3. The largest 32-bit value is left alone, because adding one would wrap it to 0.
    row["attempt_count"] = r.attempt_count == std::numeric_limits<std::uint32_t>::max()
                               ? r.attempt_count
                               : r.attempt_count + 1;
    // Redaction has to come before truncation: cutting at 512 first could split a secret, and the
    // remaining part might no longer be recognized.
    row["last_error"] =
        r.last_error
            ? Json(observability::truncate_to(observability::redact_secrets(*r.last_error), 512))
            : Json(nullptr);
    list.push_back(std::move(row));
  }
  co_return tool_ok(base::json::write_value_pretty(list));
}

base::Awaitable<ToolAnswer> get_google_chat_silo_overrides(const ToolServices& services,
                                                           const CallContext&) {
  if (!services.google_chat_overrides)
    co_return tool_err(
        "Google Chat is not configured for this deployment (no override store available)");
  // Loads the whole store with no limit, so the size of the answer follows the number of overrides
  // held there.
  auto read = services.google_chat_overrides->load_all();
  auto pairs = co_await std::move(read);
  if (!pairs) co_return tool_err("override store query failed: " + pairs.error());
  Json list = Json::array();
  // The pairs become objects with named keys, so a reader of the answer need not know which half
  // is the space and which the silo.
  for (const auto& [space, silo] : *pairs) list.push_back(Json{{"space", space}, {"silo", silo}});
  co_return tool_ok(base::json::write_value_pretty(list));
}

// The default of 20 and maximum of 100 are only described here; the clamp in get_approval_history
// enforces them, so the texts and the code must change together. The schema admits 0, which the
// clamp then raises to 1.
HostTool approval_history_tool() {
  return make_tool<GetApprovalHistoryParams, get_approval_history>(
      "get_approval_history",
      "Reads the per-silo approval-gate audit log (spec 650 D19): the most recent "
      "proposal+verdict rows for a silo — what mutating action was proposed, whether it was "
      "approved/denied/timed out, and (for denials) the typed reason and retry hint. Silo and "
      "row-limit only — there is no time-window filter in the backend today, so this cannot be "
      "scoped to a date range. Bounded to `limit` rows (default 20, max 100). `operator_note` "
      "(free-form dashboard-only text an operator may attach to a denial) is deliberately OMITTED "
      "from this result — it is a new trust-boundary decision for the MCP surface, not a "
      "limitation of the underlying data, since an autonomous MCP caller is not the same trust "
      "tier as a human at the dashboard. REST-equivalent to management-server's GET "
      "/api/approval/history, which does include operator_note for its dashboard caller; this "
      "tool does not, by design.",
      schema_from(
          R"js({"type":"object","properties":{"silo_name":{"type":"string","description":"Silo name"},"limit":{"type":["integer","null"],"format":"uint32","minimum":0,"description":"Max rows to return, most recent first (default 20, max 100)"}},"required":["silo_name"]})js"));
}

// Both tools depend on the Chat channel but are returned even when it is not configured; the check
// happens on each call, in the readers themselves.
std::vector<HostTool> google_chat_tools() {
  std::vector<HostTool> tools;
  // Only binding_id is required; the window bounds and the limit may be left out or sent as null.
  // The window includes its start and excludes its end, so adjoining windows can share a boundary
  // without listing a row twice.
  tools.push_back(make_tool<GetGoogleChatDeliveryHistoryParams, get_google_chat_delivery_history>(
      "get_google_chat_delivery_history",
      "Reads the Google Chat channel's durable Pub/Sub delivery ledger (spec 801 v2 D5): "
      "per-message rows for one Chat binding (space) showing which state a message reached "
      "(turn_started / reply_sent / acknowledged), when present the actual reply text that was "
      "sent — real message content, not just metadata — and its retry diagnostics: attempt_count "
      "(a 1-indexed count of how many turn attempts this message has cost — 1 the first time it "
      "was attempted, never 0) and last_error (the most recent failure reason, if any, redacted "
      "for secrets and capped at 512 bytes). Filtered by binding_id and, optionally, a "
      "[since_unix, until_unix) Unix-seconds window; always bounded, most-recently-updated first, "
      "and capped at 100 rows regardless of what `limit` asks for (the ledger has no separate SQL "
      "surface, and an unbounded read here would be a bulk message-content export). Covers ONLY "
      "this one binding's delivery state machine — it does not cover which silo a space routes "
      "to (use get_google_chat_silo_overrides for that), and it does not cover anything outside "
      "the Google Chat channel. Returns a clear error, not a crash, when the Chat channel is not "
      "configured for this deployment.",
      schema_from(R"js({"type":"object","properties":{
"binding_id":{"type":"string","description":"The Chat binding (space resource name, e.g. 'spaces/AAAAAAAAAAA') to list ledger rows for"},
"since_unix":{"type":["integer","null"],"format":"int64","description":"Only rows updated at or after this Unix-seconds timestamp (optional)"},
"until_unix":{"type":["integer","null"],"format":"int64","description":"Only rows updated before this Unix-seconds timestamp (optional)"},
"limit":{"type":["integer","null"],"format":"uint32","minimum":0,"description":"Max rows to return, most recently updated first (default 20, max 100)"}},"required":["binding_id"]})js")));
  // The override reader has no parameters, so it is registered as a plain tool without an argument
  // schema.
  tools.push_back(make_plain_tool<get_google_chat_silo_overrides>(
      "get_google_chat_silo_overrides",
      "Reads the Google Chat channel's runtime '/silo' override store (spec 801 v8 D24): every "
      "currently-stored (space, silo) pair where a non-admin allowlisted caller has redirected a "
      "Chat space's messages away from the space's static routing in google-chat-bindings.toml. "
      "Unbounded — DELIBERATELY, unlike get_google_chat_delivery_history: this table holds at "
      "most one row per Chat space binding, a small finite config set, not a growing history "
      "log, so wrapping the store's existing unrestricted read as-is is correct rather than an "
      "inconsistency. Does NOT show the static admin-owned bindings themselves (only the runtime "
      "overrides layered on top of them), and does NOT show delivery/message history (use "
      "get_google_chat_delivery_history for that). Returns a clear error, not a crash, when the "
      "Chat channel is not configured for this deployment."));
  return tools;
}

// The two event types named in the description have to match the IN list of the query. The 7-day
// window is not a condition of that query; it comes from the pruning the description mentions, so
// the text would be wrong if that retention changed.
HostTool restart_history_tool() {
  return make_tool<GetSiloRestartHistoryParams, get_silo_restart_history>(
      "get_silo_restart_history",
      "Reads traces.db.lifecycle_events for one silo's restart/crash-loop history "
      "(mcp-observability tool surface redesign task 6): rows where event_type is 'restart' (the "
      "host-process supervisor respawned an abnormally-exited silo) or 'crash_loop_pause' (the "
      "supervisor gave up after too many restarts in its window and paused the silo with "
      "PauseReason::CrashLoop). Each row's detail_json carries {count, window_seconds, exit_code} "
      "for that event. COVERS ONLY A TRAILING 7-DAY WINDOW — lifecycle_events rows are pruned "
      "after 7 days, same as the rest of traces.db, so this does NOT show a crash loop from a "
      "month ago; treat an empty result as 'nothing in the last 7 days', not 'never happened'. "
      "Bounded to `limit` rows (default 20, max 100), most recent first. For the full lifecycle "
      "event stream (including 'started'/'stopped', not just restarts) query "
      "traces.db.lifecycle_events directly via query_runtime_traces_db instead.",
      schema_from(
          R"js({"type":"object","properties":{"silo_name":{"type":"string","description":"Silo name"},"limit":{"type":["integer","null"],"format":"uint32","minimum":0,"description":"Max rows to return, most recent first (default 20, max 100)"}},"required":["silo_name"]})js"));
}

}  // namespace taluvo::mcp_server::tools
