/*
 * Holds the tool table and the handles tools work with, and runs every tool call through the same
 * steps. The constructor fills the table, and the `with_` methods then add handles to the server
 * while it is being set up. `list_tools` shows a caller the records meant for its kind.
 * `call_tool` prepares the audit entry, refuses diagnostics to named callers, asks the approval
 * gate where one is set, runs the tool and records the outcome. Copies of a server share its
 * handles and table, so a call can keep its own copy across suspensions.
 */
#include "taluvo/mcp_server/server.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "taluvo/agent_detect/coordinator.hpp"
#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/approval_gate/approval_gate.hpp"
#include "taluvo/approval_gate/desktop_notifier.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/creation/silo_lifecycle_ops.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/mcp_server/audit.hpp"
#include "taluvo/mcp_server/caller_identity.hpp"
#include "taluvo/mcp_server/caller_keys.hpp"
#include "taluvo/mcp_server/terminal_worker_keys.hpp"
#include "taluvo/mcp_server/tool_catalog.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/observability/ledger.hpp"
#include "taluvo/observability/otlp_receiver.hpp"
#include "taluvo/observability/writer.hpp"
#include "taluvo/orchestrator/handle.hpp"

namespace taluvo::mcp_server {
namespace {

using base::json::Value;
namespace ag = approval_gate;

// Cap for the arguments and the result summary in an audit entry. The approval proposal gets the
// redacted arguments uncut.
constexpr std::size_t kAuditLimit = 1024;

// Tools that run without approval. A name missing here is gated, so a new tool asks for approval
// until it is added. The size must be raised along with the list: too many names do not compile,
// and too few leave empty names at the end.
constexpr std::array<std::string_view, 21> kNotGated{"get_recent_errors",
                                                     "get_inbound_app_proxy_traces",
                                                     "query_runtime_traces_db",
                                                     "get_inference_history",
                                                     "get_tool_failures",
                                                     "query_observability",
                                                     "get_approval_history",
                                                     "get_google_chat_delivery_history",
                                                     "get_google_chat_silo_overrides",
                                                     "get_silo_restart_history",
                                                     "list_silos",
                                                     "get_silo_capabilities",
                                                     "get_compliance_status",
                                                     "search_tools",
                                                     "silo_delegate",
                                                     "silo_delegate_load",
                                                     "terminal_handoff",
                                                     "terminal_assign",
                                                     "terminal_send",
                                                     "terminal_children",
                                                     "silo_prompt"};

// An empty list for the operator means no restriction, not that nothing is allowed; `list_tools`
// tells the two apart by checking for the operator itself.
std::span<const std::string_view> allow_list(const core::McpCaller& caller) {
  if (std::holds_alternative<core::McpCaller::Operator>(caller.who)) return {};
  if (std::holds_alternative<core::McpCaller::Named>(caller.who)) return agent_tool_names();
  switch (std::get<core::McpCaller::Stamped>(caller.who).origin) {
    case core::CallerOrigin::Silo:
    case core::CallerOrigin::Terminal:
      return agent_tool_names();
    case core::CallerOrigin::Outside:
      return outside_tool_names();
    case core::CallerOrigin::System:
      return system_tool_names();
  }
  // Reached only if `origin` holds a value outside the cases above.
  return agent_tool_names();
}

// The silo a proposal is about: the stored spelling of a typed `silo_name` when exactly one
// silo matches it, the typed name otherwise, "host" without one. Blocking.
std::string proposal_silo(const std::filesystem::path& workspace, const Value* arguments) {
  // Missing arguments, a value that is no object and a `silo_name` that is no string all count as
  // naming no silo.
  if (!arguments || !arguments->is_object()) return "host";
  auto it = arguments->find("silo_name");
  if (it == arguments->end() || !it->is_string()) return "host";
  auto typed = it->get<std::string>();
  auto names = core::try_silo_names(workspace);
  // When the silo names cannot be read, the approver still sees what was typed.
  if (!names) return typed;
  auto resolved = core::resolve_silo_from_names(*names, typed);
  return resolved ? *resolved : typed;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Turns a refusal into the protocol error the agent receives, with a short message and structured
// data beside it. Expects a denied or timed-out verdict; everything that is not a timeout is
// worded as a denial.
McpError denial_error(const ag::Verdict& verdict) {
  const auto facing = ag::AgentFacingVerdict::from(verdict);
  McpError error;
  error.code = kInternalError;
  // A timeout returns early because its data has no reason or hint.
  if (verdict.kind == ag::Verdict::Kind::TimedOut) {
    error.message = "approval timed out";
    Value data = Value::object();
    data["verdict"] = "TimedOut";
    data["humanised"] = std::string(ag::humanise(facing));
    error.data = std::move(data);
    return error;
  }
  const auto reason = std::string(core::wire_word(verdict.reason));
  const auto hint = std::string(core::wire_word(verdict.hint));
  // A reason r with hint h reads "approval denied: r (h)".
  error.message = "approval denied: " + reason + " (" + hint + ")";
  Value data = Value::object();
  data["verdict"] = "Denied";
  data["reason"] = reason;
  data["hint"] = hint;
  data["humanised"] = std::string(ag::humanise(facing));
  error.data = std::move(data);
  return error;
}

// Exit code and summary of a dispatched call's outcome.
std::pair<std::int64_t, std::optional<std::string>> audit_outcome(std::string_view tool,
                                                                  const ToolOutcome& outcome) {
  // The code is -1 when the call ended in a protocol error, 1 when the tool reported failure and 0
  // on success. Delegation tools get their own form of summary, and only the first content item is
  // summarised.
  const bool terminal = is_terminal_delegation_tool(tool);
  if (!outcome) return {-1, audit_error(terminal, "McpError", "McpError")};
  const std::int64_t code = outcome->is_error ? 1 : 0;
  if (outcome->content.empty()) return {code, std::nullopt};
  // Redaction comes before truncation, since a secret cut off at the limit might no longer be
  // recognised.
  auto redacted = observability::redact_secrets(outcome->content.front().text);
  return {code, terminal ? terminal_audit_result(redacted)
                         : observability::truncate_to(redacted, kAuditLimit)};
}

// The worker hooks run the key files' work on the blocking pool.
agent_detect::Task<bool> issue_worker_key_async(std::filesystem::path dir, std::string worker,
                                                agent_detect::AgentCliProgram program,
                                                std::optional<std::string> parent) {
  // The lambda holds its own copies, so the blocking thread does not depend on the coroutine's
  // parameters.
  auto work = [dir, worker, program, parent] {
    return issue_worker_terminal_key(dir, worker, program, parent);
  };
  co_return co_await base::blocking(std::move(work));
}

agent_detect::Task<void> remove_worker_key_async(std::filesystem::path dir, std::string worker) {
  auto work = [dir, worker] { remove_worker_terminal_key(dir, worker); };
  co_await base::blocking(std::move(work));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CallToolResult tool_ok(std::string text) {
  // The flag marks whether the tool failed. Both helpers build a normal result, so an error made
  // here still reaches the agent as text, not as a protocol error.
  return {{TextContent{std::move(text)}}, false};
}
CallToolResult tool_err(std::string text) {
  return {{TextContent{std::move(text)}}, true};
}

// For tools without parameters: an object with no properties and no `required` entry.
Value empty_object_schema() {
  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = Value::object();
  return schema;
}

// Anything but an object passed as `properties` is replaced by an empty object, and `required` is
// left out when there is nothing to require.
Value object_schema(Value properties, std::vector<std::string> required) {
  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = properties.is_object() ? std::move(properties) : Value::object();
  if (!required.empty()) schema["required"] = required;
  return schema;
}

std::string detail::deserialize_failure(const base::json::Error& error) {
  return "failed to deserialize parameters: " + error.to_string_with_path();
}

void ToolTable::insert(ToolRecord record) {
  // The name is copied first because the record is moved in the next line. Inserting a name again
  // replaces the earlier record.
  auto name = record.name;
  records_.insert_or_assign(std::move(name), std::move(record));
}

// The pointer belongs to the table and is null for an unknown name.
const ToolRecord* ToolTable::find(std::string_view name) const {
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : &it->second;
}

// The pointers stay valid only while the table lives and its records are not removed.
std::vector<const ToolRecord*> ToolTable::records() const {
  std::vector<const ToolRecord*> out;
  out.reserve(records_.size());
  for (const auto& [_, record] : records_) out.push_back(&record);
  return out;
}

// True means the call needs approval. An unknown name is true as well, so with a gate set it goes
// to approval before `call_tool` can answer that there is no such tool.
bool classify_mcp_tool(std::string_view name) {
  return std::ranges::find(kNotGated, name) == kNotGated.end();
}

// ---------------------------------------------------------------------------------------------

McpServer::McpServer(std::filesystem::path workspace, std::filesystem::path data)
    : workspace_dir(std::move(workspace)), data_dir(std::move(data)) {
  net::HttpClientOptions options;
  // Connecting may take 3 seconds and a whole request 30. The client is shared by all copies of
  // the server.
  options.connect_timeout = std::chrono::seconds(3);
  options.total_timeout = std::chrono::seconds(30);
  http_client = std::make_shared<net::HttpClient>(options);
  auto table = std::make_shared<ToolTable>();
  // The table is filled before it is stored, so that copies share a finished one.
  register_host_tools(*table);
  tool_router_ = std::move(table);
}

McpServer McpServer::with_terminal_coordinator(
    std::shared_ptr<agent_detect::TerminalDelegationCoordinator> coordinator) && {
  if (coordinator) {
    agent_detect::WorkerHooks hooks;
    // The hooks capture the directory by value, as they live on in the coordinator after this
    // server object has been moved.
    hooks.issue = [dir = data_dir](agent_detect::TerminalRecord record,
                                   agent_detect::AgentCliProgram program,
                                   std::optional<std::string> parent) {
      return issue_worker_key_async(dir, std::move(record.address), program, std::move(parent));
    };
    hooks.revoke = [dir = data_dir](std::string terminal) {
      return remove_worker_key_async(dir, std::move(terminal));
    };
    coordinator->set_worker_hooks(std::move(hooks));
  }
  // Moved only after the hooks are set. A null coordinator is stored as it is and gets no hooks.
  terminal_coordinator = std::move(coordinator);
  return std::move(*this);
}
// The handle is wrapped in a shared pointer so that copies of the server use the same one. Like
// the other setters, this needs an rvalue and returns the server by move, so calls can be chained.
McpServer McpServer::with_orchestrator(orchestrator::OrchestratorHandle handle) && {
  orchestrator = std::make_shared<const orchestrator::OrchestratorHandle>(std::move(handle));
  return std::move(*this);
}
McpServer McpServer::with_proxy_registry(std::shared_ptr<app_proxy::ProxyRegistry> r) && {
  proxy_registry = std::move(r);
  return std::move(*this);
}
McpServer McpServer::with_egress_proxy_registry(
    std::shared_ptr<app_proxy::EgressProxyRegistry> r) && {
  egress_proxy_registry = std::move(r);
  return std::move(*this);
}
McpServer McpServer::with_telemetry_tx(core::TelemetryWriter tx) && {
  telemetry_tx = std::move(tx);
  return std::move(*this);
}
McpServer McpServer::with_telemetry(base::sqlite::SharedConnection traces) && {
  telemetry = std::move(traces);
  return std::move(*this);
}
McpServer McpServer::with_observability_db(base::sqlite::SharedConnection db) && {
  observability_db = std::move(db);
  return std::move(*this);
}
McpServer McpServer::with_observability(std::shared_ptr<observability::ObservabilitySink> sink) && {
  observability = std::move(sink);
  return std::move(*this);
}
McpServer McpServer::with_otlp_registry(
    std::shared_ptr<observability::otlp_receiver::SiloTokenRegistry> registry) && {
  otlp_registry = std::move(registry);
  return std::move(*this);
}
McpServer McpServer::with_silo_lifecycle_ops(std::shared_ptr<core::SiloLifecycleOps> ops) && {
  silo_lifecycle_ops = std::move(ops);
  return std::move(*this);
}
McpServer McpServer::with_approval_gate(std::shared_ptr<approval_gate::ApprovalGate> gate) && {
  approval_gate = std::move(gate);
  return std::move(*this);
}
McpServer McpServer::with_google_chat_ledger(std::shared_ptr<GoogleChatLedger> ledger) && {
  google_chat_ledger = std::move(ledger);
  return std::move(*this);
}
McpServer McpServer::with_google_chat_overrides(std::shared_ptr<GoogleChatOverrides> store) && {
  google_chat_overrides = std::move(store);
  return std::move(*this);
}
// Replaces the whole table, including the tools the constructor registered. Copies made earlier
// keep theirs.
McpServer McpServer::with_tool_table(ToolTable table) && {
  tool_router_ = std::make_shared<const ToolTable>(std::move(table));
  return std::move(*this);
}
// Builds a new table instead of deleting from the shared one, so other copies of the server are
// unaffected. A name the current table lacks is skipped, and any other tool is then answered with
// "tool not found".
McpServer McpServer::delegation_only() && {
  auto table = std::make_shared<ToolTable>();
  for (std::string_view name : {"silo_delegate", "silo_delegate_load"})
    if (const auto* record = tool_router_->find(name)) table->insert(*record);
  tool_router_ = std::move(table);
  return std::move(*this);
}

// Lets a tool pass on a ready error text when no lifecycle operations were set, instead of testing
// the handle itself.
std::expected<std::shared_ptr<core::SiloLifecycleOps>, std::string> McpServer::silo_ops() const {
  if (!silo_lifecycle_ops) return std::unexpected(std::string(kSiloOpsMissing));
  return silo_lifecycle_ops;
}

ServerInfo McpServer::get_info() const {
  return ServerInfo{std::string(kServerInstructions)};
}

// The pointers lead into the shared table, so the server or a copy of it must outlive their use.
std::vector<const ToolRecord*> McpServer::list_tools(const RequestContext& context) const {
  const auto caller = caller_from_parts(&context);
  const auto allowed = allow_list(caller);
  const bool restricted = !std::holds_alternative<core::McpCaller::Operator>(caller.who);
  std::vector<const ToolRecord*> out;
  for (const auto* record : tool_router_->records()) {
    // Left out for everyone, the operator included.
    if (is_diagnostic_tool(record->name)) continue;
    if (restricted && std::ranges::find(allowed, record->name) == allowed.end()) continue;
    out.push_back(record);
  }
  return out;
}

base::Awaitable<ToolOutcome> McpServer::call_tool(std::string name, std::optional<Value> arguments,
                                                  RequestContext& context) const {
  // The record stays alive across every suspension of the call, whoever lets go of it.
  const McpServer self = *this;
  // Taken before the approval step, so time spent waiting for a verdict falls after this start.
  const auto started = std::chrono::steady_clock::now();
  const bool terminal_tool = is_terminal_delegation_tool(name);

  // Audit pieces.
  const std::string args_text = arguments ? arguments->dump() : std::string("null");
  // Kept at full length for the approval proposal; only the audit copy is shortened.
  const std::string redacted = observability::redact_secrets(args_text);
  const auto caller = caller_from_parts(&context);
  auto [actor, caller_terminal] = audit_actor_for_context(caller, &context);
  ToolAudit audit;
  audit.actor = std::move(actor);
  audit.tool_name = name;
  audit.session = audit_session_for_context(caller, &context);
  // Delegation tools have their own form of audit arguments, built from the raw values and the
  // caller's terminal.
  audit.args = terminal_tool
                   ? terminal_audit_args(name, arguments ? &*arguments : nullptr, caller_terminal)
                   : observability::truncate_to(redacted, kAuditLimit);
  audit.started = started;
  // A plain pointer is enough because `self` holds the sink until the call ends.
  const auto* sink = self.observability.get();

  // A per-turn silo caller reads no host-wide diagnostics.
  if (std::holds_alternative<core::McpCaller::Named>(caller.who) &&
      (name == "search_tools" || is_diagnostic_tool(name))) {
    auto text = name + " is operator-only: a silo cannot read host-wide diagnostics";
    audit.record(sink, 1, text);
    co_return tool_err(std::move(text));
  }

  // Without a gate every call goes straight to the tool.
  if (self.approval_gate && classify_mcp_tool(name)) {
    auto workspace = self.workspace_dir;
    // The lookup runs on the blocking pool, so it gets copies of the workspace path and the
    // arguments.
    std::optional<Value> args_copy = arguments;
    auto resolve = [workspace, args_copy] {
      return proposal_silo(workspace, args_copy ? &*args_copy : nullptr);
    };
    auto silo = co_await base::blocking(std::move(resolve));
    ag::ActionProposal proposal;
    proposal.id = ag::ActionProposalId::new_v4();
    proposal.silo = std::move(silo);
    proposal.source = "mcp";
    proposal.domain = name;
    // A tool named abc gives the key "mcp:abc".
    proposal.action_key = "mcp:" + name;
    proposal.action_type = "mcp tool call: " + name;
    proposal.risk_level = ag::RiskLevel::High;
    // The approver sees redacted arguments, while the tool itself later receives the original
    // ones.
    proposal.context_payload = bytes_of(redacted);
    proposal.context_mime = "application/json";
    proposal.timestamp = self.approval_gate->clock()->now();
    auto gate = self.approval_gate;
    auto admission = gate->admit(std::move(proposal));
    auto verdict = co_await std::move(admission);
    // Only these two verdicts stop the call; any other kind lets it go on.
    if (verdict.kind == ag::Verdict::Kind::Denied || verdict.kind == ag::Verdict::Kind::TimedOut) {
      auto error = denial_error(verdict);
      const bool timed_out = verdict.kind == ag::Verdict::Kind::TimedOut;
      // Recorded here because this return skips the audit at the end.
      audit.record(sink, -1,
                   audit_error(terminal_tool, timed_out ? "approval timed out" : "approval denied",
                               error.message));
      co_return std::unexpected(std::move(error));
    }
  }

  OwnFolderAuditSlot slot;
  // The request gets a copy of the slot before the tool runs, and the one kept here is read once
  // the tool is done.
  context.extensions.insert(slot);

  ToolOutcome outcome;
  if (const auto* record = self.tool_router_->find(name); !record) {
    // An unknown tool does not return early, so the attempt is still audited, with code -1.
    outcome = std::unexpected(McpError{kInvalidParams, "tool not found", std::nullopt});
  } else {
    // The tool gets an empty object when no arguments were sent. The value is a local of this
    // coroutine so that it lives until the tool has finished.
    const Value decoded_from = arguments ? *arguments : Value::object();
    auto run = record->method(self, decoded_from, context);
    outcome = co_await std::move(run);
  }

  // The agent is answered text, so what is not UTF-8 goes out (and is audited) decoded lossily.
  if (outcome)
    for (auto& item : outcome->content)
      if (!base::text::is_valid_utf8(item.text))
        item.text = base::text::decode_utf8_lossy(item.text);

  if (sink) {
    auto [code, summary] = audit_outcome(name, outcome);
    // Done after the run, since the slot is there for the tool to fill. The merged text is held to
    // the same limit as the plain arguments.
    audit.args = merge_own_folder_audit_args(audit.args, slot.take(), kAuditLimit);
    audit.record(sink, code, std::move(summary));
  }
  co_return outcome;
}

}  // namespace taluvo::mcp_server
