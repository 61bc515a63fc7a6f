#pragma once

// Where the real `gog` binary lives: Homebrew's stable link resolved into its Cellar folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace taluvo::core {

// Homebrew's stable link to the installed version; a setting whose default is this path.
inline constexpr std::string_view kDefaultGogPath = "/opt/homebrew/opt/gogcli/bin/gog";

class GogPathError {
 public:
  enum class Kind { CannotResolve, NotCellarInstall, NotTrustedLocation };

  static GogPathError cannot_resolve(std::filesystem::path given, std::error_code error) {
    return {Kind::CannotResolve, std::move(given), error};
  }
  static GogPathError not_cellar_install(std::filesystem::path canonical) {
    return {Kind::NotCellarInstall, std::move(canonical), {}};
  }

  static GogPathError not_trusted_location(std::filesystem::path canonical) {
    return {Kind::NotTrustedLocation, std::move(canonical), {}};
  }

  Kind kind() const noexcept { return kind_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  std::string to_string() const;

 private:
  GogPathError(Kind kind, std::filesystem::path path, std::error_code error)
      : kind_(kind), path_(std::move(path)), error_(error) {}
  Kind kind_;
  std::filesystem::path path_;
  std::error_code error_;
};

// The canonical path when it ends in .../Cellar/gogcli/<version>/bin/gog. Blocking.
std::expected<std::filesystem::path, GogPathError> resolve_canonical_gog_path_from(
    const std::filesystem::path& path);

// Linux: the configured path when it resolves to a Cellar install or to a file under /usr, /opt
// or a Linuxbrew prefix (/home/linuxbrew/.linuxbrew, `home`/.linuxbrew); otherwise the first
// `gog` on `path_env`, resolved and held to the same places. The error is the configured
// path's when no `gog` is on the search path. Blocking.
std::expected<std::filesystem::path, GogPathError> resolve_gog_path(
    const std::filesystem::path& configured, std::optional<std::string_view> path_env,
    const std::optional<std::filesystem::path>& home);

}  // namespace taluvo::core
