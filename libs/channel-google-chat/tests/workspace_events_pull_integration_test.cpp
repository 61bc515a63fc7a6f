/*
 * Runs the Pub/Sub REST client against a loopback HTTP server and checks the requests it sends and
 * how it reads the answers. A test sets the status and body, makes a call, then inspects the
 * returned value and the recorded requests. A token is fetched before a request goes out, so a
 * credential failure leaves the server untouched.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "taluvo/channel_google_chat/workspace_events/pull.hpp"
#include "taluvo/net/http.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"

namespace ws = taluvo::channel_google_chat::workspace_events;
using taluvo::testing::FakeHttpServer;
using taluvo::testing::FakeRequest;
using taluvo::testing::http_response;
using Kind = ws::PubsubPullError::Kind;

namespace {

constexpr auto kSub = "projects/p/subscriptions/s";

struct Tokens : ws::GcpTokenProvider {
  bool fail = false;
  // Counts token requests, which lets a test show that a call finished without asking for one.
  std::atomic<int> asked{0};
  taluvo::base::Awaitable<std::expected<std::string, ws::PubsubPullError>> token() override {
    ++asked;
    if (fail) co_return std::unexpected(ws::PubsubPullError::credentials("no key"));
    co_return std::string("tk");
  }
  std::string debug() const override { return "Tokens"; }
};

struct PubsubRestPull : ::testing::Test {
  int status = 200;
  std::string body = "{}";
  // Reads status and body when a request arrives, so a test can change them between calls. Both
  // are declared before the server, so they are built before it and destroyed after it.
  FakeHttpServer server{[this](const FakeRequest&) {
    return http_response(status, taluvo::net::reason_phrase(status), body);
  }};
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  // Comes last because its initializer uses the server's address and the token provider.
  ws::HttpPubsubClient client{server.url() + "//", tokens};
};

TEST_F(PubsubRestPull, PullDecodesMessagesAndTheirDefaults) {
  // "aGVsbG8=" is base64 for "hello". The second message has neither data, attributes nor publish
  // time, and yields an empty string, an empty map and no time.
  body = R"({"receivedMessages":[
    {"ackId":"a1","message":{"data":"aGVsbG8=","attributes":{"ce-type":"t"},"messageId":"m1",
                             "publishTime":"2025-01-01T00:00:00Z"}},
    {"ackId":"a2","message":{"messageId":"m2"}}]})";
  auto r = taluvo::testing::run(client.pull(kSub, 25));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0],
            (ws::ReceivedMessage{"a1", "m1", "hello", {{"ce-type", "t"}}, "2025-01-01T00:00:00Z"}));
  EXPECT_EQ((*r)[1], (ws::ReceivedMessage{"a2", "m2", "", {}, std::nullopt}));
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/projects/p/subscriptions/s:pull");  // trailing slashes dropped
  EXPECT_EQ(req.body, R"({"maxMessages":25})");

  // An answer without receivedMessages is an empty batch and not an error.
  body = "{}";
  r = taluvo::testing::run(client.pull(kSub, 25));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(PubsubRestPull, OneUndecodableMessageFailsTheWholeBatch) {
  // "aGk=" decodes to "hi", but "aGk" lacks its padding and is rejected. The caller then gets an
  // error naming the bad message and not the good one on its own.
  body = R"({"receivedMessages":[
    {"ackId":"a1","message":{"data":"aGk=","messageId":"good"}},
    {"ackId":"a2","message":{"data":"aGk","messageId":"unpadded"}}]})";
  auto r = taluvo::testing::run(client.pull(kSub, 25));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Transport);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "pubsub transport I/O error: message unpadded carries undecodable base64 data: "));
}

TEST_F(PubsubRestPull, StatusesAreClassifiedPerCall) {
  struct Case {
    std::string call;
    int status;
    std::string text;  // empty: success
  };
  // The same status can mean different things per call: 403 lets the preflight pass but is a
  // permission error on pull. 408 is grouped with 503 as "unavailable", while 404 is a failed
  // check. Other failures on pull and acknowledge become transport errors that quote the status
  // and the body "B".
  const std::vector<Case> cases{
      {"preflight", 403, ""},
      {"preflight", 401,
       "permanent auth or permission error for subscription " + std::string(kSub) + ": 401"},
      {"preflight", 404,
       "preflight subscription check failed for " + std::string(kSub) + ": HTTP 404: B"},
      {"preflight", 503,
       "preflight subscription check unavailable for " + std::string(kSub) + ": HTTP 503: B"},
      {"preflight", 408,
       "preflight subscription check unavailable for " + std::string(kSub) + ": HTTP 408: B"},
      {"pull", 403,
       "permanent auth or permission error for subscription " + std::string(kSub) + ": 403"},
      {"pull", 500, "pubsub transport I/O error: pull returned HTTP 500: B"},
      {"ack", 200, ""},
      {"ack", 401,
       "permanent auth or permission error for subscription " + std::string(kSub) + ": 401"},
      {"ack", 400, "pubsub transport I/O error: acknowledge returned HTTP 400: B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " " + std::to_string(c.status));
    status = c.status;
    body = "B";
    // Starts out as success, so a pull that works needs no assignment; its messages are dropped
    // because only the error matters here.
    std::expected<void, ws::PubsubPullError> r;
    if (c.call == "preflight") {
      r = taluvo::testing::run(client.get_subscription(kSub));
    } else if (c.call == "pull") {
      auto p = taluvo::testing::run(client.pull(kSub, 1));
      if (!p) r = std::unexpected(p.error());
    } else {
      r = taluvo::testing::run(client.acknowledge(kSub, {"x", "y"}));
    }
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
  // Relies on the order of the table: the first request comes from a preflight row and the last
  // from an acknowledge row.
  const auto reqs = server.requests();
  EXPECT_EQ(reqs.back().path, "/v1/projects/p/subscriptions/s:acknowledge");
  EXPECT_EQ(reqs.back().body, R"({"ackIds":["x","y"]})");
  EXPECT_EQ(reqs.front().method, "GET");
  EXPECT_EQ(reqs.front().path, "/v1/projects/p/subscriptions/s");
}

TEST_F(PubsubRestPull, CredentialFailureStopsBeforeAnyRequest) {
  tokens->fail = true;
  auto r = taluvo::testing::run(client.pull(kSub, 25));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failed to resolve GCP credentials: no key");
  // Nothing to acknowledge needs no token at all.
  const int asked = tokens->asked;
  EXPECT_TRUE(taluvo::testing::run(client.acknowledge(kSub, {})));
  EXPECT_EQ(tokens->asked, asked);
  // Covers both calls above: the pull stopped at the missing token, and the empty acknowledge had
  // nothing to send.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
