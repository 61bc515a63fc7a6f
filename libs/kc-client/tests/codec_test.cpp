/*
 * Pins the byte layout of frames and the way a stream of reads is cut back into them, without a
 * socket. A frame is a 9-byte header (channel in 4 bytes, kind in 1, payload length in 4, numbers
 * little-endian) followed by at most 16 MiB of payload. Some tests compare against headers built
 * by hand, so that encoder and decoder are not checked merely against each other. The FrameBuffer
 * tests follow the reader's cycle: next() until it yields nothing, then room(), a copy into it,
 * and commit() with the number of bytes copied.
 */
#include "taluvo/kc_client/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace taluvo::kc_client {
namespace {

// Takes raw numbers, so it can build what encode_frame cannot: unknown kinds, or a length that no
// payload backs. header(0x01020304, 3, 2) gives 04 03 02 01 03 02 00 00 00.
std::string header(std::uint32_t channel, std::uint8_t kind, std::uint32_t len) {
  std::string h(9, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(channel >> (8 * i));
  h[4] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<char>(len >> (8 * i));
  return h;
}

TEST(KcCodec, EncodesLittleEndianHeaderThenPayload) {
  auto bytes = encode_frame(Frame{0x01020304, FrameKind::Resize, "ab"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, header(0x01020304, 3, 2) + "ab");
  EXPECT_EQ(encode_frame(Frame{7, FrameKind::Close, ""})->size(), 9u);
}

TEST(KcCodec, PayloadLimitIsExactly16MiB) {
  // 16777216 bytes still pass; one more is refused when encoding, before anything could be sent.
  EXPECT_TRUE(encode_frame(Frame{1, FrameKind::Data, std::string(kMaxFramePayload, 'x')}));
  auto over = encode_frame(Frame{1, FrameKind::Data, std::string(kMaxFramePayload + 1, 'x')});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "frame payload length 16777217 exceeds the limit");
}

// Decoding has three outcomes: an error, success with an empty optional when more bytes are
// needed, and success with a frame.
TEST(KcCodec, DecodeTable) {
  struct Case {
    std::string name;
    std::string buffer;
    std::string error;  // empty: no error
    bool complete;
  };
  // Both checks need the header alone, so a bad frame is refused without waiting for its payload,
  // and the length is judged before the kind. Kind 6 is still valid where 7 is not.
  const std::vector<Case> cases = {
      {"eight bytes", header(1, 0, 0).substr(0, 8), "", false},
      {"length over limit before payload", header(1, 0, kMaxFramePayload + 1),
       "frame payload length 16777217 exceeds the limit", false},
      {"kind 6 header waits for payload", header(1, 6, 3), "", false},
      {"kind 7", header(1, 7, 0), "unknown frame kind 7", false},
      {"length error wins over kind", header(1, 200, kMaxFramePayload + 1),
       "frame payload length 16777217 exceeds the limit", false},
      {"complete", header(1, 6, 3) + "abc", "", true},
  };
  for (const auto& c : cases) {
    auto r = decode_frame(std::span<const char>(c.buffer.data(), c.buffer.size()));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->has_value(), c.complete) << c.name;
  }
}

TEST(KcCodec, OneAndAHalfFramesYieldTheFirstThenTheRest) {
  std::string a = *encode_frame(Frame{3, FrameKind::Data, "hello"});
  std::string b = *encode_frame(Frame{4, FrameKind::Credit, "wxyz"});
  // Six bytes of b end inside its 9-byte header, so not even its length is known yet.
  std::string buf = a + b.substr(0, 6);
  auto first = decode_frame(std::span<const char>(buf.data(), buf.size()));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->consumed, a.size());
  EXPECT_EQ((*first)->frame, (Frame{3, FrameKind::Data, "hello"}));
  // decode_frame only reports how much it used, here 9 + 5 = 14 bytes; dropping them is up to the
  // caller.
  buf.erase(0, (*first)->consumed);
  EXPECT_FALSE(*decode_frame(std::span<const char>(buf.data(), buf.size())));
  buf += b.substr(6);
  auto second = decode_frame(std::span<const char>(buf.data(), buf.size()));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->frame, (Frame{4, FrameKind::Credit, "wxyz"}));
}

// Frames of sizes around the read room and past it, read back through a FrameBuffer with reads
// cut at every kind of place: inside a header, inside a payload, after frames already decoded.
TEST(KcCodec, FrameBufferYieldsWholeFramesHoweverReadsCutTheStream) {
  std::vector<Frame> frames;
  // Includes an empty payload, one equal to the 64 KiB room (65536) and several larger ones. The
  // letters step by 7 and are shifted per frame, so lost or displaced bytes change the content.
  const std::size_t sizes[] = {3, 0, 100003, 17, 70000, 65536, 200000, 5};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string payload(sizes[i], '\0');
    for (std::size_t k = 0; k < payload.size(); ++k)
      payload[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    frames.push_back(Frame{static_cast<std::uint32_t>(i + 1), FrameKind::Data, payload});
  }
  std::string wire;
  for (const auto& f : frames) wire += *encode_frame(f);
  struct Case {
    const char* name;
    std::size_t already_read, read_size, min_room;
  };
  const std::size_t whole = std::numeric_limits<std::size_t>::max();
  // With 20 bytes already read, the buffer starts with the whole first frame (9 + 3 = 12) and 8 of
  // the 9 header bytes of the second.
  const Case cases[] = {
      {"one byte per read", 0, 1, 64 * 1024},
      {"reads of 7 bytes", 0, 7, 64 * 1024},
      {"reads as large as the room", 0, whole, 64 * 1024},
      {"reads of 4 KiB into a small room", 0, 4096, 16},
      {"a frame and a half read with the greeting", 20, whole, 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBuffer buf(std::string_view(wire).substr(0, c.already_read));
    std::size_t fed = c.already_read;
    std::vector<Frame> got;
    // Takes out each frame that is complete before asking for room, and ends once nothing more
    // decodes and the whole wire was fed.
    for (;;) {
      auto f = buf.next();
      ASSERT_TRUE(f) << f.error().to_string();
      if (*f) {
        got.push_back(std::move(**f));
        continue;
      }
      if (fed == wire.size()) break;
      auto room = buf.room(c.min_room);
      ASSERT_GE(room.size(), c.min_room);
      // room() may return more than was asked for, so the read is also capped by the case's read
      // size and the bytes left.
      const std::size_t n = std::min({room.size(), c.read_size, wire.size() - fed});
      std::memcpy(room.data(), wire.data() + fed, n);
      buf.commit(n);
      fed += n;
    }
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_TRUE(got[i] == frames[i]) << "frame " << i << " of " << sizes[i] << " bytes";
  }
}

TEST(KcCodec, FrameBufferRoomHoldsTheRestOfAPendingFrame) {
  const std::string wire = *encode_frame(Frame{1, FrameKind::Data, std::string(200000, 'x')});
  // The header and 10 payload bytes: the length is known, and 200009 - 19 = 199990 bytes are still
  // to come.
  FrameBuffer buf(std::string_view(wire).substr(0, 9 + 10));
  auto f = buf.next();
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f);
  // One read can take the whole rest, however small the room asked for.
  EXPECT_GE(buf.room(16).size(), wire.size() - 19);
}

TEST(KcCodec, FrameBufferRoomAskedByteByByteMovesTheBufferOnlyAFewTimes) {
  const std::string wire = *encode_frame(Frame{1, FrameKind::Data, std::string(200000, 'x')});
  FrameBuffer buf;
  std::set<const char*> starts;
  for (std::size_t fed = 0; fed < wire.size(); ++fed) {
    auto room = buf.room(64 * 1024);
    // The room starts right behind the bytes fed so far, so this is the address of the buffer's
    // start. A new value in the set means the contents were moved; 200009 one-byte reads may cause
    // only a few.
    starts.insert(room.data() - fed);
    room[0] = wire[fed];
    buf.commit(1);
  }
  auto f = buf.next();
  ASSERT_TRUE(f);
  ASSERT_TRUE(*f);
  EXPECT_EQ((*f)->payload.size(), 200000u);
  EXPECT_LE(starts.size(), 8u) << "the buffer is copied again on most reads";
}

TEST(KcCodec, ControlFrameBuilders) {
  // 80 is 0x50 and 24 is 0x18, each in two bytes, low byte first; 65536 becomes 00 00 01 00. The
  // explicit lengths keep the zero bytes, at which a plain literal would end.
  EXPECT_EQ(resize_frame(1, 80, 24).payload, std::string("\x50\x00\x18\x00", 4));
  EXPECT_EQ(credit_frame(1, 65536).payload, std::string("\x00\x00\x01\x00", 4));
  EXPECT_EQ(focus_frame(1, true).payload, std::string("\x01", 1));
  EXPECT_EQ(focus_frame(1, false).payload, std::string("\x00", 1));
}

}  // namespace
}  // namespace taluvo::kc_client
