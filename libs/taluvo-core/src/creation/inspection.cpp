/*
 * Answers questions about a silo's creation from its journal and directories, without changing the
 * journal. A name with no journal counts as ready, because there is nothing to verify, while a
 * journal still in the Preparing phase is an error for the ensure functions. inspect_creation also
 * probes the settings lock to tell a running creation from one that stopped halfway. replay_intent
 * compares a repeated request with the stored one by fingerprint.
 */
#include "taluvo/core/creation/inspection.hpp"

#include <algorithm>

#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/workspace_layout.hpp"
#include "taluvo/core/settings/settings_lock.hpp"

namespace taluvo::core::silo_creation::journal {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIncomplete = "creation_incomplete: creation has not been published";

// The journal when the name may have one; none when the creation left no journal.
std::expected<std::optional<std::pair<Paths, Journal>>, std::string> published_journal(
    const fs::path& w, const fs::path& m, std::string_view name) {
  if (!validate_silo_name(name)) return std::unexpected(std::string("invalid: invalid silo name"));
  // The usual case of no journal returns before Paths::create, so problems with the parent
  // directories are not reported for such names.
  auto gone = files::absent(WorkspaceLayout::creation_journal(m, name));
  if (!gone) return std::unexpected(gone.error());
  if (*gone) return std::nullopt;
  auto paths = Paths::create(w, m, name);
  if (!paths) return std::unexpected(paths.error());
  auto j = paths->load_journal();
  if (!j) return std::unexpected(j.error());
  // The journal can vanish between the absent check and the load; that is treated like never
  // having had one.
  if (!*j) return std::nullopt;
  if ((*j)->phase == Phase::Preparing) return std::unexpected(std::string(kIncomplete));
  return std::optional<std::pair<Paths, Journal>>(std::in_place, std::move(*paths), std::move(**j));
}

}  // namespace

// Uses the lenient form of validate_final: both directories must exist and any selected agent
// settings must be readable, but directory identities are not compared with the journal.
std::expected<void, std::string> ensure_ready(const fs::path& w, const fs::path& m,
                                              std::string_view name) {
  auto found = published_journal(w, m, name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  return validate_final((*found)->first, (*found)->second, false);
}

// Weaker than ensure_ready: it stops at the two directories and does not look at runtime or
// settings.
std::expected<void, std::string> ensure_published(const fs::path& w, const fs::path& m,
                                                  std::string_view name) {
  auto found = published_journal(w, m, name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  if (auto r = present_directory((*found)->first.workspace); !r) return r;
  return present_directory((*found)->first.metadata);
}

bool creation_in_progress(const fs::path& w, const fs::path& m, std::string_view name) {
  if (!is_valid_silo_name(name)) return false;
  auto paths = Paths::create(w, m, name);
  if (!paths) return false;
  auto j = paths->load_journal();
  // An unreadable or inconsistent journal also gives false, so false means "not known to be in
  // progress" and does not prove that the creation finished.
  return j && *j && (*j)->phase == Phase::Preparing;
}

std::expected<IssueList, std::string> creation_issues(const fs::path& w, const fs::path& m) {
  const fs::path dir = WorkspaceLayout::creations(m);
  auto gone = files::absent(dir);
  if (!gone) return std::unexpected(gone.error());
  if (*gone) return IssueList{};
  if (auto id = files::identity(dir); !id) return std::unexpected(id.error());
  IssueList issues;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
    // The file name carries the silo name: "alpha.json" is checked as "alpha". Other files in the
    // directory are skipped.
    const std::string entry = it->path().filename().native();
    // Names that are not UTF-8 fail the silo name check inside ensure_ready.
    if (entry.size() < 5 || !entry.ends_with(".json")) continue;
    std::string silo = entry.substr(0, entry.size() - 5);
    // A failing silo becomes an entry in the list and the scan goes on; only trouble with the
    // directory itself fails the whole call.
    if (auto r = ensure_ready(w, m, silo); !r) issues.emplace_back(std::move(silo), r.error());
  }
  if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
  // Directory order is unspecified, so sorting gives callers a stable list.
  std::sort(issues.begin(), issues.end());
  return issues;
}

// Reports the state of one creation to the holder of its ID. The name and journal are checked both
// before and after the lock probe, because a creation may start, advance or finish in between, and
// the receipt is built from the second reading.
std::expected<CreationReceipt, std::string> inspect_creation(const fs::path& w, const fs::path& m,
                                                             std::string_view name,
                                                             const CreationId& creation_id) {
  auto paths = Paths::create(w, m, name);
  if (!paths) return std::unexpected(paths.error());
  if (auto r = paths->reject_case_sibling(); !r) return std::unexpected(r.error());
  auto j = paths->load_journal();
  if (!j) return std::unexpected(j.error());
  if (!*j) {
    if (auto r = paths->reject_existing(); !r) return std::unexpected(r.error());
  }
  bool busy = false;
  auto probe = agent_settings::lock_settings(paths->metadata, false);
  if (!probe) {
    // A busy lock is an expected answer and is remembered; any other lock error ends the
    // inspection.
    if (probe.error().find("lifecycle_busy") == std::string::npos)
      return std::unexpected("invalid_creation_state: " + probe.error());
    busy = true;
  }
  if (auto r = paths->reject_case_sibling(); !r) return std::unexpected(r.error());
  j = paths->load_journal();
  if (!j) return std::unexpected(j.error());
  if (!*j) {
    if (auto r = paths->reject_existing(); !r) return std::unexpected(r.error());
    // With no journal and no directories the lock decides: held means a creation has begun but not
    // yet written its journal, free means Absent.
    return CreationReceipt{
        paths->name,  creation_id,  busy ? CreationState::InProgress : CreationState::Absent,
        std::nullopt, std::nullopt, std::nullopt};
  }
  const Journal& journal = **j;
  // A matching name is not enough. The caller must present the recorded creation ID before
  // learning the state.
  if (!journal.intent.request.creation_id || !(*journal.intent.request.creation_id == creation_id))
    return std::unexpected(std::string("creation_conflict: another creation owns this name"));
  if (journal.phase == Phase::Ready) {
    if (auto r = validate_final(*paths, journal, false); !r) return std::unexpected(r.error());
    return receipt(journal, CreationState::Ready);
  }
  // An unfinished creation may have neither, one or both directories in place, so a missing one is
  // accepted. One that exists must have the recorded identity; if the journal recorded none, owned
  // refuses it.
  const std::pair<const fs::path*, const std::optional<DirectoryIdentity>*> halves[] = {
      {&paths->workspace, &journal.workspace}, {&paths->metadata, &journal.metadata}};
  for (const auto& [dir, recorded] : halves) {
    auto gone = files::absent(*dir);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) {
      if (auto r = owned(*dir, *recorded); !r) return std::unexpected(r.error());
    }
  }
  return receipt(journal, busy ? CreationState::InProgress : CreationState::Incomplete);
}

// Returns the stored intent when the request repeats an earlier one, or nullopt when the name is
// still free for a new creation.
std::expected<std::optional<CreationIntent>, std::string> replay_intent(
    const fs::path& w, const fs::path& m, SiloCreateRequest request, CreationAuthority authority,
    std::optional<GoogleWorkspaceOptIn> google_workspace, std::vector<std::string> grants) {
  auto paths = Paths::create(w, m, request.name);
  if (!paths) return std::unexpected(paths.error());
  if (auto r = paths->reject_case_sibling(); !r) return std::unexpected(r.error());
  auto j = paths->load_journal();
  if (!j) return std::unexpected(j.error());
  if (!*j) {
    if (auto r = paths->reject_existing(); !r) return std::unexpected(r.error());
    return std::nullopt;
  }
  // Context and agent are copied from the journal because the caller has no values for them here.
  // The fingerprint leaves both out, so the comparison rests on request, authority, Google
  // Workspace option and grants.
  CreationIntent candidate{std::move(request),          authority,
                           (*j)->intent.context,        (*j)->intent.agent,
                           std::move(google_workspace), std::move(grants)};
  if (fingerprint(candidate) != (*j)->fingerprint)
    return std::unexpected(std::string("creation_conflict: creation ID or request differs"));
  // The stored intent is returned rather than the candidate, so a replay keeps the context and
  // agent resolved the first time.
  return std::optional<CreationIntent>(std::move((*j)->intent));
}

}  // namespace taluvo::core::silo_creation::journal
