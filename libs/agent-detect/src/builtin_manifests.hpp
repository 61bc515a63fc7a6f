#pragma once

// The built-in manifest texts, embedded at build time from manifests/*.toml.

#include <string_view>

namespace taluvo::agent_detect::builtin {

extern const std::string_view claude;
extern const std::string_view codex;
extern const std::string_view agy;
extern const std::string_view copilot;

}  // namespace taluvo::agent_detect::builtin
