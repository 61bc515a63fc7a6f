/*
 * Serves the tools that list, inspect, start, stop, delete and configure silos, and the one that
 * repairs the shared Goose runtime. A handler settles permission or the silo name, obtains the
 * lifecycle operations from silo_ops, and turns their result into a ToolAnswer, using
 * internal_error for RPC-level refusals and tool_err for failures of the operation. Start, stop,
 * delete and repair run under run_bounded, whose outcome is a finished result, a failed task or a
 * time-out. A time-out is answered as success with an "in progress" text, because the work carries
 * on. silo_tools binds the handlers to their published names, texts and schemas.
 */
#include "taluvo/mcp_server/tools/silo_tools.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "taluvo/base/files.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/orchestrator/silo_scan.hpp"
#include "taluvo/orchestrator/status.hpp"

namespace taluvo::mcp_server::tools {

namespace {

using core::silo_controller::GooseRepairOutcome;
using core::silo_controller::SiloLifecycleOps;
using OpsPtr = std::shared_ptr<SiloLifecycleOps>;
using VoidResult = std::expected<void, std::string>;

// The engine is the same literal for all rows, so silos found only on disk and silos tracked live
// come out in one shape and differ only in name and status.
base::json::Value silo_row(const std::string& name, std::string status) {
  base::json::Value row = base::json::Value::object();
  row["name"] = name;
  row["engine"] = "HostProcess";
  row["status"] = std::move(status);
  return row;
}

// Lets silo_start and silo_stop share one body. The code tests only for Start, so a further value
// added here would run and be reported as a stop.
enum class Lifecycle { Start, Stop };

// Takes the pointer and the name by value because this coroutine can still be running after
// lifecycle_tool has answered with a time-out. References into the handler's frame would dangle by
// then.
base::Awaitable<VoidResult> run_lifecycle(OpsPtr ops, std::string name, Lifecycle op) {
  const core::SiloId id(name);
  if (op == Lifecycle::Start) co_return co_await ops->start_silo(id);
  co_return co_await ops->stop_silo(id);
}

// Drops the success value of delete_silo_to_trash and keeps only its error, so that both deletion
// routes end in the VoidResult that silo_delete examines.
base::Awaitable<VoidResult> delete_to_trash(OpsPtr ops, std::string name,
                                            std::vector<base::json::Value> agents) {
  const core::SiloId id(name);
  auto trashed = co_await ops->delete_silo_to_trash(id, std::move(agents));
  if (!trashed) co_return std::unexpected(std::move(trashed.error()));
  co_return VoidResult{};
}

// Leaves the agent directory in charge of the deletion: it receives the silo's folder and a
// callback, and the callback moves the silo to the trash together with the agents it is given. The
// coordinator is taken by value, again because the work may outlast the handler.
base::Awaitable<VoidResult> delete_with_agents(
    agent_detect::TerminalDelegationCoordinator coordinator, OpsPtr ops, std::string name,
    std::filesystem::path folder) {
  auto directory = coordinator.agent_directory();
  // silo_delete has already asked has_agent_directory, but the pointer is fetched separately here,
  // so it is tested again before it is dereferenced.
  if (!directory)
    co_return std::unexpected(std::string("named agents are not available in this Taluvo session"));
  // The lambda is an ordinary function that returns the coroutine of delete_to_trash, whose
  // parameters are by value. The coroutine therefore owns its data and does not need the closure
  // to stay alive; making the lambda itself a coroutine would tie it to the captures.
  agent_detect::FolderDeletion deletion = [ops, name](std::vector<base::json::Value> agents) {
    return delete_to_trash(ops, name, std::move(agents));
  };
  co_return co_await directory->delete_folder_with_agents(std::move(folder), std::move(deletion));
}

// Shared body of silo_start and silo_stop. The name is resolved before the operations are
// requested, so a bad name is reported as such even when no operations are available.
base::Awaitable<ToolAnswer> lifecycle_tool(const ToolServices& services, SiloNameParams params,
                                           Lifecycle op) {
  auto name = co_await resolve_existing_silo_name(services, params.silo_name);
  if (!name) {
    // Two kinds of failure are kept apart: one that is_name_error recognises goes out as an RPC
    // error, and other lookup failures go out as a tool error.
    if (is_name_error(name.error())) co_return internal_error(describe(name.error()));
    co_return tool_err(describe(name.error()));
  }
  auto ops = silo_ops(services);
  if (!ops) co_return internal_error(ops.error());
  const bool start = op == Lifecycle::Start;
  auto work = run_lifecycle(*ops, *name, op);
  // Only the wait is bounded, not the work: when kLifecycleWait runs out, the start or stop is
  // left running.
  auto waiting = run_bounded(*services.clock, std::move(work), kLifecycleWait);
  auto outcome = co_await std::move(waiting);
  const std::string quoted = "'" + *name + "'";
  // There are two levels to test. The variant says whether the task finished, and the expected
  // inside it says whether the operation succeeded. A stop of alpha that ends with the error
  // "busy" gives "Failed to stop silo 'alpha': busy".
  if (auto* done = std::get_if<VoidResult>(&outcome)) {
    if (*done) co_return tool_ok("Silo " + quoted + (start ? " started" : " stopped"));
    co_return tool_err((start ? "Failed to start silo " : "Failed to stop silo ") + quoted + ": " +
                       done->error());
  }
  if (auto* failed = std::get_if<TaskFailed>(&outcome))
    co_return tool_err("silo " + quoted + (start ? " start" : " stop") +
                       " task panicked: " + failed->reason);
  // Only the time-out case is left here. The 30s in the text is a literal, so a change to
  // kLifecycleWait has to be carried over by hand.
  co_return tool_ok("Silo " + quoted + (start ? " start" : " stop") +
                    " in progress; lifecycle continues in the background (still running after "
                    "30s)");
}

// The harness agent store's presence, read without following the caller's hopes: present,
// absent, or the failure text.
std::expected<bool, std::string> harness_store_present(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // errno is saved at once, since a later library call may overwrite it.
  const int err = errno;
  // Only ENOENT proves absence. Another error, such as EACCES on a parent directory, is returned
  // as text, so that silo_delete refuses instead of taking the store as missing.
  if (err == ENOENT) return false;
  return std::unexpected(base::files::os_error_text(err));
}

// Passes an empty agent list. silo_delete comes here only after finding that there is neither an
// agent directory nor a harness store file.
base::Awaitable<VoidResult> delete_plain(OpsPtr ops, std::string name) {
  std::vector<base::json::Value> no_agents;
  co_return co_await delete_to_trash(std::move(ops), std::move(name), std::move(no_agents));
}

}  // namespace

// Merges two sources in a map keyed by name, which removes duplicates and sorts the output. With a
// and b on disk and only b tracked by the orchestrator, a is listed as Stopped and b with its live
// status.
base::Awaitable<ToolAnswer> list_silos(const ToolServices& services, const CallContext&) {
  // The closure copies both paths, so the scan handed to base::blocking holds no reference to
  // services.
  auto scan = [workspace = services.workspace_dir, data = services.data_dir] {
    return orchestrator::scan_silo_directories_with_migrate(workspace, data, false);
  };
  const auto names = co_await base::blocking(std::move(scan));
  std::map<std::string, base::json::Value> rows;
  // Stopped is the starting assumption for a silo known only from disk. The live loop must come
  // second, because insert_or_assign lets the later row win.
  for (const auto& name : names) rows.insert_or_assign(name, silo_row(name, "Stopped"));
  if (services.orchestrator) {
    auto statuses = co_await services.orchestrator->list_statuses();
    // A failed status read ends the call instead of falling back to the disk rows, which would
    // show running silos as Stopped.
    if (!statuses)
      co_return tool_err("failed to read orchestrator state: " + statuses.error().to_string());
    for (const auto& [id, runtime] : *statuses)
      rows.insert_or_assign(id.as_str(),
                            silo_row(id.as_str(), orchestrator::debug_string(runtime.status)));
  }
  base::json::Value list = base::json::Value::array();
  for (auto& [name, row] : rows) list.push_back(std::move(row));
  co_return tool_ok(base::json::write_value_pretty(list));
}

base::Awaitable<ToolAnswer> get_silo_capabilities(const ToolServices& services, const CallContext&,
                                                  const SiloNameParams& params) {
  auto name = co_await resolve_existing_silo_name(services, params.silo_name);
  if (!name) {
    if (is_name_error(name.error())) co_return internal_error(describe(name.error()));
    co_return tool_err(describe(name.error()));
  }
  auto ops = silo_ops(services);
  if (!ops) co_return internal_error(ops.error());
  const core::SiloId id(*name);
  // Awaited without run_bounded, so unlike start and stop this call has no time-out answer of its
  // own.
  auto report = co_await (*ops)->get_silo_capabilities(id);
  if (!report) co_return tool_err("failed to get silo capabilities: " + report.error());
  co_return tool_ok(base::json::write_pretty(*report));
}

base::Awaitable<ToolAnswer> silo_start(const ToolServices& services, const CallContext&,
                                       const SiloNameParams& params) {
  co_return co_await lifecycle_tool(services, params, Lifecycle::Start);
}

base::Awaitable<ToolAnswer> silo_stop(const ToolServices& services, const CallContext&,
                                      const SiloNameParams& params) {
  co_return co_await lifecycle_tool(services, params, Lifecycle::Stop);
}

// Checks run from cheap to costly: name syntax, protection, operations, existence. After that the
// deletion takes one of two routes, depending on whether an agent directory is there to account
// for the agents in the silo.
base::Awaitable<ToolAnswer> silo_delete(const ToolServices& services, const CallContext&,
                                        const SiloNameParams& params) {
  if (auto valid = core::validate_silo_name(params.silo_name); !valid)
    co_return internal_error("Invalid silo name: " + valid.error().to_string());
  // Decided before any lookup, so a protected name gets the same answer whether or not such a silo
  // exists.
  if (core::is_delete_protected_silo(params.silo_name))
    co_return tool_err("Cannot delete protected silo '" + params.silo_name + "'");
  auto ops = silo_ops(services);
  if (!ops) co_return internal_error(ops.error());
  auto name = co_await resolve_existing_silo_name(services, params.silo_name);
  if (!name) co_return tool_err(describe(name.error()));
  const std::string quoted = "'" + *name + "'";

  // The time-out value is only a placeholder that lets both branches assign the variable; each
  // branch overwrites it or returns first.
  BoundedOutcome<VoidResult> outcome{TaskTimedOut{}};
  const auto& coordinator = services.terminal_coordinator;
  // With a directory present, the folder passed on is built from the resolved name: workspace /w
  // and silo alpha give /w/silos/alpha.
  if (coordinator && coordinator->has_agent_directory()) {
    auto work =
        delete_with_agents(*coordinator, *ops, *name, services.workspace_dir / "silos" / *name);
    auto waiting = run_bounded(*services.clock, std::move(work), kLifecycleWait);
    outcome = co_await std::move(waiting);
  } else {
    // With no directory, nobody can tell which agents live in the silo. Only a store file proven
    // absent lets the deletion go on; an existing file and a failed check both refuse it.
    const auto store = services.data_dir / "harness-agents.json";
    auto check = [store] { return harness_store_present(store); };
    // Preset to a failure, so that an exception from the blocking call leaves an error behind.
    // That is why the catch block can be empty.
    std::expected<bool, std::string> present =
        std::unexpected(std::string("background task failed"));
    try {
      present = co_await base::blocking(std::move(check));
    } catch (...) {
    }
    if (!present)
      co_return tool_err("Cannot delete silo " + quoted +
                         ": failed to check harness agent store at " + store.string() + ": " +
                         present.error());
    if (*present)
      co_return tool_err("Cannot delete silo " + quoted + ": a harness agent store exists at " +
                         store.string() + " but no agent directory is installed to check it");
    auto work = delete_plain(*ops, *name);
    auto waiting = run_bounded(*services.clock, std::move(work), kLifecycleWait);
    outcome = co_await std::move(waiting);
  }
  // The deletion's error text is passed on as it stands, without the prefix that start and stop
  // add.
  if (auto* done = std::get_if<VoidResult>(&outcome)) {
    if (*done) co_return tool_ok("Silo " + quoted + " deleted");
    co_return tool_err(done->error());
  }
  if (auto* failed = std::get_if<TaskFailed>(&outcome))
    co_return tool_err("silo " + quoted + " delete task panicked: " + failed->reason);
  co_return tool_ok("Silo " + quoted +
                    " deletion continues in the background (still running after 30s)");
}

base::Awaitable<ToolAnswer> set_silo_config(const ToolServices& services,
                                            const CallContext& context,
                                            const SiloConfigParams& params) {
  // Comes before the name lookup, so a caller who is refused does not learn whether the silo
  // exists.
  if (!context.is_operator())
    co_return internal_error("Permission denied: setting a silo's configuration is operator-only");
  auto name = co_await resolve_existing_silo_name(services, params.name);
  if (!name) co_return tool_err(describe(name.error()));
  auto ops = silo_ops(services);
  if (!ops) co_return internal_error(ops.error());
  // The views point into the strings of params and are valid only while params lives. An absent
  // field stays nullopt, which differs from a present but empty string.
  auto view = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
    if (!v) return std::nullopt;
    return std::string_view(*v);
  };
  const core::SiloId id(*name);
  // Awaited directly, which the borrowed views depend on. Work left running past this handler
  // would need its own copies of the strings.
  auto done =
      co_await (*ops)->set_silo_config(id, view(params.profile), view(params.routing_mode),
                                       view(params.inference_model), params.developer_shell);
  if (done) co_return tool_ok("Silo '" + *name + "' configuration updated");
  // Strips one leading category word from the error: "conflict: silo is running" becomes "silo is
  // running". The counts 10 and 9 are the lengths of the two prefixes, including the colon and
  // space, and must change with them.
  std::string_view text = done.error();
  if (text.starts_with("conflict: "))
    text.remove_prefix(10);
  else if (text.starts_with("invalid: "))
    text.remove_prefix(9);
  co_return tool_err(std::string(text));
}

std::expected<void, RpcError> authorise_repair_machine_goose_runtime(const CallContext& context) {
  if (context.is_operator()) return {};
  return internal_error(
      "Permission denied: repairing the machine's shared Goose runtime is operator-only");
}

std::string describe_goose_repair(const GooseRepairOutcome& report) {
  std::string silos;
  for (const auto& s : report.goose_silos) {
    // Adding the separator only once there is text keeps it off the front: the names a and b
    // become "a, b".
    if (!silos.empty()) silos += ", ";
    silos += s;
  }
  if (silos.empty()) silos = "none found on disk";
  // previous_hash is read only in this branch, and a missing one is worded as no earlier binary.
  // The other branch reports a single hash, since nothing was replaced.
  if (report.repaired)
    return "Repaired the shared Goose runtime binary for this machine — this affects every Goose "
           "silo on the host, not just one. Old hash: " +
           report.previous_hash.value_or("none (no binary was previously installed)") +
           ". New hash: " + report.hash + ". Goose silos on this host: " + silos + ".";
  return "The shared Goose runtime binary already matched the build's pin (hash: " + report.hash +
         "); nothing was re-fetched. Goose silos on this host: " + silos + ".";
}

base::Awaitable<ToolAnswer> repair_machine_goose_runtime(const ToolServices& services,
                                                         const CallContext& context) {
  if (auto allowed = authorise_repair_machine_goose_runtime(context); !allowed)
    co_return std::unexpected(allowed.error());
  auto ops = silo_ops(services);
  if (!ops) co_return internal_error(ops.error());
  // The pointer is a parameter and not a capture on purpose. Parameters are copied into the
  // coroutine frame, while captures stay in the closure, which is gone if the repair is still
  // running after this handler returns.
  auto repair = [](OpsPtr o) -> base::Awaitable<core::silo_controller::Result<GooseRepairOutcome>> {
    co_return co_await o->repair_goose_runtime();
  };
  auto work = repair(*ops);
  auto waiting = run_bounded(*services.clock, std::move(work), kRepairWait);
  auto outcome = co_await std::move(waiting);
  using R = core::silo_controller::Result<GooseRepairOutcome>;
  if (auto* done = std::get_if<R>(&outcome)) {
    if (*done) co_return tool_ok(describe_goose_repair(**done));
    co_return tool_err("Failed to repair the Goose runtime: " + done->error());
  }
  if (auto* failed = std::get_if<TaskFailed>(&outcome))
    co_return tool_err("repair_machine_goose_runtime task panicked: " + failed->reason);
  // The number comes from kRepairWait, so the text follows the constant. The "s" is fixed, so the
  // constant has to stay in seconds.
  co_return tool_ok(
      "Goose runtime repair in progress; continues in the background (still running after " +
      std::to_string(kRepairWait.count()) + "s)");
}

// Handlers without parameters go through make_plain_tool; the others name their parameter type and
// supply a schema. The property names in a schema mirror the fields the handler reads, so a
// renamed field concerns both.
std::vector<HostTool> silo_tools() {
  const auto silo_name_schema = [] {
    return schema_from(
        R"js({"type":"object","properties":{"silo_name":{"type":"string","description":"Silo name"}},"required":["silo_name"]})js");
  };
  std::vector<HostTool> tools;
  tools.push_back(make_plain_tool<list_silos>(
      "list_silos",
      "Lists every silo this deployment knows about — name, engine (host), and current status "
      "(Running/Stopped/Starting/Paused/Failed/Unknown) — by combining a disk scan of the silos "
      "directory with the orchestrator's live state for anything currently tracked. This is the "
      "starting point for any other diagnostic tool here that takes a `silo_name` parameter."));
  tools.push_back(make_tool<SiloNameParams, get_silo_capabilities>(
      "get_silo_capabilities",
      "Get the live capability report for a named silo: tools come from Goose; markers from host "
      "metadata. Returns running state, profile, sandbox posture, grants, routing, model, "
      "timestamp and tools grouped by extension, or tools_absent_reason.",
      silo_name_schema()));
  tools.push_back(make_tool<SiloNameParams, silo_start>(
      "silo_start",
      "Start a silo's runtime instance (creates if absent). Engine-agnostic — routes through "
      "orchestrator.",
      silo_name_schema()));
  tools.push_back(make_tool<SiloNameParams, silo_stop>(
      "silo_stop", "Stop a running silo instance. Engine-agnostic — routes through orchestrator.",
      silo_name_schema()));
  tools.push_back(make_plain_tool<repair_machine_goose_runtime>(
      "repair_machine_goose_runtime",
      "Force-repair the shared Goose agent binary for THIS MACHINE — every Goose-runtime silo on "
      "the host, not one named silo. Re-fetches and reinstalls the pinned, signature-verified "
      "Goose artefact at <taluvo_dir>/runtime/goose whenever its on-disk hash has drifted from "
      "the build's pin, which otherwise permanently strands every existing Goose silo (they fail "
      "to start, with no other in-product remedy) until this is run. Operator-only: refused for a "
      "caller inside a silo. Takes no parameters — there is nothing to scope, since the effect is "
      "always machine-wide."));
  // Only name is required. The other properties also accept null, in line with the optional fields
  // that set_silo_config forwards.
  tools.push_back(make_tool<SiloConfigParams, set_silo_config>(
      "set_silo_config", "Set a stopped silo's profile and inference route. Operator-only.",
      schema_from(
          R"js({"type":"object","properties":{"name":{"type":"string"},"profile":{"type":["string","null"]},"routing_mode":{"type":["string","null"]},"inference_model":{"type":["string","null"]},"developer_shell":{"type":["boolean","null"],"description":"Enable or disable the developer shell for a stopped Goose silo; omitted leaves it unchanged."}},"required":["name"]})js")));
  tools.push_back(make_tool<SiloNameParams, silo_delete>(
      "silo_delete",
      "Delete an agent silo: stop the silo and move it to Trash for 28 days. Protected silos "
      "cannot be deleted.",
      silo_name_schema()));
  return tools;
}

}  // namespace taluvo::mcp_server::tools
