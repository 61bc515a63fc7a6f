// Chat agents: a Local goose agent attached to a silo Folder, reached by prompt turns of that
// silo's runtime instead of a terminal. Their creation and the tombstoned removal that both
// deletion and a failed creation use.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "harness_routes.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/creation/local_state.hpp"
#include "taluvo/core/creation/records.hpp"
#include "taluvo/core/credentials/provider_validation.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/harness_agent_folder.hpp"
#include "taluvo/management_server/routes_status.hpp"
#include "taluvo/management_server/silo_name_http.hpp"
#include "taluvo/process_manager/scaffold.hpp"

namespace taluvo::management_server::routes {

namespace {

namespace fs = std::filesystem;
namespace sc = core::silo_creation;
using namespace harness_agents;
using core::HarnessAgentRecord;

constexpr std::string_view kChatTarget =
    "management_server::management_server::routes_harness_agents::harness_agent_chat";

net::Response invalid(std::string_view message) {
  return error_response(400, "invalid_request", message);
}

// What a failed chat creation must take back: the Folder it made and the metadata directory
// that did not exist before it.
struct ChatLeftovers {
  // Set only when the request asked for a new Folder and that step succeeded; a Folder that was
  // merely attached to is left alone.
  std::optional<fs::path> new_folder;
  // Set only when the directory was found to be absent beforehand, so existing metadata is kept.
  std::optional<fs::path> new_metadata;
};

// Failures are logged and not returned, so the client still gets the answer that explains why the
// creation failed. Missing metadata is not logged, because the creation may have stopped before
// making it.
base::Awaitable<void> remove_leftovers(ChatLeftovers left) {
  auto job = [left] {
    if (left.new_folder) {
      if (auto r = base::files::remove_all_no_follow(*left.new_folder); !r)
        base::log::warn(kChatTarget, "could not remove new chat folder '{}': {}",
                        left.new_folder->string(), r.error().message());
    }
    if (left.new_metadata) {
      auto r = base::files::remove_all_no_follow(*left.new_metadata);
      if (!r && r.error().error_number != ENOENT)
        base::log::warn(kChatTarget, "could not remove new silo metadata '{}': {}",
                        left.new_metadata->string(), r.error().message());
    }
  };
  co_await base::blocking(std::move(job));
}

// The first installed model whose name begins with "gemma4", else the first one listed.
base::Awaitable<std::expected<std::string, std::string>> ollama_model(ManagementState s) {
  auto client = s.remote_client;
  auto list = core::list_ollama_models(*client, s.ollama_base_url);
  auto models = co_await std::move(list);
  // A failed listing and an empty one give the same error, so front() below is reached only with
  // at least one model.
  if (!models || models->empty())
    co_return std::unexpected(std::string("invalid: no installed Ollama model"));
  for (const auto& m : *models)
    if (m.starts_with("gemma4")) co_return m;
  co_return models->front();
}

// Runs in two phases. Up to resolve_agent_folder the steps only validate and look things up, so
// they return their error directly. After it the Folder may be new, so each failure goes through
// fail, which removes the leftovers before answering. A runtime that does not start also needs the
// stored agent record undone first.
base::Awaitable<net::Response> create_chat_steps(ManagementState s,
                                                 core::CreateHarnessAgentRequest req) {
  if (!req.name.empty()) {
    if (auto v = core::validate_name(req.name); !v) co_return invalid(v.error());
  }
  auto required = require_silo(req.silo, req.name);
  if (!required) co_return std::move(required.error());
  if (auto v = core::validate_silo_name(*required); !v) co_return invalid(v.error().to_string());
  if (core::is_reserved_silo_name(*required)) co_return invalid("reserved Folder name");

  const fs::path ws = s.base_path;
  const fs::path data = s.data_dir;
  auto resolve_job = [ws, name = *required] { return resolve_existing_or_requested(ws, name); };
  auto resolved = co_await base::blocking(std::move(resolve_job));
  if (!resolved) co_return invalid(resolved.error().to_string());
  // From here on the resolved name, not the requested one, builds the paths and the request, so
  // that all of them refer to the same silo.
  const std::string silo = *resolved;
  const fs::path folder = ws / "silos" / silo;
  const fs::path metadata = data / "silo_metadata" / silo;

  struct Probe {
    bool folder_is_dir = false;
    std::expected<void, std::string> ready;
    std::expected<core::FolderRuntime, core::AgentStateError> runtime;
    // Zero when the metadata path exists, otherwise the errno of the failed lookup.
    int metadata_errno = 0;
  };
  // Gathers the filesystem facts in one blocking job, away from the coroutine's executor. The
  // Folder is checked with stat, which follows symbolic links. The metadata is checked with lstat,
  // so even a dangling link counts as existing and is not marked for removal.
  auto probe_job = [ws, data, silo, folder, metadata] {
    struct stat st {};
    Probe p{::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode),
            sc::journal::ensure_ready(ws, data, silo), core::resolve_folder_runtime(data, silo), 0};
    if (::lstat(metadata.c_str(), &st) != 0) p.metadata_errno = errno;
    return p;
  };
  auto probe = co_await base::blocking(std::move(probe_job));
  // A missing Folder is acceptable only when the request asks for it to be created.
  if (!req.create_folder && !probe.folder_is_dir)
    co_return invalid("Folder " + silo + " does not exist");
  if (!probe.ready) co_return join_error("creation_conflict: " + probe.ready.error());
  if (!probe.runtime)
    co_return store_error(core::IoError::other(probe.runtime.error().to_string()));
  // Any alternative other than Folder means that the silo already has a runtime, and a chat agent
  // cannot be added to it this way.
  if (!std::holds_alternative<core::FolderRuntime::Folder>(probe.runtime->value))
    co_return join_error("runtime_exists: Folder already has a runtime");

  {
    // The store lock covers only this lookup and is released at the end of the block, before the
    // slower preflight and model steps.
    auto guard = co_await core::store_lock().lock();
    auto list_call = core::list_records(data);
    auto records = co_await std::move(list_call);
    if (!records) co_return store_error(records.error());
    if (!req.name.empty())
      for (const auto& r : *records)
        if (r.name == req.name)
          co_return join_error("agent_exists: " + req.name + " already exists");
  }

  ChatLeftovers left;
  if (req.create_folder) {
    // Must be decided before anything is created, since afterwards new and old metadata look
    // alike. Errors other than ENOENT stop the request, because it would then be unclear whether
    // cleanup may delete the directory.
    if (probe.metadata_errno == ENOENT) {
      left.new_metadata = metadata;
    } else if (probe.metadata_errno != 0) {
      co_return store_error(core::IoError::from_errno(probe.metadata_errno, metadata.string()));
    }
  }

  auto preflight = co_await cached_preflight(s);
  if (!preflight.preferred_route)
    co_return error_response(422, "inference_unavailable", "Local inference is unavailable");
  const auto route = *preflight.preferred_route;
  auto context = sc::CreationContext::resolve("host", "goose", route);
  if (!context) co_return join_error(context.error());
  auto identity = sc::resolve_agent(sc::CreationAuthority::Operator, *context, std::nullopt);
  if (!identity) co_return join_error(identity.error());

  // Stays empty for routes other than the two below. Ollama needs the name of a model that is
  // really installed, so a failed choice ends the request while there is still nothing to clean
  // up.
  std::optional<std::string> model;
  if (route == core::SiloRoutingMode::Ollama) {
    auto pick = ollama_model(s);
    auto picked = co_await std::move(pick);
    if (!picked) co_return join_error(picked.error());
    model = std::move(*picked);
  } else if (route == core::SiloRoutingMode::Omlx) {
    model = "taluvo";
  }

  auto resolve = resolve_agent_folder(ws, data, silo, req.create_folder);
  auto made = co_await std::move(resolve);
  if (!made) co_return std::move(made.error());
  if (req.create_folder) left.new_folder = *made;

  // This lambda is a coroutine that captures by reference, so its task must be awaited while the
  // lambda and the enclosing frame are alive. Each use below awaits it at once. The answer is
  // taken by value and returned unchanged after the cleanup.
  auto fail = [&](net::Response answer) -> base::Awaitable<net::Response> {
    auto clean = remove_leftovers(left);
    co_await std::move(clean);
    co_return answer;
  };

  auto ops = s.silo_ops;
  if (!ops) {
    auto failed = fail(join_error("silo lifecycle operations not configured"));
    co_return co_await std::move(failed);
  }

  sc::CreationIntent intent;
  intent.request.name = silo;
  intent.request.engine = "host";
  intent.request.runtime = "goose";
  intent.request.creation_id = sc::CreationId::generate();
  intent.authority = sc::CreationAuthority::Operator;
  intent.context = *context;
  intent.agent = *identity;
  std::optional<std::string> agent_name;
  // An empty name in the request is passed on as no name at all, not as an empty string.
  if (!req.name.empty()) agent_name = req.name;
  auto join_job = [ws, data, silo, agent_name, intent, model] {
    process_manager::ProcessScaffold scaffold;
    return sc::local_state::join_local(ws, data, silo, agent_name, intent, model, scaffold);
  };
  auto joined = co_await base::blocking(std::move(join_job));
  if (!joined) {
    auto failed = fail(join_error(joined.error()));
    co_return co_await std::move(failed);
  }
  // The stored record, not the request, supplies the agent's name from here on, since the request
  // may have had none.
  const HarnessAgentRecord record = joined->record;

  core::SiloId id(silo);
  auto start = ops->start_silo(id);
  auto started = co_await std::move(start);
  if (!started) {
    // Undoes the join in reverse order: first the agent's record and state directory, then the
    // Folder and metadata. The client normally gets this 502, but an error while undoing replaces
    // it.
    net::Response answer = error_response(502, "runtime_start_failed", started.error());
    {
      // The lock is held from reading the list until the shortened list is saved, so no other
      // holder of it can change the records in between. It is released before the leftovers are
      // removed.
      auto guard = co_await core::store_lock().lock();
      auto list_call = core::list_records(data);
      auto records = co_await std::move(list_call);
      if (!records) {
        answer = store_error(records.error());
      } else {
        auto undo = delete_local_chat_agent(data, joined->state_dir, record.name, *records);
        auto undone = co_await std::move(undo);
        if (!undone) answer = std::move(undone.error());
      }
    }
    auto failed = fail(std::move(answer));
    co_return co_await std::move(failed);
  }

  // Published only after the runtime has started, so a creation that was rolled back announces
  // nothing.
  s.harness_agent_events->publish("created");
  auto summary_job = [record, silos = ws / "silos"] {
    auto row = agent_summary(record, std::nullopt, silos);
    // A chat agent is a Local agent: the list shows it so, and so does its creation.
    row.kind = core::AgentKind::Local;
    row.folder_missing = false;
    return row;
  };
  core::HarnessAgentOpenResponse out;
  out.agent = co_await base::blocking(std::move(summary_job));
  out.outcome = core::HarnessAgentOpenOutcome::Started;
  co_return json_response(201, out);
}

}  // namespace

// Removes one agent in three steps: rename its state directory to a tombstone, save the records
// without it, then delete the tombstone. It takes no store lock itself. The records passed in are
// written back as the whole list, so the caller should hold the lock since reading them, as the
// failed start above does; otherwise a record added meanwhile would be lost.
base::Awaitable<std::expected<void, net::Response>> delete_local_chat_agent(
    fs::path data_dir, fs::path state_dir, std::string name,
    std::vector<HarnessAgentRecord> records) {
  using Out = std::expected<void, net::Response>;
  // The state directory passes through a tombstone so a failed save can put it back.
  const fs::path tomb = state_dir.parent_path() / ("." + name + ".deleting");
  auto move_job = [state_dir, tomb]() -> std::expected<void, core::IoError> {
    // A tombstone left by an earlier removal has to go first, because a directory cannot be
    // renamed onto one that is not empty. Finding none is the normal case.
    auto cleared = base::files::remove_all_no_follow(tomb);
    if (!cleared && cleared.error().error_number != ENOENT)
      return std::unexpected(
          core::IoError::from_errno(cleared.error().error_number, tomb.string()));
    if (std::rename(state_dir.c_str(), tomb.c_str()) != 0)
      return std::unexpected(core::IoError::from_errno(errno, state_dir.string()));
    return {};
  };
  auto moved = co_await base::blocking(std::move(move_job));
  if (!moved) co_return std::unexpected(store_error(moved.error()));
  std::vector<HarnessAgentRecord> rest;
  for (const auto& r : records) {
    if (r.name == name) continue;
    auto copy = r;
    // Agents whose parent is being removed become parentless instead of naming a record that no
    // longer exists. With kit and its child pip, removing kit leaves pip with no parent.
    if (copy.parent == name) copy.parent.reset();
    rest.push_back(std::move(copy));
  }
  auto save = core::replace_records(data_dir, rest);
  auto saved = co_await std::move(save);
  if (!saved) {
    // The records still list the agent, so its state directory is moved back to match them. If
    // that fails too, the answer carries both errors, and the state remains under the tombstone's
    // name.
    auto back_job = [state_dir, tomb]() -> std::optional<core::IoError> {
      if (std::rename(tomb.c_str(), state_dir.c_str()) != 0)
        return core::IoError::from_errno(errno, tomb.string());
      return std::nullopt;
    };
    auto back = co_await base::blocking(std::move(back_job));
    if (back)
      co_return std::unexpected(store_error(
          core::IoError::other("Local delete save failed: " + saved.error().to_string() +
                               "; restore failed: " + back->to_string())));
    co_return std::unexpected(store_error(saved.error()));
  }
  // The saved records already leave the agent out, so the removal stands even if this step fails.
  // The failure is only logged, and a later removal under the same name and parent directory
  // clears the remains.
  auto drop_job = [tomb] {
    if (auto r = base::files::remove_all_no_follow(tomb); !r)
      base::log::warn(kRoutesTarget, "could not remove Local tombstone '{}': {}", tomb.string(),
                      r.error().message());
  };
  co_await base::blocking(std::move(drop_job));
  co_return Out();
}

base::Awaitable<net::Response> create_chat_agent(ManagementState s,
                                                 core::CreateHarnessAgentRequest req) {
  // The check comes before any other work, because the later steps use "goose" as a fixed runtime
  // and do not look at the harness again.
  if (req.harness != core::TerminalProgram::Goose) co_return invalid("Chat view requires Goose");
  auto steps = create_chat_steps(std::move(s), std::move(req));
  co_return co_await std::move(steps);
}

}  // namespace taluvo::management_server::routes
