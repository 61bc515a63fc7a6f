/*
 * Turns manifest patterns into RE2 objects. compile_pattern first has translate_pattern rewrite
 * the escapes, in one pass from left to right, then hands the result to RE2. A failure in either
 * step comes back as an error string, not as an exception.
 */
#include "pattern.hpp"

namespace taluvo::agent_detect {
namespace {

// Unicode White_Space as class ranges, and its complement, for use inside [...].
constexpr std::string_view kSpaceRanges =
    R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Spelled out because a bracket class cannot hold a negated class such as [^...] as one of its
// items. The gaps between ranges are exactly the entries of kSpaceRanges, so the two must be
// changed together.
constexpr std::string_view kNonSpaceRanges =
    R"(\x00-\x08\x0E-\x1F!-\x{84}\x{86}-\x{9F}\x{A1}-\x{167F}\x{1681}-\x{1FFF})"
    R"(\x{200B}-\x{2027}\x{202A}-\x{202E}\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{10FFFF})";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Each branch that consumes more than one character leaves i on the last one it used, since the
// loop adds one more.
std::expected<std::string, std::string> translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  std::size_t class_start = 0;  // index just after '[' (and a '^')
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      // In [a-\d] the dash has a left bound, so the pattern is refused. [-\d], [\d-] and [\-\d]
      // pass, because there the dash is a literal.
      if (in_class && (e == 's' || e == 'S' || e == 'd' || e == 'D')) {
        const bool after_dash = i - 1 > class_start && p[i - 1] == '-' && p[i - 2] != '\\';
        const bool before_dash = i + 3 < p.size() && p[i + 2] == '-' && p[i + 3] != ']';
        if (after_dash || before_dash)
          return std::unexpected("invalid character class range: \\" + std::string(1, e) +
                                 " cannot bound a range");
      }
      if (e == 'u' && i + 5 < p.size() && is_hex(p[i + 2]) && is_hex(p[i + 3]) &&
          is_hex(p[i + 4]) && is_hex(p[i + 5])) {
        out += "\\x{";
        out.append(p.substr(i + 2, 4));
        out += '}';
        i += 5;
      } else if (e == 's') {
        out += in_class ? std::string(kSpaceRanges) : "[" + std::string(kSpaceRanges) + "]";
        ++i;
      } else if (e == 'S') {
        out += in_class ? std::string(kNonSpaceRanges) : "[^" + std::string(kSpaceRanges) + "]";
        ++i;
      } else if (e == 'd') {
        out += "\\p{Nd}";
        ++i;
      } else if (e == 'D') {
        out += "\\P{Nd}";
        ++i;
      } else if (e == 'Q') {
        // Literal text up to \E is copied untouched.
        const std::size_t end = p.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
      } else if ((e == 'x' || e == 'p' || e == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
        // Copied up to the closing brace, or to the end of the pattern if there is none.
        const std::size_t end = p.find('}', i + 3);
        const std::size_t stop = end == std::string_view::npos ? p.size() : end + 1;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
      } else {
        // Both characters go out together, so that an escaped bracket such as \[ neither opens nor
        // closes a class here.
        out += c;
        out += e;
        ++i;
      }
      continue;
    }
    if (in_class) {
      // A named class such as [:alpha:] is copied whole, or its ] would be taken for the end of
      // the outer class.
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        const std::size_t end = p.find(":]", i + 2);
        const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      // A ] in first place is a literal: in [^]x] class_start is 2, so the ] at index 2 does not
      // close the class.
      if (c == ']' && i != class_start) in_class = false;
      out += c;
      continue;
    }
    out += c;
    if (c == '[') {
      in_class = true;
      class_start = i + 1;
      if (class_start < p.size() && p[class_start] == '^') {
        out += '^';
        ++i;
        ++class_start;
      }
    }
  }
  return out;
}

std::expected<std::unique_ptr<const RE2>, std::string> compile_pattern(std::string_view pattern) {
  RE2::Options options;
  // The caller gets the message, so RE2 need not log it as well.
  options.set_log_errors(false);
  options.set_never_capture(true);
  const auto translated = translate_pattern(pattern);
  if (!translated) return std::unexpected(translated.error());
  auto re = std::make_unique<const RE2>(re2::StringPiece(translated->data(), translated->size()),
                                        options);
  if (!re->ok()) return std::unexpected(re->error());
  return re;
}

}  // namespace taluvo::agent_detect
