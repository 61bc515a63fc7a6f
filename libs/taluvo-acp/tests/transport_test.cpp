/*
 * Covers the parts of the transport that can be checked without a connection: building the
 * endpoint and connector, removing credentials from text, listing MCP servers for the wire and
 * answering permission requests. Most expectations are exact strings or JSON values, so changes in
 * escaping, member order or wording show up here.
 */
#include "taluvo/acp/transport.hpp"

#include <gtest/gtest.h>

#include "taluvo/acp/mcp.hpp"
#include "taluvo/acp/transport_http.hpp"

namespace taluvo::acp {
namespace {

using base::json::Value;

TEST(HttpTransport, LoopbackEndpointFormEncodesTheToken) {
  struct Case {
    std::string token;
    std::string query;
  };
  // This is form encoding, not plain URL escaping: a space becomes +, so a literal + must become
  // %2B. Of the punctuation, * - . _ pass unchanged while ~ is escaped, and é is escaped byte by
  // byte.
  const Case cases[] = {
      {"abc", "token=abc"},
      {"a b", "token=a+b"},
      {"a&b=c", "token=a%26b%3Dc"},
      {"*-._~+/", "token=*-._%7E%2B%2F"},
      {"", "token="},
      {"\xC3\xA9", "token=%C3%A9"},
  };
  for (const auto& c : cases) {
    auto t = HttpTransport::loopback(4123, c.token);
    EXPECT_EQ(t.endpoint, "ws://127.0.0.1:4123/acp?" + c.query);
    // The field keeps the raw token; only the endpoint holds the encoded form.
    EXPECT_EQ(t.token, c.token);
    EXPECT_FALSE(t.model_policy);
    EXPECT_TRUE(t.connector());
  }
}

TEST(HttpTransport, ConnectorRefusesBadEndpoints) {
  HttpTransport t{"not a url", "tok", std::nullopt};
  auto c = t.connector();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message.starts_with("invalid ACP endpoint: invalid URL: "));
  // The message must not echo the endpoint, because a loopback endpoint carries the token in its
  // query.
  EXPECT_EQ(c.error().message.find("not a url"), std::string::npos);
}

TEST(WithoutCredential, ReplacesEverySpelling) {
  using transport::http::without_credential;
  EXPECT_EQ(without_credential("a tok b tok", "tok"), "a [redacted] b [redacted]");
  // An empty credential must leave the text alone, since an empty search string would match at
  // every position.
  EXPECT_EQ(without_credential("a tok", ""), "a tok");
  // Matches do not overlap: "aaaa" holds "aa" at positions 0 and 2, giving two markers.
  EXPECT_EQ(without_credential("aaaa", "aa"), "[redacted][redacted]");
  // The form-encoded spelling x+y%26z is replaced as well as the raw x y&z.
  EXPECT_EQ(without_credential("?token=x+y%26z and x y&z", "x y&z"),
            "?token=[redacted] and [redacted]");
}

TEST(McpServers, WireEntriesInOrder) {
  // A command without any words has no wire entry and is dropped. For "fs" the first word becomes
  // the command and the other two its args.
  std::vector<McpCommand> commands{{"empty", {}, {}},
                                   {"fs", {"npx", "server", "--root"}, {{"HOME", "/h"}}}};
  // The repeated header must survive as two entries in order, so headers cannot be kept in a map.
  std::vector<HttpMcpServer> servers{
      HttpMcpServer::new_("silos", "http://127.0.0.1:9/mcp").header("X", "1").header("X", "2")};
  EXPECT_FALSE(commands[0].protocol_server());
  EXPECT_EQ(
      mcp_server_list(commands, servers).dump(),
      R"([{"name":"fs","command":"npx","args":["server","--root"],"env":[{"name":"HOME","value":"/h"}]},)"
      R"({"type":"http","name":"silos","url":"http://127.0.0.1:9/mcp","headers":[{"name":"X","value":"1"},{"name":"X","value":"2"}]}])");
}

TEST(PermissionPolicy, AnswersWithoutGrantingStandingPermissions) {
  using transport::PermissionPolicy;
  auto options = [](std::string kinds) {
    Value list = Value::array();
    int i = 0;
    // Ids count only the kinds included, so "o0" is whichever offered option comes first in this
    // fixed order, whatever the order in the argument.
    for (auto k :
         {std::string("allow_always"), std::string("allow_once"), std::string("reject_once")})
      if (kinds.find(k) != std::string::npos)
        list.push_back({{"optionId", "o" + std::to_string(i++)}, {"name", k}, {"kind", k}});
    return Value{{"options", list}};
  };
  const Value cancelled = Value::parse(R"({"outcome":{"outcome":"cancelled"}})");
  auto selected = [](std::string id) {
    return Value{{"outcome", {{"outcome", "selected"}, {"optionId", id}}}};
  };
  EXPECT_EQ(transport::permission_answer(PermissionPolicy::SelectFirst,
                                         options("allow_once reject_once")),
            selected("o0"));
  // allow_always takes "o0" here, so the expected "o1" is allow_once: SelectFirst passes over the
  // standing permission. When that is the sole option, as in the next check, it cancels.
  EXPECT_EQ(transport::permission_answer(PermissionPolicy::SelectFirst,
                                         options("allow_always allow_once reject_once")),
            selected("o1"));
  EXPECT_EQ(transport::permission_answer(PermissionPolicy::SelectFirst, options("allow_always")),
            cancelled);
  EXPECT_EQ(transport::permission_answer(PermissionPolicy::SelectFirst, options("")), cancelled);
  EXPECT_EQ(transport::permission_answer(PermissionPolicy::Decline, options("allow_once")),
            cancelled);
  // Ignore yields no answer at all, which differs from the explicit cancelled outcome of Decline.
  EXPECT_FALSE(transport::permission_answer(PermissionPolicy::Ignore, options("allow_once")));
}

}  // namespace
}  // namespace taluvo::acp
