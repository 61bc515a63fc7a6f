/*
 * Turns a Markdown reply into WhatsApp's own markup and cuts it into messages of limited length.
 * prepare_reply formats first and splits second, so the limits apply to the text that is sent.
 * Formatting leaves the contents of ``` fences mostly alone. Splitting tries paragraphs, then
 * sentences, then cuts at a fixed length, and afterwards packs small pieces together again.
 * Lengths are counted in UTF-8 characters, not bytes.
 */
#include "taluvo/channel_whatsapp/reply.hpp"

#include <re2/re2.h>

#include "taluvo/base/text.hpp"

namespace taluvo::channel_whatsapp {
namespace {

// The lazy (.*?) stops at the nearest closing mark, so "**a** b **c**" gives two bold spans, not
// one. With (?s) a span may run over line breaks, while (?m) ties a heading to the start and end
// of its line.
struct Rules {
  RE2 bold{R"((?s)\*\*(.*?)\*\*)"};
  RE2 underscores{R"((?s)__(.*?)__)"};
  RE2 strike{R"((?s)~~(.*?)~~)"};
  RE2 heading{R"((?m)^#{1,6}\s+(.*)$)"};
  RE2 link{R"(\[([^\]]+)\]\(([^)]+)\))"};
  RE2 language_tag{R"((?i)^[a-z]+\n)"};
  RE2 blank_runs{R"(\n{3,})"};
  RE2 paragraph{R"(\n\n+)"};
};

// The patterns are compiled once, at the first call, and C++ makes that initialisation safe
// between threads.
const Rules& rules() {
  static const Rules r;
  return r;
}

// Rewrites "[docs](target)" as "docs (target)". When text and target are equal, the target is
// written once.
std::string rewrite_links(const std::string& in) {
  std::string out;
  std::string_view rest(in);
  std::string_view text, target;
  const RE2& link = rules().link;
  for (;;) {
    std::string_view whole;
    re2::StringPiece input(rest.data(), rest.size());
    re2::StringPiece groups[3];
    if (!link.Match(input, 0, input.size(), RE2::UNANCHORED, groups, 3)) break;
    // groups[0] is the whole match and points into rest, so the difference is the length of the
    // plain text before the link.
    const auto start = static_cast<std::size_t>(groups[0].data() - rest.data());
    out.append(rest.substr(0, start));
    text = std::string_view(groups[1].data(), groups[1].size());
    target = std::string_view(groups[2].data(), groups[2].size());
    if (text == target) {
      out.append(target);
    } else {
      out.append(text).append(" (").append(target).append(")");
    }
    // A match has at least its brackets and parentheses, so rest shrinks each round and the loop
    // ends.
    rest.remove_prefix(start + groups[0].size());
  }
  out.append(rest);
  return out;
}

// "**x**" becomes "*x*", "__x__" becomes "_x_", "~~x~~" becomes "~x~" and "## Title" becomes
// "*Title*".
std::string outside_code(std::string segment) {
  const Rules& r = rules();
  RE2::GlobalReplace(&segment, r.bold, R"(*\1*)");
  RE2::GlobalReplace(&segment, r.underscores, R"(_\1_)");
  RE2::GlobalReplace(&segment, r.strike, R"(~\1~)");
  RE2::GlobalReplace(&segment, r.heading, R"(*\1*)");
  return rewrite_links(segment);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The two bytes C3 A9 of "é"
// count as one. char_starts uses the same test, so the two agree.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The byte offsets of each character's start, and the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
  at.push_back(s.size());
  return at;
}

bool blank(std::string_view s) {
  return base::text::trim_unicode(s).empty();
}

// Cuts by character count without splitting a UTF-8 sequence: 10 characters with a limit of 4 give
// pieces of 4, 4 and 2. The limit must be at least 1 or the loop would not advance;
// split_into_chunks sees to that.
void hard_cut(std::string_view sentence, std::size_t limit, std::vector<std::string>& out) {
  if (char_count(sentence) <= limit) {
    out.emplace_back(sentence);
    return;
  }
  auto at = char_starts(sentence);
  const std::size_t chars = at.size() - 1;
  for (std::size_t c = 0; c < chars; c += limit) {
    // The last entry of at is the byte size of the sentence, so at[end] is also valid for the
    // final piece.
    const std::size_t end = std::min(chars, c + limit);
    out.emplace_back(sentence.substr(at[c], at[end] - at[c]));
  }
}

// A sentence ends at ".", "!" or "?" followed by white space, so "v1.2" stays whole. "Hi. Go"
// gives "Hi." and "Go"; the space between them is dropped.
void sentences(std::string_view paragraph, std::size_t limit, std::vector<std::string>& out) {
  std::size_t begin = 0, i = 0;
  while (i < paragraph.size()) {
    const auto c = base::text::decode_utf8_at(paragraph, i);
    // Moving at least one byte keeps the scan going even if the decoder reports a length of 0.
    const std::size_t next = i + std::max<std::size_t>(1, c.length);
    if ((c.code_point == '.' || c.code_point == '!' || c.code_point == '?') &&
        next < paragraph.size() &&
        base::text::is_unicode_space(base::text::decode_utf8_at(paragraph, next).code_point)) {
      hard_cut(paragraph.substr(begin, next - begin), limit, out);
      std::size_t j = next;
      while (j < paragraph.size()) {
        const auto w = base::text::decode_utf8_at(paragraph, j);
        if (!base::text::is_unicode_space(w.code_point)) break;
        j += std::max<std::size_t>(1, w.length);
      }
      begin = i = j;
      continue;
    }
    i = next;
  }
  // Takes the text after the last cut, including a final sentence whose full stop has nothing
  // behind it.
  if (begin < paragraph.size()) hard_cut(paragraph.substr(begin), limit, out);
}

}  // namespace

std::string format_for_whatsapp(std::string_view markdown) {
  if (markdown.empty()) return {};
  std::vector<std::string_view> segments;
  for (std::size_t at = 0;;) {
    const auto fence = markdown.find("```", at);
    if (fence == std::string_view::npos) {
      segments.push_back(markdown.substr(at));
      break;
    }
    segments.push_back(markdown.substr(at, fence - at));
    at = fence + 3;
  }
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Splitting at the fences makes segments alternate: in "a```b```c", 0 and 2 are prose and 1 is
    // code. In "a```b" the last segment is code too and gets a closing fence here.
    if (i % 2 == 0) {
      out += outside_code(std::string(segments[i]));
    } else {
      std::string code(segments[i]);
      // Drops a first line made only of letters, so "cpp\nx" becomes "\nx". A tag such as "c++"
      // does not match and stays.
      RE2::Replace(&code, rules().language_tag, "\n");
      out += "```" + code + "```";
    }
  }
  // Runs over the joined text, so long runs of blank lines inside code are shortened as well.
  RE2::GlobalReplace(&out, rules().blank_runs, "\n\n");
  return std::string(base::text::trim_unicode(out));
}

// Text within whole_limit comes back unchanged as one message. Longer text is split to
// chunk_limit, which may be a different number.
std::vector<std::string> split_into_chunks(std::string_view text, std::size_t whole_limit,
                                           std::size_t chunk_limit) {
  if (char_count(text) <= whole_limit) return {std::string(text)};
  chunk_limit = std::max<std::size_t>(chunk_limit, 1);

  std::vector<std::string> pieces;
  std::string_view rest = text;
  re2::StringPiece input(rest.data(), rest.size());
  re2::StringPiece sep;
  std::vector<std::string_view> paragraphs;
  while (rules().paragraph.Match(input, 0, input.size(), RE2::UNANCHORED, &sep, 1)) {
    const auto start = static_cast<std::size_t>(sep.data() - input.data());
    paragraphs.emplace_back(input.data(), start);
    input.remove_prefix(start + sep.size());
  }
  paragraphs.emplace_back(input.data(), input.size());
  for (auto p : paragraphs) {
    if (char_count(p) <= chunk_limit) {
      pieces.emplace_back(p);
    } else {
      sentences(p, chunk_limit, pieces);
    }
  }

  std::vector<std::string> chunks;
  std::size_t current = 0;
  for (auto& piece : pieces) {
    // Blank pieces are dropped, so a long text of white space alone would give no chunks.
    if (blank(piece)) continue;
    const std::size_t n = char_count(piece);
    // The 2 stands for the "\n\n" that joins the pieces. With a limit of 10, a chunk of 4 takes
    // another piece of 4 but not one of 5.
    if (!chunks.empty() && current + n + 2 <= chunk_limit) {
      chunks.back() += "\n\n" + piece;
      current += n + 2;
    } else {
      chunks.push_back(std::move(piece));
      current = n;
    }
  }
  return chunks;
}

std::vector<std::string> prepare_reply(std::string_view reply) {
  const std::string formatted = format_for_whatsapp(reply);
  // Tested after formatting, because a reply that is not empty, such as one of spaces, can still
  // come out blank.
  if (blank(formatted)) return split_into_chunks(kEmptyReply, kWholeReplyLimit, kChunkLimit);
  return split_into_chunks(formatted, kWholeReplyLimit, kChunkLimit);
}

}  // namespace taluvo::channel_whatsapp
