// The reserved system silo: moving it out of the data directory, and the files it must have.

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/proc.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/process_manager/scaffold.hpp"

namespace taluvo::process_manager {

namespace skill_assets {
// A const at namespace scope is local to its file by default; extern gives these external linkage
// so that they can be defined elsewhere.
extern const std::string_view SKILL;
extern const std::string_view call;
}  // namespace skill_assets

namespace fs = std::filesystem;
namespace log = base::log;

namespace {

constexpr std::string_view TARGET = "process_manager::system_agent";

// Gives the message with its number, for example "Permission denied (os error 13)" for EACCES on
// Linux.
std::string errno_text(int e) {
  return fmt::format("{} (os error {})", std::strerror(e), e);
}
std::string ec_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}
std::string shown(const fs::path& p) {
  return p.string();
}

// Uses lstat, so a dangling symlink counts as existing. Any lstat failure reads as absent.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A file that is already gone counts as success, while a non-empty directory in its place is an
// error, because fs::remove does not descend.
std::expected<void, std::string> remove_stale_lock(const fs::path& lock) {
  std::error_code ec;
  fs::remove(lock, ec);
  if (ec) return std::unexpected(ec_text(ec));
  return {};
}

// Compares resolved paths component by component, so /d/system2 is not under /d/system, while a
// path is under itself. weakly_canonical copes with parts that do not exist, and on error the path
// is used as given.
bool under(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  auto a = fs::weakly_canonical(inner, ec);
  if (ec) a = inner;
  auto b = fs::weakly_canonical(outer, ec);
  if (ec) b = outer;
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai)
    if (ai == a.end() || *ai != *bi) return false;
  return true;
}

// Decides whether the old directory may be moved. Success means no lock is left; every doubtful
// case, such as an unreadable lock or a live process that cannot be identified, is an error that
// stops the migration with the lock still in place.
SandboxResult<void> clear_lock(const fs::path& legacy) {
  const fs::path lock = legacy / ".lock";
  if (!exists_no_follow(lock)) return {};
  auto text = base::files::read_file(lock);
  if (!text)
    return std::unexpected(SandboxError::io(
        fmt::format("Cannot read lock file {}: {}. Migration aborted (fail closed).", shown(lock),
                    text.error().message())));
  std::string_view first(*text);
  // Only the first line is taken as the PID; without a newline find returns npos and substr keeps
  // the whole text.
  first = first.substr(0, first.find('\n'));
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.front())))
    first.remove_prefix(1);
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.back())))
    first.remove_suffix(1);
  std::uint32_t pid = 0;
  bool valid = !first.empty();
  for (char c : first) {
    // Keeps pid * 10 + 9 within 32 bits. The bound is 429496728, so 4294967289 is still accepted,
    // while 4294967290 stops at its last digit and is treated as no valid PID.
    if (c < '0' || c > '9' || pid > (UINT32_MAX - 9) / 10) {
      valid = false;
      break;
    }
    pid = pid * 10 + static_cast<std::uint32_t>(c - '0');
  }
  valid = valid && pid != 0;
  // Signal 0 merely tests for existence. ESRCH alone proves the process dead; EPERM means it runs
  // under another user and counts as alive. The INT32_MAX test comes first because a larger value
  // would turn negative in the cast, and kill takes negative numbers as process groups.
  if (!valid) {
    log::info(TARGET, "Lock file has no valid PID, removing stale lock before migration");
  } else if (pid > static_cast<std::uint32_t>(INT32_MAX) ||
             (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
    log::info(TARGET, "Lock PID {} is dead, removing stale lock before migration", pid);
  } else {
    // A live PID may have been reused by an unrelated program, so its command line and working
    // directory are examined. An empty or unreadable command line counts as a possible silo,
    // whereas an unknown working directory does not block by itself.
    std::string command;
    if (auto args = base::proc::cmdline(static_cast<pid_t>(pid)))
      for (const auto& a : *args) command += (command.empty() ? "" : " ") + a;
    auto cwd = base::proc::cwd(static_cast<pid_t>(pid));
    if (command.empty() || command.find("openclaw") != std::string::npos ||
        (cwd && under(*cwd, legacy)))
      return std::unexpected(SandboxError::system_agent(fmt::format(
          "Refusing to migrate {}: PID {} is alive and may be the silo (fail closed). Stop it "
          "first.",
          shown(legacy), pid)));
    log::info(TARGET,
              "Lock PID {} is alive but confirmed unrelated (no openclaw in cmd, cwd doesn't "
              "match). Removing stale lock.",
              pid);
  }
  if (auto removed = remove_stale_lock(lock); !removed)
    return std::unexpected(SandboxError::system_agent(
        fmt::format("Failed to remove stale lock {}: {}. Migration aborted (fail closed).",
                    shown(lock), removed.error())));
  return {};
}

}  // namespace

// Walks the tree with an explicit stack instead of recursion, so depth does not use up the call
// stack. It stops at the first error or symlink and leaves the partial copy behind;
// migrate_system_agent deletes it.
std::expected<void, std::string> copy_dir_tree(const fs::path& source,
                                               const fs::path& destination) {
  std::vector<std::pair<fs::path, fs::path>> stack{{source, destination}};
  while (!stack.empty()) {
    auto [from, to] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create {}: {}", shown(to), ec_text(ec)));
    fs::directory_iterator it(from, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read {}: {}", shown(from), ec_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec)
        return std::unexpected(fmt::format("Failed to read directory entry: {}", ec_text(ec)));
      const auto status = it->symlink_status(ec);
      if (ec) return std::unexpected(fmt::format("Failed to read file type: {}", ec_text(ec)));
      const fs::path src = it->path();
      const fs::path dst = to / src.filename();
      if (fs::is_symlink(status))
        return std::unexpected(fmt::format(
            "Migration aborted: source contains symlink at {}. Resolve or remove symlinks before "
            "migrating.",
            shown(src)));
      if (fs::is_directory(status)) {
        stack.emplace_back(src, dst);
        continue;
      }
      // Fails for entries that are not regular files, such as sockets and FIFOs, so these also
      // abort the copy.
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(fmt::format("Failed to copy {}: {}", shown(src), ec_text(ec)));
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop with ec
    // set. Without this check a half-read directory would pass as fully copied, and the caller
    // would go on to delete the source.
    if (ec) return std::unexpected(fmt::format("Failed to read directory entry: {}", ec_text(ec)));
  }
  return {};
}

SandboxResult<void> migrate_system_agent(const fs::path& workspace, const fs::path& data_dir) {
  return migrate_system_agent(workspace, data_dir, &std::rename);
}

// Moves data_dir/system to workspace/silos/system, by rename where possible and otherwise by
// copying to a temporary sibling that is renamed into place. The source is deleted only after the
// destination is complete. The first rename is a parameter, so a caller can bring about an EXDEV
// failure without a second file system.
SandboxResult<void> migrate_system_agent(const fs::path& workspace, const fs::path& data_dir,
                                         RenameFn rename) {
  const fs::path legacy = data_dir / "system";
  const fs::path silos = workspace / "silos";
  const fs::path destination = silos / "system";
  const fs::path temporary = silos / ".system-migrating";

  // Leftovers of an interrupted copy go first, even when nothing is left to migrate. copy_dir_tree
  // would otherwise write into the old tree and files since removed from the source would survive.
  if (exists_no_follow(temporary))
    if (auto removed = base::files::remove_all_no_follow(temporary); !removed)
      return std::unexpected(SandboxError::io(fmt::format(
          "Cannot clean stale migration temp dir {}: {}. Remove it manually before retrying.",
          shown(temporary), removed.error().message())));
  if (!exists_no_follow(legacy)) return {};
  // Counts as success, with neither directory changed.
  if (exists_no_follow(destination)) {
    log::warn(TARGET,
              "Migration collision: both {} and {} exist. Preferring existing destination, "
              "leaving source for manual cleanup.",
              shown(legacy), shown(destination));
    return {};
  }
  struct stat st {};
  if (::lstat(legacy.c_str(), &st) != 0)
    return std::unexpected(SandboxError::io(
        fmt::format("Failed to read old system agent metadata: {}", errno_text(errno))));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(SandboxError::invalid_request(
        fmt::format("Refusing to migrate symlink at {}. Only real directories can be migrated.",
                    shown(legacy))));
  // Has to precede the move, both to refuse while the silo may be running and so that a stale lock
  // does not travel to the new place.
  if (auto cleared = clear_lock(legacy); !cleared) return cleared;

  std::error_code ec;
  fs::create_directories(silos, ec);
  if (ec)
    return std::unexpected(
        SandboxError::io(fmt::format("Failed to create silos directory: {}", ec_text(ec))));

  if (rename(legacy.c_str(), destination.c_str()) == 0) {
    log::info(TARGET, "Migrated system agent from {} to {}", shown(legacy), shown(destination));
    return {};
  }
  // Saved at once, since later library calls may overwrite errno.
  const int err = errno;
  if (err != EXDEV)
    return std::unexpected(SandboxError::io(
        fmt::format("Failed to rename system agent directory: {}", errno_text(err))));

  log::info(
      TARGET,
      "EXDEV cross-device rename failed for system agent, falling back to copy-verify-delete");
  // On failure the temporary tree is dropped and the source remains as it was, so the migration
  // can be tried again.
  if (auto copied = copy_dir_tree(legacy, temporary); !copied) {
    (void)base::files::remove_all_no_follow(temporary);
    return std::unexpected(SandboxError::system_agent(copied.error()));
  }
  // The copy sits on the destination's file system, so this rename never crosses devices.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    // Kept before the clean-up below, which can change errno.
    const int rename_err = errno;
    if (auto removed = base::files::remove_all_no_follow(temporary); !removed)
      log::error(TARGET, "Failed to clean up temp migration dir {}: {}", shown(temporary),
                 removed.error().message());
    return std::unexpected(SandboxError::io(
        fmt::format("Failed to rename temp directory to final path: {}", errno_text(rename_err))));
  }
  // Last check before the source, by now the only other copy, is deleted.
  if (!exists_no_follow(destination))
    return std::unexpected(SandboxError::system_agent(
        "Migration verification failed: new path does not exist after rename"));
  // A failure here is logged and not returned, because the new directory is already complete. On
  // the next run both directories exist, and the collision branch leaves the old one for manual
  // removal.
  if (auto removed = base::files::remove_all_no_follow(legacy); !removed)
    log::error(TARGET,
               "Failed to delete old system agent path after migration: {}. Please clean up {} "
               "manually.",
               removed.error().message(), shown(legacy));
  log::info(TARGET, "Migrated system agent from {} to {}", shown(legacy), shown(destination));
  return {};
}

// Built on the first call, so it does not depend on the asset views being initialised before this
// file's globals. The returned reference stays valid for the rest of the program.
const std::vector<TemplateFile>& system_skill_template() {
  static const std::vector<TemplateFile> files = {
      {"skills/taluvo-mcp/SKILL.md", skill_assets::SKILL},
      {"skills/taluvo-mcp/call.js", skill_assets::call}};
  return files;
}

// Fills in what the system silo lacks and can be run repeatedly. It has to follow
// migrate_system_agent: it creates the destination directory, and a later migration would then see
// a collision and leave the old data behind.
SandboxResult<void> provision_system_agent(const fs::path& workspace, const fs::path& data_dir) {
  const fs::path silo = workspace / "silos" / "system";
  // Skill files are written just when the silo directory is absent; in an existing silo they are
  // neither restored nor overwritten.
  if (!exists_no_follow(silo)) {
    for (const auto& file : system_skill_template()) {
      const fs::path target = silo / file.path;
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec)
        return std::unexpected(SandboxError::system_agent(fmt::format(
            "Failed to create parent {}: {}", shown(target.parent_path()), ec_text(ec))));
      if (auto w = base::files::write_file_atomic(target, file.content); !w)
        return std::unexpected(SandboxError::system_agent(
            fmt::format("Failed to write {}: {}", shown(target), w.error().message())));
    }
  }

  constexpr std::string_view kCompact = R"({"engine":"host"})";
  const fs::path doc_path = silo / "openclaw.json";
  // An absent document gets the compact default. The directory error is not checked here, because
  // the write that follows fails and reports it.
  if (!exists_no_follow(doc_path)) {
    std::error_code ec;
    fs::create_directories(silo, ec);
    if (auto w = base::files::write_file_atomic(doc_path, kCompact); !w)
      return std::unexpected(
          SandboxError::io(fmt::format("Failed to write openclaw.json: {}", w.error().message())));
  } else if (auto text = base::files::read_small_file(doc_path, 1 << 20)) {
    // Repairs a document that lacks an engine: null becomes {"engine":"host"}, and {"a":1} keeps
    // its key and gains the engine. An existing engine value is kept whatever it is, and text that
    // cannot be read or parsed stays unchanged. The result of the write is ignored.
    if (auto doc = base::json::parse(*text)) {
      // Neither an object nor null (an array, a number): not ours to repair, left alone.
      if (doc->is_null() || (doc->is_object() && !doc->contains("engine"))) {
        if (doc->is_null()) *doc = nlohmann::ordered_json::object();
        (*doc)["engine"] = "host";
        (void)base::files::write_file_atomic(doc_path, doc->dump(2));
      }
    }
  }

  auto runtime = core::resolve_folder_runtime(data_dir, "system");
  if (!runtime) return std::unexpected(SandboxError::io(runtime.error().to_string()));
  // The directory is taken from whichever alternative the runtime holds; Local names it state_dir.
  // An alternative other than these three leaves it empty and ends in the error below.
  std::optional<fs::path> metadata;
  if (auto* s = std::get_if<core::FolderRuntime::System>(&runtime->value))
    metadata = s->metadata_dir;
  if (auto* s = std::get_if<core::FolderRuntime::OpenClaw>(&runtime->value))
    metadata = s->metadata_dir;
  if (auto* s = std::get_if<core::FolderRuntime::Local>(&runtime->value)) metadata = s->state_dir;
  if (!metadata) return std::unexpected(SandboxError::io("missing system runtime"));
  if (auto made = base::files::create_dir_all(*metadata); !made)
    return std::unexpected(SandboxError::io(
        fmt::format("Failed to create system silo metadata dir: {}", made.error().message())));
  // Rewritten on every call, unlike the files above, so the marker always returns to "host".
  if (auto w = base::files::write_file_atomic(*metadata / "engine-type", "host"); !w)
    return std::unexpected(SandboxError::io(
        fmt::format("Failed to write system engine-type marker: {}", w.error().message())));

  const fs::path gateway = silo / ".home" / ".openclaw" / "openclaw.json";
  // A plain text search that knows two spellings, with and without a blank after the colon. It has
  // to run before the existence check below, which then finds the file gone and writes the
  // loopback configuration in its place.
  if (auto text = base::files::read_small_file(gateway, 1 << 20);
      text && (text->find(R"("bind": "lan")") != std::string::npos ||
               text->find(R"("bind":"lan")") != std::string::npos)) {
    log::info(TARGET, "Removing Docker-era gateway config from system silo (bind: lan)");
    std::error_code ec;
    fs::remove(gateway, ec);
  }
  // No creation writes the system silo's gateway configuration, and a start refuses a silo
  // without one: give it the loopback configuration a new OpenClaw silo gets.
  if (!exists_no_follow(gateway)) {
    if (auto w = write_loopback_gateway_config(silo); !w) return std::unexpected(w.error());
    log::info(TARGET, "wrote the loopback gateway configuration of the system silo");
  }
  return {};
}

}  // namespace taluvo::process_manager
