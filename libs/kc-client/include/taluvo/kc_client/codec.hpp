#pragma once

// The daemon's binary frames: a 9-byte little-endian header (channel u32, kind u8, length u32)
// followed by the payload.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "taluvo/kc_client/error.hpp"

namespace taluvo::kc_client {

inline constexpr std::size_t kFrameHeaderLen = 9;
inline constexpr std::uint32_t kMaxFramePayload = 16 * 1024 * 1024;  // exactly 16 MiB allowed

enum class FrameKind : std::uint8_t {
  Data = 0,
  Credit = 1,
  Close = 2,
  Resize = 3,
  Focus = 4,
  Facts = 5,
  AutomaticInput = 6,
};

// "Data", "Credit", ...
std::string_view frame_kind_name(FrameKind kind) noexcept;

struct Frame {
  std::uint32_t channel = 0;
  FrameKind kind = FrameKind::Data;
  std::string payload;  // raw bytes

  friend bool operator==(const Frame&, const Frame&) = default;
};

struct DecodedFrame {
  Frame frame;
  std::size_t consumed = 0;
};

// 9 + payload bytes, built in one allocation; FrameTooLong for payloads over 16 MiB.
KcResult<std::string> encode_frame(const Frame& frame);
// Encodes header and payload given apart (no Frame needed).
KcResult<std::string> encode_frame(std::uint32_t channel, FrameKind kind, std::string_view payload);

// Nothing yet (more bytes needed), a frame with the number of bytes it took, or an error. The
// length check comes before the kind check and before the payload has arrived.
KcResult<std::optional<DecodedFrame>> decode_frame(std::span<const char> buffer);

// The bytes of a connection read from the daemon and not yet decoded into frames. The room it
// offers a read is not zero-filled first, since the read overwrites it, and holds the rest of a
// frame whose header is in, so that a chunk of terminal output arrives in one read.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::string_view already_read = {});

  // The next whole frame, nothing when more bytes are needed, or the frame's error.
  KcResult<std::optional<Frame>> next();
  // Room for the next read: at least min_room bytes, and at least the rest of a pending frame
  // (up to the frame limit, which next() enforces). Valid until the next call.
  std::span<char> room(std::size_t min_room);
  // The first n bytes of the room were read.
  void commit(std::size_t n);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0, start_ = 0, end_ = 0;
};

Frame credit_frame(std::uint32_t channel, std::uint32_t credits);
Frame resize_frame(std::uint32_t channel, std::uint16_t cols, std::uint16_t rows);
Frame focus_frame(std::uint32_t channel, bool focused);

}  // namespace taluvo::kc_client
