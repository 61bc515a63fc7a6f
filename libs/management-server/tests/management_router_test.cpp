// The router as the listener serves it: which routes check the bearer token, the Host check,
// cross-origin preflights, the fallbacks and the web UI paths.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "taluvo/base/json.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/errors.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;

// Sends requests through the assembled handler and checks which layer answers: the Host check, the
// preflight reply, the bearer check, a route, or a fallback. The function here turns a listed
// route pattern into a path that can be sent, with "x" for each placeholder in braces made of
// lower-case letters and underscores. The fixture builds a fresh state and handler for each test,
// so a bootstrap code spent in one test does not affect another. Two later tests stand apart from
// the fixture: one needs a built web UI on disk, the other checks how errors become responses.
std::string concrete(std::string path) {
  static const std::regex param(R"(\{[a-z_]+\})");
  return std::regex_replace(path, param, "x");
}

class RouterTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-router"};
  ManagementState state = make_state(dir.path());
  // The handler is built from the state and the state from the directory, so the order of these
  // members matters. Shared parts of the state, such as the bound port, can still be changed
  // through the fixture afterwards.
  net::Handler handler = management_handler(state);

  net::Response send(net::Request r) { return handle(rt, handler, std::move(r)); }
};

TEST_F(RouterTest, EveryRouteChecksTheBearerTokenAsItsFamilyRequires) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool authorised;
  };
  const std::vector<Case> cases = {
      {"no token", {}, false},
      {"wrong token", {bearer("ffffffffffffffffffffffffffffffff")}, false},
      {"right token", {bearer()}, true},
      {"right token, foreign origin", {bearer(), {"origin", "http://evil.example"}}, true},
  };
  const auto& listed = management_routes();
  // An empty route list would let the loops below pass without checking anything, so one known
  // route is looked up first.
  ASSERT_TRUE(std::any_of(listed.begin(), listed.end(), [](const RouteInfo& r) {
    return r.path == "/api/auth/exchange" && r.auth == RouteInfo::Auth::none;
  })) << "the list comes from the router as built";
  for (const auto& route : listed) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(net::to_string(route.method)) + " " + route.path + " with " +
                   c.name);
      auto r = send(request(route.method, concrete(route.path), c.headers));
      switch (route.auth) {
        case RouteInfo::Auth::bearer:
        case RouteInfo::Auth::bearer_cloud:
          // The placeholder values name nothing real, so a route may well answer with an error of
          // its own. What matters is that the token was accepted and that the reply lacks the
          // fallback's hint, which would mean that no route took the path.
          if (c.authorised) {
            EXPECT_NE(r.status, 401);
            EXPECT_EQ(r.body.find("canonical approval-gate routes"), std::string::npos)
                << "not mounted";
          } else {
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.body, "");
          }
          break;
        case RouteInfo::Auth::ticket:
          // The origin check comes before the ticket, and no bearer is looked at.
          EXPECT_EQ(r.status, 403);
          break;
        case RouteInfo::Auth::none:
          // Here 401 would mean that a bearer token was asked for. The exchange route also answers
          // 401 to a wrong code, so its request, sent without a body, has to fail earlier than
          // that.
          EXPECT_NE(r.status, 401) << r.body;
          break;
      }
    }
  }
}

TEST_F(RouterTest, UnknownApiPathsAre401WithoutTokenAndJson404WithIt) {
  auto anon = send(request(Method::get, "/api/nope"));
  // The token is checked before the path is looked up, so a caller without one cannot tell an
  // unknown path from a real route.
  EXPECT_EQ(anon.status, 401);
  auto r = send(request(Method::get, "/api/nope/deeper", {bearer()}));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(
      r.body,
      R"({"error":"not_found","path":"/api/nope/deeper","hint":"see GET /api/approval/pending for the canonical approval-gate routes"})");
}

TEST_F(RouterTest, HostOtherThanLoopbackIsRefusedBeforeAnything) {
  struct Case {
    std::string host;
    bool loopback;
  };
  // The whole name has to match, so a loopback address as the mere beginning of a longer name is
  // refused. The port may be left out, but an empty one or one above 65535, such as 99999, is
  // refused.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:3333", true},
                                         {"localhost", true},
                                         {"LOCALHOST:3335", true},
                                         {"[::1]:3334", true},
                                         {"127.0.0.1", true},
                                         {"evil.example:3333", false},
                                         {"127.0.0.1.evil.example", false},
                                         {"localhost:99999", false},
                                         {"localhost:", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_is_loopback(c.host), c.loopback);
  }
  for (auto [m, path] :
       std::vector<std::pair<Method, std::string>>{{Method::get, "/api/status"},
                                                   {Method::options, "/api/status"},
                                                   {Method::get, "/"},
                                                   {Method::get, "/ws/events"},
                                                   {Method::get, "/chat/"}}) {
    SCOPED_TRACE(path);
    // Token and origin are ones that pass elsewhere, which leaves the Host as the reason for the
    // 421. The OPTIONS row shows that the check also comes before the preflight reply.
    auto req = request(
        m, path,
        {bearer(), {"origin", "http://127.0.0.1:3333"}, {"access-control-request-method", "GET"}});
    req.headers.set("host", "evil.example:3333");
    auto r = send(std::move(req));
    EXPECT_EQ(r.status, 421);
    EXPECT_EQ(r.body, "");
  }
  // A missing Host header is treated like a foreign one.
  auto no_host = request(Method::get, "/");
  no_host.headers.remove("host");
  EXPECT_EQ(send(std::move(no_host)).status, 421);
}

TEST_F(RouterTest, AForeignHostCannotSpendTheBootstrapCode) {
  auto req = request(Method::post, "/api/auth/exchange", {json_type()},
                     R"({"code":")" + std::string(kCode) + R"("})");
  req.headers.set("host", "rebound.example:3333");
  // The code in this request is right, yet it must still be usable in the next one, so the refusal
  // has to come before the exchange runs.
  EXPECT_EQ(send(std::move(req)).status, 421);
  auto ok = send(request(Method::post, "/api/auth/exchange", {json_type()},
                         R"({"code":")" + std::string(kCode) + R"("})"));
  EXPECT_EQ(ok.status, 200);
}

TEST_F(RouterTest, PreflightsFromPort3333OriginsAreAnsweredWithoutToken) {
  // The server now counts as bound to 3335, but the allowed origins stay those on port 3333, and a
  // page from 3335 gets no permission.
  state.bound_port->store(3335);
  struct Case {
    std::string origin;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:3333", true},
                                         {"http://localhost:3333", true},
                                         {"http://127.0.0.1:3335", false},
                                         {"http://evil.example", false}}) {
    SCOPED_TRACE(c.origin);
    auto r = send(request(Method::options, "/api/status",
                          {{"origin", c.origin},
                           {"access-control-request-method", "GET"},
                           {"access-control-request-headers", "authorization"}}));
    // A refused origin also gets 200. The refusal lies in the absent allow-origin header, without
    // which a browser blocks the call.
    EXPECT_EQ(r.status, 200);
    auto allow = r.headers.get("access-control-allow-origin");
    if (c.allowed) {
      ASSERT_TRUE(allow);
      EXPECT_EQ(*allow, c.origin);
      EXPECT_NE(r.headers.get("access-control-allow-headers")->find("authorization"),
                std::string::npos);
    } else {
      EXPECT_FALSE(allow);
    }
  }
}

TEST_F(RouterTest, ChatTurnBodyLimitIsItsOwn) {
  // One byte more than 256 KiB (262144 + 1). The chat turn is refused for its size, while a layout
  // document with a string of that length is stored, so the two routes do not share one limit.
  std::string big(262145, ' ');
  auto turn = send(request(Method::post, "/api/silos/a/chat/turns", {bearer(), json_type()}, big));
  EXPECT_EQ(turn.status, 413);
  EXPECT_EQ(turn.body, "Failed to buffer the request body: length limit exceeded");
  // Version 0 matches the empty store of a fresh state, so the put cannot fail on a version
  // conflict.
  std::string doc = R"({"value":")" + std::string(262145, 'a') + R"(","version":0})";
  auto put = send(request(Method::put, "/api/layout-doc", {bearer(), json_type()}, doc));
  EXPECT_EQ(put.status, 200) << put.body;
}

TEST_F(RouterTest, ExchangeRefusesTextBodiesBeforeItRuns) {
  auto r = send(request(Method::post, "/api/auth/exchange", {{"content-type", "text/plain"}},
                        R"({"code":")" + std::string(kCode) + R"("})"));
  // The content type is refused before the code is read, so the same code still works below.
  EXPECT_EQ(r.status, 415);
  auto ok = send(request(Method::post, "/api/auth/exchange", {json_type()},
                         R"({"code":")" + std::string(kCode) + R"("})"));
  EXPECT_EQ(ok.status, 200);
}

TEST_F(RouterTest, WithoutUiEveryPageIsTheInlinePageAndOtherMethodsJson404) {
  auto root = send(request(Method::get, "/"));
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(*root.headers.get("location"), "/chat/");
  auto page = send(request(Method::get, "/chat/anything"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Management UI not built"), std::string::npos);
  // The path lacks the /api prefix, so this is answered without a token, and the hint puts /api in
  // front of the path that was asked for.
  auto post = send(request(Method::post, "/silo/create"));
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(
      post.body,
      R"J({"error":"not_found","path":"/silo/create","hint":"no such route; control-plane routes are under /api (try /api/silo/create)"})J");
}

TEST(RouterUi, BuiltUiServesIndexAndCachesAssets) {
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-ui"};
  auto state = make_state(dir.path(), {.with_dist = true});
  std::filesystem::create_directories(dir / "dist/chat/assets");
  std::ofstream(dir / "dist/chat/index.html") << "<html>ui</html>";
  std::ofstream(dir / "dist/chat/assets/app.js") << "js";
  auto h = management_handler(state);

  // No such file exists under dist, so the index page is served for the UI to route by itself. It
  // is marked no-cache, while files under assets may be cached for a year (365 * 86400 = 31536000
  // seconds).
  auto deep = handle(rt, h, request(net::Method::get, "/chat/some/route"));
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(deep.body, "<html>ui</html>");
  EXPECT_EQ(*deep.headers.get("cache-control"), "no-cache");
  auto asset = handle(rt, h, request(net::Method::get, "/chat/assets/app.js"));
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(*asset.headers.get("cache-control"), "public, max-age=31536000, immutable");
  // Outside /chat/ a GET for an unknown page gets an empty 404, while other methods get the JSON
  // hint.
  auto missing = handle(rt, h, request(net::Method::get, "/status"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  auto post = handle(rt, h, request(net::Method::post, "/status"));
  EXPECT_EQ(post.status, 404);
  EXPECT_NE(post.body.find("(try /api/status)"), std::string::npos);
}

TEST(ManagementErrorTest, StatusesTextsAndResponses) {
  struct Case {
    ManagementError error;
    int status;
    std::string text;
    std::string body;
  };
  const std::vector<Case> cases = {
      {ManagementError::not_found("no such silo"), 404, "no such silo", "no such silo"},
      {ManagementError::status(401), 401, "401 Unauthorized", ""},
      {ManagementError::status(599), 599, "599 <unknown status code>", ""},
      {ManagementError(ManagementError::Kind::Forbidden, "nope"), 403, "nope", "nope"},
      {ManagementError(ManagementError::Kind::BadGateway, "gw"), 502, "gw", "gw"},
      {ManagementError::service_unavailable("später"), 503, "später", "später"},
  };
  // Each case is copied because turning the error into a response moves from it. For the same
  // reason the status and message are taken from a further copy.
  for (auto c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    auto [status, text] = ManagementError(c.error).into_status_message();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text, c.text);
    auto r = std::move(c.error).into_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The content type is checked where there is text to send. It names UTF-8, which the row with
    // "ä" needs.
    if (!c.body.empty()) {
      EXPECT_EQ(*r.headers.get("content-type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace taluvo::management_server::testing
