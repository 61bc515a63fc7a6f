#pragma once

// Small UTF-8 helpers for screen text: the decoding, trimming and lossy rules are base's; what
// is here is specific to reading screens (Braille spinners, line spans).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/text.hpp"

namespace taluvo::agent_detect::utf8 {

using Decoded = base::text::Utf8Char;

inline Decoded decode(std::string_view s, std::size_t i) noexcept {
  return base::text::decode_utf8_at(s, i);
}
using base::text::append_utf8;

constexpr bool is_braille(char32_t c) noexcept {
  return c >= 0x2800 && c <= 0x28FF;
}

// First code point of s, or none (U+0000 with length 0) when s is empty.
inline Decoded first(std::string_view s) noexcept {
  return s.empty() ? Decoded{0, 0} : decode(s, 0);
}

struct LineSpan {
  std::size_t start;
  std::size_t end;  // excludes the line feed and a carriage return directly before it
};

// Lines split at line feeds; a final line feed adds no empty line; an empty text has none.
std::vector<LineSpan> line_spans(std::string_view text);

}  // namespace taluvo::agent_detect::utf8
