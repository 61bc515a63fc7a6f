#pragma once

// Where the real `gog` binary lives: Homebrew's stable link resolved into its Cellar folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace taluvo::core {

// Homebrew's stable link to the installed version; a setting whose default is this path.
inline constexpr std::string_view kDefaultGogPath = "/opt/homebrew/opt/gogcli/bin/gog";

class GogPathError {
 public:
  enum class Kind { CannotResolve, NotCellarInstall };

  static GogPathError cannot_resolve(std::filesystem::path given, std::error_code error) {
    return {Kind::CannotResolve, std::move(given), error};
  }
  static GogPathError not_cellar_install(std::filesystem::path canonical) {
    return {Kind::NotCellarInstall, std::move(canonical), {}};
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

}  // namespace taluvo::core
