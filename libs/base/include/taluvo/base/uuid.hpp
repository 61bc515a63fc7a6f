#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace taluvo::base {

// A parse failure; the text says what was wrong and where, e.g.
// "invalid length: expected length 32 for simple format, found 3" or
// "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-],
// found `x` at 3" (1-based character position).
struct UuidError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() noexcept = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // A random (version 4, RFC 4122 variant) UUID from the CSPRNG.
  static Uuid new_v4() noexcept;

  // Lenient parser: the simple form (32 hex digits), the hyphenated form (8-4-4-4-12), the
  // braced form "{hyphenated}" and the URN form "urn:uuid:hyphenated"; hex digits in either
  // case. Nothing else is accepted (no surrounding white space).
  static std::expected<Uuid, UuidError> parse(std::string_view text);

  // "67e55044-10b1-426f-9247-bb680e5fe0c8": 36 lower-case characters.
  std::string hyphenated() const;
  // "67e5504410b1426f9247bb680e5fe0c8": 32 lower-case hex digits.
  std::string simple() const;
  std::string to_string() const { return hyphenated(); }

  const Bytes& bytes() const noexcept { return bytes_; }
  bool is_nil() const noexcept;
  // The version nibble (4 for new_v4).
  unsigned version() const noexcept { return bytes_[6] >> 4; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace taluvo::base
