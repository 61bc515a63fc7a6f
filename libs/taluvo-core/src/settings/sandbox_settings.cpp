/*
 * Reads an agent's sandbox posture from marker files and returns it with a hash of the state it
 * was read from. Directories are checked and fingerprinted first, then the markers are read, then
 * the fingerprints are taken again; if they differ, the read fails instead of mixing old and new
 * state. A missing posture marker means enforce and an unknown word is an error, so only an
 * explicit "off" turns enforcement off.
 */
#include "taluvo/core/settings/sandbox_settings.hpp"

#include <unistd.h>

#include <chrono>

#include "detail.hpp"

namespace taluvo::core::sandbox_settings {

namespace fs = std::filesystem;
using namespace settings_detail;

std::string_view posture_word(Posture p) noexcept {
  return p == Posture::Off ? "off" : "enforce";
}

// An unknown name is an error rather than a fallback to Null, so it can't be mistaken for a
// strategy that was really reported.
std::expected<SandboxEvidence, std::string> SandboxEvidence::from_strategy(bool requested,
                                                                           std::string_view name) {
  SandboxEvidence e;
  e.requested = requested;
  if (name == "null") {
    e.strategy = SandboxStrategy::Null;
  } else if (name == "seatbelt") {
    e.strategy = SandboxStrategy::Seatbelt;
  } else if (name == "bubblewrap") {
    e.strategy = SandboxStrategy::Bubblewrap;
  } else if (name == "landlock-only") {
    e.strategy = SandboxStrategy::LandlockOnly;
  } else {
    return std::unexpected(std::string("unknown sandbox strategy"));
  }
  return e;
}

namespace {

__extension__ typedef unsigned __int128 U128;

std::expected<void, std::string> check_owned_dir(const fs::path& p) {
  auto st = lstat_path(p);
  if (!st.exists()) return std::unexpected(std::string("cannot read sandbox metadata directory"));
  if (!S_ISDIR(st.st.st_mode))
    return std::unexpected(std::string("sandbox metadata is not a regular directory"));
  if (st.st.st_uid != ::geteuid())
    return std::unexpected(std::string("sandbox metadata is not owned by this operator"));
  return {};
}

// The folder, its parent and its grandparent, then the folder's fingerprint: device, inode and
// modification time in nanoseconds since the epoch (16 bytes), all little-endian.
std::expected<std::string, std::string> checked_fingerprint(const fs::path& dir) {
  fs::path p = dir;
  // For /a/b/c this checks /a/b/c, /a/b and /a. The walk ends early at the root, whose parent is
  // itself, or when a relative path runs out of parents.
  for (int i = 0; i < 3; ++i) {
    if (auto r = check_owned_dir(p); !r) return std::unexpected(r.error());
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  auto st = lstat_path(dir);
  if (!st.exists()) return std::unexpected(std::string("cannot read sandbox metadata directory"));
  std::string out;
  append_le64(out, static_cast<std::uint64_t>(st.st.st_dev));
  append_le64(out, static_cast<std::uint64_t>(st.st.st_ino));
  // A time before 1970 adds nothing, so the fingerprint then has 16 bytes instead of 32.
  if (st.st.st_mtim.tv_sec >= 0) {
    // Widening before the multiplication keeps the nanosecond count exact; the low half is
    // appended first.
    U128 ns = static_cast<U128>(st.st.st_mtim.tv_sec) * 1000000000u +
              static_cast<U128>(st.st.st_mtim.tv_nsec);
    append_le64(out, static_cast<std::uint64_t>(ns));
    append_le64(out, static_cast<std::uint64_t>(ns >> 64));
  }
  return out;
}

// An empty optional means only that the file was absent at the first look. If it vanishes before
// the open, the result is an error, not a missing marker.
std::expected<std::optional<std::string>, std::string> read_marker(const fs::path& dir,
                                                                   std::string_view name) {
  const std::string n(name);
  const fs::path p = dir / n;
  auto st = lstat_path(p);
  if (st.absent()) return std::optional<std::string>{};
  if (!st.exists()) return std::unexpected("cannot read " + n);
  if (!S_ISREG(st.st.st_mode)) return std::unexpected(n + " is not a regular file");
  auto fd = open_read_nofollow(p);
  if (!fd) return std::unexpected("cannot open " + n);
  auto fst = fstat_fd(fd->get());
  if (!fst) return std::unexpected("cannot inspect " + n);
  if (!S_ISREG(fst->st_mode)) return std::unexpected(n + " is not a regular file");
  auto bytes = read_at_most(fd->get(), 257);
  if (!bytes) return std::unexpected("cannot read " + n);
  if (bytes->size() > 256) return std::unexpected(n + " is too large");
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

std::expected<SandboxState, std::string> read_with_agent(const fs::path& metadata_dir,
                                                         const std::optional<fs::path>& agent_dir) {
  auto meta_fp = checked_fingerprint(metadata_dir);
  if (!meta_fp) return std::unexpected(meta_fp.error());
  std::string agent_fp;
  if (agent_dir) {
    auto fp = checked_fingerprint(*agent_dir);
    if (!fp) return std::unexpected(fp.error());
    agent_fp = std::move(*fp);
  }
  // The flag bytes and lengths keep neighbouring parts from running together in the hash input.
  // They also make an empty marker (flag 1, length 0) differ from a missing one (flag 0).
  std::string input = *meta_fp;
  input.push_back(agent_dir ? '\1' : '\0');
  input += agent_fp;

  Posture posture = Posture::Enforce;
  struct Source {
    std::string_view name;
    const fs::path* dir;
  };
  // Names and order go into the hash, so changing either gives a new hash for unchanged files.
  // Only the first entry sets the posture; the other two just feed the hash, and without an agent
  // folder they count as missing.
  const Source sources[] = {{"sandbox-posture", &metadata_dir},
                            {"engine-type", agent_dir ? &*agent_dir : nullptr},
                            {"agent-runtime", agent_dir ? &*agent_dir : nullptr}};
  for (const auto& src : sources) {
    std::optional<std::string> value;
    if (src.dir) {
      auto v = read_marker(*src.dir, src.name);
      if (!v) return std::unexpected(v.error());
      value = std::move(*v);
    }
    input += src.name;
    input.push_back(value ? '\1' : '\0');
    if (value) {
      append_le64(input, value->size());
      input += *value;
    }
    if (src.name == "sandbox-posture" && value) {
      auto t = base::text::trim_ascii(*value);
      if (t == "enforce") {
        posture = Posture::Enforce;
      } else if (t == "off") {
        posture = Posture::Off;
      } else {
        return std::unexpected(std::string("invalid sandbox-posture; operator repair required"));
      }
    }
  }

  // Adding, removing or renaming an entry updates the directory's modification time, which is how
  // such a change during the reads shows up here.
  auto again = checked_fingerprint(metadata_dir);
  if (!again) return std::unexpected(again.error());
  if (*again != *meta_fp) return std::unexpected(std::string("conflict: metadata_changed"));
  if (agent_dir) {
    auto fp = checked_fingerprint(*agent_dir);
    if (!fp) return std::unexpected(fp.error());
    if (*fp != agent_fp) return std::unexpected(std::string("conflict: metadata_changed"));
  }
  return SandboxState{sha256_hex(input), posture};
}

}  // namespace taluvo::core::sandbox_settings
