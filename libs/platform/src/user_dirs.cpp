/*
 * Picks the data directory from the environment: an absolute XDG_DATA_HOME first, then a non-empty
 * HOME, otherwise a path under /nonexistent.
 */
#include "taluvo/platform/user_dirs.hpp"

#include <cstdlib>

namespace taluvo::platform {

std::filesystem::path user_data_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = "/nonexistent";
  }
  return base / "taluvo-os";
}

}  // namespace taluvo::platform
