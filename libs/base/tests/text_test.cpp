#include "taluvo/base/text.hpp"

#include <gtest/gtest.h>

namespace text = taluvo::base::text;

TEST(TextLower, FullDefaultLowerCasing) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ABC", "abc"},
      {"ÄÖÜ", "äöü"},
      // Final sigma: a capital sigma at the end of a word lowers to ς, elsewhere to σ.
      {"ΟΔΟΣ", "οδος"},
      {"ΣΑΣ ΣΑ", "σας σα"},
      // İ lowers to i + combining dot above in the root locale (not ASCII folding).
      {"İ", "i\xCC\x87"},
      {"ǅ", "ǆ"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.out) << c.in;
}

TEST(TextUtf8, Validation) {
  struct Case {
    std::string bytes;
    std::size_t first_bad;
  };
  const auto npos = std::string_view::npos;
  const Case cases[] = {
      {"plain", npos},
      {"\xC3\xA4", npos},
      {"a\xC0\xAF", 1},         // overlong
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"ok\xE2\x82", 2},        // truncated
      {"\xF0\x9F\x98\x80", npos},
  };
  for (const auto& c : cases) EXPECT_EQ(text::first_invalid_utf8(c.bytes), c.first_bad) << c.bytes;
}

TEST(TextPercent, EncodeUsesUpperHexAndDecodeRoundTrips) {
  EXPECT_EQ(text::percent_encode("a b/ü~"), "a%20b%2F%C3%BC~");
  EXPECT_EQ(text::form_urlencode("a b&c=d"), "a+b%26c%3Dd");
  std::string out;
  EXPECT_TRUE(text::percent_decode("a%20b%2f+", out, true));
  EXPECT_EQ(out, "a b/ ");
  EXPECT_FALSE(text::percent_decode("bad%2", out));
  EXPECT_TRUE(text::percent_decode("bad%2", out, false, false));
  EXPECT_EQ(out, "bad%2");
}

TEST(TextTruncate, NeverSplitsASequence) {
  EXPECT_EQ(text::truncate_utf8("aä", 2), "a");
  EXPECT_EQ(text::truncate_utf8("aä", 3), "aä");
}

TEST(TextLossyUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xC3\xA4z", "a\xC3\xA4z"},
      {"a\xFFz", "a" + r + "z"},
      {"\xE2\x82", r},  // cut short: one subpart
      {"\xE2\x82z", r + "z"},
      {"\xED\xA0\x80", r + r + r},          // a surrogate: no valid prefix beyond the lead
      {"\xF0\x9F\x98", r},                  // 3 of 4 bytes
      {"\xC0\xAF", r + r},                  // overlong lead
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(text::lossy_utf8(c.in), c.out) << c.in;
}
