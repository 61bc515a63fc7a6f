#pragma once

// Running outside commands from interop tests: published npm clients under node, curl probes.

#include <cstdio>
#include <string>

#include "taluvo/testing/build_paths.hpp"

namespace taluvo::testing {

// Runs `cmd` through the shell and returns what it wrote to stdout (empty when it could not
// start).
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The folder holding the pinned npm packages (tests/interop; scripts/setup installs them).
inline std::string interop_root() {
  return source_dir() + "/tests/interop";
}

}  // namespace taluvo::testing
