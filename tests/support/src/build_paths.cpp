/*
 * Turns two compile-time folder macros into strings, each built once on first call.
 */
#include "taluvo/testing/build_paths.hpp"

namespace taluvo::testing {

const std::string& source_dir() {
  static const std::string dir = TALUVO_SOURCE_DIR;
  return dir;
}

const std::string& binary_dir() {
  static const std::string dir = TALUVO_BINARY_DIR;
  return dir;
}

}  // namespace taluvo::testing
