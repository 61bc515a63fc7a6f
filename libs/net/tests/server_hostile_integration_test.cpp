// Clients that try to smuggle requests or make the server hold their bytes: each gets a
// bounded answer, and what the server keeps stays bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "server_test_support.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/net/sse.hpp"
#include "taluvo/net/websocket.hpp"
#include "taluvo/testing/run.hpp"

namespace net = taluvo::net;
namespace base = taluvo::base;
using namespace std::chrono_literals;
using net::Awaitable;
using net::Request;
using net::Response;
using net::testing::RawClient;
using net::testing::TestServer;

namespace {

// Peak resident memory of this process (server and client alike) in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

constexpr std::size_t kPushed = 128 * 1024 * 1024;
// Well below what was pushed, with room for a sanitizer's own bookkeeping.
constexpr std::size_t kAllowedGrowth = 32 * 1024 * 1024;

// Sends `total` bytes of `fill` (one small buffer reused, so the client costs no memory) until
// done or the server closes.
void push(RawClient& c, std::size_t total, char fill) {
  const std::string piece(64 * 1024, fill);
  for (std::size_t sent = 0; sent < total; sent += piece.size()) c.send(piece);
}

net::Router echo_router() {
  net::Router r;
  r.route("/echo", net::MethodRouter().post([](Request& req) -> Awaitable<Response> {
    auto body = co_await net::read_body(req);
    if (!body) co_return std::move(body.error());
    co_return Response::text(200, *body);
  }));
  r.route("/hello", net::MethodRouter().get([](Request&) -> Awaitable<Response> {
    co_return Response::text(200, "hello");
  }));
  return r;
}

// A coding after chunked (or none at all) leaves the body's end unknown: taking the body as
// empty would run the smuggled request behind it.
TEST(HostileClient, TransferCodingNotEndingInChunkedIsRefused) {
  TestServer s(echo_router());
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* coding : {"xchunked", "chunked, identity", "identity", "gzip"}) {
    RawClient c(s.port());
    c.send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
           "\r\n\r\n" + smuggled);
    auto r = c.read_response();
    EXPECT_EQ(r.status, 400) << coding;
    // Nothing more: the smuggled request is never answered, the connection ends.
    while (c.fill(c.buffered().size() + 1)) {
    }
    EXPECT_EQ(c.buffered(), "") << coding;
  }
}

// A chunk header that never ends (an endless extension) is cut off like an oversized head.
TEST(HostileClient, EndlessChunkExtensionIsBounded) {
  net::ServerOptions opt;
  opt.max_header_bytes = 4096;
  TestServer s(echo_router(), opt);
  const auto before = peak_resident_bytes();
  RawClient c(s.port(), 20s);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=");
  std::thread pusher([&] { push(c, kPushed, 'a'); });
  auto r = c.read_response();
  pusher.join();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to buffer the request body: chunk extensions over limit");
  EXPECT_FALSE(c.fill(c.buffered().size() + 1));  // closed
  EXPECT_LT(peak_resident_bytes() - before, kAllowedGrowth);
}

// While a streamed response is written the server still watches for the client leaving, but
// keeps only a bounded part of what the client sends meanwhile; having dropped the rest, it
// ends the connection after the response instead of reading a damaged next request.
TEST(HostileClient, InputDuringStreamedResponseIsBounded) {
  auto pushed = std::make_shared<std::atomic<bool>>(false);
  net::Router r;
  r.route("/events", net::MethodRouter().get([pushed](Request&) -> Awaitable<Response> {
    auto n = std::make_shared<int>(0);
    co_return net::sse_response([n, pushed]() -> Awaitable<std::optional<net::SseEvent>> {
      if (*n == 2) co_return std::nullopt;
      if (*n == 1)
        while (!*pushed) co_await base::sleep(5ms);
      ++*n;
      co_return net::SseEvent{.data = "e" + std::to_string(*n)};
    });
  }));
  TestServer s(r);
  const auto before = peak_resident_bytes();
  RawClient c(s.port(), 20s);
  c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_until("data: e1\n\n"));
  push(c, kPushed, 'x');  // completes only because the server keeps reading
  *pushed = true;
  ASSERT_TRUE(c.read_until("data: e2\n\n"));
  ASSERT_TRUE(c.read_until("0\r\n\r\n"));  // the final chunk
  // Then the end of the connection, no answer to the pushed bytes.
  while (c.fill(c.buffered().size() + 1)) {
  }
  EXPECT_EQ(c.buffered(), "");
  EXPECT_LT(peak_resident_bytes() - before, kAllowedGrowth);
}

// A pong callback holding a copy of the WebSocket must not keep the connection's state alive
// once the connection ends (the leak checker of the sanitizer run sees it too).
TEST(HostileClient, WebSocketCallbackCycleIsBrokenAtTheEnd) {
  // Written by the connection before it sets `ended`, read by the test after.
  auto watch = std::make_shared<std::weak_ptr<int>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  net::Router r;
  r.route("/ws", net::MethodRouter().get([watch, ended](Request& req) -> Awaitable<Response> {
    co_return net::upgrade(req, [watch, ended](net::WebSocket ws) -> Awaitable<void> {
      // Held only by the callback, beside its copy of the WebSocket.
      auto alive = std::make_shared<int>(0);
      *watch = alive;
      ws.on_pong([ws, alive](std::string_view) mutable { (void)ws.is_open(); });
      alive.reset();
      while (co_await ws.receive()) {
      }
      *ended = true;
    });
  }));
  TestServer s(r);
  {
    RawClient c(s.port());
    c.send(
        "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_EQ(c.read_response().status, 101);
  }  // the client leaves
  ASSERT_TRUE(taluvo::testing::eventually([&] { return ended->load(); }));
  EXPECT_TRUE(taluvo::testing::eventually([&] { return watch->expired(); }));
}

}  // namespace
