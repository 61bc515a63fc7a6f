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

// The text without ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) at either end.
std::string_view trim_ascii(std::string_view text) noexcept;

// The bytes as UTF-8 with each maximal invalid subsequence replaced by one U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

}  // namespace taluvo::base::text
