/*
 * Moves a silo's live files into a pair of trash directories by renaming them one half at a time,
 * and can undo that from a manifest kept beside them. move_to_trash takes the trash lock, works
 * out which halves exist, claims an entry and writes the manifest before each rename, so an
 * interrupted move leaves a record of how far it got. On failure, rewind_move walks the recorded
 * steps backwards and releases the emptied entry. The path, manifest and scan helpers are shared
 * with recovery, which relies on the same order: record first, then move.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>

#include "taluvo/base/log.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/creation/fault_points.hpp"
#include "taluvo/core/creation/silo_trash.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/workspace_layout.hpp"

namespace taluvo::core::silo_trash {
namespace fs = std::filesystem;
namespace files = silo_creation::files;
using K = SiloTrashError::Kind;

namespace {

constexpr std::string_view kRecoveryTarget = "taluvo_core::silo_trash::recovery";

// Both helpers return std::unexpected, so a function with a different TrashResult value type can
// return them directly.
std::unexpected<SiloTrashError> err(K kind, std::string subject, std::string detail = {}) {
  return std::unexpected(SiloTrashError::make(kind, std::move(subject), std::move(detail)));
}
std::unexpected<SiloTrashError> io(std::string context, std::string text) {
  return std::unexpected(SiloTrashError::io(std::move(context), std::move(text)));
}

// Drops "." components and repeated or trailing separators.
fs::path rebuild(const fs::path& p) {
  fs::path out;
  for (const auto& c : p) {
    // Iterating a path yields an empty last component for a trailing separator, so "a/./b/"
    // arrives as "a", ".", "b", "" and is rebuilt as "a/b".
    if (c == "." || c.empty()) continue;
    out /= c;
  }
  // A path made only of dropped components, such as ".", would come out empty, so the input is
  // returned instead.
  return out.empty() ? p : out;
}

// A root may itself be a link, provided it resolves to a directory; the canonical path is then
// used from here on. A dangling link, or one to something else, is refused. The path is rebuilt
// first because lstat on a link with a trailing slash would follow it and hide it from this test.
TrashResult<fs::path> resolve_root(const fs::path& given) {
  fs::path root = rebuild(given);
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path canon = fs::canonical(root, ec);
    if (!ec && fs::is_directory(canon, ec)) return canon;
    return err(K::SymlinkRefused, root.string());
  }
  return root;
}

// A missing path passes, because the trash directories may not exist until lock_trash or
// move_to_trash creates them.
TrashResult<void> not_a_directory_check(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return io("trash root", p.string() + " is not a directory");
  return {};
}

// Flushing is best effort: it runs after the rename or removal has already happened, so a failure
// is logged and doesn't turn a finished step into an error.
void flush_logged(const fs::path& dir) {
  if (auto r = files::sync_dir(dir); !r)
    base::log::warn(kRecoveryTarget, "silo trash: could not flush {}: {}", dir.string(), r.error());
}

// The function-local static is built on first use, and C++ makes that initialisation thread-safe.
std::mutex& trash_mutex() {
  static std::mutex m;  // the process-wide trash mutex
  return m;
}

// A temporary file that files::write left behind when the process died mid-write:
// "." + canonical UUID + ".tmp". It holds no silo data.
bool is_write_leftover(const std::string& name) {
  // The length is 1 for the dot, 36 for the hyphenated UUID and 4 for ".tmp", 41 in total.
  if (name.size() != 41 || name.front() != '.' || !name.ends_with(".tmp")) return false;
  auto id = base::Uuid::parse(std::string_view(name).substr(1, 36));
  // Comparing with the re-printed form accepts only the canonical spelling, even if the parser
  // takes others. entry_is_vacant ignores names that match and release_entry deletes them, so a
  // loose match here could cost a file.
  return id && id->hyphenated() == name.substr(1, 36);
}

// Builds name, compact time stamp and eight hex digits joined by "-". The random part separates
// entries made for one name within the same stamp; it needn't be unique, since create_entry
// retries on a collision.
std::string new_entry_id(std::string_view name) {
  // One generator per thread, so drawing a number needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  // The RFC 3339 stamp in its compact form: 20261227T015500Z.
  std::string stamp = base::time::format_rfc3339(base::time::system_clock()->now());
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  // Eight hex digits and the terminating null fill the nine bytes exactly.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rng()));
  return std::string(name) + "-" + stamp + "-" + hex;
}

std::int64_t now_ms() {
  return base::time::unix_millis(base::time::system_clock()->now());
}

}  // namespace

std::string_view display_name(TrashStep step) noexcept {
  switch (step) {
    case TrashStep::Workspace:
      return "Workspace";
    case TrashStep::WorkspaceStage:
      return "WorkspaceStage";
    case TrashStep::Metadata:
      return "Metadata";
    case TrashStep::MetadataStage:
      return "MetadataStage";
    case TrashStep::Journal:
      return "Journal";
  }
  // Reached only for a value that no case matches; the result is then an empty view.
  return {};
}

std::string_view display_name(TrashState state) noexcept {
  switch (state) {
    case TrashState::Moving:
      return "Moving";
    case TrashState::Trashed:
      return "Trashed";
    case TrashState::Restoring:
      return "Restoring";
    case TrashState::Restored:
      return "Restored";
  }
  return {};
}

// Tells whether the manifest counts this half as part of the entry, not whether the half is on
// disk now.
bool TrashHalves::has(TrashStep step) const noexcept {
  switch (step) {
    case TrashStep::Workspace:
      return workspace;
    case TrashStep::WorkspaceStage:
      return workspace_stage;
    case TrashStep::Metadata:
      return metadata;
    case TrashStep::MetadataStage:
      return metadata_stage;
    case TrashStep::Journal:
      return journal;
  }
  return false;
}

// The reference points into this object, so it must not outlive the entry paths. Journal breaks
// out to the shared last return, which keeps a valid reference on each path through the function.
const fs::path& TrashEntryPaths::half(TrashStep step) const noexcept {
  switch (step) {
    case TrashStep::Workspace:
      return workspace;
    case TrashStep::WorkspaceStage:
      return workspace_stage;
    case TrashStep::Metadata:
      return metadata;
    case TrashStep::MetadataStage:
      return metadata_stage;
    case TrashStep::Journal:
      break;
  }
  return journal;
}

// Resolves both roots, then checks the fixed directories below them. Links are tolerated at the
// roots alone: a link at one of the inner directories is refused, since it could send a later
// rename somewhere else. Nothing is created here, and directories that don't exist yet pass.
TrashResult<TrashPaths> TrashPaths::create(const fs::path& w, const fs::path& m) {
  auto rw = resolve_root(w);
  if (!rw) return std::unexpected(rw.error());
  auto rm = resolve_root(m);
  if (!rm) return std::unexpected(rm.error());
  for (const fs::path* root : {&*rw, &*rm})
    if (auto r = not_a_directory_check(*root); !r) return std::unexpected(r.error());
  TrashPaths p{*rw, *rm};
  // Built from the resolved roots, so the checks look at the same paths that later calls will use.
  for (const fs::path& dir :
       {WorkspaceLayout::silos(p.workspace_root), WorkspaceLayout::silo_metadata(p.metadata_root),
        WorkspaceLayout::creations(p.metadata_root), p.workspace_trash_root(),
        p.metadata_trash_root()}) {
    if (auto r = refuse_symlink(dir); !r) return std::unexpected(r.error());
    if (auto r = not_a_directory_check(dir); !r) return std::unexpected(r.error());
  }
  return p;
}

// The name is validated before it becomes part of a path. Without a stage id the result carries no
// stage paths, and live_half_path then reports an error for the two stage steps.
TrashResult<LivePaths> TrashPaths::live(std::string_view name,
                                        const std::optional<std::string>& stage_id) const {
  if (!is_valid_silo_name(name)) return err(K::InvalidSiloName, std::string(name));
  // A bad stage id means the journal that recorded it is corrupt; any other failure is I/O.
  if (stage_id) {
    if (auto c = silo_creation::journal::check_stage_id(*stage_id); !c)
      return err(K::CorruptJournal, c.error());
  }
  auto live = silo_creation::journal::live_paths(workspace_root, metadata_root, name, stage_id);
  if (!live) return io("live silo paths", live.error());
  return std::move(*live);
}

// One id names two directories, one under each trash root. The workspace halves go into the first,
// and the metadata halves, the journal and the manifest into the second. Validation comes first
// because the id is joined to the roots as a path component.
TrashResult<TrashEntryPaths> TrashPaths::entry(std::string_view id) const {
  if (auto r = validate_entry_id(id); !r) return std::unexpected(r.error());
  const fs::path wd = workspace_trash_root() / std::string(id);
  const fs::path md = metadata_trash_root() / std::string(id);
  return TrashEntryPaths{wd,
                         wd / "workspace",
                         wd / "workspace_stage",
                         md,
                         md / "metadata",
                         md / "metadata_stage",
                         md / "journal.json",
                         md / "trash.json"};
}

// An accepted id is a single visible file name of 1 to 128 bytes with no separators or control
// characters. scan_entries also uses this as a filter, so names starting with a dot are passed
// over there.
TrashResult<void> validate_entry_id(std::string_view id) {
  auto bad = [&] { return err(K::InvalidEntryId, std::string(id)); };
  if (id.empty() || id == "." || id == ".." || id.front() == '.' || id.size() > 128) return bad();
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20, which would
    // refuse non-ASCII names; the cast prevents that.
    auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7F) return bad();
    // C1 controls are U+0080..U+009F: UTF-8 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(id[i + 1]) >= 0x80)
      return bad();
  }
  return {};
}

// Claims an id by creating both of its directories. mkdir fails if the name exists, so success
// means this call made it. Both trash roots must already exist, because mkdir creates a single
// level. The new entry has no manifest until the caller writes one.
TrashResult<std::pair<std::string, TrashEntryPaths>> create_entry(const TrashPaths& paths,
                                                                  std::string_view name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string id = new_entry_id(name);
    auto entry = paths.entry(id);
    if (!entry) return std::unexpected(entry.error());
    if (::mkdir(entry->workspace_dir.c_str(), 0700) != 0) {
      // The id is taken; the next round draws a new one, up to eight attempts in total.
      if (errno == EEXIST) continue;
      return io("create trash entry", base::files::os_error_text(errno));
    }
    if (::mkdir(entry->metadata_dir.c_str(), 0700) != 0) {
      // errno is saved before rmdir, which may overwrite it. Removing the first directory keeps a
      // failed attempt from leaving half an entry behind.
      int e = errno;
      ::rmdir(entry->workspace_dir.c_str());
      if (e == EEXIST) continue;
      return io("create trash entry", base::files::os_error_text(e));
    }
    return std::pair{std::move(id), std::move(*entry)};
  }
  return io("create trash entry", "no free entry id");
}

// Takes the process mutex first and the file lock second, so threads of this process queue on the
// mutex and one at a time waits in flock, which excludes other processes. The mutex isn't
// recursive: a thread that still holds a TrashLock must not call this again. On an early return
// the guard unlocks by itself.
TrashResult<TrashLock> lock_trash(const TrashPaths& paths) {
  std::unique_lock<std::mutex> guard(trash_mutex());
  const fs::path root = paths.metadata_trash_root();
  if (auto r = files::ensure_directory(root); !r) return io("create trash root", r.error());
  // Checked after creation, so a link that already stood at this path is caught before the lock
  // file is opened.
  if (auto r = refuse_symlink(root); !r) return std::unexpected(r.error());
  base::UniqueFd fd(
      ::open(paths.lock_file().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return io("open trash lock", base::files::os_error_text(errno));
  int rc;
  do {
    // Blocks until the lock is free. A signal can interrupt the wait with EINTR, and the loop then
    // resumes it.
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return io("take trash lock", base::files::os_error_text(errno));
  return TrashLock(std::move(guard), std::move(fd));
}

// Has three outcomes: a manifest, an empty optional when there is none, and CorruptManifest for
// one that can't be read or contradicts itself. Callers must tell the last two apart, because an
// entry without a manifest had no half moved into it by move_to_trash.
TrashResult<std::optional<TrashManifest>> read_manifest(const TrashEntryPaths& entry,
                                                        std::string_view id) {
  auto bytes = files::read(entry.manifest);
  if (!bytes) return err(K::CorruptManifest, std::string(id), bytes.error());
  if (!*bytes) return std::nullopt;
  auto m = base::json::read<TrashManifest>(**bytes);
  if (!m) return err(K::CorruptManifest, std::string(id), m.error().to_string());
  if (m->schema_version != 1)
    return err(K::CorruptManifest, std::string(id),
               "unsupported schema version " + std::to_string(m->schema_version));
  // Catches a manifest that sits in another entry's directory; acting on it would move halves
  // using the wrong record.
  if (m->id != id) return err(K::CorruptManifest, std::string(id), "manifest names entry " + m->id);
  if (!m->halves.any())
    return err(K::CorruptManifest, std::string(id), "manifest records no halves");
  // The live places of the stage halves are derived from the stage id, so without it they could be
  // neither undone nor restored.
  if ((m->halves.workspace_stage || m->halves.metadata_stage) && !m->stage_id)
    return err(K::CorruptManifest, std::string(id), "stage halves without a stage id");
  return std::optional<TrashManifest>(std::move(*m));
}

// Stricter than read_manifest: it refuses links at the roots, the entry directories and the
// manifest before reading, and treats a missing manifest as NotFound.
TrashResult<TrashManifest> load_entry(const TrashPaths& paths, const TrashEntryPaths& entry,
                                      std::string_view id) {
  for (const fs::path& p : {paths.metadata_trash_root(), paths.workspace_trash_root(),
                            entry.workspace_dir, entry.metadata_dir, entry.manifest})
    if (auto r = refuse_symlink(p); !r) return std::unexpected(r.error());
  auto m = read_manifest(entry, id);
  if (!m) return std::unexpected(m.error());
  if (!*m) return err(K::NotFound, std::string(id));
  return std::move(**m);
}

// Lists the metadata trash root only, since that side holds the manifests. Links are reported as
// such and not followed; plain files and names that aren't valid ids are skipped.
TrashResult<std::vector<ScannedEntry>> scan_entries(const TrashPaths& paths) {
  const fs::path root = paths.metadata_trash_root();
  std::vector<ScannedEntry> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // No trash root means nothing has been trashed, which is an empty result and not an error.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return io("read trash root", base::files::os_error_text(ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return io("read trash root", base::files::os_error_text(ec.value()));
    std::string name = it->path().filename().native();
    if (!validate_entry_id(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0)
      return io("read trash entry", base::files::os_error_text(errno));
    if (S_ISDIR(st.st_mode))
      out.push_back({ScannedEntry::Directory{name}});
    else if (S_ISLNK(st.st_mode))
      out.push_back({ScannedEntry::Symlink{root / name}});
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops; this
  // check keeps a partial listing from passing as a full one.
  if (ec) return io("read trash root", base::files::os_error_text(ec.value()));
  // The two alternatives have different members, so the key is chosen at compile time: the id for
  // a directory, the path for a link.
  auto key = [&](const ScannedEntry& e) {
    return std::visit(
        [&](const auto& v) -> fs::path {
          if constexpr (requires { v.id; })
            return fs::path(v.id);
          else
            return v.path;
        },
        e.value);
  };
  // Directory order is unspecified, so sorting gives recovery the same sequence on each run.
  std::sort(out.begin(), out.end(),
            [&](const ScannedEntry& a, const ScannedEntry& b) { return key(a) < key(b); });
  return out;
}

// A missing path passes, so callers can check places that may not exist. Only the last component
// is examined, as lstat follows links in the parents; that is why callers check the roots and
// entry directories separately.
TrashResult<void> refuse_symlink(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return io("inspect " + path.string(), base::files::os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return err(K::SymlinkRefused, path.string());
  return {};
}

TrashResult<bool> path_present(const fs::path& path) {
  auto r = path_exists(path);
  if (!r) return io("inspect " + path.string(), r.error());
  return *r;
}

// Uses lstat, so a dangling link counts as present. ENOENT alone means absent; other errors are
// returned, because taking an unreadable path for a missing one could mislead an undo.
std::expected<bool, std::string> path_exists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(base::files::os_error_text(errno));
}

std::expected<fs::path, std::string> live_half_path(const LivePaths& live, TrashStep step) {
  switch (step) {
    case TrashStep::Workspace:
      return live.workspace;
    case TrashStep::Metadata:
      return live.metadata;
    case TrashStep::Journal:
      return live.journal;
    case TrashStep::WorkspaceStage:
    case TrashStep::MetadataStage:
      if (!live.stages)
        return std::unexpected(std::string(display_name(step)) + " has no recorded stage id");
      // The stages pair holds the workspace stage first and the metadata stage second.
      return step == TrashStep::WorkspaceStage ? live.stages->first : live.stages->second;
  }
  return std::unexpected(std::string("unknown step"));
}

// An entry is vacant when it holds nothing but its manifest and write leftovers. A missing
// directory counts as empty, so a release that stopped halfway can be repeated.
std::expected<bool, std::string> entry_is_vacant(const TrashEntryPaths& entry) {
  for (const fs::path* dir : {&entry.workspace_dir, &entry.metadata_dir}) {
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec)
      return std::unexpected("read " + dir->string() + ": " +
                             base::files::os_error_text(ec.value()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
      // The exception applies to the metadata side only; a file named trash.json in the workspace
      // directory still counts as data.
      if (dir == &entry.metadata_dir && (it->path().filename() == "trash.json" ||
                                         is_write_leftover(it->path().filename().native())))
        continue;
      return false;
    }
    if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
  }
  return true;
}

// Deletes the bookkeeping of an entry and then its directories, refusing while a half is still
// inside. ENOENT is accepted at each removal, so pieces that are already gone don't stop it.
std::expected<void, std::string> release_entry(const TrashEntryPaths& entry) {
  auto vacant = entry_is_vacant(entry);
  if (!vacant) return std::unexpected(vacant.error());
  if (!*vacant) return std::unexpected(std::string("trash entry still holds silo data"));
  if (::unlink(entry.manifest.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("release " + entry.manifest.string() + ": " +
                           base::files::os_error_text(errno));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(entry.metadata_dir, ec)) {
    // Anything else stays where it is and makes the rmdir below fail, since rmdir removes only
    // empty directories.
    if (!is_write_leftover(e.path().filename().native())) continue;
    if (::unlink(e.path().c_str()) != 0 && errno != ENOENT)
      return std::unexpected("release " + e.path().string() + ": " +
                             base::files::os_error_text(errno));
  }
  for (const fs::path* dir : {&entry.metadata_dir, &entry.workspace_dir})
    if (::rmdir(dir->c_str()) != 0 && errno != ENOENT)
      return std::unexpected("release " + dir->string() + ": " + base::files::os_error_text(errno));
  flush_logged(entry.workspace_dir.parent_path());
  flush_logged(entry.metadata_dir.parent_path());
  return {};
}

namespace ops {

// Renames one half between its live place and its place in the entry. It doesn't touch the
// manifest: the caller must record the step first.
std::expected<void, std::string> move_half(const TrashEntryPaths& entry, const LivePaths& live,
                                           TrashStep step, Direction direction) {
  auto live_path = live_half_path(live, step);
  if (!live_path) return std::unexpected(live_path.error());
  const fs::path& entry_path = entry.half(step);
  const fs::path& source = direction == Direction::IntoTrash ? *live_path : entry_path;
  const fs::path& target = direction == Direction::IntoTrash ? entry_path : *live_path;
  // A missing source gets through this check and is left for the rename to report.
  if (auto r = refuse_symlink(source); !r) return std::unexpected(r.error().to_string());
  const fs::path parent = target.parent_path();
  if (parent.empty()) return std::unexpected(std::string("target has no parent"));
  // The parent of the live place may have disappeared while the half was in the trash.
  if (auto r = files::ensure_directory(parent); !r) return r;
  if (auto r = files::rename_no_replace(source, target); !r) return r;
  // A rename changes two directories, so both parents are flushed.
  flush_logged(parent);
  flush_logged(source.parent_path());
  return {};
}

// Takes back the steps from last to first; direction is the way the undo itself moves, so
// OutOfTrash undoes a trashing. The manifest is rewritten after each step, so the call can be
// interrupted and run again. For example, with Workspace and Metadata recorded but Metadata not
// yet moved, Metadata is found in its live place and just dropped, then Workspace is moved back.
std::expected<void, std::string> undo_recorded_steps(TrashManifest& manifest,
                                                     const TrashEntryPaths& entry,
                                                     const LivePaths& live, Direction direction) {
  while (!manifest.completed_steps.empty()) {
    const TrashStep step = manifest.completed_steps.back();
    const std::string name(display_name(step));
    auto live_path = live_half_path(live, step);
    if (!live_path) return std::unexpected(live_path.error());
    const fs::path& source = direction == Direction::OutOfTrash ? entry.half(step) : *live_path;
    const fs::path& target = direction == Direction::OutOfTrash ? *live_path : entry.half(step);
    auto src = path_exists(source);
    if (!src) return std::unexpected(src.error());
    auto dst = path_exists(target);
    if (!dst) return std::unexpected(dst.error());
    // A half already where the undo would put it stays there. Undoing a restore, that holds even
    // when something else now sits at the live place: a step is recorded before its move, so a
    // move that failed left its half in the entry, and the folder that took its place (created
    // meanwhile) is not ours to move.
    bool in_place = false;
    // If both places are occupied while moving out of the trash, this is false and move_half is
    // tried, so the conflict surfaces as an error and the step stays recorded.
    if (*dst && (!*src || direction == Direction::IntoTrash)) {
      if (auto r = refuse_symlink(target); !r)
        return std::unexpected("undo " + name + ": " + r.error().to_string());
      in_place = true;
    }
    if (!in_place) {
      if (auto r = move_half(entry, live, step, direction); !r)
        return std::unexpected("undo " + name + ": " + r.error());
    }
    // If the write fails, the file on disk still lists this step. A later run then finds the half
    // in place and drops the step without moving anything.
    manifest.completed_steps.pop_back();
    if (auto r = files::write(entry.manifest, manifest); !r)
      return std::unexpected("record undo of " + name + ": " + r.error());
  }
  return {};
}

// Undoes a trashing and removes the entry, after a failed step or during recovery of an
// interrupted one.
std::expected<void, std::string> rewind_move(const TrashEntryPaths& entry, TrashManifest& manifest,
                                             const LivePaths& live) {
  // The state may already be Trashed if the final write failed. Moving is saved before any half
  // goes back, because recovery leaves a Trashed entry alone, and a crash during the rewind would
  // then strand a half-emptied one.
  if (manifest.state != TrashState::Moving) {
    manifest.state = TrashState::Moving;
    if (auto r = files::write(entry.manifest, manifest); !r)
      return std::unexpected("record moving state before rewind: " + r.error());
  }
  if (auto r = undo_recorded_steps(manifest, entry, live, Direction::OutOfTrash); !r) return r;
  return release_entry(entry);
}

// Returns the new entry's id once the halves are in the trash and the manifest says Trashed. If a
// step fails, it tries to put back what was moved before returning.
TrashResult<std::string> move_to_trash(const fs::path& w, const fs::path& m, std::string_view name,
                                       std::vector<base::json::Value> agents) {
  auto paths = TrashPaths::create(w, m);
  if (!paths) return std::unexpected(paths.error());
  // Resolved without a stage id at first, because that id is known only after the journal has been
  // read.
  auto live = paths->live(name, std::nullopt);
  if (!live) return std::unexpected(live.error());
  // Taken before looking at the journal and the halves, so another holder of the lock can't move
  // them between the look and the renames.
  auto lock = lock_trash(*paths);
  if (!lock) return std::unexpected(lock.error());
  for (const fs::path& root : {paths->workspace_trash_root(), paths->metadata_trash_root()}) {
    if (auto r = files::ensure_directory(root); !r) return io("create trash root", r.error());
    if (auto r = refuse_symlink(root); !r) return std::unexpected(r.error());
  }
  for (const fs::path* p : {&live->workspace, &live->metadata, &live->journal})
    if (auto r = refuse_symlink(*p); !r) return std::unexpected(r.error());
  auto journal_present = path_present(live->journal);
  if (!journal_present) return std::unexpected(journal_present.error());

  std::optional<std::string> stage_id;
  bool ws_stage = false, md_stage = false;
  if (*journal_present) {
    auto own =
        silo_creation::journal::stage_ownership(paths->workspace_root, paths->metadata_root, name);
    if (!own) return err(K::CorruptJournal, own.error());
    // A journal may exist without naming a stage; the paths found earlier then remain valid.
    if (*own) {
      stage_id = (*own)->stage_id;
      ws_stage = (*own)->workspace_stage_owned;
      md_stage = (*own)->metadata_stage_owned;
      live = paths->live(name, stage_id);
      if (!live) return std::unexpected(live.error());
    }
  }
  TrashHalves halves;
  auto ws = path_present(live->workspace);
  if (!ws) return std::unexpected(ws.error());
  auto md = path_present(live->metadata);
  if (!md) return std::unexpected(md.error());
  halves.workspace = *ws;
  halves.metadata = *md;
  // The stage halves follow the ownership reported from the journal, while the other three follow
  // what is on disk.
  halves.workspace_stage = stage_id && ws_stage;
  halves.metadata_stage = stage_id && md_stage;
  halves.journal = *journal_present;
  // One half is enough: a silo with only a journal left can still be trashed.
  if (!halves.any()) return err(K::NotFound, std::string(name));

  auto created = create_entry(*paths, name);
  if (!created) return std::unexpected(created.error());
  auto& [id, entry] = *created;
  // The first manifest says Moving with no completed steps, so a crash right after it leads
  // recovery to release an empty entry.
  TrashManifest manifest{
      1,      id, std::string(name), std::nullopt, TrashState::Moving, now_ms(), stage_id,
      halves, {}, std::move(agents)};
  // Nothing has moved yet, so dropping the entry is the whole cleanup; if that fails too, it is
  // only logged.
  if (auto r = files::write(entry.manifest, manifest); !r) {
    if (auto rel = release_entry(entry); !rel)
      base::log::warn("taluvo_core::silo_trash::ops",
                      "silo trash: could not release unused entry {}: {}", id, rel.error());
    return io("record trash entry", r.error());
  }
  silo_creation::fault_point("trash.move.recorded");

  // The journal goes last, and since undo starts from the back, it also returns first. It is
  // therefore in its live place whenever another half is being moved.
  constexpr TrashStep kOrder[] = {TrashStep::Workspace, TrashStep::WorkspaceStage,
                                  TrashStep::Metadata, TrashStep::MetadataStage,
                                  TrashStep::Journal};
  std::optional<std::pair<TrashStep, std::string>> failed;
  for (TrashStep step : kOrder) {
    if (!halves.has(step)) continue;
    // The step is recorded before its rename. A crash between the two leaves a recorded step whose
    // half hasn't moved, which undo recognises; the reverse order could leave a moved half that no
    // record mentions.
    manifest.completed_steps.push_back(step);
    if (auto r = files::write(entry.manifest, manifest); !r) {
      failed.emplace(step, r.error());
      break;
    }
    silo_creation::fault_point("trash.move.step_recorded");
    if (auto r = move_half(entry, *live, step, Direction::IntoTrash); !r) {
      failed.emplace(step, r.error());
      break;
    }
    silo_creation::fault_point("trash.move.half_moved");
  }
  // The error names the failed step. Its rollback text is set only when the rewind fails as well,
  // which tells the caller that halves may still be in the entry.
  auto step_failed = [&](TrashStep step, std::string text) {
    SiloTrashError e =
        SiloTrashError::make(K::StepFailed, std::string(display_name(step)), std::move(text));
    if (auto rb = rewind_move(entry, manifest, *live); !rb) e.rollback = rb.error();
    return std::unexpected(std::move(e));
  };
  if (failed) return step_failed(failed->first, std::move(failed->second));
  manifest.state = TrashState::Trashed;
  // Without this write recovery would see Moving and undo the trashing, so a failure here rolls
  // everything back at once. At least one half was recorded above, so back() has an element.
  if (auto r = files::write(entry.manifest, manifest); !r)
    return step_failed(manifest.completed_steps.back(), r.error());
  silo_creation::fault_point("trash.move.trashed");
  return id;
}

}  // namespace ops
}  // namespace taluvo::core::silo_trash
