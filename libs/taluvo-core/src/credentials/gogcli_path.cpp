/*
 * Finds the gog binary and decides whether its location is acceptable. Paths are first made
 * canonical, so the checks judge the real file and not a symlink to it. A Homebrew Cellar layout
 * is accepted by its shape; other files must be executable and lie under a known install root. The
 * configured path is tried first and PATH serves as the fallback.
 */
#include "taluvo/core/credentials/gogcli_path.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "taluvo/base/files.hpp"

namespace taluvo::core {

std::string GogPathError::to_string() const {
  if (kind_ == Kind::CannotResolve)
    return fmt::format("cannot resolve gog binary at {}: {}", path_.string(),
                       base::files::os_error(error_.value(), path_, "").message());
  if (kind_ == Kind::NotTrustedLocation)
    return fmt::format("resolved gog path {} lies outside /usr, /opt and the Linuxbrew prefixes",
                       path_.string());
  return fmt::format(
      "resolved gog path {} does not look like a Homebrew Cellar install (expected "
      ".../Cellar/gogcli/<version>/bin/gog)",
      path_.string());
}

// Looks only at the directory names around the last component called "gog". On a mismatch the
// error carries the canonical path, which resolve_one goes on to test.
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
  // For /opt/Cellar/gogcli/1.2/bin/gog the parts are "/", opt, Cellar, gogcli, 1.2, bin, gog, so
  // pos is 6 and Cellar is at 2. The version at pos - 2 may be anything, and pos >= 4 keeps the
  // indexes in range.
  const bool valid = pos >= 4 && parts[pos - 1] == "bin" && parts[pos - 3] == "gogcli" &&
                     parts[pos - 4] == "Cellar";
  if (!valid) return std::unexpected(GogPathError::not_cellar_install(canonical));
  return canonical;
}

namespace {

// Compares whole components, so /optional/gog is not within /opt, and the root itself does not
// count as inside.
bool within(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end() && q != p.end();
}

// A regular, executable file in one of the places programs are installed on Linux.
std::optional<std::filesystem::path> trusted(const std::filesystem::path& canonical,
                                             const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> roots = {"/usr", "/opt", "/home/linuxbrew/.linuxbrew"};
  // A relative home would make the root depend on the working directory, so it is ignored.
  if (home && home->is_absolute()) roots.push_back(*home / ".linuxbrew");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(canonical, ec) || ::access(canonical.c_str(), X_OK) != 0)
    return std::nullopt;
  for (const auto& r : roots)
    if (within(r, canonical)) return canonical;
  return std::nullopt;
}

std::expected<std::filesystem::path, GogPathError> resolve_one(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& home) {
  auto cellar = resolve_canonical_gog_path_from(path);
  // A path that cannot be resolved has no real file to test, so the location check is tried only
  // after a layout mismatch.
  if (cellar || cellar.error().kind() == GogPathError::Kind::CannotResolve) return cellar;
  if (auto ok = trusted(cellar.error().path(), home)) return *ok;
  return std::unexpected(GogPathError::not_trusted_location(cellar.error().path()));
}

}  // namespace

std::expected<std::filesystem::path, GogPathError> resolve_gog_path(
    const std::filesystem::path& configured, std::optional<std::string_view> path_env,
    const std::optional<std::filesystem::path>& home) {
  auto first = resolve_one(configured, home);
  if (first) return first;
  std::string_view rest = path_env.value_or("");
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // a relative entry depends on the cwd
    const auto candidate = std::filesystem::path(dir) / "gog";
    std::error_code ec;
    // Directories without a gog are passed over, but the first one that has it decides: if that
    // file is refused, later directories are not searched.
    if (!std::filesystem::exists(candidate, ec)) continue;
    return resolve_one(candidate, home);
  }
  // With nothing found on PATH, the error about the configured path is the one reported.
  return first;
}

}  // namespace taluvo::core
