// SSE fan-out: one stream published at M events/s to N subscribers. "ours" is the server with a
// `/events` route answering sse_response() fed from a broadcast channel; "raw" is the peer, a
// bare loop that writes the same wire bytes (event text in HTTP/1.1 chunk framing) to N plain
// connected sockets. Both are read by the same client thread, which dechunks and counts
// records, so the ratio shows what the SSE machinery costs over raw socket writes.
//
// Usage: net_sse_fanout_bench [seconds per cell = 2] [server threads = 1]
// Prints per cell: events/s published and delivered (summed over subscribers), events missing
// at the subscribers and how many of those the broadcast channel dropped for lagging ones, CPU
// per delivered event (process user+sys, and the same without the reader thread's own CPU),
// then the ours/raw ratios.

#include "net_sse_fanout.hpp"

namespace {

using namespace sse_fanout;

// ---------------------------------------------------------------------------------------------
// The peer: blocking writes of the same bytes, formatted once per event.

std::string chunk(std::string_view payload) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  std::string out = size;
  out += payload;
  out += "\r\n";
  return out;
}

Cell run_raw(int n, int rate, double seconds) {
  Fd lfd(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  setsockopt(lfd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(lfd.get(), 1024) != 0) die("listen");
  socklen_t len = sizeof a;
  getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  auto port = ntohs(a.sin_port);

  std::vector<Fd> clients;
  std::vector<Fd> conns;
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
      "transfer-encoding: chunked\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    clients.push_back(connect_loopback(port));
    write_all(clients.back().get(), request_bytes());
    Fd c(::accept(lfd.get(), nullptr, nullptr));
    if (c.get() < 0) die("accept");
    setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto got = ::read(c.get(), buf, sizeof buf);
      if (got <= 0) die("read request");
      req.append(buf, static_cast<std::size_t>(got));
    }
    write_all(c.get(), head);
    conns.push_back(std::move(c));
  }
  Subscribers subs(std::move(clients));
  subs.start();

  auto cell = measure(n, rate, seconds, subs, [&conns](std::uint64_t seq) {
    auto bytes = chunk(net::format_sse_event(make_event(seq)));
    for (auto& c : conns) write_all(c.get(), bytes);
  });
  for (auto& c : conns) write_all(c.get(), "0\r\n\r\n");
  subs.stop();
  return cell;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const int subscriber_counts[] = {1, 16, 128};
  const int rates[] = {1000, 10000};

  std::printf("SSE fan-out, %.1f s per cell, server threads %d (raw peer: one thread)\n", seconds,
              threads);
  std::printf(
      "cpu/ev: process user+sys per delivered event; srv/ev: without the reader thread\n\n");
  std::printf("%-5s %5s %7s %8s %11s %10s %10s %10s %8s\n", "who", "N", "M/s", "pub/s",
              "delivered/s", "cpu/ev us", "srv/ev us", "missing", "lagged");
  std::vector<std::pair<Cell, Cell>> cells;
  for (int n : subscriber_counts)
    for (int m : rates) {
      auto ours = run_ours(n, m, seconds, threads);
      print_row("ours", ours);
      auto raw = run_raw(n, m, seconds);
      print_row("raw", raw);
      std::fflush(stdout);
      cells.emplace_back(ours, raw);
    }
  std::printf("\nratios, ours/raw:\n");
  for (auto& [o, r] : cells) {
    std::printf("N=%-3d M=%-5d delivered/s %.2f (higher is better)\n", o.subscribers, o.rate,
                o.events_per_s() / r.events_per_s());
    std::printf("N=%-3d M=%-5d cpu per delivered event %.2f (lower is better)\n", o.subscribers,
                o.rate, o.us_per_event() / r.us_per_event());
    std::printf("N=%-3d M=%-5d server cpu per delivered event %.2f (lower is better)\n",
                o.subscribers, o.rate, o.server_us_per_event() / r.server_us_per_event());
  }
  return 0;
}
