/*
 * Exercises the HTTP server over real loopback connections, from single requests to shutdown,
 * event streams and static files. Requests are mostly written out as raw bytes, which lets the
 * tests send broken, slow or unfinished input that a proper client library would not produce. A
 * test builds a router, starts a server around it with short limits where time or size matters,
 * and then checks both the answer and what becomes of the connection. The general tests share one
 * router, while the stream and folder tests build their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "server_test_support.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/net/sse.hpp"
#include "taluvo/net/static_files.hpp"

namespace net = taluvo::net;
namespace base = taluvo::base;
using namespace std::chrono_literals;
using net::Awaitable;
using net::Request;
using net::Response;
using net::testing::RawClient;
using net::testing::TestServer;

namespace {

// Each route gives the tests one behaviour to lean on: a fixed answer, a body with a small limit,
// a short wait, a wait that outlasts any test, and a failure.
net::Router basic_router() {
  net::Router r;
  r.route("/hello", net::MethodRouter().get([](Request&) -> Awaitable<Response> {
    co_return Response::json(200, R"({"hello":"world"})");
  }));
  // The limit of 16 bytes is small enough for the tests to spell out a body that just fits and one
  // that is a single byte too long.
  r.route("/echo", net::MethodRouter()
                       .post([](Request& req) -> Awaitable<Response> {
                         auto body = co_await net::read_body(req);
                         // The error is already a complete response with its status and message,
                         // so it is returned as it is.
                         if (!body) co_return std::move(body.error());
                         co_return Response::text(200, *body);
                       })
                       .body_limit(16));
  // 300ms is long enough to be still running when a stop arrives, and short enough to finish
  // within the 1s grace the shutdown test allows.
  r.route("/slow", net::MethodRouter().get([](Request&) -> Awaitable<Response> {
    co_await base::sleep(300ms);
    co_return Response::text(200, "finished");
  }));
  r.route("/forever", net::MethodRouter().get([](Request&) -> Awaitable<Response> {
    co_await base::sleep(1h);
    co_return Response::text(200, "never");
  }));
  r.route("/throws", net::MethodRouter().get([](Request&) -> Awaitable<Response> {
    throw std::runtime_error("handler bug");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call instead of travelling through the awaitable.
    co_return Response::empty(200);
  }));
  return r;
}

TEST(Server, KeepAliveHeadAndErrors) {
  TestServer s(basic_router());
  RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.read_response();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"hello":"world"})");
  EXPECT_EQ(a.headers["content-type"], "application/json");
  // Same connection: HEAD keeps the length and sends no body, so the next response parses.
  c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // The argument tells the reader that no body follows, although the headers announce a length.
  auto h = c.read_response(true);
  EXPECT_EQ(h.status, 200);
  // {"hello":"world"} is 17 bytes long, so HEAD must report what GET would have sent.
  EXPECT_EQ(h.headers["content-length"], "17");
  // A handler that throws costs only its own request: the next one is answered on the same
  // connection.
  c.send("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 500);
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read_response().body, R"({"hello":"world"})");
  EXPECT_TRUE(c.sees_close());
}

TEST(Server, BodyLimitsOnTheWire) {
  TestServer s(basic_router());
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // With the limit at 16, the first body fits exactly and the second is one byte over. The chunk
  // sizes are hexadecimal: a and 6 make 10 + 6 = 16 bytes and pass, a and 7 make 17 and fail. In
  // the last case zz is not a hexadecimal size, so the framing itself is broken and the answer is
  // 400 rather than 413.
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef", 200,
       "0123456789abcdef"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n0123456789abcdefg", 413,
       "Failed to buffer the request body: length limit exceeded"},
      // Chunked, no length announced: the limit applies while reading.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n",
       200, "0123456789abcdef"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\n7\r\nabcdefg\r\n0\r\n\r\n",
       413, "Failed to buffer the request body: length limit exceeded"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = net::testing::request(s.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    // An empty expected body means that the text is not compared in full. The 400 case uses this,
    // and only the start of its message is checked below.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.request;
    }
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with("Failed to buffer the request body: ")) << r.body;
    }
  }
}

TEST(Server, MalformedAndOversizedHeads) {
  net::ServerOptions opt;
  // Both 2000-byte cases exceed this limit, one through a header and one through the request line,
  // and both must give 431.
  opt.max_header_bytes = 1024;
  TestServer s(basic_router(), opt);
  struct Case {
    std::string request;
    int status;
  };
  // The two Content-Length values disagree, so the end of the body would be ambiguous and the
  // request is refused instead of one value being picked.
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"GET /" + std::string(2000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    RawClient client(s.port());
    client.send(c.request);
    auto r = client.read_response();
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60);
    // After a head that could not be read, the server cannot tell where a next request would
    // begin, so the connection has to end with the error.
    EXPECT_TRUE(client.sees_close()) << c.request.substr(0, 60);
  }
}

TEST(Server, SlowAndStalledClientsAreDropped) {
  net::ServerOptions opt;
  // The blocks below leave the server waiting at three different points: inside a head, between
  // two requests and inside a body.
  opt.header_timeout = 300ms;
  opt.idle_timeout = 300ms;
  opt.io_timeout = 300ms;
  TestServer s(basic_router(), opt);
  auto started = std::chrono::steady_clock::now();
  {
    // Slowloris: a head that trickles in and never ends.
    RawClient c(s.port(), 3s);
    c.send("GET /hello HTTP/1.1\r\n");
    // Four pauses of 100ms stretch the head to about 400ms, past the 300ms limit, although no
    // single pause comes near it.
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(100ms);
      c.send("X-A: b\r\n");
    }
    auto r = c.read_response();
    // Status 0 stands for no response at all. The server may answer 408 or just hang up, but
    // without a 408 the connection must be closed.
    EXPECT_TRUE(r.status == 408 || r.status == 0);
    EXPECT_TRUE(r.status == 408 || c.sees_close());
  }
  {
    // Idle keep-alive connection.
    RawClient c(s.port(), 3s);
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 200);
    EXPECT_TRUE(c.sees_close());
  }
  {
    // A body announced but never sent: the connection is dropped.
    RawClient c(s.port(), 3s);
    // Two of the ten announced bytes arrive, so the handler is left waiting for the other eight.
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 0);
  }
  // The three waits add up to roughly one second, which leaves slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Still serving others.
  EXPECT_EQ(net::testing::request(s.port(), net::testing::get("/hello")).status, 200);
}

TEST(Server, GracefulStopFinishesInFlightWithinBound) {
  net::ServerOptions opt;
  opt.shutdown_grace = 1s;
  TestServer s(basic_router(), opt);
  // Three connections meet the stop in different states: one whose request ends within the grace
  // period, one whose request never would, and one that has sent nothing.
  RawClient slow(s.port());
  slow.send(net::testing::get("/slow"));
  RawClient stuck(s.port());
  stuck.send(net::testing::get("/forever"));
  RawClient idle(s.port());
  // Gives the server time to read both requests and start their handlers. Without the pause the
  // stop could arrive first, and there would be nothing in flight to finish.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.stop(5s));
  // The stuck request uses up the whole grace period of 1s, so the stop takes about that long. It
  // must not wait for the handler's hour.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(slow.read_response().body, "finished");
  EXPECT_EQ(stuck.read_response().status, 0);  // cut after the grace period
  EXPECT_TRUE(idle.sees_close());
  // Once stopped, the server must no longer accept connections on its port.
  RawClient late(s.port(), 500ms);
  EXPECT_FALSE(late.connected());
}

// Connections arriving together are taken in bursts: every one is served, and a stop still
// closes them all, also when it came before the server accepted anything.
TEST(Server, ConnectionBurstIsServedAndStopped) {
  TestServer s(basic_router());
  std::vector<std::unique_ptr<RawClient>> clients;
  // The clients are kept in the vector and do not ask for a close, so all 200 connections are
  // still open when the stop comes.
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : clients) EXPECT_EQ(c->read_response().status, 200);
  ASSERT_TRUE(s.stop());
  for (auto& c : clients) EXPECT_TRUE(c->sees_close());

  // The second half calls serve directly, with a token that is cancelled before the server runs.
  // It must return without an error instead of waiting for a first connection.
  base::Runtime rt(1);
  rt.start();
  auto listener = net::Listener::bind_loopback(rt.executor(), 0);
  ASSERT_TRUE(listener);
  base::CancellationToken stopped;
  stopped.cancel();
  std::promise<bool> done;
  // The result is produced on the runtime's thread, and the future carries it over to the test.
  // The wait is bounded, so a serve that never returns is reported as a failure.
  auto result = done.get_future();
  boost::asio::co_spawn(rt.context(), net::serve(std::move(*listener), basic_router(), stopped),
                        [&done](std::exception_ptr e, std::expected<void, net::ServerError> r) {
                          done.set_value(!e && r.has_value());
                        });
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(Server, BindReportsPortAndErrors) {
  // The runtime is never started. Binding gives its result directly and needs only the executor.
  base::Runtime rt(1);
  // Port 0 lets the system choose a free port, so the listener has to report the real one.
  auto a = net::Listener::bind_loopback(rt.executor(), 0);
  ASSERT_TRUE(a);
  EXPECT_NE(a->port(), 0);
  EXPECT_EQ(a->address(), "127.0.0.1:" + std::to_string(a->port()));
  // The first listener is still alive and holds the port, which is what makes this bind fail.
  auto b = net::Listener::bind_loopback(rt.executor(), a->port());
  ASSERT_FALSE(b);
  // 98 is the number of EADDRINUSE on Linux, so the expected text belongs to that platform.
  EXPECT_EQ(b.error().to_string(), "Address already in use (os error 98)");
}

TEST(Server, SseKeepAliveAndEnd) {
  auto producer_dropped = std::make_shared<std::atomic<bool>>(false);
  struct DropFlag {
    std::shared_ptr<std::atomic<bool>> flag;
    ~DropFlag() {
      if (flag) *flag = true;
    }
  };
  net::Router r;
  r.route("/events", net::MethodRouter().get([](Request&) -> Awaitable<Response> {
    auto n = std::make_shared<int>(0);
    net::SseOptions o;
    // Shorter than the 250ms pause before the second event, so the server has to fill the gap with
    // keep-alive comments.
    o.keep_alive = 100ms;
    co_return net::sse_response(
        [n]() -> Awaitable<std::optional<net::SseEvent>> {
          if (*n == 2) co_return std::nullopt;
          // The first event comes at once and the second after 250ms. With a keep-alive every
          // 100ms, comments fall due at about 100ms and 200ms.
          co_await base::sleep(*n == 0 ? 0ms : 250ms);
          ++*n;
          co_return net::SseEvent{.data = "line1\nline2", .id = std::to_string(*n)};
        },
        o);
  }));
  r.route("/endless", net::MethodRouter().get([producer_dropped](Request&) -> Awaitable<Response> {
    auto guard = std::make_shared<DropFlag>(DropFlag{producer_dropped});
    co_return net::sse_response([guard]() -> Awaitable<std::optional<net::SseEvent>> {
      co_await base::sleep(1h);
      co_return std::nullopt;
    });
  }));
  TestServer s(r);
  auto resp = net::testing::request(s.port(), net::testing::get("/events"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers["content-type"], "text/event-stream");
  EXPECT_EQ(resp.headers["cache-control"], "no-cache");
  // A line break inside the data must become a second data: line, because a bare line break would
  // end the field.
  const std::string event1 = "data: line1\ndata: line2\nid: 1\n\n";
  const std::string event2 = "data: line1\ndata: line2\nid: 2\n\n";
  // These two stop the test on failure, since the subtraction of lengths below relies on both
  // events being there.
  ASSERT_TRUE(resp.body.starts_with(event1)) << resp.body;
  ASSERT_TRUE(resp.body.ends_with(event2)) << resp.body;
  // Cuts out what was sent between the two events. One or two comments are accepted, as a late
  // timer may manage only one.
  auto middle = resp.body.substr(event1.size(), resp.body.size() - event1.size() - event2.size());
  EXPECT_TRUE(middle == ":\n\n" || middle == ":\n\n:\n\n") << middle;

  {
    // HTTP/1.0 has no chunked coding: raw events, and the close ends the body.
    RawClient c(s.port());
    c.send("GET /events HTTP/1.0\r\n\r\n");
    auto head = c.read_until("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->find("chunked"), std::string::npos) << *head;
    // Reads until the server closes, the only sign of the end of the body here. The buffer then
    // holds the raw events without any chunk sizes between them.
    while (c.fill(c.buffered().size() + 1)) {
    }
    EXPECT_TRUE(c.buffered().starts_with(event1)) << c.buffered();
    EXPECT_TRUE(c.buffered().ends_with(event2)) << c.buffered();
  }
  {
    RawClient c(s.port());
    c.send(net::testing::get("/endless"));
    ASSERT_TRUE(c.read_until("\r\n\r\n"));
  }  // the client leaves while the producer waits
  for (int i = 0; i < 100 && !*producer_dropped; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(*producer_dropped);
}

// Events the producer hands over faster than the client reads go out in batches; whatever the
// batch boundaries and the hold-back of a full buffer, the client gets every event once, in
// order, and a producer that fails ends the stream cleanly after what it gave.
TEST(Server, SseBatchesKeepEveryEventOnceAndInOrder) {
  // Formatted per stream (sse_response), once (sse_frames_response), or several ready at a
  // time (sse_batches_response).
  enum class Kind { events, frames, batches };
  struct Case {
    const char* name;
    Kind kind;
    int events;       // enough to pass the held-back bound several times
    int throw_after;  // -1: the producer ends normally
  };
  // Each of the three ways to produce events runs twice: 3000 events to a normal end, and a
  // failure after two of five.
  const Case cases[] = {
      {"events", Kind::events, 3000, -1},     {"frames", Kind::frames, 3000, -1},
      {"batches", Kind::batches, 3000, -1},   {"failing events", Kind::events, 5, 2},
      {"failing frames", Kind::frames, 5, 2}, {"failing batches", Kind::batches, 5, 2},
  };
  // Builds event i the same way for the producer and for the expected text. Every seventh event
  // has a second data line and every third has a name, so lengths and shapes vary. The padding of
  // 80 characters brings 3000 events to well over 240000 bytes.
  auto event = [](int i) {
    return net::SseEvent{.data = "payload " + std::to_string(i) + std::string(80, 'x') +
                                 (i % 7 == 0 ? "\nsecond line" : ""),
                         .event = i % 3 == 0 ? std::optional<std::string>("tick") : std::nullopt,
                         .id = std::to_string(i)};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Router r;
    r.route("/events", net::MethodRouter().get([c, event](Request&) -> Awaitable<Response> {
      auto n = std::make_shared<int>(0);
      if (c.kind == Kind::batches) {
        // Batches of 1 to 7 events, so their ends fall anywhere against the held-back bound.
        co_return net::sse_batches_response([n, c, event](std::string& out) -> Awaitable<bool> {
          // Checked before anything is added, so the failure comes on a call of its own, after the
          // earlier events were handed over. With -1 it never matches, because the counter starts
          // at 0 and only grows.
          if (*n == c.throw_after) throw std::runtime_error("producer bug");
          // The returned flag says whether the stream goes on: false ends it.
          if (*n == c.events) co_return false;
          // The batch size follows from the counter: at 0 it is 1, at 1 it is 2, at 3 it is 4. The
          // loop also stops at the failure point. With a failure after two, the first call gives
          // event 0, the second gives event 1 and stops short of its size, and the third throws.
          for (int k = 1 + *n % 7; k > 0 && *n < c.events && *n != c.throw_after; --k)
            net::append_sse_event(out, event((*n)++));
          co_return true;
        });
      }
      if (c.kind == Kind::frames) {
        co_return net::sse_frames_response([n, c, event]() -> Awaitable<net::SseFrame> {
          if (*n == c.throw_after) throw std::runtime_error("producer bug");
          // A null frame ends the stream, as the empty optional does for single events.
          if (*n == c.events) co_return nullptr;
          co_return net::sse_frame(event((*n)++));
        });
      }
      co_return net::sse_response([n, c, event]() -> Awaitable<std::optional<net::SseEvent>> {
        if (*n == c.throw_after) throw std::runtime_error("producer bug");
        if (*n == c.events) co_return std::nullopt;
        co_return event((*n)++);
      });
    }));
    TestServer s(r);
    auto resp = net::testing::request(s.port(), net::testing::get("/events"));
    EXPECT_EQ(resp.status, 200);
    std::string want;
    // A failing producer is expected to deliver exactly the events before its failure, so for 2
    // the client gets events 0 and 1.
    const int given = c.throw_after >= 0 ? c.throw_after : c.events;
    for (int i = 0; i < given; ++i) want += net::format_sse_event(event(i));
    // The sizes are compared with their values shown, the contents only as true or false, so a
    // mismatch does not print two very long bodies.
    EXPECT_EQ(resp.body.size(), want.size());
    EXPECT_TRUE(resp.body == want);
  }
}

// Lays out a served folder, site, with forbidden files next to it, so that a successful escape
// would find a real file and show its content. The neighbour site-evil begins with the served
// folder's own name, which would fool a check that only compares the start of the path.
class StaticFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs at the same time out of each other's files.
    // Whatever an earlier run left under the same name is removed first.
    base_ = std::filesystem::temp_directory_path() /
            ("taluvo-static-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base_);
    root_ = base_ / "site";
    std::filesystem::create_directories(root_ / "sub");
    std::filesystem::create_directories(root_ / "assets");
    write(base_ / "secret.txt", "SECRET");
    std::filesystem::create_directories(base_ / "site-evil");
    write(base_ / "site-evil" / "x.txt", "SECRET");
    write(root_ / "index.html", "<p>app</p>");
    write(root_ / "sub" / "page.txt", "inside");
    write(root_ / "assets" / "app.js", "js();");
    // The first two links are absolute and lead out of the served folder, one to a file and one to
    // a whole directory. link-in is relative, is resolved from the folder it lies in, and stays
    // inside.
    std::filesystem::create_symlink(base_ / "secret.txt", root_ / "link-out");
    std::filesystem::create_symlink(base_, root_ / "dir-out");
    std::filesystem::create_symlink("sub/page.txt", root_ / "link-in");
    std::filesystem::create_symlink("../site-evil/x.txt", root_ / "sub" / "rel-out");
  }
  // remove_all deletes a symbolic link itself and does not follow it, so dir-out, which points
  // back at base_, causes no loop.
  void TearDown() override { std::filesystem::remove_all(base_); }
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // before the next step.
  static void write(const std::filesystem::path& p, std::string_view s) { std::ofstream(p) << s; }
  std::filesystem::path base_, root_;
};

TEST_F(StaticFolder, TraversalTableNeverLeavesTheFolder) {
  net::Router r;
  // The same folder is mounted twice. Under /ui a file that cannot be served is replaced by
  // index.html, and elsewhere it is a 404, so the table can check both answers to the same kind of
  // request.
  r.nest_service("/ui", net::static_files(root_, {.spa_fallback = "index.html"}));
  r.fallback(net::static_files(root_));
  TestServer s(r);

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/sub/page.txt", 200, "inside"},
      {"/sub/", 404, ""},  // a folder without index.html
      {"/", 200, "<p>app</p>"},
      {"/link-in", 200, "inside"},  // a link that stays inside is fine
      {"/assets/app.js", 200, "js();"},
      {"/missing.txt", 404, ""},
      {"/ui/anything/deep", 200, "<p>app</p>"},  // SPA fallback
      {"/ui/sub/page.txt", 200, "inside"},
      {"/../secret.txt", 404, ""},
      {"/sub/../../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/%2E%2e/secret.txt", 404, ""},
      {"/sub/%2e%2e/%2e%2e/secret.txt", 404, ""},
      {"/sub%2f..%2f..%2fsecret.txt", 404, ""},
      {"/%2e%2e%2fsecret.txt", 404, ""},
      {"/..%5csecret.txt", 404, ""},
      {"/..\\secret.txt", 404, ""},
      {"/sub/page.txt%00.html", 404, ""},
      {"/link-out", 404, ""},
      {"/dir-out/secret.txt", 404, ""},
      {"/sub/rel-out", 404, ""},
      {"/ui/../secret.txt", 404, ""},
      {"/ui/%2e%2e/secret.txt", 404, ""},
      {"/ui/link-out", 200, "<p>app</p>"},  // refused file: the SPA page, never the target
      {"/..%2f..%2fsite-evil/x.txt", 404, ""},
      {"//etc/passwd", 404, ""},
  };
  for (const auto& c : cases) {
    auto resp = net::testing::request(s.port(), net::testing::get(c.target));
    EXPECT_EQ(resp.status, c.status) << c.target;
    // Compared for the 404 cases as well: a refusal must have an empty body.
    EXPECT_EQ(resp.body, c.body) << c.target;
    EXPECT_EQ(resp.body.find("SECRET"), std::string::npos) << c.target;
  }
  auto js = net::testing::request(s.port(), net::testing::get("/assets/app.js"));
  EXPECT_EQ(js.headers["content-type"], "text/javascript");
  auto head = net::testing::request(
      s.port(), "HEAD /sub/page.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  // The length of "inside", reported although HEAD sends no body.
  EXPECT_EQ(head.headers["content-length"], "6");
  // The file exists, so the 405 is about the method and not the path.
  auto post = net::testing::request(
      s.port(), "POST /sub/page.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 405);
}

}  // namespace
