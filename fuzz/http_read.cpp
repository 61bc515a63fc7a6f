// The HTTP/1.1 server's request head and chunked-body reader, on whatever a local client
// sends: each connection gets an HTTP answer or is closed, the server keeps serving, and
// a handler reading the body sees a bounded number of bytes.
//
// The server runs on a thread of its own for the whole process; every input is written on a
// fresh loopback connection whose sending side is then shut.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>

#include "check.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/net/server.hpp"

namespace net = taluvo::net;
namespace base = taluvo::base;
using taluvo::fuzz::check;

namespace {

constexpr std::size_t kBodyLimit = 1 << 20;

net::Awaitable<net::Response> echo_length(net::Request& request) {
  std::size_t total = 0;
  while (true) {
    auto piece = co_await request.body.next_chunk();
    if (!piece) co_return net::Response::text(400, "body error");
    if (!*piece) break;
    total += (*piece)->size();
    check(total <= kBodyLimit, "the body reader gave more than was sent");
  }
  co_return net::Response::text(200, std::to_string(total));
}

class Server {
 public:
  Server() : runtime_(1) {
    auto listener = net::Listener::bind_loopback(runtime_.executor(), 0);
    check(listener.has_value(), "cannot listen on loopback");
    port_ = listener->port();
    net::ServerOptions options;
    options.header_timeout = std::chrono::seconds(2);
    options.idle_timeout = std::chrono::seconds(2);
    options.io_timeout = std::chrono::seconds(2);
    options.shutdown_grace = std::chrono::milliseconds(100);
    runtime_.spawn(serve_until_stopped(std::move(*listener), options));
    runtime_.start();
  }
  ~Server() {
    stop_.cancel();
    runtime_.stop();
    runtime_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  net::Awaitable<void> serve_until_stopped(net::Listener listener, net::ServerOptions options) {
    auto served =
        co_await net::serve(std::move(listener), net::Handler(echo_length), stop_, options);
    (void)served;
  }
  base::Runtime runtime_;
  base::CancellationToken stop_;
  std::uint16_t port_ = 0;
};

// Sends `bytes`, shuts the sending side and reads the answer until the server closes.
std::string exchange(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
        "the server stopped accepting connections");
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early (a bad head); that is an answer too
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      check(errno != EAGAIN && errno != EWOULDBLOCK, "the server neither answered nor closed");
      break;  // reset by the server
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  const std::string answer =
      exchange(server.port(), std::string_view(reinterpret_cast<const char*>(data), size));
  // A request in HTTP/1.0 is answered in HTTP/1.0.
  check(answer.empty() || answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "),
        "an answer that is not HTTP");
  return 0;
}
