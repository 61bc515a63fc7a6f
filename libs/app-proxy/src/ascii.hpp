#pragma once

#include <string>
#include <string_view>

namespace taluvo::app_proxy {

// Lowercases A-Z only; other bytes, UTF-8 included, stay as they are.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace taluvo::app_proxy
