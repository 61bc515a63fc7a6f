#include "taluvo/kc_client/codec.hpp"

#include <cstring>
#include <limits>

namespace taluvo::kc_client {

namespace {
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
  return "Unknown";
}

KcResult<std::string> encode_frame(std::uint32_t channel, FrameKind kind,
                                   std::string_view payload) {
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

KcResult<std::optional<DecodedFrame>> decode_frame(std::span<const char> buffer) {
  if (buffer.size() < kFrameHeaderLen) return std::optional<DecodedFrame>{};
  std::uint32_t len = get_u32(buffer.data() + 5);
  if (len > kMaxFramePayload) return std::unexpected(KcError::frame_too_long(len));
  auto kind = static_cast<std::uint8_t>(buffer[4]);
  if (kind >= 7) return std::unexpected(KcError(kc_errors::UnknownFrameKind{kind}));
  if (buffer.size() < kFrameHeaderLen + len) return std::optional<DecodedFrame>{};
  DecodedFrame d;
  d.frame.channel = get_u32(buffer.data());
  d.frame.kind = static_cast<FrameKind>(kind);
  d.frame.payload.assign(buffer.data() + kFrameHeaderLen, len);
  d.consumed = kFrameHeaderLen + len;
  return std::optional<DecodedFrame>{std::move(d)};
}

Frame credit_frame(std::uint32_t channel, std::uint32_t credits) {
  Frame f{channel, FrameKind::Credit, std::string(4, '\0')};
  put_u32(f.payload.data(), credits);
  return f;
}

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
