/*
 * Turns frames into bytes and back. The header holds the channel in bytes 0 to 3, the kind in byte
 * 4 and the payload length in bytes 5 to 8, with numbers in little-endian order, and the payload
 * follows. FrameBuffer collects socket reads: the reader asks for room, reads into it, commits the
 * count and calls next until it yields no frame. The small builders at the end fill payloads for
 * control frames.
 */
#include "taluvo/kc_client/codec.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace taluvo::kc_client {

namespace {
// Shifts make the byte order independent of the host: 300 is written as 44, 1, 0, 0.
void put_u32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(char* out, std::uint16_t v) {
  out[0] = static_cast<char>(v & 0xFF);
  out[1] = static_cast<char>(v >> 8);
}
std::uint32_t get_u32(const char* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}
}  // namespace

std::string_view frame_kind_name(FrameKind kind) noexcept {
  switch (kind) {
    case FrameKind::Data:
      return "Data";
    case FrameKind::Credit:
      return "Credit";
    case FrameKind::Close:
      return "Close";
    case FrameKind::Resize:
      return "Resize";
    case FrameKind::Focus:
      return "Focus";
    case FrameKind::Facts:
      return "Facts";
    case FrameKind::AutomaticInput:
      return "AutomaticInput";
  }
  // Reached for a value outside the enumeration. The switch has no default, which lets the
  // compiler warn when a new kind lacks a name.
  return "Unknown";
}

KcResult<std::string> encode_frame(std::uint32_t channel, FrameKind kind,
                                   std::string_view payload) {
  // Comes first because the error below narrows the size to 32 bits, which would cut off a larger
  // value.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(KcError::frame_too_long(std::numeric_limits<std::uint32_t>::max()));
  }
  if (payload.size() > kMaxFramePayload) {
    return std::unexpected(KcError::frame_too_long(static_cast<std::uint32_t>(payload.size())));
  }
  std::string out(kFrameHeaderLen + payload.size(), '\0');
  put_u32(out.data(), channel);
  out[4] = static_cast<char>(kind);
  put_u32(out.data() + 5, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderLen, payload.data(), payload.size());
  return out;
}

KcResult<std::string> encode_frame(const Frame& frame) {
  return encode_frame(frame.channel, frame.kind, frame.payload);
}

// Returns an error for a bad header, an empty optional while bytes are still missing, or the frame
// with the number of bytes it used.
KcResult<std::optional<DecodedFrame>> decode_frame(std::span<const char> buffer) {
  if (buffer.size() < kFrameHeaderLen) return std::optional<DecodedFrame>{};
  std::uint32_t len = get_u32(buffer.data() + 5);
  // Length and kind are checked before the payload has arrived, so a bad header fails at once and
  // does not wait for data that may never come.
  if (len > kMaxFramePayload) return std::unexpected(KcError::frame_too_long(len));
  auto kind = static_cast<std::uint8_t>(buffer[4]);
  // Kinds 0 to 6 are accepted; this bound has to grow with FrameKind, or the cast below never sees
  // the new kind.
  if (kind >= 7) return std::unexpected(KcError(kc_errors::UnknownFrameKind{kind}));
  if (buffer.size() < kFrameHeaderLen + len) return std::optional<DecodedFrame>{};
  DecodedFrame d;
  d.frame.channel = get_u32(buffer.data());
  d.frame.kind = static_cast<FrameKind>(kind);
  d.frame.payload.assign(buffer.data() + kFrameHeaderLen, len);
  d.consumed = kFrameHeaderLen + len;
  return std::optional<DecodedFrame>{std::move(d)};
}

FrameBuffer::FrameBuffer(std::string_view already_read)
    : data_(std::make_unique_for_overwrite<char[]>(already_read.size())),
      capacity_(already_read.size()),
      end_(already_read.size()) {
  if (!already_read.empty()) std::memcpy(data_.get(), already_read.data(), already_read.size());
}

// On an error start_ does not move, so a further call meets the same bad header again.
KcResult<std::optional<Frame>> FrameBuffer::next() {
  auto decoded = decode_frame(std::span<const char>(data_.get() + start_, end_ - start_));
  if (!decoded) return std::unexpected(decoded.error());
  if (!*decoded) return std::optional<Frame>{};
  start_ += (*decoded)->consumed;
  return std::optional<Frame>{std::move((*decoded)->frame)};
}

// Returns at least min_room writable bytes, and enough for the whole pending frame once its header
// is known. With a 9-byte header pending that announces 1000 bytes, and min_room 100, want is
// 1009; a capacity of 600 then grows to 1200. The length is capped because next may not have
// refused it yet. The span is valid until the next call.
std::span<char> FrameBuffer::room(std::size_t min_room) {
  const std::size_t pending = end_ - start_;
  std::size_t want = pending + min_room;
  if (pending >= kFrameHeaderLen)
    want = std::max<std::size_t>(
        want, kFrameHeaderLen + std::min(get_u32(data_.get() + start_ + 5), kMaxFramePayload));
  if (want > capacity_) {
    // At least doubled, so that room asked for byte by byte past the pending frame's end does
    // not copy the buffer again on every read.
    const std::size_t grown = std::max(want, 2 * capacity_);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (pending > 0) std::memcpy(bigger.get(), data_.get() + start_, pending);
    data_ = std::move(bigger);
    capacity_ = grown;
  } else if (start_ > 0 && pending > 0) {
    // Moves the pending bytes to the front; memmove is needed because the two ranges can overlap.
    std::memmove(data_.get(), data_.get() + start_, pending);
  }
  start_ = 0;
  end_ = pending;
  return {data_.get() + end_, capacity_ - end_};
}

void FrameBuffer::commit(std::size_t n) {
  // Clamped, so that end_ cannot pass the capacity.
  end_ += std::min(n, capacity_ - end_);
}

Frame credit_frame(std::uint32_t channel, std::uint32_t credits) {
  Frame f{channel, FrameKind::Credit, std::string(4, '\0')};
  put_u32(f.payload.data(), credits);
  return f;
}

// Columns come first, in the order in which frame_event in client.cpp reads them back.
Frame resize_frame(std::uint32_t channel, std::uint16_t cols, std::uint16_t rows) {
  Frame f{channel, FrameKind::Resize, std::string(4, '\0')};
  put_u16(f.payload.data(), cols);
  put_u16(f.payload.data() + 2, rows);
  return f;
}

Frame focus_frame(std::uint32_t channel, bool focused) {
  return Frame{channel, FrameKind::Focus, std::string(1, focused ? '\1' : '\0')};
}

}  // namespace taluvo::kc_client
