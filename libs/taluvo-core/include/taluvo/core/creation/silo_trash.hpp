/*
 * Deletes silos in a recoverable way and brings them back or purges them later. TrashPaths turns
 * the two roots into live and entry locations, and lock_trash yields the TrashLock that guards
 * changes. The functions in ops move one half at a time between LivePaths and TrashEntryPaths,
 * with the TrashManifest as the shared record of what exists and what has moved. The keys
 * functions handle the provider keys that belong to an entry, and recovery reads the manifests at
 * launch to settle interrupted work. The JSON tables at the end define the on-disk form of the
 * manifest.
 */
#pragma once

// The two-sided trash: an entry holds a silo's workspace half under W/.trash/<id> and its
// metadata halves (metadata folder, creation stages, journal) under
// M/silo_metadata/.trash/<id>, beside the manifest trash.json that records how far an
// operation on the entry got. Every change of an entry holds the trash lock. Blocking.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/core/creation/journal.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"
#include "taluvo/core/records/workspace_layout.hpp"

namespace taluvo::core::silo_trash {

// One error type serves all trash operations, and kind decides what the text fields mean. Read
// subject, detail, expected and rollback only together with kind.
struct SiloTrashError {
  enum class Kind {
    InvalidSiloName,
    InvalidEntryId,
    NotFound,
    NameTaken,
    SymlinkRefused,
    WrongState,
    CorruptJournal,
    CorruptManifest,
    StepFailed,
    Io
  };
  Kind kind = Kind::Io;
  // InvalidSiloName, NotFound, NameTaken: the name (or id); InvalidEntryId, WrongState,
  // CorruptManifest: the id; SymlinkRefused: the path; CorruptJournal: the text;
  // StepFailed: the step's display name; Io: the context.
  std::string subject;
  // WrongState: the state's display name; CorruptManifest: the reason; StepFailed, Io: the
  // error text.
  std::string detail;
  std::string expected;                 // WrongState ("trashed")
  std::optional<std::string> rollback;  // StepFailed: none when the rollback completed

  // The braces fill the members by position: kind, subject, detail, expected, rollback. Since
  // subject and detail are both strings, swapping their declarations would still compile and
  // silently exchange the texts. The last two stay empty here, so a WrongState or StepFailed error
  // that needs them must have them set afterwards.
  static SiloTrashError make(Kind kind, std::string subject, std::string detail = {}) {
    return {kind, std::move(subject), std::move(detail), {}, std::nullopt};
  }
  static SiloTrashError io(std::string context, std::string error) {
    return make(Kind::Io, std::move(context), std::move(error));
  }
  std::string to_string() const;
};

using silo_creation::LivePaths;
template <class T>
using TrashResult = std::expected<T, SiloTrashError>;

// Each value stands for one movable half and pairs with a flag in TrashHalves and a path in
// TrashEntryPaths. A new half needs all three, plus TrashHalves::any and the JSON tables below.
enum class TrashStep { Workspace, WorkspaceStage, Metadata, MetadataStage, Journal };
std::string_view display_name(TrashStep step) noexcept;

enum class TrashState { Moving, Trashed, Restoring, Restored };
std::string_view display_name(TrashState state) noexcept;

// Tells which halves belong to the entry, as opposed to completed_steps, which tells how far an
// operation on them got. A silo need not have every half.
struct TrashHalves {
  bool workspace = false;
  bool workspace_stage = false;
  bool metadata = false;
  bool metadata_stage = false;
  bool journal = false;
  bool has(TrashStep step) const noexcept;
  // False only when all five flags are false; an entry with nothing but a journal already gives
  // true.
  bool any() const noexcept {
    return workspace || workspace_stage || metadata || metadata_stage || journal;
  }
  friend bool operator==(const TrashHalves&, const TrashHalves&) = default;
};

// A default-constructed manifest is in state Moving with no halves and no completed steps, so it
// describes a move that has not yet done anything.
struct TrashManifest {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string original_name;
  // Recovery is handed only the id and the manifest, so the name a restore was aiming for has to
  // be recorded here to be known after a crash.
  std::optional<std::string> target_name;
  TrashState state = TrashState::Moving;
  // Milliseconds, compared strictly by purge_entries: with a cutoff of 1000, an entry stamped 999
  // is purged and one stamped 1000 stays.
  std::int64_t deleted_at_ms = 0;
  std::optional<std::string> stage_id;
  TrashHalves halves;
  // A list rather than a set of flags, so the order in which steps were recorded survives writing
  // and reading.
  std::vector<TrashStep> completed_steps;
  std::vector<base::json::Value> agents;
};

struct TrashEntryPaths {
  std::filesystem::path workspace_dir;
  std::filesystem::path workspace;
  std::filesystem::path workspace_stage;
  std::filesystem::path metadata_dir;
  std::filesystem::path metadata;
  std::filesystem::path metadata_stage;
  std::filesystem::path journal;
  std::filesystem::path manifest;
  // Returns a reference, so do not keep the result of a call on a temporary TrashEntryPaths; copy
  // the path instead.
  const std::filesystem::path& half(TrashStep step) const noexcept;
};

struct TrashPaths {
  std::filesystem::path workspace_root;
  std::filesystem::path metadata_root;

  static TrashResult<TrashPaths> create(const std::filesystem::path& workspace_root,
                                        const std::filesystem::path& metadata_root);
  TrashResult<LivePaths> live(std::string_view name,
                              const std::optional<std::string>& stage_id) const;
  TrashResult<TrashEntryPaths> entry(std::string_view id) const;
  std::filesystem::path workspace_trash_root() const {
    return WorkspaceLayout::workspace_trash(workspace_root);
  }
  std::filesystem::path metadata_trash_root() const {
    return WorkspaceLayout::metadata_trash(metadata_root);
  }
  // One lock file on the metadata side covers both sides of the trash. For metadata root M it is
  // M/silo_metadata/.trash/.lock.
  std::filesystem::path lock_file() const {
    return metadata_trash_root() / WorkspaceLayout::kLockFile;
  }
};

// Holds the process-wide trash mutex and the exclusive lock on the .lock file; the file is
// closed before the mutex is released.
class TrashLock {
 public:
  TrashLock(TrashLock&&) noexcept = default;
  TrashLock& operator=(TrashLock&&) noexcept = default;
  // Members are destroyed only after this body has run, so the reset closes the file while mutex_
  // is still held.
  ~TrashLock() { fd_.reset(); }

 private:
  // The constructor is private, so lock_trash is the one function outside the class that can make
  // a lock from a mutex and a descriptor.
  friend TrashResult<TrashLock> lock_trash(const TrashPaths& paths);
  TrashLock(std::unique_lock<std::mutex> m, base::UniqueFd fd)
      : mutex_(std::move(m)), fd_(std::move(fd)) {}
  // A std::mutex must be unlocked by the thread that locked it, so the lock has to be released on
  // the thread that took it, even if the object was moved in between.
  std::unique_lock<std::mutex> mutex_;
  base::UniqueFd fd_;
};

// The variant makes callers deal with symlinks explicitly: a directory yields an id, a symlink
// only its path and no id to open an entry with.
struct ScannedEntry {
  struct Directory {
    std::string id;
  };
  struct Symlink {
    std::filesystem::path path;
  };
  std::variant<Directory, Symlink> value;
};

// The id becomes a folder name under both trash roots, so it has to be checked before a path is
// built from it.
TrashResult<void> validate_entry_id(std::string_view id);
TrashResult<std::pair<std::string, TrashEntryPaths>> create_entry(const TrashPaths& paths,
                                                                  std::string_view name);
TrashResult<TrashLock> lock_trash(const TrashPaths& paths);
// Separates three outcomes: a manifest, no manifest (an empty optional) and an error. load_entry
// has no empty outcome, so its callers get either a manifest or an error.
TrashResult<std::optional<TrashManifest>> read_manifest(const TrashEntryPaths& entry,
                                                        std::string_view id);
TrashResult<TrashManifest> load_entry(const TrashPaths& paths, const TrashEntryPaths& entry,
                                      std::string_view id);
TrashResult<std::vector<ScannedEntry>> scan_entries(const TrashPaths& paths);
TrashResult<void> refuse_symlink(const std::filesystem::path& path);
// Test the error and the value separately: a plain "if" on the returned object is also true when
// it holds false.
TrashResult<bool> path_present(const std::filesystem::path& path);
// The errors of this and the next four helpers are plain texts without a Kind. A caller returning
// TrashResult must choose the kind and add context itself, for example through SiloTrashError::io.
std::expected<bool, std::string> path_exists(const std::filesystem::path& path);
std::expected<std::filesystem::path, std::string> live_half_path(const LivePaths& live,
                                                                 TrashStep step);
std::expected<bool, std::string> entry_is_vacant(const TrashEntryPaths& entry);
std::expected<void, std::string> release_entry(const TrashEntryPaths& entry);

namespace ops {

// IntoTrash goes from the live path to the entry's path, OutOfTrash the other way, so move_half
// can serve both deleting and restoring.
enum class Direction { IntoTrash, OutOfTrash };

// The new entry's id.
TrashResult<std::string> move_to_trash(const std::filesystem::path& workspace_root,
                                       const std::filesystem::path& metadata_root,
                                       std::string_view name,
                                       std::vector<base::json::Value> agents);
std::expected<void, std::string> move_half(const TrashEntryPaths& entry, const LivePaths& live,
                                           TrashStep step, Direction direction);
// Takes the manifest by mutable reference, so the caller's copy may differ afterwards; do not rely
// on an earlier copy of its steps.
std::expected<void, std::string> undo_recorded_steps(TrashManifest& manifest,
                                                     const TrashEntryPaths& entry,
                                                     const LivePaths& live, Direction direction);
std::expected<void, std::string> rewind_move(const TrashEntryPaths& entry, TrashManifest& manifest,
                                             const LivePaths& live);

struct TrashListEntry {
  std::string id;
  std::string original_name;
  std::vector<base::json::Value> agents;
  std::int64_t deleted_at_ms = 0;
};

// Keeps the disk change apart from success: a restore can fail after halves have moved, so look at
// touched even when outcome holds an error.
struct RestoreResult {
  bool touched = false;  // a half had moved (the silo's disk state changed)
  // Default-constructs to success, so a failure must be assigned explicitly.
  TrashResult<void> outcome;
};

TrashResult<std::vector<TrashListEntry>> list_trash(const std::filesystem::path& workspace_root,
                                                    const std::filesystem::path& metadata_root);
TrashResult<TrashManifest> read_entry(const std::filesystem::path& workspace_root,
                                      const std::filesystem::path& metadata_root,
                                      std::string_view id);
RestoreResult restore_entry(const std::filesystem::path& workspace_root,
                            const std::filesystem::path& metadata_root, std::string_view id,
                            const std::optional<std::string>& target, ProviderKeyStore* store);
// Every trashed entry with `all`, else those deleted strictly before `cutoff_ms`.
TrashResult<std::uint64_t> purge_entries(const std::filesystem::path& workspace_root,
                                         const std::filesystem::path& metadata_root, bool all,
                                         std::int64_t cutoff_ms, ProviderKeyStore* store);
TrashResult<void> restore_halves(const TrashPaths& paths, const TrashEntryPaths& entry,
                                 TrashManifest& manifest, const std::optional<std::string>& target);
std::expected<void, std::string> rewind_restore(const TrashEntryPaths& entry,
                                                TrashManifest& manifest, const LivePaths& live);
TrashResult<void> verify_restored_target(const TrashPaths& paths, std::string_view id,
                                         const TrashManifest& manifest);

}  // namespace ops

namespace keys {

// ".trash." + the entry id: the name an entry's parked keys live under.
std::string pseudo_name(std::string_view id);
bool live_silo_present(const TrashPaths& paths, std::string_view name);
// The functions here take the store by reference, while the ops and recovery entry points take a
// pointer; a null store must be handled before calling these.
TrashResult<void> park_keys(const TrashPaths& paths, ProviderKeyStore& store,
                            std::string_view name);
TrashResult<void> fill_keys_from_entry(ProviderKeyStore& store, std::string_view id,
                                       std::string_view target);
TrashResult<void> return_keys_from_entry(ProviderKeyStore& store, std::string_view id,
                                         std::string_view target);
TrashResult<void> clear_entry_keys(ProviderKeyStore& store, std::string_view id);

}  // namespace keys

namespace recovery {

// Brings every entry back to a resting state after a crash: a cut-short move or restore is
// undone, a restore that got every half back is finished; then repairs parked keys. Problems
// with single entries are logged and the entry left for the next launch.
TrashResult<void> recover_entries(const std::filesystem::path& workspace_root,
                                  const std::filesystem::path& metadata_root,
                                  ProviderKeyStore* store);
// True when every recorded half is live under the restore name, false when none is.
TrashResult<bool> restored_target_settled(const TrashPaths& paths, std::string_view id,
                                          const TrashManifest& manifest);
// Returns nothing, so a caller cannot learn from the result whether a key repair failed.
void recover_keys(const TrashPaths& paths, ProviderKeyStore& store,
                  const std::set<std::string>& leave_alone);

}  // namespace recovery
}  // namespace taluvo::core::silo_trash

namespace taluvo::base::json {

// The specialization sits in the header so that all code reading or writing a manifest uses the
// same names.
template <>
struct Enum<core::silo_trash::TrashStep> {
  using E = core::silo_trash::TrashStep;
  // These strings are stored in trash.json, so respelling one makes existing manifests unreadable.
  // Keep the count in step too: with a size larger than the list, the array compiles with a
  // trailing entry that has an empty name.
  static constexpr std::array<std::pair<E, std::string_view>, 5> variants{
      {{E::Workspace, "workspace"},
       {E::WorkspaceStage, "workspace_stage"},
       {E::Metadata, "metadata"},
       {E::MetadataStage, "metadata_stage"},
       {E::Journal, "journal"}}};
};

template <>
struct Enum<core::silo_trash::TrashState> {
  using E = core::silo_trash::TrashState;
  // Also stored on disk, with the same rules for spelling and count as the step names.
  static constexpr std::array<std::pair<E, std::string_view>, 4> variants{
      {{E::Moving, "moving"},
       {E::Trashed, "trashed"},
       {E::Restoring, "restoring"},
       {E::Restored, "restored"}}};
};

template <>
struct Record<core::silo_trash::TrashHalves> {
  using T = core::silo_trash::TrashHalves;
  static constexpr std::string_view expecting = "struct TrashHalves";
  // The keys match the TrashStep strings, so the journal half is "journal" both here and in
  // completed_steps.
  static constexpr auto fields =
      std::tuple{field("workspace", &T::workspace), field("workspace_stage", &T::workspace_stage),
                 field("metadata", &T::metadata), field("metadata_stage", &T::metadata_stage),
                 field("journal", &T::journal)};
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Record<core::silo_trash::TrashManifest> {
  using T = core::silo_trash::TrashManifest;
  static constexpr std::string_view expecting = "struct TrashManifest";
  // The two optional fields are marked write_null, so an absent value appears in the file as null.
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version),
                                            field("id", &T::id),
                                            field("original_name", &T::original_name),
                                            field("target_name", &T::target_name, write_null),
                                            field("state", &T::state),
                                            field("deleted_at_ms", &T::deleted_at_ms),
                                            field("stage_id", &T::stage_id, write_null),
                                            field("halves", &T::halves),
                                            field("completed_steps", &T::completed_steps),
                                            field("agents", &T::agents)};
  // Unknown keys are refused, so a manifest with an added field cannot be read by a build that
  // does not know that field.
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace taluvo::base::json
