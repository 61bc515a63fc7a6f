// The HTTP servers that bench/net_wrk.sh loads with wrk: ours (router + server) and the bare
// Beast peer, both answering GET /json with the same bytes.
// Usage: net_wrk_peers_bench ours|beast <threads>. Prints "listening on <port>" and serves until
// killed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "net_wrk_beast_peer.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/net/server.hpp"

namespace {

// Both servers copy their response body from this one literal, so the payloads cannot drift apart.
constexpr std::string_view body = R"({"hello":"world"})";

int run_ours(int threads) {
  namespace net = taluvo::net;
  taluvo::base::Runtime rt(static_cast<std::size_t>(threads));
  rt.start();
  net::Router r;
  r.route("/json", net::MethodRouter().get([](net::Request&) -> net::Awaitable<net::Response> {
    co_return net::Response::json(200, std::string(body));
  }));
  // Port 0 lets the kernel pick a free port, so the real number has to be read back for the line
  // printed below.
  auto listener = net::Listener::bind_loopback(rt.executor(), 0);
  if (!listener) {
    std::cerr << listener.error().to_string() << "\n";
    return 1;
  }
  // This must come before the listener is moved into serve; endl flushes, so a script reading a
  // pipe gets the port at once.
  std::cout << "listening on " << listener->port() << std::endl;
  // Nothing here cancels this token, so serving ends only with the process.
  taluvo::base::CancellationToken never;
  boost::asio::co_spawn(rt.context(), net::serve(std::move(*listener), r, never),
                        boost::asio::detached);
  rt.join();
  return 0;
}

int run_beast(int threads) {
  namespace http = bench_peer::http;
  return bench_peer::run_beast(threads, [](const http::request<http::string_body>& req,
                                           http::response<http::string_body>& res) {
    // beast_session starts each response at 200, so only a mismatch changes it. The target
    // includes any query: "/json?a=1" gets 404, still with the JSON body.
    if (req.target() != "/json") res.result(http::status::not_found);
    res.set(http::field::content_type, "application/json");
    // No content length is set here because beast_session calls prepare_payload after this
    // callback.
    res.body() = std::string(body);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: net_wrk_peers_bench ours|beast [threads]\n";
    return 2;
  }
  // atoi yields 0 for text that is not a number.
  int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  std::string_view mode = argv[1];
  if (mode == "ours") return run_ours(threads);
  if (mode == "beast") return run_beast(threads);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
