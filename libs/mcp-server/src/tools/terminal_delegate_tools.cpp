/*
 * Turns four MCP tool calls into requests on the terminal coordinator. Each handler first runs
 * terminal_delegation, which decides whether the caller may delegate and which terminal it counts
 * as. Handoff and assign then share prepare_terminal_request, which checks the parameters and
 * builds the DelegationRequest, while send and children resolve a given name or id to a terminal.
 * Failures travel as std::expected errors and end as tool error replies; results leave as JSON
 * text. The last function registers the handlers with their descriptions and schemas.
 */
#include "taluvo/mcp_server/tools/terminal_delegate_tools.hpp"

#include "taluvo/base/text.hpp"
#include "taluvo/core/records/agent_name.hpp"

namespace taluvo::mcp_server::tools {

namespace {

using agent_detect::AgentCliProgram;
using agent_detect::ChildPanePlacement;
using agent_detect::DelegationRequest;
using Stamped = core::McpCaller::Stamped;

const Stamped* stamped(const CallContext& context) {
  return std::get_if<Stamped>(&context.caller.who);
}

// Takes two origins so one call can ask about either; pass the same origin twice to test for a
// single one, as prepare_terminal_request does for Silo.
bool is_agent_of(const CallContext& context, core::CallerOrigin a, core::CallerOrigin b) {
  const auto* s = stamped(context);
  return s && (s->origin == a || s->origin == b);
}

// Folds missing and whitespace-only input into nullopt, so callers test one condition. For example
// "  codex " gives "codex" and "   " gives nullopt.
std::optional<std::string> trimmed_value(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(base::text::trim_unicode(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

bool blank(std::string_view text) {
  return base::text::trim_unicode(text).empty();
}

// Built only for Silo and Terminal callers, such as "bob · work" for agent bob in silo work;
// others get nullopt. The origin check also proves the stamp is present, which makes the
// dereference below valid.
std::optional<std::string> sender_label(const CallContext& context) {
  if (!is_agent_of(context, core::CallerOrigin::Silo, core::CallerOrigin::Terminal))
    return std::nullopt;
  const auto* s = stamped(context);
  return s->agent + " · " + s->silo;
}

// Shared tail of the handlers: a coordinator error and a failure to serialise both become error
// replies. Being a template, it accepts whichever result type a coordinator call yields.
template <class R>
ToolReply json_reply(const std::expected<R, std::string>& result) {
  if (!result) return tool_err(result.error());
  auto text = base::json::try_write(*result);
  if (!text) return tool_err(text.error().to_string());
  return tool_ok(std::move(*text));
}

}  // namespace

// Trims first, then compares exactly, so " codex " is accepted but "Codex" is refused. Aliases
// fold into one value: "agy" and "antigravity" both give Antigravity.
std::expected<AgentCliProgram, std::string> parse_terminal_program(std::string_view value) {
  const std::string_view v = base::text::trim_unicode(value);
  if (v == "claude" || v == "claude_code") return AgentCliProgram::ClaudeCode;
  if (v == "codex") return AgentCliProgram::Codex;
  if (v == "agy" || v == "antigravity") return AgentCliProgram::Antigravity;
  if (v == "goose") return AgentCliProgram::Goose;
  if (v == "copilot") return AgentCliProgram::Copilot;
  return std::unexpected("unknown terminal program '" + std::string(v) +
                         "'; use claude, codex, agy or goose");
}

// A missing value means right, yet a present but blank one matches no case and is refused, unlike
// a blank program or agent, which counts as absent.
std::expected<ChildPanePlacement, std::string> parse_child_placement(
    const std::optional<std::string>& value) {
  if (!value) return ChildPanePlacement::right;
  const std::string_view v = base::text::trim_unicode(*value);
  if (v == "right") return ChildPanePlacement::right;
  if (v == "below") return ChildPanePlacement::below;
  if (v == "tab") return ChildPanePlacement::tab;
  return std::unexpected("unknown placement '" + std::string(v) + "'; use right, below or tab");
}

// Maps the caller to the terminal it acts from, or refuses it. Callers stamped Outside and Named
// callers are turned away; a System caller passes with no terminal, and an unstamped caller that
// is not Named keeps whatever terminal id the context holds. The caller is checked before the
// coordinator, so a refused caller sees the same message whether or not delegation is available.
std::expected<DelegationContext, std::string> terminal_delegation(const ToolServices& services,
                                                                  const CallContext& context) {
  std::optional<std::string> terminal;
  if (const auto* s = stamped(context)) {
    switch (s->origin) {
      case core::CallerOrigin::Silo: {
        // The prefix "chat/" takes 5 bytes, so 59 bytes of name fill the 64-byte address exactly
        // and 60 would overflow it. Testing the length first gives a message about the name,
        // before the id rules run on the whole address.
        if (s->agent.size() >= 60)
          return std::unexpected(
              std::string("Local name exceeds the 59-byte limit for a chat/ address (64 bytes "
                          "total)"));
        std::string address = "chat/" + s->agent;
        if (auto ok = core::validate_terminal_id(address); !ok) return std::unexpected(ok.error());
        terminal = std::move(address);
        break;
      }
      case core::CallerOrigin::Terminal:
        terminal = context.terminal_id;
        break;
      case core::CallerOrigin::System:
        break;
      case core::CallerOrigin::Outside:
        return std::unexpected(std::string(
            "terminal delegation tools are operator-only: a silo cannot start or message host "
            "terminal agents"));
    }
  } else if (std::holds_alternative<core::McpCaller::Named>(context.caller.who)) {
    return std::unexpected(std::string(
        "terminal delegation tools are operator-only: a silo cannot start or message host "
        "terminal agents"));
  } else {
    terminal = context.terminal_id;
  }
  if (!services.terminal_coordinator)
    return std::unexpected(
        std::string("terminal delegation is not available in this Taluvo session"));
  return DelegationContext{*services.terminal_coordinator, std::move(terminal)};
}

// Works in two modes: with no program it targets an existing agent, otherwise it starts a new one.
// The first failed check is returned, so a call with several mistakes reports one. The audit
// target is recorded only after the checks have passed, so a rejected request leaves none from
// here. The gate must come from terminal_delegation for the same context.
std::expected<DelegationRequest, std::string> prepare_terminal_request(
    const CallContext& context, const DelegationContext& gate, const TerminalAssignParams& params,
    std::optional<std::uint64_t> timeout_seconds) {
  const auto program = trimmed_value(params.program);
  const auto agent = trimmed_value(params.agent);
  const bool cwd_given = params.cwd && !blank(*params.cwd);
  const bool chat_agent = is_agent_of(context, core::CallerOrigin::Silo, core::CallerOrigin::Silo);
  const bool agent_caller =
      is_agent_of(context, core::CallerOrigin::Silo, core::CallerOrigin::Terminal);

  DelegationRequest request;
  request.prompt = params.prompt;
  request.parent = gate.terminal;
  request.label = sender_label(context);
  request.timeout_seconds = timeout_seconds;
  // A whitespace-only program was already folded to nullopt, so it lands here and is treated as an
  // agent request.
  if (!program) {
    // Presence alone is enough to refuse, so even an empty name fails when no program is given.
    if (params.name || params.placement)
      return std::unexpected(std::string("'name' and 'placement' can only be used with 'program'"));
    if (!agent)
      return std::unexpected(
          std::string("give 'program' to start a new agent or 'agent' to reach an existing one"));
    if (cwd_given)
      return std::unexpected(
          std::string("'cwd' cannot be used with 'agent': an agent works in its own folder"));
    if (blank(params.prompt)) return std::unexpected(std::string("'prompt' cannot be empty"));
    // Names are compared without ASCII case, so caller "bob" cannot reach itself as "Bob".
    // chat_agent must be tested first: it guarantees the stamp that the dereference relies on.
    if (chat_agent && base::text::ascii_iequals(*agent, stamped(context)->agent))
      return std::unexpected("agent " + *agent + " cannot delegate to itself");
    request.agent = *agent;
    context.audit_target(AuditTarget::Kind::TerminalAgent, *agent);
    return request;
  }
  if (agent) return std::unexpected(std::string("give either 'program' or 'agent', not both"));
  if (blank(params.prompt)) return std::unexpected(std::string("'prompt' cannot be empty"));
  auto placement = parse_child_placement(params.placement);
  if (!placement) return std::unexpected(placement.error());
  if (params.name)
    if (auto ok = core::validate_name(*params.name); !ok) return std::unexpected(ok.error());
  if (agent_caller && cwd_given)
    return std::unexpected(std::string(
        "'cwd' cannot be used with 'program' by an agent: a child works in its parent's Folder"));
  auto parsed = parse_terminal_program(*program);
  if (!parsed) return std::unexpected(parsed.error());
  request.program = *parsed;
  // Reached with a cwd only when the caller is not an agent, and passed on untrimmed.
  if (cwd_given) request.cwd = *params.cwd;
  // A child's name and pane are an agent's choice; the operator's children are unnamed.
  if (agent_caller) {
    request.name = params.name;
    request.placement = *placement;
    request.parent_agent = stamped(context)->agent;
    request.parent_silo = stamped(context)->silo;
  }
  // Audits the parsed program's command word rather than the caller's text, so "claude" and
  // "claude_code" are recorded alike.
  context.audit_target(AuditTarget::Kind::TerminalProgram,
                       std::string(kc_client::command_word(*parsed)));
  return request;
}

// The parameters are references and the coroutine frame does not copy what they refer to, so
// services, context and params must outlive the whole await, not just the call. Assign has no
// timeout to pass on, hence the nullopt.
base::Awaitable<ToolAnswer> terminal_assign(const ToolServices& services,
                                            const CallContext& context,
                                            const TerminalAssignParams& params) {
  auto gate = terminal_delegation(services, context);
  if (!gate) co_return tool_err(gate.error());
  auto request = prepare_terminal_request(context, *gate, params, std::nullopt);
  if (!request) co_return tool_err(request.error());
  auto assign = gate->coordinator.assign(std::move(*request));
  const auto result = co_await std::move(assign);
  co_return json_reply(result);
}

// Differs from terminal_assign in carrying a timeout and in choosing between two coordinator
// calls. prepare_terminal_request fills in either agent or program, so testing agent is enough to
// pick the call.
base::Awaitable<ToolAnswer> terminal_handoff(const ToolServices& services,
                                             const CallContext& context,
                                             const TerminalHandoffParams& params) {
  auto gate = terminal_delegation(services, context);
  if (!gate) co_return tool_err(gate.error());
  const TerminalAssignParams common = params.assign_part();
  auto request = prepare_terminal_request(context, *gate, common, params.timeout_seconds);
  if (!request) co_return tool_err(request.error());
  const bool to_agent = request->agent.has_value();
  if (to_agent) {
    auto handoff = gate->coordinator.handoff_to_agent(std::move(*request));
    const auto result = co_await std::move(handoff);
    co_return json_reply(result);
  }
  auto handoff = gate->coordinator.handoff_to_program(std::move(*request));
  const auto result = co_await std::move(handoff);
  co_return json_reply(result);
}

// Accepts a terminal id or an agent's name and sends to whatever agent_terminal resolves it to.
// Resolution comes before auditing, so the audit entry names the resolved terminal; an unresolved
// target returns early without one.
base::Awaitable<ToolAnswer> terminal_send(const ToolServices& services, const CallContext& context,
                                          const TerminalSendParams& params) {
  auto gate = terminal_delegation(services, context);
  if (!gate) co_return tool_err(gate.error());
  const std::string target(base::text::trim_unicode(params.terminal_id));
  if (target.empty()) co_return tool_err("'terminal_id' cannot be empty");
  auto resolve = gate->coordinator.agent_terminal(target);
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return tool_err(resolved.error());
  context.audit_target(AuditTarget::Kind::Terminal, *resolved);
  auto send = gate->coordinator.send_message(gate->terminal, *resolved, params.message, false,
                                             sender_label(context));
  const auto result = co_await std::move(send);
  co_return json_reply(result);
}

// With no parent given, or a blank one, the caller's own terminal is used; a given one is resolved
// first, and failure there ends the call. Caller and parent are passed on separately, so naming
// another parent does not change who is asking.
base::Awaitable<ToolAnswer> terminal_children(const ToolServices& services,
                                              const CallContext& context,
                                              const TerminalChildrenParams& params) {
  auto gate = terminal_delegation(services, context);
  if (!gate) co_return tool_err(gate.error());
  std::optional<std::string> parent = gate->terminal;
  if (auto given = trimmed_value(params.parent_terminal_id)) {
    auto resolve = gate->coordinator.agent_terminal(*given);
    auto resolved = co_await std::move(resolve);
    if (!resolved) co_return tool_err(resolved.error());
    parent = std::move(*resolved);
  }
  // An agent lists only itself and its descendants; the operator (no terminal) lists any.
  auto list = gate->coordinator.children_for_caller(gate->terminal, std::move(parent));
  const auto result = co_await std::move(list);
  co_return json_reply(result);
}

std::vector<HostTool> terminal_delegate_tools() {
  // Property list shared by both schemas. It ends without a comma so assign can close it directly
  // while handoff appends a comma and timeout_seconds. Changing the ending breaks one of the two,
  // and schema_from then yields the empty object schema instead of failing.
  constexpr std::string_view assign_properties = R"js(
    "name": {"type": ["string", "null"], "description": "Optional name for an agent's new `program` child: 1–64 characters, a-z, 0-9, - or _, starting with a letter or digit. Validated but ignored for operator and system callers."},
    "placement": {"type": ["string", "null"], "description": "Optional pane placement for an agent's new `program` child: right (default), below or tab. Validated but ignored for operator and system callers."},
    "program": {"type": ["string", "null"], "description": "New agent to start: claude, codex, agy or goose. Omit when `agent` is given."},
    "agent": {"type": ["string", "null"], "description": "Name of an existing agent to reopen and give the task to, as shown in the Taluvo sidebar. Omit when `program` is given."},
    "prompt": {"type": "string"},
    "cwd": {"type": ["string", "null"]})js";
  // Only prompt is required here; the rule that exactly one of program and agent is given is
  // enforced by prepare_terminal_request.
  const std::string assign_schema = std::string(R"js({"type": "object", "properties": {)js") +
                                    std::string(assign_properties) +
                                    R"js(}, "required": ["prompt"]})js";
  const std::string handoff_schema = std::string(R"js({"type": "object", "properties": {)js") +
                                     std::string(assign_properties) +
                                     R"js(,
    "timeout_seconds": {"type": ["integer", "null"], "format": "uint64", "minimum": 0}}, "required": ["prompt"]})js";
  std::vector<HostTool> tools;
  tools.push_back(make_tool<TerminalHandoffParams, terminal_handoff>(
      "terminal_handoff",
      "Hand off a task to a terminal agent and wait for its answer: either a new one (program: "
      "claude, codex, agy or goose) or an existing agent by name (agent), which is reopened if it "
      "has ended and receives the task when it is idle. The worker replies with terminal_send; if "
      "it stops or exits without replying, the last 100 screen lines are returned marked "
      "unreplied. A worker that stops on a startup prompt or a screen Taluvo cannot read returns "
      "needs_attention with its task held.",
      schema_from(handoff_schema)));
  tools.push_back(make_tool<TerminalAssignParams, terminal_assign>(
      "terminal_assign",
      "Start a task in a terminal agent and return its terminal id at once: either a new one "
      "(program: claude, codex, agy or goose) or an existing agent by name (agent), which is "
      "reopened if it has ended. Its answer arrives later as a message typed into your terminal "
      "when you are idle. A worker that stops on a startup prompt or a screen Taluvo cannot read "
      "returns needs_attention with its task held.",
      schema_from(assign_schema)));
  tools.push_back(make_tool<TerminalSendParams, terminal_send>(
      "terminal_send",
      "Send a message to another terminal agent. A reply to a waiting handoff is returned to it "
      "directly; otherwise the message waits until that terminal is idle, in order. terminal_id "
      "may be a terminal ID or an existing agent's name.",
      schema_from(
          R"js({"type":"object","properties":{"terminal_id":{"type":"string","description":"Terminal ID, or the name of an existing agent."},"message":{"type":"string"}},"required":["terminal_id","message"]})js")));
  tools.push_back(make_tool<TerminalChildrenParams, terminal_children>(
      "terminal_children",
      "List your child terminal agents with their detected state, plus every message still "
      "waiting to be delivered to or from them. parent_terminal_id may be an agent's name.",
      schema_from(
          R"js({"type":"object","properties":{"parent_terminal_id":{"type":["string","null"],"description":"Parent terminal ID or agent name; defaults to your own terminal."}}})js")));
  return tools;
}

}  // namespace taluvo::mcp_server::tools
