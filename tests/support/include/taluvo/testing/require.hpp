#pragma once

// What a test needs of the machine that the project itself installs (npm packages, tools from
// scripts/setup). On a developer's machine a missing one skips the test, saying what is
// missing; under CI=true it fails, so a broken setup cannot pass as a green run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace taluvo::testing {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace taluvo::testing

// Use in a test body or SetUp: TALUVO_REQUIRE(exists(p), "npm package x (scripts/setup)").
#define TALUVO_REQUIRE(present, what)                                        \
  do {                                                                       \
    if (!(present)) {                                                        \
      if (::taluvo::testing::in_ci()) GTEST_FAIL() << what << " is missing"; \
      GTEST_SKIP() << what << " is missing";                                 \
    }                                                                        \
  } while (false)
