// The WebSocket client against a small synchronous Beast server running in the test.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/net/websocket_client.hpp"
#include "taluvo/testing/run.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using taluvo::net::ClientError;
using taluvo::net::ClientErrorKind;
using taluvo::net::WebSocketClient;
using taluvo::net::WebSocketConnectOptions;
using taluvo::net::WebSocketMessage;
using taluvo::net::WebSocketMessageKind;
using taluvo::testing::eventually;

using ServerWs = websocket::stream<tcp::socket>;

// Accepts one connection at a time and hands the upgraded stream to `script`. Requests whose
// target contains "refuse" are answered 403 instead.
class TestServer {
 public:
  explicit TestServer(std::function<void(ServerWs&)> script)
      : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    // The thread starts in the constructor body, when every member is initialised, including those
    // declared after thread_.
    thread_ = std::thread([this] {
      for (;;) {
        beast::error_code ec;
        tcp::socket sock(ctx_);
        acceptor_.accept(sock, ec);
        // The flag is looked at after accept returns, because the destructor wakes the blocked
        // accept with a connection of its own.
        if (ec || stopping_) return;
        try {
          beast::flat_buffer buf;
          http::request<http::string_body> req;
          http::read(sock, buf, req);
          {
            // Recorded before the refusal check, so refused requests are listed too. The test's
            // thread reads these through the locked getters.
            std::lock_guard lock(mutex_);
            targets_.push_back(std::string(req.target()));
            if (auto it = req.find("X-Extra"); it != req.end()) extra_ = std::string(it->value());
          }
          if (req.target().find("refuse") != beast::string_view::npos) {
            http::response<http::string_body> res(http::status::forbidden, 11);
            res.body() = "no";
            res.prepare_payload();
            http::write(sock, res);
            // Leaving the iteration destroys the socket, which closes the refused connection.
            continue;
          }
          ServerWs ws(std::move(sock));
          // The upgrade request has already been read off the socket, so accept is given the
          // parsed request instead of reading one itself.
          ws.accept(req);
          // The script runs on this thread, so the next connection is not accepted until it
          // returns or throws.
          script_(ws);
        } catch (const std::exception&) {
          // The client went away; the next test connection starts afresh.
        }
      }
    });
  }
  ~TestServer() {
    // The flag must be set before the connection below wakes accept, or the thread would take it
    // for a client. The join also waits for a running script, so a test whose script blocks has to
    // release it before the server is destroyed.
    stopping_ = true;
    beast::error_code ec;
    tcp::socket poke(ctx_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(std::string_view target) const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(target);
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::string extra() {
    std::lock_guard lock(mutex_);
    return extra_;
  }

 private:
  // Only synchronous calls use this context, so nobody runs it. It is declared first because the
  // acceptor is built on it and must be destroyed before it.
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::function<void(ServerWs&)> script_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Guards targets_ and extra_, which the server thread writes and the test reads.
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::string extra_;
};

// The shared runtime outlives every client of the test binary (pooled connections still belong
// to it when a test's client goes away) and runs on two threads, so strand mistakes show up.
template <class T>
T run(std::function<asio::awaitable<T>()> body) {
  // `body` keeps the lambda and its captures alive until the coroutine has delivered its result.
  return taluvo::testing::run(taluvo::testing::shared_runtime(), [&] { return body(); });
}

// Echoes every message with its kind; "close:<code>" makes the server close with that code.
void echo(ServerWs& ws) {
  // Besides the close command, the loop ends when read throws because the client closed or went
  // away; TestServer catches that.
  for (;;) {
    // A fresh buffer for each message, since read appends to what the buffer already holds.
    beast::flat_buffer buf;
    ws.read(buf);
    std::string text = beast::buffers_to_string(buf.data());
    // "close:4001" leaves "4001" after the six characters of the prefix.
    if (text.starts_with("close:")) {
      ws.close(websocket::close_reason(
          static_cast<websocket::close_code>(std::stoi(text.substr(6))), "server says bye"));
      return;
    }
    // The text or binary mode sticks to the stream, so it is set again for each reply.
    ws.text(ws.got_text());
    ws.write(buf.data());
  }
}

TEST(WebSocketClient, ExchangesTextAndBinaryMessagesAndReportsTheServersClose) {
  TestServer server(echo);
  struct Outcome {
    std::vector<std::string> received;
    std::optional<ClientError> end;
  };
  auto out = run<Outcome>([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    WebSocketConnectOptions opt;
    opt.headers = {{"X-Extra", "present"}};
    auto ws = co_await WebSocketClient::connect(server.url("/acp?token=a+b%26c"), opt);
    if (!ws) {
      o.end = ws.error();
      co_return o;
    }
    co_await ws->send_text("héllo");
    // The explicit length matters: built from the literal alone, the string would stop at the
    // leading zero byte and be empty.
    co_await ws->send_binary(std::string("\0\x01\xff", 3));
    for (int i = 0; i < 2; ++i) {
      auto m = co_await ws->receive();
      if (!m) break;
      o.received.push_back((m->kind == WebSocketMessageKind::Text ? "text:" : "binary:") + m->data);
    }
    // The server answers this with a close instead of an echo, so the receive that follows is
    // expected to fail and supply the error checked below.
    co_await ws->send_text("close:4001");
    auto last = co_await ws->receive();
    if (!last) o.end = last.error();
    co_return o;
  });
  // The binary entry is 10 bytes long: 7 for the prefix and 3 of payload.
  EXPECT_EQ(out.received,
            (std::vector<std::string>{"text:héllo", std::string("binary:\0\x01\xff", 10)}));
  ASSERT_TRUE(out.end);
  EXPECT_EQ(out.end->kind, ClientErrorKind::Closed) << out.end->to_string();
  EXPECT_EQ(out.end->close_code, 4001);
  EXPECT_EQ(out.end->close_reason, "server says bye");
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/acp?token=a+b%26c"}));
  EXPECT_EQ(server.extra(), "present");
}

TEST(WebSocketClient, ConcurrentSendsArriveWholeAndInOrderPerSender) {
  std::vector<std::string> got;
  std::mutex m;
  // The script uses `got` and `m` from the server thread. They are declared before the server, so
  // its destructor joins that thread before they go.
  TestServer server([&](ServerWs& ws) {
    for (int i = 0; i < 40; ++i) {
      beast::flat_buffer buf;
      ws.read(buf);
      // Taken after the read, so the lock is not held while waiting for the network.
      std::lock_guard lock(m);
      got.push_back(beast::buffers_to_string(buf.data()));
    }
    ws.close(websocket::close_code::normal);
  });
  auto end = run<std::optional<ClientError>>([&]() -> asio::awaitable<std::optional<ClientError>> {
    auto ws = co_await WebSocketClient::connect(server.url("/"));
    if (!ws) co_return ws.error();
    // Each sender awaits one send before starting the next, which fixes the order within a tag;
    // the two tags may interleave freely. Both coroutines use this lambda's capture, so it stays
    // in scope until they are done.
    auto sender = [&ws](char tag) -> asio::awaitable<void> {
      for (int i = 0; i < 20; ++i)
        co_await ws->send_text(std::string(1, tag) + std::to_string(i) + std::string(5000, tag));
    };
    // Waits for both senders, so all 40 messages are sent before the receive that meets the
    // server's close.
    co_await (sender('a') && sender('b'));
    auto r = co_await ws->receive();
    co_return r ? std::nullopt : std::optional<ClientError>(r.error());
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, ClientErrorKind::Closed);
  EXPECT_EQ(end->close_code, 1000);
  std::lock_guard lock(m);
  ASSERT_EQ(got.size(), 40u);
  // One counter per sender, because no order between the two is promised.
  int next_a = 0, next_b = 0;
  for (const auto& msg : got) {
    char tag = msg[0];
    int& next = tag == 'a' ? next_a : next_b;
    EXPECT_TRUE(msg.starts_with(std::string(1, tag) + std::to_string(next)));
    // The size backs up the prefix check: "a1" also starts "a12", but message 1 has 5002 bytes and
    // message 12 has 5003.
    EXPECT_EQ(msg.size(), 1 + std::to_string(next).size() + 5000);
    ++next;
  }
}

TEST(WebSocketClient, AnswersPingsAndSendsKeepAlivePings) {
  TestServer server([](ServerWs& ws) {
    int pongs = 0, pings = 0;
    // The callback runs inside ws.read on the server thread, so the plain counters need no lock.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
      if (kind == websocket::frame_type::ping) ++pings;
    });
    ws.ping("are you there");
    // The pong and the client's keep-alive pings arrive while waiting for its next message.
    beast::flat_buffer buf;
    ws.read(buf);
    ws.text(true);
    // The temporary string lives to the end of the full expression, and the synchronous write is
    // done by then.
    ws.write(asio::buffer("pongs=" + std::to_string(pongs) + " pings=" + std::to_string(pings)));
    // Holds the connection open until the client leaves, which makes the read throw and ends the
    // script.
    ws.read(buf);
  });
  auto report = run<std::string>([&]() -> asio::awaitable<std::string> {
    WebSocketConnectOptions opt;
    // The 700 ms wait below is longer than this whole timeout, so the connection lasts only
    // because pings and answers count as traffic.
    opt.keepalive_timeout = 200ms;
    auto ws = co_await WebSocketClient::connect(server.url("/"), opt);
    if (!ws) co_return ws.error().to_string();
    auto ask_later = [&]() -> asio::awaitable<void> {
      asio::steady_timer wait(co_await asio::this_coro::executor, 700ms);
      co_await wait.async_wait(asio::use_awaitable);
      co_await ws->send_text("report?");
    };
    // The receive is already pending during the wait. The second operand returns nothing, so the
    // combined result is just the receive's.
    auto m = co_await (ws->receive() && ask_later());
    co_return m ? m->data : m.error().to_string();
  });
  ASSERT_TRUE(report.starts_with("pongs=1 pings=")) << report;
  // For "pongs=1 pings=3", skipping the six characters of "pings=" leaves "3". How many pings fit
  // into the wait depends on timing, so just a lower bound is checked.
  EXPECT_GE(std::stoi(report.substr(report.find("pings=") + 6)), 1) << report;
}

// In virtual time: a ping after half the keep-alive without traffic, traffic pushing the
// deadline, and a peer that stops answering dropped once a whole keep-alive passes in silence.
TEST(WebSocketClient, KeepAliveOnTheClockDropsAPeerThatStopsAnswering) {
  std::atomic<int> pings{0};
  std::atomic<bool> release{false};
  TestServer server([&](ServerWs& ws) {
    // Beast calls this before it replies to a ping, so blocking here holds back the pong and all
    // further reading.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      // From the second ping on the peer is stuck: no pong goes out.
      if (++pings >= 2)
        while (!release) std::this_thread::sleep_for(5ms);
    });
    beast::flat_buffer buf;
    ws.read(buf);  // the first ping is answered while waiting for this message
    ws.text(true);
    ws.write(asio::buffer(std::string("ack")));
    beast::error_code ec;
    ws.read(buf, ec);
  });
  // This clock moves only when the test advances it, so the keep-alive deadlines do not depend on
  // how fast the test runs.
  auto clock = std::make_shared<taluvo::base::time::ManualClock>();
  const auto t0 = clock->steady_now();
  auto& rt = taluvo::testing::shared_runtime();
  auto ws = run<std::shared_ptr<WebSocketClient>>(
      [&]() -> asio::awaitable<std::shared_ptr<WebSocketClient>> {
        WebSocketConnectOptions opt;
        opt.keepalive_timeout = 10s;
        opt.clock = clock;
        auto c = co_await WebSocketClient::connect(server.url("/"), opt);
        // The client is shared between the test and the detached receive loop. A failed connect
        // yields a null pointer, which the assertion below catches.
        co_return c ? std::make_shared<WebSocketClient>(std::move(*c)) : nullptr;
      });
  ASSERT_TRUE(ws);
  std::mutex m;
  std::vector<std::string> got;
  // The coroutine takes parameters instead of captures: they are stored in its own frame, while
  // captures would stay behind in the lambda object. The mutex and the vector are references and
  // must outlive the loop, which ends with the first failed receive.
  auto receiving = [](std::shared_ptr<WebSocketClient> c, std::mutex& mu,
                      std::vector<std::string>& out) -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await c->receive();
      // Locked after the await and released before the next one, so the lock is not held across a
      // suspension.
      std::lock_guard lock(mu);
      out.push_back(r ? r->data : r.error().to_string());
      if (!r) co_return;
    }
  };
  asio::co_spawn(rt.context(), receiving(ws, m, got), asio::detached);
  auto received = [&] {
    std::lock_guard lock(m);
    return got;
  };
  // Waits until the earliest sleeper on the clock is due at the given offset from t0. The client
  // arms its timer on another thread, and advancing before that would race with it.
  auto sleeping_until = [&](std::chrono::seconds at) {
    return eventually([&] { return clock->next_deadline() == t0 + at; });
  };

  // Half of the 10 s keep-alive: the first ping is due at 5 s.
  ASSERT_TRUE(sleeping_until(5s));
  clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return pings == 1; }));
  // The peer's answer at 5 s is traffic: the deadline moves from 10 s to 15 s.
  auto sent = run<bool>(
      [&]() -> asio::awaitable<bool> { co_return (co_await ws->send_text("sync")).has_value(); });
  ASSERT_TRUE(sent);
  // The "ack" shows that the server got past the first ping and read the message, so there was
  // traffic at 5 s.
  ASSERT_TRUE(eventually([&] { return received().size() == 1; }));
  // Now at 10 s, five seconds after the last traffic, so the second ping goes out and the server
  // gets stuck on it.
  clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return pings == 2; }));
  ASSERT_TRUE(sleeping_until(15s));
  // At 14 s the silence has lasted 9 s, one short of the limit, so the client must still be open.
  // The next second completes the 10 s.
  clock->advance(4s);
  EXPECT_EQ(received(), (std::vector<std::string>{"ack"}));
  EXPECT_TRUE(ws->is_open());
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return received().size() == 2; }));
  EXPECT_EQ(received()[1], "no WebSocket traffic for 10000 ms");
  EXPECT_FALSE(ws->is_open());
  // The dropped client leaves no timer asleep on the clock.
  EXPECT_EQ(clock->sleepers(), 0u);
  // The server thread is still spinning in its callback; without this the server's destructor
  // would wait in join forever.
  release = true;
}

TEST(WebSocketClient, OversizedMessageFailsTheReceiveAndClosesWith1009) {
  // -1 stands for no close frame seen yet.
  std::atomic<int> close_code{-1};
  TestServer server([&](ServerWs& ws) {
    // Twice the limit the client sets below.
    ws.write(asio::buffer(std::string(2000, 'x')));
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    // The client drops the connection right after its close frame, so the server's reply may
    // fail; the received close reason is what counts.
    if (ws.reason().code != websocket::close_code::none) close_code = ws.reason().code;
  });
  auto err = run<std::optional<ClientError>>([&]() -> asio::awaitable<std::optional<ClientError>> {
    WebSocketConnectOptions opt;
    opt.max_message_bytes = 1000;
    auto ws = co_await WebSocketClient::connect(server.url("/"), opt);
    if (!ws) co_return ws.error();
    auto m = co_await ws->receive();
    co_return m ? std::nullopt : std::optional<ClientError>(m.error());
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ClientErrorKind::TooLarge) << err->to_string();
  // The server thread stores the code on its own time, possibly after the client's receive has
  // already failed, so the test polls for it.
  EXPECT_TRUE(taluvo::testing::eventually([&] { return close_code != -1; }));
  EXPECT_EQ(close_code, 1009);
}

TEST(WebSocketClient, ClientCloseCarriesCodeAndReason) {
  std::mutex m;
  std::optional<std::pair<int, std::string>> seen;
  TestServer server([&](ServerWs& ws) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    // This error means a close frame arrived. Any other way of losing the connection leaves `seen`
    // empty and fails the test.
    if (ec == websocket::error::closed) {
      std::lock_guard lock(m);
      seen.emplace(ws.reason().code, std::string(ws.reason().reason.c_str()));
    }
  });
  auto outcome = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ws = co_await WebSocketClient::connect(server.url("/"));
    if (!ws) co_return std::vector<std::string>{ws.error().to_string()};
    // 1005 is reserved and must not be sent in a close frame. The refusal is local and leaves the
    // connection usable: the close with 4000 after it succeeds.
    auto bad = co_await ws->close(1005);
    out.push_back(bad ? "ok" : bad.error().to_string());
    auto closed = co_await ws->close(4000, "done");
    out.push_back(closed ? "ok" : closed.error().to_string());
    out.push_back(ws->is_open() ? "open" : "shut");
    auto after = co_await ws->send_text("late");
    out.push_back(after ? "sent" : "refused");
    co_return out;
  });
  EXPECT_EQ(outcome,
            (std::vector<std::string>{"invalid close code 1005", "ok", "shut", "refused"}));
  // The lock is held only for one look, so the script can store its result between polls.
  auto recorded = [&] {
    std::lock_guard lock(m);
    return seen.has_value();
  };
  EXPECT_TRUE(taluvo::testing::eventually(recorded));
  // Taken after the polling, because `recorded` locks the same mutex and std::mutex is not
  // recursive.
  std::lock_guard lock(m);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, std::make_pair(4000, std::string("done")));
}

TEST(WebSocketClient, CloseWhileAReceiveIsPendingEndsTheReceive) {
  TestServer server(echo);
  auto outcome = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    auto ws = co_await WebSocketClient::connect(server.url("/"));
    if (!ws) co_return std::vector<std::string>{ws.error().to_string()};
    auto close_later = [&]() -> asio::awaitable<std::expected<void, ClientError>> {
      // Gives the receive time to be waiting before the close starts.
      asio::steady_timer wait(co_await asio::this_coro::executor, 50ms);
      co_await wait.async_wait(asio::use_awaitable);
      co_return co_await ws->close(4002, "bye");
    };
    // Both operands return expected values, so a failed receive is an ordinary result and not an
    // exception that would cancel the close. The pair comes back as a tuple in operand order.
    auto both = co_await (ws->receive() && close_later());
    auto& m = std::get<0>(both);
    auto& closed = std::get<1>(both);
    co_return std::vector<std::string>{closed ? "ok" : closed.error().to_string(),
                                       m ? "message" : m.error().to_string(),
                                       m ? "" : std::to_string(m.error().close_code.value_or(0))};
  });
  // A failed connect returns a single entry, so the size is checked before indexing.
  ASSERT_EQ(outcome.size(), 3u);
  EXPECT_EQ(outcome[0], "ok");
  EXPECT_TRUE(outcome[1].starts_with("WebSocket closed")) << outcome[1];
  EXPECT_EQ(outcome[2], "4002");
}

TEST(WebSocketClient, CancellationEndsAPendingReceive) {
  TestServer server([](ServerWs& ws) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);  // until the client goes away
  });
  taluvo::base::CancellationToken token;
  auto err = run<std::optional<ClientError>>([&]() -> asio::awaitable<std::optional<ClientError>> {
    WebSocketConnectOptions opt;
    // The option holds a plain pointer, so the token is declared outside the coroutine and
    // outlives the client.
    opt.cancel = &token;
    auto ws = co_await WebSocketClient::connect(server.url("/"), opt);
    if (!ws) co_return ws.error();
    // The coroutine is suspended in receive by the time this fires, so the cancellation comes from
    // a separate thread.
    std::thread([&token] {
      std::this_thread::sleep_for(100ms);
      token.cancel();
    }).detach();
    auto m = co_await ws->receive();
    co_return m ? std::nullopt : std::optional<ClientError>(m.error());
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ClientErrorKind::Cancelled) << err->to_string();
}

TEST(WebSocketClient, ConnectFailuresAreTyped) {
  TestServer server(echo);
  auto kinds = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // One URL for each stage of failure: a refused upgrade, a scheme rejected before any
    // connection is reported, and a TCP connect that fails. The last needs port 1 on loopback to
    // have no listener.
    for (const std::string& url : std::vector<std::string>{
             server.url("/refuse"), "wss://127.0.0.1:1/", "ws://127.0.0.1:1/"}) {
      auto ws = co_await WebSocketClient::connect(url);
      out.push_back(ws ? "connected" : ws.error().to_string());
    }
    co_return out;
  });
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], "WebSocket upgrade refused with HTTP 403");
  EXPECT_EQ(kinds[1], "unsupported URL scheme (expected ws://)");
  EXPECT_TRUE(kinds[2].starts_with("cannot connect to 127.0.0.1:1")) << kinds[2];
}

// Accepts TCP connections and never answers: a connect stays in the upgrade handshake.
class SilentServer {
 public:
  SilentServer() : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket sock(ctx_);
        beast::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stopping_) return;
        // Keeping the socket open matters: destroying it would close the connection, and the
        // client's handshake would fail instead of hanging.
        held_.push_back(std::move(sock));
      }
    });
  }
  ~SilentServer() {
    // Same shutdown as in TestServer: set the flag, wake the blocked accept with a connection,
    // then join.
    stopping_ = true;
    beast::error_code ec;
    tcp::socket poke(ctx_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Only the accept thread touches this until it is joined. It is declared after ctx_, so the
  // sockets are destroyed before their context.
  std::vector<tcp::socket> held_;
};

// Upgrades, then reads nothing until released: sends fill the socket buffers and block, a close
// waits for a reply that never comes.
void stall_until(std::atomic<bool>& release, ServerWs&) {
  while (!release) std::this_thread::sleep_for(5ms);
}

// The two ways an operation gets abandoned: through the with_timeout helper, or by losing a race
// under the || operator.
enum class CancelBy { Timeout, Race };

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // When the other side wins the race this timer is cancelled; as_tuple turns that into a returned
  // error code instead of an exception.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// True when `op` was abandoned by the deadline rather than finishing on its own.
template <class T>
asio::awaitable<bool> abandoned(asio::awaitable<T> op, CancelBy by) {
  if (by == CancelBy::Timeout) {
    auto r = co_await taluvo::base::with_timeout(std::move(op), 100ms);
    co_return !r.has_value();
  }
  // The || operator cancels the loser and gives a variant: index 0 when `op` finished, even with
  // an error as its value, and index 1 when the pause ended first.
  auto r = co_await (std::move(op) || pause(100ms));
  co_return r.index() == 1;
}

std::string describe(const std::expected<void, ClientError>& r) {
  return r ? "ok" : r.error().to_string();
}

// Each TEST_P below runs once per CancelBy value and passes it to `abandoned`.
class WebSocketCancel : public ::testing::TestWithParam<CancelBy> {};

TEST_P(WebSocketCancel, AbandonedConnectFailsCleanly) {
  SilentServer server;
  auto out = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> o;
    // An awaitable is lazy: the connect starts when `abandoned` awaits it, so the deadline covers
    // all of it.
    auto connecting = WebSocketClient::connect(server.url());
    o.push_back(co_await abandoned(std::move(connecting), GetParam()) ? "abandoned" : "finished");
    // The runtime stays healthy: another connect on the same executor still works to the end.
    auto again = WebSocketClient::connect(server.url());
    o.push_back(co_await abandoned(std::move(again), GetParam()) ? "abandoned" : "finished");
    co_return o;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"abandoned", "abandoned"}));
}

TEST_P(WebSocketCancel, AbandonedSendAndCloseLeaveTheClientShut) {
  // Declared before the server, whose thread keeps reading it until the destructor has joined.
  std::atomic<bool> release{false};
  TestServer server([&](ServerWs& ws) { stall_until(release, ws); });
  auto out = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> o;
    auto ws = co_await WebSocketClient::connect(server.url("/"));
    if (!ws) co_return std::vector<std::string>{ws.error().to_string()};
    // Far more than loopback buffers hold, so the write is still pending at the deadline.
    auto sending = ws->send_binary(std::string(64 * 1024 * 1024, 'x'));
    o.push_back(co_await abandoned(std::move(sending), GetParam()) ? "abandoned" : "finished");
    o.push_back(ws->is_open() ? "open" : "shut");
    // Once a send has been abandoned the client counts as cancelled: further sends and receives
    // fail, yet closing it again reports success.
    auto late = co_await ws->send_text("late");
    o.push_back(late ? "sent" : late.error().to_string());
    auto m = co_await ws->receive();
    o.push_back(m ? "message" : m.error().to_string());
    o.push_back(describe(co_await ws->close()));
    co_return o;
  });
  // Must happen before the server goes out of scope, since its destructor joins a thread that
  // loops until this flag is set.
  release = true;
  EXPECT_EQ(out, (std::vector<std::string>{"abandoned", "shut", "WebSocket cancelled",
                                           "WebSocket cancelled", "ok"}));
}

TEST_P(WebSocketCancel, AbandonedCloseLeavesTheClientShut) {
  std::atomic<bool> release{false};
  TestServer server([&](ServerWs& ws) { stall_until(release, ws); });
  auto out = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> o;
    auto ws = co_await WebSocketClient::connect(server.url("/"));
    if (!ws) co_return std::vector<std::string>{ws.error().to_string()};
    // The server does not read, so no close reply comes and the close is still waiting at the
    // deadline.
    auto closing = ws->close(4000, "bye");
    o.push_back(co_await abandoned(std::move(closing), GetParam()) ? "abandoned" : "finished");
    o.push_back(ws->is_open() ? "open" : "shut");
    auto late = co_await ws->send_text("late");
    o.push_back(late ? "sent" : late.error().to_string());
    o.push_back(describe(co_await ws->close()));
    co_return o;
  });
  release = true;
  EXPECT_EQ(out, (std::vector<std::string>{"abandoned", "shut", "WebSocket cancelled", "ok"}));
}

TEST_P(WebSocketCancel, AbandonedReceiveLeavesTheClientShut) {
  std::atomic<bool> release{false};
  TestServer server([&](ServerWs& ws) { stall_until(release, ws); });
  auto out = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> o;
    auto ws = co_await WebSocketClient::connect(server.url("/"));
    if (!ws) co_return std::vector<std::string>{ws.error().to_string()};
    // The server sends nothing after the upgrade, so the receive has nothing to finish it before
    // the deadline.
    auto receiving = ws->receive();
    o.push_back(co_await abandoned(std::move(receiving), GetParam()) ? "abandoned" : "finished");
    o.push_back(ws->is_open() ? "open" : "shut");
    auto late = co_await ws->send_text("late");
    o.push_back(late ? "sent" : late.error().to_string());
    o.push_back(describe(co_await ws->close()));
    co_return o;
  });
  // Lets the script return, so that the server's destructor can join its thread.
  release = true;
  EXPECT_EQ(out, (std::vector<std::string>{"abandoned", "shut", "WebSocket cancelled", "ok"}));
}

INSTANTIATE_TEST_SUITE_P(WebSocketClient, WebSocketCancel,
                         ::testing::Values(CancelBy::Timeout, CancelBy::Race),
                         [](const auto& param_info) {
                           // This becomes the last part of the test name, as in
                           // WebSocketClient/WebSocketCancel.AbandonedConnectFailsCleanly/Race.
                           return param_info.param == CancelBy::Timeout ? "WithTimeout" : "Race";
                         });

}  // namespace
