#pragma once

// Hex and base64 (RFC 4648). Encoders never fail; decoders are strict: any character outside
// the alphabet (white space included), a wrong length, misplaced or missing padding, or
// non-zero bits left over in the last symbol is refused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace taluvo::base::encoding {

enum class DecodeErrorKind {
  InvalidByte,        // a character outside the alphabet (or '=' where no padding may be)
  InvalidLength,      // a length no encoding can have
  InvalidPadding,     // padding missing (standard base64) or malformed
  InvalidLastSymbol,  // the last symbol carries bits that the encoder always leaves zero
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::InvalidByte;
  std::size_t offset = 0;  // offset of the offending character (InvalidByte, InvalidLastSymbol)
  char byte = 0;           // the offending character (InvalidByte, InvalidLastSymbol)
  // "invalid byte 0x2a at offset 3", "invalid length", "invalid padding",
  // "invalid last symbol 0x42 at offset 3"
  std::string to_string() const;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// Lower-case hex.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Upper- and lower-case digits; an odd length is InvalidLength.
DecodeResult<std::string> hex_decode(std::string_view text);

// Standard alphabet with '=' padding.
std::string base64_encode(std::string_view bytes);
DecodeResult<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ('-' and '_') without padding; '=' is refused.
std::string base64url_encode(std::string_view bytes);
DecodeResult<std::string> base64url_decode(std::string_view text);

}  // namespace taluvo::base::encoding
