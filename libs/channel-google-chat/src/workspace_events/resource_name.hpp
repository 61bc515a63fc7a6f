#pragma once

// Resource names from events and answers are put into request paths sent with the user's
// token; only plain segments may pass, so a crafted name cannot reach another endpoint
// ("..", "?", "#" or escapes).

#include <string_view>

namespace taluvo::channel_google_chat::workspace_events {

inline bool is_plain_resource_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = name.find('/', start);
    const auto seg = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace taluvo::channel_google_chat::workspace_events
