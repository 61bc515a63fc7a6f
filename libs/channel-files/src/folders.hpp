#pragma once

// Path checks shared by the attachment store and the file grants.

#include <filesystem>

namespace taluvo::channel_files::detail {

// Whether one folder lies inside the other (or they are the same), component by component.
inline bool folders_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto within = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.lexically_normal(), o = outer.lexically_normal();
    auto it = i.begin();
    for (const auto& part : o) {
      if (part.empty()) continue;
      if (it == i.end() || *it != part) return false;
      ++it;
    }
    return true;
  };
  return within(a, b) || within(b, a);
}

}  // namespace taluvo::channel_files::detail
