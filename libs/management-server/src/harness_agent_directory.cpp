// The coordinator's agent directory over the agent store and the terminal core.

#include "taluvo/management_server/harness_agent_directory.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>

#include "harness_routes.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/management_server/harness_agent_folder.hpp"
#include "taluvo/management_server/harness_agent_sessions.hpp"
#include "taluvo/management_server/harness_agents.hpp"
#include "taluvo/management_server/harness_keys.hpp"
#include "taluvo/management_server/layout_doc_store.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/management_server/terminal_routes.hpp"

namespace taluvo::management_server {

namespace {

namespace fs = std::filesystem;
using agent_detect::LiveAgent;
using agent_detect::Task;
using core::HarnessAgentRecord;
using kc_client::TerminalRecord;
using Text = std::expected<void, std::string>;

constexpr std::string_view kTarget =
    "management_server::management_server::harness_agent_directory";
constexpr std::string_view kDeleteTarget = "management_server::management_server::silo_delete";
// Limits the terminal listing made during a Folder deletion. That step runs under the store lock,
// so an endless wait there would hold up the other store users too.
constexpr auto kListingWait = std::chrono::seconds(10);

// "{program}-worker-{8 lower-case hex}": a worker the coordinator started without a name.
bool unnamed_worker(std::string_view parent) {
  for (std::string_view word : {"agy", "codex", "goose", "claude", "copilot"}) {
    if (!parent.starts_with(word)) continue;
    auto rest = parent.substr(word.size());
    if (!rest.starts_with("-worker-")) continue;
    // The 8 characters dropped are "-worker-" itself. "codex-worker-0a1b2c3d" leaves "0a1b2c3d"
    // and passes, while "codex-worker-0A1B2C3D" fails on its capitals and "codex-worker-0a1b" on
    // its length.
    rest.remove_prefix(8);
    return rest.size() == 8 && std::all_of(rest.begin(), rest.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  }
  return false;
}

core::TerminalProgram terminal_program(kc_client::AgentCliProgram p) {
  using P = kc_client::AgentCliProgram;
  switch (p) {
    case P::ClaudeCode:
      return core::TerminalProgram::ClaudeCode;
    case P::Codex:
      return core::TerminalProgram::Codex;
    case P::Antigravity:
      return core::TerminalProgram::Antigravity;
    case P::Goose:
      return core::TerminalProgram::Goose;
    case P::Copilot:
      return core::TerminalProgram::Copilot;
  }
  // Reached when the value matches none of the cases above, so such a program is treated as Claude
  // Code instead of failing.
  return core::TerminalProgram::ClaudeCode;
}

// Why a child may not take `name`: a record has it, or a live terminal carries it unrecorded.
std::optional<std::string> child_name_taken(const std::vector<HarnessAgentRecord>& records,
                                            const std::vector<TerminalRecord>& listing,
                                            std::string_view name) {
  // Records are asked first, so a name that is both recorded and live gets the collision message;
  // the lost-track message is left for a live terminal that no record accounts for. Finished
  // terminals do not block a name.
  if (auto taken = harness_agents::name_collision_message(records, name)) return taken;
  for (const auto& t : listing)
    if (t.state != "finished" && harness_agents::has_agent_label(t, name))
      return harness_agents::lost_track_message(name);
  return std::nullopt;
}

std::string store_text(const core::IoError& e) {
  return "agent store error: " + e.to_string();
}

// Rebuilds a path without its empty and "." parts, so "/w/./a/" becomes "/w/a". This works on the
// text alone: ".." stays as it is and links are not followed.
fs::path components(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// A refusal of the routes as the text the coordinator shows.
std::string directory_text(const net::Response& r) {
  // A body that is not a JSON object with a string "message" is passed on whole, so the caller
  // still sees some reason for the refusal.
  auto v = base::json::parse(r.body);
  if (!v || !v->is_object() || !v->contains("message") || !(*v)["message"].is_string())
    return r.body;
  std::string message = (*v)["message"];
  // Gives store failures that come through the routes the same prefix that store_text gives to
  // those met directly.
  if (v->value("error", "") == "agent_store_error") return "agent store error: " + message;
  return message;
}

// Tells a missing label from an empty one: the first gives nullopt, the second an empty string.
std::optional<std::string> label(const TerminalRecord& t, std::string_view key) {
  auto it = t.labels.find(std::string(key));
  if (it == t.labels.end()) return std::nullopt;
  return it->second;
}

// Answers the coordinator's questions about agents from the stored records and, where needed, the
// live terminals and silo statuses. No records are kept between calls: each method reads them
// again or leaves that to the reopen route. Methods that combine a record with other state hold
// the store lock across the whole decision.
class StoreAgentDirectory final : public agent_detect::HarnessAgentDirectory {
 public:
  explicit StoreAgentDirectory(ManagementState s) : s_(std::move(s)) {}

  std::string debug_string() const override { return "StoreAgentDirectory { .. }"; }

  // An unknown name and a record without a parent both give an empty result; only a failed store
  // read is an error.
  Task<std::expected<std::optional<std::string>, std::string>> parent_of(
      std::string name) override {
    auto records = co_await read_records();
    if (!records) co_return std::unexpected(records.error());
    for (const auto& r : *records)
      if (r.name == name) co_return r.parent;
    co_return std::optional<std::string>();
  }

  // Folders are compared with same_folder, so a trailing slash or a "." part in a stored path does
  // not hide an agent. Sorting makes the answer independent of the order of the store.
  Task<std::expected<std::vector<std::string>, std::string>> agents_in_folder(
      fs::path folder) override {
    auto records = co_await read_records();
    if (!records) co_return std::unexpected(records.error());
    std::vector<std::string> names;
    for (const auto& r : *records)
      if (same_folder(r.folder, folder)) names.push_back(r.name);
    std::sort(names.begin(), names.end());
    co_return names;
  }

  // Gives an address only for a recorded chat agent. An unknown agent and one that runs in a
  // terminal both give an empty result, not an error.
  Task<std::expected<std::optional<std::string>, std::string>> chat_address_of(
      std::string name) override {
    auto guard = co_await core::store_lock().lock();
    auto list_call = core::list_records(s_.data_dir);
    auto records = co_await std::move(list_call);
    if (!records) co_return std::unexpected(store_text(records.error()));
    auto it = std::find_if(records->begin(), records->end(),
                           [&](const auto& r) { return r.name == name; });
    if (it == records->end()) co_return std::optional<std::string>();
    auto chat = co_await is_chat(*it);
    if (!chat) co_return std::unexpected(chat.error());
    if (!*chat) co_return std::optional<std::string>();
    co_return core::chat_agent_address(name);
  }

  // Looks up the record first and then branches on its kind: a chat agent is judged by the runtime
  // status of its silo, any other agent by the terminals that match its record.
  Task<LiveAgent> live_terminal(std::string name) override {
    auto guard = co_await core::store_lock().lock();
    auto list_call = core::list_records(s_.data_dir);
    auto records = co_await std::move(list_call);
    if (!records) co_return LiveAgent::failed(store_text(records.error()));
    auto it = std::find_if(records->begin(), records->end(),
                           [&](const auto& r) { return r.name == name; });
    if (it == records->end()) co_return LiveAgent::unknown();
    const HarnessAgentRecord record = *it;
    auto chat = co_await is_chat(record);
    if (!chat) co_return LiveAgent::failed(chat.error());
    if (*chat) {
      auto silo = core::silo_from_folder(silos(), record.folder);
      if (!silo) co_return LiveAgent::failed("chat agent has no Folder");
      auto collect = RuntimeStatuses::collect(s_.orchestrator(), s_.clock);
      auto statuses = co_await std::move(collect);
      co_return statuses.is_running(*silo) ? LiveAgent::chat() : LiveAgent::not_running();
    }
    auto relay = s_.terminal_relay;
    auto listing = relay->list_taluvo_terminals_if_running();
    auto listed = co_await std::move(listing);
    std::vector<TerminalRecord> terminals;
    // When the listing fails this stays empty, so the agent is reported as not running.
    // start_child is stricter and gives up on the same failure.
    if (listed) terminals = std::move(*listed);
    auto live = harness_agents::live_terminals(record, terminals);
    if (live.empty()) co_return LiveAgent::not_running();
    // If several live terminals match the record, the first one found stands for the agent.
    co_return LiveAgent::terminal(live.front().address);
  }

  // Reopens an agent for a caller that needs a terminal. A chat agent is reported as an error
  // here; reopen_for_task is the variant that can answer with a chat agent.
  Task<std::expected<TerminalRecord, std::string>> reopen(std::string name) override {
    ManagementState bare = s_;
    // The route gets a copy of the state without lifecycle operations, and no statuses, so it
    // cannot act on a silo through them. s_ itself keeps its operations.
    bare.silo_ops.reset();
    auto call = routes::reopen_agent(std::move(bare), std::nullopt, name);
    auto reopened = co_await std::move(call);
    if (!reopened) co_return std::unexpected(directory_text(reopened.error()));
    // Published as soon as the route succeeds, thus also when the agent turns out below to have no
    // terminal.
    s_.harness_agent_events->publish("reopened");
    if (reopened->note)
      base::log::info(kTarget, "harness agent {} reopened by the coordinator: {}", name,
                      *reopened->note);
    if (!reopened->terminal) co_return std::unexpected(name + " is a chat agent");
    co_return std::move(*reopened->terminal);
  }

  // Unlike reopen, this passes the full state and freshly collected statuses to the route. The
  // answer is either a terminal or the silo name of a chat agent.
  Task<std::expected<agent_detect::TaskReopen, std::string>> reopen_for_task(
      std::string name) override {
    auto collect = RuntimeStatuses::collect(s_.orchestrator(), s_.clock);
    auto statuses = co_await std::move(collect);
    auto call = routes::reopen_agent(s_, std::move(statuses), name);
    auto reopened = co_await std::move(call);
    if (!reopened) co_return std::unexpected(directory_text(reopened.error()));
    s_.harness_agent_events->publish("reopened");
    // The second value is false only for the outcome Reattached, which lets the caller tell a
    // terminal that was already there from one that was opened by this call.
    if (reopened->terminal)
      co_return agent_detect::TaskReopen(agent_detect::ReopenedTerminal{
          std::move(*reopened->terminal),
          reopened->outcome != core::HarnessAgentOpenOutcome::Reattached});
    auto silo = core::silo_from_folder(silos(), reopened->record.folder);
    if (!silo) co_return std::unexpected(std::string("chat agent has no Folder"));
    co_return agent_detect::TaskReopen(agent_detect::ChatAgentFolder{*silo});
  }

  // Checks everything it can before launching, then works in a fixed order: session files and
  // hooks, terminal, key, record, pane intent. A failure up to the saved record ends the call and
  // clears the session files once they have been touched; a failed pane intent does not undo the
  // child.
  Task<std::expected<TerminalRecord, std::string>> start_child(
      kc_client::AgentCliProgram program, agent_detect::ChildAgent child,
      std::optional<std::string> delegating) override {
    // Held throughout: two children of one name cannot pass the checks together, and a Folder
    // deletion never interleaves with a creation.
    auto guard = co_await core::store_lock().lock();
    // The silo name becomes part of a path and of the pane intent's folder key below, so it has to
    // be valid before either is built.
    if (auto v = core::validate_silo_name(child.silo); !v)
      co_return std::unexpected(v.error().to_string());
    const fs::path root = s_.base_path;
    auto list_call = core::list_records(s_.data_dir);
    auto records = co_await std::move(list_call);
    if (!records) co_return std::unexpected(store_text(records.error()));
    const std::string& parent = child.parent_agent;
    const bool recorded_parent = std::any_of(records->begin(), records->end(),
                                             [&](const auto& r) { return r.name == parent; });
    // A parent normally needs a record. Workers started without a name have none, so their name
    // pattern is accepted in its place.
    if (!recorded_parent && !unnamed_worker(parent))
      co_return std::unexpected("no harness agent " + parent);

    auto relay = s_.terminal_relay;
    auto listing = relay->list_taluvo_terminals_if_running();
    auto listed = co_await std::move(listing);
    // The name check needs the listing: without it, a live terminal that carries the wanted name
    // but has no record would go unnoticed.
    if (!listed) co_return std::unexpected(listed.error().to_string());
    const auto harness = terminal_program(program);
    const auto word = harness_agents::program_label(harness);
    // Captures the records and the listing by reference; both live until the method ends, and the
    // held lock keeps other lock users from changing the store meanwhile.
    auto taken = [&](std::string_view candidate) {
      return child_name_taken(*records, *listed, candidate);
    };
    std::string name;
    // A name that was asked for is used exactly or refused, never altered. Without one,
    // default_child_name picks a name using the same taken check, and the call fails if it finds
    // none.
    if (!child.name.empty()) {
      if (auto v = core::validate_name(child.name); !v) co_return std::unexpected(v.error());
      if (auto t = taken(child.name)) co_return std::unexpected(*t);
      name = child.name;
    } else {
      auto chosen = core::default_child_name(parent, word, taken);
      if (!chosen)
        co_return std::unexpected("no free name for a " + std::string(word) + " child of " +
                                  parent);
      name = *chosen;
    }

    HarnessAgentRecord record;
    record.name = name;
    // The record stores the folder as text, so path bytes that are not valid UTF-8 are replaced
    // here instead of making the record unreadable.
    record.folder = base::text::decode_utf8_lossy(core::silo_folder(root, child.silo).native());
    record.parent = parent;
    record.created_at_ms = harness_agents::now_ms(*s_.clock);
    record.harness = harness;
    auto target = folder_target(record, silos());
    const std::string folder_label = target.label;
    // The folder is probed before anything is launched, so a missing folder leaves nothing to
    // undo.
    auto probe = folder_target_gone(std::move(target));
    auto gone = co_await std::move(probe);
    if (!gone) co_return std::unexpected(store_text(gone.error()));
    if (*gone)
      co_return std::unexpected(name + "'s folder " + folder_label +
                                " was not found. Choose its folder, or remove the agent.");

    auto request = harness_agents::launch_request(record, std::nullopt);
    std::optional<std::string> parent_terminal;
    if (delegating) {
      // The trimmed value is only kept for the pane intent. The launch request gets the text as it
      // came, and a blank value leaves the pane without a parent terminal.
      std::string trimmed(base::text::trim_unicode(*delegating));
      if (!trimmed.empty()) parent_terminal = trimmed;
      // A chat agent has no terminal to be the child's parent.
      const bool chat = delegating->starts_with("chat/") && delegating->size() > 5;
      // "chat/ann" is longer than the five characters of "chat/" and counts as a chat address, so
      // parent, caller and no_notify stay as launch_request set them. A bare "chat/" names no
      // agent and is handled like a terminal address.
      if (!chat) {
        request.parent = *delegating;
        request.caller = *delegating;
        request.no_notify = true;
      }
    }
    const fs::path data = s_.data_dir;
    // Files left under this name are removed before new hooks are written, so the child does not
    // pick up the session of an earlier agent with the same name. The values are captured by copy
    // because the job is handed to base::blocking.
    auto hooks_job = [data, harness, name] {
      harness_agent_sessions::remove_agent_session_files(data, name);
      return harness_agent_sessions::prepare_launch_hooks(data, harness, name);
    };
    auto hooks = co_await base::blocking(std::move(hooks_job));
    // Undoes hooks_job. The failure paths from here up to the record save run it, so that a child
    // that never came to be leaves no session files behind.
    auto forget_files = [data, name] {
      harness_agent_sessions::remove_agent_session_files(data, name);
    };
    auto launch = relay->launch_agent(std::move(request), std::nullopt, std::move(hooks));
    auto launched = co_await std::move(launch);
    if (!launched) {
      co_await base::blocking(forget_files);
      co_return std::unexpected(launched.error().to_string());
    }
    const std::string id = launched->address;
    // The key is tied to the terminal's address, which exists only after the launch; that is why
    // it cannot be issued earlier.
    auto key = harness_keys::issue_key_or_stop(relay, s_.terminal_keys, data, record, id, silos());
    auto keyed = co_await std::move(key);
    if (!keyed) {
      co_await base::blocking(forget_files);
      co_return std::unexpected(keyed.error());
    }
    // Built from the list read at the start. The store lock has been held since then, so replacing
    // the whole list does not drop a record another lock holder added.
    auto next = *records;
    next.push_back(record);
    auto save = core::replace_records(data, std::move(next));
    auto saved = co_await std::move(save);
    // Without a record nothing would track the running child, so its terminal is stopped, its key
    // revoked and its files removed. Trouble in stopping or revoking is only logged; the caller
    // gets the save error that caused it.
    if (!saved) {
      auto kill = relay->kill_terminal(id);
      auto killed = co_await std::move(kill);
      if (!killed)
        base::log::warn(kTarget, "could not stop unsaved child {}: {}", id,
                        killed.error().to_string());
      auto revoke = harness_keys::try_revoke_async(s_.terminal_keys, data, id);
      auto revoked = co_await std::move(revoke);
      if (!revoked)
        base::log::warn(kTarget, "could not revoke unsaved child {}: {}", id, revoked.error());
      co_await base::blocking(forget_files);
      co_return std::unexpected(store_text(saved.error()));
    }
    // From here on the child exists. The pane intent only asks for a place in the layout, so a
    // missing layout store or a failed write does not fail the call; it just leaves out the "pane"
    // event.
    bool pane = false;
    if (auto layout = s_.layout_store) {
      PaneIntent intent;
      intent.id = harness_agents::pane_intent_id(record.created_at_ms);
      // This form of the key must match the one delete_folder_with_agents builds, or the intents
      // of a deleted Folder would stay behind.
      intent.folder = "silos/" + child.silo;
      intent.agent = name;
      intent.terminal_id = id;
      intent.parent = parent;
      intent.parent_terminal_id = parent_terminal;
      intent.placement = agent_detect::to_string(
          child.placement.value_or(agent_detect::ChildPanePlacement::right));
      intent.created_at_ms = record.created_at_ms;
      auto append = layout->append_pane_intent(std::move(intent));
      auto appended = co_await std::move(append);
      if (appended) {
        pane = true;
      } else {
        base::log::warn(kTarget, "harness agent {} pane intent write failed: {}", name,
                        appended.error().to_string());
      }
    }
    // The lock is given up before the events go out, so whoever reacts by reading the store does
    // not have to wait for this call.
    guard.release();
    s_.harness_agent_events->publish("created");
    if (pane) s_.harness_agent_events->publish("pane");
    co_return std::move(*launched);
  }

  // Ends the agents of a folder in an order that can be repeated: stop terminals, revoke keys,
  // stop silos, run the deletion, and only then drop the records. A failure before the records are
  // saved leaves them in place, so a second call finds the same agents again.
  Task<std::expected<void, std::string>> delete_folder_with_agents(
      fs::path folder, agent_detect::FolderDeletion deletion) override {
    // Stays empty for a folder that does not map to a silo; the pane intent cleanup at the end is
    // then skipped.
    std::optional<std::string> silo_key;
    if (auto silo = core::silo_from_folder(silos(), folder)) silo_key = "silos/" + *silo;
    auto guard = co_await core::store_lock().lock();
    bool killed_any = false;
    // The exit for failures after the lock is taken and before the records are saved. Terminals
    // stopped so far stay stopped, so listeners are told about them even though the deletion did
    // not go through.
    auto fail = [&](std::string text) -> Text {
      guard.release();
      if (killed_any) s_.harness_agent_events->publish("terminal_ended");
      return std::unexpected(std::move(text));
    };
    // Loads the whole document, not just the records, because its version has to be written back
    // with the remaining agents.
    auto load = core::load_store(s_.data_dir);
    auto doc = co_await std::move(load);
    if (!doc) co_return fail(store_text(doc.error()));
    std::vector<HarnessAgentRecord> mine, rest;
    for (const auto& r : doc->agents) (same_folder(r.folder, folder) ? mine : rest).push_back(r);
    // Puts the agents in name order, which also fixes the order of the values passed to the
    // deletion and of the steps below.
    std::sort(mine.begin(), mine.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<base::json::Value> values;
    for (const auto& r : mine) values.push_back(core::record_to_value(r));

    auto relay = s_.terminal_relay;
    auto listing = relay->list_taluvo_terminals_if_running();
    auto timed = base::time::with_timeout(*s_.clock, std::move(listing), kListingWait);
    auto listed = co_await std::move(timed);
    // Two results are nested here: the outer one fails when the time runs out, the inner one when
    // the listing itself fails.
    if (!listed)
      co_return fail(
          "checking for running agents took too long; nothing was deleted, try again in a "
          "moment");
    std::vector<TerminalRecord> terminals;
    // With no agents recorded in the folder, a failed listing is only logged and the sweep runs
    // over an empty list.
    if (!*listed) {
      // Agents whose terminals cannot be seen would outlive their records with live keys.
      if (!mine.empty()) co_return fail("failed to stop agents: " + listed->error().to_string());
      base::log::warn(kDeleteTarget, "skipping agent terminal sweep of {}: {}", folder.string(),
                      listed->error().to_string());
    } else {
      terminals = std::move(**listed);
    }
    std::set<std::string> names;
    for (const auto& r : mine) names.insert(r.name);
    // A terminal counts as the folder's own only if it carries an "agent" label, and then either
    // works in the folder or names one of its agents. This also finds labelled terminals in the
    // folder that have no record, and leaves plain terminals alone.
    auto owned = [&](const TerminalRecord& t) {
      auto agent = label(t, "agent");
      return agent && (same_folder(t.cwd, folder) || names.contains(*agent));
    };
    std::vector<std::string> kill;
    // A terminal can be found both through its record and through owned, so the address is added
    // only once; a second kill would hit a terminal that is already gone.
    auto add = [&](const std::string& id) {
      if (std::find(kill.begin(), kill.end(), id) == kill.end()) kill.push_back(id);
    };
    for (const auto& r : mine)
      for (const auto& t : harness_agents::live_terminals(r, terminals)) add(t.address);
    for (const auto& t : terminals)
      if (owned(t)) add(t.address);
    for (const auto& id : kill) {
      auto k = relay->kill_terminal(id);
      auto killed = co_await std::move(k);
      if (killed) {
        killed_any = true;
        continue;
      }
      // A terminal that is already gone is what was wanted, so this error is passed over. It does
      // not set killed_any, since this call did not end it.
      const auto* rpc = killed.error().get_if<kc_client::kc_errors::Rpc>();
      if (rpc && rpc->kind && (*rpc->kind == "not_found" || *rpc->kind == "terminal_not_found"))
        continue;
      co_return fail("failed to stop agents: " + killed.error().to_string());
    }
    // A failed revocation does not stop the loop: the other keys are still tried, and the first
    // error is reported afterwards. The deletion is not reached while any revocation has failed.
    std::optional<std::string> revoke_failure;
    for (const auto& t : terminals) {
      if (!owned(t)) continue;
      auto revoke = harness_keys::try_revoke_async(s_.terminal_keys, s_.data_dir, t.address);
      auto revoked = co_await std::move(revoke);
      if (!revoked && !revoke_failure) revoke_failure = revoked.error();
    }
    if (revoke_failure) co_return fail(*revoke_failure);

    // Without lifecycle operations no silo can be stopped from here, so the step is left out and
    // the deletion goes ahead.
    if (s_.silo_ops) {
      for (const auto& r : mine) {
        auto kind_job = [data = s_.data_dir, silos = silos(), r] {
          return core::agent_kind(data, silos, r);
        };
        auto kind = co_await base::blocking(std::move(kind_job));
        if (!kind) co_return fail("agent store error: " + kind.error().to_string());
        auto silo = core::silo_from_folder(silos(), r.folder);
        if (!*kind || !silo) continue;
        auto ops = s_.silo_ops;
        core::SiloId id(*silo);
        auto stop = ops->stop_silo(id);
        auto stopped = co_await std::move(stop);
        if (!stopped) co_return fail(stopped.error());
      }
    }
    // The last step that can still call the whole thing off. It runs while the records are still
    // stored, so an error leaves the agent store unchanged.
    auto record_call = deletion(values);
    auto recorded = co_await std::move(record_call);
    if (!recorded) co_return fail(recorded.error());

    if (!mine.empty()) {
      // Agents elsewhere may have been children of a deleted one. Their parent is cleared so that
      // no record points to an agent that is gone.
      for (auto& r : rest)
        if (r.parent && names.contains(*r.parent)) r.parent.reset();
      core::StoreDocument next{doc->version, rest};
      auto save = core::save_store(s_.data_dir, next);
      auto saved = co_await std::move(save);
      // The deletion has already gone through and cannot be called off any more, so the save gets
      // one more try before the call reports an error.
      if (!saved) {
        base::log::warn(kDeleteTarget, "retrying harness agent store save after silo delete: {}",
                        saved.error().to_string());
        auto again = core::save_store(s_.data_dir, next);
        auto second = co_await std::move(again);
        if (!second) {
          guard.release();
          co_return std::unexpected(store_text(second.error()));
        }
      }
      // Session files go only after the new store is saved, so a record that is still stored keeps
      // its files.
      auto files_job = [data = s_.data_dir, names] {
        for (const auto& n : names) harness_agent_sessions::remove_agent_session_files(data, n);
      };
      co_await base::blocking(std::move(files_job));
    }
    // Leftover pane intents are not worth failing a finished deletion for, so an error here is
    // only logged.
    if (silo_key && s_.layout_store) {
      auto layout = s_.layout_store;
      auto drop = layout->drop_folder_intents(*silo_key, names);
      auto dropped = co_await std::move(drop);
      if (!dropped)
        base::log::warn(kDeleteTarget, "Folder delete pane intent cleanup failed: {}",
                        dropped.error().to_string());
    }
    guard.release();
    if (!mine.empty()) s_.harness_agent_events->publish("deleted");
    co_return Text();
  }

 private:
  fs::path silos() const { return s_.base_path / "silos"; }

  // The lock covers only the read, so the result is a snapshot that may be outdated once it is
  // used. Methods that already hold the lock list the records directly instead of calling this.
  Task<std::expected<std::vector<HarnessAgentRecord>, std::string>> read_records() {
    auto guard = co_await core::store_lock().lock();
    auto list_call = core::list_records(s_.data_dir);
    auto records = co_await std::move(list_call);
    if (!records) co_return std::unexpected(store_text(records.error()));
    co_return std::move(*records);
  }

  // Reads the agent's view on the blocking pool and takes no lock itself; both callers hold the
  // store lock around it.
  Task<std::expected<bool, std::string>> is_chat(HarnessAgentRecord record) {
    auto job = [data = s_.data_dir, silos = silos(), record] {
      return core::read_agent_view(data, silos, record);
    };
    auto view = co_await base::blocking(std::move(job));
    if (!view) co_return std::unexpected(view.error().to_string());
    co_return *view;
  }

  ManagementState s_;
};

}  // namespace

// Claims a key by inserting it under the mutex, so of two callers with the same key exactly one
// gets a guard. The other gets nullopt at once and does not wait.
std::optional<ActiveFolderGuard> ActiveFolderGuard::acquire(std::shared_ptr<ActiveFolders> set,
                                                            std::string key) {
  {
    std::lock_guard g(set->mutex);
    if (!set->keys.insert(key).second) return std::nullopt;
  }
  return ActiveFolderGuard(std::move(set), std::move(key));
}

ActiveFolderGuard::~ActiveFolderGuard() {
  // A guard without a set holds no claim, so it must not erase a key that another guard may own.
  if (!set_) return;
  std::lock_guard g(set_->mutex);
  set_->keys.erase(key_);
}

namespace {

// Runs one prompt to its end and reports it through tx. A failed call and a call that ended in a
// failed turn both become an error; otherwise the outcome is the reply text.
base::Awaitable<void> chat_delivery_turn(
    std::shared_ptr<core::silo_controller::SiloLifecycleOps> ops, std::string silo,
    core::SiloPromptRequest prompt, ActiveFolderGuard guard,
    base::OneShotSender<agent_detect::ChatTurnOutcome> tx) {
  agent_detect::ChatTurnOutcome outcome;
  core::SiloId id(silo);
  auto turn = ops->prompt_silo(id, std::move(prompt));
  auto done = co_await std::move(turn);
  if (!done) {
    outcome = std::unexpected(done.error());
  } else if (const auto* failed = std::get_if<core::TurnFailed>(&done->terminal)) {
    outcome = std::unexpected(failed->message);
  } else {
    outcome = done->text;
  }
  { auto release = std::move(guard); }
  // The folder was released just above, before the outcome is sent. In the other order, a receiver
  // that answers with the next message at once could still find the folder busy.
  tx.send(std::move(outcome));
}

// Starts a turn in a chat agent and returns without waiting for it. Errors mean that the message
// cannot be delivered as addressed; not_ready means the agent is there but cannot take a message
// at the moment. The outcome of the turn arrives later through the receiver in the ack.
base::Awaitable<std::expected<agent_detect::ChatDeliveryAck, std::string>> deliver_to_chat_agent(
    ManagementState s, std::shared_ptr<ActiveFolders> active, std::string address,
    std::string text) {
  using Out = std::expected<agent_detect::ChatDeliveryAck, std::string>;
  constexpr std::string_view prefix = "chat/";
  if (!address.starts_with(prefix)) co_return std::unexpected(address + " is not a chat address");
  // "chat/ann" gives the agent name "ann".
  const std::string name = address.substr(prefix.size());
  // The store lock only covers the read: a long status call or turn check must not hold up
  // every other store user.
  std::vector<HarnessAgentRecord> records;
  {
    auto guard = co_await core::store_lock().lock();
    auto list_call = core::list_records(s.data_dir);
    auto listed = co_await std::move(list_call);
    if (!listed) co_return std::unexpected(store_text(listed.error()));
    records = std::move(*listed);
  }
  auto it =
      std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.name == name; });
  if (it == records.end()) co_return std::unexpected("no harness agent " + name);
  const HarnessAgentRecord record = *it;
  const fs::path silos = s.base_path / "silos";
  auto view_job = [data = s.data_dir, silos, record] {
    return core::read_agent_view(data, silos, record);
  };
  auto chat = co_await base::blocking(std::move(view_job));
  if (!chat) co_return std::unexpected(chat.error().to_string());
  if (!*chat) co_return std::unexpected(name + " is not a chat agent");
  auto silo = core::silo_from_folder(silos, record.folder);
  if (!silo) co_return std::unexpected(std::string("chat agent has no Folder"));
  auto collect = RuntimeStatuses::collect(s.orchestrator(), s.clock);
  auto statuses = co_await std::move(collect);
  if (!statuses.is_running(*silo)) co_return std::unexpected(name + " is not running");
  // Running but not yet live is a passing state, so it is answered with not_ready and not with an
  // error.
  if (!statuses.live(*silo)) co_return Out(agent_detect::ChatDeliveryAck::not_ready());
  // Claimed before the turns are checked: otherwise two deliveries could both see no turn and both
  // start one. The early returns below free the claim again as the guard goes out of scope.
  auto guard = ActiveFolderGuard::acquire(active, *silo);
  if (!guard) co_return Out(agent_detect::ChatDeliveryAck::not_ready());
  // Used without a null check, because install_agent_directory sets up chat delivery only when the
  // operations are present.
  auto ops = s.silo_ops;
  core::SiloId id(*silo);
  auto turns_call = ops->current_turns(id);
  auto turns = co_await std::move(turns_call);
  // The claim covers only deliveries made here. A turn started in another way shows up in this
  // list and keeps the message back as well.
  if (!turns.empty()) co_return Out(agent_detect::ChatDeliveryAck::not_ready());
  auto thread_job = [data = s.data_dir, silos, record] {
    return core::read_or_create_taluvo_thread(data, silos, record);
  };
  auto thread = co_await base::blocking(std::move(thread_job));
  if (!thread) co_return std::unexpected(thread.error().to_string());
  if (!*thread) co_return std::unexpected(name + " has no Local state directory");
  core::SiloPromptRequest prompt;
  prompt.prompt = std::move(text);
  prompt.thread_id = **thread;
  prompt.caller = "taluvo";
  prompt.inactivity_timeout_seconds = 300;
  auto [tx, rx] = base::one_shot<agent_detect::ChatTurnOutcome>();
  auto ex = co_await boost::asio::this_coro::executor;
  // The claim moves into the turn and so outlives this call: further deliveries to the silo get
  // not_ready until the turn has ended.
  auto turn = chat_delivery_turn(ops, *silo, std::move(prompt), std::move(*guard), std::move(tx));
  // Detached, because nobody awaits the turn itself; its result travels only through tx to the
  // receiver in the ack.
  boost::asio::co_spawn(ex, std::move(turn), boost::asio::detached);
  agent_detect::ChatDeliveryAck ack;
  ack.started.emplace(std::move(rx));
  co_return Out(std::move(ack));
}

}  // namespace

// The returned function keeps its own copy of the state and hands a further copy to each delivery,
// so a delivery does not depend on the caller's state object staying alive.
agent_detect::ChatDelivery chat_delivery(ManagementState state) {
  // One set per management state, however often the delivery is installed again.
  auto active = state.active_folders;
  return [state, active](std::string address, std::string text)
             -> agent_detect::Task<std::expected<agent_detect::ChatDeliveryAck, std::string>> {
    return deliver_to_chat_agent(state, active, std::move(address), std::move(text));
  };
}

// Compares the text of the paths, not the directories on disk. "/w/a/" equals "/w/./a", but
// "/w/b/../a" does not, and neither does a link to the same place.
bool same_folder(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

std::shared_ptr<agent_detect::HarnessAgentDirectory> store_agent_directory(ManagementState state) {
  return std::make_shared<StoreAgentDirectory>(std::move(state));
}

// Does nothing when the state has no coordinator. The directory is set even without lifecycle
// operations, so agents in terminals can be served before chat agents can.
void install_agent_directory(const ManagementState& state) {
  if (!state.terminals || !state.terminals->coordinator) return;
  const auto coordinator = state.terminals->coordinator;
  // What the coordinator keeps must not lead back to it, or neither would ever be freed.
  ManagementState held = state;
  held.terminals.reset();
  held.terminal_state_observer.reset();
  held.terminal_coordinator.reset();
  coordinator->set_agent_directory(store_agent_directory(held));
  // Chat turns need the lifecycle operations; until they are in the state, chat agents cannot
  // be reached.
  if (held.silo_ops) coordinator->set_chat_delivery(chat_delivery(held));
}

}  // namespace taluvo::management_server
