/*
 * Decides whether a silo has the finance grant by reading the grants file in its metadata
 * directory. A missing directory or file means no grant, whereas content that is not an accepted
 * list is an error, so damage is not mistaken for a plain refusal. The accepted lists are the
 * empty one and the one holding just "finance".
 */
#include "taluvo/core/records/silo_grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "core_detail.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/workspace_layout.hpp"

namespace taluvo::core {

namespace fs = std::filesystem;

// A repeated entry is refused too: ["finance", "finance"] has size 2.
std::expected<void, GrantError> validate_grants(std::span<const std::string> grants) {
  if (grants.empty() || (grants.size() == 1 && grants[0] == "finance")) return {};
  return std::unexpected(GrantError::invalid());
}

std::expected<bool, GrantError> finance_granted(const fs::path& workspace, std::string_view silo) {
  // Checked before the name is joined to a path, since a name with a slash could lead out of the
  // metadata folder.
  if (!is_valid_silo_name(silo)) return std::unexpected(GrantError::invalid());
  const fs::path meta = WorkspaceLayout::silo_metadata(workspace);
  const fs::path silo_meta = meta / std::string(silo);
  // The parent is examined first, so a missing metadata root answers false without looking
  // further.
  for (const fs::path& dir : {meta, silo_meta}) {
    auto st = detail::lstat_path(dir);
    if (!st) return std::unexpected(GrantError::unreadable(std::move(st.error())));
    if (!*st) return false;
    if (!S_ISDIR((*st)->st_mode)) return std::unexpected(GrantError::invalid());
  }
  // base's reader: no link followed, no FIFO blocking, at most MAX_GRANTS_FILE_BYTES.
  auto read = base::files::read_small_file(silo_meta / "grants", MAX_GRANTS_FILE_BYTES);
  if (!read) {
    using K = base::files::FileErrorKind;
    switch (read.error().kind) {
      case K::NotFound:
        return false;
      case K::Symlink:
      case K::NotRegular:
      case K::TooLarge:
      case K::GrewPastLimit:
        return std::unexpected(GrantError::invalid());
      default:
        return std::unexpected(
            GrantError::unreadable(IoError::from_errno(read.error().error_number)));
    }
  }
  const std::string& bytes = *read;
  if (!base::text::is_valid_utf8(bytes))
    return std::unexpected(
        GrantError::unreadable(IoError::invalid_data("stream did not contain valid UTF-8")));

  auto doc = base::json::parse(bytes);
  if (!doc || !doc->is_array()) return std::unexpected(GrantError::invalid());
  std::vector<std::string> list;
  for (const auto& v : *doc) {
    if (!v.is_string()) return std::unexpected(GrantError::invalid());
    list.push_back(v.get<std::string>());
  }
  if (auto v = validate_grants(list); !v) return std::unexpected(v.error());
  // After validation the list is either empty or exactly ["finance"], so its size alone gives the
  // answer.
  return list.size() == 1;
}

}  // namespace taluvo::core
