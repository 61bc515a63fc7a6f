// The reverse proxy between a client and an upstream, both our own server, over loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "server_test_support.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/net/reverse_proxy.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/net/websocket.hpp"
#include "taluvo/net/websocket_client.hpp"
#include "taluvo/testing/run.hpp"

namespace {

using namespace taluvo::net;
using taluvo::net::testing::TestServer;

// Answers with what it received, as JSON; /ws echoes WebSocket messages with a prefix.
Router upstream_router() {
  // Two handlers share this router: /ws upgrades to a WebSocket, and the fallback takes everything
  // else, so the tests can use any path they like and still get the JSON report.
  Router r;
  r.route("/ws", MethodRouter().get([](Request& req) -> Awaitable<Response> {
    co_return upgrade(req, [](WebSocket ws) -> Awaitable<void> {
      for (;;) {
        auto m = co_await ws.receive();
        // A failed receive and a close message both end the loop, and with it the handler.
        if (!m || m->kind == WsMessage::Kind::close) co_return;
        auto reply = ws.send_text("echo:" + m->data);
        auto sent = co_await std::move(reply);
        if (!sent) co_return;
      }
    });
  }));
  r.fallback([](Request& req) -> Awaitable<Response> {
    // The body is capped at 1 MiB. A failed read does not change the status: it shows up as
    // "<error>" in the report, where a comparison of the body catches it.
    auto body = co_await req.body.read_all(1 << 20);
    nlohmann::json j;
    j["method"] = req.method_token;
    j["target"] = req.target;
    j["host"] = std::string(req.headers.get("host").value_or(""));
    j["x_custom"] = std::string(req.headers.get("x-custom").value_or(""));
    // Reported as present or absent, because the test wants to know whether the header crossed the
    // proxy at all, not what it held.
    j["has_keep_alive_header"] = req.headers.contains("keep-alive");
    j["body"] = body ? *body : std::string("<error>");
    Response resp = Response::json(200, j.dump());
    resp.headers.add("x-upstream", "yes");
    co_return resp;
  });
  return r;
}

// Forwards everything to the target that the request's x-target header names.
Router front_router(std::shared_ptr<ReverseProxy> proxy) {
  Router r;
  // The handler captures its own copy of the shared pointer, so the front server keeps the proxy
  // alive for as long as it keeps this router's handler.
  r.fallback([proxy](Request& req) -> Awaitable<Response> {
    std::string target(req.headers.get("x-target").value_or(""));
    co_return co_await proxy->forward(req, target);
  });
  return r;
}

// Member order matters. The front's router needs the proxy when it is built, so proxy is declared
// before front. The destructor body runs before the members are destroyed, so it gives up this
// reference first, and destroying front then releases the one its handler holds.
struct Pair {
  // The proxy's pooled connections belong to the front server's runtime: the proxy goes with
  // the front's handler, before that runtime does.
  ~Pair() { proxy.reset(); }
  TestServer upstream{upstream_router()};
  std::shared_ptr<ReverseProxy> proxy = std::make_shared<ReverseProxy>();
  TestServer front{front_router(proxy)};
  // There is no trailing slash, so a test that appends nothing gets a target without a path.
  std::string up() const { return "http://127.0.0.1:" + std::to_string(upstream.port()); }
  std::string front_url(std::string path) const {
    return "http://127.0.0.1:" + std::to_string(front.port()) + path;
  }
};

// Sends one request through the front server and waits for the buffered answer. The target travels
// in x-target, added after the caller's extra headers. A transport failure is thrown and so fails
// the test, while an HTTP error such as 502 comes back as an ordinary response for the caller to
// check.
HttpBufferedResponse fetch(Pair& p, std::string method, std::string path, std::string target,
                           std::string body = {}, ClientHeaders extra = {}) {
  // The client's pooled connection belongs to the runtime's io_context: the runtime outlives it.
  taluvo::testing::StartedRuntime rt;
  HttpClient client;
  HttpRequest req(std::move(method), p.front_url(std::move(path)));
  req.headers = std::move(extra);
  req.headers.emplace_back("x-target", std::move(target));
  req.body = std::move(body);
  auto op = client.fetch(std::move(req), 1 << 20);
  auto r = taluvo::testing::run(rt, std::move(op));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

TEST(ReverseProxy, TargetDecidesPathAndQueryAndHostBecomesItsAuthority) {
  Pair p;
  struct Case {
    std::string request_path;
    std::string target_suffix;
    std::string upstream_target;
  };
  const Case cases[] = {
      // The request's query is kept when the target has none.
      {"/a/b?x=1&token=t", "/a/b", "/a/b?x=1&token=t"},
      // The target's own query wins.
      {"/a?x=1", "/other?y=2", "/other?y=2"},
      // No path in the target means "/".
      {"/deep/path?q", "", "/?q"},
  };
  // All cases go through the same two servers. In the second one the client asks for /a?x=1 with
  // the target /other?y=2, and the upstream must see /other?y=2, with nothing left of x=1.
  for (const auto& c : cases) {
    auto r = fetch(p, "GET", c.request_path, p.up() + c.target_suffix);
    ASSERT_EQ(r.head.status, 200u) << c.request_path;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["target"], c.upstream_target) << c.request_path;
    // The port is the upstream's, not the front's that the client connected to, so this fails if
    // the client's own Host were passed on.
    EXPECT_EQ(j["host"], "127.0.0.1:" + std::to_string(p.upstream.port()));
  }
}

TEST(ReverseProxy, PassesMethodBodyAndEndToEndHeadersButNotHopByHopOnes) {
  Pair p;
  auto r = fetch(p, "PUT", "/x", p.up() + "/x", "payload",
                 {{"x-custom", "kept"}, {"keep-alive", "timeout=5"}});
  ASSERT_EQ(r.head.status, 200u);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["method"], "PUT");
  EXPECT_EQ(j["body"], "payload");
  EXPECT_EQ(j["x_custom"], "kept");
  // Keep-Alive concerns a single connection, so it must stop at the proxy although the client sent
  // it like x-custom.
  EXPECT_FALSE(j["has_keep_alive_header"].get<bool>());
  // The same rule in the other direction: a header set by the upstream reaches the client.
  EXPECT_EQ(find_header(r.head.headers, "x-upstream").value_or(""), "yes");
}

TEST(ReverseProxy, UnreachableUpstreamIs502AndAnInvalidTargetIs500) {
  Pair p;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection attempt
  // fails.
  auto down = fetch(p, "GET", "/", "http://127.0.0.1:1/");
  EXPECT_EQ(down.head.status, 502u);
  EXPECT_FALSE(down.body.empty());
  // The upstream is running here. The space makes the target itself invalid, which must be told
  // apart from an upstream that cannot be reached.
  auto invalid = fetch(p, "GET", "/", p.up() + "/a b");
  EXPECT_EQ(invalid.head.status, 500u);
}

TEST(ReverseProxy, TunnelsWebSocketMessagesBothWays) {
  Pair p;
  // The coroutine uses the lambda's captures while it runs, so the lambda is kept in a local that
  // outlives the run below.
  auto talk = [&]() -> Awaitable<std::string> {
    WebSocketConnectOptions options;
    options.headers.emplace_back("x-target", p.up() + "/ws");
    auto ws = co_await WebSocketClient::connect(p.front_url("/ws").replace(0, 4, "ws"), options);
    // Each failure is returned as text naming its step, so the one comparison at the end shows
    // where the exchange broke.
    if (!ws) co_return "connect: " + ws.error().to_string();
    auto hi = ws->send_text("hi");
    auto sent = co_await std::move(hi);
    if (!sent) co_return "send: " + sent.error().to_string();
    auto m = co_await ws->receive();
    if (!m) co_return "receive: " + m.error().to_string();
    (void)co_await ws->close();
    co_return m->data;
  };
  EXPECT_EQ(taluvo::testing::run(talk()), "echo:hi");
}

}  // namespace
