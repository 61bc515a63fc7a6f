/*
 * Guards and writes a silo's agent settings and sandbox policy. lock_settings takes a non-blocking
 * flock on a per-silo file kept beside the metadata directory and hands the descriptor to a
 * SettingsReservation, whose commit methods do the writing. Each write follows the same path:
 * compare the revision with the one the caller saw, prepare a temporary file, compare again, then
 * rename it over the old one. A failure before the rename leaves the old file in place, while one
 * after it is reported as commit_outcome_unknown, so the caller must reload before retrying.
 */
#include "taluvo/core/settings/settings_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "detail.hpp"

namespace taluvo::core::agent_settings {

namespace fs = std::filesystem;
using namespace settings_detail;
using base::json::Value;

template <class T>
using Result = std::expected<T, std::string>;

namespace {

constexpr std::string_view kLockDir = ".agent-settings-locks";

// Absent paths pass, so this can run before the directories are made. A relative path of one
// component has an empty parent, which is skipped.
Result<void> check_dir_and_parent(const fs::path& dir) {
  for (const fs::path& p : {dir, dir.parent_path()}) {
    if (p.empty()) continue;
    auto st = lstat_path(p);
    if (st.absent()) continue;
    if (!st.exists()) return std::unexpected(base::files::os_error_text(st.err));
    if (!S_ISDIR(st.st.st_mode))
      return std::unexpected(std::string("metadata path is not a directory"));
  }
  return {};
}

// A rename changes the directory rather than the file, so the directory itself needs an fsync for
// the new name to survive a crash.
Result<void> sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::files::os_error_text(errno));
  base::UniqueFd guard(fd);
  // The error text is built before guard closes the descriptor, since closing could overwrite
  // errno.
  if (::fsync(fd) != 0) return std::unexpected(base::files::os_error_text(errno));
  return {};
}

// Owns a temporary file and unlinks it on destruction, so every early return after create_temp
// cleans up. Call release once the file has been renamed.
struct TempFile {
  fs::path path;
  base::UniqueFd fd;
  TempFile(fs::path p, base::UniqueFd f) : path(std::move(p)), fd(std::move(f)) {}
  // The moved-from path is cleared explicitly, because a moved-from path has no guaranteed value
  // and the old object's destructor would otherwise unlink the file.
  TempFile(TempFile&& o) noexcept : path(std::move(o.path)), fd(std::move(o.fd)) { o.path.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd.reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
  void release() { path.clear(); }
};

// O_EXCL makes claiming a name atomic: an existing name fails with EEXIST and another random
// suffix is tried. Other errors end the loop at once, and 64 collisions in a row are reported as
// EEXIST.
Result<TempFile> create_temp(const fs::path& dir, std::string_view prefix) {
  for (int i = 0; i < 64; ++i) {
    fs::path p = dir / (std::string(prefix) + random_alnum6());
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Result<TempFile>(std::in_place, p, base::UniqueFd(fd));
    if (errno != EEXIST) return std::unexpected(base::files::os_error_text(errno));
  }
  return std::unexpected(base::files::os_error_text(EEXIST));
}

// Syncs the contents before the caller renames the file, so that the final name does not end up
// pointing at data that has not reached the disk.
Result<void> write_all_and_sync(int fd, std::string_view bytes) {
  if (auto w = base::files::write_all(fd, bytes, {}); !w)
    return std::unexpected(base::files::os_error_text(w.error().error_number));
  if (::fsync(fd) != 0) return std::unexpected(base::files::os_error_text(errno));
  return {};
}

Result<SettingsEnvelope> snapshot_commit(const fs::path& dir, const SettingsUpdate& update,
                                         const std::map<std::string, std::string>& defaults) {
  // The revision is taken before the contents are read. A write landing between the two is then
  // caught by the second comparison in before_rename.
  auto rev = revision(dir);
  if (!rev) return std::unexpected(rev.error());
  if (*rev != update.expected_revision)
    return std::unexpected(std::string("conflict: stale_revision"));
  auto env = read(dir);
  if (!env) return std::unexpected(env.error());
  // try_emplace fills in missing routes only; a model already stored for a route wins over the
  // default.
  for (const auto& [route, model] : defaults) env->default_models.try_emplace(route, model);
  if (auto r = apply_identity(*env, update.identity_action); !r) return std::unexpected(r.error());
  // The overrides are replaced as a whole, so the update must carry the complete set and not just
  // the changed entries.
  env->overrides = update.overrides;
  // Refused at the maximum, because adding one would wrap the counter to 0 and make a newer
  // snapshot look older.
  if (env->generation == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string("settings generation exhausted"));
  env->generation += 1;
  // The resolved result is thrown away; this only proves that the new settings resolve before
  // anything is written.
  if (auto r = resolve(*env); !r) return std::unexpected(r.error());
  auto text = base::json::try_write(*env);
  if (!text) return std::unexpected(text.error().message);
  if (text->size() > kSettingsLimit)
    return std::unexpected(std::string("settings snapshot exceeds 256 KiB"));
  base::files::AtomicWriteOptions o;
  o.mode = 0600;
  o.make_temp_name = [] { return ".agent-selection." + random_alnum6(); };
  // Another writer may have committed while this one wrote: check again just before the rename.
  std::optional<std::string> refused;
  o.before_rename = [&]() -> base::files::FileResult<void> {
    auto again = revision(dir);
    if (!again)
      refused = again.error();
    else if (*again != update.expected_revision)
      refused = "conflict: stale_revision";
    // The FileError is an empty marker that stops the write. The actual reason travels in refused.
    if (refused) return std::unexpected(base::files::FileError{});
    return {};
  };
  std::optional<base::files::WriteStage> reached;
  // Remembers the last stage reported, which tells the error handling below how far a failed write
  // got.
  o.stage_hook = [&](base::files::WriteStage stage) { reached = stage; };
  auto w = base::files::write_file_atomic(dir / "agent-selection.json", *text, o);
  if (w) return std::move(*env);
  // Tested before the stage, since the error from before_rename carries no useful number and would
  // hide the conflict.
  if (refused) return std::unexpected(*refused);
  const std::string why = base::files::os_error_text(w.error().error_number);
  if (reached == base::files::WriteStage::FileSynced)
    return std::unexpected("failed to persist temporary file: " + why);
  // The new file already has its final name but a later step failed, so neither success nor
  // failure can be promised.
  if (reached == base::files::WriteStage::Renamed)
    return std::unexpected("commit_outcome_unknown: " + why);
  return std::unexpected(why);
}

}  // namespace

// Has three outcomes: an error, a held lock, or an empty optional when create is false and the
// lock folder or file does not exist. For metadata at silos/alpha the lock file is
// silos/.agent-settings-locks/alpha.
Result<std::optional<SettingsReservation>> lock_settings(const fs::path& meta, bool create) {
  if (auto c = check_dir_and_parent(meta); !c) return std::unexpected(c.error());
  auto st = lstat_path(meta);
  if (!st.exists() && !st.absent()) return std::unexpected(base::files::os_error_text(st.err));
  if (st.exists() && !S_ISDIR(st.st.st_mode))
    return std::unexpected(std::string("metadata is not a directory"));
  if (!meta.has_parent_path()) return std::unexpected(std::string("metadata has no parent"));
  const fs::path lock_dir = meta.parent_path() / std::string(kLockDir);
  if (create) {
    std::error_code ec;
    fs::create_directories(lock_dir, ec);
    if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
  }
  auto ls = lstat_path(lock_dir);
  if (!ls.exists()) {
    if (ls.absent() && !create) return std::optional<SettingsReservation>{};
    return std::unexpected(base::files::os_error_text(ls.err));
  }
  if (!S_ISDIR(ls.st.st_mode))
    return std::unexpected(std::string("lock directory is not a directory"));
  // A path ending in a slash has an empty filename. Together with "." and ".." it is refused,
  // because it would not name a file of its own inside the lock folder.
  const auto name = meta.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(std::string("metadata has no silo name"));
  const fs::path lock_file = lock_dir / name;
  // O_NOFOLLOW refuses a symbolic link as the lock file, and O_NONBLOCK keeps the open from
  // waiting on a special file, which the regular-file check below rejects.
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(lock_file.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == ENOENT && !create) return std::optional<SettingsReservation>{};
    return std::unexpected(base::files::os_error_text(errno));
  }
  base::UniqueFd guard(fd);
  auto fst = fstat_fd(fd);
  if (!fst) return std::unexpected(base::files::os_error_text(fst.error()));
  if (!S_ISREG(fst->st_mode))
    return std::unexpected(std::string("settings lock is not a regular file"));
  // flock belongs to the open file description: a second open of the same file in this process
  // conflicts like another process would.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(std::string("conflict: lifecycle_busy"));
  return std::optional<SettingsReservation>(SettingsReservation(meta, meta, std::move(guard)));
}

// The lock is keyed by the metadata directory even when the settings live elsewhere, so writers
// that share settings but not metadata do not exclude each other through it.
Result<SettingsReservation> reserve_with_agent(const fs::path& meta,
                                               const std::optional<fs::path>& settings) {
  if (settings)
    if (auto c = check_dir_and_parent(*settings); !c) return std::unexpected(c.error());
  auto r = lock_settings(meta, true);
  if (!r) return std::unexpected(r.error());
  // With create set, lock_settings does not return an empty optional; the test keeps the
  // dereference below valid if that changes.
  if (!*r) return std::unexpected(std::string("missing settings lock"));
  SettingsReservation res = std::move(**r);
  // Assigned even when empty. Commits of agent settings then fail with an error, while
  // commit_sandbox still runs with the metadata directory.
  res.settings_dir_ = settings;
  return res;
}

Result<SettingsEnvelope> SettingsReservation::commit(const SettingsUpdate& update) const {
  return commit_with_defaults(update, {});
}

Result<SettingsEnvelope> SettingsReservation::commit_with_defaults(
    const SettingsUpdate& update, const std::map<std::string, std::string>& defaults) const {
  if (!settings_dir_) return std::unexpected(std::string("no agent settings directory"));
  return snapshot_commit(*settings_dir_, update, defaults);
}

Result<sandbox_settings::SandboxState> SettingsReservation::commit_sandbox(
    const sandbox_settings::SandboxUpdate& update) const {
  auto state = sandbox_settings::read_with_agent(metadata_dir_, settings_dir_);
  if (!state) return std::unexpected(state.error());
  if (state->revision != update.expected_revision)
    return std::unexpected(std::string("conflict: stale_revision"));
  // An unchanged posture returns early without touching the disk, so the revision stays as the
  // caller knows it.
  if (state->posture == update.desired) return state;
  // The temporary lives in the lock folder beside the metadata directories: creating it inside
  // the metadata directory would change that folder's modification time, which the sandbox
  // revision covers, and every real change would then fail as stale.
  const fs::path lock_dir = metadata_dir_.parent_path() / std::string(kLockDir);
  // For metadata alpha the name is ".alpha.sandbox-posture." plus a random suffix.
  auto tmp = create_temp(lock_dir, "." + metadata_dir_.filename().string() + ".sandbox-posture.");
  if (!tmp) return std::unexpected(std::string("cannot create sandbox temporary"));
  // The mode given to open is reduced by the umask; fchmod sets exactly 0600.
  if (::fchmod(tmp->fd.get(), 0600) != 0)
    return std::unexpected(std::string("cannot protect sandbox temporary"));
  const std::string body = std::string(sandbox_settings::posture_word(update.desired)) + "\n";
  if (auto w = write_all_and_sync(tmp->fd.get(), body); !w)
    return std::unexpected(std::string("cannot write sandbox policy"));
  tmp->fd.reset();
  // Narrows the window in which a change by another writer would be overwritten to the moment
  // between this read and the rename.
  auto again = sandbox_settings::read_with_agent(metadata_dir_, settings_dir_);
  if (!again) return std::unexpected(again.error());
  if (again->revision != update.expected_revision)
    return std::unexpected(std::string("conflict: stale_revision"));
  if (::rename(tmp->path.c_str(), (metadata_dir_ / "sandbox-posture").c_str()) != 0)
    return std::unexpected(std::string("cannot commit sandbox policy"));
  // The temporary name no longer belongs to this file after the rename, so the destructor must not
  // unlink it.
  tmp->release();
  if (!sync_dir(metadata_dir_))
    return std::unexpected(std::string("commit_outcome_unknown: reload Sandbox"));
  // Read back so that the caller gets the new revision, which its next update has to quote.
  auto after = sandbox_settings::read_with_agent(metadata_dir_, settings_dir_);
  if (!after) return std::unexpected(std::string("commit_outcome_unknown: reload Sandbox"));
  return after;
}

// One-shot form for settings stored in the metadata directory itself; the lock lasts until r is
// destroyed on return.
Result<SettingsEnvelope> commit(const fs::path& meta, const SettingsUpdate& update) {
  auto r = reserve_with_agent(meta, meta);
  if (!r) return std::unexpected(r.error());
  return r->commit(update);
}

// Actions other than SelectIdentity leave the envelope alone. On an error e may already be partly
// changed, so callers must discard it, as snapshot_commit does with its own copy.
Result<void> apply_identity(SettingsEnvelope& e, const IdentityAction& action) {
  const auto* select = std::get_if<SelectIdentity>(&action);
  if (!select) return {};
  auto recipe = catalogue_recipe(select->identity);
  if (!recipe) return std::unexpected(recipe.error());
  if (e.config_profile != "taluvo")
    return std::unexpected(std::string("invalid: incompatible_profile"));
  e.identity = select->identity;
  e.recipe_json = std::string(*recipe);
  if (!e.profile_overlay.is_object())
    return std::unexpected(std::string("invalid profile overlay"));
  Value& ov = e.profile_overlay;
  ov["enable_scheduler"] = true;
  // Other extensions are kept. The contains test comes first because operator[] would insert a
  // null for a missing key.
  Value ext = ov.contains("extensions") && ov["extensions"].is_object() ? ov["extensions"]
                                                                        : Value::object();
  ext["code_execution"] = Value{{"enabled", false}};
  ov["extensions"] = std::move(ext);
  Value b = ov.contains("builtins") ? ov["builtins"] : Value::object();
  auto builtins = base::json::read_value<goose_config::BuiltinsOverlay>(b);
  if (!builtins) return std::unexpected(builtins.error().to_string());
  // Moves code_execution from add to remove and lists it there once: add [x, code_execution] and
  // remove [] become [x] and [code_execution]. Selecting an identity again changes nothing
  // further.
  std::erase(builtins->add, "code_execution");
  if (std::find(builtins->remove.begin(), builtins->remove.end(), "code_execution") ==
      builtins->remove.end())
    builtins->remove.push_back("code_execution");
  ov["builtins"] = Value{{"add", builtins->add}, {"remove", builtins->remove}};
  return {};
}

}  // namespace taluvo::core::agent_settings
