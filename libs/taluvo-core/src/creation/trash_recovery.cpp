/*
 * Brings trash entries left by an interrupted run to a settled state, then puts provider keys
 * where the surviving entries need them. recover_entries holds the trash lock throughout, scans
 * the entries and gives each directory to recover_one, which rewinds, finishes or leaves it
 * according to the state in its manifest. Entries that fail are logged and kept, and their names
 * are withheld from recover_keys, which runs last and only when a key store is given.
 */
#include <sys/stat.h>

#include <map>

#include "taluvo/base/log.hpp"
#include "taluvo/core/creation/silo_trash.hpp"

namespace taluvo::core::silo_trash::recovery {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "taluvo_core::silo_trash::recovery";
constexpr std::string_view kKeysTarget = "taluvo_core::silo_trash::keys";
// restored_target_settled only counts over these steps, so their order has no effect here.
constexpr TrashStep kOrder[] = {TrashStep::Workspace, TrashStep::WorkspaceStage,
                                TrashStep::Metadata, TrashStep::MetadataStage, TrashStep::Journal};

SiloTrashError recover_io(std::string text) {
  return SiloTrashError::io("recover trash entry", std::move(text));
}

// Expects the caller to hold the trash lock. An error means the entry wasn't settled and should
// stay for a later run.
TrashResult<void> recover_one(const TrashPaths& paths, const std::string& id,
                              ProviderKeyStore* store) {
  auto entry = paths.entry(id);
  if (!entry) return std::unexpected(entry.error());
  // The scan looked at the metadata side only, so this is the first link check on the workspace
  // directory.
  if (auto r = refuse_symlink(entry->workspace_dir); !r) return r;
  if (auto r = refuse_symlink(entry->metadata_dir); !r) return r;
  auto manifest = read_manifest(*entry, id);
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) return {};  // its first manifest was never written: left untouched
  TrashManifest& m = **manifest;
  switch (m.state) {
    // The trashing didn't finish, so its halves go back to the original name and the entry is
    // removed.
    case TrashState::Moving: {
      auto live = paths.live(m.original_name, m.stage_id);
      if (!live) return std::unexpected(live.error());
      if (auto r = ops::rewind_move(*entry, m, *live); !r)
        return std::unexpected(recover_io(r.error()));
      return {};
    }
    // The files are where they belong; keys for such entries are handled afterwards by
    // recover_keys.
    case TrashState::Trashed:
      return {};
    case TrashState::Restoring: {
      // The halves were on their way to the target name, which may differ from the original, so
      // the live paths can't be worked out without it.
      if (!m.target_name)
        return std::unexpected(
            SiloTrashError::make(SiloTrashError::Kind::CorruptManifest, id, "no target name"));
      auto live = paths.live(*m.target_name, m.stage_id);
      if (!live) return std::unexpected(live.error());
      if (auto r = ops::rewind_restore(*entry, m, *live); !r)
        return std::unexpected(recover_io(r.error()));
      return {};
    }
    case TrashState::Restored: {
      if (store) {
        // release_entry repeats this check, but the keys must not be touched for an entry that
        // still holds data.
        auto vacant = entry_is_vacant(*entry);
        if (!vacant) return std::unexpected(recover_io(vacant.error()));
        if (!*vacant) return std::unexpected(recover_io("trash entry still holds silo data"));
        auto settled = restored_target_settled(paths, id, m);
        if (!settled) return std::unexpected(settled.error());
        // A target that is fully there receives the entry's keys; one that is gone has them
        // cleared. An undecided target has already returned above, with the keys unchanged.
        auto k = *settled ? keys::fill_keys_from_entry(
                                *store, id, m.target_name ? *m.target_name : m.original_name)
                          : keys::clear_entry_keys(*store, id);
        // Returning before the release keeps the manifest in its Restored state, so the next run
        // tries the keys again.
        if (!k) return k;
      }
      if (auto r = release_entry(*entry); !r) return std::unexpected(recover_io(r.error()));
      return {};
    }
  }
  return {};
}

}  // namespace

// Compares the recorded halves with what is at the live places. With three recorded halves, three
// present gives true, none gives false, and one or two give an error, because neither filling nor
// clearing the keys could be justified.
TrashResult<bool> restored_target_settled(const TrashPaths& paths, std::string_view id,
                                          const TrashManifest& manifest) {
  const std::string& name = manifest.target_name ? *manifest.target_name : manifest.original_name;
  auto unsettled = [&] {
    return std::unexpected(SiloTrashError::io("check restored target of entry " + std::string(id),
                                              name + " is not settled"));
  };
  auto live = paths.live(name, manifest.stage_id);
  if (!live) {
    // No live path can be formed from such a name, so the target counts as gone, not as undecided.
    if (live.error().kind == SiloTrashError::Kind::InvalidSiloName) return false;
    return unsettled();
  }
  std::size_t halves = 0, present = 0;
  for (TrashStep step : kOrder) {
    if (!manifest.halves.has(step)) continue;
    ++halves;
    auto p = live_half_path(*live, step);
    if (!p) return unsettled();
    struct stat st {};
    if (::lstat(p->c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return unsettled();
    }
    // A link in the place of a half proves neither presence nor absence.
    if (S_ISLNK(st.st_mode)) return unsettled();
    ++present;
  }
  if (present == 0) return false;
  if (present == halves) return true;
  return unsettled();
}

// Moves a silo's keys to the entry that was trashed last under its name. Problems are logged or
// skipped and not returned, so key trouble doesn't fail the recovery of files.
void recover_keys(const TrashPaths& paths, ProviderKeyStore& store,
                  const std::set<std::string>& leave_alone) {
  auto scanned = scan_entries(paths);
  if (!scanned) {
    base::log::warn(kKeysTarget, "silo trash: skipped provider key recovery: {}",
                    scanned.error().to_string());
    return;
  }
  std::map<std::string, TrashManifest> newest;
  for (const auto& item : *scanned) {
    const auto* dir = std::get_if<ScannedEntry::Directory>(&item.value);
    if (!dir) continue;
    auto entry = paths.entry(dir->id);
    if (!entry) continue;
    auto m = read_manifest(*entry, dir->id);
    // Only fully trashed entries compete for the keys, and names in leave_alone are passed over
    // because one of their entries couldn't be settled.
    if (!m || !*m || (*m)->state != TrashState::Trashed ||
        leave_alone.contains((*m)->original_name))
      continue;
    auto it = newest.find((*m)->original_name);
    // If one name was trashed at 100 and again at 200, the entry from 200 wins; on equal times the
    // later one in scan order replaces the earlier.
    if (it == newest.end() || (*m)->deleted_at_ms >= it->second.deleted_at_ms)
      newest[(*m)->original_name] = std::move(**m);
  }
  for (const auto& [name, m] : newest) {
    // Keys under a name that is live again belong to that silo and must stay there.
    if (keys::live_silo_present(paths, name)) continue;
    if (auto r = move_silo_keys(store, name, keys::pseudo_name(m.id)); !r)
      base::log::warn(kKeysTarget,
                      "silo trash: could not move provider keys of {} into entry {}: {}", name,
                      m.id, r.error().to_string());
  }
}

// Returns success even if single entries couldn't be recovered; errors are for failures that stop
// the whole pass, such as the lock or the scan.
TrashResult<void> recover_entries(const fs::path& w, const fs::path& m, ProviderKeyStore* store) {
  auto paths = TrashPaths::create(w, m);
  if (!paths) return std::unexpected(paths.error());
  auto present = path_present(paths->metadata_trash_root());
  if (!present) return std::unexpected(present.error());
  // Returns before lock_trash, which would otherwise create the trash root just to find it empty.
  if (!*present) return {};
  auto lock = lock_trash(*paths);
  if (!lock) return std::unexpected(lock.error());
  // Original names of entries that failed but whose manifest is still readable.
  std::set<std::string> leave_alone;
  bool key_repair = true;
  auto scanned = scan_entries(*paths);
  if (!scanned) return std::unexpected(scanned.error());
  for (const auto& item : *scanned) {
    if (const auto* link = std::get_if<ScannedEntry::Symlink>(&item.value)) {
      base::log::warn(kTarget, "silo trash: ignoring symlinked entry {}", link->path.string());
      continue;
    }
    const auto& id = std::get<ScannedEntry::Directory>(item.value).id;
    if (auto r = recover_one(*paths, id, store); !r) {
      base::log::warn(kTarget, "silo trash: left entry {} as it is: {}", id, r.error().to_string());
      auto entry = paths->entry(id);
      // The manifest is read again from disk, since the failed attempt may have changed it, to
      // learn which name the entry concerns.
      auto again = entry
                       ? read_manifest(*entry, id)
                       : TrashResult<std::optional<TrashManifest>>(std::unexpected(entry.error()));
      if (again && *again) {
        if (key_repair) leave_alone.insert((*again)->original_name);
      } else {
        // The name is unknown, so the entry might be the newest for any silo. Key recovery is
        // switched off for the whole pass, as it could hand keys to the wrong entry.
        key_repair = false;
      }
    }
  }
  if (store) {
    if (key_repair)
      recover_keys(*paths, *store, leave_alone);
    else
      base::log::warn(kTarget,
                      "silo trash: skipped provider key recovery after an unreadable entry");
  }
  return {};
}

}  // namespace taluvo::core::silo_trash::recovery
