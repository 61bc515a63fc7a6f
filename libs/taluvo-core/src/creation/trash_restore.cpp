/*
 * Brings deleted silos back out of the trash, lists them and purges them for good, carrying their
 * provider keys along. A silo's data lies in halves that are moved one by one, and a manifest
 * written to disk around each move is the shared record that every operation reads to learn how
 * far an entry got. A restore takes the trash lock, parks stray keys, moves the halves, marks the
 * manifest Restored, returns the keys and only then releases the entry. A failed step is rewound
 * to Trashed, while a failure after Restored is finished by calling the restore again.
 */
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

#include "taluvo/base/log.hpp"
#include "taluvo/core/creation/fault_points.hpp"
#include "taluvo/core/creation/silo_trash.hpp"

namespace taluvo::core::silo_trash {
namespace fs = std::filesystem;
namespace files = silo_creation::files;
using K = SiloTrashError::Kind;

namespace {

constexpr std::string_view kOpsTarget = "taluvo_core::silo_trash::ops";
// Filling and clearing visit exactly these providers, so a key stored for a provider missing here
// would be neither copied back nor removed from its entry.
constexpr std::array<SupportedProvider, 4> kProviders = {
    SupportedProvider::Anthropic, SupportedProvider::OpenAI, SupportedProvider::Google,
    SupportedProvider::OpenRouter};
// Verification walks the halves in this order. It must name the same steps as kRestoreOrder,
// because a half missing from that list would never be moved back.
constexpr TrashStep kOrder[] = {TrashStep::Workspace, TrashStep::WorkspaceStage,
                                TrashStep::Metadata, TrashStep::MetadataStage, TrashStep::Journal};
// A restore moves the halves back in the reverse of the order a deletion took them, so the silo's
// folder, by which the orchestrator's scan finds a silo, appears last: a scan that sees it also
// sees the metadata it would otherwise bootstrap afresh, and the metadata's own move would then
// find its place taken. Every moment of a restore thus looks like one of a deletion.
constexpr TrashStep kRestoreOrder[] = {TrashStep::Journal, TrashStep::MetadataStage,
                                       TrashStep::Metadata, TrashStep::WorkspaceStage,
                                       TrashStep::Workspace};

std::unexpected<SiloTrashError> io(std::string context, std::string text) {
  return std::unexpected(SiloTrashError::io(std::move(context), std::move(text)));
}
std::unexpected<SiloTrashError> err(K kind, std::string subject, std::string detail = {}) {
  return std::unexpected(SiloTrashError::make(kind, std::move(subject), std::move(detail)));
}
// Reports the state an operation met; the expected state is fixed, so this suits only operations
// that need a trashed entry.
SiloTrashError wrong_state(std::string_view id, TrashState state) {
  SiloTrashError e =
      SiloTrashError::make(K::WrongState, std::string(id), std::string(display_name(state)));
  e.expected = "trashed";
  return e;
}
// target_name is set once a restore has begun and cleared by a rewind, so an entry at rest in the
// trash answers with its original name.
const std::string& restore_name(const TrashManifest& m) {
  return m.target_name ? *m.target_name : m.original_name;
}

// Manifests of the directory entries in scan order; unreadable and absent ones are skipped.
std::vector<TrashManifest> readable_manifests(const TrashPaths& paths,
                                              const std::vector<ScannedEntry>& scanned) {
  std::vector<TrashManifest> out;
  for (const auto& item : scanned) {
    const auto* dir = std::get_if<ScannedEntry::Directory>(&item.value);
    if (!dir) continue;
    auto entry = paths.entry(dir->id);
    if (!entry) continue;
    auto m = read_manifest(*entry, dir->id);
    if (m && *m) out.push_back(std::move(**m));
  }
  return out;
}

}  // namespace

namespace keys {

// Keys of a trashed silo sit in the key store under this made-up silo name: id "abc" gives
// ".trash.abc". Parking, filling, returning and clearing must all build the same name, or keys
// would be stranded.
std::string pseudo_name(std::string_view id) {
  return ".trash." + std::string(id);
}

// Any one of the three live paths is enough to count as present. A name that cannot be mapped or a
// path that cannot be checked also answers true, so that in doubt park_keys leaves the keys where
// a live silo would need them.
bool live_silo_present(const TrashPaths& paths, std::string_view name) {
  auto live = paths.live(name, std::nullopt);
  if (!live) return true;
  for (const fs::path* p : {&live->workspace, &live->metadata, &live->journal}) {
    auto present = path_present(*p);
    if (!present || *present) return true;
  }
  return false;
}

// Moves keys still stored under a silo name into the newest trashed entry of that name, so that a
// later silo taking the name does not inherit them. It does nothing when the name is live or has
// no trashed entry, which lets callers run it without checking first.
TrashResult<void> park_keys(const TrashPaths& paths, ProviderKeyStore& store,
                            std::string_view name) {
  if (live_silo_present(paths, name)) return {};
  auto scanned = scan_entries(paths);
  if (!scanned) return std::unexpected(scanned.error());
  std::optional<TrashManifest> newest;
  for (auto& m : readable_manifests(paths, *scanned)) {
    if (m.original_name != name) continue;
    // One entry of this name still in Moving stops the parking altogether, even if a trashed one
    // was already found, because that deletion has not settled yet.
    if (m.state == TrashState::Moving) return {};
    if (m.state != TrashState::Trashed) continue;
    // Entries deleted at 100, 300 and 200 leave the one from 300; on equal times the later one in
    // scan order wins.
    if (!newest || m.deleted_at_ms >= newest->deleted_at_ms) newest = std::move(m);
  }
  if (!newest) return {};
  if (auto r = move_silo_keys(store, name, pseudo_name(newest->id)); !r)
    return io("move provider keys of " + std::string(name) + " into entry " + newest->id,
              r.error().to_string());
  return {};
}

// Completes the keys of a restore that was already marked Restored. The target may have received
// some keys since then, so a key it already holds is kept and only gaps are filled from the entry.
TrashResult<void> fill_keys_from_entry(ProviderKeyStore& store, std::string_view id,
                                       std::string_view target) {
  const std::string from = pseudo_name(id);
  auto fail = [&](const ProviderKeyError& e) {
    return io("fill provider keys of " + std::string(target) + " from entry " + std::string(id),
              e.to_string());
  };
  std::vector<SupportedProvider> moved;
  for (auto provider : kProviders) {
    auto key = store.get(from, provider);
    if (!key) return fail(key.error());
    if (!*key) continue;
    auto existing = store.get(target, provider);
    if (!existing) return fail(existing.error());
    if (!*existing) {
      if (auto w = store.store(target, provider, **key); !w) return fail(w.error());
    }
    // The provider is noted even when the target kept its own key, so the entry's copy is dropped
    // too. Clearing waits until all providers are through: after a failure midway the entry still
    // has its keys, and a repeat skips those already stored.
    moved.push_back(provider);
  }
  if (auto c = clear_keys(store, from, moved); !c) return fail(c.error());
  return {};
}

// Used right after the halves were moved back, when park_keys has already dealt with keys left
// under the target name, so a plain move is enough here.
TrashResult<void> return_keys_from_entry(ProviderKeyStore& store, std::string_view id,
                                         std::string_view target) {
  if (auto r = move_silo_keys(store, pseudo_name(id), target); !r)
    return io("move provider keys of entry " + std::string(id) + " to " + std::string(target),
              r.error().to_string());
  return {};
}

TrashResult<void> clear_entry_keys(ProviderKeyStore& store, std::string_view id) {
  if (auto r = clear_keys(store, pseudo_name(id), kProviders); !r)
    return io("clear provider keys of entry " + std::string(id), r.error().to_string());
  return {};
}

}  // namespace keys

namespace ops {

// Reads without taking the trash lock, so the rows are a snapshot that a running restore or purge
// may outdate at once. An unreadable manifest costs only its own row and a warning, not the whole
// list.
TrashResult<std::vector<TrashListEntry>> list_trash(const fs::path& w, const fs::path& m) {
  auto paths = TrashPaths::create(w, m);
  if (!paths) return std::unexpected(paths.error());
  auto scanned = scan_entries(*paths);
  if (!scanned) return std::unexpected(scanned.error());
  std::vector<TrashListEntry> rows;
  for (const auto& item : *scanned) {
    const auto* dir = std::get_if<ScannedEntry::Directory>(&item.value);
    if (!dir) continue;
    auto entry = paths->entry(dir->id);
    if (!entry) continue;
    auto manifest = read_manifest(*entry, dir->id);
    if (!manifest) {
      base::log::warn(kOpsTarget, "silo trash: skipping entry {}: {}", dir->id,
                      manifest.error().to_string());
      continue;
    }
    // Entries in the middle of a deletion or restore, and restored ones not yet released, are left
    // out because a restore to a chosen name or a purge works from Trashed.
    if (!*manifest || (*manifest)->state != TrashState::Trashed) continue;
    rows.push_back({(*manifest)->id, (*manifest)->original_name, std::move((*manifest)->agents),
                    (*manifest)->deleted_at_ms});
  }
  // Newest first, with the id as tie-breaker so the order does not depend on the scan: (300, b),
  // (100, c), (300, a) becomes a, b, c.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.deleted_at_ms != b.deleted_at_ms) return a.deleted_at_ms > b.deleted_at_ms;
    return a.id < b.id;
  });
  return rows;
}

// Checks that each half the manifest lists really lies at its live path, so a manifest that says
// Restored is not believed on its own word. The first half that is absent fails the check with
// NotFound.
TrashResult<void> verify_restored_target(const TrashPaths& paths, std::string_view id,
                                         const TrashManifest& manifest) {
  auto live = paths.live(restore_name(manifest), manifest.stage_id);
  if (!live) return std::unexpected(live.error());
  bool any = false;
  for (TrashStep step : kOrder) {
    if (!manifest.halves.has(step)) continue;
    any = true;
    auto p = live_half_path(*live, step);
    struct stat st {};
    // lstat does not follow links, so a symlink put in place of a half is seen as such and does
    // not pass for the half itself.
    if (!p || ::lstat(p->c_str(), &st) != 0 || S_ISLNK(st.st_mode))
      return err(K::NotFound, std::string(id));
  }
  // A manifest without any half would pass the loop untested, so it is refused as well.
  if (!any) return err(K::NotFound, std::string(id));
  return {};
}

// Validates the id before any path is built from it. A Restored entry is returned only if its live
// halves are still there; otherwise the caller gets NotFound.
TrashResult<TrashManifest> read_entry(const fs::path& w, const fs::path& m, std::string_view id) {
  if (auto r = validate_entry_id(id); !r) return std::unexpected(r.error());
  auto paths = TrashPaths::create(w, m);
  if (!paths) return std::unexpected(paths.error());
  auto entry = paths->entry(id);
  if (!entry) return std::unexpected(entry.error());
  auto manifest = load_entry(*paths, *entry, id);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->state == TrashState::Restored) {
    if (auto r = verify_restored_target(*paths, id, *manifest); !r)
      return std::unexpected(r.error());
  }
  return manifest;
}

// Takes a partly or fully done restore back to Trashed by undoing the steps in completed_steps. It
// returns plain text because the caller attaches it as the rollback part of the error that caused
// the rewind.
std::expected<void, std::string> rewind_restore(const TrashEntryPaths& entry,
                                                TrashManifest& manifest, const LivePaths& live) {
  // When writing Restored failed, the manifest in memory already carries that state. Restoring is
  // recorded before any half moves back, so an interruption during the rewind is not mistaken for
  // a finished restore.
  if (manifest.state != TrashState::Restoring) {
    manifest.state = TrashState::Restoring;
    if (auto r = files::write(entry.manifest, manifest); !r)
      return std::unexpected("record restoring state before rewind: " + r.error());
  }
  if (auto r = undo_recorded_steps(manifest, entry, live, Direction::IntoTrash); !r) return r;
  // The journal was renamed for the target before its move, so its original name must be put back.
  // With an equal target there was no rename, and with an unknown one the rewrite is done to be
  // sure.
  if (manifest.halves.journal &&
      (!manifest.target_name || *manifest.target_name != manifest.original_name)) {
    auto exists = path_exists(entry.journal);
    if (!exists) return std::unexpected("journal name: " + exists.error());
    // A journal that is not in the entry after the undo leaves nothing to rename, so this is no
    // error.
    if (*exists) {
      if (auto r = silo_creation::journal::rewrite_name(entry.journal, manifest.original_name); !r)
        return std::unexpected("journal name: " + r.error());
    }
  }
  // Trashed is written last, after halves and journal are back. If anything above fails, the
  // manifest keeps Restoring and its target name.
  manifest.state = TrashState::Trashed;
  manifest.target_name.reset();
  if (auto r = files::write(entry.manifest, manifest); !r) return std::unexpected(r.error());
  return {};
}

// Moves the halves to the live paths of the target, or of the original name when no target is
// given. The caller must hold the trash lock and pass a Trashed manifest, which is updated in
// place along with the file.
TrashResult<void> restore_halves(const TrashPaths& paths, const TrashEntryPaths& entry,
                                 TrashManifest& manifest,
                                 const std::optional<std::string>& target) {
  const std::string name = target ? *target : manifest.original_name;
  auto live = paths.live(name, manifest.stage_id);
  if (!live) return std::unexpected(live.error());
  // All three places are checked before the manifest changes, so a taken name leaves the entry
  // exactly as it was.
  for (const fs::path* p : {&live->workspace, &live->metadata, &live->journal}) {
    auto present = path_present(*p);
    if (!present) return std::unexpected(present.error());
    if (*present) return err(K::NameTaken, name);
  }
  // The target name goes to disk before the first move, since a rewind could not otherwise tell
  // that the journal may carry a new name. Steps left over from the deletion are dropped so that
  // only this restore's steps are undone.
  manifest.state = TrashState::Restoring;
  manifest.target_name = name;
  manifest.completed_steps.clear();
  if (auto r = files::write(entry.manifest, manifest); !r) return io("record restore", r.error());
  std::optional<std::pair<TrashStep, std::string>> failed;
  for (TrashStep step : kRestoreOrder) {
    if (!manifest.halves.has(step)) continue;
    // Each step is recorded before it is carried out. After a crash the list may name a half that
    // had not moved yet, but no moved half can be missing from it.
    manifest.completed_steps.push_back(step);
    if (auto r = files::write(entry.manifest, manifest); !r) {
      failed.emplace(step, r.error());
      break;
    }
    silo_creation::fault_point("trash.restore.step_recorded");
    // The name is changed while the journal is still in the trash, so it never appears at its live
    // path under the old name.
    if (step == TrashStep::Journal && name != manifest.original_name) {
      if (auto r = silo_creation::journal::rewrite_name(entry.journal, name); !r) {
        failed.emplace(step, r.error());
        break;
      }
    }
    if (auto r = move_half(entry, *live, step, Direction::OutOfTrash); !r) {
      failed.emplace(step, r.error());
      break;
    }
    silo_creation::fault_point("trash.restore.half_moved");
  }
  // Wraps the first failure as StepFailed and rewinds at once. If the rewind fails too, its text
  // goes into rollback, so the caller sees both causes.
  auto step_failed = [&](TrashStep step, std::string text) {
    SiloTrashError e =
        SiloTrashError::make(K::StepFailed, std::string(display_name(step)), std::move(text));
    if (auto rb = rewind_restore(entry, manifest, *live); !rb) e.rollback = rb.error();
    return std::unexpected(std::move(e));
  };
  if (failed) return step_failed(failed->first, std::move(failed->second));
  manifest.state = TrashState::Restored;
  // All halves are live by now, but without Restored on disk the entry would look half done, so
  // this failure is rewound like a failed move.
  if (auto r = files::write(entry.manifest, manifest); !r)
    return step_failed(manifest.completed_steps.back(), r.error());
  silo_creation::fault_point("trash.restore.restored");
  return {};
}

// Entry point of a restore. Refusals come first, then the work under the trash lock, split by the
// state found in the manifest. A null store skips all key handling.
RestoreResult restore_entry(const fs::path& w, const fs::path& m, std::string_view id,
                            const std::optional<std::string>& target, ProviderKeyStore* store) {
  // The flag is true when a step failed or the finishing work did, and false for refusals before
  // that.
  auto fail = [](bool touched, SiloTrashError e) {
    return RestoreResult{touched, std::unexpected(std::move(e))};
  };
  if (auto r = validate_entry_id(id); !r) return fail(false, r.error());
  auto paths = TrashPaths::create(w, m);
  if (!paths) return fail(false, paths.error());
  auto entry = paths->entry(id);
  if (!entry) return fail(false, entry.error());
  auto present = path_present(paths->metadata_trash_root());
  if (!present) return fail(false, present.error());
  if (!*present) return fail(false, SiloTrashError::make(K::NotFound, std::string(id)));
  auto lock = lock_trash(*paths);
  if (!lock) return fail(false, lock.error());
  // The manifest is read only once the lock is held, so the state acted on cannot be changed
  // meanwhile by another restore or purge.
  auto manifest = load_entry(*paths, *entry, id);
  if (!manifest) return fail(false, manifest.error());

  // Keys go before the entry is released, because the entry is what a repeated call needs to find
  // the work. If either part fails the manifest still says Restored, and the next call takes that
  // branch.
  auto finish = [&](const std::string& name, bool fresh) -> RestoreResult {
    if (store) {
      auto k = fresh ? keys::return_keys_from_entry(*store, id, name)
                     : keys::fill_keys_from_entry(*store, id, name);
      if (!k) return fail(true, k.error());
    }
    if (auto r = release_entry(*entry); !r)
      return fail(true, SiloTrashError::io("finish restore", r.error()));
    return RestoreResult{false, {}};
  };

  switch (manifest->state) {
    case TrashState::Trashed: {
      // Keys left under the original or the target name by an earlier deletion are moved into that
      // silo's own entry first, so they do not mix with the keys returned at the end.
      if (store) {
        if (auto r = keys::park_keys(*paths, *store, manifest->original_name); !r)
          return fail(false, r.error());
        if (target && *target != manifest->original_name) {
          if (auto r = keys::park_keys(*paths, *store, *target); !r) return fail(false, r.error());
        }
      }
      if (auto r = restore_halves(*paths, *entry, *manifest, target); !r)
        return fail(r.error().kind == K::StepFailed, r.error());
      return finish(restore_name(*manifest), true);
    }
    case TrashState::Restored: {
      const std::string name = restore_name(*manifest);
      // A repeated call may leave out the target or name the same one; a different name is refused
      // because the halves already lie under the first.
      if (target && *target != name) return fail(false, wrong_state(id, manifest->state));
      if (auto r = verify_restored_target(*paths, id, *manifest); !r) return fail(false, r.error());
      // Keys are handed over only if the entry holds no silo data any more, since finishing would
      // otherwise release it.
      if (store) {
        auto vacant = entry_is_vacant(*entry);
        if (!vacant) return fail(true, SiloTrashError::io("finish restore", vacant.error()));
        if (!*vacant)
          return fail(true,
                      SiloTrashError::io("finish restore", "trash entry still holds silo data"));
      }
      return finish(name, false);
    }
    case TrashState::Moving:
    // Halves may lie on both sides in these states, so the restore refuses to start from them.
    case TrashState::Restoring:
      return fail(false, wrong_state(id, manifest->state));
  }
  return RestoreResult{false, {}};
}

// Removes trashed entries, either all of them or those deleted before the cutoff, and returns how
// many went. One bad entry does not stop the others, but then the first error is returned in place
// of the count.
TrashResult<std::uint64_t> purge_entries(const fs::path& w, const fs::path& m, bool all,
                                         std::int64_t cutoff_ms, ProviderKeyStore* store) {
  auto paths = TrashPaths::create(w, m);
  if (!paths) return std::unexpected(paths.error());
  auto present = path_present(paths->metadata_trash_root());
  if (!present) return std::unexpected(present.error());
  // Without a trash root there is nothing to purge, so this is a success with zero and needs no
  // lock.
  if (!*present) return 0;
  auto lock = lock_trash(*paths);
  if (!lock) return std::unexpected(lock.error());
  auto scanned = scan_entries(*paths);
  if (!scanned) return std::unexpected(scanned.error());
  std::uint64_t count = 0;
  std::optional<SiloTrashError> first;
  for (const auto& item : *scanned) {
    if (const auto* link = std::get_if<ScannedEntry::Symlink>(&item.value)) {
      if (!first) first = SiloTrashError::make(K::SymlinkRefused, link->path.string());
      continue;
    }
    const std::string& id = std::get<ScannedEntry::Directory>(item.value).id;
    auto entry = paths->entry(id);
    if (!entry) continue;
    // False means the entry was left alone on purpose and is not counted; an error means the purge
    // of it failed. An unreadable manifest is left alone, as its state and age are unknown.
    auto purge_one = [&]() -> TrashResult<bool> {
      if (auto r = refuse_symlink(entry->workspace_dir); !r) return std::unexpected(r.error());
      if (auto r = refuse_symlink(entry->metadata_dir); !r) return std::unexpected(r.error());
      auto manifest = read_manifest(*entry, id);
      if (!manifest) {
        base::log::warn(kOpsTarget, "silo trash: not purging unreadable entry {}: {}", id,
                        manifest.error().to_string());
        return false;
      }
      if (!*manifest || (*manifest)->state != TrashState::Trashed) return false;
      // The comparison is strict: with a cutoff of 1000, an entry deleted at 999 goes and one
      // deleted at 1000 stays.
      if (!all && !((*manifest)->deleted_at_ms < cutoff_ms)) return false;
      // Parking first pulls keys still under the original name into the newest entry of that name.
      // If that is this entry, the clear removes them too; after the purge they would have no
      // entry to go to.
      if (store) {
        if (auto r = keys::park_keys(*paths, *store, (*manifest)->original_name); !r)
          return std::unexpected(r.error());
        if (auto r = keys::clear_entry_keys(*store, id); !r) return std::unexpected(r.error());
      }
      // A directory that is already gone is skipped, so an entry with only one of the two can
      // still be purged.
      for (const fs::path* dir : {&entry->workspace_dir, &entry->metadata_dir}) {
        auto here = path_present(*dir);
        if (!here) return std::unexpected(here.error());
        if (!*here) continue;
        if (auto r = files::remove_tree(*dir); !r) return io("purge " + dir->string(), r.error());
      }
      return true;
    };
    auto r = purge_one();
    if (!r) {
      base::log::warn(kOpsTarget, "silo trash: could not purge entry {}: {}", id,
                      r.error().to_string());
      if (!first) first = r.error();
      continue;
    }
    if (*r) ++count;
  }
  if (first) return std::unexpected(*first);
  return count;
}

}  // namespace ops
}  // namespace taluvo::core::silo_trash
