#include "taluvo/core/silo_grants.hpp"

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
#include "taluvo/core/silo_name.hpp"
#include "taluvo/core/workspace_layout.hpp"

namespace taluvo::core {

namespace fs = std::filesystem;

std::expected<void, GrantError> validate_grants(std::span<const std::string> grants) {
  if (grants.empty() || (grants.size() == 1 && grants[0] == "finance")) return {};
  return std::unexpected(GrantError::invalid());
}

std::expected<bool, GrantError> finance_granted(const fs::path& workspace, std::string_view silo) {
  if (!is_valid_silo_name(silo)) return std::unexpected(GrantError::invalid());
  const fs::path meta = WorkspaceLayout::silo_metadata(workspace);
  const fs::path silo_meta = meta / std::string(silo);
  for (const fs::path& dir : {meta, silo_meta}) {
    auto st = detail::lstat_path(dir);
    if (!st) return std::unexpected(GrantError::unreadable(std::move(st.error())));
    if (!*st) return false;
    if (!S_ISDIR((*st)->st_mode)) return std::unexpected(GrantError::invalid());
  }
  const fs::path grants = silo_meta / "grants";
  auto st = detail::lstat_path(grants);
  if (!st) return std::unexpected(GrantError::unreadable(std::move(st.error())));
  if (!*st) return false;
  if (!S_ISREG((*st)->st_mode) || (*st)->st_size > static_cast<off_t>(MAX_GRANTS_FILE_BYTES))
    return std::unexpected(GrantError::invalid());

  base::UniqueFd fd(::open(grants.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(GrantError::unreadable(IoError::from_errno(errno)));
  // The entry may have been swapped between the lstat and the open.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0)
    return std::unexpected(GrantError::unreadable(IoError::from_errno(errno)));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(GrantError::invalid());

  std::string bytes(MAX_GRANTS_FILE_BYTES + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(GrantError::unreadable(IoError::from_errno(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (!base::text::is_valid_utf8(bytes))
    return std::unexpected(
        GrantError::unreadable(IoError::invalid_data("stream did not contain valid UTF-8")));
  if (got > MAX_GRANTS_FILE_BYTES) return std::unexpected(GrantError::invalid());

  auto doc = base::json::parse(bytes);
  if (!doc || !doc->is_array()) return std::unexpected(GrantError::invalid());
  std::vector<std::string> list;
  for (const auto& v : *doc) {
    if (!v.is_string()) return std::unexpected(GrantError::invalid());
    list.push_back(v.get<std::string>());
  }
  if (auto v = validate_grants(list); !v) return std::unexpected(v.error());
  return list.size() == 1;
}

}  // namespace taluvo::core
