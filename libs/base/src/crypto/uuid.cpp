/*
 * Makes random version 4 UUIDs, parses their common text forms and formats them in lower case.
 * Parsing picks the form by length (32 bare digits, 36 with hyphens, 38 in braces, 45 with the URN
 * prefix), and each form ends in the same digit loop. Text that fits none of them goes through a
 * second pass that only looks for the most useful error. Character positions in messages count
 * from 1 in the caller's full text, which is why the helpers carry an offset.
 */
#include "taluvo/base/uuid.hpp"

#include <span>

#include "taluvo/base/crypto.hpp"

namespace taluvo::base {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

UuidError invalid_character(char c, std::size_t position) {
  return UuidError{
      "invalid character: expected an optional prefix of `urn:uuid:` followed by "
      "[0-9a-fA-F-], found `" +
      std::string(1, c) + "` at " + std::to_string(position)};
}

// `offset`: where `body` starts in the original text (for 1-based positions in messages).
std::expected<Uuid, UuidError> parse_simple(std::string_view body, std::size_t offset) {
  // Reads exactly 32 characters, so the caller must guarantee that many.
  Uuid::Bytes b{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = hex_value(body[i]);
    if (v < 0) return std::unexpected(invalid_character(body[i], offset + i + 1));
    // An even index fills the high half of a byte, an odd one the low half: "a7" gives 0xa0, then
    // 0xa7.
    b[i / 2] = static_cast<std::uint8_t>(b[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return Uuid(b);
}

std::expected<Uuid, UuidError> parse_hyphenated(std::string_view body, std::size_t offset) {
  static constexpr std::size_t group_len[5] = {8, 4, 4, 4, 12};
  // Character check first, then the group structure.
  for (std::size_t i = 0; i < body.size(); ++i)
    if (body[i] != '-' && hex_value(body[i]) < 0)
      return std::unexpected(invalid_character(body[i], offset + i + 1));
  std::size_t groups = 1;
  for (char c : body) groups += c == '-';
  if (groups != 5)
    return std::unexpected(
        UuidError{"invalid group count: expected 5, found " + std::to_string(groups)});
  std::string hex;
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    std::size_t end = body.find('-', start);
    if (end == std::string_view::npos) end = body.size();
    if (end - start != group_len[g])
      return std::unexpected(UuidError{"invalid group length in group " + std::to_string(g) +
                                       ": expected " + std::to_string(group_len[g]) + ", found " +
                                       std::to_string(end - start)});
    // The group lengths add up to 32, so hex has the size parse_simple needs, and its digits have
    // already been checked.
    hex.append(body.substr(start, end - start));
    start = end + 1;
  }
  return parse_simple(hex, offset);
}

// The URN prefix is lower case only; the digits may be either case.
bool has_urn_prefix(std::string_view text) {
  return text.starts_with("urn:uuid:");
}

}  // namespace

Uuid Uuid::new_v4() noexcept {
  Bytes b{};
  crypto::fill_random(b);
  // The high half of byte 6 holds the version: 0xff becomes 0x4f.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the standard variant: 0xff becomes 0xbf.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_simple(text, 0);
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36), 1);
      break;
    case 45:
      if (has_urn_prefix(text)) return parse_hyphenated(text.substr(9), 9);
      break;
    default:
      break;
  }
  // Not one of the four shapes: point at the first character that cannot belong to a UUID,
  // else report the length.
  std::size_t skip = has_urn_prefix(text) ? 9 : 0;
  for (std::size_t i = skip; i < text.size(); ++i) {
    char c = text[i];
    // A brace is tolerated only at its own end of the text, so that a lone one does not hide a
    // worse character.
    bool brace = (c == '{' && i == 0) || (c == '}' && i + 1 == text.size());
    if (c != '-' && !brace && hex_value(c) < 0) return std::unexpected(invalid_character(c, i + 1));
  }
  std::size_t hyphens = 0;
  for (char c : text) hyphens += c == '-';
  // Well-formed groups make 36 characters, and such text was handled in the switch, so this call
  // is here only to name what is wrong.
  if (hyphens > 0) return parse_hyphenated(text.substr(skip), skip);
  return std::unexpected(UuidError{"invalid length: expected length 32 for simple format, found " +
                                   std::to_string(text.size())});
}

std::string Uuid::simple() const {
  return crypto::to_hex(bytes_);
}

std::string Uuid::hyphenated() const {
  std::string s = simple();
  std::string out;
  out.reserve(36);
  // Cuts the 32 digits at 8, 12, 16 and 20.
  out.append(s, 0, 8).append("-").append(s, 8, 4).append("-").append(s, 12, 4).append("-");
  out.append(s, 16, 4).append("-").append(s, 20, 12);
  return out;
}

bool Uuid::is_nil() const noexcept {
  for (std::uint8_t b : bytes_)
    if (b != 0) return false;
  return true;
}

}  // namespace taluvo::base
