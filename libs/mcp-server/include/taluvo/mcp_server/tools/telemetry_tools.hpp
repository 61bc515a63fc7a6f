/*
 * Answers diagnostic questions about silos, mostly from two optional connections in ToolServices:
 * telemetry for traces.db and observability_db for observability.db. Either may be absent, so a
 * body has to cope with that. Arguments are decoded into a parameter record before a body with
 * parameters runs, and the outcome travels back as a reply, a reply flagged as an error, or an
 * RpcError. Two factories split the tools into a traces group and a telemetry group.
 */
#pragma once

// Read-only diagnostics over the two telemetry databases: an agent's own SELECT on each
// (observability.db under a table and function allow-list), and fixed queries for inference
// history, tool failures, recent errors, proxy traces and the compliance posture.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/mcp_server/tools/tool_env.hpp"

namespace taluvo::mcp_server::tools {

// Has the same shape as QueryTelemetryParams but stays a type of its own, so each query tool
// decodes through its own Record with its own `expecting` text.
struct QueryObservabilityParams {
  std::string sql;
};
struct QueryTelemetryParams {
  std::string sql;
};
struct GetInferenceHistoryParams {
  std::string silo_name;
  std::optional<std::uint32_t> last_n;
};
struct GetToolFailuresParams {
  std::string silo_name;
  // Only 32 bits wide, so arithmetic on it must widen first. In 32 bits, 71,582,789 minutes times
  // 60 is 4,294,967,340, which passes the maximum of 4,294,967,295 and wraps to 44 seconds.
  std::optional<std::uint32_t> time_window_mins;
};
struct GetRecentErrorsParams {
  // Twice as wide as the window in GetToolFailuresParams, so code shared by the two must not
  // narrow it: 4,294,967,296 would become 0. There is no silo field beside it, so the arguments
  // cannot narrow the call to one silo.
  std::optional<std::uint64_t> time_window_mins;
};
struct GetProxyTracesParams {
  // Optional here, unlike the name in the inference and tool failure records, so a call without a
  // silo is a valid request. An empty string still counts as a set name.
  std::optional<std::string> silo_name;
  std::optional<std::uint64_t> status_min;
  std::optional<std::uint64_t> limit;
};

// Whether an agent's statement on observability.db may perform `action` (SQLite's action code
// with its first two arguments) while it compiles.
bool observability_query_allows(int action, const char* arg1, const char* arg2);

// The statement is checked against observability_query_allows while SQLite compiles it, before a
// row is read. SQLite reports a column read with the table name first and the column second, but a
// function call with a null first argument and the function name second, so the check must choose
// its argument by action code and expect nulls.
base::Awaitable<ToolAnswer> query_observability(const ToolServices& services,
                                                const CallContext& context,
                                                const QueryObservabilityParams& params);
base::Awaitable<ToolAnswer> query_runtime_traces_db(const ToolServices& services,
                                                    const CallContext& context,
                                                    const QueryTelemetryParams& params);
base::Awaitable<ToolAnswer> get_inference_history(const ToolServices& services,
                                                  const CallContext& context,
                                                  const GetInferenceHistoryParams& params);
base::Awaitable<ToolAnswer> get_tool_failures(const ToolServices& services,
                                              const CallContext& context,
                                              const GetToolFailuresParams& params);
base::Awaitable<ToolAnswer> get_recent_errors(const ToolServices& services,
                                              const CallContext& context,
                                              const GetRecentErrorsParams& params);
base::Awaitable<ToolAnswer> get_inbound_app_proxy_traces(const ToolServices& services,
                                                         const CallContext& context,
                                                         const GetProxyTracesParams& params);
// Takes no record, which is the form make_plain_tool expects; that wrapper drops whatever
// arguments the client sends instead of refusing them.
base::Awaitable<ToolAnswer> get_compliance_status(const ToolServices& services,
                                                  const CallContext& context);

// get_recent_errors, get_inbound_app_proxy_traces.
std::vector<HostTool> traces_tools();
// query_runtime_traces_db, get_inference_history, get_tool_failures, query_observability,
// get_compliance_status.
std::vector<HostTool> telemetry_tools();

}  // namespace taluvo::mcp_server::tools

namespace taluvo::base::json {
template <>
struct Record<mcp_server::tools::QueryObservabilityParams> {
  using T = mcp_server::tools::QueryObservabilityParams;
  static constexpr std::string_view expecting = "struct QueryObservabilityParams";
  static constexpr auto fields = std::tuple{field("sql", &T::sql)};
};
template <>
struct Record<mcp_server::tools::QueryTelemetryParams> {
  using T = mcp_server::tools::QueryTelemetryParams;
  static constexpr std::string_view expecting = "struct QueryTelemetryParams";
  static constexpr auto fields = std::tuple{field("sql", &T::sql)};
};
template <>
struct Record<mcp_server::tools::GetInferenceHistoryParams> {
  using T = mcp_server::tools::GetInferenceHistoryParams;
  static constexpr std::string_view expecting = "struct GetInferenceHistoryParams";
  static constexpr auto fields =
      std::tuple{field("silo_name", &T::silo_name), field("last_n", &T::last_n)};
};
template <>
struct Record<mcp_server::tools::GetToolFailuresParams> {
  using T = mcp_server::tools::GetToolFailuresParams;
  static constexpr std::string_view expecting = "struct GetToolFailuresParams";
  static constexpr auto fields = std::tuple{field("silo_name", &T::silo_name),
                                            field("time_window_mins", &T::time_window_mins)};
};
// When a client sends null arguments, decode_params reads an empty object in their place, so this
// record is still decoded field by field.
template <>
struct Record<mcp_server::tools::GetRecentErrorsParams> {
  using T = mcp_server::tools::GetRecentErrorsParams;
  static constexpr std::string_view expecting = "struct GetRecentErrorsParams";
  static constexpr auto fields = std::tuple{field("time_window_mins", &T::time_window_mins)};
};
template <>
struct Record<mcp_server::tools::GetProxyTracesParams> {
  using T = mcp_server::tools::GetProxyTracesParams;
  static constexpr std::string_view expecting = "struct GetProxyTracesParams";
  static constexpr auto fields =
      std::tuple{field("silo_name", &T::silo_name), field("status_min", &T::status_min),
                 field("limit", &T::limit)};
};
}  // namespace taluvo::base::json
