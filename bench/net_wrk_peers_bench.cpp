// The HTTP servers that bench/net_wrk.sh loads with wrk: ours (router + server) and a bare
// Beast server written after Beast's coroutine server example, both answering GET /json with
// the same bytes. Usage: net_wrk_peers_bench ours|beast <threads>. Prints "listening on <port>"
// and serves until killed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/net/server.hpp"

namespace {

constexpr std::string_view body = R"({"hello":"world"})";

int run_ours(int threads) {
  namespace net = taluvo::net;
  taluvo::base::Runtime rt(static_cast<std::size_t>(threads));
  rt.start();
  net::Router r;
  r.route("/json", net::MethodRouter().get([](net::Request&) -> net::Awaitable<net::Response> {
    co_return net::Response::json(200, std::string(body));
  }));
  auto listener = net::Listener::bind_loopback(rt.executor(), 0);
  if (!listener) {
    std::cerr << listener.error().to_string() << "\n";
    return 1;
  }
  std::cout << "listening on " << listener->port() << std::endl;
  taluvo::base::CancellationToken never;
  boost::asio::co_spawn(rt.context(), net::serve(std::move(*listener), r, never),
                        boost::asio::detached);
  rt.join();
  return 0;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

asio::awaitable<void> beast_session(beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      stream.expires_after(std::chrono::seconds(30));
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, asio::use_awaitable);
      http::response<http::string_body> res{http::status::ok, req.version()};
      if (req.target() != "/json") res.result(http::status::not_found);
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = std::string(body);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!res.keep_alive()) break;
    }
  } catch (const boost::system::system_error&) {
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> beast_listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                 asio::use_awaitable);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, beast_session(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

int run_beast(int threads) {
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, beast_listen(acceptor), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: net_wrk_peers_bench ours|beast [threads]\n";
    return 2;
  }
  int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  std::string_view mode = argv[1];
  if (mode == "ours") return run_ours(threads);
  if (mode == "beast") return run_beast(threads);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
