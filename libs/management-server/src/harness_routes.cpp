// Harness agent routes: list, create, open, rename, re-point, delete, the change stream, and
// detection and installation of the agent programs.

#include "harness_routes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "routes_silo_support.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/harness_agent_folder.hpp"
#include "taluvo/management_server/harness_agent_sessions.hpp"
#include "taluvo/management_server/harness_agents.hpp"
#include "taluvo/management_server/harness_keys.hpp"
#include "taluvo/management_server/layout_doc_store.hpp"
#include "taluvo/management_server/silo_name_http.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/management_server/terminal_routes.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"
#include "taluvo/net/sse.hpp"
#include "taluvo/orchestrator/markers.hpp"

namespace taluvo::management_server::routes {

namespace {

namespace fs = std::filesystem;
using namespace harness_agents;
using core::HarnessAgentRecord;
using kc_client::TerminalRecord;
namespace sessions = harness_agent_sessions;

constexpr std::string_view kFolderTarget =
    "management_server::management_server::harness_agent_folder";
constexpr std::string_view kRenameTarget =
    "management_server::management_server::routes_harness_agent_rename";

// The one place the routes derive this path, apart from the list job, which builds the same path
// from its own copy of the base path. Keep the two in step.
fs::path silos_dir(const ManagementState& s) {
  return s.base_path / "silos";
}

// Records and JSON answers hold folders as text, while a native path is plain bytes. A path that
// is already valid UTF-8 comes through unchanged.
std::string lossy(const fs::path& p) {
  return base::text::decode_utf8_lossy(p.native());
}

net::Response invalid(std::string_view message) {
  return error_response(400, "invalid_request", message);
}

net::Response state_error(const core::AgentStateError& e) {
  return error_response(500, "agent_store_error", e.to_string());
}

// A body that cannot be read or parsed becomes a ready 400 answer, so a handler can return the
// error as it stands. The request is used by reference, so this must finish before work is handed
// to detached().
template <class T>
base::Awaitable<std::expected<T, net::Response>> read_body(net::Request& req) {
  auto body = co_await net::read_json<T>(req);
  if (!body) co_return std::unexpected(invalid(body.error().body));
  co_return std::move(*body);
}

// Runs `task` so that a client that goes away does not stop it half way.
base::Awaitable<net::Response> detached(base::Awaitable<net::Response> task) {
  // Two kinds of failure meet here. A refusal made by the task is an ordinary response and passes
  // through unchanged; only a failure of the detached run itself turns into this 500.
  auto outcome = co_await silo_support::run_detached(std::move(task));
  if (!outcome) co_return error_response(500, "agent_store_error", outcome.error());
  co_return std::move(*outcome);
}

// Removes the agent's session files and a Folder this request made, after a failed launch.
base::Awaitable<void> creation_cleanup(fs::path data_dir, std::string name,
                                       std::optional<fs::path> new_folder) {
  // rmdir removes only an empty directory, so a folder that something has already written into
  // survives and the failure is just logged. An empty new_folder means this request made no
  // folder, and then none is touched.
  auto job = [data_dir, name, new_folder] {
    sessions::remove_agent_session_files(data_dir, name);
    if (new_folder && ::rmdir(new_folder->c_str()) != 0)
      base::log::warn(kFolderTarget, "could not remove new silo folder '{}': {}",
                      new_folder->string(), base::files::os_error_text(errno));
  };
  co_await base::blocking(std::move(job));
}

// ---- Create ----------------------------------------------------------------------------------

base::Awaitable<net::Response> create_terminal_agent(ManagementState s,
                                                     core::CreateHarnessAgentRequest req) {
  // The name and the silo are checked before the lock is taken, so a malformed request neither
  // waits for other store work nor delays it.
  if (auto v = core::validate_name(req.name); !v) co_return invalid(v.error());
  auto folder_name = require_silo(req.silo, req.name);
  if (!folder_name) co_return std::move(folder_name.error());

  // Held from reading the records until the new one is saved. Without it, two creates for the same
  // name could both find it free and both launch a terminal.
  auto guard = co_await core::store_lock().lock();
  auto list_call = core::list_records(s.data_dir);
  auto records = co_await std::move(list_call);
  if (!records) co_return store_error(records.error());
  if (auto taken = name_collision_message(*records, req.name))
    co_return error_response(409, "agent_exists", *taken);

  auto relay = s.terminal_relay;
  auto listing = relay->list_taluvo_terminals_if_running();
  auto listed = co_await std::move(listing);
  if (!listed) co_return backend_error(listed.error());
  // The records do not know this name, yet a terminal that has not finished still carries its
  // label. Launching now would put two terminals under one agent name, so the request is refused.
  for (const auto& t : *listed)
    if (t.state != "finished" && has_agent_label(t, req.name))
      co_return error_response(409, "agent_exists", lost_track_message(req.name));

  auto resolve = resolve_agent_folder(s.base_path, s.data_dir, *folder_name, req.create_folder);
  auto folder = co_await std::move(resolve);
  if (!folder) co_return std::move(folder.error());
  std::optional<fs::path> new_folder;
  // Remembered only when the request asked for the folder to be made. This is what lets
  // creation_cleanup remove it after a failure while leaving a folder that was there before alone.
  if (req.create_folder) new_folder = *folder;

  HarnessAgentRecord record;
  record.name = req.name;
  record.folder = lossy(*folder);
  record.created_at_ms = now_ms(*s.clock);
  record.harness = req.harness;

  // Files left by an earlier agent of the same name go first, so the new agent cannot later resume
  // that agent's conversation. The removal must come before the hooks are prepared, or it could
  // take away what they need.
  auto hooks_job = [data = s.data_dir, program = req.harness, name = req.name] {
    sessions::remove_agent_session_files(data, name);
    return sessions::prepare_launch_hooks(data, program, name);
  };
  auto hooks = co_await base::blocking(std::move(hooks_job));
  // A size is passed on only if both numbers are given and neither is zero. For example, 120
  // columns with 0 rows leaves size empty, and the launch gets no initial size.
  std::optional<kc_client::InitialSize> size;
  if (req.cols && req.rows && *req.cols != 0 && *req.rows != 0)
    size = kc_client::InitialSize{*req.cols, *req.rows};
  // The empty second argument is the resume id: a new agent has no earlier conversation. If the
  // launch fails there is no terminal or key to undo, only the session files and perhaps the new
  // folder.
  auto launch = relay->launch_agent(launch_request(record, size), std::nullopt, std::move(hooks));
  auto launched = co_await std::move(launch);
  if (!launched) {
    auto clean = creation_cleanup(s.data_dir, req.name, new_folder);
    co_await std::move(clean);
    co_return backend_error(launched.error());
  }
  const std::string terminal_id = launched->address;

  // The key is bound to the terminal id, which exists only once the launch has returned, so this
  // cannot come earlier. On failure the helper has already tried to stop the terminal, which
  // leaves the files and the folder to clean up here.
  auto key = harness_keys::issue_key_or_stop(relay, s.terminal_keys, s.data_dir, record,
                                             terminal_id, silos_dir(s));
  auto keyed = co_await std::move(key);
  if (!keyed) {
    auto clean = creation_cleanup(s.data_dir, req.name, new_folder);
    co_await std::move(clean);
    co_return error_response(500, "agent_key_error", keyed.error());
  }

  // replace_records takes the complete list, so the new record is added to a copy of what was read
  // under the same lock.
  auto next = *records;
  next.push_back(record);
  auto save = core::replace_records(s.data_dir, std::move(next));
  auto saved = co_await std::move(save);
  if (!saved) {
    // An unrecorded terminal would keep its key and block the name for good: take it back.
    auto kill = relay->kill_terminal(terminal_id);
    auto killed = co_await std::move(kill);
    if (!killed)
      base::log::warn(kRoutesTarget, "could not stop unsaved agent terminal {}: {}", terminal_id,
                      killed.error().to_string());
    // The revocation is tried even if the kill failed, so that a terminal which could not be
    // stopped still loses its key. Both failures are only logged, and the client is told about the
    // save error that started the undo.
    auto revoke = harness_keys::try_revoke_async(s.terminal_keys, s.data_dir, terminal_id);
    auto revoked = co_await std::move(revoke);
    if (!revoked)
      base::log::warn(kRoutesTarget, "could not revoke unsaved agent terminal {}: {}", terminal_id,
                      revoked.error());
    auto clean = creation_cleanup(s.data_dir, req.name, new_folder);
    co_await std::move(clean);
    co_return store_error(saved.error());
  }
  // Announced only after the record is saved, so a client that reloads the list on this event can
  // find the new agent.
  s.harness_agent_events->publish("created");

  auto summary_job = [record, terminal_id, silos = silos_dir(s)] {
    return agent_summary(record, terminal_id, silos);
  };
  core::HarnessAgentOpenResponse out;
  out.agent = co_await base::blocking(std::move(summary_job));
  out.terminal = summary(*launched);
  out.outcome = core::HarnessAgentOpenOutcome::Started;
  guard.release();
  co_return json_response(201, out);
}

// ---- Delete ----------------------------------------------------------------------------------

base::Awaitable<net::Response> delete_agent(ManagementState s, std::string name) {
  // The lock is held through stopping, revoking and saving, so no create, rename or open that
  // takes this lock can act on the agent half way through. The kind found below picks one of two
  // paths; both end in the same cleanup of session files and pane intents.
  auto guard = co_await core::store_lock().lock();
  auto list_call = core::list_records(s.data_dir);
  auto records = co_await std::move(list_call);
  if (!records) co_return store_error(records.error());
  auto it =
      std::find_if(records->begin(), records->end(), [&](const auto& r) { return r.name == name; });
  if (it == records->end()) co_return not_found(name);
  const HarnessAgentRecord record = *it;

  auto kind_job = [data = s.data_dir, silos = silos_dir(s), record] {
    return core::agent_kind(data, silos, record);
  };
  auto kind = co_await base::blocking(std::move(kind_job));
  if (!kind) co_return state_error(kind.error());

  std::vector<HarnessAgentRecord> rest;
  // True means a Local agent, which runs in a silo and not in a terminal. This path saves no
  // record list itself: it hands the records to delete_local_chat_agent, and rest stays empty.
  if (*kind) {
    auto silo = core::silo_from_folder(silos_dir(s), record.folder);
    if (!silo) co_return invalid("Local agent has no Folder");
    // The state directory is worked out before the silo is stopped, so an agent without one is
    // refused while its runtime is still untouched.
    auto dir_job = [data = s.data_dir, silos = silos_dir(s), record] {
      return core::agent_state_dir(data, silos, record);
    };
    auto state_dir = co_await base::blocking(std::move(dir_job));
    if (!state_dir) co_return state_error(state_dir.error());
    if (!*state_dir) co_return invalid("Local agent has no state directory");
    if (!s.silo_ops) co_return join_error("silo lifecycle operations not configured");
    auto ops = s.silo_ops;
    core::SiloId id(*silo);
    // Stopping comes before removal, so the runtime is not using the state while it is deleted. If
    // the stop fails, the answer is 502 and neither the record nor the state has been touched.
    auto stop = ops->stop_silo(id);
    auto stopped = co_await std::move(stop);
    if (!stopped) co_return error_response(502, "runtime_stop_failed", stopped.error());
    auto removal = delete_local_chat_agent(s.data_dir, **state_dir, name, *records);
    auto removed = co_await std::move(removal);
    if (!removed) co_return std::move(removed.error());
    if (s.terminals && s.terminals->coordinator)
      s.terminals->coordinator->forget_chat_agent(name, "Local agent removed");
  } else {
    auto relay = s.terminal_relay;
    auto listing = relay->list_taluvo_terminals_if_running();
    auto listed = co_await std::move(listing);
    if (!listed) co_return backend_error(listed.error());
    // One failed kill does not end the loop. The first error is kept and reported only after the
    // other terminals have been tried and the keys withdrawn.
    std::optional<kc_client::KcError> kill_error;
    for (const auto& t : live_terminals(record, *listed)) {
      auto kill = relay->kill_terminal(t.address);
      auto killed = co_await std::move(kill);
      if (killed) continue;
      // A terminal that went away between the listing and the kill is already in the wanted state,
      // so not_found is not counted as an error.
      const auto* rpc = killed.error().get_if<kc_client::kc_errors::Rpc>();
      if (rpc && rpc->kind == std::optional<std::string>("not_found")) continue;
      if (!kill_error) kill_error = killed.error();
    }
    // The empty keep list means that each listed terminal with this agent's label loses its key,
    // including ones that are no longer live. This runs even after a failed kill, so a terminal
    // that refuses to stop does not keep its access.
    auto revoke_job = [keys = s.terminal_keys, data = s.data_dir, name, all = *listed] {
      return harness_keys::revoke_agent(keys.get(), data, name, all, {});
    };
    auto revoked = co_await base::blocking(std::move(revoke_job));
    // Both error returns come before the record is removed. The agent stays in the list after a
    // failed kill or revocation, so the delete can be sent again.
    if (kill_error) co_return backend_error(*kill_error);
    if (!revoked) co_return error_response(500, "agent_key_error", revoked.error());
    for (const auto& r : *records)
      if (r.name != name) rest.push_back(r);
    auto save = core::replace_records(s.data_dir, rest);
    auto saved = co_await std::move(save);
    if (!saved) co_return store_error(saved.error());
  }

  // Reached by both kinds of agent, once the removal itself has succeeded.
  auto files_job = [data = s.data_dir, name] { sessions::remove_agent_session_files(data, name); };
  co_await base::blocking(std::move(files_job));
  // The agent is already gone from the store here, so a layout that cannot be updated is logged
  // and does not turn the delete into a failure.
  auto layout = s.layout_store;
  auto drop = layout->drop_agent_intents(name);
  auto dropped = co_await std::move(drop);
  if (!dropped)
    base::log::warn(kRoutesTarget, "agent delete pane intent cleanup failed: {}",
                    dropped.error().to_string());
  guard.release();
  s.harness_agent_events->publish("deleted");
  co_return net::Response::empty(204);
}

// ---- Open ------------------------------------------------------------------------------------

}  // namespace

// Brings an agent back by reattaching or launching, and returns either a ready refusal or the
// record, outcome and terminal. A chat agent comes back without a terminal. Without statuses, a
// chat agent is not checked for being up already and goes straight to start_silo.
base::Awaitable<std::expected<Reopened, net::Response>> reopen_agent(
    ManagementState s, std::optional<RuntimeStatuses> statuses, std::string name) {
  using Out = std::expected<Reopened, net::Response>;
  auto guard = co_await core::store_lock().lock();
  auto list_call = core::list_records(s.data_dir);
  auto records = co_await std::move(list_call);
  if (!records) co_return std::unexpected(store_error(records.error()));
  auto it =
      std::find_if(records->begin(), records->end(), [&](const auto& r) { return r.name == name; });
  if (it == records->end()) co_return std::unexpected(not_found(name));
  const HarnessAgentRecord record = *it;
  const auto silos = silos_dir(s);
  auto view_job = [data = s.data_dir, silos, record] {
    return core::read_agent_view(data, silos, record);
  };
  auto chat = co_await base::blocking(std::move(view_job));
  if (!chat) co_return std::unexpected(store_error(core::IoError::other(chat.error().to_string())));

  // Gives nothing when the folder is there and a ready refusal when it is gone or cannot be
  // probed. It captures locals by reference, so it must be awaited inside this coroutine, as both
  // callers do.
  auto check_folder = [&]() -> base::Awaitable<std::optional<net::Response>> {
    auto target = folder_target(record, silos);
    auto probe = folder_target_gone(target);
    auto gone = co_await std::move(probe);
    if (!gone) co_return store_error(gone.error());
    if (*gone)
      co_return error_response(409, "silo_folder_gone",
                               record.name + "'s folder " + target.label +
                                   " was not found. Choose its folder, or remove the agent.");
    co_return std::nullopt;
  };

  if (*chat) {
    // Starting a silo is done without the lock, so other store requests need not wait for it. The
    // price is that the record may change meanwhile, which is why the records are read again after
    // the start.
    guard.release();
    auto ops = s.silo_ops;
    if (!ops)
      co_return std::unexpected(
          error_response(502, "runtime_start_failed", name + " is a chat agent"));
    auto checked = check_folder();
    if (auto refused = co_await std::move(checked)) co_return std::unexpected(std::move(*refused));
    auto silo = core::silo_from_folder(silos, record.folder);
    if (!silo)
      co_return std::unexpected(
          error_response(502, "runtime_start_failed", "chat agent has no Folder"));
    // A silo that is already running is left as it is, and the answer is Reattached with no
    // terminal.
    if (statuses && statuses->is_running(*silo))
      co_return Out(Reopened{record, std::nullopt, core::HarnessAgentOpenOutcome::Reattached, {}});
    core::SiloId id(*silo);
    auto start = ops->start_silo(id);
    auto started = co_await std::move(start);
    if (!started)
      co_return std::unexpected(error_response(502, "runtime_start_failed", started.error()));
    // Looks for a record with the same name and folder as before the start. If the agent was
    // deleted, or renamed from a to b, while its silo was starting, nothing matches a any more, so
    // the silo is stopped again and the answer is not found.
    auto again = co_await core::store_lock().lock();
    auto reread_call = core::list_records(s.data_dir);
    auto reread = co_await std::move(reread_call);
    if (!reread) co_return std::unexpected(store_error(reread.error()));
    bool still = std::any_of(reread->begin(), reread->end(), [&](const auto& r) {
      return r.name == name && r.folder == record.folder;
    });
    if (still)
      co_return Out(Reopened{record, std::nullopt, core::HarnessAgentOpenOutcome::Started, {}});
    // The new lock is still held here, so a create or rename under the same lock cannot slip in
    // between the check and the stop.
    auto stop = ops->stop_silo(id);
    auto stopped = co_await std::move(stop);
    if (!stopped)
      base::log::warn(kRoutesTarget, "could not stop deleted Local '{}': {}", name,
                      stopped.error());
    co_return std::unexpected(not_found(name));
  }

  auto relay = s.terminal_relay;
  auto listing = relay->list_taluvo_terminals();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(backend_error(listed.error()));
  auto live = live_terminals(record, *listed);
  // Withdraws the keys of this agent's listed terminals that are no longer live, and spares the
  // live ones through keep. An error ends the open before anything new is launched, so a stale key
  // does not stay behind unnoticed next to a fresh one.
  auto stale_job = [keys = s.terminal_keys, data = s.data_dir, name, all = *listed, live] {
    return harness_keys::revoke_agent(keys.get(), data, name, all, live);
  };
  auto stale = co_await base::blocking(std::move(stale_job));
  if (!stale) co_return std::unexpected(error_response(500, "agent_key_error", stale.error()));
  if (live.size() >= 2)
    base::log::warn(kRoutesTarget,
                    "harness agent {} has {} live terminals; reattaching to the first", name,
                    live.size());
  // Reattaching comes before the folder check, so an agent that is still running can be reached
  // even if its folder has disappeared. With several live terminals only the first is returned;
  // the others keep running and keep their keys.
  if (!live.empty()) {
    const auto& first = live.front();
    // A live terminal can be without a key in the registry, and then it is given a new one now. If
    // that fails, the helper tries to stop the terminal and the open fails, so a reattached agent
    // has a key.
    if (!s.terminal_keys || !s.terminal_keys->has_terminal_key(first.address)) {
      auto key = harness_keys::issue_key_or_stop(relay, s.terminal_keys, s.data_dir, record,
                                                 first.address, silos);
      auto keyed = co_await std::move(key);
      if (!keyed) co_return std::unexpected(error_response(500, "agent_key_error", keyed.error()));
    }
    co_return Out(Reopened{record, first, core::HarnessAgentOpenOutcome::Reattached, {}});
  }
  // From here on a new terminal is needed, and it must have a folder to start in.
  auto checked = check_folder();
  if (auto refused = co_await std::move(checked)) co_return std::unexpected(std::move(*refused));

  // Started is the default outcome. The switch changes it to StartedFresh where a new conversation
  // is certain, or to Resumed where a recorded session id was found.
  Reopened out{record, std::nullopt, core::HarnessAgentOpenOutcome::Started, {}};
  auto request = launch_request(record, std::nullopt);
  std::optional<std::string> resume_id;
  std::vector<std::string> hooks;
  switch (record.harness) {
    // No session id is read and no hooks are prepared, so the launch gets an empty resume id and
    // the note tells the user why the old conversation is missing.
    case core::TerminalProgram::Codex:
      out.outcome = core::HarnessAgentOpenOutcome::StartedFresh;
      out.note = "Codex reopens with a new conversation.";
      break;
    case core::TerminalProgram::Goose:
    case core::TerminalProgram::Copilot:
      out.outcome = core::HarnessAgentOpenOutcome::StartedFresh;
      out.note = std::string(program_label(record.harness)) +
                 " has no resume option; started a new conversation";
      break;
    case core::TerminalProgram::ClaudeCode:
    case core::TerminalProgram::Antigravity: {
      // The order matters: the id is read first, the session file is then compacted around that
      // id, and the hooks for the next run are prepared last.
      auto job = [data = s.data_dir, program = record.harness, name] {
        auto id = sessions::read_recorded_session_id(data, program, name);
        sessions::compact_session_file(data, program, name, id);
        auto args = sessions::prepare_launch_hooks(data, program, name);
        return std::make_pair(id, args);
      };
      auto [id, args] = co_await base::blocking(std::move(job));
      resume_id = id;
      hooks = std::move(args);
      // Without a recorded id the outcome stays Started and no note is set, although the
      // conversation is new.
      if (resume_id) out.outcome = core::HarnessAgentOpenOutcome::Resumed;
      break;
    }
  }
  auto launch = relay->launch_agent(std::move(request), resume_id, std::move(hooks));
  auto launched = co_await std::move(launch);
  if (!launched) co_return std::unexpected(backend_error(launched.error()));
  // A relaunched terminal has a new address and so needs its own key. If this fails the helper has
  // tried to stop the terminal, but the agent's record stays, so the agent can be opened again.
  auto key = harness_keys::issue_key_or_stop(relay, s.terminal_keys, s.data_dir, record,
                                             launched->address, silos);
  auto keyed = co_await std::move(key);
  if (!keyed) co_return std::unexpected(error_response(500, "agent_key_error", keyed.error()));
  // Moved only now, because the address was still needed to issue the key.
  out.terminal = std::move(*launched);
  co_return Out(std::move(out));
}

namespace {

// Statuses are collected before reopen_agent takes the store lock, which keeps that work out of
// the locked part. The reopened event goes out for each successful outcome, a mere reattach
// included.
base::Awaitable<net::Response> open_agent(ManagementState s, std::string name) {
  auto collect = RuntimeStatuses::collect(s.orchestrator(), s.clock);
  auto statuses = co_await std::move(collect);
  auto reopen = reopen_agent(s, std::move(statuses), name);
  auto reopened = co_await std::move(reopen);
  if (!reopened) co_return std::move(reopened.error());
  s.harness_agent_events->publish("reopened");
  std::optional<std::string> id;
  // Stays empty for a chat agent, which has no terminal, and the summary is then built without a
  // terminal id.
  if (reopened->terminal) id = reopened->terminal->address;
  auto job = [data = s.data_dir, silos = silos_dir(s), record = reopened->record,
              id]() -> std::expected<core::HarnessAgentSummary, core::AgentStateError> {
    auto summary = agent_summary(record, id, silos);
    auto kind = core::agent_kind(data, silos, record);
    if (!kind) return std::unexpected(kind.error());
    if (*kind) summary.kind = core::AgentKind::Local;
    // Set by hand, since reopen_agent has just succeeded. A Local agent has no terminal id from
    // which its being live could be told.
    summary.live = true;
    return summary;
  };
  auto built = co_await base::blocking(std::move(job));
  if (!built) co_return store_error(core::IoError::other(built.error().to_string()));
  core::HarnessAgentOpenResponse out;
  out.agent = std::move(*built);
  if (reopened->terminal) out.terminal = summary(*reopened->terminal);
  out.outcome = reopened->outcome;
  out.note = reopened->note;
  co_return json_response(200, out);
}

// ---- Rename ----------------------------------------------------------------------------------

base::Awaitable<net::Response> rename_agent(ManagementState s, std::string old_name,
                                            std::string new_name) {
  auto fail = [](std::string text) { return error_response(500, "agent_store_error", text); };
  auto guard = co_await core::store_lock().lock();
  auto list_call = core::list_records(s.data_dir);
  auto records = co_await std::move(list_call);
  if (!records) co_return fail(records.error().to_string());
  auto it = std::find_if(records->begin(), records->end(),
                         [&](const auto& r) { return r.name == old_name; });
  if (it == records->end()) co_return not_found(old_name);
  const HarnessAgentRecord record = *it;
  const auto silos = silos_dir(s);
  auto kind_job = [data = s.data_dir, silos, record] {
    return core::agent_kind(data, silos, record);
  };
  auto kind = co_await base::blocking(std::move(kind_job));
  if (!kind) co_return fail(kind.error().to_string());
  const std::string running = old_name + " is running; stop it first";
  // A Local agent runs in its silo, so the terminal check further down would not notice it. The
  // runtime statuses are asked instead, before any file is moved.
  if (*kind) {
    if (auto silo = core::silo_from_folder(silos, record.folder)) {
      auto collect = RuntimeStatuses::collect(s.orchestrator(), s.clock);
      auto statuses = co_await std::move(collect);
      if (statuses.is_running(*silo)) co_return error_response(409, "agent_running", running);
    }
  }
  auto relay = s.terminal_relay;
  auto listing = relay->list_taluvo_terminals_if_running();
  auto listed = co_await std::move(listing);
  // Without the listing there is no telling whether the agent is running, so the rename is
  // refused; the list route carries on in the same case.
  if (!listed)
    co_return error_response(503, "terminal_backend_unavailable", listed.error().to_string());
  if (!live_terminals(record, *listed).empty())
    co_return error_response(409, "agent_running", running);
  if (std::any_of(records->begin(), records->end(),
                  [&](const auto& r) { return r.name == new_name; }))
    co_return error_response(409, "agent_exists", "an agent named " + new_name + " already exists");

  auto state_job = [data = s.data_dir, silos, record, new_name] {
    return core::rename_agent_state_dir(data, silos, record, new_name);
  };
  auto state_move = co_await base::blocking(std::move(state_job));
  if (!state_move) co_return fail(state_move.error().to_string());
  // Puts the state directory back. It moves the value out of state_move and so may run only once;
  // both callers return straight afterwards.
  auto undo_state = [&]() -> base::Awaitable<void> {
    auto job = [m = std::move(*state_move)]() mutable { return std::move(m).rollback(); };
    auto back = co_await base::blocking(std::move(job));
    if (!back)
      base::log::warn(kRenameTarget, "agent state rename rollback failed: {}",
                      back.error().to_string());
  };
  // If these files cannot be renamed, only the state directory has moved so far, and undo_state is
  // all that is needed.
  auto files_job = [data = s.data_dir, old_name, new_name] {
    return sessions::rename_agent_session_files(data, old_name, new_name);
  };
  auto moves = co_await base::blocking(std::move(files_job));
  if (!moves) {
    auto u = undo_state();
    co_await std::move(u);
    co_return fail(moves.error().to_string());
  }
  // Other agents refer to their parent by name, so those references change in the same save.
  // Renaming a to b turns a record named c with parent a into c with parent b.
  auto next = *records;
  for (auto& r : next) {
    if (r.name == old_name)
      r.name = new_name;
    else if (r.parent == old_name)
      r.parent = new_name;
  }
  auto save = core::replace_records(s.data_dir, next);
  auto saved = co_await std::move(save);
  if (!saved) {
    // This rollback returns an optional error, so a value here means that it failed. The state
    // directory is put back even then, and the client is given the save error.
    auto back_job = [m = *moves] { return m.rollback(); };
    auto back = co_await base::blocking(std::move(back_job));
    if (back) base::log::warn(kRenameTarget, "agent rename rollback failed: {}", back->to_string());
    auto u = undo_state();
    co_await std::move(u);
    co_return fail(saved.error().to_string());
  }

  auto renamed = record;
  renamed.name = new_name;
  // Only the fields listed here are filled in. Terminal details are left out, because the checks
  // above have already refused an agent with a live terminal.
  auto summary_job = [renamed, silos, local = *kind] {
    core::HarnessAgentSummary out;
    out.parent = renamed.parent;
    out.name = renamed.name;
    out.kind = local ? core::AgentKind::Local : core::AgentKind::Harness;
    out.harness = renamed.harness;
    out.folder = renamed.folder;
    out.created_at_ms = renamed.created_at_ms;
    out.silo = core::silo_from_folder(silos, renamed.folder);
    struct stat st {};
    // stat follows links, so a link to a directory counts as present, while an ordinary file at
    // that path counts as missing.
    out.folder_missing = ::stat(renamed.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
    return out;
  };
  auto out = co_await base::blocking(std::move(summary_job));
  auto layout = s.layout_store;
  auto rewrite = layout->rename_agent(old_name, new_name);
  auto rewritten = co_await std::move(rewrite);
  if (!rewritten)
    base::log::warn(kRenameTarget, "agent rename layout rewrite failed: {}",
                    rewritten.error().to_string());
  guard.release();
  // The coordinator knows the agent by name: a Local agent's old name must not keep taking
  // chat deliveries.
  if (*kind && s.terminals && s.terminals->coordinator)
    s.terminals->coordinator->forget_chat_agent(old_name, "Local agent renamed");
  s.harness_agent_events->publish("renamed");
  co_return json_response(200, out);
}

// ---- Re-point --------------------------------------------------------------------------------

base::Awaitable<net::Response> repoint_agent(ManagementState s, std::string name,
                                             std::string silo) {
  auto fail = [](std::string text) { return error_response(500, "agent_store_error", text); };
  auto guard = co_await core::store_lock().lock();
  auto list_call = core::list_records(s.data_dir);
  auto records = co_await std::move(list_call);
  if (!records) co_return fail(records.error().to_string());
  auto it =
      std::find_if(records->begin(), records->end(), [&](const auto& r) { return r.name == name; });
  if (it == records->end()) co_return not_found(name);
  const auto silos = silos_dir(s);
  auto view_job = [data = s.data_dir, silos, record = *it] {
    return core::read_agent_view(data, silos, record);
  };
  auto chat = co_await base::blocking(std::move(view_job));
  if (!chat) co_return fail(chat.error().to_string());
  if (*chat)
    co_return error_response(409, "chat_agent_not_repointable", "Chat agents cannot change Folder");

  using Resolved = std::expected<std::string, std::variant<net::Response, std::string>>;
  // The error holds one of two things: a ready response when the silo was refused, passed on
  // unchanged, or a text when the inventory could not be read, answered with 503. Exceptions are
  // turned into that text inside the job.
  auto resolve_job = [ws = s.base_path, silo]() -> Resolved {
    try {
      auto inventory = core::try_silo_names(ws);
      if (!inventory) return std::unexpected(inventory.error().to_string());
      auto r = resolve_harness_agent_silo_in(*inventory, silo);
      if (!r) return std::unexpected(std::move(r.error()));
      return std::move(*r);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  auto resolved = co_await base::blocking(std::move(resolve_job));
  if (!resolved) {
    if (auto* refusal = std::get_if<net::Response>(&resolved.error()))
      co_return std::move(*refusal);
    const std::string text = std::get<std::string>(resolved.error());
    base::log::warn(kRoutesTarget, "silo inventory unavailable for re-point of '{}': {}", name,
                    text);
    co_return error_response(503, "silo_inventory_unavailable", text);
  }
  auto next = *records;
  // A reference into next, so the new folder ends up in the list that is saved. The search cannot
  // fail, since the same name was found above in the list this one was copied from.
  auto& record =
      *std::find_if(next.begin(), next.end(), [&](const auto& r) { return r.name == name; });
  const std::string folder = lossy(core::silo_folder(s.base_path, *resolved));
  // Must be computed before the record takes the new folder. Choosing the same folder again gives
  // false, and then the pane intents are kept, although the session files are still removed.
  const bool changed = folder != record.folder;
  record.folder = folder;
  // The record already has its new folder here, so this gives the state directory the agent would
  // have in the new place.
  auto dir_job = [data = s.data_dir, silos, record] {
    return core::agent_state_dir(data, silos, record);
  };
  auto state_dir = co_await base::blocking(std::move(dir_job));
  if (!state_dir) co_return fail(state_dir.error().to_string());
  if (*state_dir) {
    struct stat st {};
    // lstat succeeds for whatever is at that path, even a link whose target is gone. Nothing has
    // been saved yet, so the refusal leaves the agent as it was.
    if (::lstat((*state_dir)->c_str(), &st) == 0)
      co_return error_response(409, "agent_state_exists",
                               "agent state for " + name + " already exists in " + *resolved);
  }
  const HarnessAgentRecord saved_record = record;
  auto save = core::replace_records(s.data_dir, next);
  auto saved = co_await std::move(save);
  if (!saved) co_return fail(saved.error().to_string());
  // The recorded session belongs to the old folder, so it is dropped and the next open has no id
  // to resume. This waits for the save, so a failed re-point does not lose the conversation.
  auto files_job = [data = s.data_dir, name] { sessions::remove_agent_session_files(data, name); };
  co_await base::blocking(std::move(files_job));
  if (changed) {
    auto layout = s.layout_store;
    auto drop = layout->drop_agent_intents(name);
    auto dropped = co_await std::move(drop);
    if (!dropped)
      base::log::warn(kRoutesTarget, "agent re-point pane intent cleanup failed: {}",
                      dropped.error().to_string());
  }
  guard.release();
  s.harness_agent_events->publish("repointed");

  auto relay = s.terminal_relay;
  auto listing = relay->list_taluvo_terminals_if_running();
  // The change is saved and announced by now. A listing that fails is therefore logged, and the
  // summary simply shows no terminal.
  auto listed = co_await std::move(listing);
  std::vector<TerminalRecord> terminals;
  if (listed)
    terminals = std::move(*listed);
  else
    base::log::warn(kRoutesTarget, "harness agent re-point could not read terminals: {}",
                    listed.error().to_string());
  std::optional<std::string> id;
  if (auto live = live_terminals(saved_record, terminals); !live.empty()) id = live.front().address;
  auto summary_job = [saved_record, id, silos] { return agent_summary(saved_record, id, silos); };
  auto out = co_await base::blocking(std::move(summary_job));
  co_return json_response(200, out);
}

// ---- List ------------------------------------------------------------------------------------

base::Awaitable<net::Response> list_agents(ManagementState s) {
  auto guard = co_await core::store_lock().lock();
  auto list_call = core::list_records(s.data_dir);
  auto records = co_await std::move(list_call);
  guard.release();
  if (!records) co_return store_error(records.error());
  std::vector<TerminalRecord> terminals;
  // With no records there is nothing to match terminals against, so the terminal backend is not
  // asked at all.
  if (!records->empty()) {
    auto relay = s.terminal_relay;
    auto listing = relay->list_taluvo_terminals_if_running();
    auto listed = co_await std::move(listing);
    if (listed)
      terminals = std::move(*listed);
    else
      base::log::warn(kRoutesTarget, "harness agent list could not read terminals: {}",
                      listed.error().to_string());
  }
  auto collect = RuntimeStatuses::collect(s.orchestrator(), s.clock);
  auto statuses = co_await std::move(collect);
  // Takes copies of all it needs and does the per-agent lookups and the scan of the silos away
  // from the coroutine, returning the finished JSON text.
  auto job = [data = s.data_dir, ws = s.base_path, records = *records, terminals, statuses] {
    const auto silos = ws / "silos";
    std::vector<core::HarnessAgentSummary> rows;
    for (const auto& r : records) {
      auto live = live_terminals(r, terminals);
      std::optional<std::string> id;
      if (!live.empty()) id = live.front().address;
      auto row = agent_summary(r, id, silos);
      auto kind = core::agent_kind(data, silos, r);
      // An agent whose kind cannot be read keeps the row that agent_summary made, so one bad entry
      // does not hide the rest of the list.
      if (!kind) {
        base::log::warn(kRoutesTarget, "could not read agent kind for '{}': {}", r.name,
                        kind.error().to_string());
      } else if (*kind) {
        // For a Local agent, being live depends on the silo's runtime and not on a terminal, so
        // the values from agent_summary are replaced. Without a silo the row counts as not live.
        row.kind = core::AgentKind::Local;
        row.live = row.silo ? statuses.live(*row.silo) : false;
        row.terminal_id.reset();
        row.folder_missing = false;
      }
      rows.push_back(std::move(row));
    }
    // Silos running the OpenClaw runtime show as Local rows of their own.
    for (const auto& silo : core::silo_names(ws)) {
      // These rows come from the silo names and not from the agent records. Reserved names, silos
      // without a runtime and silos whose runtime is another one or cannot be resolved are passed
      // over.
      if (core::is_reserved_silo_name(silo)) continue;
      if (!orchestrator::silo_has_runtime(data, silos / silo)) continue;
      auto runtime = core::resolve_folder_runtime(data, silo);
      if (!runtime || !std::holds_alternative<core::FolderRuntime::OpenClaw>(runtime->value))
        continue;
      core::HarnessAgentSummary row;
      // The prefix is part of the displayed name: a silo called docs gives the row "Local · docs".
      row.name = "Local · " + silo;
      row.kind = core::AgentKind::Local;
      row.folder = lossy(silos / silo);
      row.live = statuses.live(silo);
      row.silo = silo;
      rows.push_back(std::move(row));
    }
    // Sorts by name and then by silo. Rows equal in both keep the order in which they were added,
    // so the answer does not shuffle between calls.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.silo < b.silo;  // an absent silo first
    });
    base::json::Value out = base::json::Value::array();
    for (const auto& row : rows) {
      auto v = core::to_value(row);
      // Written into the JSON explicitly, so a Local row carries this field whatever the
      // conversion above puts out.
      if (row.kind == core::AgentKind::Local) v["folder_missing"] = false;
      out.push_back(std::move(v));
    }
    return base::json::write_value(out);
  };
  auto body = co_await base::blocking(std::move(job));
  co_return net::Response::json(200, std::move(body));
}

// ---- Installation ----------------------------------------------------------------------------

std::expected<kc_client::InstallHarness, net::Response> installable(net::Request& req) {
  auto harness = net::path_param(req, "harness");
  if (!harness) return std::unexpected(std::move(harness.error()));
  // Only these two path values have an installer; other names are answered with 400. The mapping
  // has to agree with program_of, which goes on from the value chosen here.
  if (*harness == "claude_code") return kc_client::InstallHarness::Claude;
  if (*harness == "codex") return kc_client::InstallHarness::Codex;
  return std::unexpected(
      error_response(400, "unsupported_install", "no compiled-in installer for " + *harness));
}

net::Response install_unavailable() {
  return error_response(503, "install_unavailable", "this terminal backend cannot run installers");
}

// Whatever is not Claude becomes Codex. A further InstallHarness value would need its own case
// here as well as in installable().
core::TerminalProgram program_of(kc_client::InstallHarness h) {
  return h == kc_client::InstallHarness::Claude ? core::TerminalProgram::ClaudeCode
                                                : core::TerminalProgram::Codex;
}

// The relay's own installers, when no other installer was wired into the state.
class RelayInstaller final : public HarnessInstaller {
 public:
  // The class only translates: it turns the InstallHarness value into a TerminalProgram and passes
  // the call on. It has no state besides the backend pointer, so a new object per request works as
  // well as a shared one.
  explicit RelayInstaller(std::shared_ptr<TerminalInstallBackend> backend)
      : backend_(std::move(backend)) {}
  base::Awaitable<kc_client::KcResult<void>> start_install(
      kc_client::InstallHarness harness) override {
    auto start = backend_->start_install(program_of(harness));
    auto started = co_await std::move(start);
    // The backend's success value is dropped, because the interface promises only success or an
    // error.
    if (!started) co_return std::unexpected(started.error());
    co_return kc_client::KcResult<void>();
  }
  base::Awaitable<kc_client::KcResult<core::HarnessInstallStatusResponse>> install_status(
      kc_client::InstallHarness harness) override {
    auto ask = backend_->install_status(program_of(harness));
    co_return co_await std::move(ask);
  }
  base::Awaitable<kc_client::KcResult<void>> stop_install(
      kc_client::InstallHarness harness) override {
    auto stop = backend_->stop_install(program_of(harness));
    auto stopped = co_await std::move(stop);
    if (!stopped) co_return std::unexpected(stopped.error());
    co_return kc_client::KcResult<void>();
  }

 private:
  std::shared_ptr<TerminalInstallBackend> backend_;
};

// An installer wired into the state wins; otherwise the relay's backend is wrapped. A null result
// means neither exists, and each install route must check for it before use.
std::shared_ptr<HarnessInstaller> installer_of(const ManagementState& s) {
  if (s.harness_installer) return s.harness_installer;
  if (s.terminals && s.terminals->install)
    return std::make_shared<RelayInstaller>(s.terminals->install);
  return nullptr;
}

std::shared_ptr<DetectionPathCache> detection_cache(const ManagementState& s) {
  if (s.detection_cache) return s.detection_cache;
  // Built on the first call that needs it and then shared by later requests in this process, so
  // what it has cached is not lost between them. C++ makes this first initialisation thread-safe.
  static auto shared = DetectionPathCache::system(base::time::system_clock());
  return shared;
}

}  // namespace

// Not run detached, unlike the routes that change something: the list only reads, so nothing is
// left half done if the client goes away.
H harness_agents_list(ManagementState s, net::Request&) {
  auto list = list_agents(std::move(s));
  co_return co_await std::move(list);
}

// The body is read here, while the request is still at hand, and the task gets its own copy of the
// state and body. It can then finish even after the client has gone. The view in the body decides
// between a chat agent and a terminal agent.
H harness_agents_create(ManagementState s, net::Request& req) {
  auto body_call = read_body<core::CreateHarnessAgentRequest>(req);
  auto body = co_await std::move(body_call);
  if (!body) co_return std::move(body.error());
  if (body->view == core::AgentView::Chat) {
    auto task = create_chat_agent(std::move(s), std::move(*body));
    auto run = detached(std::move(task));
    co_return co_await std::move(run);
  }
  auto task = create_terminal_agent(std::move(s), std::move(*body));
  auto run = detached(std::move(task));
  co_return co_await std::move(run);
}

H harness_agents_events(ManagementState s, net::Request&) {
  // Subscribed before answering, so nothing announced after the request is missed.
  net::SseProducer producer = change_stream(s.harness_agent_events->subscribe());
  net::SseOptions options;
  // Keep-alive messages on a quiet stream stop clients and proxies from taking it for a dead
  // connection.
  options.keep_alive = std::chrono::seconds(15);
  net::Response r = net::sse_response(std::move(producer), options);
  r.headers.set("cache-control", "no-store");
  // Asks reverse proxies that know this header, such as nginx, to pass events on at once and not
  // collect them in a buffer.
  r.headers.set("x-accel-buffering", "no");
  co_return r;
}

H harness_agent_delete(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto task = delete_agent(std::move(s), std::move(*name));
  auto run = detached(std::move(task));
  co_return co_await std::move(run);
}

// Deletes the agent whose name is literally "events". The name is fixed here and not read from the
// path; the rest matches harness_agent_delete.
H harness_events_agent_delete(ManagementState s, net::Request&) {
  auto task = delete_agent(std::move(s), "events");
  auto run = detached(std::move(task));
  co_return co_await std::move(run);
}

namespace {
// Shared by the ordinary route and the one for the agent named "events". The request is used only
// before the detached part starts, and the task owns its strings.
base::Awaitable<net::Response> repoint_route(ManagementState s, net::Request& req,
                                             std::string name) {
  auto body_call = read_body<core::RepointHarnessAgentRequest>(req);
  auto body = co_await std::move(body_call);
  if (!body) co_return std::move(body.error());
  // Checks only the form of the name. Whether such a silo can be used is decided later, against
  // the inventory in repoint_agent.
  if (auto v = core::validate_silo_name(body->silo); !v) co_return invalid(v.error().to_string());
  auto task = repoint_agent(std::move(s), std::move(name), std::move(body->silo));
  auto run = detached(std::move(task));
  co_return co_await std::move(run);
}
}  // namespace

H harness_agent_repoint(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto route = repoint_route(std::move(s), req, std::move(*name));
  co_return co_await std::move(route);
}

// Counterpart of harness_events_agent_delete, with the same fixed name.
H harness_events_agent_repoint(ManagementState s, net::Request& req) {
  auto route = repoint_route(std::move(s), req, "events");
  co_return co_await std::move(route);
}

// Detached because an open may launch a terminal and then issue its key. Stopping between the two
// would leave an agent running without one.
H harness_agent_open(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto task = open_agent(std::move(s), std::move(*name));
  auto run = detached(std::move(task));
  co_return co_await std::move(run);
}

H harness_agent_rename(ManagementState s, net::Request& req) {
  auto name = net::path_param(req, "name");
  if (!name) co_return std::move(name.error());
  auto body_call = read_body<core::RenameHarnessAgentRequest>(req);
  auto body = co_await std::move(body_call);
  if (!body) co_return std::move(body.error());
  if (auto v = core::validate_name(body->name); !v) co_return invalid(v.error());
  // Caught here as a bad request. Further on, rename_agent would find the agent's own record under
  // the new name and answer that the name is already taken.
  if (body->name == *name) co_return invalid("name is unchanged");
  auto task = rename_agent(std::move(s), std::move(*name), std::move(body->name));
  auto run = detached(std::move(task));
  co_return co_await std::move(run);
}

H harness_detection(ManagementState s, net::Request&) {
  auto detect = detect_harnesses(detection_cache(s));
  auto found = co_await std::move(detect);
  if (!found) co_return error_response(500, "detection_failed", found.error());
  co_return json_response(200, *found);
}

// The checks run in order: a supported program, not yet installed, and only then an installer. A
// program that is already there therefore gives 409 even when no installer is available.
H harness_install_start(ManagementState s, net::Request& req) {
  auto harness = installable(req);
  if (!harness) co_return std::move(harness.error());
  auto detect = detect_harnesses(detection_cache(s));
  auto found = co_await std::move(detect);
  if (!found) co_return error_response(500, "detection_failed", found.error());
  const auto program = program_of(*harness);
  // The result can also contain programs that were looked for and not found, so a matching entry
  // alone is not enough.
  for (const auto& d : *found)
    if (d.harness == program && d.found)
      co_return error_response(409, "already_installed",
                               std::string(program_label(program)) + " is already installed");
  auto installer = installer_of(s);
  if (!installer) co_return install_unavailable();
  auto start = installer->start_install(*harness);
  auto started = co_await std::move(start);
  if (!started) {
    // The backend reports name_taken when an install of this program is already under way. That is
    // a conflict the client can understand, so it gets 409 with the backend's message and not the
    // general backend error.
    const auto* rpc = started.error().get_if<kc_client::kc_errors::Rpc>();
    if (rpc && rpc->kind == std::optional<std::string>("name_taken"))
      co_return error_response(409, "install_running", rpc->message);
    co_return backend_error(started.error());
  }
  // The state is set here without asking the installer, since the start has just succeeded. Later
  // progress comes from the status route.
  core::HarnessInstallStatusResponse out;
  out.harness = program;
  out.state = core::HarnessInstallState::Running;
  co_return json_response(201, out);
}

// Asks the installer directly and runs no detection, so the answer describes the install job and
// not whether the program is found on this machine.
H harness_install_status(ManagementState s, net::Request& req) {
  auto harness = installable(req);
  if (!harness) co_return std::move(harness.error());
  auto installer = installer_of(s);
  if (!installer) co_return install_unavailable();
  auto ask = installer->install_status(*harness);
  auto status = co_await std::move(ask);
  if (!status) co_return backend_error(status.error());
  co_return json_response(200, *status);
}

H harness_install_stop(ManagementState s, net::Request& req) {
  auto harness = installable(req);
  if (!harness) co_return std::move(harness.error());
  auto installer = installer_of(s);
  if (!installer) co_return install_unavailable();
  // Stopping is left to the installer; success has no body, hence 204, and an error from it is
  // passed on as a backend error.
  auto stop = installer->stop_install(*harness);
  auto stopped = co_await std::move(stop);
  if (!stopped) co_return backend_error(stopped.error());
  co_return net::Response::empty(204);
}

}  // namespace taluvo::management_server::routes
