#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>

#include "server_test_support.hpp"
#include "taluvo/net/websocket.hpp"

namespace net = taluvo::net;
using namespace std::chrono_literals;
using net::Awaitable;
using net::Request;
using net::Response;
using net::testing::RawClient;
using net::testing::TestServer;

namespace {

constexpr std::size_t sends = 6;

const std::string handshake =
    "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// A client that stops reading must cost a bounded queue and a bounded wait, not memory and a
// stuck task: sends beyond the queue fail at once, the blocked one times out and closes.
TEST(WebSocketServer, StalledReaderHitsQueueBoundAndSendTimeout) {
  auto results = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto all_done = std::make_shared<std::promise<void>>();
  net::Router r;
  r.route("/ws", net::MethodRouter().get([=](Request& req) -> Awaitable<Response> {
    net::WebSocketOptions opt;
    opt.max_queued_sends = 2;
    opt.send_timeout = 500ms;
    co_return net::upgrade(
        req,
        [=](net::WebSocket ws) -> Awaitable<void> {
          for (std::size_t i = 0; i < sends; ++i) {
            // Parameters, not captures: the lambda is gone before the coroutine runs.
            boost::asio::co_spawn(
                ws.executor(),
                [](net::WebSocket w, std::shared_ptr<std::vector<std::string>> out,
                   std::shared_ptr<std::mutex> m,
                   std::shared_ptr<std::promise<void>> done) -> Awaitable<void> {
                  auto sent = co_await w.send_binary(std::string(32 * 1024 * 1024, 'x'));
                  std::lock_guard g(*m);
                  out->push_back(sent ? "sent" : sent.error().to_string());
                  if (out->size() == sends) done->set_value();
                }(ws, results, mutex, all_done),
                boost::asio::detached);
          }
          // Keeps the connection open while the sends run.
          co_await ws.receive();
        },
        opt);
  }));
  TestServer s(r);
  RawClient c(s.port());
  c.send(handshake);
  auto head = c.read_response();
  ASSERT_EQ(head.status, 101);
  EXPECT_EQ(head.headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Never read: the first 32 MiB message can't leave the socket buffers.
  ASSERT_EQ(all_done->get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard g(*mutex);
  EXPECT_EQ(std::count(results->begin(), results->end(), "send queue full"), sends - 3);
  EXPECT_EQ(std::count(results->begin(), results->end(), "sent"), 0);
  EXPECT_GE(std::count(results->begin(), results->end(), "send timed out"), 1);
}

// How a batch goes out: each text its own message through send_texts, or framed ahead through
// send_frames, each text split into three pieces; or each as a binary message of its own, one
// send_binary after another.
enum class Batching { texts, frames, binary };

Awaitable<bool> send_batch(net::WebSocket& ws, const std::vector<std::string>& batch,
                           Batching how) {
  if (how == Batching::texts) {
    auto sent = co_await ws.send_texts(batch);
    co_return sent.has_value();
  }
  if (how == Batching::binary) {
    for (const auto& b : batch)
      if (!co_await ws.send_binary(b)) co_return false;
    co_return true;
  }
  net::WsTextFrames frames;
  for (std::string_view t : batch)
    frames.add(t.substr(0, t.size() / 3), t.substr(t.size() / 3, t.size() / 3),
               t.substr(2 * (t.size() / 3)));
  auto sent = co_await ws.send_frames(std::move(frames));
  co_return sent.has_value();
}

// Answers "go" with `rounds` batches, then "end" and "after" apart with an empty batch between
// them, then a close; reads on beside the sends, so the client's pings and close are answered
// meanwhile.
net::Router batch_server(const std::vector<std::string>& batch, int rounds, Batching how) {
  net::Router r;
  r.route(
      "/ws", net::MethodRouter().get([&batch, rounds, how](Request& req) -> Awaitable<Response> {
        co_return net::upgrade(req, [&batch, rounds, how](net::WebSocket ws) -> Awaitable<void> {
          (void)co_await ws.receive();  // "go"
          boost::asio::co_spawn(
              ws.executor(),
              [](net::WebSocket w) -> Awaitable<void> {
                while (co_await w.receive()) {
                }
              }(ws),
              boost::asio::detached);
          for (int i = 0; i < rounds; ++i)
            if (!co_await send_batch(ws, batch, how)) co_return;
          (void)co_await ws.send_text("end");
          (void)co_await send_batch(ws, {}, how);
          (void)co_await ws.send_text("after");
          (void)co_await ws.close(1000, "done");
        });
      }));
  return r;
}

using ClientWs = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

void open_client(ClientWs& c, std::uint16_t port) {
  c.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  c.handshake("127.0.0.1", "/ws");
}

const std::vector<std::string> kBatch = {
    "a", std::string(70 * 1024, 'b'), "",
    "c", std::string(40 * 1024, 'd'), std::string(40 * 1024, 'e'),
    "f"};

class BatchedSends : public ::testing::TestWithParam<Batching> {};

// Texts sent together arrive each as its own whole message, in order, whatever their sizes
// (every length form of a frame head) against what is gathered into one write; the pongs the
// server answers meanwhile come between messages, not inside one, and sends afterwards still
// go out.
TEST_P(BatchedSends, ArriveWholeAndInOrder) {
  const auto& batch = kBatch;
  constexpr int rounds = 50;
  auto r = batch_server(batch, rounds, GetParam());
  TestServer s(r);
  boost::asio::io_context io;
  ClientWs c(io);
  open_client(c, s.port());
  int pongs = 0;
  c.control_callback([&](boost::beast::websocket::frame_type kind, auto) {
    if (kind == boost::beast::websocket::frame_type::pong) ++pongs;
  });
  c.write(boost::asio::buffer(std::string("go")));
  std::vector<std::string> got;
  for (;;) {
    if (got.size() % 5 == 0) c.ping({});
    boost::beast::flat_buffer buf;
    c.read(buf);
    got.push_back(boost::beast::buffers_to_string(buf.data()));
    if (got.back() == "end") {
      EXPECT_TRUE(c.got_text());
      break;
    }
    EXPECT_EQ(c.got_text(), GetParam() != Batching::binary) << "message " << got.size() - 1;
  }
  boost::beast::flat_buffer buf;
  c.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "after");
  boost::beast::error_code ec;
  c.read(buf, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed);
  ASSERT_EQ(got.size(), batch.size() * rounds + 1);
  for (std::size_t i = 0; i + 1 < got.size(); ++i)
    ASSERT_EQ(got[i], batch[i % batch.size()]) << "message " << i;
  EXPECT_GT(pongs, 0);
}

// A client closing in the middle of the sends gets the server's close reply, not a cut
// connection, wherever in a batch its close frame lands.
TEST_P(BatchedSends, ACloseDuringTheSendsIsAnswered) {
  TestServer s(batch_server(kBatch, 200, GetParam()));
  for (int skip : {0, 1, 3, 10}) {
    SCOPED_TRACE(skip);
    boost::asio::io_context io;
    ClientWs c(io);
    open_client(c, s.port());
    c.write(boost::asio::buffer(std::string("go")));
    for (int i = 0; i < skip; ++i) {
      boost::beast::flat_buffer buf;
      c.read(buf);
    }
    boost::beast::error_code ec;
    c.close(boost::beast::websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

INSTANTIATE_TEST_SUITE_P(WebSocketServer, BatchedSends,
                         ::testing::Values(Batching::texts, Batching::frames, Batching::binary),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case Batching::texts:
                               return "texts";
                             case Batching::frames:
                               return "frames";
                             case Batching::binary:
                               break;
                           }
                           return "binary";
                         });

}  // namespace
