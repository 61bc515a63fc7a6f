/*
 * Attaches a local agent to a workspace folder that already exists. The state is first scaffolded
 * and validated in temporary stage directories, then handed to a publish step while the metadata
 * reservation is held. join_local supplies that step, which takes the agent store lock, publishes
 * and checks the result. The preconditions in check_join are tested again after each long or
 * blocking stage, and guard objects remove the stages on every way out.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/creation/local_state.hpp"
#include "taluvo/core/creation/transaction.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/settings_lock.hpp"

namespace taluvo::core::silo_creation::local_state {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "taluvo_core::silo_creation::local_state";

std::string random_letters() {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<std::uint8_t, 6> bytes{};
  base::crypto::fill_random(bytes);
  std::string out;
  // Each byte picks one of 62 characters by remainder: a byte of 200 gives index 14, the letter
  // "o". Collisions are handled by the retry in make_stage.
  for (auto b : bytes) out += alphabet[b % alphabet.size()];
  return out;
}

// Deletes the settings lock file the scaffold made for the metadata stage.
class StageReservationCleanup {
 public:
  explicit StageReservationCleanup(fs::path p) : path_(std::move(p)) {}
  StageReservationCleanup(const StageReservationCleanup&) = delete;
  StageReservationCleanup& operator=(const StageReservationCleanup&) = delete;
  ~StageReservationCleanup() {
    // ENOENT is not worth a warning, because the scaffold may have failed before any lock file was
    // made.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      base::log::warn(kTarget, "could not remove staged reservation {}: {}", path_.string(),
                      base::files::os_error_text(errno));
  }

 private:
  fs::path path_;
};

// Removes a stage directory on every way out; removal errors are ignored.
class StageRemoval {
 public:
  StageRemoval() = default;
  StageRemoval(const StageRemoval&) = delete;
  StageRemoval& operator=(const StageRemoval&) = delete;
  void arm(fs::path p) { path_ = std::move(p); }
  ~StageRemoval() {
    // An unarmed guard has an empty path and does nothing, so it can be declared before its stage
    // exists.
    if (!path_.empty()) (void)files::remove_tree(path_);
  }

 private:
  fs::path path_;
};

std::expected<fs::path, std::string> make_stage(const fs::path& parent, std::string_view suffix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path p = parent / (".attaching-" + random_letters() + std::string(suffix));
    // mkdir fails on an existing name, so success proves that this call made the directory and may
    // later delete it. Only a name clash is retried, up to 16 times; other errors return at once.
    if (::mkdir(p.c_str(), 0777) == 0) return p;
    if (errno != EEXIST) return std::unexpected(base::files::os_error_text(errno));
  }
  return std::unexpected(base::files::os_error_text(EEXIST));
}

}  // namespace

// Turns a busy lock into a conflict the caller can understand and passes any other text through
// unchanged.
std::string reservation_error(std::string text) {
  if (text.find("lifecycle_busy") != std::string::npos)
    return "creation_conflict: name is reserved";
  return text;
}

std::expected<Paths, std::string> attachment_paths(const fs::path& w, const fs::path& m,
                                                   std::string_view silo) {
  if (auto v = validate_silo_name(silo); !v)
    return std::unexpected("invalid: " + v.error().to_string());
  // Paths::create checks only that the name is valid, so reserved names have to be refused here.
  if (is_reserved_silo_name(silo))
    return std::unexpected(std::string("invalid: reserved silo name"));
  return Paths::create(w, m, silo);
}

// Tests whether a folder can take a local agent: the workspace must be a real directory, metadata
// may be missing but must otherwise be a directory, no runtime may be attached, and no creation
// may be preparing. It changes nothing on disk, so it can be repeated freely.
std::expected<void, std::string> check_join(const Paths& paths, const fs::path& m,
                                            std::string_view silo) {
  auto gone = files::absent(paths.workspace);
  if (!gone) return std::unexpected(gone.error());
  if (*gone) return std::unexpected(std::string("not_found: Folder does not exist"));
  if (auto id = files::identity(paths.workspace); !id) return std::unexpected(id.error());
  if (auto r = paths.reject_case_sibling(); !r) return r;
  auto md_gone = files::absent(paths.metadata);
  if (!md_gone) return std::unexpected(md_gone.error());
  if (!*md_gone) {
    if (auto id = files::identity(paths.metadata); !id) return std::unexpected(id.error());
  }
  auto runtime = resolve_folder_runtime(m, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  // The Folder alternative stands for a folder without a runtime of its own; any other means an
  // agent is already attached.
  if (!std::holds_alternative<FolderRuntime::Folder>(runtime->value))
    return std::unexpected(std::string("runtime_exists: Folder already has a Local agent"));
  auto preparing = journal::is_preparing(paths);
  if (!preparing) return std::unexpected(preparing.error());
  if (*preparing)
    return std::unexpected(std::string("creation_conflict: creation is still preparing"));
  return {};
}

// Runs the scaffold into fresh stages and calls publish with the metadata stage. The reservation
// is declared before the stage guards, so it is destroyed after them and the stages are gone
// before the name is released.
std::expected<Published, std::string> with_join_stage(const fs::path& w, const fs::path& m,
                                                      const CreationIntent& intent,
                                                      const std::optional<std::string>& model,
                                                      CreationScaffold& scaffold,
                                                      const PublishStep& publish) {
  const std::string& name = intent.request.name;
  auto paths = attachment_paths(w, m, name);
  if (!paths) return std::unexpected(paths.error());
  if (intent.authority == CreationAuthority::Legacy || intent.request.agent)
    return std::unexpected(std::string("invalid: runtime attachment requires operator defaults"));
  if (auto r = validate_intent(intent); !r) return std::unexpected(r.error());
  auto agent = resolve_agent(CreationAuthority::Operator, intent.context, std::nullopt);
  if (!agent) return std::unexpected(agent.error());
  // The agent is resolved afresh and must equal the one in the intent, so an intent prepared under
  // different defaults is refused before anything is written.
  if (!(*agent == intent.agent))
    return std::unexpected(std::string("invalid: resolved identity differs"));
  // This first check rejects hopeless requests before any directory or reservation is made.
  if (auto r = check_join(*paths, m, name); !r) return std::unexpected(r.error());
  const fs::path parent = paths->metadata.parent_path();
  if (parent.empty()) return std::unexpected(std::string("missing metadata parent"));
  if (auto r = files::ensure_directory(parent); !r) return std::unexpected(r.error());
  auto reservation = agent_settings::reserve_with_agent(paths->metadata, paths->metadata);
  if (!reservation) return std::unexpected(reservation_error(reservation.error()));
  // Another process may have changed the folder before the reservation was obtained, so the
  // earlier answer cannot be relied on.
  if (auto r = check_join(*paths, m, name); !r) return std::unexpected(r.error());
  // Identities are noted under the reservation, so the check after staging can tell the same
  // folder from a replacement with the same path.
  auto folder_id = files::identity(paths->workspace);
  if (!folder_id) return std::unexpected(folder_id.error());
  auto md_gone = files::absent(paths->metadata);
  if (!md_gone) return std::unexpected(md_gone.error());
  std::optional<DirectoryIdentity> md_id;
  if (!*md_gone) {
    auto id = files::identity(paths->metadata);
    if (!id) return std::unexpected(id.error());
    md_id = *id;
  }
  // Declared in reverse of the order they must run on the way out.
  StageRemoval ws_removal, md_removal;
  auto ws_stage = make_stage(parent, "-ws");
  if (!ws_stage) return std::unexpected(ws_stage.error());
  // Each guard is armed as soon as its stage exists. If making the second stage fails, the first
  // is still removed.
  ws_removal.arm(*ws_stage);
  auto md_stage = make_stage(parent, "-meta");
  if (!md_stage) return std::unexpected(md_stage.error());
  md_removal.arm(*md_stage);
  // The lock file sits beside the stages in the parent directory, so removing the stage tree would
  // not delete it.
  StageReservationCleanup cleanup(parent / ".agent-settings-locks" / md_stage->filename());

  auto staged =
      journal::stage_and_validate(scaffold, *ws_stage, paths->workspace, *md_stage, intent, model);
  if (!staged) return std::unexpected(staged.error());
  // The scaffold may run for a while, so the preconditions and the identities are compared once
  // more just before publishing.
  if (auto r = check_join(*paths, m, name); !r) return std::unexpected(r.error());
  auto folder_now = files::identity(paths->workspace);
  if (!folder_now || !(*folder_now == *folder_id))
    return std::unexpected(std::string("creation_conflict: Folder ownership changed"));
  // If metadata was absent earlier there is no identity to compare; check_join has then only made
  // sure that whatever exists now is a directory.
  if (md_id) {
    auto md_now = files::identity(paths->metadata);
    if (!md_now || !(*md_now == *md_id))
      return std::unexpected(std::string("creation_conflict: metadata ownership changed"));
  }
  // Created only after staging has succeeded, so a failed scaffold leaves no empty metadata
  // directory behind.
  if (auto r = files::ensure_directory(paths->metadata); !r) return std::unexpected(r.error());
  // The stage is deleted when this function returns, so publish must have taken what it needs by
  // then.
  return publish(*md_stage);
}

std::expected<Published, std::string> join_local(const fs::path& w, const fs::path& m,
                                                 std::string_view silo,
                                                 const std::optional<std::string>& agent_name,
                                                 CreationIntent intent,
                                                 std::optional<std::string> model,
                                                 CreationScaffold& scaffold) {
  // The name is passed both on its own and inside the intent; a mismatch would stage for one silo
  // and publish into another.
  if (silo != intent.request.name || intent.context.runtime != "goose")
    return std::unexpected(
        std::string("invalid: Local join requires a matching Folder and Goose runtime"));
  if (agent_name) {
    // Checked before with_join_stage, so a bad agent name costs no reservation or scaffold run.
    if (auto v = validate_name(*agent_name); !v) return std::unexpected("invalid: " + v.error());
  }
  // Captures by reference are fine because with_join_stage calls the step before it returns. The
  // agent store lock is taken inside the reservation, and code that needs both must keep that
  // order to avoid a deadlock.
  PublishStep step = [&](const fs::path& stage) -> std::expected<Published, std::string> {
    auto lock = lock_agent_store();
    if (!lock) return std::unexpected(lock.error());
    auto published = publish_local_state_locked(w, m, silo, stage, agent_name, *lock);
    if (!published) return std::unexpected(published.error());
    // The markers are read back from the published directory while the store lock is still held.
    if (auto r = journal::validate_markers(published->state_dir, intent); !r)
      return std::unexpected(r.error());
    return published;
  };
  return with_join_stage(w, m, intent, model, scaffold, step);
}

}  // namespace taluvo::core::silo_creation::local_state
