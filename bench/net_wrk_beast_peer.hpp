#pragma once

// The bare Beast server the wrk benchmarks measure against, written after Beast's coroutine
// server example: one strand per connection, one io_context run by `threads` threads. What it
// answers is the benchmark's business (`respond` fills the response for each request).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

namespace bench_peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Respond = std::function<void(const http::request<http::string_body>&,
                                   http::response<http::string_body>&)>;

inline asio::awaitable<void> beast_session(beast::tcp_stream stream, const Respond& respond) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      stream.expires_after(std::chrono::seconds(30));
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, asio::use_awaitable);
      http::response<http::string_body> res{http::status::ok, req.version()};
      respond(req, res);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!res.keep_alive()) break;
    }
  } catch (const boost::system::system_error&) {
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

inline asio::awaitable<void> beast_listen(tcp::acceptor& acceptor, const Respond& respond) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                 asio::use_awaitable);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, beast_session(beast::tcp_stream(std::move(socket)), respond),
                   asio::detached);
  }
}

// Prints "listening on <port>" and serves until the process is killed.
inline int run_beast(int threads, Respond respond) {
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, beast_listen(acceptor, respond), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace bench_peer
