/*
 * Checks how a proposal becomes the title and body that a user reads before deciding. Payloads run
 * through build_notification_body, which masks secrets, neutralises control and direction
 * characters, and lays JSON out in lines. When the text cannot be shown within the limits, the
 * body is a notice and the proposal is not approvable from it. The pretty printer is also tested
 * alone, where handing back its input unchanged means it declined.
 */
#include "taluvo/approval_gate/notification_text.hpp"

#include <gtest/gtest.h>

namespace ag = taluvo::approval_gate;

namespace {

// Bytes are copied unchecked, so a case can carry invalid UTF-8. With nullopt the payload stays
// unset, which differs from an empty one.
ag::ActionProposal with_payload(std::optional<std::string> payload) {
  ag::ActionProposal p;
  p.silo = "alpha";
  p.action_type = "send_email";
  if (payload) p.context_payload = std::vector<std::uint8_t>(payload->begin(), payload->end());
  return p;
}

// The innermost 1 counts as a level: nested(2) is {"a":1}, and nested(33) has 32 objects around
// the number.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth - 1; ++i) s += "{\"a\":";
  s += "1";
  for (int i = 0; i < depth - 1; ++i) s += "}";
  return s;
}

TEST(NotificationBody, WhatTheUserSees) {
  // UTF-8 for U+202E, the right-to-left override, which can make text display in another order
  // than it is stored.
  const std::string rlo = "\xE2\x80\xAE";
  // Only rows that expect the oversize notice set approvable to false.
  struct Case {
    const char* name;
    std::optional<std::string> payload;
    std::string body;
    bool approvable = true;
  } cases[] = {
      {"no payload", std::nullopt, ""},
      {"secret member", R"({"api_key":"sk-live-123","n":1})", "api_key: \"***\"\nn: 1"},
      {"author contains auth", R"({"author":"me"})", "author: \"***\""},
      {"order kept, nested block", R"({"z":1,"a":{"b":[1,"x"]}})", "z: 1\na:\n  b: [1, \"x\"]"},
      {"repeated key keeps both values and is not prettified", R"({"to":"a@x","to":"b@y"})",
       R"({"to":"a@x","to":"b@y"})"},
      {"plain password line", "password = hunter2\nnext", "password = ***\nnext"},
      {"authorization header", "Authorization: Bearer abcdefghij", "Authorization: ***"},
      {"bearer in prose", "use Bearer abcdef123 please", "use Bearer *** please"},
      {"ansi colours deleted", "\x1b[31mred\x1b[0m \x1b]0;title\x07ok", "red ok"},
      {"c0 and del deleted, tab kept", "a\x01\x7f\tb", "a\tb"},
      {"bidi inside json string", "{\"f\":\"a" + rlo + "b\"}", "f: \"a\\u202Eb\""},
      {"bidi in plain text escaped", "pay " + rlo + "evil", "pay \\u202Eevil"},
      {"escaped esc in plain text stays dead", "x \\u001b[31mred", "x red"},
      {"escaped bidi in plain text stays visible", "x \\u202e y", "x \\u202E y"},
      {"surrogate escape removed", "x\\ud800y", "xy"},
      {"bad utf-8 replaced",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"markup kept as text", "<b>bold</b> &amp;", "<b>bold</b> &amp;"},
      {"depth 33 shown compact", nested(33), nested(33)},
      {"depth 32 in blocks", nested(2), "a: 1"},
      {"top-level array inline", "[1,true,null]", "[1, true, null]"},
      {"empty object", "{}", "{}"},
      {"quoted keys", R"({"a b":1,"":2})", "\"a b\": 1\n\"\": 2"},
      {"200 characters fit", std::string(200, 'x'), std::string(200, 'x')},
      {"201 characters do not", std::string(201, 'x'), std::string(ag::kOversizeNotice), false},
      {"64 KiB + 1", std::string(65537, 'y'), std::string(ag::kOversizeNotice), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = ag::build_notification_body(with_payload(c.payload));
    EXPECT_EQ(b.text, c.body);
    EXPECT_EQ(b.approvable, c.approvable);
  }
}

TEST(NotificationBody, CompactFormWhenTheBlockFormIsTooLong) {
  // Fourteen levels: the block form's indentation passes the budget, the compact text does not.
  const std::string deep =
      R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":{"j":{"k":{"l":{"m":{"n":1}}}}}}}}}}}}}})";
  // Guards the premise, or the test could pass without any fallback. With two spaces per level the
  // indentation alone takes 2 * (0 + 1 + ... + 13) = 182 characters, and the block form comes to
  // 225, over the budget of 200. The compact text has 85.
  ASSERT_GT(ag::char_count(ag::pretty_print_wysiwys(deep)), ag::kBodyBudget);
  auto b = ag::build_notification_body(with_payload(deep));
  EXPECT_TRUE(b.approvable);
  EXPECT_EQ(b.text, deep);
}

TEST(PrettyPrint, FallsBackOnLimits) {
  std::string many = "[";
  for (int i = 0; i < 257; ++i) many += (i ? ",0" : "0");
  many += "]";
  std::string enough = "[";
  for (int i = 0; i < 256; ++i) enough += (i ? ",0" : "0");
  enough += "]";
  // 257 elements are one too many and come back untouched; 256 are still laid out, which shows as
  // a space after each comma.
  EXPECT_EQ(ag::pretty_print_wysiwys(many), many);
  EXPECT_NE(ag::pretty_print_wysiwys(enough), enough);
  EXPECT_EQ(ag::pretty_print_wysiwys(nested(129)), nested(129));
  // Valid JSON grammar, but the number is too large for a double.
  EXPECT_EQ(ag::pretty_print_wysiwys("1e999"), "1e999");
  EXPECT_EQ(ag::pretty_print_wysiwys(" {\"a\":1} "), "a: 1");
  // Text after the value means the whole is not one JSON document, whereas the spaces around the
  // value above are harmless.
  EXPECT_EQ(ag::pretty_print_wysiwys("{\"a\":1} x"), "{\"a\":1} x");
}

TEST(NotificationTitle, SiloAndActionCleaned) {
  auto p = with_payload(std::nullopt);
  EXPECT_EQ(ag::build_notification_title(p), "alpha wants to: send_email");
  // The escape sequence goes as a whole, so no stray "[2J" is left between "send" and "mail"; the
  // override becomes visible text instead.
  p.action_type = "send\x1b[2Jmail\xE2\x80\xAE";
  EXPECT_EQ(ag::build_notification_title(p), "alpha wants to: sendmail\\u202E");
}

}  // namespace
