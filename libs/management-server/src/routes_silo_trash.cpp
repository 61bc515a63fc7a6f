// The trash: list its entries, empty it, bring one entry back with its harness agents.

#include "routes_silo_trash.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "routes.hpp"
#include "routes_silo_support.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/control_plane_contract/silo_trash.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/net/extract.hpp"

namespace taluvo::management_server::routes {
namespace {
// Serves the trash routes: listing, emptying and restoring. File system work goes through on_pool
// or silo_ops, and errors are gathered in TrashApiError, which turns into the response. Emptying
// and restoring run as detached tasks that take the store lock first, so the two cannot overlap. A
// restore checks the entry and its target, saves the merged agent records, then has the files
// moved; if the move fails before anything was moved, the old records are put back. The outcome
// passes through answer on its way to the client.
struct RestoreRequest {
  std::optional<std::string> name;
};
}  // namespace
}  // namespace taluvo::management_server::routes

namespace taluvo::base::json {
// The specialization has to stand in the JSON namespace and ahead of the read call in
// trash_restore that uses it, which is why the routes namespace is closed and opened again around
// it.
template <>
struct Record<management_server::routes::RestoreRequest> {
  using R = management_server::routes::RestoreRequest;
  static constexpr std::string_view expecting = "struct RestoreSiloTrashRequest";
  static constexpr auto fields = std::tuple{field("name", &R::name)};
};
}  // namespace taluvo::base::json

namespace taluvo::management_server::routes {

namespace fs = std::filesystem;
namespace trash = core::silo_trash;
using trash::SiloTrashError;

// Kinds that the client can act on get a status and code word of their own. The rest, such as
// WrongState, SymlinkRefused and StepFailed, share 500 with "trash_error" and differ only in their
// message.
TrashApiError TrashApiError::from(const SiloTrashError& e) {
  switch (e.kind) {
    case SiloTrashError::Kind::InvalidSiloName:
      return {400, "invalid_silo_name", e.to_string()};
    case SiloTrashError::Kind::InvalidEntryId:
      return {400, "invalid_entry_id", e.to_string()};
    case SiloTrashError::Kind::NotFound:
      return {404, "trash_entry_not_found", e.to_string()};
    case SiloTrashError::Kind::NameTaken:
      return name_taken(e.subject);
    default:
      return {500, "trash_error", e.to_string()};
  }
}
TrashApiError TrashApiError::name_taken(std::string_view name) {
  return {409, "name_taken", "a silo named '" + std::string(name) + "' already exists"};
}
TrashApiError TrashApiError::store(std::string_view text) {
  return {500, "agent_store_error", "harness agent store error: " + std::string(text)};
}
net::Response TrashApiError::into_response() const {
  return error_response(status, code, message);
}

namespace {

// 28 days: 28 times kDayMs, which is 86,400,000.
constexpr std::int64_t kRetentionMs = 2'419'200'000;
constexpr std::int64_t kDayMs = 86'400'000;

using TrashOutcome = std::expected<net::Response, TrashApiError>;

// Results come back in two layers: the outer error means that the job threw, while a job that
// returns an expected keeps its own error inside. Callers therefore check twice before they use
// the value.
template <class F>
base::Awaitable<std::expected<std::invoke_result_t<F&>, TrashApiError>> on_pool(F f) {
  try {
    co_return co_await base::blocking(std::move(f));
  } catch (const std::exception& e) {
    co_return std::unexpected(TrashApiError::trash(e.what()));
  }
}

// Looks through both trash roots and fails at the first entry that is a symbolic link. Names that
// are not valid entry ids are passed over, so a stray file does not block the listing.
trash::TrashResult<void> refuse_symlink_entries(const fs::path& ws, const fs::path& data) {
  auto paths = trash::TrashPaths::create(ws, data);
  if (!paths) return std::unexpected(paths.error());
  for (const fs::path& root : {paths->workspace_trash_root(), paths->metadata_trash_root()}) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A root that does not exist yet counts as empty, not as an error.
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return std::unexpected(SiloTrashError::io("read trash root", ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(SiloTrashError::io("read trash root", ec.message()));
      std::string name = it->path().filename().string();
      if (!base::text::is_valid_utf8(name) || !trash::validate_entry_id(name)) continue;
      std::error_code tec;
      // Looks at the entry itself; a plain status call would follow the link and describe its
      // target instead.
      auto st = it->symlink_status(tec);
      if (tec) continue;
      if (fs::is_symlink(st))
        return std::unexpected(
            SiloTrashError::make(SiloTrashError::Kind::SymlinkRefused, (root / name).string()));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // finished. Without this check a half-read root would pass as fully checked.
    if (ec) return std::unexpected(SiloTrashError::io("read trash root", ec.message()));
  }
  return {};
}

// Rounds up to whole days: right after deletion the result is 28, with one millisecond left it is
// 1, and at the expiry instant or later it is 0.
std::uint64_t days_left(std::int64_t deleted_at_ms, std::int64_t now_ms) {
  // The comparison comes before the addition, so a huge deletion time is held at the largest value
  // and does not overflow.
  std::int64_t expiry = deleted_at_ms > std::numeric_limits<std::int64_t>::max() - kRetentionMs
                            ? std::numeric_limits<std::int64_t>::max()
                            : deleted_at_ms + kRetentionMs;
  if (expiry < now_ms) return 0;
  // Subtracting as unsigned stays well defined even if now is negative and the gap is larger than
  // a signed value can hold; the check above ensures that the result is not below zero.
  auto remaining = static_cast<std::uint64_t>(expiry) - static_cast<std::uint64_t>(now_ms);
  return (remaining + kDayMs - 1) / kDayMs;
}

// Whether a path is taken, without following a final link.
trash::TrashResult<bool> occupied(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  // Only ENOENT proves that the path is free. Another failure, such as a denied directory, is
  // returned as an error, so it is not mistaken for a free name.
  if (errno == ENOENT) return false;
  return std::unexpected(SiloTrashError::io("check restore target", std::strerror(errno)));
}

// What restore_task needs after the checks: the name to restore under, and the manifest with its
// agent records and stage id.
struct Prepared {
  std::string target;
  trash::TrashManifest entry;
};

// Picks the target name by the entry's state. A trashed entry takes the wanted name or its
// original one, and needs all its live paths free. A restored entry is accepted again under the
// name it already has, so a repeated request can go through. Other states are refused.
std::expected<Prepared, TrashApiError> prepare_target(const fs::path& ws, const fs::path& data,
                                                      const std::string& id,
                                                      const std::optional<std::string>& wanted) {
  auto entry = trash::ops::read_entry(ws, data, id);
  if (!entry) return std::unexpected(TrashApiError::from(entry.error()));
  auto wrong_state = [&] {
    SiloTrashError e = SiloTrashError::make(SiloTrashError::Kind::WrongState, id,
                                            std::string(trash::display_name(entry->state)));
    e.expected = "trashed";
    return std::unexpected(TrashApiError::from(e));
  };
  if (entry->state == trash::TrashState::Trashed) {
    std::string target = wanted.value_or(entry->original_name);
    if (auto v = validate_trash_restore_target(ws, target, false); !v)
      return std::unexpected(TrashApiError::from(v.error()));
    auto paths = trash::TrashPaths::create(ws, data);
    if (!paths) return std::unexpected(TrashApiError::from(paths.error()));
    auto live = paths->live(target, std::nullopt);
    if (!live) return std::unexpected(TrashApiError::from(live.error()));
    // Workspace, metadata and journal must all be free, as leftovers in one of them would collide
    // with the restored silo. A dangling link counts as taken too.
    for (const fs::path& p : {live->workspace, live->metadata, live->journal}) {
      auto taken = occupied(p);
      if (!taken) return std::unexpected(TrashApiError::from(taken.error()));
      if (*taken) return std::unexpected(TrashApiError::name_taken(target));
    }
    return Prepared{target, std::move(*entry)};
  }
  if (entry->state == trash::TrashState::Restored) {
    std::string target = entry->target_name.value_or(entry->original_name);
    // An entry restored as "a" accepts a repeat that names "a" or gives no name, but refuses "b".
    // The occupied check is left out in this branch, since the restored silo may itself be lying
    // there.
    if (wanted && *wanted != target) return wrong_state();
    if (auto v = validate_trash_restore_target(ws, target, true); !v)
      return std::unexpected(TrashApiError::from(v.error()));
    return Prepared{target, std::move(*entry)};
  }
  return wrong_state();
}

// Whether a restore that failed may already have moved files (then the store stays as saved).
bool moved_anything(const fs::path& ws, const fs::path& data, const std::string& id,
                    const std::string& target, const std::optional<std::string>& stage_id,
                    const SiloTrashError& error) {
  // Doubt is settled as true throughout this function, because false makes the caller undo the
  // saved agent records, and files already moved would then be left without theirs.
  if (error.kind == SiloTrashError::Kind::StepFailed) return true;
  auto entry = trash::ops::read_entry(ws, data, id);
  // With the entry gone, the manifest can't tell how far the restore got, so the live paths and,
  // if known, the stage paths are probed. One that exists or can't be checked counts as moved.
  if (!entry) {
    if (entry.error().kind != SiloTrashError::Kind::NotFound) return true;
    auto paths = trash::TrashPaths::create(ws, data);
    if (!paths) return true;
    auto live = paths->live(target, stage_id);
    if (!live) return true;
    std::vector<fs::path> present = {live->workspace, live->metadata, live->journal};
    if (live->stages) {
      present.push_back(live->stages->first);
      present.push_back(live->stages->second);
    }
    for (const fs::path& p : present) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return true;
    }
    return false;
  }
  switch (entry->state) {
    case trash::TrashState::Moving:
    case trash::TrashState::Trashed:
      return false;
    case trash::TrashState::Restoring:
      // Having entered the restoring state is not enough; at least one step must be recorded as
      // completed.
      return !entry->completed_steps.empty();
    case trash::TrashState::Restored:
      return true;
  }
  return true;
}

// Owns copies of everything the task uses, so the detached task does not depend on the request or
// on the handler's frame.
struct RestoreInputs {
  ManagementState state;
  std::string id;
  std::optional<std::string> name;
};

// Expects silo_ops to be set, which trash_restore checks beforehand. The lock is held from before
// the first look at the entry until the restore has succeeded or the undo is over, so other
// holders of the lock don't see the steps in between.
base::Awaitable<TrashOutcome> restore_task(RestoreInputs in) {
  const ManagementState& s = in.state;
  auto guard = co_await core::store_lock().lock();
  if (auto v = trash::validate_entry_id(in.id); !v)
    co_return std::unexpected(TrashApiError::from(v.error()));
  const fs::path ws = s.base_path, data = s.data_dir;
  auto prep = [ws, data, id = in.id, wanted = in.name] {
    return prepare_target(ws, data, id, wanted);
  };
  auto prepared_job = co_await on_pool(std::move(prep));
  if (!prepared_job) co_return std::unexpected(prepared_job.error());
  if (!*prepared_job) co_return std::unexpected(prepared_job->error());
  Prepared prepared = std::move(**prepared_job);
  const std::string target = prepared.target;

  // Remembered before anything is written, because the undo must tell an empty store from one that
  // did not exist.
  auto exists_call = core::store_exists(data);
  auto existed = co_await std::move(exists_call);
  if (!existed) co_return std::unexpected(TrashApiError::store(existed.error().to_string()));
  auto list_call = core::list_records(data);
  auto first = co_await std::move(list_call);
  if (!first) co_return std::unexpected(TrashApiError::store(first.error().to_string()));

  const std::string new_folder =
      base::text::decode_utf8_lossy(core::silo_folder(ws, target).string());
  // Changes go into this copy; the untouched list serves later to detect a change and to undo it.
  std::vector<core::HarnessAgentRecord> working = *first;
  std::vector<std::string> skipped;
  std::set<std::string> touched;
  for (const auto& value : prepared.entry.agents) {
    auto record = core::record_from_value(value);
    // One unreadable record ends the restore here, before records are saved or files moved.
    if (!record)
      co_return std::unexpected(
          TrashApiError::store("unreadable trashed agent record: " + record.error()));
    record->folder = new_folder;
    auto same = std::find_if(working.begin(), working.end(),
                             [&](const auto& r) { return r.name == record->name; });
    if (same == working.end()) {
      touched.insert(record->name);
      working.push_back(std::move(*record));
      continue;
    }
    // Same name, harness and creation time mean the same agent, still recorded under another
    // folder. It is pointed to the new folder only if the old one is really gone; otherwise the
    // live record wins and the trashed one is reported as skipped.
    if (same->harness == record->harness && same->created_at_ms == record->created_at_ms &&
        same->folder != new_folder) {
      auto look = [folder = same->folder] {
        std::error_code ec;
        (void)fs::status(folder, ec);
        return ec == std::errc::no_such_file_or_directory;
      };
      auto gone = co_await on_pool(std::move(look));
      if (gone && *gone) {
        same->folder = new_folder;
        touched.insert(same->name);
        continue;
      }
    }
    skipped.push_back(record->name);
  }
  // Runs after the merge, since a parent may come later in the list than its child. If the trashed
  // parent "p" was skipped, a live "p" is a different agent, so a restored child drops the link to
  // it.
  for (auto& r : working) {
    if (!touched.contains(r.name) || !r.parent) continue;
    bool known = std::any_of(working.begin(), working.end(),
                             [&](const auto& o) { return o.name == *r.parent; });
    bool was_skipped = std::find(skipped.begin(), skipped.end(), *r.parent) != skipped.end();
    if (!known || was_skipped) r.parent.reset();
  }
  bool changed = working != *first;
  // Records are saved before the files move, so a failed move may need the undo below.
  if (changed) {
    auto save = core::replace_records(data, working);
    auto saved = co_await std::move(save);
    if (!saved) co_return std::unexpected(TrashApiError::store(saved.error().to_string()));
  }

  auto ops = s.silo_ops;
  auto call = ops->restore_silo_from_trash(in.id, target);
  auto restored = co_await std::move(call);
  if (restored) {
    // Released before the event goes out, so a listener that wants the lock does not have to wait
    // for this task.
    guard.release();
    s.harness_agent_events->publish("restored");
    co_return json_response(200, core::RestoreSiloTrashResponse{in.id, target, skipped});
  }
  const SiloTrashError error = restored.error();
  if (!changed) co_return std::unexpected(TrashApiError::from(error));
  auto check = [ws, data, id = in.id, target, stage = prepared.entry.stage_id, error] {
    return moved_anything(ws, data, id, target, stage, error);
  };
  auto moved = co_await on_pool(std::move(check));
  // If the check itself fails, the records stay as saved, in line with treating doubt as moved.
  if (!moved) co_return std::unexpected(moved.error());
  if (!*moved) {
    // Brings back the exact earlier state: the old list if there was a store, or no store at all
    // if the save above created it.
    if (*existed) {
      auto back = core::replace_records(data, *first);
      auto put = co_await std::move(back);
      if (!put) co_return std::unexpected(TrashApiError::store(put.error().to_string()));
    } else {
      auto rm = core::remove_store(data);
      auto removed = co_await std::move(rm);
      if (!removed) co_return std::unexpected(TrashApiError::store(removed.error().to_string()));
    }
  }
  co_return std::unexpected(TrashApiError::from(error));
}

// Purges through silo_ops when it is configured and directly on the blocking pool when it is not.
// Both ways hold the store lock and give the count of purged entries.
base::Awaitable<TrashOutcome> empty_task(ManagementState s) {
  auto guard = co_await core::store_lock().lock();
  const fs::path ws = s.base_path, data = s.data_dir;
  trash::TrashResult<std::uint64_t> purged;
  if (s.silo_ops) {
    auto ops = s.silo_ops;
    auto call = ops->purge_silo_trash(ws, data);
    purged = co_await std::move(call);
  } else {
    auto job = [ws, data] { return trash::ops::purge_entries(ws, data, true, 0, nullptr); };
    auto r = co_await on_pool(std::move(job));
    if (!r) co_return std::unexpected(r.error());
    purged = std::move(*r);
  }
  guard.release();
  if (!purged) co_return std::unexpected(TrashApiError::from(purged.error()));
  co_return json_response(200, core::EmptySiloTrashResponse{*purged});
}

// Unpacks three cases: the task ended with an exception or was dropped, the task returned an API
// error, or it has a ready response.
net::Response answer(silo_support::TaskOutcome<TrashOutcome> outcome) {
  if (!outcome) return TrashApiError::trash(outcome.error()).into_response();
  if (!*outcome) return outcome->error().into_response();
  return std::move(**outcome);
}

}  // namespace

H trash_list(ManagementState s, net::Request&) {
  const fs::path ws = s.base_path, data = s.data_dir;
  auto job = [ws, data]() -> trash::TrashResult<std::vector<trash::ops::TrashListEntry>> {
    // The check runs in the same job, directly before the listing, so a refused link ends the
    // request before entries are listed.
    if (auto r = refuse_symlink_entries(ws, data); !r) return std::unexpected(r.error());
    return trash::ops::list_trash(ws, data);
  };
  auto listed = co_await on_pool(std::move(job));
  if (!listed) co_return listed.error().into_response();
  if (!*listed) co_return TrashApiError::from(listed->error()).into_response();
  const std::int64_t now = base::time::unix_millis(s.clock->now());
  std::vector<core::SiloTrashEntry> out;
  for (const auto& e : **listed)
    out.push_back({e.id, e.original_name, e.deleted_at_ms, days_left(e.deleted_at_ms, now)});
  co_return json_response(200, out);
}

H trash_empty(ManagementState s, net::Request&) {
  auto task = empty_task(s);
  auto outcome = co_await silo_support::run_detached(std::move(task));
  co_return answer(std::move(outcome));
}

H trash_restore(ManagementState s, net::Request& req) {
  auto id = net::path_param(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = co_await net::read_body(req);
  if (!body) co_return std::move(body.error());
  std::optional<std::string> name;
  // An empty body counts as blank too, since all_of is true for an empty range. A blank body means
  // no wanted name, while other text must parse as the request object.
  bool blank = std::all_of(body->begin(), body->end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
  if (!blank) {
    auto parsed = base::json::read<RestoreRequest>(*body);
    if (!parsed)
      co_return TrashApiError{400, "invalid_request", "invalid body: " + parsed.error().to_string()}
          .into_response();
    name = parsed->name;
  }
  // Must come before the task is built, because restore_task uses silo_ops without a check of its
  // own.
  if (!s.silo_ops)
    co_return TrashApiError::trash("silo lifecycle operations not configured").into_response();
  RestoreInputs inputs{s, *id, name};
  auto task = restore_task(std::move(inputs));
  auto outcome = co_await silo_support::run_detached(std::move(task));
  co_return answer(std::move(outcome));
}

}  // namespace taluvo::management_server::routes
