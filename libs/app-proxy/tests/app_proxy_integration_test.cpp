// One silo's app proxy between a client and a small upstream application, over loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "taluvo/app_proxy/app_proxy.hpp"
#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/testing/command.hpp"
#include "taluvo/testing/require.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/scripted_http.hpp"

namespace {

namespace ap = taluvo::app_proxy;
namespace net = taluvo::net;
namespace core = taluvo::core;
namespace orch = taluvo::orchestrator;
namespace base = taluvo::base;
using taluvo::testing::StartedRuntime;

// Answers every request with what it received; /status/NNN answers that status.
class Upstream {
 public:
  // Binding to port 0 lets the system pick a free port, which is read back before the listener is
  // moved into the server.
  Upstream() {
    auto listener = net::Listener::bind_loopback(rt_.executor(), 0);
    port_ = listener->port();
    net::Router r;
    r.fallback([](net::Request& req) -> net::Awaitable<net::Response> {
      // The prefix is 8 characters long, so "/status/502" leaves "502" for the number.
      if (req.path.starts_with("/status/"))
        co_return net::Response::text(std::stoi(req.path.substr(8)), "from upstream");
      nlohmann::json j;
      j["target"] = req.target;
      j["host"] = std::string(req.headers.get("host").value_or(""));
      // The marker makes an absent Origin distinguishable from an empty one in the echoed JSON.
      j["origin"] = std::string(req.headers.get("origin").value_or("<none>"));
      co_return net::Response::json(200, j.dump());
    });
    rt_.spawn(net::serve(std::move(*listener), r, stop_));
  }
  // Cancels the server while the runtime it was spawned on still exists: rt_ is the first member,
  // so it is destroyed last.
  ~Upstream() { stop_.cancel(); }
  std::uint16_t port() const { return port_; }

 private:
  StartedRuntime rt_;
  base::CancellationToken stop_;
  std::uint16_t port_ = 0;
};

struct Reply {
  unsigned status = 0;
  std::string body;
  net::ClientHeaders headers;
  // Throws on a body that is not JSON, so it suits only the upstream's echo replies, not the
  // proxy's error pages or the "from upstream" text.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Gives each test its own upstream, registry and route table. Tests call start() themselves, so
// that they can choose the orchestrator or change the route first. The proxy holds the same route
// table object as the fixture, which is why route_to takes effect on a running proxy.
class AppProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { route_to(upstream_.port()); }
  void TearDown() override { registry_.stop_silo(silo_); }

  // Replaces the whole table. Without a port the stored table is empty, so the silo has no route
  // at all.
  void route_to(std::optional<std::uint16_t> port) {
    std::unordered_map<std::string, core::SiloRoute> m;
    if (port) m[silo_] = core::SiloRoute{"127.0.0.1", *port};
    routes_->store(core::RouteTable(std::move(m)));
  }

  std::uint16_t start(std::optional<base::Sender<orch::OrchestratorCommand>> orchestrator = {}) {
    auto port = registry_.start_silo_rt(
        ap::SiloProxySpec{silo_, gateway_token_, routes_, std::move(orchestrator)}, 0);
    EXPECT_TRUE(port) << (port ? "" : port.error().to_string());
    port_ = *port;
    return *port;
  }

  // Host defaults to the proxy's own address.
  Reply send(std::string method, std::string target, net::ClientHeaders headers = {}) {
    net::HttpRequest req(std::move(method), "http://127.0.0.1:" + std::to_string(port_) + target);
    // The comparison is exact, so tests must spell the name "host" in lower case; otherwise a
    // second Host header is added.
    bool has_host = false;
    for (auto& [n, v] : headers) has_host |= n == "host";
    if (!has_host) headers.emplace_back("host", "127.0.0.1:" + std::to_string(port_));
    req.headers = std::move(headers);
    auto op = client_.fetch(std::move(req), 1 << 20);
    auto r = taluvo::testing::run(client_rt_, std::move(op));
    // Only a failed exchange throws. Error statuses such as 403 or 503 come back as ordinary
    // replies for the test to inspect.
    if (!r) throw std::runtime_error(r.error().to_string());
    return Reply{r->head.status, r->body, r->head.headers};
  }

  // The space forces percent-encoding wherever the name is used in a cookie: "a b" becomes
  // "a%20b".
  std::string silo_ = "a b";
  // Each of "+", "/" and "=" needs escaping in a query, so the token must reach the upstream as
  // "g%2B%2F%3D".
  std::string gateway_token_ = "g+/=";
  std::shared_ptr<core::SharedRouteTable> routes_ = std::make_shared<core::SharedRouteTable>();
  Upstream upstream_;
  ap::ProxyRegistry registry_;
  std::uint16_t port_ = 0;
  StartedRuntime client_rt_;
  net::HttpClient client_;
};

TEST_F(AppProxyTest, GuardAdmitsOnlyLoopbackHostsAndSameSiteSources) {
  start();
  const std::string p = std::to_string(port_);
  struct Case {
    std::string method;
    net::ClientHeaders headers;
    unsigned status;
    std::string body;  // for refusals
  };
  // Rows without a host entry get the proxy's own address from send. A loopback host passes
  // without a port or with the proxy's own, but not with port 1. A cross-site request passes as a
  // GET navigation, or as a POST whose Origin is the proxy itself. The near miss "same-sites"
  // shows that the header's value is matched exactly.
  const Case cases[] = {
      {"GET", {{"host", "localhost"}}, 200, ""},
      {"GET", {{"host", "127.0.0.1"}}, 200, ""},
      {"GET", {{"host", "LOCALHOST:" + p}}, 200, ""},
      {"GET", {{"host", "127.0.0.1:1"}}, 403, "invalid host"},
      {"GET", {{"host", "example.com"}}, 403, "invalid host"},
      {"GET", {{"origin", "http://localhost:" + p}}, 200, ""},
      {"GET", {{"origin", "http://evil.example"}}, 403, "request source not allowed"},
      {"GET", {{"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"}}, 200, ""},
      {"POST", {{"sec-fetch-site", "cross-site"}}, 403, "request source not allowed"},
      {"POST", {{"sec-fetch-site", "cross-site"}, {"origin", "http://127.0.0.1:" + p}}, 200, ""},
      {"GET", {{"sec-fetch-site", "same-origin"}}, 200, ""},
      {"GET", {{"sec-fetch-site", "same-sites"}}, 403, "request source not allowed"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, "/", c.headers);
    // The message reads the first header, so a new row needs at least one.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.headers.front().first << ": "
                                  << c.headers.front().second;
    if (c.status == 403) {
      EXPECT_EQ(r.body, c.body);
      // Refused requests get no cookie.
      EXPECT_FALSE(net::find_header(r.headers, "set-cookie"));
    }
  }
}

TEST_F(AppProxyTest, GatewayTokenReplacesEveryTokenParameterExceptOnStaticAssets) {
  start();
  struct Case {
    std::string target;
    std::string upstream_target;
  };
  // In the first row the query splits at both "&" and ";". The names token, TOKEN and %74oken (%74
  // is "t") all count as the token parameter and are dropped, as are the empty pieces. That leaves
  // a=1 and b=2, and the real token goes at the end. An HTML page receives the token, while the
  // script, icon and font paths pass unchanged.
  const Case cases[] = {
      {"/?a=1&token=old;b=2&TOKEN=x&%74oken=y&&", "/?a=1&b=2&token=g%2B%2F%3D"},
      {"/index.html", "/index.html?token=g%2B%2F%3D"},
      {"/", "/?token=g%2B%2F%3D"},
      {"/assets/app.js?v=1", "/assets/app.js?v=1"},
      {"/favicon.ICO", "/favicon.ICO"},
      {"/x.woff2", "/x.woff2"},
  };
  for (const auto& c : cases) {
    auto r = send("GET", c.target);
    ASSERT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.json()["target"], c.upstream_target) << c.target;
    // The upstream must see its own address as Host, not the proxy's address that the client sent.
    EXPECT_EQ(r.json()["host"], "127.0.0.1:" + std::to_string(upstream_.port()));
  }
}

TEST_F(AppProxyTest, OriginIsRewrittenToTheUpstreamAndAbsentOneStaysAbsent) {
  start();
  auto with = send("GET", "/", {{"origin", "http://localhost:" + std::to_string(port_)}});
  EXPECT_EQ(with.json()["origin"], "http://127.0.0.1:" + std::to_string(upstream_.port()));
  // The proxy must not invent an Origin for a client that sent none.
  auto without = send("GET", "/");
  EXPECT_EQ(without.json()["origin"], "<none>");

  // A route with a port of its own for the application names that port instead.
  routes_->store(core::RouteTable(
      {{silo_, core::SiloRoute{"127.0.0.1", upstream_.port(), std::uint16_t(18789)}}}));
  auto app = send("GET", "/", {{"origin", "http://localhost:" + std::to_string(port_)}});
  EXPECT_EQ(app.json()["origin"], "http://127.0.0.1:18789");
  // Host still names the port that is connected to; only Origin follows the application's own
  // port.
  EXPECT_EQ(app.json()["host"], "127.0.0.1:" + std::to_string(upstream_.port()));
}

TEST_F(AppProxyTest, SiloCookieIsSetOnlyWhenTheRequestLacksIt) {
  start();
  auto first = send("GET", "/");
  // The cookie's name carries the silo name percent-encoded, since a raw space is not allowed
  // there.
  EXPECT_EQ(net::find_header(first.headers, "set-cookie").value_or(""),
            "session_a%20b=agent:main:main; Path=/; HttpOnly; SameSite=Strict");
  // The cookie counts as present whatever its value, and although it comes second, after two
  // spaces.
  auto again = send("GET", "/", {{"cookie", "x=1;  session_a%20b=whatever"}});
  EXPECT_FALSE(net::find_header(again.headers, "set-cookie"));
}

TEST_F(AppProxyTest, NoRouteShowsTheStartingPageUntilTheRouteIsBack) {
  start();
  route_to(std::nullopt);
  // A POST that is not a navigation gets the same page, so with no route the answer does not
  // depend on what the client wants.
  auto waiting = send("POST", "/api");
  EXPECT_EQ(waiting.status, 503u);
  EXPECT_EQ(waiting.body, ap::not_ready_html());
  // Pins the page's length in bytes, so an edit to the page has to be matched here.
  EXPECT_EQ(waiting.body.size(), 339u);
  route_to(upstream_.port());
  EXPECT_EQ(send("GET", "/").status, 200u);
}

TEST_F(AppProxyTest, UndecodableRemainderIsAnswered500) {
  start();
  // The path is the fixture's silo name, percent-encoded. The 500 comes from the proxy: the
  // upstream would have echoed this path with a 200.
  EXPECT_EQ(send("GET", "/a%20b").status, 500u);
}

// Answers every reconcile at once.
struct FakeOrchestrator {
  explicit FakeOrchestrator(StartedRuntime& rt) {
    auto [tx, rx] = base::channel<orch::OrchestratorCommand>(64);
    sender.emplace(std::move(tx));
    // The receiver and counter are parameters rather than captures: the lambda object dies with
    // the constructor, while parameters are moved into the coroutine's frame and live as long as
    // it runs.
    auto loop = [](base::Receiver<orch::OrchestratorCommand> r,
                   std::shared_ptr<std::atomic<int>> n) -> base::Awaitable<void> {
      // The loop ends when receive yields no command.
      while (auto cmd = co_await r.receive()) {
        if (auto* rec = std::get_if<orch::cmd::ReconcileWait>(&*cmd)) {
          ++*n;
          // The reply carries no data; it reports the reconcile as done.
          rec->reply.send(std::monostate{});
        }
      }
    };
    rt.spawn(loop(std::move(rx), reconciles));
  }
  std::optional<base::Sender<orch::OrchestratorCommand>> sender;
  // Shared with the coroutine, so the counter stays valid for it even if this object goes first.
  // The initializer runs before the constructor's body, which already passes the pointer on.
  std::shared_ptr<std::atomic<int>> reconciles = std::make_shared<std::atomic<int>>(0);
};

TEST_F(AppProxyTest, FailingUpstreamReconcilesAndAnswers503ByWhatTheClientWants) {
  StartedRuntime orch_rt;
  FakeOrchestrator orchestrator(orch_rt);
  start(orchestrator.sender);
  // Starts capturing only after the proxy is up, so the count below covers just the requests of
  // this test.
  base::log::testing::Capture logs;
  route_to(1);  // nothing listens there
  auto page = send("GET", "/", {{"sec-fetch-mode", "navigate"}});
  EXPECT_EQ(page.status, 503u);
  EXPECT_EQ(page.body, ap::not_ready_html());
  // Without the navigate mode the client gets a short text instead of the HTML page.
  auto fetch = send("GET", "/api", {{"accept", "application/json"}});
  EXPECT_EQ(fetch.status, 503u);
  EXPECT_EQ(fetch.body, "upstream temporarily unavailable — reconciling");
  // The silo's own 502 is turned into a 503 as well.
  route_to(upstream_.port());
  EXPECT_EQ(send("POST", "/status/502").status, 503u);
  // One reconcile for each failed request: the page, the API call and the upstream's own 502.
  EXPECT_EQ(orchestrator.reconciles->load(), 3);
  int restored = 0;
  for (const auto& r : logs.records())
    if (r.message == "reconcile-on-failure for 'a b': route restored, next request should succeed")
      ++restored;
  EXPECT_EQ(restored, 3);  // the route to port 1 counts as present
  // The proxy holds the orchestrator's sender: it goes before the orchestrator's runtime.
  registry_.stop_silo(silo_);
}

// An application that dies part-way through a streamed page: the browser must see a failed
// load, not a complete-looking short one.
TEST_F(AppProxyTest, AnUpstreamCutMidStreamReachesTheClientAsAFailure) {
  // The test depends on the curl program, whose exit code tells a cut transfer from a complete
  // one.
  TALUVO_REQUIRE(!taluvo::testing::run_command("command -v curl").empty(), "curl");
  taluvo::testing::ScriptedHttpServer app([](taluvo::testing::ScriptedPeer& peer) {
    peer.read_head();
    peer.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk header 6 is the length of "<html>". The terminating zero-length chunk is not sent,
    // so the body is incomplete when the connection is reset.
    peer.send("6\r\n<html>\r\n");
    peer.reset();
  });
  // The route is changed before start, so the proxy begins with the scripted server as its
  // upstream.
  route_to(app.port());
  start();
  auto out = taluvo::testing::run_command(
      "curl -sS -N --max-time 30 http://127.0.0.1:" + std::to_string(port_) +
      "/page 2>/dev/null; echo \" exit=$?\"");
  // The part already sent still arrives, and curl's exit code 18 stands for a partial transfer. A
  // proxy that ended the body normally would give 0.
  EXPECT_EQ(out, "<html> exit=18\n");
}

TEST(AppProxyTrace, RecordsFinalStatusAndServerErrorsOnly) {
  auto [tx, rx] = base::make_thread_channel<core::TelemetryEvent>(16);
  ap::ProxyRegistry registry{core::TelemetryWriter(tx)};
  auto routes = std::make_shared<core::SharedRouteTable>();
  Upstream upstream;
  routes->store(core::RouteTable({{"s", core::SiloRoute{"127.0.0.1", upstream.port()}}}));
  StartedRuntime orch_rt;
  FakeOrchestrator orchestrator(orch_rt);
  auto port = registry.start_silo_rt(ap::SiloProxySpec{"s", "t", routes, orchestrator.sender}, 0);
  ASSERT_TRUE(port);
  StartedRuntime rt;
  net::HttpClient client;
  // The requests run one after the other, so the traces are read below in the same order.
  for (std::string path : {"/ok", "/status/502"}) {
    net::HttpRequest req("GET", "http://127.0.0.1:" + std::to_string(*port) + path);
    auto op = client.fetch(std::move(req), 1 << 20);
    ASSERT_TRUE(taluvo::testing::run(rt, std::move(op)));
  }
  auto ok = std::get<core::ProxyTrace>(*rx.recv());
  EXPECT_EQ(ok.path, "/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.method, "GET");
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(ok.request_id.size(), 36u);
  EXPECT_FALSE(ok.error);
  auto failed = std::get<core::ProxyTrace>(*rx.recv());
  // The trace holds the status the client received, not the 502 that the upstream answered.
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.error, "503 Service Unavailable");
  // The registry is declared first and so destroyed last. Stopping here releases the proxy's
  // orchestrator sender before the orchestrator's runtime goes.
  registry.stop_silo("s");
}

TEST(ProxyRegistry, RestartReplacesTheProxyAndLookupsAreExact) {
  ap::ProxyRegistry registry;
  // The table stays empty: a proxy starts without a route, and only requests need one.
  auto routes = std::make_shared<core::SharedRouteTable>();
  auto first = registry.start_silo_rt(ap::SiloProxySpec{"Silo", "t1", routes, {}}, 0);
  ASSERT_TRUE(first);
  auto second = registry.start_silo_rt(ap::SiloProxySpec{"Silo", "t2", routes, {}}, 0);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(registry.get_port("Silo"), *second);
  EXPECT_EQ(registry.get_gateway_token("Silo"), "t2");
  // Names are compared exactly, so another letter case is another silo.
  EXPECT_EQ(registry.get_port("silo"), std::nullopt);
  EXPECT_EQ(registry.get_gateway_token("SILO"), std::nullopt);
  // The old listener is closed.
  StartedRuntime rt;
  net::HttpClient client;
  net::HttpRequest req("GET", "http://127.0.0.1:" + std::to_string(*first) + "/");
  auto op = client.fetch(std::move(req), 1024);
  auto r = taluvo::testing::run(rt, std::move(op));
  ASSERT_FALSE(r);
  // The second start waited for the first proxy to drain, so the old port refuses the connection
  // instead of answering with an HTTP error.
  EXPECT_EQ(r.error().kind, net::ClientErrorKind::Connect);
  registry.stop_silo("Silo");
  EXPECT_EQ(registry.get_port("Silo"), std::nullopt);
  // Stopping a silo that was not started is a no-op and returns without waiting.
  registry.stop_silo("unknown");
}

TEST(ProxyRegistry, BusyPortFallsBackToAnEphemeralOneWithAWarning) {
  ap::ProxyRegistry registry;
  auto routes = std::make_shared<core::SharedRouteTable>();
  auto taken = registry.start_silo_rt(ap::SiloProxySpec{"one", "t", routes, {}}, 0);
  ASSERT_TRUE(taken);
  base::log::testing::Capture logs;
  // Asks for the port that the first proxy still holds, which forces the fallback.
  auto other = registry.start_silo_rt(ap::SiloProxySpec{"two", "t", routes, {}}, *taken);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *taken);
  bool warned = false;
  for (const auto& r : logs.records())
    warned |= r.message == "port " + std::to_string(*taken) +
                               " occupied for silo 'two', falling back to ephemeral";
  EXPECT_TRUE(warned);
  // Both proxies are still running after this call; cancel_and_wait is what stops them.
  auto handles = registry.shutdown_all();
  EXPECT_EQ(handles.cancel_tokens.size(), 2u);
  // The bound is far above the 1.5 s grace for connections, so a slow machine does not fail the
  // test.
  EXPECT_TRUE(ap::cancel_and_wait(handles, std::chrono::seconds(30)));
}

TEST(ProxyRegistry, ShutdownRefusesStartsUntilCleared) {
  ap::ProxyRegistry registry;
  // An empty registry returns no handles, yet the call still sets the flag that refuses starts.
  auto handles = registry.shutdown_all();
  EXPECT_TRUE(handles.cancel_tokens.empty());
  EXPECT_TRUE(handles.drain_receivers.empty());
  auto routes = std::make_shared<core::SharedRouteTable>();
  auto refused = registry.start_silo_rt(ap::SiloProxySpec{"s", "t", routes, {}}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "registry is shutting down");
  registry.clear_shutdown();
  EXPECT_TRUE(registry.start_silo_rt(ap::SiloProxySpec{"s", "t", routes, {}}, 0));
  registry.stop_silo("s");
}

}  // namespace
