#pragma once

// Small text helpers shared by the credential modules.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/base/text.hpp"

namespace taluvo::core::credentials_detail {

inline char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

inline bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace taluvo::core::credentials_detail

#include <string.h>

#include "taluvo/base/process.hpp"

namespace taluvo::core::credentials_detail {

// An exit status as the platform prints one: "exit status: 1", "signal: 9".
inline std::string exit_status_text(base::process::ExitStatus status) {
  if (auto c = status.code()) return "exit status: " + std::to_string(*c);
  if (auto s = status.signal()) {
    const char* abbrev = ::sigabbrev_np(*s);
    return "signal: " + std::to_string(*s) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
  }
  return "exit status: unknown";
}

// This process's environment with `overrides` replacing or adding variables.
std::vector<std::pair<std::string, std::string>> inherited_env(
    const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace taluvo::core::credentials_detail

namespace taluvo::core::credentials_detail {

// "404 Not Found": a status as number and reason phrase.
std::string status_text(unsigned status);

}  // namespace taluvo::core::credentials_detail
