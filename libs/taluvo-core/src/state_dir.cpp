/*
 * Maps an agent record to a private state directory under the workspace, and creates, renames and
 * reads that directory and the small marker files in it. A record is first turned into a silo name
 * and a path; each component of that path below the workspace is then checked with lstat before
 * the path is handed back. The functions that read or create markers start from that checked
 * directory, and an agent whose folder does not sit directly in the silos directory has no state,
 * which is an empty result and not an error. Failures travel as AgentStateError, with system
 * errors wrapped inside it.
 */
#include "taluvo/core/records/state_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "core_detail.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/workspace_layout.hpp"

namespace taluvo::core {

namespace fs = std::filesystem;

// Which fields may be read depends on `kind`: `len` belongs to TooLarge, and `io` is dereferenced
// for Io alone, so an Io error must be built with `io` set.
std::string AgentStateError::to_string() const {
  switch (kind) {
    case Kind::InvalidSilo:
      return "invalid silo: " + text;
    case Kind::InvalidName:
      return "invalid agent name: " + text;
    case Kind::Symlink:
      return "symlink: " + detail::display(path);
    case Kind::AlreadyExists:
      return "already exists: " + detail::display(path);
    case Kind::TooLarge:
      return "marker too large at " + detail::display(path) + ": " + std::to_string(len) + " bytes";
    case Kind::Corrupt:
      return "corrupt state at " + detail::display(path) + ": " + text;
    case Kind::Io:
      return io->to_string();
  }
  // Reached only if `kind` holds a value outside the cases above, as the switch has no default.
  return {};
}

std::string AgentStateError::debug_string() const {
  auto q = [](const fs::path& p) { return "\"" + detail::display(p) + "\""; };
  switch (kind) {
    case Kind::InvalidSilo:
      return "InvalidSilo(\"" + text + "\")";
    case Kind::InvalidName:
      return "InvalidName(\"" + text + "\")";
    case Kind::Symlink:
      return "Symlink(" + q(path) + ")";
    case Kind::AlreadyExists:
      return "AlreadyExists(" + q(path) + ")";
    case Kind::TooLarge:
      return "TooLarge { path: " + q(path) + ", len: " + std::to_string(len) + " }";
    case Kind::Corrupt:
      return "Corrupt { path: " + q(path) + ", reason: \"" + text + "\" }";
    case Kind::Io:
      return "Io(" + io->to_string() + ")";
  }
  return {};
}

namespace {

using Err = AgentStateError;

// The ancestors of `target` below `workspace`, outermost first, target included.
std::vector<fs::path> ancestors_below(const fs::path& workspace, const fs::path& target) {
  // Walks up from the target and reverses the result. With workspace /w and target /w/a/b the walk
  // collects /w/a/b, /w/a and the return value is /w/a, /w/a/b. A target equal to the workspace
  // gives an empty list; the last two loop conditions stop the walk at the root or at the end of a
  // relative path if the workspace is never met.
  std::vector<fs::path> out;
  for (fs::path p = target; p != workspace && p.has_relative_path() && p != p.parent_path();
       p = p.parent_path())
    out.push_back(p);
  return {out.rbegin(), out.rend()};
}

// A missing path passes, because callers check paths that may not have been created yet. The
// symlink test relies on lstat: stat would follow the link and report its target.
std::expected<void, Err> check_one(const fs::path& p) {
  auto st = detail::lstat_path(p);
  if (!st) return std::unexpected(Err::from_io(std::move(st.error())));
  if (!*st) return {};
  if (S_ISDIR((*st)->st_mode)) return {};
  if (S_ISLNK((*st)->st_mode)) return std::unexpected(Err::symlink(p));
  return std::unexpected(Err::corrupt(p, "not a directory"));
}

// Every existing directory on the way from W/silo_metadata to the target must be a real one.
std::expected<void, Err> check_state_path(const fs::path& workspace, const fs::path& target) {
  // Outermost first, so a link high in the path is reported itself, before anything reached
  // through it is examined.
  for (const auto& p : ancestors_below(workspace, target))
    if (auto r = check_one(p); !r) return r;
  return {};
}

// Expects the result of lstat, since a stat result could never show a link. The size test uses
// MARKER_LIMIT, the ceiling for markers of either sort; tighter limits are applied after reading.
std::expected<void, Err> check_marker_metadata(const fs::path& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return std::unexpected(Err::symlink(path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Err::corrupt(path, "not a regular file"));
  if (st.st_size > static_cast<off_t>(MARKER_LIMIT))
    return std::unexpected(Err::too_large(path, static_cast<std::uint64_t>(st.st_size)));
  return {};
}

// Gives the byte offset of the first bad sequence, counted from 0. Call it only for bytes that
// already failed validation.
std::string utf8_error_text(std::string_view bytes) {
  return "invalid utf-8 sequence from index " +
         std::to_string(base::text::first_invalid_utf8(bytes));
}

// Reads a marker with base's defensive reader (no link followed, no FIFO blocking, at most
// MARKER_LIMIT bytes). Nothing when the file vanished and `vanish_ok`.
std::expected<std::optional<std::string>, Err> read_marker(const fs::path& path, std::size_t limit,
                                                           bool vanish_ok) {
  // Reads up to the general ceiling and applies the caller's `limit` afterwards, so `limit` has an
  // effect only when it is below MARKER_LIMIT.
  auto bytes = base::files::read_small_file(path, MARKER_LIMIT);
  if (!bytes) {
    using K = base::files::FileErrorKind;
    switch (bytes.error().kind) {
      case K::Symlink:
        return std::unexpected(Err::symlink(path));
      case K::NotFound:
        // The file may be removed between the caller's lstat and this read. Callers that treat a
        // missing marker as a default accept that; the others get the system error below.
        if (vanish_ok) return std::nullopt;
        break;
      case K::NotRegular:
        return std::unexpected(Err::corrupt(path, "not a regular file"));
      case K::TooLarge: {
        // Zeroed first, so that a failed lstat reports a length of 0 and not leftover stack bytes.
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return std::unexpected(Err::too_large(path, static_cast<std::uint64_t>(st.st_size)));
      }
      case K::GrewPastLimit:
        // The final size of a growing file is unknown, so the smallest length that breaks the
        // limit is reported.
        return std::unexpected(Err::too_large(path, limit + 1));
      default:
        break;
    }
    return std::unexpected(Err::from_io(IoError::from_errno(bytes.error().error_number)));
  }
  // A file past `limit` reports the bytes a reader of `limit` + 1 would have seen.
  if (bytes->size() > limit) return std::unexpected(Err::too_large(path, limit + 1));
  return std::optional<std::string>(std::move(*bytes));
}

// Accepts lowercase ASCII letters, digits, '_' and '-', which covers what new_thread_identity
// produces. Nothing is trimmed, so a file ending in a newline is rejected.
bool valid_thread_identity(std::string_view s) {
  if (s.empty() || s.size() > THREAD_IDENTITY_LIMIT) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::expected<std::string, Err> read_thread_identity(const fs::path& path) {
  auto st = detail::lstat_path(path);
  if (!st) return std::unexpected(Err::from_io(std::move(st.error())));
  // A missing file is an error here, because callers come only after seeing a file with content or
  // after losing a creation race.
  if (!*st) return std::unexpected(Err::from_io(IoError::from_errno(ENOENT)));
  if (auto r = check_marker_metadata(path, **st); !r) return std::unexpected(r.error());
  auto bytes = read_marker(path, THREAD_IDENTITY_LIMIT, /*vanish_ok=*/false);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!valid_thread_identity(**bytes))
    return std::unexpected(Err::corrupt(path, "invalid Taluvo thread identity"));
  return std::move(**bytes);
}

// Lowercase, without prefix or padding: 419 gives '3', then 'a', then '1', each put in front, so
// the result is "1a3".
std::string hex(std::uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The test comes after the body so that 0 yields "0" and not an empty string.
  do {
    out.insert(out.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return out;
}

// `path` is used only to label the error; nothing is written here.
std::expected<std::string, Err> new_thread_identity(const fs::path& path) {
  // Process-wide, so two identities made in the same nanosecond still differ.
  static std::atomic<std::uint64_t> counter{0};
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned cast below.
  if (since.count() < 0)
    return std::unexpected(Err::corrupt(path, "clock is before the Unix epoch"));
  auto nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // For example, 255 nanoseconds and a counter of 2 would give "taluvo-ff-2".
  return "taluvo-" + hex(nanos) + "-" + hex(counter.fetch_add(1));
}

}  // namespace

fs::path silo_folder(const fs::path& workspace, std::string_view silo) {
  return WorkspaceLayout::silo(workspace, silo);
}

// Returns the last component of `folder` when its parent is exactly `silos_dir`: with "silos", the
// folder "silos/x" gives "x", while "silos/x/y" and "other/x" give nothing. This is a comparison
// of text alone; the disk is not consulted and links are not resolved.
std::optional<std::string> silo_from_folder(const fs::path& silos_dir, const fs::path& folder) {
  fs::path parent = folder.parent_path();
  fs::path name = folder.filename();
  // A trailing separator leaves an empty file name; treat "silos/x/" like "silos/x".
  if (name.empty() && folder.has_parent_path()) {
    name = parent.filename();
    parent = parent.parent_path();
  }
  // Dot names would refer to the silos directory or its parent, not to a silo in it.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Component-wise comparison (ignores redundant separators).
  if (!std::equal(
          parent.begin(), parent.end(), silos_dir.begin(), silos_dir.end(),
          [](const fs::path& a, const fs::path& b) { return a == b || (a.empty() && b.empty()); }))
    return std::nullopt;
  if (!base::text::is_valid_utf8(name.native())) return std::nullopt;
  return name.native();
}

// The directory need not exist: the path is returned as long as whatever already exists along it
// is a real directory.
std::expected<fs::path, AgentStateError> folder_metadata_dir(const fs::path& workspace,
                                                             std::string_view silo) {
  if (auto v = validate_silo_name(silo); !v)
    return std::unexpected(Err::invalid_silo(v.error().to_string()));
  fs::path p = WorkspaceLayout::silo_metadata(workspace, silo);
  if (auto r = check_state_path(workspace, p); !r) return std::unexpected(r.error());
  return p;
}

// Three outcomes must be kept apart: an error, an empty optional for a folder outside the silos
// directory, and a checked path that may not exist yet. Both names are validated before they
// become path components.
std::expected<std::optional<fs::path>, AgentStateError> agent_state_dir(
    const fs::path& workspace, const fs::path& silos_dir, const HarnessAgentRecord& record) {
  auto silo = silo_from_folder(silos_dir, record.folder);
  if (!silo) return std::optional<fs::path>{};
  if (auto v = validate_silo_name(*silo); !v)
    return std::unexpected(Err::invalid_silo(v.error().to_string()));
  if (auto v = validate_name(record.name); !v) return std::unexpected(Err::invalid_name(v.error()));
  fs::path p = WorkspaceLayout::agent_state(workspace, *silo, record.name);
  if (auto r = check_state_path(workspace, p); !r) return std::unexpected(r.error());
  return std::optional<fs::path>{std::move(p)};
}

std::expected<std::optional<fs::path>, AgentStateError> ensure_agent_state_dir(
    const fs::path& workspace, const fs::path& silos_dir, const HarnessAgentRecord& record) {
  auto target = agent_state_dir(workspace, silos_dir, record);
  // Passes on errors and the "no state" result before anything is created on disk.
  if (!target || !*target) return target;
  if (auto r = detail::create_dir_all(workspace); !r)
    return std::unexpected(Err::from_io(std::move(r.error())));
  const fs::path& agent_dir = **target;
  const fs::path agents_dir = agent_dir.parent_path();
  // Creates one level at a time, outermost first, since mkdir needs an existing parent. Each level
  // is checked again just before its mkdir, because the first check may be out of date by then.
  for (const auto& p : ancestors_below(workspace, agent_dir)) {
    if (auto r = check_state_path(workspace, p); !r) return std::unexpected(r.error());
    if (::mkdir(p.c_str(), 0700) == 0) {
      // The umask can strip bits from the mkdir mode; chmod makes it exactly 0700.
      if (::chmod(p.c_str(), 0700) != 0)
        return std::unexpected(Err::from_io(IoError::from_errno(errno)));
      continue;
    }
    if (errno != EEXIST) return std::unexpected(Err::from_io(IoError::from_errno(errno)));
    // Created concurrently or already there: it must still be a real directory.
    if (auto r = check_state_path(workspace, p); !r) return std::unexpected(r.error());
    // Of the directories that already existed, only the agent directory and its parent are
    // tightened to 0700; those above keep their mode.
    if ((p == agent_dir || p == agents_dir) && ::chmod(p.c_str(), 0700) != 0)
      return std::unexpected(Err::from_io(IoError::from_errno(errno)));
  }
  return target;
}

// True means chat and false means terminal. Terminal is also the default when there is no state
// directory or no marker, but a marker with unknown content, or none at all, is an error and not
// the default.
std::expected<bool, AgentStateError> read_agent_view(const fs::path& workspace,
                                                     const fs::path& silos_dir,
                                                     const HarnessAgentRecord& record) {
  auto dir = agent_state_dir(workspace, silos_dir, record);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return false;
  const fs::path path = **dir / "view";
  auto st = detail::lstat_path(path);
  if (!st) return std::unexpected(Err::from_io(std::move(st.error())));
  if (!*st) return false;
  if (auto r = check_marker_metadata(path, **st); !r) return std::unexpected(r.error());
  auto bytes = read_marker(path, MARKER_LIMIT, /*vanish_ok=*/true);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return false;
  if (!base::text::is_valid_utf8(**bytes))
    return std::unexpected(Err::corrupt(path, utf8_error_text(**bytes)));
  // Surrounding white space is dropped, so "chat\n" counts as "chat".
  auto view = base::text::trim_unicode(**bytes);
  if (view == "terminal") return false;
  if (view == "chat") return true;
  return std::unexpected(Err::corrupt(path, "unknown view"));
}

std::expected<bool, AgentStateError> agent_kind(const fs::path& workspace,
                                                const fs::path& silos_dir,
                                                const HarnessAgentRecord& record) {
  auto view = read_agent_view(workspace, silos_dir, record);
  if (!view) return view;
  // Chat view alone is not enough: any other harness gives false even when its marker says "chat".
  return *view && record.harness == TerminalProgram::Goose;
}

// Callable only on an rvalue, as it uses up the move. An object that recorded no move succeeds
// without touching the disk.
std::expected<void, IoError> AgentStateMove::rollback() && {
  if (!moved_) return {};
  Moved m = std::move(*moved_);
  // Cleared before the rename, so a second call does nothing even if this one fails.
  moved_.reset();
  if (::rename(m.new_path.c_str(), m.old_path.c_str()) != 0)
    return std::unexpected(IoError::from_errno(errno));
  // Done after the rename, because the mode belongs to the directory at its old path again only
  // then.
  if (::chmod(m.old_path.c_str(), m.old_mode) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

// On success the returned object can undo the rename through rollback(). It is empty when there
// was nothing to move, so callers need no special case for agents without state.
std::expected<AgentStateMove, AgentStateError> rename_agent_state_dir(
    const fs::path& workspace, const fs::path& silos_dir, const HarnessAgentRecord& record,
    std::string_view new_name) {
  if (auto v = validate_name(new_name); !v) return std::unexpected(Err::invalid_name(v.error()));
  auto old_dir = agent_state_dir(workspace, silos_dir, record);
  if (!old_dir) return std::unexpected(std::move(old_dir.error()));
  if (!*old_dir) return AgentStateMove{};
  const fs::path old_path = **old_dir;
  const fs::path new_path = old_path.parent_path() / std::string(new_name);

  auto existing = detail::lstat_path(new_path);
  if (!existing) return std::unexpected(Err::from_io(std::move(existing.error())));
  // An occupied target is refused even when the old directory does not exist. Renaming an existing
  // directory to its own name also ends here.
  if (*existing) {
    if (S_ISLNK((*existing)->st_mode)) return std::unexpected(Err::symlink(new_path));
    return std::unexpected(Err::already_exists(new_path));
  }
  auto old_st = detail::lstat_path(old_path);
  if (!old_st) return std::unexpected(Err::from_io(std::move(old_st.error())));
  if (!*old_st) return AgentStateMove{};
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so rollback can
  // restore the mode with chmod.
  const mode_t old_mode = (*old_st)->st_mode & 07777;

  // Plain rename(2) would silently replace an empty directory created since the check.
  if (auto r = detail::rename_noreplace(old_path, new_path); !r) {
    if (r.error().kind() == IoErrorKind::AlreadyExists)
      return std::unexpected(Err::already_exists(new_path));
    return std::unexpected(Err::from_io(std::move(r.error())));
  }
  // Built before the chmod so that a failure there can be rolled back.
  AgentStateMove move(old_path, new_path, old_mode);
  if (::chmod(new_path.c_str(), 0700) != 0) {
    IoError perm = IoError::from_errno(errno);
    // If the rollback fails too, its error is returned in place of the chmod error, since the
    // directory may then still be under the new name.
    if (auto rb = std::move(move).rollback(); !rb) return std::unexpected(Err::from_io(rb.error()));
    return std::unexpected(Err::from_io(std::move(perm)));
  }
  return move;
}

// Returns the same identity on later calls as long as the marker stays in place, and creates the
// state directory on first use.
std::expected<std::optional<std::string>, AgentStateError> read_or_create_taluvo_thread(
    const fs::path& workspace, const fs::path& silos_dir, const HarnessAgentRecord& record) {
  auto dir = ensure_agent_state_dir(workspace, silos_dir, record);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return std::optional<std::string>{};
  const fs::path path = **dir / "taluvo-thread";

  auto st = detail::lstat_path(path);
  if (!st) return std::unexpected(Err::from_io(std::move(st.error())));
  if (*st) {
    if (auto r = check_marker_metadata(path, **st); !r) return std::unexpected(r.error());
    if ((*st)->st_size > 0) {
      auto id = read_thread_identity(path);
      if (!id) return std::unexpected(std::move(id.error()));
      return std::optional<std::string>{std::move(*id)};
    }
    // An empty file was left by an interrupted writer: create the identity anew.
  }

  auto id = new_thread_identity(path);
  if (!id) return std::unexpected(std::move(id.error()));
  // Runs at most twice. With an empty leftover file, attempt 0 fails with AlreadyExists, finds
  // size 0 and unlinks it, and attempt 1 writes again. If that also meets an existing file, its
  // content is adopted or its error returned, so the loop cannot go on.
  for (int attempt = 0;; ++attempt) {
    // Without replacement, one of several concurrent creators wins and the rest fall through to
    // read the winner's identity; overwriting would leave callers holding different ones.
    auto moved = detail::write_atomic(path, *id, 0600, ".tmp", "", /*replace=*/false);
    if (moved) return std::optional<std::string>{std::move(*id)};
    if (moved.error().kind() != IoErrorKind::AlreadyExists)
      return std::unexpected(Err::from_io(std::move(moved.error())));
    // Another creator won the race: adopt its identity.
    auto again = detail::lstat_path(path);
    if (!again) return std::unexpected(Err::from_io(std::move(again.error())));
    if (!*again) return std::unexpected(Err::from_io(IoError::from_errno(ENOENT)));
    if (auto r = check_marker_metadata(path, **again); !r) return std::unexpected(r.error());
    // On the second attempt an empty file goes to read_thread_identity as well, which rejects it
    // as corrupt.
    if ((*again)->st_size > 0 || attempt > 0) {
      auto winner = read_thread_identity(path);
      if (!winner) return std::unexpected(std::move(winner.error()));
      return std::optional<std::string>{std::move(*winner)};
    }
    // The winner's file is empty (its writer was interrupted): replace it once.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(Err::from_io(IoError::from_errno(errno)));
  }
}

}  // namespace taluvo::core
