// A small server of ours for the interop tests: real clients (curl, the npm `ws` package) talk
// to it. Usage: net_test_server <static folder>. Prints "listening on <port>" once bound and
// stops gracefully on SIGTERM or SIGINT.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <future>
#include <iostream>
#include <thread>

#include "taluvo/base/async.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/net/sse.hpp"
#include "taluvo/net/static_files.hpp"
#include "taluvo/net/websocket.hpp"

namespace base = taluvo::base;
namespace net = taluvo::net;
using namespace std::chrono_literals;
using net::Awaitable;
using net::Request;
using net::Response;

namespace {

// Sends each text or binary message back in its own kind, except for two text commands, "close-me"
// and "ping-me". It ends when receive() gives nothing, when a close message comes, or when an echo
// cannot be sent.
Awaitable<void> echo(net::WebSocket ws) {
  ws.on_pong([ws](std::string_view payload) mutable {
    // Answered from the connection's executor: report it as a text message.
    auto text = "pong:" + std::string(payload);
    // The pong handler is a plain function and cannot await, so the send runs as a coroutine of
    // its own. The socket handle and the text are passed as parameters, which the coroutine's
    // frame keeps after the handler has returned.
    boost::asio::co_spawn(
        ws.executor(),
        [](net::WebSocket w, std::string t) -> Awaitable<void> {
          co_await w.send_text(std::move(t));
        }(ws, std::move(text)),
        boost::asio::detached);
  });
  for (;;) {
    auto msg = co_await ws.receive();
    if (!msg || msg->kind == net::WsMessage::Kind::close) co_return;
    if (msg->kind == net::WsMessage::Kind::binary) {
      if (!co_await ws.send_binary(std::move(msg->data))) co_return;
      continue;
    }
    if (msg->data == "close-me") {
      // Does not leave the loop: the next receive() brings the end of the connection.
      co_await ws.close(4000, "bye");
    } else if (msg->data == "ping-me") {
      // A client answers a ping with a pong of the same payload, so the handler above then sends
      // the text "pong:hi".
      co_await ws.ping("hi");
    } else if (!co_await ws.send_text(std::move(msg->data))) {
      co_return;
    }
  }
}

// Builds one route for each feature the clients probe. The limits are small on purpose of the
// routes: 64 bytes for /echo, 1 MiB for /count and 1024 bytes for a message on /ws, so a script
// can cross them cheaply.
net::Router build(const std::string& folder) {
  net::Router r;
  r.route("/json", net::MethodRouter().get([](Request&) -> Awaitable<Response> {
    co_return Response::json(200, R"({"ok":true,"n":1})");
  }));
  r.route("/echo", net::MethodRouter()
                       .post([](Request& req) -> Awaitable<Response> {
                         auto text = co_await net::read_text(req);
                         // The error of a failed read is itself the response to send, so it is
                         // returned as it is.
                         if (!text) co_return std::move(text.error());
                         co_return Response::text(200, *text);
                       })
                       .body_limit(64));
  r.route("/count", net::MethodRouter()
                        .post([](Request& req) -> Awaitable<Response> {
                          auto body = co_await net::read_body(req);
                          if (!body) co_return std::move(body.error());
                          // Answers with the number of bytes read, not the bytes: a body of 1000
                          // bytes gives "1000".
                          co_return Response::text(200, std::to_string(body->size()));
                        })
                        .body_limit(1024 * 1024));
  r.route("/sse", net::MethodRouter().get([](Request&) -> Awaitable<Response> {
    // Made anew for each request, so every client starts at event 1. It is shared with the
    // generator below, which is still called after this handler has returned.
    auto n = std::make_shared<int>(0);
    net::SseOptions o;
    o.keep_alive = 100ms;
    co_return net::sse_response(
        [n]() -> Awaitable<std::optional<net::SseEvent>> {
          // The count goes 0, 1, 2, 3: the calls at 0 to 2 give events 1, 2 and 3, and the call at
          // 3 ends the stream. The pause falls between events 1 and 2, and its 250 ms outlast the
          // 100 ms keep-alive interval.
          if (*n == 3) co_return std::nullopt;
          if (*n == 1) co_await base::sleep(250ms);  // long enough for a keep-alive comment
          ++*n;
          // The line break inside the data makes the writer split it over two data lines, which
          // the client has to join again.
          co_return net::SseEvent{.data = "event " + std::to_string(*n) + "\nsecond line",
                                  .event = "tick",
                                  .id = std::to_string(*n)};
        },
        o);
  }));
  r.route("/ws", net::MethodRouter().get([](Request& req) -> Awaitable<Response> {
    co_return net::upgrade(req, echo, {.max_message_bytes = 1024});
  }));
  r.nest_service("/static", net::static_files(folder, {.spa_fallback = "index.html"}));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: net_test_server <static folder>\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask

  base::Runtime rt(2);
  rt.start();
  // Port 0 lets the system pick a free port, so the real one is known only after the bind and has
  // to be printed.
  auto listener = net::Listener::bind_loopback(rt.executor(), 0);
  if (!listener) {
    std::cerr << listener.error().to_string() << "\n";
    return 1;
  }
  // std::endl also flushes; on a pipe the line would otherwise stay in the buffer while the script
  // waits for it.
  std::cout << "listening on " << listener->port() << std::endl;
  base::CancellationToken stop;
  std::promise<void> done;
  // The callback fulfils the promise however serve ends, with a result or an exception. It refers
  // to `done` on main's stack, so main must not return before the wait below is over.
  boost::asio::co_spawn(rt.context(), net::serve(std::move(*listener), build(argv[1]), stop),
                        [&](std::exception_ptr, auto) { done.set_value(); });
  int sig = 0;
  sigwait(&set, &sig);
  // The order matters: cancelling asks serve to end, and the wait lets it finish before the
  // runtime is destroyed.
  stop.cancel();
  done.get_future().wait();
  return 0;
}
