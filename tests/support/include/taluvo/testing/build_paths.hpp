#pragma once

#include <string>

namespace taluvo::testing {

// The source checkout and the build folder the test programs were built from. They are compiled
// into one small object of each build folder instead of every test's compiler flags, so a test
// object does not depend on where the checkout lies and a fresh clone reuses the compiler
// cache's copy of it.
const std::string& source_dir();
const std::string& binary_dir();

}  // namespace taluvo::testing
