/*
 * Checks with tables of inputs how the text that names a caller becomes an identity, and how that
 * identity becomes audit names. A stamp has three parts split by '|' and parses to a McpCaller or
 * to nothing. The audit test skips stamps: it puts a caller and a terminal attribution in a
 * request's extensions, reads the caller back with caller_from_parts and passes both to the audit
 * functions.
 */
#include "taluvo/mcp_server/caller_identity.hpp"

#include <gtest/gtest.h>

namespace {

namespace mcp = taluvo::mcp_server;
namespace core = taluvo::core;
using Origin = core::CallerOrigin;

TEST(CallerStamp, ParsesOnlyWellFormedStamps) {
  struct Case {
    std::string stamp;
    std::optional<core::McpCaller> caller;
  };
  // Names are checked after percent-decoding: "My%20Silo" gives the folder "My Silo", but "a%2Fb"
  // becomes "a/b" and is refused. The origin word must match in case, and "operator" does not go
  // with the names a and b.
  const std::vector<Case> cases{
      {"host|host|operator", core::McpCaller::operator_on_host()},
      {"bob|alpha|terminal", core::McpCaller::stamped("bob", "alpha", Origin::Terminal)},
      {"local|My%20Silo|silo", core::McpCaller::stamped("local", "My Silo", Origin::Silo)},
      {"laptop|outside|outside", core::McpCaller::stamped("laptop", "outside", Origin::Outside)},
      {"a|b|silo|x", std::nullopt},
      {"a|b", std::nullopt},
      {"a|b|Silo", std::nullopt},
      {"a|b|operator", std::nullopt},
      {"%42ob|alpha|silo", std::nullopt},  // decodes to "Bob": not an agent name
      {"bob|al%2|silo", std::nullopt},
      {"bob|al%zzpha|silo", std::nullopt},
      {"bob|.hidden|silo", std::nullopt},
      {"bob|a%2Fb|silo", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::parse_stamped_caller(c.stamp), c.caller) << c.stamp;
}

TEST(TerminalAttribution, TrimsAndChecksTheId) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases{
      {"  term/1.a_b-c \t", "term/1.a_b-c"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::nullopt},
      {"term 1", std::nullopt},
      {"   ", std::nullopt},
      {"t\xc3\xa9rm", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = mcp::TerminalAttribution::parse(c.text);
    // Lifts the id into an optional, so accepted and refused texts share one expectation.
    EXPECT_EQ(got ? std::optional(got->terminal_id) : std::nullopt, c.id) << c.text;
  }
}

TEST(AuditNames, AttributionIsHonouredOnlyForOperatorAndTerminalAgents) {
  struct Case {
    std::optional<core::McpCaller> caller;
    std::string actor;
    std::optional<std::string> terminal;
    std::optional<std::string> session;
  };
  // Each row gives caller, audit actor, terminal and session, and t9 is attached in all of them.
  // Silo, outside and named callers are audited by their own folder, so t9 must not show up there.
  const std::vector<Case> cases{
      {std::nullopt, "terminal:t9", "t9", "terminal:t9"},
      {core::McpCaller::stamped("bob", "alpha", Origin::Terminal), "terminal:t9", "t9",
       "bob \xC2\xB7 alpha"},
      {core::McpCaller::stamped("local", "alpha", Origin::Silo), "alpha", std::nullopt,
       "local \xC2\xB7 alpha"},
      {core::McpCaller::stamped("laptop", "outside", Origin::Outside), "outside", std::nullopt,
       "laptop \xC2\xB7 outside"},
      {core::McpCaller::named("beta"), "beta", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    taluvo::net::Request r;
    // With no caller in the extensions, the attribution alone supplies actor, terminal and
    // session.
    if (c.caller) r.extensions.insert(*c.caller);
    r.extensions.insert(mcp::TerminalAttribution{"t9"});
    const auto caller = mcp::caller_from_parts(&r);
    auto [actor, terminal] = mcp::audit_actor_for_context(caller, &r);
    EXPECT_EQ(actor, c.actor);
    EXPECT_EQ(terminal, c.terminal);
    EXPECT_EQ(mcp::audit_session_for_context(caller, &r), c.session);
  }
  // Without an attribution, a terminal agent is audited as the host and the operator has no
  // session.
  taluvo::net::Request plain;
  EXPECT_EQ(
      mcp::audit_actor_for_context(core::McpCaller::stamped("bob", "a", Origin::Terminal), &plain)
          .first,
      "host");
  EXPECT_EQ(mcp::audit_session_for_context(core::McpCaller::operator_on_host(), nullptr),
            std::nullopt);
  EXPECT_EQ(mcp::caller_from_parts(nullptr), core::McpCaller::operator_on_host());
}

}  // namespace
