/*
 * Exercises the helpers that turn chat messages into agent prompts and agent answers into reply
 * chunks, with no network or clock involved. A thread key says which session a message belongs to,
 * and the pending buffer numbers unaddressed texts per key. Callers peek at that buffer, run a
 * turn, then clear through the number they saw, so the numbering has to survive clearing. Reply
 * ids are derived from the message name and chunk index, which makes a repeated send recognisable.
 */
#include <gtest/gtest.h>

#include "taluvo/channel_google_chat/workspace_events/pending.hpp"
#include "taluvo/channel_google_chat/workspace_events/reply.hpp"

namespace ws = taluvo::channel_google_chat::workspace_events;

namespace {

// Fixes the space name to spaces/S, so a key of "spaces/S" in the table means the thread was
// ignored.
ws::FetchedMessage message(ws::SpaceType type, ws::SpaceThreadingState threading,
                           std::optional<std::string> thread) {
  ws::FetchedMessage m;
  m.space_name = "spaces/S";
  m.space_type = type;
  m.threading_state = threading;
  m.thread_name = std::move(thread);
  return m;
}

TEST(SessionThreadKey, FollowsTheSpaceKindAndThreading) {
  using T = ws::SpaceType;
  using S = ws::SpaceThreadingState;
  struct Case {
    T type;
    S threading;
    std::optional<std::string> thread;
    std::string key;
  };
  // A thread becomes the key when the space type is Unknown, the threading is not Unthreaded and
  // the name is not blank. Threading Unknown still keeps threads/B, while "   " falls back to the
  // space just as a missing thread does.
  const std::vector<Case> cases{
      {T::Unknown, S::Threaded, "spaces/S/threads/A", "spaces/S/threads/A"},
      {T::Unknown, S::Unknown, "spaces/S/threads/B", "spaces/S/threads/B"},
      {T::Unknown, S::Threaded, "   ", "spaces/S"},
      {T::Unknown, S::Threaded, std::nullopt, "spaces/S"},
      {T::Unknown, S::Unthreaded, "spaces/S/threads/A", "spaces/S"},
      {T::DirectMessage, S::Threaded, "spaces/S/threads/A", "spaces/S"},
      {T::GroupConversation, S::Grouped, "spaces/S/threads/A", "spaces/S"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::resolve_session_thread_key(message(c.type, c.threading, c.thread)), c.key)
        << c.thread.value_or("<none>");
  }
}

TEST(PendingContext, PromptListsPendingMessagesBeforeTheAddressedOne) {
  // With nothing pending the text goes out bare, without either heading.
  EXPECT_EQ(ws::format_turn_prompt({}, "T3"), "T3");
  EXPECT_EQ(ws::format_turn_prompt({{"S1", "T1", 1}, {"S2", "T2", 2}}, "T3"),
            "Messages since your last reply that were not addressed to you:\n"
            "S1: T1\n"
            "S2: T2\n"
            "\n"
            "Message addressed to you:\n"
            "T3");
}

TEST(PendingContext, KeepsTheNewestEntriesWithTruncatedTexts) {
  ws::PendingContextBuffer buffer(15, 500);
  // Sixteen pushes into fifteen places drop m1, so m2 is at the front and the newest number is 16.
  for (int i = 1; i <= 16; ++i) buffer.push("k", "s", "m" + std::to_string(i));
  auto [pending, newest] = buffer.peek("k");
  ASSERT_EQ(pending.size(), 15u);
  EXPECT_EQ(pending.front().text, "m2");
  EXPECT_EQ(newest, 16u);

  buffer.push("long", "s", std::string(600, 'a'));
  std::string two_byte;
  // 400 characters in 800 bytes come back whole, so the limit of 500 counts characters and not
  // bytes.
  for (int i = 0; i < 400; ++i) two_byte += "\xC3\xA9";  // é, 800 bytes
  buffer.push("long", "s", two_byte);
  // 499 letters plus é make exactly 500 characters: é survives with both its bytes and "tail" is
  // cut.
  std::string mixed = std::string(499, 'b') + "\xC3\xA9" + "tail";
  buffer.push("long", "s", mixed);
  auto [texts, last] = buffer.peek("long");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].text, std::string(500, 'a'));
  EXPECT_EQ(texts[1].text, two_byte);
  EXPECT_EQ(texts[2].text, std::string(499, 'b') + "\xC3\xA9");
  // Numbers run per key: "long" reaches 3 although "k" already stands at 16.
  EXPECT_EQ(last, 3u);
}

TEST(PendingContext, ClearingKeepsNewerMessagesAndNeverReusesNumbers) {
  ws::PendingContextBuffer buffer(15, 500);
  buffer.push("k", "a", "one");
  buffer.push("k", "b", "two");
  const auto seen = buffer.peek("k").second;
  buffer.push("k", "c", "three");  // arrives while the turn runs
  // Removes numbers 1 and 2; "three" holds number 3 and waits for the next turn.
  buffer.clear_through("k", seen);
  buffer.clear_through("unknown", 99);
  auto [left, newest] = buffer.peek("k");
  EXPECT_EQ(left, (std::vector<ws::PendingMessage>{{"c", "three", 3}}));
  buffer.clear_through("k", newest);
  // An emptied key reports 0, yet the next push gets 4. Restarting at 1 would let a late
  // clear_through delete messages nobody had seen.
  EXPECT_EQ(buffer.peek("k").second, 0u);
  buffer.push("k", "d", "four");
  EXPECT_EQ(buffer.peek("k").second, 4u);
}

TEST(ReplyChunks, IdsAreDeterministicPerMessageAndChunk) {
  const auto a0 = ws::client_message_id_for("spaces/S/messages/M", 0);
  // 7 characters of "client-" plus 28 bytes as 56 hex digits make 63.
  EXPECT_EQ(a0.size(), 63u);
  EXPECT_TRUE(a0.starts_with("client-"));
  EXPECT_EQ(a0.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(a0, ws::client_message_id_for("spaces/S/messages/M", 0));
  EXPECT_NE(a0, ws::client_message_id_for("spaces/S/messages/M", 1));
  EXPECT_NE(a0, ws::dead_letter_notice_id_for("spaces/S/messages/M"));
  // SHA-256("spaces/S/messages/M" || 00 00 00 00 00 00 00 00), first 28 bytes.
  EXPECT_EQ(a0,
            "client-" + std::string("e47e1361df94ae0aeed25b2a71641257bc810d1f33ac84dc5bcee4d2"));
}

TEST(ReplyChunks, SplitsBetweenGraphemeClustersByScalarCount) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F"
      "\x91\xA6";  // seven scalar values, one cluster
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> chunks;
  };
  // A cluster is moved whole: 3999 + 7 scalars exceed 4000, so the family opens the next chunk.
  // Where it cannot fit at all, as with a limit of 3, it still goes out alone and over the limit.
  // A limit of 0 behaves like 1, and empty text yields one empty chunk.
  const std::vector<Case> cases{
      {std::string(4001, 'x'), 4000, {std::string(4000, 'x'), "x"}},
      {std::string(3999, 'x') + family, 4000, {std::string(3999, 'x'), family}},
      {"", 4000, {""}},
      {"ab" + family, 3, {"ab", family}},
      {"abc", 0, {"a", "b", "c"}},
      {"e\xCC\x81x", 1, {"e\xCC\x81", "x"}},  // e + combining acute stays one cluster
  };
  for (const auto& c : cases) EXPECT_EQ(ws::split_reply(c.text, c.max), c.chunks) << c.max;
}

TEST(ReplyChunks, ConflictProof) {
  // Either the status text or the id being created is enough proof; a bare conflict is not.
  EXPECT_TRUE(ws::conflict_proves_already_exists(R"({"status":"ALREADY_EXISTS"})", "client-1"));
  EXPECT_TRUE(ws::conflict_proves_already_exists("message client-1 exists", "client-1"));
  EXPECT_FALSE(ws::conflict_proves_already_exists("conflict", "client-1"));
}

}  // namespace
