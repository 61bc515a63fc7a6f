#include "taluvo/core/credentials/gogcli_path.hpp"

#include <fmt/format.h>

#include <vector>

#include "taluvo/base/files.hpp"

namespace taluvo::core {

std::string GogPathError::to_string() const {
  if (kind_ == Kind::CannotResolve)
    return fmt::format("cannot resolve gog binary at {}: {}", path_.string(),
                       base::files::os_error(error_.value(), path_, "").message());
  return fmt::format(
      "resolved gog path {} does not look like a Homebrew Cellar install (expected "
      ".../Cellar/gogcli/<version>/bin/gog)",
      path_.string());
}

std::expected<std::filesystem::path, GogPathError> resolve_canonical_gog_path_from(
    const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(GogPathError::cannot_resolve(path, ec));
  std::vector<std::string> parts;
  for (const auto& c : canonical) parts.push_back(c.string());
  std::size_t i = parts.size();
  while (i > 0 && parts[i - 1] != "gog") --i;
  if (i == 0) return std::unexpected(GogPathError::not_cellar_install(canonical));
  const std::size_t pos = i - 1;
  const bool valid = pos >= 4 && parts[pos - 1] == "bin" && parts[pos - 3] == "gogcli" &&
                     parts[pos - 4] == "Cellar";
  if (!valid) return std::unexpected(GogPathError::not_cellar_install(canonical));
  return canonical;
}

}  // namespace taluvo::core
