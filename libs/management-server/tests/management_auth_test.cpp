// The bearer check and the one-time bootstrap exchange.

#include <gtest/gtest.h>

#include <thread>

#include "taluvo/management_server/auth.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;

// Checks how a request proves itself: by a bearer token in its header, or by a code that is
// exchanged once for that token. The header test calls the matching function directly. The
// exchange tests send requests through the whole handler, whose stored code is shared by the
// exchange and the redirect from /auth. Their order within a test matters, because an exchange
// with a readable body uses the code up whether or not it matches.
TEST(BearerTest, HeaderForms) {
  const std::string t(kToken);
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool ok;
  };
  // The scheme word matches in any case, but exactly one blank and the exact token must follow.
  // The "wrong last byte" row holds only while kToken does not itself end in 0.
  const std::vector<Case> cases = {
      {"lower-case word", "bearer " + t, true},
      {"upper-case word", "BEARER " + t, true},
      {"mixed case", "BeArEr " + t, true},
      {"two blanks", "Bearer  " + t, false},
      {"bare word with blank", "Bearer ", false},
      {"bare word", "Bearer", false},
      {"trailing blank", "Bearer " + t + " ", false},
      {"token prefix", "Bearer " + t.substr(0, t.size() - 1), false},
      {"other scheme", "Basic " + t, false},
      {"byte above 126", "Bearer " + t + "\xc3\xa9", false},
      {"wrong last byte", "Bearer " + t.substr(0, t.size() - 1) + "0", false},
      {"no header", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request r;
    if (c.value) r.headers.set("authorization", *c.value);
    EXPECT_EQ(bearer_matches(r, t), c.ok);
  }
  net::Request r;
  // The header's token part is empty here, so a plain comparison with an empty expected token
  // would succeed.
  r.headers.set("authorization", "Bearer ");
  EXPECT_FALSE(bearer_matches(r, "")) << "an empty token accepts nothing";
}

class ExchangeTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt{4};
  taluvo::testing::TempDir dir{"mgmt-auth"};
  ManagementState state = make_state(dir.path());
  net::Handler handler = management_handler(state);

  net::Response exchange(std::string body) {
    return handle(rt, handler,
                  request(Method::post, "/api/auth/exchange", {json_type()}, std::move(body)));
  }
  // The extra text goes in right after the code's closing quote, so it has to bring its own
  // leading comma.
  static std::string code_body(std::string_view code, std::string_view extra = "") {
    return R"({"code":")" + std::string(code) + "\"" + std::string(extra) + "}";
  }
};

TEST_F(ExchangeTest, RightCodeOnceThenNever) {
  auto r = exchange(code_body(kCode, R"(,"unknown":1)"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"token":")" + std::string(kToken) + R"("})");
  auto again = exchange(code_body(kCode));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, "");
}

TEST_F(ExchangeTest, WrongCodeBurnsIt) {
  // One wrong guess removes the stored code, so the right one is refused afterwards.
  EXPECT_EQ(exchange(code_body("not-the-code")).status, 401);
  EXPECT_EQ(exchange(code_body(kCode)).status, 401);
}

TEST_F(ExchangeTest, BodyRejectionKeepsTheCode) {
  // The body fails to parse before the code is looked at, so the code survives and the next
  // exchange succeeds.
  auto r = exchange("{}");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            "Failed to deserialize the JSON body into the target type: missing field `code` at "
            "line 1 column 2");
  EXPECT_EQ(exchange(code_body(kCode)).status, 200);
}

TEST_F(ExchangeTest, ConcurrentExchangesHandTheTokenOutOnce) {
  constexpr int n = 16;
  std::vector<std::thread> threads;
  // The threads add to these counters at the same time, hence the atomics. With 16 callers and one
  // code, one gets the token and 15 are refused.
  std::atomic<int> granted{0}, refused{0};
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      auto r = exchange(code_body(kCode));
      (r.status == 200 ? granted : refused)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(refused.load(), n - 1);
}

TEST_F(ExchangeTest, AuthRedirectCarriesTheCodeOnlyWhenItMatches) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // The matching row appears twice to show that a redirect does not spend the code. A wrong or
  // absent code still redirects, but without the fragment, and a repeated parameter is an error.
  const std::vector<Case> cases = {
      {"/auth?code=" + std::string(kCode), 303, "/chat/#bootstrap=" + std::string(kCode)},
      {"/auth?code=" + std::string(kCode), 303, "/chat/#bootstrap=" + std::string(kCode)},
      {"/auth?code=wrong", 303, "/chat/"},
      {"/auth", 303, "/chat/"},
      {"/auth?code=a&code=b", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = handle(rt, handler, request(Method::get, c.target));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 303) {
      EXPECT_EQ(*r.headers.get("location"), c.location);
    }
    if (c.status == 400) {
      EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `code`");
    }
  }
  EXPECT_EQ(exchange(code_body(kCode)).status, 200) << "redirects leave the code stored";
  // The exchange above spent the code, so the same link now redirects without it.
  auto after = handle(rt, handler, request(Method::get, "/auth?code=" + std::string(kCode)));
  EXPECT_EQ(*after.headers.get("location"), "/chat/");
}

}  // namespace
}  // namespace taluvo::management_server::testing
