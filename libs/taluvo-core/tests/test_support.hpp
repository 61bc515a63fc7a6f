/*
 * Gives the core tests a temporary directory with their own name prefix, and helpers to write and
 * read whole files.
 */
#pragma once

// A fresh temporary directory per test, removed afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::core::testing {

class TempDir : public taluvo::testing::TempDir {
 public:
  TempDir() : taluvo::testing::TempDir("taluvo-core-") {}
};

// Creates missing parents first, since an output stream creates none, and replaces earlier content
// byte for byte.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using taluvo::testing::read_file;

}  // namespace taluvo::core::testing
