#pragma once

// For tests that run one of our own binaries with a cleared environment: under the sanitizers
// the child needs this run's options too, or it checks for leaks without the suppressions of
// third-party allocations and fails at exit.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace taluvo::testing {

// This process's sanitizer options (none outside a sanitizer run), to append to a child's env.
inline std::vector<std::pair<std::string, std::string>> sanitizer_env() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) out.emplace_back(name, value);
  }
  return out;
}

}  // namespace taluvo::testing
