/*
 * Converts raw bytes to and from hex, base64 and base64url. One encoder and one decoder serve both
 * base64 forms; the alphabet (or its reverse table) and a padding flag tell them apart, with '='
 * required in base64 and refused in base64url. Decoding first checks characters, length and
 * padding, then converts, and finally rejects stray bits in the last symbol, so the base64 text it
 * accepts is just what the encoder would write. Hex is written in lower case but read in either
 * case.
 */
#include "taluvo/base/encoding.hpp"

#include <array>
#include <cstdio>

namespace taluvo::base::encoding {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;
// Inverts an alphabet: 'A' gives 0, 'a' 26, '0' 52, and a byte outside the alphabet gives -1.
constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr Table kStdTable = make_table(kStd);
constexpr Table kUrlTable = make_table(kUrl);

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 5 bytes reserve 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the unsigned cast, a byte above 0x7f could be negative and spoil the neighbouring
  // bits.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46, or "TWFu".
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte left fills two symbols, the second padded with zero bits: "M" gives 19 and 16, or
    // "TQ".
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// An offset at or past the end reports a zero byte instead of reading out of range.
DecodeError error_at(DecodeErrorKind kind, std::string_view text, std::size_t offset) {
  return DecodeError{kind, offset, offset < text.size() ? text[offset] : '\0'};
}

// `padded`: the input must be a multiple of 4 with '=' filling the last group exactly;
// otherwise '=' is refused and a length of 4n+1 is impossible.
DecodeResult<std::string> decode(std::string_view text, const Table& table, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) {
      // Report a stray character first: it says more than the length does.
      for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '=' && table[static_cast<unsigned char>(text[i])] < 0)
          return std::unexpected(error_at(DecodeErrorKind::InvalidByte, text, i));
      return std::unexpected(DecodeError{DecodeErrorKind::InvalidLength});
    }
    std::size_t pads = 0;
    // Strips two '=' at most; a third one stays in the data and is caught by the check below.
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
  }
  for (std::size_t i = 0; i < data_len; ++i) {
    if (table[static_cast<unsigned char>(text[i])] < 0) {
      // '=' inside the data, or a third '=' at the end, is padding in the wrong place.
      if (text[i] == '=' && padded)
        return std::unexpected(error_at(DecodeErrorKind::InvalidPadding, text, i));
      return std::unexpected(error_at(DecodeErrorKind::InvalidByte, text, i));
    }
  }
  // One symbol left over carries only 6 bits, too few for a byte.
  if (data_len % 4 == 1) return std::unexpected(DecodeError{DecodeErrorKind::InvalidLength});
  if (padded && data_len % 4 == 0 && data_len != text.size())
    return std::unexpected(DecodeError{DecodeErrorKind::InvalidPadding});

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  auto val = [&](std::size_t k) {
    // The characters were all checked above, so no -1 can reach this cast.
    return static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[k])]);
  };
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    std::uint32_t v = (val(i) << 18) | (val(i + 1) << 12) | (val(i + 2) << 6) | val(i + 3);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
  }
  std::size_t rest = data_len - i;
  if (rest == 2) {
    // Two symbols hold 12 bits, of which the last 4 are unused and must be zero. "TQ==" passes (Q
    // is 16) and gives "M"; "TR==" (R is 17) would decode to the same byte and is refused.
    if ((val(i + 1) & 0x0f) != 0)
      return std::unexpected(error_at(DecodeErrorKind::InvalidLastSymbol, text, i + 1));
    out += static_cast<char>((val(i) << 2) | (val(i + 1) >> 4));
  } else if (rest == 3) {
    // Three symbols hold 18 bits and leave 2 unused: "TWE=" passes, "TWF=" does not.
    if ((val(i + 2) & 0x03) != 0)
      return std::unexpected(error_at(DecodeErrorKind::InvalidLastSymbol, text, i + 2));
    std::uint32_t v = (val(i) << 12) | (val(i + 1) << 6) | val(i + 2);
    out += static_cast<char>(v >> 10);
    out += static_cast<char>((v >> 2) & 0xff);
  }
  return out;
}

}  // namespace

std::string DecodeError::to_string() const {
  char buf[96];
  switch (kind) {
    case DecodeErrorKind::InvalidByte:
      std::snprintf(buf, sizeof buf, "invalid byte 0x%02x at offset %zu",
                    static_cast<unsigned char>(byte), offset);
      return buf;
    case DecodeErrorKind::InvalidLength:
      return "invalid length";
    case DecodeErrorKind::InvalidPadding:
      return "invalid padding";
    case DecodeErrorKind::InvalidLastSymbol:
      std::snprintf(buf, sizeof buf, "invalid last symbol 0x%02x at offset %zu",
                    static_cast<unsigned char>(byte), offset);
      return buf;
  }
  return "invalid input";
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

DecodeResult<std::string> hex_decode(std::string_view text) {
  // Characters are checked before the length, so "abz" is reported as a bad byte at offset 2, not
  // as an odd length.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (hex_value(text[i]) < 0)
      return std::unexpected(error_at(DecodeErrorKind::InvalidByte, text, i));
  if (text.size() % 2 != 0) return std::unexpected(DecodeError{DecodeErrorKind::InvalidLength});
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2)
    out += static_cast<char>((hex_value(text[i]) << 4) | hex_value(text[i + 1]));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, kStd, true);
}
DecodeResult<std::string> base64_decode(std::string_view text) {
  return decode(text, kStdTable, true);
}
std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, kUrl, false);
}
DecodeResult<std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlTable, false);
}

}  // namespace taluvo::base::encoding
