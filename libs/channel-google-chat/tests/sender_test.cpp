/*
 * Runs the Chat REST sender against a loopback HTTP server and checks its requests, its error
 * texts and its waiting on HTTP 429. Tokens come from a fake provider and delays from a manual
 * clock, so no real waiting or credential is involved. Where a call has to sleep, the test starts
 * it in the background, waits for the expected deadline to appear, moves time to it and finally
 * collects the result from a future. The last tests check the Retry-After parser and the jitter
 * calculation on their own.
 */
#include "taluvo/channel_google_chat/sender.hpp"

#include <gtest/gtest.h>

#include <future>

#include "taluvo/net/client_error.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::channel_google_chat {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::http_response;

class StaticTokens final : public ChatTokenProvider {
 public:
  // While this is set, each token request fails with it, which stops a call before it reaches the
  // server.
  std::optional<ChatTokenError> failure;
  base::Awaitable<std::expected<std::string, ChatTokenError>> get_token() override {
    if (failure) co_return std::unexpected(*failure);
    co_return std::string("tok");
  }
};

std::string rate_limited(std::string_view retry_after) {
  std::string out = "HTTP/1.1 429 Too Many Requests\r\nConnection: close\r\nContent-Length: 0\r\n";
  // An empty argument leaves the header out altogether, which stands for a server that gives no
  // hint.
  if (!retry_after.empty()) out += "Retry-After: " + std::string(retry_after) + "\r\n";
  return out + "\r\n";
}

std::string header(const FakeRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

class SenderTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChatRestSender> make(FakeHttpServer& server) {
    ChatRestSenderOptions o;
    o.base_url = server.url() + "/v1";
    o.clock = clock;
    // Always draws the largest value, so a jittered delay equals its ceiling and can be awaited
    // exactly.
    o.draw = [](std::uint64_t max) { return max; };
    return ChatRestSender::create(tokens, o).value();
  }
  // Starts `a` and returns its future, so the test can move virtual time meanwhile.
  template <class T>
  std::future<T> start(base::Awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    // The operation and the promise are passed as parameters, which are moved into the coroutine
    // frame. Captures would live in the lambda, which is gone once start returns while the
    // coroutine still runs.
    auto body = [](base::Awaitable<T> op,
                   std::shared_ptr<std::promise<T>> out) -> base::Awaitable<void> {
      out->set_value(co_await std::move(op));
    };
    boost::asio::co_spawn(rt.context(), body(std::move(a), p), boost::asio::detached);
    return f;
  }
  // Waits until the earliest parked deadline is `d` ahead, then moves time there.
  void advance_when_parked(std::chrono::milliseconds d) {
    // The sender runs on the runtime, so its sleep may not be registered yet when the test gets
    // here. A delay of any other length never matches, so the wait gives up and the test fails.
    ASSERT_TRUE(testing::eventually([&] {
      auto next = clock->next_deadline();
      return next && *next - clock->steady_now() == d;
    })) << "no sleeper "
        << d.count() << " ms ahead";
    clock->advance(d);
  }

  testing::StartedRuntime rt;
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<StaticTokens> tokens = std::make_shared<StaticTokens>();
};

TEST_F(SenderTest, RequestsCarryTheDocumentedShapes) {
  FakeHttpServer server([](const FakeRequest& r) {
    // Only a send needs a message name in the response; update and delete succeed with an empty
    // object.
    if (r.method == "POST")
      return http_response(200, "OK", R"({"name":"spaces/A/messages/9","x":1})");
    return http_response(200, "OK", "{}");
  });
  auto s = make(server);
  EXPECT_EQ(testing::run(rt, s->send("spaces/A", "hi \"there\"", "spaces/A/threads/t")).value(),
            "spaces/A/messages/9");
  EXPECT_EQ(testing::run(rt, s->send("spaces/A", "plain", std::nullopt)).value(),
            "spaces/A/messages/9");
  EXPECT_TRUE(testing::run(rt, s->update("spaces/A/messages/9", "edited")));
  EXPECT_TRUE(testing::run(rt, s->delete_message("spaces/A/messages/9")));

  auto r = server.requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].method, "POST");
  // Replying in a thread adds both the query option and the thread object. The request without a
  // thread, checked further down, must have neither.
  EXPECT_EQ(r[0].path,
            "/v1/spaces/A/messages?messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD");
  EXPECT_EQ(
      r[0].body,
      R"({"text":"hi \"there\"","markupSyntax":"MARKUP_SYNTAX_MARKDOWN","thread":{"name":"spaces/A/threads/t"}})");
  EXPECT_EQ(header(r[0], "Authorization"), "Bearer tok");
  EXPECT_EQ(r[1].path, "/v1/spaces/A/messages");
  EXPECT_EQ(r[1].body, R"({"text":"plain","markupSyntax":"MARKUP_SYNTAX_MARKDOWN"})");
  EXPECT_EQ(r[2].method, "PATCH");
  EXPECT_EQ(r[2].path, "/v1/spaces/A/messages/9?updateMask=text");
  EXPECT_EQ(r[2].body, R"({"text":"edited"})");
  EXPECT_EQ(r[3].method, "DELETE");
  EXPECT_EQ(r[3].path, "/v1/spaces/A/messages/9");
  EXPECT_EQ(r[3].body, "");
}

TEST_F(SenderTest, FailuresThatAreNotRateLimitsReturnAtOnce) {
  struct Case {
    std::string response;
    std::string error;
  };
  // A 503 is not retried, and a 200 still fails when its body has an empty name or none at all.
  Case cases[] = {
      {http_response(404, "Not Found", "{}"),
       "Chat REST send to 'spaces/A' was rejected: HTTP 404"},
      {http_response(503, "Unavailable", "{}"),
       "Chat REST send to 'spaces/A' was rejected: HTTP 503"},
      {http_response(200, "OK", R"({"name":""})"),
       "Chat REST send to 'spaces/A' failed: Chat REST response carried an empty message name"},
      {http_response(200, "OK", R"({"id":"x"})"),
       "Chat REST send to 'spaces/A' failed: could not parse the Chat REST response body: missing "
       "field `name`"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const FakeRequest&) { return c.response; });
    auto s = make(server);
    auto r = testing::run(rt, s->send("spaces/A", "x", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    // One request proves there was no retry. The clock is never advanced here, so a sender that
    // chose to wait would not return.
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // The token is fetched before anything is sent, so the server sees no request. The message says
  // "send" although the call is a delete, as the wording is shared by the operations.
  tokens->failure = ChatTokenError{ChatTokenError::Kind::Mint, "expired"};
  FakeHttpServer unused([](const FakeRequest&) { return http_response(200, "OK", "{}"); });
  auto r = testing::run(rt, make(unused)->delete_message("spaces/A/messages/1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "could not obtain a Chat bearer token for send to 'spaces/A/messages/1': could not "
            "mint a Chat bearer token: expired");
  EXPECT_TRUE(unused.requests().empty());
}

TEST_F(SenderTest, NamesThatWouldLeaveTheResourcePathAreRefused) {
  FakeHttpServer server([](const FakeRequest&) { return http_response(200, "OK", "{}"); });
  auto s = make(server);
  // In turn a parent segment, a query, an empty segment, an empty name and a fragment. Each would
  // make the URL point at something other than the named message, so it is refused before any
  // request.
  for (std::string name : {"spaces/../admin", "spaces/A?x=1", "spaces//A", "", "spaces/A#f"}) {
    auto r = testing::run(rt, s->update(name, "x"));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, OutboundError::Kind::Transport) << name;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SenderTest, RateLimitsWaitForRetryAfterOrAJitteredDelay) {
  std::atomic<int> n{0};
  FakeHttpServer server([&](const FakeRequest&) {
    // The reply depends on how many requests came before: a usable Retry-After, one given as a
    // date, none, and then success.
    switch (n++) {
      case 0:
        return rate_limited("2");
      case 1:
        return rate_limited("Wed, 21 Oct 2015 07:28:00 GMT");
      case 2:
        return rate_limited("");
      default:
        return http_response(200, "OK", R"({"name":"spaces/A/messages/1"})");
    }
  });
  auto s = make(server);
  auto done = start(s->send("spaces/A", "x", std::nullopt));
  advance_when_parked(2s);
  // No usable Retry-After: the full-jitter delays (drawn at their ceiling here) of retries 1 and
  // 2, since the Retry-After wait counted as retry 0.
  advance_when_parked(1000ms);
  advance_when_parked(2000ms);
  EXPECT_EQ(done.get().value(), "spaces/A/messages/1");
  // Three rejections and the final success; each wait led to exactly one further request.
  EXPECT_EQ(n.load(), 4);
}

TEST_F(SenderTest, RepeatedRateLimitsEndWithTheLastRejectionAtTheCeiling) {
  // Each rejection asks for 25 s. Two full waits bring the call to 50 s, and a third would end at
  // 75 s, past the 60 s limit, so it is shortened to the remaining 10 s.
  FakeHttpServer server([&](const FakeRequest&) { return rate_limited("25"); });
  auto s = make(server);
  auto start_time = clock->steady_now();
  auto done = start(s->update("spaces/A/messages/1", "x"));
  advance_when_parked(25s);
  advance_when_parked(25s);
  ASSERT_TRUE(testing::eventually([&] { return server.requests().size() == 3; }));
  advance_when_parked(10s);  // the ceiling ends the third wait
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Chat REST send to 'spaces/A/messages/1' was rejected: HTTP 429");
  EXPECT_EQ(clock->steady_now() - start_time, 60s);
  // No fourth request follows the shortened wait; the call returns the last 429 it received.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(RetryAfterTest, OnlyDelaySecondsAreUsed) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> seconds;
  };
  // Surrounding blanks and a plus sign are accepted. The largest 64-bit value parses, while one
  // more is rejected instead of wrapping round to 0. Dates, fractions, negative numbers, control
  // characters and non-ASCII bytes count as no value.
  Case cases[] = {{std::nullopt, std::nullopt},
                  {"2", 2},
                  {" +7\t", 7},
                  {"0", 0},
                  {"", std::nullopt},
                  {"  ", std::nullopt},
                  {"-1", std::nullopt},
                  {"1.5", std::nullopt},
                  {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                  {"18446744073709551615", 18446744073709551615ull},
                  {"18446744073709551616", std::nullopt},
                  {"3\x01", std::nullopt},
                  {"\xc3\xa9", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(parse_retry_after(c.value), c.seconds) << c.value.value_or("<absent>");
}

TEST(FullJitterTest, CeilingsDoubleUpToEightSeconds) {
  // The ceiling is 500 ms doubled n times, so n = 4 reaches 500 * 16 = 8000 ms and larger values
  // stay there. The entries 63 and 64 guard the shift, since shifting a 64-bit value by 64 is
  // undefined in C++.
  std::pair<std::uint64_t, std::chrono::milliseconds> cases[] = {
      {0, 500ms},  {1, 1000ms}, {2, 2000ms},  {3, 4000ms},
      {4, 8000ms}, {5, 8000ms}, {63, 8000ms}, {64, 8000ms}};
  for (auto [n, ceiling] : cases) {
    EXPECT_EQ(full_jitter_ceiling(n), ceiling) << n;
    EXPECT_EQ(full_jitter_delay(n, [](std::uint64_t max) { return max; }), ceiling);
    // A draw of 0 gives no delay, so the jitter covers the whole range from zero to the ceiling
    // and not just its upper part.
    EXPECT_EQ(full_jitter_delay(n, [](std::uint64_t) { return 0; }), 0ms);
  }
  auto draw = random_draw();
  // The bound is inclusive, so 3 itself is a valid draw.
  for (int i = 0; i < 50; ++i) EXPECT_LE(draw(3), 3u);
}

}  // namespace
}  // namespace taluvo::channel_google_chat
