/*
 * Lets a caller run a turn in another silo and get back what the agent said. silo_prompt and
 * silo_delegate share one path: resolve the name, refuse a blank prompt or an unsuitable runtime,
 * record the audit target, then build a request and run it through the lifecycle ops. A delegated
 * turn can instead be spawned in the task registry under the caller's audit actor, and
 * silo_delegate_load later looks it up by that same actor and the returned id. Waited and loaded
 * turns both pass through turn_reply, so they give the same JSON.
 */
#include "taluvo/mcp_server/tools/prompt_tools.hpp"

#include <algorithm>

#include "taluvo/base/text.hpp"
#include "taluvo/mcp_server/tools/delegate_tasks.hpp"
#include "taluvo/orchestrator/markers.hpp"

namespace taluvo::mcp_server::tools {

namespace {

using OpsPtr = std::shared_ptr<core::silo_controller::SiloLifecycleOps>;
using Outcome = TaskRegistry::Outcome;

// Used to test a prompt, not to clean it: a prompt of spaces and newlines is refused, while one
// with leading spaces is sent on exactly as the caller wrote it.
bool blank(std::string_view text) {
  return base::text::trim_unicode(text).empty();
}

// The parameters are taken by value so the coroutine frame owns the ops handle, the name and the
// request. A background turn goes on after silo_delegate has returned, when references to that
// function's locals would dangle.
base::Awaitable<Outcome> run_prompt(OpsPtr ops, std::string silo, core::SiloPromptRequest request) {
  const core::SiloId id(silo);
  co_return co_await ops->prompt_silo(id, std::move(request));
}

// A finished turn as the caller sees it: the outcome JSON, flagged when the turn failed.
ToolReply turn_reply(const Outcome& outcome, const std::string& silo, bool from_load) {
  // No outcome at all means the call itself failed, which differs from a turn that ran and ended
  // in TurnFailed; that second case still has JSON to return.
  if (!outcome) return tool_err(outcome.error());
  auto text = base::json::try_write(*outcome);
  // A load has no silo name at hand, so it reports the bare serialisation error; a waited turn
  // names the silo and makes clear that the turn itself did end.
  if (!text)
    return tool_err(from_load ? text.error().to_string()
                              : "the turn against '" + silo +
                                    "' ended but its outcome could not be reported: " +
                                    text.error().to_string());
  // A failed turn keeps its full JSON as the text and differs from a concluded one by the error
  // flag, so a caller can read the failure details in the same shape.
  const bool failed = std::holds_alternative<core::TurnFailed>(outcome->terminal);
  return failed ? tool_err(std::move(*text)) : tool_ok(std::move(*text));
}

// Runs delegate_runtime_check through base::blocking, since it takes the silo's runtime from the
// data directory and silo folder. The lambda holds references, so the caller's services, tool name
// and silo string must stay alive until this is awaited.
base::Awaitable<std::optional<std::string>> runtime_check(const ToolServices& services,
                                                          std::string_view tool,
                                                          const std::string& silo) {
  auto check = [&services, tool, &silo] { return delegate_runtime_check(services, tool, silo); };
  co_return co_await base::blocking(std::move(check));
}

}  // namespace

// An empty result means the silo can be driven; a string is the refusal to show the caller. Pass
// the resolved silo name, because it becomes the last part of the folder path: "atlas" gives
// silos/atlas under the workspace directory.
std::optional<std::string> delegate_runtime_check(const ToolServices& services,
                                                  std::string_view tool, const std::string& silo) {
  const auto folder = services.workspace_dir / "silos" / silo;
  if (orchestrator::read_agent_runtime(services.data_dir, folder) == core::AgentRuntime::Goose)
    return std::nullopt;
  const std::string t(tool);
  return "'" + t + "' cannot drive silo '" + silo + "': that silo runs OpenClaw, and '" + t +
         "' speaks a protocol only the other runtime serves. This is by design, not a fault in the "
         "silo: OpenClaw silos cannot be prompted over the Taluvo MCP; silo_delegate and "
         "silo_prompt need a Goose silo. Nothing is wrong with '" +
         silo + "'.";
}

// Each step returns early on refusal, and no request is built until the name, prompt, caller,
// runtime and ops have all passed. This form waits for the turn to end; unlike silo_delegate it
// has no background mode.
base::Awaitable<ToolAnswer> silo_prompt(const ToolServices& services, const CallContext& context,
                                        const SiloPromptParams& params) {
  auto name = co_await resolve_existing_silo_name(services, params.silo_name);
  if (!name) co_return tool_err(describe(name.error()));
  if (blank(params.prompt)) co_return tool_err("'prompt' cannot be empty");
  if (!context.is_operator())
    co_return tool_err(
        "silo_prompt is operator-only, because prompting a manager would let a silo drive another "
        "silo's tools and delegate onward without bound. Use silo_delegate to hand work to a leaf "
        "worker.");
  if (auto refused = co_await runtime_check(services, "silo_prompt", *name))
    co_return tool_err(std::move(*refused));
  // Recorded after the refusals above, so a call turned away there leaves no target through this
  // line. The resolved name is used rather than the caller's spelling.
  context.audit_target(AuditTarget::Kind::Silo, *name);
  auto ops = silo_ops(services);
  if (!ops) co_return tool_err(ops.error());
  core::SiloPromptRequest request;
  request.prompt = params.prompt;
  request.thread_id = params.thread_id;
  request.caller = context.caller.audit_name();
  // The default applies when the field is missing or null. An explicit 0 is a value, so value_or
  // passes it on as 0 and not as 300.
  request.inactivity_timeout_seconds = params.inactivity_timeout_seconds.value_or(300);
  auto turn = run_prompt(*ops, *name, std::move(request));
  const Outcome outcome = co_await std::move(turn);
  co_return turn_reply(outcome, *name, false);
}

// The checks match silo_prompt, but any caller may delegate, and self-delegation is refused first.
// The turn is then either awaited here or handed to the task registry, depending on async.
base::Awaitable<ToolAnswer> silo_delegate(const ToolServices& services, const CallContext& context,
                                          const SiloDelegateParams& params) {
  const std::string audit_name = context.caller.audit_name();
  // Two identities are in play: audit_name is compared with silo names, while actor is the
  // request's caller and the owner of a background task. silo_delegate_load must derive actor in
  // the same way or it cannot find the task.
  const std::string actor = context.audit_actor();
  // Compared without regard to ASCII case and before the name is resolved, so a silo audited as
  // "atlas" is refused for "Atlas" as well.
  if (base::text::ascii_iequals(params.target_silo, audit_name))
    co_return tool_err("Silo '" + audit_name + "' cannot delegate to itself; name another silo");
  auto name = co_await resolve_existing_silo_name(services, params.target_silo);
  if (!name) co_return tool_err(describe(name.error()));
  if (blank(params.prompt)) co_return tool_err("'prompt' cannot be empty");
  if (auto refused = co_await runtime_check(services, "silo_delegate", *name))
    co_return tool_err(std::move(*refused));
  context.audit_target(AuditTarget::Kind::Silo, *name);
  auto ops = silo_ops(services);
  if (!ops) co_return tool_err(ops.error());
  core::SiloPromptRequest request;
  request.prompt = params.prompt;
  request.thread_id = params.thread_id;
  request.caller = actor;
  request.inactivity_timeout_seconds = params.inactivity_timeout_seconds.value_or(300);
  // This makes the turn as a coroutine object that has exactly one consumer: the await in the
  // branch below, or the registry's spawn.
  auto turn = run_prompt(*ops, *name, std::move(request));
  if (!params.async) {
    const Outcome outcome = co_await std::move(turn);
    co_return turn_reply(outcome, *name, false);
  }
  // The registry needs an executor to run the turn on once this call has returned, so the one
  // running the present coroutine is passed along.
  auto executor = co_await boost::asio::this_coro::executor;
  auto id = services.task_registry->spawn(executor, actor, std::move(turn));
  // Spawning can be refused; the caller then gets that error and no task id.
  if (!id) co_return tool_err(id.error());
  co_return tool_ok("Task " + *id +
                    " started in background. Continue with other work. When you need the result, "
                    "use silo_delegate_load(task_id: \"" +
                    *id + "\").");
}

// Works in three modes. Without a task_id it lists the other silos, with peek true it reports a
// task's status, and otherwise it waits for the task and returns its outcome.
base::Awaitable<ToolAnswer> silo_delegate_load(const ToolServices& services,
                                               const CallContext& context,
                                               const SiloDelegateLoadParams& params) {
  const std::string audit_name = context.caller.audit_name();
  const std::string actor = context.audit_actor();
  if (!params.task_id) {
    // Without an orchestrator there are no routes to list, which counts as an empty list and not
    // as an error.
    if (!services.orchestrator) co_return tool_ok("");
    std::vector<std::string> names;
    // Held in a local so the loaded table stays alive while the loop reads references into it.
    const auto table = services.orchestrator->route_table()->load();
    for (const auto& [silo, route] : table->routes())
      if (silo != audit_name) names.push_back(silo);
    // Sorted so the output does not depend on the order in which the table yields its routes.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& n : names) {
      // The newline goes before each name but the first, so "a" and "b" give two lines with no
      // trailing break.
      if (!text.empty()) text += "\n";
      text += n;
    }
    co_return tool_ok(std::move(text));
  }
  const std::string& task_id = *params.task_id;
  const std::string not_found = "Task '" + task_id + "' not found.";
  // Decided before load is called, because loading waits for the turn and consumes the result,
  // while a peek has to leave it in place for a later load.
  if (params.peek.value_or(false)) {
    auto status = services.task_registry->status(actor, task_id);
    if (!status) co_return tool_err(not_found);
    co_return tool_ok(std::move(*status));
  }
  auto loading = services.task_registry->load(actor, task_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return tool_err(not_found);
  // The silo argument is empty because turn_reply ignores it when from_load is true.
  co_return turn_reply(*loaded, {}, true);
}

// The schema text tells callers that the silence window defaults to 300 seconds. That figure is
// repeated by hand from the value_or in silo_prompt, so the two must change together.
HostTool silo_prompt_tool() {
  return make_tool<SiloPromptParams, silo_prompt>(
      "silo_prompt",
      "Prompt a silo and return what it said, leaving its own tool surface intact. Operator-only; "
      "agents use silo_delegate, which also preserves the target's tool surface. Returns the same "
      "JSON shape as silo_delegate: 'text', 'session_id', and 'terminal'. Judge the text — a turn "
      "concluding is not evidence the work was done.",
      schema_from(R"js({
  "type": "object",
  "properties": {
    "silo_name": {"type": "string", "description": "Silo to prompt. Must be running. Unlike silo_delegate, this leaves the silo's own tool surface alone, so a silo created with host_tools can use its tools — including delegating onward to its workers."},
    "prompt": {"type": "string", "description": "What the silo should do, stated as a complete task"},
    "thread_id": {"type": ["string", "null"], "description": "Which conversation with the silo this belongs to. Separate threads keep separate context; omit for your single ongoing conversation with it."},
    "inactivity_timeout_seconds": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "description": "Seconds of SILENCE before this turn is abandoned (default 300). Not a time limit: any activity resets it, so a silo that keeps working is never cut off. A manager driving workers is quiet while they run, so raise this when you expect long sub-tasks."}
  },
  "required": ["silo_name", "prompt"]
})js"));
}

// Both tools are returned as a pair because the reply to an async silo_delegate tells the caller
// to use silo_delegate_load. The 300 second default in the schema again mirrors the handler.
std::vector<HostTool> delegation_tools() {
  std::vector<HostTool> tools;
  tools.push_back(make_tool<SiloDelegateParams, silo_delegate>(
      "silo_delegate",
      "Delegate a task to the agent in another silo and return what it said. You are identified "
      "by the credential you called with, so the worker's conversation is yours alone; the target "
      "uses its own resolved host tool surface and may delegate onward. Self-delegation is "
      "refused. Returns a JSON object: 'text' is what the worker said, 'session_id' is the "
      "conversation the turn ran on, and 'terminal' is either "
      "{\"kind\":\"turn_concluded\",\"stop_reason\":...} or {\"kind\":\"failed\",\"message\":...}. "
      "Judge the text — a turn concluding is not evidence the work was done.",
      schema_from(R"js({
  "type": "object",
  "description": "The delegation surface, deliberately without a caller field.\n\nWho is delegating is settled by the token that authenticated the request\n(`McpCaller`, spec 1012 D33), never by a value in here. A caller field would\nlet any agent holding any valid credential speak as any other silo, which is\nthe whole property this surface exists to keep.\n\nThe one bound offered is the inactivity window, because it is the one the host\nenforces. A turn budget was advertised here and enforced nowhere, which in a\nsurface concerned with inference cost read as a spend control and was not one;\nthe real turn budget now lives on the worker's launch environment, where the\nagent cannot raise it and no caller has to remember to ask for it.",
  "properties": {
    "async": {"type": "boolean", "default": false},
    "target_silo": {"type": "string", "description": "Silo to delegate the work to. Must be running, and cannot be you."},
    "prompt": {"type": "string", "description": "What the worker should do, stated as a complete task"},
    "thread_id": {"type": ["string", "null"], "description": "Which conversation with the target this belongs to. Separate threads keep separate context; omit for your single ongoing conversation with it."},
    "inactivity_timeout_seconds": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "description": "Seconds of SILENCE before this turn is abandoned (default 300). Not a time limit: any activity from the worker resets it, so a worker that keeps working is never cut off however long it takes. Raise it only if you expect the worker to be quiet for longer than this between steps."}
  },
  "required": ["target_silo", "prompt"]
})js")));
  // Neither property is required: an empty argument object is valid and selects the listing mode.
  tools.push_back(make_tool<SiloDelegateLoadParams, silo_delegate_load>(
      "silo_delegate_load",
      "List started silos, or load a background task's result. With peek true, return its status "
      "without waiting. Loading waits for the worker's inactivity-bounded turn and consumes its "
      "result.",
      schema_from(
          R"js({"type":"object","properties":{"task_id":{"type":["string","null"]},"peek":{"type":["boolean","null"]}}})js")));
  return tools;
}

}  // namespace taluvo::mcp_server::tools
