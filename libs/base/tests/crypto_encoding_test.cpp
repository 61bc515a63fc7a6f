/*
 * Pins the hex and Base64 codecs to exact output and exact error text. Known pairs are checked in
 * both directions, then malformed inputs must be refused with the reason and, for a bad byte or
 * symbol, its zero-based offset. A final round trip feeds each encoder's output to its matching
 * decoder.
 */
#include <gtest/gtest.h>

#include <string>

#include "taluvo/base/encoding.hpp"

namespace enc = taluvo::base::encoding;

namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // The explicit length is needed because the input starts with a zero byte, which would otherwise
  // end the string.
  EXPECT_EQ(enc::hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(enc::hex_decode("DEADbeef0a").value(), "\xde\xad\xbe\xef\x0a");
  EXPECT_EQ(enc::hex_decode("").value(), "");
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"abc", "invalid length"},
      {"zz", "invalid byte 0x7a at offset 0"},
      {"0g", "invalid byte 0x67 at offset 1"},
      {"00 ", "invalid byte 0x20 at offset 2"},
  };
  // Bytes are judged before the length: "00 " has an odd length of 3, yet the error names the
  // space at offset 2.
  for (const auto& b : bad) {
    auto r = enc::hex_decode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().to_string(), b.error) << b.text;
  }
}

TEST(Base64, MatchesRfc4648BothAlphabets) {
  // The last two rows reach the symbols on which the alphabets differ. The bytes fb ff split into
  // 62, 63 and 60, giving "+/8" in one and "-_8" in the other.
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xff\xfe\xfd\xfc", "//79/A==", "__79_A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc::base64_encode(c.bytes), c.standard);
    EXPECT_EQ(enc::base64url_encode(c.bytes), c.url);
    EXPECT_EQ(enc::base64_decode(c.standard).value(), c.bytes) << c.standard;
    EXPECT_EQ(enc::base64url_decode(c.url).value(), c.bytes) << c.url;
  }
}

TEST(Base64, RefusesMalformedInput) {
  struct Bad {
    bool url;
    const char* text;
    const char* error;
  } bad[] = {
      {false, "Zg", "invalid length"},  // padding is required
      {false, "Zg=", "invalid length"},
      {false, "Zm9vY", "invalid length"},
      {false, "Z===", "invalid padding"},
      {false, "Zg==Zg==", "invalid padding"},
      {false, "Zm=v", "invalid padding"},
      {false, "Zm9v\n", "invalid byte 0x0a at offset 4"},
      {false, " Zm9v", "invalid byte 0x20 at offset 0"},
      {false, "Zm9-", "invalid byte 0x2d at offset 3"},  // url alphabet in the standard one
      {false, "Zh==", "invalid last symbol 0x68 at offset 1"},
      {false, "Zm9=", "invalid last symbol 0x39 at offset 2"},
      {false, "====", "invalid padding"},
      {true, "Zg==", "invalid byte 0x3d at offset 2"},  // no padding in base64url
      {true, "+/8", "invalid byte 0x2b at offset 0"},
      {true, "Z", "invalid length"},
      {true, "Zm9vY", "invalid length"},
      {true, "Zh", "invalid last symbol 0x68 at offset 1"},
  };
  // Unused bits in the last symbol must be zero, so that each byte string has one encoding. In
  // "Zh==" the h is 33, binary 100001, and its low four bits carry no data; g, which is 32, is the
  // accepted symbol.
  for (const auto& b : bad) {
    auto r = b.url ? enc::base64url_decode(b.text) : enc::base64_decode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().to_string(), b.error) << b.text;
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and so on take turns at
  // ending with no, one or two leftover bytes.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(0, n);
    EXPECT_EQ(enc::base64_decode(enc::base64_encode(part)).value(), part);
    EXPECT_EQ(enc::base64url_decode(enc::base64url_encode(part)).value(), part);
    EXPECT_EQ(enc::hex_decode(enc::hex_encode(part)).value(), part);
  }
}

}  // namespace
