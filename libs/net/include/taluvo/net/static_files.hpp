#pragma once

// Files from one folder, never anything outside it: the request path is percent-decoded once
// and normalised; ".." segments, encoded separators ("%2f", "%5c"), backslashes and NUL bytes
// are refused, and the file is opened beneath the folder with symbolic links resolved and
// required to stay inside (RESOLVE_BENEATH).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/net/router.hpp"

namespace taluvo::net {

struct StaticOptions {
  // Answered (status 200) for a path that names no file, e.g. "index.html" for a single-page
  // app; without it a missing file is 404 with an empty body.
  std::optional<std::string> spa_fallback;
};

// The path relative to the folder ("" for the folder itself), or nullopt when refused.
std::optional<std::string> static_relative_path(std::string_view raw_path);

// A handler for GET and HEAD that serves `Request::nested_path` (mount it with
// Router::nest_service or as a nested router's fallback). A folder answers its index.html.
// Other methods answer 405.
Handler static_files(std::filesystem::path root, StaticOptions options = {});

// Content type from the file extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view file_name);

}  // namespace taluvo::net
