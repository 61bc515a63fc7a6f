/*
 * Pins the JSON of the page event stream in both directions. Server frames are built as C++
 * values, written through one helper and compared as whole strings, so a changed key order or an
 * added member fails. Client frames go the other way, from text to a variant that is either
 * unpacked or refused with an exact message. The tests share no state, and the refusal texts are
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include "taluvo/core/records/control_plane_contract/events.hpp"

namespace core = taluvo::core;
namespace json = taluvo::base::json;

namespace {

// Taking the variant by value lets a caller pass a concrete frame such as HeartbeatFrame, which
// converts implicitly. The writer appends, so the buffer has to start empty for the result to be
// one frame.
std::string frame(core::PageEventsServerMessage m) {
  std::string buf;
  core::append_page_event(buf, m);
  return buf;
}

TEST(PageEvents, ServerFramesAreWrittenByteExact) {
  // The leading nullopt is the optional title; the expected terminal_state text has no title key,
  // so an absent title is left out and not written as null.
  core::TerminalStateEvent state{std::nullopt, 1, "t1", "idle", 0};
  core::ChatEvent chat{1, "turn", core::ChatAccepted{}};
  struct Case {
    std::string written;
    const char* json;
  };
  // Order matters here: the check after the loop picks the terminal_state frame by its index, 5.
  // Insert new cases below it or adjust that index.
  const Case cases[] = {
      {frame(core::ReadyFrame{}), R"({"type":"ready","version":1})"},
      {frame(core::HeartbeatFrame{}), R"({"type":"heartbeat"})"},
      {frame(core::SubscribedFrame{core::ChatSource{"alpha"}, 7}),
       R"({"type":"subscribed","source":{"kind":"chat","silo":"alpha"},"generation":7})"},
      {frame(core::SubscribedFrame{core::AgentsSource{}, 0}),
       R"({"type":"subscribed","source":{"kind":"agents"},"generation":0})"},
      {frame(core::AgentsChangedFrame{"created", 2}),
       R"({"type":"agents_changed","reason":"created","generation":2})"},
      {frame(core::TerminalStateFrame{state, 4}),
       R"({"type":"terminal_state","event":{"version":1,"terminal_id":"t1","state":"idle","pending_messages":0},"generation":4})"},
      {frame(core::TerminalClosedFrame{"t1", core::PageEventCloseReason::NotFound, 4}),
       R"({"type":"terminal_closed","terminal_id":"t1","reason":"not_found","generation":4})"},
      {frame(core::ChatEventFrame{"alpha", chat, 9}),
       R"({"type":"chat_event","silo":"alpha","event":{"version":1,"turn_id":"turn","type":"accepted"},"generation":9})"},
      {frame(core::ChatClosedFrame{"alpha", core::PageEventCloseReason::Limit, 9}),
       R"({"type":"chat_closed","silo":"alpha","reason":"limit","generation":9})"},
      {json::write(core::PageEventsTicketResponse{"tk"}), R"({"ticket":"tk"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.json);
  // A nested state event is the same bytes as the one streamed on its own.
  EXPECT_NE(cases[5].written.find(json::write(state)), std::string::npos);
}

TEST(PageEvents, ClientFrames) {
  // Leading blanks and a type member placed last show that the reader must not depend on the tag
  // coming first.
  auto sub = core::read_page_events_client_message(
      R"(  {"terminal_id":"t1","generation":3,"type":"subscribe_terminal"})");
  ASSERT_TRUE(sub) << sub.error().to_string();
  // get_if gives null when another alternative is held, so the pointer is asserted before it is
  // read.
  auto* t = std::get_if<core::SubscribeTerminal>(&*sub);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->terminal_id, "t1");
  EXPECT_EQ(t->generation, 3u);
  // An unknown member is tolerated here, and unsubscribing needs no generation.
  EXPECT_TRUE(core::read_page_events_client_message(R"({"type":"unsubscribe_agents","x":1})"));
  // The same message is also accepted as an array: tag first, then the fields in order, here silo
  // "alpha" and generation 5.
  EXPECT_TRUE(core::read_page_events_client_message(R"(["subscribe_chat","alpha",5])"));

  struct Case {
    const char* frame;
    const char* message;
  };
  // Tags match case-sensitively. 4294967296 is 2^32, one past the largest u32, and -1 fails with
  // the same kind of message. A repeated key is refused even where an unknown one would pass.
  const Case refused[] = {
      {R"({"type":"subscribe_chat","silo":"a"})", "missing field `generation`"},
      {R"({"type":"Subscribe_agents","generation":1})",
       "unknown variant `Subscribe_agents`, expected one of `subscribe_agents`, "
       "`unsubscribe_agents`, `subscribe_terminal`, `unsubscribe_terminal`, `subscribe_chat`, "
       "`unsubscribe_chat`"},
      {R"({"generation":1})", "missing field `type`"},
      {R"({"type":"subscribe_agents","generation":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"subscribe_agents","generation":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"("subscribe_agents")",
       "invalid type: string \"subscribe_agents\", expected internally tagged enum "
       "PageEventsClientMessage"},
      {R"({"type":"unsubscribe_chat","silo":"a","silo":"b"})", "duplicate field `silo`"},
  };
  for (const auto& c : refused) {
    auto r = core::read_page_events_client_message(c.frame);
    ASSERT_FALSE(r) << c.frame;
    EXPECT_EQ(r.error().message, c.message) << c.frame;
  }
}

}  // namespace
