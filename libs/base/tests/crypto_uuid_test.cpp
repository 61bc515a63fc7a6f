/*
 * Checks how UUIDs are parsed, printed and generated. The accepted spellings must all lead to one
 * value with the same lower-case output, and the refused ones must give an exact message, which
 * also fixes the order in which the parser's checks apply. Generated values are examined both as
 * raw bytes and as text, and must parse back to themselves.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "taluvo/base/uuid.hpp"

using taluvo::base::Uuid;

namespace {

// The same UUID in the two output forms; the accepted inputs below are all spellings of it.
constexpr const char* kHyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kSimple = "67e5504410b1426f9247bb680e5fe0c8";

TEST(Uuid, ParsesTheFourFormsInEitherCase) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    // The streamed part runs only when the check fails, so error() is not called on a successful
    // parse.
    ASSERT_TRUE(u) << f << ": " << u.error().to_string();
    EXPECT_EQ(u->hyphenated(), kHyphenated);
    EXPECT_EQ(u->simple(), kSimple);
  }
}

TEST(Uuid, RefusesEverythingElseWithAReason) {
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, "
       "found 31"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found ` ` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `g` at 36"},
      {"67e5504410b1426f9247bb680e5fe0cx",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `x` at 32"},
      {"67e55044-10b1426f-9247-bb680e5fe0c8-",
       "invalid group length in group 1: expected 4, found 8"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, "
       "found 7"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"{67e5504410b1426f9247bb680e5fe0c8}",
       "invalid length: expected length 32 for simple format, found 34"},
      // The prefix is lower case only.
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `U` at 1"},
      {"Urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `U` at 1"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `(` at 1"},
  };
  // Character positions count from 1 while group numbers count from 0. A bad character wins over a
  // wrong length: the 33-character text ending in x is reported for its x. A wrong group count
  // wins over a wrong group length, as in the six-group row. Braces go with the hyphenated form
  // only, so around the simple form they just count towards the length, giving 34.
  for (const auto& b : bad) {
    auto r = Uuid::parse(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().to_string(), b.error) << b.text;
  }
}

TEST(Uuid, NewV4IsRandomVersion4WithTheRfcVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid u = Uuid::new_v4();
    EXPECT_EQ(u.version(), 4u);
    // The top two bits of byte 8 hold the variant and must be binary 10; the other six bits are
    // free.
    EXPECT_EQ(u.bytes()[8] & 0xc0, 0x80);
    std::string text = u.hyphenated();
    EXPECT_EQ(text.size(), 36u);
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters, and it shows
    // the version.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text).value(), u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
  // A default-constructed value is the nil UUID, the same one the all-zero text parses to.
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_FALSE(Uuid::new_v4().is_nil());
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

}  // namespace
