// Memory of idle WebSocket connections: ours (router, upgrade, a handler waiting in receive())
// against a bare Beast echo server written after Beast's coroutine example, each in a fresh
// child process so that neither inherits the other's heap. The parent opens N connections to
// the child with plain blocking sockets, completes each handshake and measures the child's
// resident set growth once they are all idle; it prints both sides and the ratio last.
//
// Usage: net_ws_idle_bench [connections = 10000]
//        net_ws_idle_bench ours|beast   (one side: prints its port and serves until killed)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/net/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

long resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// One client: connect, send the upgrade request, read the 101 head. The socket stays open.
int open_client(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  static constexpr std::string_view req =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) die("write");
  std::string head;
  char buf[512];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) die("read handshake");
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    std::fprintf(stderr, "handshake refused: %s\n", head.c_str());
    std::exit(1);
  }
  return fd;
}

// Serves until killed after printing its port.
[[noreturn]] void serve_forever(std::uint16_t port) {
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  for (;;) ::pause();
}

[[noreturn]] void run_ours() {
  namespace net = taluvo::net;
  taluvo::base::Runtime rt(1);
  rt.start();
  net::Router r;
  r.route("/ws", net::MethodRouter().get([](net::Request& req) -> net::Awaitable<net::Response> {
    co_return net::upgrade(req, [](net::WebSocket socket) -> net::Awaitable<void> {
      for (;;) {
        auto m = co_await socket.receive();
        if (!m || m->kind == net::WsMessage::Kind::close) co_return;
        if (!co_await socket.send_text(std::move(m->data))) co_return;
      }
    });
  }));
  auto listener = net::Listener::bind_loopback(rt.executor(), 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().to_string().c_str());
    std::exit(1);
  }
  auto port = listener->port();
  taluvo::base::CancellationToken stop;
  asio::co_spawn(rt.context(), net::serve(std::move(*listener), r, stop), asio::detached);
  serve_forever(port);
}

asio::awaitable<void> beast_echo(tcp::socket socket) {
  ws::stream<beast::tcp_stream> s(std::move(socket));
  try {
    s.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    co_await s.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      co_await s.async_read(buffer, asio::use_awaitable);
      s.text(s.got_text());
      co_await s.async_write(buffer.data(), asio::use_awaitable);
      buffer.consume(buffer.size());
    }
  } catch (const boost::system::system_error&) {
  }
}

asio::awaitable<void> beast_listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                 asio::use_awaitable);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, beast_echo(std::move(socket)), asio::detached);
  }
}

[[noreturn]] void run_beast() {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  asio::co_spawn(io, beast_listen(acceptor), asio::detached);
  std::thread t([&io] { io.run(); });
  serve_forever(port);
}

// Starts one side in a child process, opens n connections to it after a warm-up one and
// returns the child's resident growth per connection.
double measure(const char* self, const char* mode, int n) {
  int out[2];
  if (::pipe(out) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(self, self, mode, static_cast<char*>(nullptr));
    die("exec");
  }
  ::close(out[1]);
  char buf[32] = {};
  if (::read(out[0], buf, sizeof buf - 1) <= 0) die("read port");
  ::close(out[0]);
  auto port = static_cast<std::uint16_t>(std::atoi(buf));
  std::vector<int> fds;
  fds.push_back(open_client(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto before = resident_bytes(pid);
  for (int i = 0; i < n; ++i) fds.push_back(open_client(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto after = resident_bytes(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (int fd : fds) ::close(fd);
  return static_cast<double>(after - before) / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (argc == 2 && std::string_view(argv[1]) == "ours") run_ours();
  if (argc == 2 && std::string_view(argv[1]) == "beast") run_beast();
  // The clients' descriptors live here, the servers' in the children.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (static_cast<rlim_t>(n + 64) > nofile.rlim_cur) {
    std::fprintf(stderr, "needs %d descriptors, the limit is %llu\n", n + 64,
                 static_cast<unsigned long long>(nofile.rlim_cur));
    return 1;
  }
  // Medians of three children per side, the sides taking turns.
  std::vector<double> ours, beast;
  for (int round = 0; round < 3; ++round) {
    ours.push_back(measure(argv[0], "ours", n));
    beast.push_back(measure(argv[0], "beast", n));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(beast.begin(), beast.end());
  std::printf("idle WebSocket connections: %d, resident bytes per connection (median of 3)\n", n);
  std::printf("ours       %8.0f (%.2f KiB)\n", ours[1], ours[1] / 1024);
  std::printf("bare Beast %8.0f (%.2f KiB)\n", beast[1], beast[1] / 1024);
  std::printf("memory per idle connection, ours/bare-Beast: %.2f (lower is better)\n",
              ours[1] / beast[1]);
  return 0;
}
