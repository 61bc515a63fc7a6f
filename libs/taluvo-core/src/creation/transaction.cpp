/*
 * Creates a silo in steps that survive a crash, with a journal on disk recording how far it got.
 * begin reserves the name and either loads an existing journal or writes a new one; publish then
 * runs prepare, which fills staging folders, and promote, which renames them into place and
 * publishes the agent state. Folder identities stored in the journal let a resumed run recognise
 * its own folders and refuse others. The journal is marked Ready only after the final layout has
 * been validated, and a Ready transaction simply returns its receipt.
 */
#include "taluvo/core/creation/transaction.hpp"

#include <sys/stat.h>

#include "taluvo/core/creation/fault_points.hpp"
#include "taluvo/core/creation/local_state.hpp"
#include "taluvo/core/records/workspace_layout.hpp"

namespace taluvo::core::silo_creation {
namespace fs = std::filesystem;

namespace {

// Empties a resumed stage without following links: agents and scaffolds write these folders.
std::expected<void, std::string> empty_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
  // Paths are collected before anything is deleted, because removing entries while a
  // directory_iterator is walking the folder makes it unspecified what it still returns.
  std::vector<fs::path> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
    entries.push_back(it->path());
  }
  // A failed increment sets the iterator to end and leaves the loop, so this check keeps a partial
  // listing from passing as a complete one.
  if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
  for (const auto& p : entries)
    if (auto r = files::remove_tree(p); !r) return r;
  return {};
}

}  // namespace

namespace journal {

std::expected<std::optional<std::string>, std::string> stage_and_validate(
    CreationScaffold& scaffold, const fs::path& workspace_stage, const fs::path& final_workspace,
    const fs::path& metadata_stage, const CreationIntent& intent,
    const std::optional<std::string>& model) {
  if (auto r = scaffold.prepare_creation(workspace_stage, final_workspace, metadata_stage, intent,
                                         model);
      !r)
    return std::unexpected(r.error());
  // The scaffold's output isn't taken on faith: its markers are compared with the intent before
  // anything is promoted.
  if (auto r = validate_markers(metadata_stage, intent); !r) return std::unexpected(r.error());
  std::optional<std::string> digest;
  if (intent.agent) {
    auto settings = agent_settings::read_optional(metadata_stage);
    if (!settings) return std::unexpected(settings.error());
    if (!*settings)
      return std::unexpected(std::string("invalid_creation_state: missing selected settings"));
    // Freshly staged settings must name the agent in the intent and be at generation 1; another
    // number means they aren't the first selection.
    if (!((*settings)->identity == intent.agent) || (*settings)->generation != 1)
      return std::unexpected(std::string("invalid_creation_state: initial selection differs"));
    auto d = agent_settings::launch_digest(**settings);
    if (!d) return std::unexpected(d.error());
    digest = std::move(*d);
  }
  // Only the metadata stage is synced here; prepare syncs the workspace stage itself before it
  // records the work as prepared.
  if (auto r = files::sync_tree(metadata_stage); !r) return std::unexpected(r.error());
  // Empty when the intent has no agent, which is a valid result and not a failure.
  return digest;
}

}  // namespace journal

std::expected<CreationTransaction, std::string> CreationTransaction::begin(
    const fs::path& workspace_root, const fs::path& metadata_root, CreationIntent intent,
    std::shared_ptr<CreationScaffold> scaffold) {
  auto paths = Paths::create(workspace_root, metadata_root, intent.request.name);
  if (!paths) return std::unexpected(paths.error());
  // Repeated here because validate_intent is skipped when a journal already exists.
  if (intent.request.provider || intent.request.api_key)
    return std::unexpected(std::string("invalid: credential-bearing creation is unsupported"));
  // The ID must be set before the fingerprint is taken and the intent is stored in the journal.
  if (!intent.request.creation_id) intent.request.creation_id = CreationId::generate();

  // This first pass runs without the reservation. It turns away hopeless requests before any
  // directory is created, but its answers may be out of date by the time the name is reserved, so
  // the checks are repeated below.
  if (auto r = paths->reject_case_sibling(); !r) return std::unexpected(r.error());
  auto existing = paths->load_journal();
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) {
    if (auto r = paths->reject_existing(); !r) return std::unexpected(r.error());
    if (auto r = validate_intent(intent); !r) return std::unexpected(r.error());
  }
  const fs::path silo_metadata = WorkspaceLayout::silo_metadata(metadata_root);
  if (auto r = files::ensure_directory(silo_metadata); !r) return std::unexpected(r.error());

  auto reservation = agent_settings::reserve_with_agent(paths->metadata, paths->metadata);
  if (!reservation) {
    // The busy case is recognised by text in the error message, so rewording "lifecycle_busy"
    // where it is produced would change what callers see here.
    if (reservation.error().find("lifecycle_busy") != std::string::npos)
      return std::unexpected(std::string("creation_in_progress: name is reserved"));
    return std::unexpected(reservation.error());
  }
  fault_point("begin.reserved");

  // From here on the name is reserved, and the journal is loaded afresh because another creation
  // may have written or finished one since the first look.
  if (auto r = paths->reject_case_sibling(); !r) return std::unexpected(r.error());
  existing = paths->load_journal();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // An existing journal can be continued only by the same request. Anything else is a conflict,
    // so two different requests never share one set of folders.
    if (journal::fingerprint(intent) != (*existing)->fingerprint)
      return std::unexpected(std::string("creation_conflict: creation ID or request differs"));
    // A finished creation is checked against what is on disk before being handed back; an
    // unfinished one is left for publish to continue.
    if ((*existing)->phase == Phase::Ready) {
      if (auto r = journal::validate_final(*paths, **existing, false); !r)
        return std::unexpected(r.error());
    }
    // The journal's stored intent is used from here, not the one passed in; the matching
    // fingerprint is what allows this.
    return CreationTransaction(std::move(**existing), std::move(*paths), std::move(*reservation),
                               std::move(scaffold));
  }

  if (auto r = paths->reject_existing(); !r) return std::unexpected(r.error());
  if (auto r = validate_intent(intent); !r) return std::unexpected(r.error());
  if (!intent.context.is_folder_only()) {
    auto agent = resolve_agent(intent.authority, intent.context, intent.request.agent);
    if (!agent) return std::unexpected(agent.error());
    if (!(*agent == intent.agent))
      return std::unexpected(std::string("invalid: resolved identity differs"));
  }
  // The journal's folder is created and its parent synced before the journal is written, so a
  // crash can't lose the folder entry that leads to it.
  if (auto r = files::ensure_directory(WorkspaceLayout::creations(metadata_root)); !r)
    return std::unexpected(r.error());
  if (auto r = files::sync_dir(silo_metadata); !r) return std::unexpected(r.error());

  Journal j;
  // Taken before the next line moves the intent away.
  j.fingerprint = journal::fingerprint(intent);
  j.intent = std::move(intent);
  j.stage_id = CreationId::generate().str();
  CreationTransaction tx(std::move(j), std::move(*paths), std::move(*reservation),
                         std::move(scaffold));
  fault_point("begin.before_journal");
  // No staging folder exists yet. The journal comes first so that whatever is created later can be
  // traced back to a recorded creation.
  if (auto r = tx.write_journal(); !r) return std::unexpected(r.error());
  fault_point("begin.after_journal");
  return tx;
}

std::expected<void, std::string> CreationTransaction::write_journal() {
  return files::write(paths_.journal, journal_);
}

std::expected<void, std::string> CreationTransaction::prepare(std::optional<std::string> model) {
  // Nothing may exist at the final paths yet: publish calls this only while prepared is false, and
  // promotion hasn't begun then.
  if (auto r = paths_.reject_existing(); !r) return r;
  // Stages are reused only if both identities were recorded. With just one or none, ownership
  // can't be shown, so a new stage ID gives new paths and folders left by the interrupted run are
  // not touched.
  const bool resume = journal_.workspace && journal_.metadata;
  if (!resume) {
    journal_.stage_id = CreationId::generate().str();
    journal_.workspace.reset();
    journal_.metadata.reset();
  }
  // The first model recorded wins, so a resumed run keeps the original choice even if the caller
  // now passes another.
  if (!journal_.model) journal_.model = std::move(model);
  // The stage ID must be on disk before the folders named after it are made.
  if (auto r = write_journal(); !r) return r;
  fault_point("prepare.stage_id_written");

  const fs::path ws_stage = Paths::stage(paths_.workspace, journal_);
  const fs::path md_stage = Paths::stage(paths_.metadata, journal_);
  const std::pair<const fs::path*, const std::optional<DirectoryIdentity>*> halves[] = {
      {&ws_stage, &journal_.workspace}, {&md_stage, &journal_.metadata}};
  for (const auto& [stage, recorded] : halves) {
    const fs::path parent = stage->parent_path();
    if (auto r = files::ensure_directory(parent); !r) return r;
    if (auto id = files::identity(parent); !id) return std::unexpected(id.error());
    if (resume) {
      // Ownership is checked before emptying, because the next step deletes the contents; a folder
      // that was swapped for another must not be wiped.
      if (auto r = journal::owned(*stage, *recorded); !r) return r;
      if (auto r = empty_directory(*stage); !r) return r;
    } else if (::mkdir(stage->c_str(), 0777) != 0) {
      return std::unexpected(base::files::os_error_text(errno));
    }
    if (auto r = files::sync_dir(parent); !r) return r;
  }
  fault_point("prepare.stages_created");
  auto ws_id = files::identity(ws_stage);
  if (!ws_id) return std::unexpected(ws_id.error());
  auto md_id = files::identity(md_stage);
  if (!md_id) return std::unexpected(md_id.error());
  // Recorded together and written before the scaffold runs. From this write on, an interrupted run
  // resumes in these same folders instead of starting new ones.
  journal_.workspace = *ws_id;
  journal_.metadata = *md_id;
  if (auto r = write_journal(); !r) return r;
  fault_point("prepare.identities_written");

  auto digest = journal::stage_and_validate(*scaffold_, ws_stage, paths_.workspace, md_stage,
                                            journal_.intent, journal_.model);
  if (!digest) return std::unexpected(digest.error());
  journal_.selection_digest = std::move(*digest);
  if (auto r = files::sync_tree(ws_stage); !r) return r;
  fault_point("prepare.staged");
  // Set only after both stages are synced, because a later run that reads it goes straight to
  // promote without rebuilding or checking the contents.
  journal_.prepared = true;
  if (auto r = write_journal(); !r) return r;
  fault_point("prepare.prepared_written");
  return {};
}

std::expected<void, std::string> CreationTransaction::promote() {
  // Checked once more because time has passed since begin, and a sibling differing only in case
  // may have appeared.
  if (auto r = paths_.reject_case_sibling(); !r) return r;
  std::optional<local_state::StoreLockGuard> store;
  // Only goose silos publish an agent record. The lock is taken before the folders move, so a busy
  // store fails with the stages still in place, and it is held until this function returns.
  if (journal_.intent.context.runtime == "goose") {
    auto g = local_state::lock_agent_store();
    if (!g) return std::unexpected(g.error());
    store.emplace(std::move(*g));
  }
  const std::pair<const fs::path*, const std::optional<DirectoryIdentity>*> halves[] = {
      {&paths_.workspace, &journal_.workspace}, {&paths_.metadata, &journal_.metadata}};
  // Each half can be repeated. After a crash between the two moves, the workspace is found at its
  // final path and matched with its recorded identity, while metadata is still moved from its
  // stage.
  for (const auto& [final_dir, recorded] : halves) {
    auto gone = files::absent(*final_dir);
    if (!gone) return std::unexpected(gone.error());
    if (*gone) {
      const fs::path stage = Paths::stage(*final_dir, journal_);
      // The stage must be the folder recorded in the journal, and the rename refuses an existing
      // target, so nothing that appeared in the meantime is overwritten.
      if (auto r = journal::owned(stage, *recorded); !r) return r;
      if (auto r = files::rename_no_replace(stage, *final_dir); !r) return r;
    } else if (auto r = journal::owned(*final_dir, *recorded); !r) {
      return r;
    }
    // Syncs the parent so the rename itself survives a crash; this also covers a folder moved by
    // an earlier run that stopped before its sync.
    if (auto r = files::sync_dir(final_dir->parent_path()); !r) return r;
    fault_point(final_dir == &paths_.workspace ? "promote.workspace_moved"
                                               : "promote.metadata_moved");
  }
  fs::path marker_dir = paths_.metadata;
  if (store) {
    auto published =
        local_state::publish_local_state_locked(paths_.workspace_root, paths_.metadata_root,
                                                paths_.name, paths_.metadata, std::nullopt, *store);
    if (!published) return std::unexpected(published.error());
    // Publishing takes the markers out of the metadata folder, so the check at the end has to look
    // in the agent's state directory instead.
    marker_dir = published->state_dir;
  }
  fault_point("promote.published_local");
  return journal::validate_markers(marker_dir, journal_.intent);
}

std::expected<CreationReceipt, std::string> CreationTransaction::publish(
    std::optional<std::string> model) {
  // Makes publish repeatable: a finished creation returns the receipt again and does no work.
  if (journal_.phase == Phase::Ready) return journal::receipt(journal_, CreationState::Ready);
  if (journal_.intent.agent) {
    // The catalogue may have changed since the intent was stored, so a resumed run confirms that
    // the agent's recipe can still be found.
    if (auto r = agent_settings::catalogue_recipe(*journal_.intent.agent); !r)
      return std::unexpected(r.error());
  }
  // A run that stopped after preparing skips straight to promote, and the model passed in is then
  // not used.
  if (!journal_.prepared) {
    if (auto r = prepare(std::move(model)); !r) return std::unexpected(r.error());
  }
  if (auto r = promote(); !r) return std::unexpected(r.error());
  if (auto r = journal::validate_final(paths_, journal_, true); !r)
    return std::unexpected(r.error());
  journal_.phase = Phase::Ready;
  fault_point("publish.before_ready");
  // Written last. A crash before this leaves the phase short of Ready, and the next run repeats
  // promote, which accepts folders already moved.
  if (auto r = write_journal(); !r) return std::unexpected(r.error());
  fault_point("publish.after_ready");
  return journal::receipt(journal_, CreationState::Ready);
}

}  // namespace taluvo::core::silo_creation
