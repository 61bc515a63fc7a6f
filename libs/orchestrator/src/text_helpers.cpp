#include "text_helpers.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "taluvo/base/text.hpp"

namespace taluvo::orchestrator::detail {

namespace {

bool is_unicode_ws(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one code point at `i` (valid UTF-8 assumed); returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  out = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    out = (out << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

std::string_view trim_ws(std::string_view text) noexcept {
  // Leading.
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t len = decode_at(text, 0, c);
    if (!is_unicode_ws(c)) break;
    text.remove_prefix(len);
  }
  // Trailing: step back over continuation bytes to the start of the last code point.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    decode_at(text, start, c);
    if (!is_unicode_ws(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const std::size_t bad = base::text::first_invalid_utf8(bytes);
    if (bad >= bytes.size()) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, bad));
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(bad + 1);
  }
  return out;
}

std::string ascii_lower_dash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
    out.push_back(c);
  }
  return out;
}

}  // namespace taluvo::orchestrator::detail
