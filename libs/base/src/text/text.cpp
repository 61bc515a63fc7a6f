/*
 * Validates, decodes, repairs and trims UTF-8, and also handles percent-encoding, ASCII comparison
 * and quoting for display. The validator first_invalid_utf8 and the decoder decode_utf8_at apply
 * the same lead-byte and second-byte ranges, and decode_utf8_lossy relies on that agreement: one
 * finds the bad spot, the other says how many bytes to skip. A change to the ranges must be made
 * in both. The truncating and trimming functions return views into their input, so the caller must
 * keep that storage alive.
 */
#include "taluvo/base/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace taluvo::base::text {

// The root locale keeps the result independent of the machine's language, for example of the
// Turkish rules for I. Full case mapping can change the byte length, and ICU replaces malformed
// input with U+FFFD.
std::string to_lower(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Returns the offset of the lead byte of the first bad sequence, not of the byte that broke it:
// for 61 E2 82 the result is 1. A sequence cut off by the end of the input counts as invalid.
std::size_t first_invalid_utf8(std::string_view b) noexcept {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      // Runs of ASCII, the common case, are checked eight bytes at a time.
      ++i;
      while (n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, b.data() + i, 8);
        // The mask tests the top bit of all eight bytes at once, so byte order does not matter. On
        // a hit i stays at the start of the word, and the outer loop finds the exact byte.
        if ((word & 0x8080808080808080ULL) != 0) break;
        i += 8;
      }
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed second-byte ranges exclude overlong forms after E0 and F0, surrogates after
      // ED, and values above U+10FFFF after F4.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > n) return i;
    const auto c1 = static_cast<unsigned char>(b[i + 1]);
    if (c1 < lo || c1 > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      const auto ck = static_cast<unsigned char>(b[i + k]);
      if (ck < 0x80 || ck > 0xBF) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// Folds only A to Z; bytes outside ASCII must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  return first_invalid_utf8(bytes) == std::string_view::npos;
}

bool is_visible_ascii_or_tab(std::string_view bytes) noexcept {
  for (unsigned char c : bytes)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Reserves for the worst case, three output bytes per input byte. A slash, 0x2F, splits into the
// nibbles 2 and 15 and becomes %2F. A space becomes %20 or, in form mode, a plus sign.
std::string encode(std::string_view bytes, bool space_as_plus) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view bytes) {
  return encode(bytes, false);
}
std::string form_urlencode(std::string_view bytes) {
  return encode(bytes, true);
}

// Clears out before reading, so in must not view the same string. A malformed escape fails in
// strict mode and leaves out empty; otherwise its percent sign is kept literally and reading goes
// on with the next character, so %4G stays %4G. Decoded bytes are not scanned again, so %2B gives
// a plus sign even when plus means space. The result is not checked for valid UTF-8.
bool percent_decode(std::string_view in, std::string& out, bool plus_as_space, bool strict) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      const int h = i + 1 < in.size() ? hex_value(in[i + 1]) : -1;
      const int l = i + 2 < in.size() ? hex_value(in[i + 2]) : -1;
      if (h < 0 || l < 0) {
        if (strict) {
          out.clear();
          return false;
        }
        out.push_back(c);
        continue;
      }
      out.push_back(static_cast<char>((h << 4) | l));
      i += 2;
    } else if (plus_as_space && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte to be dropped. While it is a continuation byte the cut would split a
  // character, so it moves back: for 61 E2 82 AC and a limit of 3 it goes from 3 to 1 and only the
  // 61 is kept.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace taluvo::base::text

namespace taluvo::base::text {

// Requires i < b.size(). Malformed input gives U+FFFD with the length of the prefix that was still
// acceptable, at least 1, so callers that advance by length always make progress.
Utf8Char decode_utf8_at(std::string_view b, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(b[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1};
  }
  std::size_t k = 1;
  for (; k < len && i + k < b.size(); ++k) {
    const auto ck = static_cast<unsigned char>(b[i + k]);
    if (ck < (k == 1 ? lo : 0x80) || ck > (k == 1 ? hi : 0xBF)) break;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (ck & 0x3F);
  }
  if (k < len) return {0xFFFD, k};
  return {cp, len};
}

// Surrogates and values above U+10FFFF are written as U+FFFD, so the bytes added are well-formed.
// For U+20AC the three-byte branch yields E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Valid stretches are copied whole, and each malformed prefix becomes one U+FFFD. For 61 E2 82 62
// the first pass copies 61, adds the replacement and moves i by 1 + 2 to the final 62.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t bad = first_invalid_utf8(bytes.substr(i));
    if (bad == std::string_view::npos) {
      out.append(bytes.substr(i));
      break;
    }
    out.append(bytes.substr(i, bad));
    out.append("\xEF\xBF\xBD");
    i += bad + decode_utf8_at(bytes, i + bad).length;
  }
  return out;
}

std::string_view trim_ascii_start(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_ascii_end(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_ascii(std::string_view s) noexcept {
  return trim_ascii_end(trim_ascii_start(s));
}

std::string_view trim_unicode_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Char c = decode_utf8_at(s, i);
    if (!is_unicode_space(c.code_point)) break;
    i += c.length;
  }
  return s.substr(i);
}

std::string_view trim_unicode_end(std::string_view s) noexcept {
  // Walk forward so that a continuation byte is never mistaken for the start of a character.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8_at(s, i);
    i += c.length;
    if (!is_unicode_space(c.code_point)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) noexcept {
  return trim_unicode_end(trim_unicode_start(s));
}

// Makes control characters visible and passes other bytes through unchanged, including malformed
// UTF-8. The continue statements in the switch go on to the next byte of the loop.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto hex = [&](unsigned cp) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\u{";
    if (cp >= 0x10) out += kDigits[cp >> 4];
    out += kDigits[cp & 15];
    out += '}';
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = p[i];
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      hex(c);
    } else if (c == 0xC2 && i + 1 < s.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      hex(p[i + 1]);  // C1 control characters
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace taluvo::base::text
