#pragma once

// The head of one whole WebSocket frame as a server sends it: unmasked, FIN set.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace taluvo::net::detail {

inline constexpr std::uint8_t kWsOpText = 0x1;
inline constexpr std::uint8_t kWsOpBinary = 0x2;

struct WsFrameHead {
  char bytes[10];
  std::size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};

// FIN and the opcode, then the payload's length in 7 bits, or in 16 or 64 bits after a marker.
inline WsFrameHead ws_frame_head(std::uint8_t opcode, std::uint64_t n) {
  WsFrameHead h;
  h.bytes[h.size++] = static_cast<char>(0x80 | opcode);
  if (n < 126) {
    h.bytes[h.size++] = static_cast<char>(n);
  } else if (n <= 0xffff) {
    h.bytes[h.size++] = static_cast<char>(126);
    h.bytes[h.size++] = static_cast<char>(n >> 8);
    h.bytes[h.size++] = static_cast<char>(n & 0xff);
  } else {
    h.bytes[h.size++] = static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      h.bytes[h.size++] = static_cast<char>((n >> shift) & 0xff);
  }
  return h;
}

}  // namespace taluvo::net::detail
