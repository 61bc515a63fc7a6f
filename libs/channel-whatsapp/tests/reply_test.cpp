/*
 * Checks how a Markdown reply becomes WhatsApp text and how long text is cut into chunks. The
 * splitter takes two limits, here 300 and 800 characters: text within the first stays whole, and
 * longer text is packed paragraph by paragraph into chunks within the second. A paragraph too long
 * for one chunk is cut at sentence ends, or at the limit where it has none.
 */
#include "taluvo/channel_whatsapp/reply.hpp"

#include <gtest/gtest.h>

namespace taluvo::channel_whatsapp {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a four-byte emoji counts
// as one.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(WaFormat, RewritesMarkdownOutsideCodeOnly) {
  struct Case {
    std::string in, out;
  };
  // Seven hashes are no heading. In a heading the inner bold is rewritten and the whole line
  // wrapped in asterisks too, hence "**Bold* title*". A fence loses the tag "python" but keeps
  // "c++" and "1st", and an open fence is closed.
  const std::vector<Case> cases = {
      {"a **bold** b", "a *bold* b"},
      {"__under__ and ~~gone~~", "_under_ and ~gone~"},
      {"```\n**kept**\n```", "```\n**kept**\n```"},
      {"[docs](https://x.test/d)", "docs (https://x.test/d)"},
      {"[https://x.test](https://x.test)", "https://x.test"},
      {"## Title\nbody", "*Title*\nbody"},
      {"####### seven", "####### seven"},
      {"# **Bold** title", "**Bold* title*"},
      {"```python\nprint(1)\n```", "```\nprint(1)\n```"},
      {"```c++\nx\n```", "```c++\nx\n```"},
      {"```1st\nx\n```", "```1st\nx\n```"},
      {"open ```code", "open ```code```"},
      {"a\n\n\n\nb\n\n\nc\n\nd", "a\n\nb\n\nc\n\nd"},
      {"  *single* _one_  ", "*single* _one_"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_for_whatsapp(c.in), c.out) << c.in;
}

TEST(WaPrepareReply, EmptyOrBlankReplyBecomesTheNotice) {
  for (std::string in : {"", "  \n\n \t"}) {
    auto chunks = prepare_reply(in);
    ASSERT_EQ(chunks.size(), 1u) << in;
    EXPECT_EQ(chunks[0], "The agent returned an empty reply.");
  }
}

TEST(WaSplitIntoChunks, ShortRepliesStayWholeAndLongOnesPackParagraphs) {
  const std::string exact(300, 'a');
  EXPECT_EQ(split_into_chunks(exact, 300, 800), std::vector<std::string>{exact});
  // Empty text gives one empty chunk, not an empty list.
  EXPECT_EQ(split_into_chunks("", 300, 800), std::vector<std::string>{""});

  const std::string p(100, 'p');
  const std::string three = p + "\n\n\n\n" + p + "\n\n" + p + "x";  // 301+ characters
  // The input has 307 characters, over the first limit, so its paragraphs are rejoined with two
  // line breaks each. The resulting 305 fit in one chunk.
  EXPECT_EQ(split_into_chunks(three, 300, 800),
            std::vector<std::string>{p + "\n\n" + p + "\n\n" + p + "x"});
}

TEST(WaSplitIntoChunks, LongParagraphsCutAtSentencesThenHard) {
  // Two sentences of 449 and 450 characters: too long together for one chunk.
  const std::string s1 = std::string(448, 'a') + ".";
  const std::string s2 = std::string(450, 'b');
  // 449 + 1 + 450 = 900 characters. The space at the cut belongs to neither chunk, and the last
  // sentence needs no full stop.
  auto two = split_into_chunks(s1 + " " + s2, 300, 800);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], s1);
  EXPECT_EQ(two[1], s2);

  auto hard = split_into_chunks(std::string(2000, 'z'), 300, 800);
  ASSERT_EQ(hard.size(), 3u);
  EXPECT_EQ(hard[0].size(), 800u);
  EXPECT_EQ(hard[1].size(), 800u);
  EXPECT_EQ(hard[2].size(), 400u);
}

TEST(WaSplitIntoChunks, CountsScalarValuesAndOnlyBareLineBreaksSeparate) {
  // 900 emoji in one paragraph: cut by characters, never inside one.
  std::string emoji;
  // Four bytes each, 3600 in all; a limit counted in bytes would give five chunks, not two.
  for (int i = 0; i < 900; ++i) emoji += "\xF0\x9F\x98\x80";
  auto cut = split_into_chunks(emoji, 300, 800);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(chars(cut[0]), 800u);
  EXPECT_EQ(chars(cut[1]), 100u);

  // A line of spaces between paragraphs is no boundary: the 900 characters are one paragraph,
  // cut at its sentence end.
  const std::string a = std::string(500, 'a') + ".";
  const std::string b = std::string(396, 'b');
  auto spaced = split_into_chunks(a + "\n  \n" + b, 300, 800);
  ASSERT_EQ(spaced.size(), 2u);
  EXPECT_EQ(spaced[0], a);
  EXPECT_EQ(spaced[1], b);

  // Only the bound is checked here, not where the short paragraph ends up.
  for (const auto& c :
       split_into_chunks(std::string(1000, 'q') + "\n\n" + std::string(10, 'r'), 300, 800))
    EXPECT_LE(chars(c), 800u);
}

}  // namespace
}  // namespace taluvo::channel_whatsapp
