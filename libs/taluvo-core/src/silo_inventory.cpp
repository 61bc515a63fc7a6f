/*
 * Lists the silos of a workspace by reading the folder that holds them and keeping real
 * directories with valid names. The same scan serves a strict caller, who gets read errors, and a
 * lenient one, who gets whatever could be read. Rejected names are logged once per process, and
 * hidden folders are skipped silently.
 */
#include "taluvo/core/records/silo_inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>

#include "core_detail.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/workspace_layout.hpp"

namespace taluvo::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "taluvo_core::silo_inventory";

// Process-wide registry of raw folder names already warned about, so a bad folder is
// reported once per process however often the inventory is read.
void warn_once(const std::string& raw_name, const std::string& message) {
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mu);
    // insert reports whether the name is new, so test and registration are one step under the
    // lock. Logging happens after the lock is released.
    if (!warned.insert(raw_name).second) return;
  }
  detail::log_warn(kTarget, message);
}

std::optional<std::string> name_from(const std::string& raw) {
  if (!raw.empty() && raw.front() == '.') return std::nullopt;
  if (!base::text::is_valid_utf8(raw)) {
    warn_once(raw, "skipping invalid silo folder '" + base::text::decode_utf8_lossy(raw) +
                       "': folder name is not valid UTF-8");
    return std::nullopt;
  }
  if (auto v = validate_silo_name(raw); !v) {
    warn_once(raw, "skipping invalid silo folder '" + raw + "': " + v.error().to_string());
    return std::nullopt;
  }
  return raw;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Strict selects how failures are treated. A missing folder is an empty list in both modes.
template <bool Strict>
std::expected<std::vector<std::string>, IoError> list(const fs::path& workspace) {
  const fs::path silos = WorkspaceLayout::silos(workspace);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(silos.c_str()));
  if (!dir) {
    if (errno == ENOENT || !Strict) return std::vector<std::string>{};
    return std::unexpected(IoError::from_errno(errno));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0 && Strict) return std::unexpected(IoError::from_errno(errno));
      break;
    }
    std::string raw = ent->d_name;
    if (raw == "." || raw == "..") continue;
    bool is_dir = false;
    if (ent->d_type == DT_DIR) {
      is_dir = true;
    } else if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (!is_dir) continue;
    if (auto n = name_from(raw)) names.push_back(std::move(*n));
  }
  // readdir gives no useful order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::expected<std::vector<std::string>, IoError> try_silo_names(const fs::path& workspace) {
  return list<true>(workspace);
}

std::vector<std::string> silo_names(const fs::path& workspace) {
  // The lenient scan has no error path, so the fallback only satisfies the type.
  return list<false>(workspace).value_or(std::vector<std::string>{});
}

// Applies the rules of the listing to a single path: a link, a plain file or a bad name gives
// nothing.
std::optional<std::string> silo_name_from_entry(const fs::path& entry) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return name_from(entry.filename().native());
}

}  // namespace taluvo::core
