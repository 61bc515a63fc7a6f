#pragma once

// What a harness uses to report a broken property: the message, then an abort that both
// libFuzzer and the corpus replay count as a failed input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace taluvo::fuzz {

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

}  // namespace taluvo::fuzz
