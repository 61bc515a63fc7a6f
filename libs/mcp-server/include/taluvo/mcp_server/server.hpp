#pragma once

// The host's MCP tool server: the table of host tools, the service handles they need, the
// listing filter by caller and the call dispatch (approval gate, parameter decoding, audit).
//
// Tool modules register their tools with one function per module (`add_search_tools` and the
// like), all called from `register_host_tools` in src/host_tools.cpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/sqlite_async.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/mcp_server/stateless_http.hpp"
#include "taluvo/net/http.hpp"

namespace taluvo::agent_detect {
class TerminalDelegationCoordinator;
}
namespace taluvo::app_proxy {
class ProxyRegistry;
class EgressProxyRegistry;
}  // namespace taluvo::app_proxy
namespace taluvo::approval_gate {
class ApprovalGate;
}
namespace taluvo::core::silo_controller {
class SiloLifecycleOps;
}
namespace taluvo::core {
using silo_controller::SiloLifecycleOps;
}
namespace taluvo::net {
class HttpClient;
}
namespace taluvo::observability {
class ObservabilitySink;
}  // namespace taluvo::observability
namespace taluvo::observability::otlp_receiver {
class SiloTokenRegistry;
}  // namespace taluvo::observability::otlp_receiver
namespace taluvo::orchestrator {
class OrchestratorHandle;
}

namespace taluvo::mcp_server {

// ---------------------------------------------------------------------------------------------
// Results

// One content item of a tool result; host tools only ever answer text.
struct TextContent {
  std::string text;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};

// What a tool answers: its content items and whether it is a refusal.
struct CallToolResult {
  std::vector<TextContent> content;
  bool is_error = false;
  friend bool operator==(const CallToolResult&, const CallToolResult&) = default;
};

// One text item, error flag clear.
CallToolResult tool_ok(std::string text);
// One text item, error flag set.
CallToolResult tool_err(std::string text);

// A JSON-RPC error answered instead of a result (code, message, optional data).
using McpError = RpcError;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

using ToolOutcome = std::expected<CallToolResult, McpError>;

// ---------------------------------------------------------------------------------------------
// Request context

// The request a call or listing arrived on, with its extension slots: the authenticated
// `core::McpCaller`, an optional `TerminalAttribution` and the call's `OwnFolderAuditSlot`
// (see caller_identity.hpp and audit.hpp). Tests build one with a default `net::Request` and
// insert the slots they need.
using RequestContext = net::Request;

// ---------------------------------------------------------------------------------------------
// Service ports the server holds for tools whose providers build later than this library.

// One row of the Google Chat delivery ledger.
struct GoogleChatDeliveryRow {
  std::string message_id;
  std::string binding_id;
  std::string state;
  std::optional<std::string> reply_text;
  std::int64_t updated_at = 0;
  std::uint32_t attempt_count = 0;
  std::optional<std::string> last_error;
};

// The Google Chat delivery ledger, as the history tools read it. Errors are display texts.
class GoogleChatLedger {
 public:
  virtual ~GoogleChatLedger() = default;
  // Rows of one binding, newest first, at most `limit`.
  virtual base::Awaitable<std::expected<std::vector<GoogleChatDeliveryRow>, std::string>>
  delivery_history(std::string binding_id, std::optional<std::int64_t> since,
                   std::optional<std::int64_t> until, std::uint32_t limit) = 0;
};

// The Google Chat "/silo" override store: (space, silo) pairs in storage order.
class GoogleChatOverrides {
 public:
  virtual ~GoogleChatOverrides() = default;
  virtual base::Awaitable<
      std::expected<std::vector<std::pair<std::string, std::string>>, std::string>>
  load_all() = 0;
};

// ---------------------------------------------------------------------------------------------
// Tool table

class McpServer;

// The parameter record of a tool without parameters: any object decodes.
struct NoParams {};

// The erased tool method: decodes the arguments object itself (a decoding fault becomes the
// tool error "failed to deserialize parameters: ...") and runs the tool body.
using ToolMethod = std::function<base::Awaitable<ToolOutcome>(
    const McpServer& server, const base::json::Value& arguments, RequestContext& context)>;

struct ToolRecord {
  std::string name;
  std::string description;
  base::json::Value input_schema;  // a JSON Schema object
  ToolMethod method;
};

// {"type":"object","properties":{}}: the schema of a tool without parameters.
base::json::Value empty_object_schema();
// {"type":"object","properties":…,"required":[…]} ("required" left out when empty).
base::json::Value object_schema(base::json::Value properties,
                                std::vector<std::string> required = {});

namespace detail {
std::string deserialize_failure(const base::json::Error& error);

template <class Params, class Body>
base::Awaitable<ToolOutcome> invoke_tool(Body body, const McpServer& server,
                                         base::json::Value arguments, RequestContext& context) {
  if constexpr (std::is_same_v<Params, NoParams>) {
    if (!arguments.is_object())
      co_return tool_err(deserialize_failure(base::json::Error{
          base::json::Category::data, "invalid type: expected an object", {}, 0, 0}));
    auto call = body(server, NoParams{}, context);
    co_return co_await std::move(call);
  } else {
    auto decoded = base::json::read_value<Params>(arguments);
    if (!decoded) co_return tool_err(deserialize_failure(decoded.error()));
    Params params = std::move(*decoded);
    auto call = body(server, std::move(params), context);
    co_return co_await std::move(call);
  }
}
}  // namespace detail

// Tool name -> record; one record per name, kept sorted by name.
class ToolTable {
 public:
  // `body`: Awaitable<ToolOutcome>(const McpServer&, Params, RequestContext&). Params is a
  // record of the strict base::json reader (or NoParams). Adding a name twice replaces it.
  template <class Params, class Body>
  void add(std::string name, std::string description, base::json::Value input_schema, Body body) {
    ToolMethod method = [body = std::move(body)](const McpServer& server,
                                                 const base::json::Value& arguments,
                                                 RequestContext& context) {
      return detail::invoke_tool<Params>(body, server, arguments, context);
    };
    insert(ToolRecord{std::move(name), std::move(description), std::move(input_schema),
                      std::move(method)});
  }
  void insert(ToolRecord record);

  const ToolRecord* find(std::string_view name) const;
  // Every record, sorted by name (byte order).
  std::vector<const ToolRecord*> records() const;
  std::size_t size() const noexcept { return records_.size(); }

 private:
  std::map<std::string, ToolRecord, std::less<>> records_;
};

// Fills the table with every host tool (called by the server's constructor).
void register_host_tools(ToolTable& table);

// ---------------------------------------------------------------------------------------------
// The server

// The server information announced in `initialize`.
struct ServerInfo {
  std::string instructions;
  bool tools_capability = true;
};

inline constexpr std::string_view kServerInstructions =
    "Taluvo OS hypervisor — file access, transcripts, containers, telemetry.";
inline constexpr std::string_view kSiloOpsMissing = "silo lifecycle operations not configured";

class McpServer {
 public:
  // The full host tool table, the local oMLX address, a new HTTP client (3 s connect, 30 s
  // total), every optional handle absent and `cloud_enabled` false.
  McpServer(std::filesystem::path workspace_dir, std::filesystem::path data_dir);

  // Builders: each sets one handle and returns the server.
  [[nodiscard]] McpServer with_terminal_coordinator(
      std::shared_ptr<agent_detect::TerminalDelegationCoordinator> coordinator) &&;
  [[nodiscard]] McpServer with_orchestrator(orchestrator::OrchestratorHandle handle) &&;
  [[nodiscard]] McpServer with_proxy_registry(std::shared_ptr<app_proxy::ProxyRegistry> r) &&;
  [[nodiscard]] McpServer with_egress_proxy_registry(
      std::shared_ptr<app_proxy::EgressProxyRegistry> r) &&;
  [[nodiscard]] McpServer with_telemetry_tx(core::TelemetryWriter tx) &&;
  [[nodiscard]] McpServer with_telemetry(base::sqlite::SharedConnection traces) &&;
  [[nodiscard]] McpServer with_observability_db(base::sqlite::SharedConnection db) &&;
  [[nodiscard]] McpServer with_observability(
      std::shared_ptr<observability::ObservabilitySink> sink) &&;
  [[nodiscard]] McpServer with_otlp_registry(
      std::shared_ptr<observability::otlp_receiver::SiloTokenRegistry> registry) &&;
  [[nodiscard]] McpServer with_silo_lifecycle_ops(std::shared_ptr<core::SiloLifecycleOps> ops) &&;
  [[nodiscard]] McpServer with_approval_gate(std::shared_ptr<approval_gate::ApprovalGate> gate) &&;
  [[nodiscard]] McpServer with_google_chat_ledger(std::shared_ptr<GoogleChatLedger> ledger) &&;
  [[nodiscard]] McpServer with_google_chat_overrides(std::shared_ptr<GoogleChatOverrides> store) &&;
  // Replaces the tool table (tests: a table with bodies of their own).
  [[nodiscard]] McpServer with_tool_table(ToolTable table) &&;
  // Only `silo_delegate` and `silo_delegate_load` remain; every handle is kept.
  [[nodiscard]] McpServer delegation_only() &&;

  // The lifecycle operations, or kSiloOpsMissing.
  std::expected<std::shared_ptr<core::SiloLifecycleOps>, std::string> silo_ops() const;

  ServerInfo get_info() const;
  // The records this request's caller sees, sorted by name; diagnostic tools never appear.
  std::vector<const ToolRecord*> list_tools(const RequestContext& context) const;
  base::Awaitable<ToolOutcome> call_tool(std::string name,
                                         std::optional<base::json::Value> arguments,
                                         RequestContext& context) const;

  const ToolTable& tool_router() const noexcept { return *tool_router_; }

  // Fields, read by the tools. Set them through the builders; `cloud_enabled` is set by the
  // application shell right after construction.
  std::filesystem::path workspace_dir;
  std::filesystem::path data_dir;
  std::string omlx_base_url = "http://127.0.0.1:8000";
  std::shared_ptr<net::HttpClient> http_client;
  std::shared_ptr<agent_detect::TerminalDelegationCoordinator> terminal_coordinator;
  std::shared_ptr<const orchestrator::OrchestratorHandle> orchestrator;
  std::shared_ptr<app_proxy::ProxyRegistry> proxy_registry;
  std::shared_ptr<app_proxy::EgressProxyRegistry> egress_proxy_registry;
  std::optional<core::TelemetryWriter> telemetry_tx;
  std::optional<base::sqlite::SharedConnection> telemetry;
  std::optional<base::sqlite::SharedConnection> observability_db;
  std::shared_ptr<observability::ObservabilitySink> observability;
  std::shared_ptr<observability::otlp_receiver::SiloTokenRegistry> otlp_registry;
  std::shared_ptr<core::SiloLifecycleOps> silo_lifecycle_ops;
  std::shared_ptr<approval_gate::ApprovalGate> approval_gate;
  std::shared_ptr<GoogleChatLedger> google_chat_ledger;
  std::shared_ptr<GoogleChatOverrides> google_chat_overrides;
  bool cloud_enabled = false;

 private:
  std::shared_ptr<const ToolTable> tool_router_;
};

}  // namespace taluvo::mcp_server

namespace taluvo::base::json {
template <>
struct Record<mcp_server::NoParams> {
  static constexpr std::string_view expecting = "struct NoParams";
  static constexpr auto fields = std::tuple{};
  static constexpr auto unknown = Unknown::ignore;
};
}  // namespace taluvo::base::json
