// Egress proxies started by their registry, between an agent and a fake cloud on loopback.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "taluvo/app_proxy/cloud_egress_proxy.hpp"
#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/observability/writer.hpp"
#include "taluvo/testing/command.hpp"
#include "taluvo/testing/require.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/scripted_http.hpp"
#include "taluvo/testing/temp_dir.hpp"
#include "taluvo/testing/tls_server.hpp"

namespace {

namespace ap = taluvo::app_proxy;
namespace net = taluvo::net;
namespace core = taluvo::core;
namespace base = taluvo::base;
namespace obs = taluvo::observability;
using taluvo::testing::StartedRuntime;
using Json = nlohmann::json;

// The cloud: /v1/models echoes what it received; chat answers by its `mode` query parameter.
class FakeCloud {
 public:
  // Every request lands in the one fallback handler, which picks the answer by path and then by
  // query and does not look at the method. The server runs on this object's own runtime, apart
  // from the one the tests use for their client.
  FakeCloud() {
    auto listener = net::Listener::bind_loopback(rt_.executor(), 0);
    // Port 0 above lets the system pick a free port, so the number has to be read here, before the
    // listener is moved into serve().
    port_ = listener->port();
    net::Router r;
    r.fallback([](net::Request& req) -> net::Awaitable<net::Response> {
      // The limit is 32 MiB, well above the 11 MiB upload of the embeddings test. A failed read
      // leaves body false and is answered like an empty one.
      auto body = co_await req.body.read_all(1 << 25);
      // The answer gives the size and one flag instead of the body, so it stays small for a large
      // upload. all_x is also true for an empty body, so received_bytes has to be checked with it.
      if (req.path == "/v1/embeddings")
        co_return net::Response::json(
            200, Json{{"received_bytes", body ? body->size() : 0},
                      {"all_x", body && body->find_first_not_of('x') == std::string::npos}}
                     .dump());
      if (req.path == "/v1/models") {
        Json j;
        j["target"] = req.target;
        Json headers = Json::object();
        for (const auto& [n, v] : req.headers) headers[n] = v;
        j["headers"] = headers;
        auto resp = net::Response::json(200, j.dump());
        // This pair tests the way back through the proxy: the cookie must be dropped and the
        // request id must reach the agent.
        resp.headers.add("set-cookie", "tracker=1");
        resp.headers.add("x-request-id", "req-1");
        co_return resp;
      }
      // This takes all that follows the first '=', so "mode=sse" gives "sse" and mode must be the
      // first and last parameter. Without a '=', npos + 1 wraps to 0 and the whole query is taken;
      // an empty query thus falls through to the plain JSON answer.
      std::string mode = req.query.substr(req.query.find('=') + 1);
      if (mode == "401-session")
        co_return net::Response::json(401, R"({"error":{"message":"session expired"}})");
      if (mode == "401-portal") co_return net::Response::html(401, "<html>sign in</html>");
      if (mode == "sse") {
        auto events = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
            "data: {\"choices\":[{\"delta\":{\"content\":\"hel\"}}]}\n\n",
            "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n",
            "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":34}}\n\n",
            "data: [DONE]\n\n"});
        // The position lives behind a shared pointer, as the events do, so that it carries over
        // from one call of the generator to the next after this handler has returned. Each call
        // yields one event, and nullopt ends the body.
        auto at = std::make_shared<std::size_t>(0);
        co_return net::Response::streaming(
            200, "text/event-stream", [events, at]() -> net::Awaitable<std::optional<std::string>> {
              if (*at == events->size()) co_return std::nullopt;
              co_return (*events)[(*at)++];
            });
      }
      // "received" returns the request body as a string, not as parsed JSON, so a test can compare
      // exactly what the proxy sent, key order included.
      Json j{{"choices", {{{"message", {{"content", "hi"}}}}}},
             {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 7}}},
             {"received", body ? *body : ""}};
      co_return net::Response::json(200, j.dump());
    });
    rt_.spawn(net::serve(std::move(*listener), r, stop_));
  }
  // The server is told to stop before the members go. The runtime is declared first and so is
  // destroyed last, after the token.
  ~FakeCloud() { stop_.cancel(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  StartedRuntime rt_;
  base::CancellationToken stop_;
  std::uint16_t port_ = 0;
};

class FakeTokens final : public ap::CloudTokenProvider {
 public:
  // Passing nullopt stands for a user without a cloud session, which is a successful lookup and
  // not an error.
  explicit FakeTokens(std::optional<std::string> t) : token(std::move(t)) {}
  base::Awaitable<std::expected<std::optional<std::string>, ap::CloudTokenError>> get_token()
      override {
    co_return token;
  }
  // Clearing is counted but the token stays, so a test can go on sending requests after a
  // rejection without a new start().
  base::Awaitable<std::expected<void, ap::CloudTokenError>> clear_token() override {
    ++clears;
    co_return std::expected<void, ap::CloudTokenError>();
  }
  std::optional<std::string> token;
  std::atomic<int> clears{0};
};

struct Reply {
  unsigned status = 0;
  std::string body;
  net::ClientHeaders headers;
};

// Members are destroyed in reverse order, so the registry goes before the cloud its proxies talk
// to. The client and its runtime go first.
class EgressTest : public ::testing::Test {
 protected:
  // The revocation callback holds a pointer to this fixture, so the proxy is stopped while
  // revoked_ and the other members still exist.
  void TearDown() override { registry_.stop_proxy("s"); }

  // Starting again under the name "s" replaces the proxy, and started_ then holds the new port and
  // key. The token provider is new as well, so its clears begin at 0, while revoked_ keeps
  // counting across starts. The return type must be void because ASSERT_TRUE returns from the
  // function without a value.
  void start(std::optional<std::string> token = "cloud-secret", std::string upstream = {}) {
    tokens_ = std::make_shared<FakeTokens>(std::move(token));
    ap::SessionRevokedCallback revoked = [this](boost::asio::any_io_executor) { ++revoked_; };
    if (upstream.empty()) upstream = cloud_.url();
    auto r = registry_.start_proxy("s", upstream, tokens_, revoked);
    ASSERT_TRUE(r) << r.error().to_string();
    started_ = *r;
  }

  // Blocks the test thread until the whole answer is in, up to 16 MiB. An HTTP error status comes
  // back as a Reply; a failed transfer throws, which ends the test.
  Reply send(std::string method, std::string target, net::ClientHeaders headers,
             std::string body = {}) {
    net::HttpRequest req(std::move(method),
                         "http://127.0.0.1:" + std::to_string(started_.port) + target);
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto op = client_.fetch(std::move(req), 1 << 24);
    auto r = taluvo::testing::run(rt_, std::move(op));
    if (!r) throw std::runtime_error(r.error().to_string());
    return Reply{r->head.status, r->body, r->head.headers};
  }
  // Built from started_ at each call, so after a restart it carries the new key.
  net::ClientHeaders auth() const { return {{"authorization", "Bearer " + started_.key}}; }

  FakeCloud cloud_;
  ap::EgressProxyRegistry registry_;
  std::shared_ptr<FakeTokens> tokens_;
  std::atomic<int> revoked_{0};
  ap::EgressProxyStart started_;
  StartedRuntime rt_;
  net::HttpClient client_;
};

TEST_F(EgressTest, OnlyTheExactProxyTokenIsAccepted) {
  start();
  EXPECT_EQ(started_.key.size(), 36u);
  // The scheme is matched with its case, and one extra character or a second blank is enough for a
  // refusal. The cloud's own token does not open the proxy either: the agent's key and the cloud
  // token are separate credentials.
  const std::pair<net::ClientHeaders, unsigned> cases[] = {
      {{}, 401},
      {{{"authorization", "bearer " + started_.key}}, 401},
      // (A trailing blank never arrives: HTTP strips it from field values.)
      {{{"authorization", "Bearer " + started_.key + "x"}}, 401},
      {{{"authorization", "Bearer  " + started_.key}}, 401},
      {{{"authorization", "Bearer cloud-secret"}}, 401},
      {auth(), 200},
  };
  for (const auto& [headers, status] : cases) {
    auto r = send("GET", "/v1/models", headers);
    EXPECT_EQ(r.status, status);
    if (status == 401) {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(EgressTest, ForwardsOnlyAllowedRoutesAndHeadersWithTheCloudToken) {
  start();
  // These requests carry the right key, so the 403 comes from the route check. A trailing slash or
  // a longer path is already another route.
  EXPECT_EQ(send("GET", "/v1/models/", auth()).status, 403u);
  EXPECT_EQ(send("GET", "/v1/models/extra", auth()).status, 403u);
  auto headers = auth();
  headers.insert(headers.end(), {{"cookie", "a=1"},
                                 {"x-api-key", "k"},
                                 {"user-agent", "agent/1"},
                                 {"accept-encoding", "identity"}});
  auto r = send("GET", "/v1/models?limit=2", headers);
  ASSERT_EQ(r.status, 200u);
  // The body is the cloud's echo, so the checks on seen look at the request as it left the proxy,
  // while those on r.headers look at what came back to the agent.
  auto seen = Json::parse(r.body);
  EXPECT_EQ(seen["target"], "/v1/models?limit=2");
  // The agent sent its proxy key in this header; the cloud must see the cloud token in its place.
  EXPECT_EQ(seen["headers"]["authorization"], "Bearer cloud-secret");
  EXPECT_EQ(seen["headers"]["user-agent"], "agent/1");
  EXPECT_EQ(seen["headers"]["accept-encoding"], "identity");
  EXPECT_FALSE(seen["headers"].contains("cookie"));
  EXPECT_FALSE(seen["headers"].contains("x-api-key"));
  EXPECT_FALSE(net::find_header(r.headers, "set-cookie"));
  EXPECT_EQ(net::find_header(r.headers, "x-request-id").value_or(""), "req-1");
}

TEST_F(EgressTest, MissingSessionOrCloudRejectionPausesWithA503) {
  start(std::nullopt);
  auto none = send("GET", "/v1/models", auth());
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(none.body, ap::structured_503().body);
  EXPECT_EQ(revoked_.load(), 1);

  // A fresh provider starts with no clears, but revoked_ is still 1 from the first half, so one
  // more revocation makes 2.
  start();
  // The cloud's 401 has a JSON error that speaks of the session. That counts as a rejection of the
  // token: it is cleared, the callback runs, and the agent gets a 503 in place of the 401.
  auto rejected = send("POST", "/v1/chat/completions?mode=401-session", auth(), "{}");
  EXPECT_EQ(rejected.status, 503u);
  EXPECT_EQ(tokens_->clears.load(), 1);
  EXPECT_EQ(revoked_.load(), 2);

  // A login page of something between us and the cloud is not the cloud speaking.
  auto portal = send("POST", "/v1/chat/completions?mode=401-portal", auth(), "{}");
  EXPECT_EQ(portal.status, 502u);
  EXPECT_EQ(tokens_->clears.load(), 1);
  EXPECT_EQ(revoked_.load(), 2);
}

TEST_F(EgressTest, AccountsChatAnswersAsInferenceEvents) {
  // Each accounted answer puts two events in the channel, a system snapshot and then the inference
  // record, so the two answers here use 4 of the 16 places. The checks must read them in that
  // order, since std::get throws on the other type.
  auto [tx, rx] = obs::make_event_channel(16);
  registry_.observability()->set(tx);
  start();
  std::string request =
      R"({"model":"m1","messages":[{"role":"user","content":"question"}],"stream":true})";

  // The request asks for a stream but mode=json answers with plain JSON. The accounting follows
  // the answer: there is no time to first token, and this call is left out of
  // relayed_completions().
  auto buffered = send("POST", "/v1/chat/completions?mode=json", auth(), request);
  ASSERT_EQ(buffered.status, 200u);
  // The cloud received the compacted body asking for usage.
  EXPECT_EQ(
      Json::parse(buffered.body)["received"],
      R"({"model":"m1","messages":[{"role":"user","content":"question"}],"stream":true,"stream_options":{"include_usage":true}})");
  ASSERT_TRUE(std::holds_alternative<obs::SystemSnapshotEvent>(*rx.recv()));
  auto record = std::get<obs::InferenceEvent>(*rx.recv());
  EXPECT_EQ(record.silo_name, "s");
  EXPECT_EQ(record.model_version, "m1");
  EXPECT_EQ(record.prompt_text, "question");
  EXPECT_EQ(record.input_tokens, 5);
  EXPECT_EQ(record.output_tokens, 7);
  EXPECT_EQ(record.response_text, "hi");
  EXPECT_FALSE(record.ttft_ms);
  EXPECT_TRUE(record.total_ms);

  auto headers = auth();
  // The turn id header ends up as the session_id of the record.
  headers.emplace_back("x-turn-id", "turn-7");
  auto streamed = send("POST", "/v1/chat/completions?mode=sse", headers, request);
  ASSERT_EQ(streamed.status, 200u);
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos);
  ASSERT_TRUE(std::holds_alternative<obs::SystemSnapshotEvent>(*rx.recv()));
  auto sse = std::get<obs::InferenceEvent>(*rx.recv());
  EXPECT_EQ(sse.session_id, "turn-7");
  EXPECT_EQ(sse.input_tokens, 12);
  EXPECT_EQ(sse.output_tokens, 34);
  // The text is joined from the first two events, "hel" and "lo"; the token counts come from the
  // third, whose choices are empty.
  EXPECT_EQ(sse.response_text, "hello");
  EXPECT_TRUE(sse.ttft_ms);
  EXPECT_EQ(registry_.in_flight_streams(), 0u);
  // Only the streamed answer counts as relayed, and it stays counted once it has ended.
  EXPECT_EQ(registry_.relayed_completions(), 1u);
  EXPECT_EQ(registry_.dropped_events(), 0u);

  // Models are relayed without accounting.
  ASSERT_EQ(send("GET", "/v1/models", auth()).status, 200u);
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(EgressTest, AnswersWithoutALedgerAreCountedAsDropped) {
  start();
  ASSERT_EQ(send("POST", "/v1/chat/completions?mode=json", auth(), "{}").status, 200u);
  // No event channel was set, so the record has nowhere to go. The agent still gets its 200, and
  // the loss shows in this counter.
  EXPECT_EQ(registry_.dropped_events(), 1u);
}

TEST_F(EgressTest, RestartGivesANewPortAndTokenAndShutdownRefusesStarts) {
  start();
  // A copy is needed, as the next start() overwrites started_.
  auto old = started_;
  start();
  EXPECT_NE(old.port, started_.port);
  EXPECT_NE(old.key, started_.key);
  // send() goes to the new port, so this shows that the new proxy refuses the old key.
  EXPECT_EQ(send("GET", "/v1/models", {{"authorization", "Bearer " + old.key}}).status, 401u);
  auto handles = registry_.shutdown_all();
  // Two starts under one name leave a single proxy to cancel.
  EXPECT_EQ(handles.cancel_tokens.size(), 1u);
  EXPECT_TRUE(ap::cancel_and_wait(handles, std::chrono::seconds(30)));
  auto refused = registry_.start_proxy("s", cloud_.url(), tokens_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "egress proxy registry is shutting down");
  // The refusal lasts until the flag is cleared; the start() after it checks that the registry
  // works again.
  registry_.clear_shutdown();
  start();
}

// A cloud that dies after the first event: the agent must see a failed transfer, not an
// answer that merely looks short.
TEST_F(EgressTest, AnUpstreamCutMidStreamReachesTheAgentAsAFailure) {
  TALUVO_REQUIRE(!taluvo::testing::run_command("command -v curl").empty(), "curl");
  taluvo::testing::ScriptedHttpServer cloud([](taluvo::testing::ScriptedPeer& peer) {
    peer.read_request();
    peer.send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
        "chunked\r\n\r\n");
    std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"hel\"}}]}\n\n";
    char size[16];
    // Chunk sizes are written in hex: the event is 49 bytes long, which gives "31". The chunk
    // itself is complete, but the connection is reset before the zero-length chunk that would end
    // the body.
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    peer.send(std::string(size) + event + "\r\n");
    peer.reset();
  });
  auto [tx, rx] = obs::make_event_channel(16);
  registry_.observability()->set(tx);
  start("cloud-secret", "http://127.0.0.1:" + std::to_string(cloud.port()));
  // Both relays: the accounted stream and a plain one.
  for (std::string route : {"/v1/chat/completions", "/v1/models"}) {
    // curl is used because send() throws on a failed transfer and would lose the part that
    // arrived. Here the shell prints the body and then the exit status.
    std::string cmd = "curl -sS -N --max-time 30 -X POST -H 'authorization: Bearer " +
                      started_.key + "' -d '{}' http://127.0.0.1:" + std::to_string(started_.port) +
                      route + " 2>/dev/null; echo \" exit=$?\"";
    auto out = taluvo::testing::run_command(cmd);
    EXPECT_NE(out.find("\"hel\""), std::string::npos) << route << ": " << out;
    // The text after the last blank is the status. 18 is curl's code for a partial file; a body
    // that ended properly would give 0.
    EXPECT_EQ(out.substr(out.rfind(' ') + 1), "exit=18\n") << route << ": " << out;
  }
  // The cut answer is still accounted, with the text that came through.
  ASSERT_TRUE(std::holds_alternative<obs::SystemSnapshotEvent>(*rx.recv()));
  auto record = std::get<obs::InferenceEvent>(*rx.recv());
  EXPECT_EQ(record.response_text, "hel");
}

// Model streams run on the proxy's own runtime: a blocking pool taken up entirely by database
// work (or anything else) does not hold them up.
TEST_F(EgressTest, StreamsWhileEveryBlockingThreadIsBusy) {
  start();
  std::atomic<int> busy{0};
  std::promise<void> release;
  // All 64 jobs wait for the one promise, which takes a shared future; each job holds its own
  // copy.
  std::shared_future<void> released = release.get_future().share();
  StartedRuntime pool_users;
  for (int i = 0; i < 64; ++i) {
    auto job = [&busy, released] {
      ++busy;
      released.wait();
    };
    // The job is a parameter, so the coroutine frame keeps its own copy.
    auto hold = [](auto held) -> base::Awaitable<void> { co_await base::blocking(held); };
    pool_users.spawn(hold(job));
  }
  // The count reaches 64 only when all jobs run at the same time, so none of them is still queued
  // when the stream starts.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return busy.load() == 64; }));
  // The request runs on its own thread so that the test can give up waiting after 30 seconds.
  auto streamed = std::async(std::launch::async, [&] {
    return send("POST", "/v1/chat/completions?mode=sse", auth(), "{}");
  });
  bool done = streamed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The jobs are released before the assertion. Returning first would destroy the std::async
  // future, which waits for its task, while the pool was still held.
  release.set_value();
  ASSERT_TRUE(done) << "the stream waited for a blocking-pool thread";
  auto r = streamed.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos);
}

TEST_F(EgressTest, UnaccountedRequestBodiesAreStreamedWhateverTheirSize) {
  start();
  std::string body(11 << 20, 'x');  // beyond the accounted routes' 10 MiB
  auto r = send("POST", "/v1/embeddings", auth(), body);
  ASSERT_EQ(r.status, 200u) << r.body;
  auto seen = Json::parse(r.body);
  EXPECT_EQ(seen["received_bytes"], body.size());
  EXPECT_EQ(seen["all_x"], true);
}

TEST_F(EgressTest, UpstreamConnectionsAreKeptForTheNextRequest) {
  taluvo::testing::ScriptedHttpServer cloud([](taluvo::testing::ScriptedPeer& peer) {
    for (;;) {
      // One call serves one connection: it answers request after request until the peer closes and
      // an empty read ends the loop.
      if (peer.read_request().empty()) return;
      peer.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    }
  });
  start("cloud-secret", "http://127.0.0.1:" + std::to_string(cloud.port()));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send("GET", "/v1/models", auth()).status, 200u);
  // Three requests over one accepted connection mean the proxy reused it. The Content-Length in
  // the answers makes this possible, as it marks the end of a body without closing.
  EXPECT_EQ(cloud.accepted(), 1);
}

// The cloud is reached over TLS checked as strictly as the libcurl client checks it.
TEST(EgressTls, TheCloudsCertificateMustBeTrustedAndNameItsHost) {
  taluvo::testing::TempDir dir{"egress-tls-"};
  taluvo::testing::SelfSignedServer cloud(dir.path());
  TALUVO_REQUIRE(cloud.ready, "a working openssl s_server (package openssl)");
  const std::string port = std::to_string(cloud.port);
  struct Case {
    std::string upstream;
    bool trusted;
    unsigned status;
  };
  // With the same certificate and port, the outcome depends on trust and on the name. A failed
  // check shows as a 502 on the request; starting the proxy succeeds in all three cases.
  const Case cases[] = {
      {"https://127.0.0.1:" + port, false, 502},
      {"https://127.0.0.1:" + port, true, 200},
      {"https://localhost:" + port, true, 502},  // the certificate names 127.0.0.1 only
  };
  StartedRuntime rt;
  net::HttpClient client;
  for (const auto& c : cases) {
    // The extra trusted certificate is given to the constructor, so each case needs its own
    // registry.
    ap::EgressProxyRegistry registry(c.trusted ? std::optional(cloud.cert) : std::nullopt);
    auto started =
        registry.start_proxy("s", c.upstream, std::make_shared<FakeTokens>("cloud-secret"), {});
    ASSERT_TRUE(started) << started.error().to_string();
    net::HttpRequest req("GET", "http://127.0.0.1:" + std::to_string(started->port) + "/v1/models");
    req.headers = {{"authorization", "Bearer " + started->key}};
    auto op = client.fetch(std::move(req), 1 << 20);
    auto r = taluvo::testing::run(rt, std::move(op));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->head.status, c.status) << c.upstream << " trusted=" << c.trusted;
    registry.stop_proxy("s");
  }
}

}  // namespace
