// Silo delete: the silo's agents are taken down (terminals, MCP keys, store records) around the
// move into the trash, which runs as a task of its own so a client that goes away never leaves
// it half done.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "routes.hpp"
#include "routes_silo_support.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/management_server/harness_agents.hpp"
#include "taluvo/management_server/layout_doc_store.hpp"
#include "taluvo/net/json_body.hpp"

namespace taluvo::management_server::routes {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "management_server::management_server::silo_delete";
// Limits how long the terminal listing may keep the agent store lock waiting. When it runs out the
// delete stops before it has changed anything.
constexpr auto kListingWait = std::chrono::seconds(10);

// The kind picks the wording and status of the reply; the detail carries the text from the step
// that failed.
struct DeleteError {
  enum class Kind { Store, StopAgents, RecordAgents, Lifecycle, Timeout };
  Kind kind;
  std::string detail;

  ManagementError into_management_error(std::string_view silo) const {
    std::string head = "Cannot delete silo '" + std::string(silo) + "': ";
    switch (kind) {
      case Kind::Store:
        return ManagementError::internal(head + "harness agent store error: " + detail);
      case Kind::StopAgents:
        return ManagementError::internal(head + "failed to stop its agents: " + detail);
      case Kind::RecordAgents:
        return ManagementError::internal(head + "failed to record its agents: " + detail);
      case Kind::Lifecycle:
        // The lifecycle reports a protected silo only through its text, so this prefix decides
        // between a forbidden and an internal error. Rewording that message elsewhere would change
        // the status.
        if (detail.starts_with("Cannot delete protected silo"))
          return {ManagementError::Kind::Forbidden, detail};
        return ManagementError::internal(detail);
      case Kind::Timeout:
        return ManagementError::internal(
            head +
            "checking for running agents took too long. Nothing was deleted. Try again in a "
            "moment.");
    }
    return ManagementError::internal(detail);
  }
};

// The path comparison goes element by element, so a stored folder with a doubled slash still
// matches when the plain strings differ.
bool in_folder(const core::HarnessAgentRecord& r, const fs::path& folder) {
  return r.folder == folder.string() || fs::path(r.folder) == folder;
}

// Every state other than exactly "finished" counts as live, so an unfamiliar state leads to a kill
// rather than a skip.
bool is_finished(const TerminalInfo& t) {
  return t.state == "finished";
}

std::optional<std::string> label(const TerminalInfo& t, std::string_view key) {
  auto it = t.labels.find(std::string(key));
  if (it == t.labels.end()) return std::nullopt;
  return it->second;
}

// The task gets its own copies, so it needs nothing from the request once it has started.
struct DeleteInputs {
  ManagementState state;
  std::string silo;
};

base::Awaitable<std::expected<void, DeleteError>> delete_silo_with_agents(DeleteInputs in) {
  // Refers into the by-value parameter, which lives in the coroutine frame until the task ends.
  const ManagementState& s = in.state;
  // The agent store lives in the data directory; silo folders in the workspace.
  const fs::path store_dir = s.data_dir;
  const fs::path folder = core::silo_folder(s.base_path, in.silo);
  // Held from the load to the end of the layout cleanup. Rename takes the same lock, so neither
  // can overwrite records the other has just read.
  auto guard = co_await core::store_lock().lock();
  bool killed_any = false;
  // Each failure after the lock leaves through here. Terminals already killed stay killed, so
  // listeners are told even though the silo was not deleted.
  auto fail = [&](DeleteError e) -> std::expected<void, DeleteError> {
    guard.release();
    if (killed_any) s.harness_agent_events->publish("terminal_ended");
    return std::unexpected(std::move(e));
  };

  auto loaded = co_await core::load_store(store_dir);
  if (!loaded) co_return fail({DeleteError::Kind::Store, loaded.error().to_string()});
  core::StoreDocument doc = std::move(*loaded);
  std::vector<core::HarnessAgentRecord> mine, others;
  // Splits the store in two: "mine" goes with the silo, "others" becomes the content of the next
  // store.
  for (auto& r : doc.agents) (in_folder(r, folder) ? mine : others).push_back(r);
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<base::json::Value> records;
  for (const auto& r : mine) records.push_back(core::record_to_value(r));

  auto backend = s.terminal_backend;
  auto listing = backend->list_taluvo_terminals_if_running();
  auto timed = base::time::with_timeout(*s.clock, std::move(listing), kListingWait);
  auto listed = co_await std::move(timed);
  // Two results are nested: the outer one fails on timeout, the inner one when the backend could
  // not list.
  if (!listed) co_return fail({DeleteError::Kind::Timeout, {}});
  std::vector<TerminalInfo> terminals;
  bool swept = true;
  if (!*listed) {
    // With recorded agents an unknown terminal state must stop the delete, since they may still be
    // running. With none, only the sweep for stray terminals is lost, so the delete goes on.
    if (!mine.empty()) co_return fail({DeleteError::Kind::StopAgents, listed->error()});
    base::log::warn(kTarget, "skipping agent terminal sweep of {}: {}", folder.string(),
                    listed->error());
    swept = false;
  } else {
    terminals = std::move(**listed);
  }

  if (swept) {
    std::vector<std::string> kill;
    // A terminal can match both passes below; adding it once avoids a second kill.
    auto add = [&](const std::string& id) {
      if (std::find(kill.begin(), kill.end(), id) == kill.end()) kill.push_back(id);
    };
    // First pass: terminals of recorded agents, wherever they run. Name and program label must
    // both match, and a missing label equals no name.
    for (const auto& agent : mine)
      for (const auto& t : terminals)
        if (!is_finished(t) && label(t, "agent") == agent.name &&
            label(t, "program") == harness_agents::program_label(agent.harness))
          add(t.id);
    // Second pass: agent terminals without a matching record whose working directory is exactly
    // the silo folder. A subfolder does not match, and terminals without an agent label are left
    // alone.
    for (const auto& t : terminals)
      if (!is_finished(t) && label(t, "agent") && fs::path(t.cwd) == folder) add(t.id);
    auto teardown = s.agent_teardown;
    for (const auto& id : kill) {
      auto k = teardown->kill_terminal(id);
      auto r = co_await std::move(k);
      if (r) {
        killed_any = true;
        continue;
      }
      // A terminal that is already gone is as good as killed, but it does not count as one this
      // delete ended.
      if (r.error().code == "not_found" || r.error().code == "terminal_not_found") continue;
      co_return fail({DeleteError::Kind::StopAgents, r.error().message});
    }
    std::optional<std::string> revoke_failure;
    // Finished terminals are included here, unlike in the kill passes. One failure does not stop
    // the remaining revocations; the first error is kept and then blocks the move to the trash.
    for (const auto& t : terminals) {
      auto agent = label(t, "agent");
      if (!agent) continue;
      bool owned =
          fs::path(t.cwd) == folder ||
          std::any_of(mine.begin(), mine.end(), [&](const auto& r) { return r.name == *agent; });
      if (!owned) continue;
      auto rv = teardown->try_revoke(t);
      auto r = co_await std::move(rv);
      if (!r && !revoke_failure) revoke_failure = r.error();
    }
    if (revoke_failure) co_return fail({DeleteError::Kind::Lifecycle, *revoke_failure});
  }

  auto ops = s.silo_ops;
  core::SiloId silo(in.silo);
  // The agent records travel with the silo into the trash. The store is still unchanged here, so a
  // failed move leaves the records in place.
  auto trash = ops->delete_silo_to_trash(silo, records);
  auto trashed = co_await std::move(trash);
  if (!trashed) co_return fail({DeleteError::Kind::Lifecycle, trashed.error()});

  std::set<std::string> removed;
  for (const auto& r : mine) removed.insert(r.name);
  if (!mine.empty()) {
    // An agent in another silo may have a deleted agent as its parent. The link is cleared so that
    // it does not name a record that no longer exists.
    for (auto& r : others)
      if (r.parent && removed.contains(*r.parent)) r.parent.reset();
    core::StoreDocument next{doc.version, others};
    auto save = core::save_store(store_dir, next);
    auto saved = co_await std::move(save);
    if (!saved) {
      // The silo is already in the trash, and giving up now would leave records for a folder that
      // has moved, hence one more attempt.
      base::log::warn(kTarget, "retrying harness agent store save after silo delete: {}",
                      saved.error().to_string());
      auto again = core::save_store(store_dir, next);
      auto second = co_await std::move(again);
      if (!second) co_return fail({DeleteError::Kind::Store, second.error().to_string()});
    }
    auto teardown = s.agent_teardown;
    // Runs only after a successful save, so session files are not removed while the store still
    // lists their agents.
    for (const auto& r : mine) {
      auto rm = teardown->remove_agent_session_files(r);
      co_await std::move(rm);
    }
  }

  auto layout = s.layout_store;
  // The silo is gone by now, so both an error result and an exception are only logged and the
  // delete still succeeds.
  try {
    auto drop = layout->drop_folder_intents("silos/" + in.silo, removed);
    auto dropped = co_await std::move(drop);
    if (!dropped)
      base::log::warn(kTarget, "Folder delete pane intent cleanup failed: {}",
                      dropped.error().to_string());
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "Folder delete pane intent cleanup failed: {}", e.what());
  }

  guard.release();
  if (!mine.empty()) s.harness_agent_events->publish("deleted");
  co_return std::expected<void, DeleteError>();
}

}  // namespace

H silo_delete(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<core::SiloRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto v = core::validate_silo_name(body->name); !v)
    co_return ManagementError::bad_request(v.error().to_string()).into_response();
  if (core::is_reserved_silo_name(body->name))
    co_return ManagementError(ManagementError::Kind::Forbidden,
                              "Cannot delete protected silo '" + body->name + "'")
        .into_response();
  auto name = co_await silo_support::resolve_name(s, body->name);
  if (!name) co_return std::move(name.error()).into_response();
  // The task uses silo_ops without testing it, so this check has to come before the task is built.
  if (!s.silo_ops)
    co_return ManagementError::internal("silo lifecycle operations not configured").into_response();
  DeleteInputs inputs{s, *name};
  auto task = delete_silo_with_agents(std::move(inputs));
  auto outcome = co_await silo_support::run_detached(std::move(task));
  // The outer result fails when the task itself broke down; the inner one, tested next, carries an
  // ordinary delete error.
  if (!outcome)
    co_return ManagementError::internal("silo '" + *name +
                                        "' delete task failed: " + outcome.error())
        .into_response();
  if (!*outcome) co_return outcome->error().into_management_error(*name).into_response();
  co_return net::Response::empty(200);
}

}  // namespace taluvo::management_server::routes
