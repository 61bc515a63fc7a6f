#pragma once

#include <string>
#include <string_view>

namespace taluvo::base::text {

// Full Unicode default lower-casing (root locale, context-sensitive Final_Sigma included).
// Invalid UTF-8 sequences are replaced with U+FFFD.
std::string to_lower(std::string_view utf8);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Byte offset of the first invalid UTF-8 sequence, or npos when the text is valid.
std::size_t first_invalid_utf8(std::string_view bytes) noexcept;
// Only visible ASCII (0x20 to 0x7E) and tabs, as a header value or identity field may hold.
bool is_visible_ascii_or_tab(std::string_view bytes) noexcept;

// Percent-encodes every byte outside the unreserved set (ALPHA DIGIT - . _ ~) with upper-case hex.
std::string percent_encode(std::string_view bytes);

// application/x-www-form-urlencoded component: like percent_encode, but a space becomes '+'.
std::string form_urlencode(std::string_view bytes);

// Decodes %XX escapes; with plus_as_space a '+' becomes a space. Malformed escapes are kept
// verbatim when `strict` is false and make the result empty-with-false when `strict` is true.
bool percent_decode(std::string_view in, std::string& out, bool plus_as_space = false,
                    bool strict = true);

// Truncates to at most max_bytes without splitting a UTF-8 sequence.
std::string_view truncate_utf8(std::string_view utf8, std::size_t max_bytes) noexcept;

// One code point read from UTF-8. An invalid sequence reads as U+FFFD spanning its maximal
// subpart (the longest prefix of a well-formed sequence, at least one byte).
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};
Utf8Char decode_utf8_at(std::string_view bytes, std::size_t offset) noexcept;

// Appends the UTF-8 encoding of `cp` (surrogates and values past U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Valid UTF-8 with each maximal invalid subsequence replaced by one U+FFFD, the rule of the
// Unicode standard and of WHATWG decoders: "\xE2\x82" is one U+FFFD, "\xC0\xAF" two.
std::string decode_utf8_lossy(std::string_view bytes);

// ASCII case-insensitive equality (header names, tokens, command words).
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// ASCII white space: space, \t, \n, \v, \f, \r.
constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
// The Unicode White_Space property.
constexpr bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_ascii_start(std::string_view s) noexcept;
std::string_view trim_ascii_end(std::string_view s) noexcept;
std::string_view trim_ascii(std::string_view s) noexcept;

// Unicode White_Space trims; invalid bytes are never white space and stop the trim.
std::string_view trim_unicode_start(std::string_view s) noexcept;
std::string_view trim_unicode_end(std::string_view s) noexcept;
std::string_view trim_unicode(std::string_view s) noexcept;

// The debug form of a string, quotes included, as error messages show it: `"`, `\\`, \n, \r,
// \t and NUL escaped by name, other control characters (C0, DEL, C1) as \u{hex}; everything
// else (invalid UTF-8 too) as it is.
std::string debug_quote(std::string_view s);

}  // namespace taluvo::base::text
