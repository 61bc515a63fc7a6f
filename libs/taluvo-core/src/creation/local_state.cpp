/*
 * Moves a staged silo's settings into the state directory of its local agent and registers that
 * agent in the store. The caller first takes the guard from lock_agent_store, then passes it to
 * publish_local_state_locked, which finds or builds the agent record, copies the marker files,
 * syncs them and only then upserts the record. Staged copies are removed after the upsert, so a
 * run cut short before that can be repeated from the stage. Whatever remains in the stage is
 * linked into the folder's metadata directory when the two differ.
 */
#include "taluvo/core/creation/local_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/creation/fault_points.hpp"
#include "taluvo/core/creation/files.hpp"
#include "taluvo/core/creation/records.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/core/records/workspace_layout.hpp"
#include "taluvo/core/settings/goose_config.hpp"

namespace taluvo::core::silo_creation::local_state {
namespace fs = std::filesystem;

namespace {

// Names of the files carried from the stage to the agent's state directory. A name left out of
// this list stays in the stage and is never copied.
constexpr std::array<std::string_view, 12> kMarkers = {
    "engine-type",    "agent-runtime",   "host-tools",      "agent-selection.json",
    "routing-mode",   "inference-model", "recipe.json",     "profile-overlay.json",
    "config-profile", "config-package",  "developer-shell", "may-delegate"};

std::string random_suffix() {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Six random bytes give six characters, each byte taken modulo the 62-letter alphabet: byte 27
  // gives 'B', and byte 200 gives 200 - 186 = 14, which is 'o'.
  std::array<std::uint8_t, 6> bytes{};
  base::crypto::fill_random(bytes);
  std::string out;
  for (auto b : bytes) out += alphabet[b % alphabet.size()];
  return out;
}

std::expected<void, std::string> persist(const fs::path& dir, std::string_view file,
                                         const std::string& bytes) {
  base::files::AtomicWriteOptions o;
  // Owner-only access, since these are an agent's private settings.
  o.mode = 0600;
  // The per-file directory sync is turned off because the caller runs files::sync_tree over the
  // state directory once all markers are written.
  o.sync_dir = false;
  o.make_temp_name = [] { return ".tmp" + random_suffix(); };
  // Holds the last stage the writer reported. It stays empty if the write fails before any report,
  // and it decides below which error text is returned.
  std::optional<base::files::WriteStage> reached;
  o.stage_hook = [&](base::files::WriteStage stage) { reached = stage; };
  auto w = base::files::write_file_atomic(dir / file, bytes, o);
  if (w) return {};
  const std::string why = w.error().message();
  // A failure this early concerns the temporary file itself, so the message carries its path.
  if (!reached || reached == base::files::WriteStage::TempCreated)
    return std::unexpected(why + " at path " + base::text::debug_quote(w.error().path.string()));
  if (reached == base::files::WriteStage::FileSynced)
    return std::unexpected("failed to persist temporary file: " + why);
  return std::unexpected(why);
}

bool same_path(const fs::path& a, const fs::path& b) {
  // The comparison is on text alone and touches no disk: "/a/x/../b" equals "/a/b", but a symlink
  // and its target count as different.
  if (a.native() == b.native()) return true;
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::expected<StoreLockGuard, std::string> lock_agent_store() {
  // Up to 200 tries with a 10 ms pause bound the wait to about two seconds, after which the caller
  // gets a conflict instead of hanging.
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto guard = store_lock().try_lock();
    if (guard.owns()) return StoreLockGuard(std::move(guard));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected(std::string("creation_conflict: agent store is busy"));
}

// The unnamed guard parameter is not read; it makes the caller show that it holds the store lock.
// Without the lock, another writer could take the same agent name between the store read and the
// upsert.
std::expected<Published, std::string> publish_local_state_locked(
    const fs::path& workspace_root, const fs::path& metadata_root, std::string_view silo,
    const fs::path& stage, const std::optional<std::string>& agent_name, const StoreLockGuard&) {
  auto runtime = resolve_folder_runtime(metadata_root, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  HarnessAgentRecord record;
  // A folder that already has a local agent keeps its record, including name and creation time, so
  // a repeated publish doesn't create a second agent. In that case agent_name is not consulted.
  if (auto* local = std::get_if<FolderRuntime::Local>(&runtime->value)) {
    record = local->record;
  } else {
    auto store = read_store_sync(metadata_root);
    if (!store) return std::unexpected(store.error().to_string());
    if (agent_name) {
      if (auto v = validate_name(*agent_name); !v) return std::unexpected("invalid: " + v.error());
      for (const auto& r : store->agents)
        if (r.name == *agent_name)
          return std::unexpected(std::string("agent_exists: agent name is already taken"));
      record.name = *agent_name;
    } else {
      record.name = default_local_name(store->agents);
    }
    // fs::path holds bytes on Linux; a folder name is UTF-8 because silo names are checked.
    record.folder = WorkspaceLayout::silo(workspace_root, silo).string();
    record.harness = TerminalProgram::Goose;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would turn into a huge number in the
    // unsigned cast below.
    if (now.count() < 0)
      return std::unexpected(std::string("second time provided was later than self"));
    record.created_at_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  auto state =
      ensure_agent_state_dir(metadata_root, WorkspaceLayout::silos(workspace_root), record);
  if (!state) return std::unexpected(state.error().to_string());
  // Success with an empty optional means no directory was provided, and there is nowhere to put
  // the markers.
  if (!*state) return std::unexpected(std::string("invalid: missing Local state directory"));
  const fs::path state_dir = **state;

  std::vector<fs::path> copied;
  for (std::string_view marker : kMarkers) {
    auto bytes = files::read(stage / marker);
    if (!bytes) return std::unexpected(bytes.error());
    // Markers are optional, and one may also be gone because an earlier run already moved it, so
    // absence is not an error.
    if (!*bytes) continue;
    if (auto p = persist(state_dir, marker, **bytes); !p) return std::unexpected(p.error());
    // Remembers only what was really copied, so the unlink loop below doesn't fail on markers that
    // were never there.
    copied.push_back(stage / marker);
  }
  // Not taken from the stage: the view is set to "chat" on each publish, replacing what a previous
  // run left.
  if (auto v = goose_config::write_marker_atomically(state_dir, "view", "chat"); !v)
    return std::unexpected(v.error());
  // The markers must be on disk before the store names this agent, or a crash could leave a record
  // pointing at incomplete state.
  if (auto s = files::sync_tree(state_dir); !s) return std::unexpected(s.error());
  fault_point("local_state.before_upsert");
  if (auto u = upsert_record_sync(metadata_root, record); !u)
    return std::unexpected(u.error().to_string());
  // Deleting comes after the upsert because until then the staged files are the copy a retry would
  // read.
  for (const auto& p : copied)
    if (::unlink(p.c_str()) != 0) return std::unexpected(base::files::os_error_text(errno));
  // This file is dropped instead of being copied, and it must go before the loop below links the
  // remaining entries.
  auto trusted = files::absent(stage / "trusted-port");
  if (!trusted) return std::unexpected(trusted.error());
  if (!*trusted && ::unlink((stage / "trusted-port").c_str()) != 0)
    return std::unexpected(base::files::os_error_text(errno));
  auto meta = folder_metadata_dir(metadata_root, silo);
  if (!meta) return std::unexpected(meta.error().to_string());
  if (!same_path(stage, *meta)) {
    std::error_code ec;
    fs::directory_iterator it(stage, ec);
    // Creating the iterator and advancing it report errors through ec. A failed increment also
    // turns the iterator into the end value, so the check after the loop is needed to notice it.
    if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
      fs::path target = *meta / it->path().filename();
      // Hard links need both directories on one filesystem and can't be made for subdirectories.
      // EEXIST is accepted so that a repeated run passes over entries linked earlier, leaving the
      // existing target as it is.
      if (::link(it->path().c_str(), target.c_str()) != 0 && errno != EEXIST)
        return std::unexpected(base::files::os_error_text(errno));
    }
    if (ec) return std::unexpected(base::files::os_error_text(ec.value()));
  }
  if (auto s = files::sync_dir(*meta); !s) return std::unexpected(s.error());
  return Published{std::move(record), state_dir};
}

}  // namespace taluvo::core::silo_creation::local_state
