/*
 * Checks whether a silo holds the finance grant, which is read from a small JSON list in its
 * metadata folder. A missing file means no grant, while a damaged or unusual one is an error and
 * not a plain "none", so callers can tell the two apart.
 */
#include "taluvo/core/records/silo_grants.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"

namespace core = taluvo::core;
namespace fs = std::filesystem;
using core::testing::TempDir;
using core::testing::write_file;

namespace {

class Grants : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "silo_metadata" / "alpha" / "grants"; }
  // Folds the three results into one string: the error text, or the granted flag as a word.
  std::string outcome(std::string_view silo = "alpha") {
    auto r = core::finance_granted(dir_.path(), silo);
    return r ? (*r ? "granted" : "none") : r.error().to_string();
  }
  TempDir dir_;
};

TEST_F(Grants, FileContents) {
  const std::string invalid = "invalid silo capability grants";
  std::string padded = R"(["finance"])";
  // The list takes 11 bytes and blanks fill it up to 1025. It is still valid JSON, so its size is
  // the reason for the refusal.
  padded.resize(1025, ' ');
  struct Case {
    std::string content;
    std::string expected;
  };
  // An empty list is a valid "none", but an empty file is not. Names must match exactly, be known
  // and appear once. Bytes that are not UTF-8 give a different message from bad JSON.
  const Case cases[] = {
      {"[]", "none"},
      {R"(["finance"])", "granted"},
      {" [ \"finance\" ]\n", "granted"},
      {R"(["finance","finance"])", invalid},
      {R"(["Finance"])", invalid},
      {R"(["billing"])", invalid},
      {R"({"finance":true})", invalid},
      {R"([1])", invalid},
      {"", invalid},
      {padded, invalid},
      {"[\"\xFF\"]", "silo capability metadata could not be read"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.content);
    EXPECT_EQ(outcome(), c.expected) << c.content;
  }
}

TEST_F(Grants, MissingAndUnsafeLayouts) {
  EXPECT_EQ(outcome(), "none");  // no silo_metadata at all
  fs::create_directories(dir_.path() / "silo_metadata" / "alpha");
  EXPECT_EQ(outcome(), "none");
  EXPECT_EQ(outcome("a/b"), "invalid silo capability grants");

  fs::create_directories(dir_.path() / "real");
  write_file(dir_.path() / "real" / "grants", R"(["finance"])");
  // The linked folder holds a valid grant, so following the link would wrongly report "granted".
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "silo_metadata" / "linked");
  EXPECT_EQ(outcome("linked"), "invalid silo capability grants");

  fs::create_symlink(dir_.path() / "real" / "grants", file());
  EXPECT_EQ(outcome(), "invalid silo capability grants");
  fs::remove(file());
  // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(outcome(), "invalid silo capability grants");  // refused without blocking
}

TEST(GrantRule, Lists) {
  EXPECT_TRUE(core::validate_grants(std::vector<std::string>{}));
  EXPECT_TRUE(core::validate_grants(std::vector<std::string>{"finance"}));
  EXPECT_FALSE(core::validate_grants(std::vector<std::string>{"finance", "finance"}));
  EXPECT_FALSE(core::validate_grants(std::vector<std::string>{"mail"}));
}

}  // namespace
