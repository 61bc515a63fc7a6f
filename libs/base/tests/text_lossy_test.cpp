#include <gtest/gtest.h>

#include <taluvo/base/text.hpp>

namespace {

using taluvo::base::text::lossy_utf8;

TEST(LossyUtf8, EachMaximalIllFormedSubsequenceBecomesOneReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\x80z", "a" + R + "z"},
      {"\xC0\xAF", R + R},                  // overlong lead: both bytes stray
      {"\xE2\x82", R},                      // truncated three-byte sequence at the end
      {"\xE2\x82z", R + "z"},               // truncated in the middle
      {"\xF0\x80\x80", R + R + R},          // F0 needs 90..BF next
      {"\xF0\x9F\x98", R},                  // truncated four-byte sequence
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xFF\xFE", R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
