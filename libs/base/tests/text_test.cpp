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
      // Long ASCII runs, read a word at a time, up to a fault at each place in the word.
      {"0123456789abcdef\xC3\xA4xyz", npos},
      {"01234567\x80", 8},
      {"012345678\xC3", 9},
      {"0123456789abcde\xFF"
       "0123456789",
       15},
      {"0123456789abcdef0123456\xED\xA0\x80", 23},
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

TEST(TextUtf8, LossyDecodingReplacesEachMaximalSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string out;
  };
  const Case cases[] = {
      {"plain \xC3\xA4", "plain \xC3\xA4"},
      {"ok\xE2\x82", "ok" + r},             // truncated three-byte sequence: one
      {"\xE2\x82x", r + "x"},               // cut short by an ASCII byte
      {"\xC0\xAF", r + r},                  // C0 never starts a sequence
      {"\xED\xA0\x80", r + r + r},          // surrogate: ED then two stray bytes
      {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80\x80", r + r},                  // stray continuation bytes
      {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(text::decode_utf8_lossy(c.bytes), c.out) << c.bytes;
}

TEST(TextTrim, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string ascii;
    std::string unicode;
  };
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  const Case cases[] = {
      {" \t\v\f\r\nx y\n", "x y", "x y"},
      {nbsp + "x" + ideographic, nbsp + "x" + ideographic, "x"},
      {"\xE2\x80\x8Ax\xE2\x80\x8B", "\xE2\x80\x8Ax\xE2\x80\x8B", "x\xE2\x80\x8B"},  // U+200B is not
      {"x\xA0", "x\xA0", "x\xA0"},  // a lone continuation byte is not white space
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim_ascii(c.in), c.ascii) << c.in;
    EXPECT_EQ(text::trim_unicode(c.in), c.unicode) << c.in;
  }
  EXPECT_EQ(text::trim_unicode_start(nbsp + "x "), "x ");
  EXPECT_EQ(text::trim_unicode_end(" x" + nbsp), " x");
}

TEST(TextQuote, DebugFormEscapesControlCharacters) {
  EXPECT_EQ(text::debug_quote("a\"b\\c\n\r\t"), R"("a\"b\\c\n\r\t")");
  EXPECT_EQ(text::debug_quote(std::string("\0\x01\x7F\xC2\x85\xC3\xA4", 7)),
            R"("\0\u{1}\u{7f}\u{85}ä")");
}
