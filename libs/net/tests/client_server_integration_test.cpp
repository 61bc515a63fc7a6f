// The Beast HTTP and WebSocket clients against our own server.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/net/websocket.hpp"
#include "taluvo/net/websocket_client.hpp"
#include "taluvo/testing/run.hpp"

namespace {

namespace asio = boost::asio;
namespace net = taluvo::net;
using taluvo::base::Awaitable;
using taluvo::base::CancellationToken;
using taluvo::base::Runtime;

// Our server on a loopback port, serving a few routes, on a runtime with several threads.
class OurServer : public testing::Test {
 protected:
  // Registers the routes, binds the listener and spawns the server before a test body runs. The
  // handlers capture `this`, so the server has to finish before the fixture is destroyed; TearDown
  // waits for that.
  void SetUp() override {
    runtime.start();
    net::Router router;
    router.route("/hello",
                 net::MethodRouter().get([this](net::Request& req) -> Awaitable<net::Response> {
                   {
                     // Handlers run on the runtime's threads while the test reads from its own, so
                     // the recorded fields are shared. The inner scope releases the lock before
                     // the coroutine returns.
                     std::lock_guard lock(mutex);
                     // Repeated ports collapse in the set, so its size is the number of distinct
                     // client ports seen, not the number of requests.
                     client_ports.insert(req.remote_port);
                   }
                   co_return net::Response::text(200, "hi");
                 }));
    // Reads the (chunked) request body, then answers with a streamed (chunked) body.
    router.route(
        "/echo", net::MethodRouter().post([](net::Request& req) -> Awaitable<net::Response> {
          auto body = co_await req.body.read_all(1 << 20);
          // The streaming lambda outlives this handler's frame, so the pieces live on the heap and
          // copies of the lambda share one remaining list.
          auto pieces = std::make_shared<std::vector<std::string>>();
          // One piece per byte, then reversed, so that pop_back hands them out in their original
          // order: "abc" is stored as c, b, a and streamed as <a>, <b>, <c>. A failed read leaves
          // the list empty and the reply carries no pieces.
          if (body)
            for (char c : *body) pieces->push_back(std::string(1, c));
          std::reverse(pieces->begin(), pieces->end());
          co_return net::Response::streaming(200, "application/octet-stream",
                                             [pieces]() -> Awaitable<std::optional<std::string>> {
                                               // An empty optional ends the stream.
                                               if (pieces->empty()) co_return std::nullopt;
                                               std::string next = "<" + pieces->back() + ">";
                                               pieces->pop_back();
                                               co_return next;
                                             });
        }));
    router.route("/ws",
                 net::MethodRouter().get([this](net::Request& req) -> Awaitable<net::Response> {
                   {
                     std::lock_guard lock(mutex);
                     ws_query = req.query;
                   }
                   net::WebSocketOptions opt;
                   opt.max_message_bytes = 1024;
                   co_return net::upgrade(
                       req,
                       [this](net::WebSocket ws) -> Awaitable<void> {
                         for (;;) {
                           // An empty result ends the session. A close from the peer arrives here
                           // as a message of kind close, whereas the client's receive reports it
                           // as an error.
                           auto m = co_await ws.receive();
                           if (!m) co_return;
                           if (m->kind == net::WsMessage::Kind::close) {
                             // There is no co_await under this lock, so the coroutine cannot be
                             // resumed on another thread while holding it.
                             std::lock_guard lock(mutex);
                             ws_close = {m->close_code, m->data};
                             co_return;
                           }
                           // After its own close the loop goes round to receive once more and
                           // leaves through one of the two exits above.
                           if (m->data == "close-me")
                             co_await ws.close(4003, "server bye");
                           else
                             co_await ws.send_text("echo:" + m->data);
                         }
                       },
                       opt);
                 }));
    // Port 0 lets the system pick a free port. The chosen one is read back below, before the
    // listener is moved into serve.
    auto listener = net::Listener::bind_loopback(runtime.executor(), 0);
    ASSERT_TRUE(listener) << listener.error().to_string();
    port = listener->port();
    done = asio::co_spawn(runtime.context(), net::serve(std::move(*listener), router, stop),
                          asio::use_future);
  }
  void TearDown() override {
    // Cancelling first is what lets serve finish, and the wait then keeps the fixture alive until
    // it has. When SetUp stopped at its assertion nothing was spawned, and waiting on an invalid
    // future is undefined, hence the check.
    stop.cancel();
    if (done.valid()) done.wait();
  }
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  template <class T>
  T run(std::function<Awaitable<T>()> body) {
    // T has to be named by the caller, since it cannot be deduced from a lambda. A coroutine
    // lambda keeps its captures in the lambda object, and `body` holds that object until the
    // result is back.
    return taluvo::testing::run(runtime, [&] { return body(); });
  }

  Runtime runtime{3};
  CancellationToken stop;
  std::uint16_t port = 0;
  std::future<std::expected<void, net::ServerError>> done;
  // Guards the three recorded fields below.
  std::mutex mutex;
  std::set<std::uint16_t> client_ports;
  std::string ws_query;
  // A code of 0 means no close has been recorded yet; the close test polls for that.
  std::pair<std::uint16_t, std::string> ws_close;
};

// The requests run one after another, so each can reuse the connection the previous one gave back.
// One port on the server side and one idle connection on the client side show that it did.
TEST_F(OurServer, KeepAliveRequestsShareOneConnection) {
  net::HttpClient client;
  auto bodies = run<std::vector<std::string>>([&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) {
      auto r = co_await client.fetch(net::HttpRequest("GET", url("/hello")), 100);
      // An error's text takes the place of the body, so a failed request shows up in the
      // comparison below.
      out.push_back(r ? r->body : r.error().to_string());
    }
    co_return out;
  });
  EXPECT_EQ(bodies, std::vector<std::string>(5, "hi"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(client_ports.size(), 1u);
  EXPECT_EQ(client.idle_connections(), 1u);
}

TEST_F(OurServer, StreamsARequestBodyInAndTheResponseBodyOut) {
  net::HttpClient client;
  auto result = run<std::string>([&]() -> Awaitable<std::string> {
    std::vector<std::string> pieces{"one", "two", "three"};
    std::size_t next = 0;
    net::HttpRequest req("POST", url("/echo"));
    // The result has two layers: the expected carries a failure, and an empty optional inside it
    // ends the body. The captured locals sit in the enclosing coroutine's frame, which lasts
    // through the send and the reads.
    req.body_producer =
        [&]() -> Awaitable<std::expected<std::optional<std::string>, net::ClientError>> {
      if (next == pieces.size()) co_return std::optional<std::string>{};
      co_return std::optional<std::string>(pieces[next++]);
    };
    auto r = co_await client.send(std::move(req));
    if (!r) co_return r.error().to_string();
    if (!r->head().chunked) co_return "response not chunked";
    std::string all;
    for (;;) {
      // Three outcomes: an error, an empty optional at the end of the body, or a piece to append.
      auto c = co_await r->read_chunk();
      if (!c) co_return c.error().to_string();
      if (!*c) break;
      all += **c;
    }
    co_return all;
  });
  // However the server split the body, every byte comes back in order.
  std::string stripped;
  for (char c : result)
    if (c != '<' && c != '>') stripped += c;
  EXPECT_EQ(stripped, "onetwothree") << result;
}

TEST_F(OurServer, WebSocketUpgradeEchoAndClose) {
  auto outcome = run<std::vector<std::string>>([&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ws = co_await net::WebSocketClient::connect(url("/ws?token=a+b%26c", "ws"));
    if (!ws) co_return std::vector<std::string>{ws.error().to_string()};
    co_await ws->send_text("ping me");
    auto m = co_await ws->receive();
    out.push_back(m ? m->data : m.error().to_string());
    co_await ws->send_text("close-me");
    // The server's close surfaces as a failed receive carrying code and reason. An error without a
    // code would print as 0.
    auto end = co_await ws->receive();
    out.push_back(end ? "message"
                      : std::to_string(end.error().close_code.value_or(0)) + " " +
                            end.error().close_reason);
    co_return out;
  });
  EXPECT_EQ(outcome, (std::vector<std::string>{"echo:ping me", "4003 server bye"}));
  std::lock_guard lock(mutex);
  // The query reaches the handler undecoded: the plus sign and %26 are still as the client wrote
  // them.
  EXPECT_EQ(ws_query, "token=a+b%26c");
}

TEST_F(OurServer, WebSocketClientCloseReachesTheServer) {
  auto closed = run<std::string>([&]() -> Awaitable<std::string> {
    auto ws = co_await net::WebSocketClient::connect(url("/ws", "ws"));
    if (!ws) co_return ws.error().to_string();
    auto r = co_await ws->close(4000, "finished");
    co_return r ? "ok" : r.error().to_string();
  });
  EXPECT_EQ(closed, "ok");
  // The client's close can return before the handler has stored the code, so this polls for about
  // a second (100 times 10 ms), dropping the lock before each sleep so the handler can take it.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mutex);
      if (ws_close.first != 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(ws_close, std::make_pair(std::uint16_t{4000}, std::string("finished")));
}

}  // namespace

namespace {

// A masked client text frame, as a proxy would relay it unchanged.
std::string masked_text_frame(std::string_view payload) {
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string f;
  // FIN bit plus the text opcode: a whole message in one frame.
  f += static_cast<char>(0x81);
  // The top bit marks the frame as masked and the low seven bits hold the length, so "ping me"
  // gives 0x87. This form holds for payloads up to 125 bytes; 126 and 127 announce a longer length
  // field.
  f += static_cast<char>(0x80 | payload.size());
  for (unsigned char m : mask) f += static_cast<char>(m);
  // The four mask bytes repeat: 'p' (0x70) becomes 0x61 with the first, and the fifth character
  // uses the first again.
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

TEST_F(OurServer, UpgradedConnectionTunnelsBytesBothWays) {
  net::HttpClient client;
  auto got = run<std::string>([&]() -> Awaitable<std::string> {
    net::HttpRequest req("GET", url("/ws"));
    // The client sends this as an ordinary request, so the handshake headers are spelled out here.
    req.headers = {{"Connection", "Upgrade"},
                   {"Upgrade", "websocket"},
                   {"Sec-WebSocket-Version", "13"},
                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto r = co_await client.send(std::move(req));
    if (!r) co_return r.error().to_string();
    if (r->status() != 101) co_return "status " + std::to_string(r->status());
    auto tunnel = r->take_upgraded();
    if (!tunnel) co_return tunnel.error().to_string();
    auto w = co_await tunnel->write(masked_text_frame("ping me"));
    if (!w) co_return w.error().to_string();
    std::string frame;
    // Server frames are unmasked, so for short payloads the second byte is the length itself.
    // "echo:ping me" has 12 bytes, so the loop runs until 14 have arrived. The size test comes
    // first so that frame[1] is not read too early.
    while (frame.size() < 2 || frame.size() < 2 + static_cast<std::size_t>(frame[1])) {
      auto piece = co_await tunnel->read_some();
      if (!piece) co_return piece.error().to_string();
      if (!*piece) co_return "eof after " + std::to_string(frame.size()) + " bytes";
      frame += **piece;
    }
    co_return frame.substr(2);
  });
  EXPECT_EQ(got, "echo:ping me");
  // An upgraded connection no longer speaks HTTP and does not go back to the pool.
  EXPECT_EQ(client.idle_connections(), 0u);
}

}  // namespace
