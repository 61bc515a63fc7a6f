/*
 * Checks how a protocol error becomes a turn error: the kind picked from its data, the display
 * text, the marking of set-up failures and the removal of the credential. error::acp_error does
 * the conversion; during_setup then replaces the kind, and without_credential rewrites the message
 * and the data.
 */
#include "taluvo/acp/error.hpp"

#include <gtest/gtest.h>

#include "taluvo/acp/transport_http.hpp"

namespace taluvo::acp {
namespace {

using base::json::Value;

TEST(AcpError, FailureKindFromData) {
  struct Case {
    std::optional<Value> data;
    TurnFailureKind kind;
  };
  // The reason is found through nested data members, here two levels down, while spawned_at alone
  // gives Other. Text is matched by phrase, and the closed-stream phrase wins over the more
  // general one: "SSE stream ended: SSE stream closed" is StreamClosed, but "SSE stream ended:
  // reset by peer" is StreamEnded.
  const Case cases[] = {
      {Value::parse(
           R"({"spawned_at":1,"data":{"spawned_at":2,"data":{"reason":"credits_exhausted"}}})"),
       TurnFailureKind::AgentFailed},
      {Value::parse(R"({"reason":"turn_failed"})"), TurnFailureKind::AgentFailed},
      {Value::parse(R"({"spawned_at":1})"), TurnFailureKind::Other},
      {Value("x SSE stream ended: SSE stream closed"), TurnFailureKind::StreamClosed},
      {Value("SSE stream ended: reset by peer"), TurnFailureKind::StreamEnded},
      {Value("POST: 502"), TurnFailureKind::PostFailed},
      {Value("send initialize: broken pipe"), TurnFailureKind::InitializeFailed},
      {Value("initialize response channel closed"), TurnFailureKind::InitializeFailed},
      {Value("something else"), TurnFailureKind::Other},
      {Value(12), TurnFailureKind::Other},
      {std::nullopt, TurnFailureKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data ? c.data->dump() : "no data");
    EXPECT_EQ(error::acp_error(ProtocolError{1, "m", c.data}).detail->kind, c.kind);
  }
}

TEST(AcpError, DisplayTextAndCodes) {
  EXPECT_EQ(error::acp_error(ProtocolError{1234, "boom", std::nullopt}).message, "boom");
  EXPECT_EQ(error::acp_error(ProtocolError{1234, "boom", std::nullopt}).detail->code, 1234);
  EXPECT_EQ(ProtocolError(-32601, "", std::nullopt).to_string(), "-32601");
  // The text is kept as a JSON string in the data, which is why it is displayed in quotes.
  EXPECT_EQ(ProtocolError::internal("lost").to_string(), "Internal error: \"lost\"");
  // Structured data follows the message as JSON indented by two spaces.
  EXPECT_EQ((ProtocolError{-32000, "Auth", Value::parse(R"({"a":[1]})")}).to_string(),
            "Auth: {\n  \"a\": [\n    1\n  ]\n}");
  auto limit = error::accumulation_limit_error(AccumulationLimit::Bytes, 10, 11);
  EXPECT_EQ(limit.message, "session accumulation Bytes limit exceeded: limit 10, observed 11");
  EXPECT_EQ(limit.limit, AccumulationLimit::Bytes);
  // An accumulation limit is not an answer from the agent, so it has no protocol detail.
  EXPECT_FALSE(limit.detail);
}

TEST(AcpError, DuringSetupKeepsDataAndCode) {
  // This error starts without detail, so marking it has to create one, with code 0 and no data.
  auto plain = TurnError::new_("x").during_setup();
  ASSERT_TRUE(plain.detail);
  EXPECT_EQ(plain.detail->code, 0);
  EXPECT_FALSE(plain.detail->data);
  EXPECT_EQ(plain.detail->kind, TurnFailureKind::Setup);
  // On its own, "POST: x" would give PostFailed. Set-up overrides that kind but keeps the code and
  // the data.
  auto protocol = error::acp_error(ProtocolError{-32002, "nf", Value("POST: x")}).during_setup();
  EXPECT_EQ(protocol.detail->code, -32002);
  EXPECT_EQ(protocol.detail->data, Value("POST: x"));
  EXPECT_EQ(protocol.detail->kind, TurnFailureKind::Setup);
}

TEST(AcpError, RedactionReachesNestedStringsButNotNames) {
  const std::string token = "t k&n";
  // The token appears both raw and form-encoded: "t k&n" becomes "t+k%26n". Both spellings must be
  // replaced.
  auto e = error::acp_error(ProtocolError{
      1, "bad t k&n at ws://127.0.0.1:1/acp?token=t+k%26n",
      Value{{"t k&n", {{"list", {"x t k&n x", 3, {{"deep", "t+k%26n"}}}}}}, {"other", "clean"}}});
  auto r = std::move(e).without_credential(token);
  // The message is the display text, data included: there even a member name is redacted.
  EXPECT_TRUE(r.message.starts_with("bad [redacted] at ws://127.0.0.1:1/acp?token=[redacted]: {"));
  EXPECT_EQ(r.message.find(token), std::string::npos);
  auto data = r.detail->data->dump();
  // In the data only string values change, at whatever depth; the member name and the number 3
  // stay.
  EXPECT_EQ(data,
            R"({"t k&n":{"list":["x [redacted] x",3,{"deep":"[redacted]"}]},"other":"clean"})");
  auto untouched = TurnError::new_("keep t k&n").without_credential("");
  EXPECT_EQ(untouched.message, "keep t k&n");
}

}  // namespace
}  // namespace taluvo::acp
