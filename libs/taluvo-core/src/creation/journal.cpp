/*
 * Defines what a valid creation journal is and ties it to the directories it describes.
 * Paths::create derives and checks the locations for a name, load_journal reads the file and
 * refuses one that is inconsistent, and the functions in the journal namespace compare its
 * contents with the disk. The fingerprint links these parts: it is stored in the journal,
 * recomputed on each load, and has to be renewed when the name changes. Apart from rewrite_name,
 * nothing here writes to disk.
 */
#include "taluvo/core/creation/journal.hpp"

#include <sys/stat.h>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/workspace_layout.hpp"
#include "taluvo/core/settings/agent_settings.hpp"

namespace taluvo::core::silo_creation {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInconsistent = "invalid_creation_state: inconsistent journal";
constexpr std::string_view kExists = "creation_conflict: workspace or metadata already exists";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// A missing parent is accepted because it can be made later; a symlink or a plain file in its
// place is not.
std::expected<void, std::string> check_parent_dir(const fs::path& p) {
  auto gone = files::absent(p);
  if (!gone) return std::unexpected(gone.error());
  if (!*gone) {
    if (auto id = files::identity(p); !id) return std::unexpected(id.error());
  }
  return {};
}

}  // namespace

// Computes paths without creating anything. Names are validated before being joined to a root, so
// later code can use the resulting paths without checking the name again.
std::expected<Paths, std::string> Paths::create(const fs::path& workspace_root,
                                                const fs::path& metadata_root,
                                                std::string_view name) {
  if (!is_valid_silo_name(name)) return fail("invalid: invalid silo name");
  Paths p;
  p.workspace_root = workspace_root;
  p.metadata_root = metadata_root;
  p.name = std::string(name);
  p.workspace = WorkspaceLayout::silo(workspace_root, p.name);
  p.metadata = WorkspaceLayout::silo_metadata(metadata_root, p.name);
  p.journal = WorkspaceLayout::creation_journal(metadata_root, p.name);
  for (const fs::path& parent :
       {WorkspaceLayout::silos(workspace_root), WorkspaceLayout::silo_metadata(metadata_root),
        WorkspaceLayout::creations(metadata_root)}) {
    if (auto r = check_parent_dir(parent); !r) return std::unexpected(r.error());
  }
  return p;
}

// Returns nullopt only when the file does not exist. A journal that cannot be read or parsed is an
// error, so damage is not mistaken for a name that was never used.
std::expected<std::optional<Journal>, std::string> Paths::load_journal() const {
  auto bytes = files::read(journal);
  if (!bytes) return std::unexpected("invalid_creation_state: " + bytes.error());
  if (!*bytes) return std::nullopt;
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0)
    return std::unexpected("invalid_creation_state: " + base::files::os_error_text(errno));
  // The permission bits must match exactly what files::write_text sets; 0640 or 0400 is refused as
  // well as 0644.
  if ((st.st_mode & 0777) != 0600)
    return fail("invalid_creation_state: journal permissions must be 0600");
  auto parsed = journal::parse(**bytes);
  if (!parsed) return std::unexpected("invalid_creation_state: " + parsed.error());
  // The name in the request must match the name that led to this file, so a journal copied or
  // renamed by hand to another silo's path is rejected.
  if (!journal::consistent(*parsed, name)) return fail(kInconsistent);
  return std::optional<Journal>(std::move(*parsed));
}

// Meant for names without a journal, where a directory found at either location belongs to
// something else.
std::expected<void, std::string> Paths::reject_existing() const {
  for (const fs::path& p : {workspace, metadata}) {
    auto gone = files::absent(p);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return fail(kExists);
  }
  auto conflict = check_silo_name_conflict(workspace_root, name);
  if (!conflict) return std::unexpected("invalid_creation_state: " + conflict.error().to_string());
  if (*conflict) return fail(kExists);
  return {};
}

// Unlike reject_existing, this is also called when the silo's own directories are already there,
// as in inspection and joining.
std::expected<void, std::string> Paths::reject_case_sibling() const {
  auto names = try_silo_names(workspace_root);
  if (!names) return std::unexpected("invalid_creation_state: " + names.error().to_string());
  if (case_only_sibling_in(*names, name)) return fail(kExists);
  return {};
}

// The target's parent tells the two halves apart, while both share the journal's one stage id.
fs::path Paths::stage(const fs::path& target, const Journal& journal) {
  return WorkspaceLayout::stage(target.parent_path(), journal.stage_id);
}

namespace journal {

// Hashes a JSON array of request, authority, Google Workspace option and grants. Changing the
// order, the separators or the way these are serialized would make existing journals fail
// consistent. Context and agent are left out, which lets replay_intent match a repeated request
// without knowing them.
std::string fingerprint(const CreationIntent& intent) {
  std::string text = "[";
  text += base::json::write(intent.request);
  text += ',';
  text += base::json::write(intent.authority);
  text += ',';
  text += base::json::write(intent.google_workspace);
  text += ',';
  text += base::json::write(intent.grants);
  text += ']';
  return base::crypto::sha256_hex(text);
}

std::expected<Journal, std::string> parse(std::string_view bytes) {
  auto j = base::json::read<Journal>(bytes);
  if (!j) return std::unexpected(j.error().to_string());
  return std::move(*j);
}

bool consistent(const Journal& j, std::string_view name) {
  const auto& req = j.intent.request;
  // Provider and API key must be absent from a stored request, so a journal carrying either is
  // treated as inconsistent.
  return j.schema_version == 1 && req.creation_id.has_value() &&
         j.fingerprint == fingerprint(j.intent) && req.name == name && !req.provider &&
         !req.api_key && (j.phase != Phase::Ready || j.prepared) &&
         (!j.prepared || (j.workspace && j.metadata));
}

// Without a recorded identity, ownership cannot be shown and the answer is a conflict. A missing
// or unreadable directory gives the same error, so callers that allow absence must test for it
// first.
std::expected<void, std::string> owned(const fs::path& dir,
                                       const std::optional<DirectoryIdentity>& recorded) {
  if (recorded) {
    auto id = files::identity(dir);
    if (id && *id == *recorded) return {};
  }
  return fail("creation_conflict: directory ownership changed");
}

std::expected<void, std::string> present_directory(const fs::path& dir) {
  auto id = files::identity(dir);
  if (id) return {};
  // identity already prefixes its "not a directory" text but not plain system errors; adding the
  // prefix only where needed avoids doubling it.
  if (id.error().starts_with("creation_conflict:")) return std::unexpected(id.error());
  return std::unexpected("creation_conflict: " + id.error());
}

std::expected<void, std::string> validate_markers(const fs::path& dir,
                                                  const CreationIntent& intent) {
  const auto& ctx = intent.context;
  // An intent without a runtime has no markers to compare.
  if (ctx.runtime.empty()) return {};
  const std::pair<std::string_view, const std::string*> expected[] = {
      {"engine-type", &ctx.engine}, {"agent-runtime", &ctx.runtime}};
  for (const auto& [marker, want] : expected) {
    auto bytes = files::read(dir / marker);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::unexpected("invalid_creation_state: missing " + std::string(marker));
    // The comparison is byte for byte, so "goose" followed by a newline does not match "goose".
    if (**bytes != *want)
      return std::unexpected("invalid_creation_state: wrong " + std::string(marker));
  }
  // Only the presence of routing-mode is required; the intent holds no value that is compared with
  // it here.
  auto mode = files::read(dir / "routing-mode");
  if (!mode) return std::unexpected(mode.error());
  if (!*mode) return fail("invalid_creation_state: missing routing-mode");
  return {};
}

// Strict mode checks that the directories and settings are exactly those the creation recorded.
// Lenient mode only asks that they exist and can be read, so a silo whose settings have since
// changed still passes.
std::expected<void, std::string> validate_final(const Paths& paths, const Journal& j, bool strict) {
  if (strict) {
    if (auto r = owned(paths.workspace, j.workspace); !r) return r;
    if (auto r = owned(paths.metadata, j.metadata); !r) return r;
  } else {
    if (auto r = present_directory(paths.workspace); !r) return r;
    if (auto r = present_directory(paths.metadata); !r) return r;
  }
  // Without a selected agent there are no settings to look for, so the directories decide the
  // result.
  if (!j.intent.agent) return {};
  auto runtime = resolve_folder_runtime(paths.metadata_root, paths.name);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  std::optional<fs::path> settings_dir;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, FolderRuntime::Local>) {
          // A Local runtime keeps its settings in its own state directory and the other runtimes
          // in their metadata directory. Folder has no runtime and leaves settings_dir unset.
          settings_dir = v.state_dir;
        } else if constexpr (!std::is_same_v<V, FolderRuntime::Folder>) {
          settings_dir = v.metadata_dir;
        }
      },
      runtime->value);
  if (!settings_dir) {
    if (strict) return fail("invalid_creation_state: missing runtime");
    return {};
  }
  auto settings = agent_settings::read_optional(*settings_dir);
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return fail("invalid_creation_state: missing selected settings");
  if (!strict) return {};
  const auto& env = **settings;
  auto digest = agent_settings::launch_digest(env);
  if (!digest) return std::unexpected(digest.error());
  // Strict mode accepts only the first generation with the recorded digest: settings at generation
  // 2 pass the lenient check and fail here, as does a journal without a selection digest.
  if (!(env.identity == j.intent.agent) || env.generation != 1 || !j.selection_digest ||
      *digest != *j.selection_digest)
    return fail("invalid_creation_state: initial selection differs");
  return {};
}

// No journal gives false, while a damaged one gives an error, unlike creation_in_progress, which
// folds both into false.
std::expected<bool, std::string> is_preparing(const Paths& paths) {
  auto j = paths.load_journal();
  if (!j) return std::unexpected(j.error());
  return j->has_value() && (*j)->phase == Phase::Preparing;
}

std::expected<void, std::string> check_stage_id(const std::string& stage_id) {
  auto uuid = base::Uuid::parse(stage_id);
  if (!uuid) return std::unexpected("invalid: stage id " + uuid.error().message);
  // The id becomes part of a path, so a spelling that parses but prints differently is refused;
  // one id then always means one stage path.
  if (uuid->is_nil() || uuid->hyphenated() != stage_id)
    return fail("invalid: stage id is not canonical");
  return {};
}

// The stage paths come from the id the caller passes, not from the journal, so they can be worked
// out even when no journal can be loaded.
std::expected<LivePaths, std::string> live_paths(const fs::path& workspace_root,
                                                 const fs::path& metadata_root,
                                                 std::string_view name,
                                                 const std::optional<std::string>& stage_id) {
  auto paths = Paths::create(workspace_root, metadata_root, name);
  if (!paths) return std::unexpected(paths.error());
  LivePaths live{paths->workspace, paths->metadata, paths->journal, std::nullopt};
  if (stage_id) {
    if (auto c = check_stage_id(*stage_id); !c) return std::unexpected(c.error());
    live.stages.emplace(
        WorkspaceLayout::stage(WorkspaceLayout::silos(workspace_root), *stage_id),
        WorkspaceLayout::stage(WorkspaceLayout::silo_metadata(metadata_root), *stage_id));
  }
  return live;
}

// Reports for each half whether its stage exists and is the directory the journal recorded. A
// missing stage or a different identity sets the flag to false instead of failing the call;
// nullopt means there is no journal.
std::expected<std::optional<StageOwnership>, std::string> stage_ownership(
    const fs::path& workspace_root, const fs::path& metadata_root, std::string_view name) {
  auto paths = Paths::create(workspace_root, metadata_root, name);
  if (!paths) return std::unexpected(paths.error());
  auto j = paths->load_journal();
  if (!j) return std::unexpected(j.error());
  if (!*j) return std::nullopt;
  StageOwnership out{(*j)->stage_id, false, false};
  // The table holds pointers into out and the journal, so both must stay in place until the loop
  // is done.
  const std::tuple<fs::path, const std::optional<DirectoryIdentity>*, bool*> halves[] = {
      {Paths::stage(paths->workspace, **j), &(*j)->workspace, &out.workspace_stage_owned},
      {Paths::stage(paths->metadata, **j), &(*j)->metadata, &out.metadata_stage_owned}};
  for (const auto& [stage, recorded, flag] : halves) {
    auto gone = files::absent(stage);
    if (!gone) return std::unexpected(gone.error());
    *flag = !*gone && owned(stage, *recorded).has_value();
  }
  return out;
}

// Moves a journal to a new silo name and returns whether the file was changed.
std::expected<bool, std::string> rewrite_name(const fs::path& journal_file,
                                              std::string_view new_name) {
  if (!is_valid_silo_name(new_name)) return fail("invalid: invalid silo name");
  auto bytes = files::read(journal_file);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return fail("invalid_creation_state: journal missing");
  auto j = parse(**bytes);
  if (!j) return std::unexpected("invalid_creation_state: " + j.error());
  // consistent cannot be used, because it would compare the old name with an expected one; schema
  // and fingerprint are enough to show that the contents are intact.
  if (j->schema_version != 1 || j->fingerprint != fingerprint(j->intent))
    return fail(kInconsistent);
  // Already renamed, so a repeated call after an interruption writes nothing.
  if (j->intent.request.name == new_name) return false;
  j->intent.request.name = std::string(new_name);
  // The fingerprint covers the request's name, so it must be recomputed after the name is set or
  // the next load would reject the journal.
  j->fingerprint = fingerprint(j->intent);
  if (auto w = files::write(journal_file, *j); !w) return std::unexpected(w.error());
  return true;
}

CreationReceipt receipt(const Journal& j, CreationState state) {
  const auto& req = j.intent.request;
  // A journal from load_journal always has a creation ID, as consistent demands one; the fallback
  // matters only for journals obtained another way.
  return CreationReceipt{
      req.name, req.creation_id.value_or(CreationId{}), state, j.intent.agent, req, std::nullopt};
}

}  // namespace journal
}  // namespace taluvo::core::silo_creation
