#pragma once

// What every host tool body works with: the services it may reach (each optional, as the
// server was built), who is calling, and the three kinds of answer (a result, a result flagged
// as an error, a JSON-RPC error).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "taluvo/agent_detect/coordinator.hpp"
#include "taluvo/approval_gate/approval_gate.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/sqlite_async.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/creation/silo_lifecycle_ops.hpp"
#include "taluvo/core/credentials/gog_auth_check.hpp"
#include "taluvo/core/credentials/keychain_error.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/mcp_server/server.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/orchestrator/handle.hpp"

namespace taluvo::mcp_server::tools {

// A tool's answer: its text items (one, except the creation receipt's two) and the error flag.
struct ToolReply {
  std::vector<std::string> texts;
  bool is_error = false;
  friend bool operator==(const ToolReply&, const ToolReply&) = default;
};
using ToolAnswer = std::expected<ToolReply, RpcError>;

inline ToolReply tool_ok(std::string text) {
  return {{std::move(text)}, false};
}
inline ToolReply tool_err(std::string text) {
  return {{std::move(text)}, true};
}
inline std::unexpected<RpcError> internal_error(std::string text) {
  return std::unexpected(RpcError{kInternalError, std::move(text), std::nullopt});
}

class TaskRegistry;

// The authorised accounts of the `gog` tool, or why they could not be listed.
using GogAccountLister = std::function<
    base::Awaitable<std::expected<std::vector<core::GogAccount>, core::GogAuthCheckError>>()>;
// The stored cloud session token (none when no session is stored).
using CloudTokenReader =
    std::function<std::expected<std::optional<std::string>, core::KeychainError>()>;

// The handles a tool may use. Copies share them; an absent one makes the tools that need it
// refuse or degrade as each tool documents.
struct ToolServices {
  std::filesystem::path workspace_dir;
  std::filesystem::path data_dir;
  std::string omlx_base_url = "http://127.0.0.1:8000";
  bool cloud_enabled = false;
  std::shared_ptr<net::HttpClient> http_client;
  std::shared_ptr<core::silo_controller::SiloLifecycleOps> silo_lifecycle_ops;
  std::optional<orchestrator::OrchestratorHandle> orchestrator;
  std::optional<agent_detect::TerminalDelegationCoordinator> terminal_coordinator;
  std::shared_ptr<approval_gate::ApprovalGate> approval_gate;
  std::optional<base::sqlite::SharedConnection> telemetry;         // traces.db
  std::optional<base::sqlite::SharedConnection> observability_db;  // observability.db
  // The egress proxy's drop counter; absent when no egress proxy registry is attached.
  std::function<std::uint64_t()> egress_drop_count;
  std::shared_ptr<GoogleChatLedger> google_chat_ledger;
  std::shared_ptr<GoogleChatOverrides> google_chat_overrides;

  // Seams with the production defaults filled in by `with_defaults`.
  std::shared_ptr<base::time::Clock> clock;  // bounded waits
  std::shared_ptr<TaskRegistry> task_registry;
  GogAccountLister gog_accounts;
  CloudTokenReader cloud_token;

  // Fills every unset seam with its production default.
  ToolServices with_defaults() &&;
};

// The audit target a tool names for its call.
struct AuditTarget {
  enum class Kind { Silo, TerminalProgram, TerminalAgent, Terminal };
  Kind kind = Kind::Silo;
  std::string value;
  friend bool operator==(const AuditTarget&, const AuditTarget&) = default;
};

// Who is calling and what the request carries about it.
struct CallContext {
  core::McpCaller caller = core::McpCaller::operator_on_host();
  // The terminal the call was made from (terminal attribution), if any.
  std::optional<std::string> terminal_id;
  // Receives the call's audit target; may be empty.
  std::function<void(AuditTarget)> record_audit_target;

  // The operator, or an agent stamped as the system.
  bool is_operator() const;
  // "terminal:{id}" with a terminal attribution, else the audit name.
  std::string audit_actor() const;
  void audit_target(AuditTarget::Kind kind, std::string value) const {
    if (record_audit_target) record_audit_target({kind, std::move(value)});
  }
};

// The lifecycle object, or the documented refusal.
std::expected<std::shared_ptr<core::silo_controller::SiloLifecycleOps>, std::string> silo_ops(
    const ToolServices& services);

// A typed silo name resolved against the silos folder: one case-insensitive match gives the
// stored spelling, none gives the typed name back, several are an error.
using NameProblem = std::variant<core::SiloNameError, core::SiloResolveError>;
base::Awaitable<std::expected<std::string, NameProblem>> resolve_existing_silo_name(
    const ToolServices& services, const std::string& name);
// "Invalid silo name: {error}" for a name error, the resolve error's text otherwise.
std::string describe(const NameProblem& problem);
inline bool is_name_error(const NameProblem& p) {
  return std::holds_alternative<core::SiloNameError>(p);
}

// Runs `work` as a task of its own and waits for it at most `limit`; when the wait ends first
// the task goes on and its result is dropped.
struct TaskTimedOut {};
struct TaskFailed {
  std::string reason;
};
template <class T>
using BoundedOutcome = std::variant<T, TaskFailed, TaskTimedOut>;

template <class T>
base::Awaitable<BoundedOutcome<T>> run_bounded(base::time::Clock& clock, base::Awaitable<T> work,
                                               base::time::Duration limit) {
  auto [tx, rx] = base::one_shot<std::variant<T, TaskFailed>>();
  auto runner = [](base::Awaitable<T> w,
                   base::OneShotSender<std::variant<T, TaskFailed>> out) -> base::Awaitable<void> {
    std::variant<T, TaskFailed> result{TaskFailed{"the task was cancelled"}};
    try {
      result = co_await std::move(w);
    } catch (const std::exception& e) {
      result = TaskFailed{e.what()};
    } catch (...) {
      result = TaskFailed{"unknown exception"};
    }
    out.send(std::move(result));
  };
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, runner(std::move(work), std::move(tx)), boost::asio::detached);
  auto receive = rx.receive();
  auto got = co_await base::time::with_timeout(clock, std::move(receive), limit);
  if (!got) co_return BoundedOutcome<T>{TaskTimedOut{}};
  if (!*got) co_return BoundedOutcome<T>{TaskFailed{"the task ended without a result"}};
  if (auto* v = std::get_if<T>(&**got)) co_return BoundedOutcome<T>{std::move(*v)};
  co_return BoundedOutcome<T>{std::get<TaskFailed>(std::move(**got))};
}

// A schema from its JSON text (the tool tables keep schemas as literals).
base::json::Value schema_from(std::string_view text);

// Decodes a call's arguments into a parameter record; the refusal is the documented tool error.
template <class P>
std::expected<P, ToolReply> decode_params(const base::json::Value& arguments) {
  const base::json::Value empty = base::json::Value::object();
  auto r = base::json::read_value<P>(arguments.is_null() ? empty : arguments);
  if (!r)
    return std::unexpected(tool_err("failed to deserialize parameters: " + r.error().to_string()));
  return std::move(*r);
}

// One host tool as the server's table holds it. The method decodes the arguments itself (the
// decoding refusal is a tool error) and must be awaited while `services` and `context` live.
using ToolMethod = std::function<base::Awaitable<ToolAnswer>(
    const ToolServices& services, const CallContext& context, base::json::Value arguments)>;
struct HostTool {
  std::string name;
  std::string description;
  base::json::Value input_schema;
  ToolMethod call;
};

// A tool whose body takes the decoded parameter record `P`.
template <class P, auto Body>
HostTool make_tool(std::string name, std::string description, base::json::Value schema) {
  ToolMethod method = [](const ToolServices& services, const CallContext& context,
                         base::json::Value arguments) -> base::Awaitable<ToolAnswer> {
    auto params = decode_params<P>(arguments);
    if (!params) co_return std::move(params.error());
    co_return co_await Body(services, context, *params);
  };
  return {std::move(name), std::move(description), std::move(schema), std::move(method)};
}
// A tool without parameters: any arguments are ignored.
template <auto Body>
HostTool make_plain_tool(std::string name, std::string description) {
  ToolMethod method = [](const ToolServices& services, const CallContext& context,
                         base::json::Value) -> base::Awaitable<ToolAnswer> {
    co_return co_await Body(services, context);
  };
  return {std::move(name), std::move(description), empty_object_schema(), std::move(method)};
}

}  // namespace taluvo::mcp_server::tools
