// Silo rename: refused while anything uses the silo; the lifecycle moves the folders, and the
// harness agents, session folders, layout document and audit log follow.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "routes.hpp"
#include "routes_silo_support.hpp"
#include "routes_silo_trash.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/control_plane_contract/silo_rename.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/layout_doc_store.hpp"
#include "taluvo/net/extract.hpp"

namespace taluvo::management_server::routes {

namespace {

namespace fs = std::filesystem;
using core::silo_rename::SiloRenameError;
constexpr std::string_view kTarget =
    "management_server::management_server::routes_silo_trash::routes_silo_rename";

TrashApiError invalid(std::string text) {
  return {400, "invalid_silo_name", std::move(text)};
}
TrashApiError failure(std::string text) {
  return {500, "rename_error", std::move(text)};
}
TrashApiError conflict(std::string code, std::string text) {
  return {409, std::move(code), std::move(text)};
}

// Kinds without a case of their own, StepFailed among them, become a 500 with the core's text.
TrashApiError core_error(const SiloRenameError& e) {
  switch (e.kind) {
    case SiloRenameError::Kind::InvalidName:
      return invalid(e.to_string());
    case SiloRenameError::Kind::NotFound:
      return {404, "silo_not_found", e.to_string()};
    case SiloRenameError::Kind::AlreadyExists:
      return conflict("name_taken", e.to_string());
    case SiloRenameError::Kind::CreationInProgress:
      return conflict("creation_in_progress", e.to_string());
    default:
      return failure(e.to_string());
  }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Equal lengths are required first, which also keeps b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Present (without following a link), absent, or why the lookup failed.
std::expected<bool, std::string> present(const fs::path& p) {
  struct stat st {};
  // A dangling link counts as present, so its name is treated as taken.
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(std::string(std::strerror(errno)));
}

// Moves one session folder to the new name. When the new name is taken, the old folder is
// moved aside under a hidden name: left in place, a silo created later under the old name
// would take over the renamed silo's sessions.
void move_session_folder(const fs::path& from, const fs::path& to) {
  struct stat st {};
  // Having no sessions under the old name is normal, so this ends without a warning.
  if (::lstat(from.c_str(), &st) != 0) return;
  if (::lstat(to.c_str(), &st) == 0) {
    base::log::warn(kTarget, "rename: ACP session destination exists: {}", to.string());
    // Renaming "a" to "b" gives ".a.renamed-b", and if that exists ".a.renamed-b-1", then "-2" and
    // so on. The leading dot is what makes the scan in move_acp_sessions pass over the folder.
    const std::string base_name =
        "." + from.filename().string() + ".renamed-" + to.filename().string();
    for (int n = 0; n < 1000; ++n) {
      fs::path aside = from.parent_path() / (base_name + (n ? "-" + std::to_string(n) : ""));
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (::rename(from.c_str(), aside.c_str()) != 0)
        base::log::warn(kTarget, "rename: ACP session move failed: {}", std::strerror(errno));
      else
        base::log::warn(kTarget, "rename: ACP sessions moved aside to {}", aside.string());
      return;
    }
    return;
  }
  if (::rename(from.c_str(), to.c_str()) != 0)
    base::log::warn(kTarget, "rename: ACP session move failed: {}", std::strerror(errno));
}

}  // namespace

// Session folders sit at two levels, directly under the root by silo name and again inside each
// program's folder, so both are moved. Nothing is returned: failures are logged, because the silo
// itself has already been renamed when this runs.
void move_acp_sessions(const fs::path& data_dir, std::string_view old_name,
                       std::string_view new_name) {
  const fs::path root = data_dir / "acp_sessions";
  move_session_folder(root / std::string(old_name), root / std::string(new_name));
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // No root folder means that no sessions were stored, which is not worth a warning.
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) {
    base::log::warn(kTarget, "rename: ACP sessions unreadable: {}", ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      base::log::warn(kTarget, "rename: ACP session entry unreadable: {}", ec.message());
      break;
    }
    // Hidden entries are the folders moved aside above, not per-program session roots.
    if (it->path().filename().string().starts_with(".")) continue;
    move_session_folder(it->path() / std::string(old_name), it->path() / std::string(new_name));
  }
}

// Adds one activity row. The silo argument decides whose history shows it, while the old and new
// names are kept in the summary. The rename task passes the new name as the silo.
std::expected<void, std::string> write_rename_audit(const fs::path& data_dir, std::int64_t ts_ms,
                                                    std::string_view silo,
                                                    std::string_view old_name,
                                                    std::string_view new_name) {
  auto db = base::sqlite::Connection::open(data_dir / "approval-log.db");
  if (!db) return std::unexpected(db.error().to_string());
  // Both statements do nothing when the table and index exist, so the write works on a new
  // database as well as a used one. The index serves reading one silo's rows newest first.
  if (auto r = db->execute(
          "CREATE TABLE IF NOT EXISTS activity (id INTEGER PRIMARY KEY AUTOINCREMENT, ts_ms "
          "INTEGER NOT NULL, silo TEXT NOT NULL, source TEXT NOT NULL, action_type TEXT NOT NULL, "
          "summary TEXT NOT NULL); CREATE INDEX IF NOT EXISTS idx_activity_silo_ts ON "
          "activity(silo, ts_ms DESC);");
      !r)
    return std::unexpected(r.error().to_string());
  // Building the summary as a JSON value leaves the escaping of quotes and backslashes in the
  // names to the writer.
  base::json::Value summary = base::json::Value::object();
  summary["old_name"] = std::string(old_name);
  summary["new_name"] = std::string(new_name);
  auto stmt = db->prepare(
      "INSERT INTO activity (ts_ms, silo, source, action_type, summary) VALUES (?1, ?2, ?3, ?4, "
      "?5)");
  if (!stmt) return std::unexpected(stmt.error().to_string());
  if (auto b = stmt->bind_all(ts_ms, std::string(silo), std::string("management-server"),
                              std::string("folder_renamed"), base::json::write_value(summary));
      !b)
    return std::unexpected(b.error().to_string());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error().to_string());
  return {};
}

namespace {

using RenameOutcome = std::expected<core::RenameSiloResponse, TrashApiError>;

// Runs blocking work off the coroutine and turns an exception into an error string. The function's
// own result stays nested inside, so a caller whose function can fail has to test two levels:
// first whether it threw, then what it returned.
template <class F>
base::Awaitable<std::expected<std::invoke_result_t<F&>, std::string>> pool(F f) {
  try {
    co_return co_await base::blocking(std::move(f));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

// Owned copies, so that the detached task does not depend on the request.
struct RenameInputs {
  ManagementState state;
  std::string old_name;
  std::string new_name;
};

// An empty refusal means that the checks passed. The name is filled in either way, as resolved or,
// when resolving failed, as typed.
struct Checked {
  std::string old_name;
  std::optional<TrashApiError> refusal;
};

// Steps that only read the disk: the resolved name, the folder, the journal, the new name's
// paths.
Checked check_names(const fs::path& ws, const fs::path& data, const std::string& typed,
                    const std::string& new_name, bool folder_only) {
  auto resolved = resolve_existing_or_requested(ws, typed);
  if (!resolved) return {typed, failure(resolved.error().message())};
  std::string old_name = *resolved;
  std::error_code ec;
  // With an error code given, a failed lookup reads as "not a directory", so it ends in the same
  // 404 as a missing folder.
  if (!fs::is_directory(core::silo_folder(ws, old_name), ec))
    return {old_name, TrashApiError{404, "silo_not_found", "Folder " + old_name + " not found"}};
  // The first pass stops here; the rest is worth checking only under the store lock.
  if (folder_only) return {old_name, std::nullopt};
  // A silo whose creation is still in the journal must not be moved away under that work.
  if (auto r = core::silo_creation::journal::ensure_ready(ws, data, old_name); !r)
    return {old_name, conflict("creation_in_progress", r.error())};
  auto taken_text = "a silo named '" + new_name + "' already exists";
  auto clash = core::check_silo_name_conflict(ws, new_name);
  if (!clash) return {old_name, failure(clash.error().to_string())};
  if (*clash) return {old_name, conflict("name_taken", taken_text)};
  // The new name has to be free in three places: the silo folder, its metadata and the journal of
  // a pending creation. A leftover in one of them would otherwise get mixed up with the renamed
  // silo.
  for (const fs::path& p : {core::silo_folder(ws, new_name), data / "silo_metadata" / new_name,
                            data / "silo_metadata" / ".creations" / (new_name + ".json")}) {
    auto there = present(p);
    // A failed lookup is a refusal, because the path cannot be taken as free.
    if (!there) return {old_name, failure(there.error())};
    if (*there) return {old_name, conflict("name_taken", taken_text)};
  }
  return {old_name, std::nullopt};
}

base::Awaitable<RenameOutcome> rename_task(RenameInputs in) {
  const ManagementState& s = in.state;
  const fs::path ws = s.base_path, data = s.data_dir;
  const std::string new_name = in.new_name;

  // The lambda captures copies, so the work in the pool holds no reference into this coroutine.
  auto first_check = [ws, data, typed = in.old_name, new_name] {
    return check_names(ws, data, typed, new_name, true);
  };
  // Runs without the lock to turn a typed name into the existing one and to answer a missing
  // folder early.
  auto found = co_await pool(std::move(first_check));
  if (!found) co_return std::unexpected(failure(found.error()));
  if (found->refusal) co_return std::unexpected(*found->refusal);
  const std::string old_name = found->old_name;

  // Held through the layout rewrite, so the records read below are still current when they are
  // written back. Silo delete waits on the same lock.
  auto guard = co_await core::store_lock().lock();
  // The checks are repeated in full with the resolved name, since the disk may have changed while
  // waiting for the lock.
  auto checks = [ws, data, old_name, new_name] {
    return check_names(ws, data, old_name, new_name, false);
  };
  auto checked = co_await pool(std::move(checks));
  if (!checked) co_return std::unexpected(failure(checked.error()));
  if (checked->refusal) co_return std::unexpected(*checked->refusal);

  // Without a status source this check is skipped; the agent terminals are still checked below.
  if (s.runtime_statuses) {
    auto statuses = s.runtime_statuses;
    auto ask = statuses->runtime_running(old_name);
    if (co_await std::move(ask))
      co_return std::unexpected(
          conflict("runtime_running", old_name + " is running; stop it first"));
  }
  auto backend = s.terminal_backend;
  auto listing = backend->list_taluvo_terminals_if_running();
  auto terminals = co_await std::move(listing);
  // A failed listing always refuses the rename, even for a silo without agents, whereas delete
  // goes on in that case.
  if (!terminals)
    co_return std::unexpected(
        TrashApiError{503, "terminal_backend_unavailable", terminals.error()});

  auto list_call = core::list_records(data);
  auto records = co_await std::move(list_call);
  if (!records) co_return std::unexpected(TrashApiError::store(records.error().to_string()));
  const fs::path silos = ws / "silos";
  // Decides which agents belong to the silo, both for the running check and for the new folder, so
  // the two cover the same records.
  auto of_silo = [&](const core::HarnessAgentRecord& r) {
    return core::silo_from_folder(silos, r.folder) == old_name;
  };
  std::string running;
  for (const auto& r : *records) {
    if (!of_silo(r)) continue;
    // Matches on the agent label alone, without comparing the program. All running agents are
    // collected, so the refusal can read "a, b running; stop it first".
    bool live = std::any_of(terminals->begin(), terminals->end(), [&](const TerminalInfo& t) {
      auto it = t.labels.find("agent");
      return t.state != "finished" && it != t.labels.end() && it->second == r.name;
    });
    if (live) running += (running.empty() ? "" : ", ") + r.name;
  }
  if (!running.empty())
    co_return std::unexpected(conflict("agent_running", running + " running; stop it first"));

  auto guard_check = [data, old_name] { return check_folder_bound(data, old_name); };
  auto bound = co_await pool(std::move(guard_check));
  // Three levels are unwrapped here: whether the check threw, whether the binding files could be
  // understood, and whether a binding was found. An unreadable binding file therefore blocks the
  // rename with a 500, and a found one with a 409 naming its source.
  if (!bound) co_return std::unexpected(failure(bound.error()));
  if (!*bound) co_return std::unexpected(failure(bound->error()));
  if (**bound)
    co_return std::unexpected(conflict("folder_bound", old_name + " is bound by " + ***bound));

  // Tested before the first write, so a server without lifecycle operations refuses with the
  // records unchanged.
  if (!s.silo_ops) co_return std::unexpected(failure("silo lifecycle operations not configured"));
  // Remembered for the undo below: a store that was absent before has to be removed again, not
  // written back.
  auto exists_call = core::store_exists(data);
  auto existed = co_await std::move(exists_call);
  if (!existed) co_return std::unexpected(TrashApiError::store(existed.error().to_string()));

  const std::string new_folder =
      base::text::decode_utf8_lossy(core::silo_folder(ws, new_name).string());
  // Only this copy is changed. The original list is kept as it was, to be restored if the folders
  // cannot be moved.
  std::vector<core::HarnessAgentRecord> next = *records;
  std::vector<std::string> repointed;
  for (auto& r : next) {
    if (!of_silo(r)) continue;
    r.folder = new_folder;
    repointed.push_back(r.name);
  }
  // Records are saved before the folders move, so a failed save ends the rename with the folders
  // untouched. A silo without agents causes no store write at all.
  if (!repointed.empty()) {
    auto save = core::replace_records(data, next);
    auto saved = co_await std::move(save);
    if (!saved) co_return std::unexpected(TrashApiError::store(saved.error().to_string()));
  }

  auto ops = s.silo_ops;
  auto call = ops->rename_silo(old_name, new_name);
  auto renamed = co_await std::move(call);
  if (!renamed) {
    const SiloRenameError& e = renamed.error();
    // True only when a step failed and was not rolled back, so the folders may already be under
    // the new name. The records then keep the new folder. A refused name or a step that was rolled
    // back gives false, and the old records are restored.
    bool left_moved = e.kind == SiloRenameError::Kind::StepFailed && !e.rolled_back();
    if (!repointed.empty() && !left_moved) {
      std::expected<void, core::IoError> back;
      if (*existed) {
        auto put = core::replace_records(data, *records);
        back = co_await std::move(put);
      } else {
        auto rm = core::remove_store(data);
        back = co_await std::move(rm);
      }
      // A failed restore is reported in place of the rename error, because the records now point
      // to a folder that was not created by this rename.
      if (!back) co_return std::unexpected(TrashApiError::store(back.error().to_string()));
    }
    co_return std::unexpected(core_error(e));
  }

  // The rename is done from here on, so later failures are logged and do not change the reply.
  // Returning true gives the pool helper a value to carry, as the move itself returns nothing.
  auto move = [data, old_name, new_name] {
    move_acp_sessions(data, old_name, new_name);
    return true;
  };
  if (auto moved = co_await pool(std::move(move)); !moved)
    base::log::warn(kTarget, "rename: ACP session move failed: {}", moved.error());
  auto layout = s.layout_store;
  // The rewrite can fail by result or by exception, and both must be caught here so that the audit
  // row and the event still follow.
  try {
    auto rewrite = layout->rename_folder(old_name, new_name);
    auto rewritten = co_await std::move(rewrite);
    if (!rewritten)
      base::log::warn(kTarget, "rename: layout rewrite failed: {}", rewritten.error().to_string());
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "rename: layout rewrite failed: {}", e.what());
  }
  // The audit write touches neither the agent records nor the layout, so it does not need the
  // lock.
  guard.release();

  // The row is kept under the new name, so it shows in the renamed silo's history.
  const std::int64_t now = base::time::unix_millis(s.clock->now());
  auto audit = [data, now, old_name, new_name] {
    return write_rename_audit(data, now, new_name, old_name, new_name);
  };
  auto written = co_await pool(std::move(audit));
  // The first branch is an exception from the write, the second an error it returned.
  if (!written)
    base::log::warn(kTarget, "rename: audit task failed: {}", written.error());
  else if (!*written)
    base::log::warn(kTarget, "rename: audit write failed: {}", written->error());
  s.harness_agent_events->publish("renamed");
  // The reply gives the old name as resolved on disk, which can differ from the typed one, and the
  // agents whose folder was changed.
  co_return core::RenameSiloResponse{old_name, new_name, repointed};
}

}  // namespace

H silo_rename(ManagementState s, net::Request& req) {
  auto old_name = net::path_param(req, "name");
  if (!old_name) co_return std::move(old_name.error());
  auto body = co_await net::read_body(req);
  if (!body) co_return std::move(body.error());
  auto request = base::json::read<core::RenameSiloRequest>(*body);
  if (!request) co_return invalid(request.error().to_string()).into_response();
  const std::string new_name = request->name;
  // The old name is held to the same rules as the new one, so a reserved silo can neither be
  // renamed nor be the target.
  for (const std::string& n : {*old_name, new_name}) {
    if (auto v = core::validate_silo_name(n); !v)
      co_return invalid(v.error().to_string()).into_response();
    if (core::is_reserved_silo_name(n)) co_return invalid("reserved Folder name").into_response();
  }
  // A change of ASCII case only, such as "Demo" to "demo", counts as unchanged and is refused.
  if (ascii_iequal(*old_name, new_name)) co_return invalid("name is unchanged").into_response();
  RenameInputs inputs{s, *old_name, new_name};
  auto task = rename_task(std::move(inputs));
  auto outcome = co_await silo_support::run_detached(std::move(task));
  // The outer result covers a breakdown of the detached task; the inner one is the refusal or
  // failure the rename itself reported, with its own status.
  if (!outcome) co_return failure(outcome.error()).into_response();
  if (!*outcome) co_return outcome->error().into_response();
  co_return json_response(200, **outcome);
}

}  // namespace taluvo::management_server::routes
