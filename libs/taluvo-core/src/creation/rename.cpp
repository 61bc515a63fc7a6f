/*
 * Renames a silo by moving its workspace, metadata and journal to the new name and copying its
 * provider keys across. All checks run first, with both names reserved, so a refusal leaves the
 * files where they were. From the first move on, each completed step is logged in moves or
 * key_log, and a failure replays those logs backwards and reports what could be restored. Once
 * every step has succeeded, old keys, stale runtime files and logs are tidied up, and problems
 * there are only logged.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "taluvo/base/log.hpp"
#include "taluvo/core/creation/fault_points.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/creation/silo_rename.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/workspace_layout.hpp"
#include "taluvo/core/settings/settings_lock.hpp"

namespace taluvo::core::silo_rename {
namespace fs = std::filesystem;
namespace files = silo_creation::files;
namespace jr = silo_creation::journal;

namespace {

constexpr std::string_view kTarget = "taluvo_core::silo_rename";
// The providers whose keys are copied; a key for a provider missing from this list would stay
// under the old name.
constexpr std::array<SupportedProvider, 4> kProviders = {
    SupportedProvider::Anthropic, SupportedProvider::OpenAI, SupportedProvider::Google,
    SupportedProvider::OpenRouter};

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97), so the result doesn't depend on the
    // locale and other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Lstat: true present, false missing, or the I/O error text.
std::expected<bool, std::string> entry_present(const fs::path& p) {
  struct stat st {};
  // lstat doesn't follow links, so a dangling symlink still counts as present and blocks a target
  // name.
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(base::files::os_error_text(errno));
}

}  // namespace

std::expected<SiloRenameOutcome, SiloRenameError> rename_silo_files(const fs::path& w,
                                                                    const fs::path& m,
                                                                    std::string_view old_name,
                                                                    std::string_view new_name,
                                                                    ProviderKeyStore* store) {
  using E = SiloRenameError;
  const std::string from(old_name), to(new_name);
  for (const std::string* name : {&from, &to}) {
    if (auto v = validate_silo_name(*name); !v)
      return std::unexpected(E::invalid_name(*name, v.error().to_string()));
    // A change of letter case alone, such as "Demo" to "demo", counts as unchanged, since on a
    // case-insensitive filesystem both names are the same folder. The comparison runs once, on the
    // first pass.
    if (is_reserved_silo_name(*name) || (name == &from && ascii_equal_ignoring_case(from, to)))
      return std::unexpected(E::invalid_name(*name, "reserved or unchanged name"));
  }
  auto src = jr::live_paths(w, m, from, std::nullopt);
  if (!src) return std::unexpected(E::failed_before_move(from, "source paths", src.error()));
  auto dst = jr::live_paths(w, m, to, std::nullopt);
  if (!dst) return std::unexpected(E::failed_before_move(from, "target paths", dst.error()));
  {
    struct stat st {};
    if (::stat(src->workspace.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(E::not_found(from));
  }
  // Lives until the function returns, so both names stay reserved through the moves, any rollback
  // and the final tidying.
  std::vector<agent_settings::SettingsReservation> reservations;
  {
    std::array<const std::string*, 2> order{&from, &to};
    // Reserving in sorted order means that renaming a to b and b to a at the same time both start
    // with a, so neither ends up holding one name while the other holds the second.
    if (to < from) std::swap(order[0], order[1]);
    for (const std::string* name : order) {
      const fs::path md = WorkspaceLayout::silo_metadata(m, *name);
      auto r = agent_settings::reserve_with_agent(md, md);
      if (!r) return std::unexpected(E::creation_in_progress(*name));
      reservations.push_back(std::move(*r));
    }
  }
  // Asked only once the reservations are held, so the state it reports can't be changed by another
  // holder of the same reservation before the moves start.
  if (auto r = jr::ensure_ready(w, m, from); !r)
    return std::unexpected(E::creation_in_progress(from));
  // All three target paths must be free, not just the workspace: a leftover journal or metadata
  // folder would make a later step fail after the workspace had moved.
  for (const fs::path* p : {&dst->workspace, &dst->metadata, &dst->journal}) {
    auto present = entry_present(*p);
    if (!present)
      return std::unexpected(E::failed_before_move(from, "target occupancy", present.error()));
    if (*present) return std::unexpected(E::already_exists(to));
  }
  // Exact paths were checked above; this asks the workspace inventory about names that conflict
  // with the new one in other ways.
  auto conflict = check_silo_name_conflict(w, to);
  if (!conflict)
    return std::unexpected(
        E::failed_before_move(from, "target inventory", conflict.error().to_string()));
  if (*conflict) return std::unexpected(E::already_exists(to));
  // Read before anything moves, because a rollback needs the original bytes. An empty optional
  // means there is no journal, and the journal step is then skipped.
  auto journal_bytes = files::read(src->journal);
  if (!journal_bytes)
    return std::unexpected(E::failed_before_move(from, "read journal", journal_bytes.error()));

  // The first change on disk. If it fails there is nothing to undo, so the error is still of the
  // "before move" kind; later failures go through the rollback.
  if (auto r = files::rename_no_replace(src->workspace, dst->workspace); !r)
    return std::unexpected(E::failed_before_move(from, "move workspace", r.error()));
  // Holds source and target pairs in the order they were moved. An entry is added only after its
  // move succeeded, so the rollback never touches a path that is still in place.
  std::vector<std::pair<fs::path, fs::path>> moves{{src->workspace, dst->workspace}};
  // Keeps, per provider, the key that the new name had before, or an empty optional if it had
  // none.
  std::vector<std::pair<SupportedProvider, std::optional<std::string>>> key_log;
  silo_creation::fault_point("rename.workspace_moved");

  // Updated as run_steps advances and captured by reference, so the error names the step that
  // failed.
  std::string step = "metadata";
  auto run_steps = [&]() -> std::expected<void, std::string> {
    auto md = entry_present(src->metadata);
    if (!md) return std::unexpected(md.error());
    // A silo may have no metadata folder; the move is then skipped and metadata_moved ends up
    // false.
    if (*md) {
      if (auto r = files::rename_no_replace(src->metadata, dst->metadata); !r) return r;
      moves.emplace_back(src->metadata, dst->metadata);
      silo_creation::fault_point("rename.metadata_moved");
    }
    step = "journal";
    if (*journal_bytes) {
      if (auto r = files::rename_no_replace(src->journal, dst->journal); !r) return r;
      moves.emplace_back(src->journal, dst->journal);
      silo_creation::fault_point("rename.journal_moved");
      // The journal is moved before its name is rewritten, so a failed rewrite is undone by
      // restoring the saved bytes and then moving the file back.
      if (auto r = jr::rewrite_name(dst->journal, to); !r) return std::unexpected(r.error());
    }
    step = "provider keys";
    if (store) {
      for (auto provider : kProviders) {
        auto old_key = store->get(from, provider);
        if (!old_key) return std::unexpected(old_key.error().to_string());
        if (!*old_key) continue;
        auto current = store->get(to, provider);
        if (!current) return std::unexpected(current.error().to_string());
        // Logged before the store call, so that a write which fails halfway is also undone. Old
        // keys stay untouched at this point, which lets the rollback deal with the new name alone.
        key_log.emplace_back(provider, *current);
        if (auto s = store->store(to, provider, **old_key); !s)
          return std::unexpected(s.error().to_string());
      }
    }
    return {};
  };

  if (auto r = run_steps(); !r) {
    E e;
    e.kind = E::Kind::StepFailed;
    e.from = from;
    e.to = to;
    e.step = step;
    e.error = r.error();
    e.keys_restored = true;
    for (const auto& [provider, previous] : key_log) {
      // Puts back the key that was overwritten, or clears the entry if the new name had none. One
      // failed undo marks keys as not restored, but the others are still tried.
      auto undo = previous ? store->store(to, provider, *previous) : store->clear(to, provider);
      if (!undo) e.keys_restored = false;
    }
    e.journal_restored = true;
    const bool journal_moved = std::any_of(
        moves.begin(), moves.end(), [&](const auto& mv) { return mv.second == dst->journal; });
    // Put the old bytes back atomically: a torn journal would strand the silo.
    if (journal_moved && *journal_bytes)
      e.journal_restored = files::write_text(dst->journal, **journal_bytes).has_value();
    // Both start as true because a part that was never moved needs no restoring; the loop lowers a
    // flag only when its own move back fails.
    e.workspace_restored = e.metadata_restored = true;
    // Undone last to first: with all three moved, the journal returns first, then metadata, then
    // the workspace.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      const bool ok = files::rename_no_replace(it->second, it->first).has_value();
      if (it->first == src->workspace)
        e.workspace_restored = ok;
      else if (it->first == src->metadata)
        e.metadata_restored = ok;
      else if (it->first == src->journal)
        e.journal_restored = e.journal_restored && ok;
    }
    return std::unexpected(std::move(e));
  }

  // Old keys go only now, when no rollback can follow. A failure leaves a spare copy under the old
  // name and doesn't fail the rename.
  for (const auto& [provider, previous] : key_log)
    if (auto c = store->clear(from, provider); !c)
      base::log::warn(kTarget, "rename: could not clear old provider key: {}",
                      c.error().to_string());
  // These runtime files carry the old name in their file names. They are removed instead of
  // renamed, and one that doesn't exist is fine.
  for (const fs::path& stale :
       {m / "tokens" / (from + ".token"), m / "tokens" / (from + "-otlp.token"),
        m / "sandbox-profiles" / (from + ".sb")}) {
    if (::unlink(stale.c_str()) != 0 && errno != ENOENT)
      base::log::warn(kTarget, "rename: could not remove stale runtime file: {}",
                      base::files::os_error_text(errno));
  }
  bool logs_moved = false;
  auto logs = entry_present(m / "logs" / from);
  if (!logs) {
    base::log::warn(kTarget, "rename: could not read logs: {}", logs.error());
  } else if (*logs) {
    // Logs aren't essential to the silo, so a failed move, for instance because the target exists,
    // only leaves logs_moved false.
    if (auto r = files::rename_no_replace(m / "logs" / from, m / "logs" / to); !r)
      base::log::warn(kTarget, "rename: could not move logs: {}", r.error());
    else
      logs_moved = true;
  }
  // key_log.size() is the number of keys copied; the two false values are set from moves just
  // below.
  SiloRenameOutcome out{from, to, key_log.size(), false, false, logs_moved};
  for (const auto& mv : moves) {
    if (mv.second == dst->metadata) out.metadata_moved = true;
    if (mv.second == dst->journal) out.journal_moved = true;
  }
  return out;
}

}  // namespace taluvo::core::silo_rename
