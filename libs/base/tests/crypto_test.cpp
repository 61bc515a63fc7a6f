/*
 * Checks the hashes, the HMAC, the random bytes and the string comparison against published
 * vectors and against each other. Where a hash has several entry points, the one-shot result
 * serves as the reference: streamed and file digests must equal it for the same bytes. Digests are
 * compared as lower-case hex when they come from a table, and directly when both sides are
 * computed here.
 */
#include "taluvo/base/crypto.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "taluvo/base/encoding.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace crypto = taluvo::base::crypto;
namespace enc = taluvo::base::encoding;

namespace {

// Lets a binary key be written as hex in the HMAC table.
std::string unhex(std::string_view h) {
  return enc::hex_decode(h).value();
}

TEST(Sha256, MatchesTheStandardVectorsOneShotAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::sha256_hex(c.input), c.digest);
    crypto::Sha256 h;
    // Uneven pieces cross the 64-byte block boundaries at different offsets.
    std::size_t pos = 0;
    // Steps grow as 1, 4, 13, 40, 121. The 56-byte input is therefore fed as 1, 4, 13 and a last
    // piece that substr() cuts to 38. Empty input skips the loop, which also covers finish()
    // without any update().
    for (std::size_t step = 1; pos < c.input.size(); step = step * 3 + 1) {
      h.update(std::string_view(c.input).substr(pos, step));
      pos += step;
    }
    EXPECT_EQ(crypto::to_hex(h.finish()), c.digest);
    // finish() starts over.
    EXPECT_EQ(crypto::to_hex(h.finish()), cases[0].digest);
  }
}

TEST(Sha256, HashesFilesAndReportsMissingOnes) {
  taluvo::testing::TempDir tmp("taluvo-sha-");
  const std::string tmpl = (tmp / "data").string();
  std::string content(200'000, 'q');
  content += "tail";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(tmpl, std::ios::binary) << content;
  auto d = crypto::sha256_file(tmpl);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, crypto::sha256(content));
  auto b = crypto::blake3_file(tmpl);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, crypto::blake3(content));
  fs::remove(tmpl);

  auto missing = crypto::sha256_file(tmpl);
  ASSERT_FALSE(missing);
  // The message has to carry the failed operation, the path and the system's text with its number;
  // 2 is ENOENT on Linux.
  EXPECT_EQ(missing.error().to_string(),
            "open " + tmpl + ": No such file or directory (os error 2)");
}

TEST(HmacSha256, MatchesRfc4231) {
  // 131 bytes exceed SHA-256's 64-byte block, so HMAC must hash this key down before using it,
  // unlike the shorter keys in the table.
  std::string key131(131, '\xaa');
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {key131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {key131,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::to_hex(crypto::hmac_sha256(c.key, c.data)), c.mac);
}

TEST(Blake3, MatchesTheReferenceVectorsOneShotAndInPieces) {
  // The reference vectors hash the bytes 0, 1, ..., 250, 0, 1, ... of the given length.
  auto pattern = [](std::size_t n) {
    std::string s(n, '\0');
    // 251 does not divide the 1024-byte chunk size, so neighbouring chunks differ: the second one
    // starts at value 1024 % 251 = 20. Chunks mixed up or hashed twice would then change the
    // digest.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
  };
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {pattern(1), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::to_hex(crypto::blake3(c.input)), c.digest);

  // Streaming across the 1024-byte chunk boundaries gives the one-shot digest.
  std::string big = pattern(5000);
  crypto::Blake3 h;
  // With pieces of 1000 bytes, each piece after the first straddles one chunk boundary: 1000 to
  // 1999 crosses 1024, and 4000 to 4999 crosses 4096.
  for (std::size_t pos = 0; pos < big.size(); pos += 1000)
    h.update(std::string_view(big).substr(pos, 1000));
  EXPECT_EQ(h.finish(), crypto::blake3(big));
  EXPECT_NE(crypto::blake3(big), crypto::blake3(big.substr(1)));
}

TEST(Random, FillsWithFreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(crypto::random_bytes(16));
  // The set drops duplicates, so 64 entries mean that no two draws were equal. With 16 random
  // bytes per draw, a chance repeat is negligible.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(crypto::random_bytes(0), "");
  EXPECT_EQ(crypto::random_bytes(1000).size(), 1000u);
}

TEST(ConstantTimeEquals, ComparesWholeStrings) {
  // The rows cover a difference in the last byte, a prefix of the other string, and an empty side.
  // The last pair differs only after a zero byte, so a comparison that stops there, as C string
  // functions do, would wrongly call them equal. The table checks the answer, not the time taken.
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "token2", false},
      {"token", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::constant_time_equals(c.a, c.b), c.equal) << c.a;
}

}  // namespace
