/*
 * Pins the rules for agent names, terminal ids and outside session names, the key paths built from
 * them, and percent coding. Table-driven cases check the accepted and refused inputs, while the
 * exact error texts are compared with literals so that a change in wording shows up. The path
 * helpers are also checked to pass on the validation errors of the names they receive.
 */
#include "taluvo/core/records/agent_name.hpp"

#include <gtest/gtest.h>

namespace core = taluvo::core;

namespace {

const std::string kAgentErr(core::AGENT_NAME_ERROR);
const std::string kTermErr(core::TERMINAL_ID_ERROR);

TEST(AgentName, Rules) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Both sides of the length limit are covered: 64 characters pass and 65 fail. A digit may come
  // first, but '-' and '_' may not.
  const Case cases[] = {
      {"a", true},        {std::string(64, 'a'), true},
      {"", false},        {std::string(65, 'a'), false},
      {"-a", false},      {"_a", false},
      {"Agent", false},   {"a.b", false},
      {"9-lives_", true}, {"é", false},
      {"a b", false},
  };
  for (const auto& c : cases) {
    auto r = core::validate_name(c.name);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), kAgentErr);
    }
  }
  EXPECT_EQ(kAgentErr,
            "agent name must be 1-64 characters of a-z, 0-9, '-' or '_', starting with a letter "
            "or digit");
}

TEST(AgentName, TerminalIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Unlike agent names, ids may hold '/' and '.', and may start with them.
  const Case cases[] = {{"/dev/ttys001", true},
                        {".", true},
                        {"a b", false},
                        {"é", false},
                        {"", false},
                        {std::string(64, 'x'), true},
                        {std::string(65, 'x'), false}};
  for (const auto& c : cases) {
    auto r = core::validate_terminal_id(c.id);
    EXPECT_EQ(r.has_value(), c.valid) << c.id;
    if (!r) {
      EXPECT_EQ(r.error(), kTermErr);
    }
  }
  EXPECT_EQ(kTermErr,
            "terminal id must be 1 to 64 characters of A-Z, a-z, 0-9, '.', '_', '/' or '-'");
}

TEST(AgentName, OutsideSessions) {
  EXPECT_EQ(core::validate_outside_session_name("unnamed").error(),
            "\"unnamed\" is reserved for the shared operator token");
  // The upper-case letter already breaks the general name rule, so the error is that one and not
  // the reserved-word message.
  EXPECT_EQ(core::validate_outside_session_name("Unnamed").error(), kAgentErr);
  EXPECT_TRUE(core::validate_outside_session_name("unnamed2"));
  EXPECT_EQ(core::outside_key_path("/k", "bad name").error(), kAgentErr);
  EXPECT_EQ(core::outside_key_path("/k", "bob").value(), "/k/agent-keys/outside/bob");
  EXPECT_EQ(core::outside_keys_dir("/k"), "/k/agent-keys/outside");
}

TEST(AgentName, TerminalKeyPaths) {
  auto a = core::terminal_key_filename("a");
  ASSERT_TRUE(a);
  // A literal is used because a changed derivation would no longer find key files stored under the
  // earlier names.
  EXPECT_EQ(*a, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  // Ids are case-sensitive, so "a" and "A" must not share a key file.
  EXPECT_NE(*core::terminal_key_filename("A"), *a);
  EXPECT_EQ(core::terminal_key_path("/k", "a").value(), "/k/agent-keys/" + *a);
  EXPECT_EQ(core::terminal_key_mode_path("/k", "a").value(), "/k/agent-key-modes/" + *a);
  EXPECT_EQ(core::terminal_key_path("/k", "a b").error(), kTermErr);
  EXPECT_EQ(core::chat_agent_address("helper"), "chat/helper");
}

TEST(AgentName, PercentEncoding) {
  // Encoding works on bytes: "é" is two bytes in UTF-8 and becomes two escapes.
  EXPECT_EQ(core::percent_encode_unreserved("a b/é"), "a%20b%2F%C3%A9");
  EXPECT_EQ(core::percent_encode_unreserved("~._-"), "~._-");
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Decoding refuses raw characters that should have been escaped, such as '/' and '+', as well as
  // cut-off escapes. "%C3" is a well-formed escape but leaves half a UTF-8 character, so it fails
  // too. Hex digits may be in either case.
  const Case cases[] = {
      {"a%2Fb", "a/b"},      {"a%2fb", "a/b"},
      {"a/b", std::nullopt}, {"%2", std::nullopt},
      {"%", std::nullopt},   {"a%", std::nullopt},
      {"%G0", std::nullopt}, {"%C3%A9", "é"},
      {"%C3", std::nullopt}, {"", ""},
      {"%41", "A"},          {"a+b", std::nullopt},
      {"é", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(core::percent_decode_strict(c.in), c.out) << c.in;
}

}  // namespace
