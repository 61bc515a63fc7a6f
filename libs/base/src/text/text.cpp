#include "taluvo/base/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace taluvo::base::text {

std::string to_lower(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::size_t first_invalid_utf8(std::string_view b) noexcept {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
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

std::string_view trim_ascii(std::string_view text) noexcept {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

std::string from_utf8_lossy(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  while (!b.empty()) {
    auto bad = first_invalid_utf8(b);
    if (bad == std::string_view::npos) {
      out.append(b);
      break;
    }
    out.append(b.substr(0, bad));
    b.remove_prefix(bad);
    // The longest prefix that could still have begun a valid sequence is one replacement.
    const auto c = static_cast<unsigned char>(b[0]);
    std::size_t len = 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t k = 1;
    if (len > 1 && b.size() > 1) {
      const auto c1 = static_cast<unsigned char>(b[1]);
      if (c1 >= lo && c1 <= hi) {
        k = 2;
        while (k < len && k < b.size() && static_cast<unsigned char>(b[k]) >= 0x80 &&
               static_cast<unsigned char>(b[k]) <= 0xBF)
          ++k;
      }
    }
    out.append("\xEF\xBF\xBD");
    b.remove_prefix(k);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  return first_invalid_utf8(bytes) == std::string_view::npos;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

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
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace taluvo::base::text
