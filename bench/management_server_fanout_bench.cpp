// Chat fan-out of the management server: one silo's chat events published at M events/s to
// N watchers, against net's bare SSE fan-out of the same number of subscribers at the same
// rate. "watch" is N GET /api/silos/{name}/chat/watch streams; "page" is N page-event sockets
// (/ws/events), each subscribed to the silo's chat. Both go through the handler the listener
// serves (Host check, bearer or ticket, router) and a fake silo-operations object whose chat
// bus is a broadcast channel with room for a tenth of a second of events, as the peer's.
//
// Usage: management_server_fanout_bench [seconds per cell = 2] [server threads = 1]
//                                        [sides = net,watch,page] [subscribers = 1,16,128]
// (fewer sides or subscriber counts, to profile one of them; ratios need net beside it)
// Prints per cell what net_sse_fanout_bench prints (events/s published and delivered, missing
// events, CPU per delivered event), then the watch/net and page/net ratios.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "net_sse_fanout.hpp"
#include "taluvo/management_server/management_server.hpp"
#include "taluvo/management_server/routes_chat.hpp"
#include "taluvo/management_server/routes_page_events.hpp"
#include "taluvo/management_server/state.hpp"
#include "taluvo/testing/refusing_ops.hpp"

namespace {

using namespace sse_fanout;
namespace fs = std::filesystem;
namespace ms = taluvo::management_server;
namespace core = taluvo::core;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSilo = "helper";
// What a page-event frame carrying a chat event has and no other frame has.
constexpr std::string_view kChatFrameMarker = R"("type":"chat_event")";

class FanoutOps : public ms::testing::RefusingOps {
 public:
  explicit FanoutOps(std::size_t capacity) : bus(capacity) {}
  base::BroadcastSender<core::ChatEvent> bus;
  std::atomic<int> watches = 0;
  base::Awaitable<core::silo_controller::Result<core::silo_controller::ChatWatch>>
  watch_chat_with_current(const core::SiloId&) override {
    ++watches;
    co_return core::silo_controller::ChatWatch{{}, bus.subscribe()};
  }
};

core::ChatEvent chat_event(std::uint64_t seq) {
  core::ChatEvent e;
  e.turn_id = "turn-1";
  e.kind = core::ChatText{"chunk " + std::to_string(seq) + " of the reply, streamed as it comes"};
  return e;
}

// Reads the handshake's answer head byte by byte, so every frame after it is left to the
// subscriber thread.
void read_head(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::read(fd, &c, 1) != 1) die("read handshake");
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    std::fprintf(stderr, "handshake refused: %s\n", head.c_str());
    std::exit(1);
  }
}

// One masked client text frame (payloads under 126 bytes).
std::string client_text_frame(std::string_view text) {
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string f;
  f += static_cast<char>(0x81);
  f += static_cast<char>(0x80 | text.size());
  for (auto m : mask) f += static_cast<char>(m);
  for (std::size_t i = 0; i < text.size(); ++i)
    f += static_cast<char>(static_cast<unsigned char>(text[i]) ^ mask[i % 4]);
  return f;
}

enum class Kind { watch, page };

Cell run_management(Kind kind, int n, int rate, double seconds, int threads) {
  fs::path root = fs::temp_directory_path() / ("taluvo-fanout-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "ws/silos" / kSilo);
  fs::create_directories(root / "data");
  fs::create_directories(root / "home");
  base::Runtime rt(static_cast<std::size_t>(threads));
  rt.start();
  const auto bus_capacity = static_cast<std::size_t>(std::max(64, rate / 10));
  auto ops = std::make_shared<FanoutOps>(bus_capacity);
  auto built = ms::without_terminal_daemon(ms::ManagementStateBuilder())
                   .integrity_changed(std::make_shared<std::atomic<bool>>(false))
                   .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
                   .token(std::string(kToken))
                   .bootstrap_code("6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e")
                   .http_client(std::make_shared<net::HttpClient>())
                   .base_path(root / "ws")
                   .dist_dir(root / "dist")
                   .data_dir(root / "data")
                   .home_dir(root / "home")
                   .build();
  if (!built) {
    std::fprintf(stderr, "state: %s\n", built.error().to_string().c_str());
    std::exit(1);
  }
  auto state = std::move(*built);
  state.silo_ops = ops;
  // Watchers may fall as far behind the silo's feed as behind its bus.
  state.chat_watch_hub = std::make_shared<ms::ChatWatchHub>(bus_capacity);
  auto listener = net::Listener::bind_loopback(rt.executor(), 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().to_string().c_str());
    std::exit(1);
  }
  auto port = listener->port();
  state.bound_port->store(port);
  base::CancellationToken stop;
  std::promise<void> done;
  auto served = done.get_future();
  auto serving = [](net::Listener l, net::Handler h, base::CancellationToken s,
                    std::promise<void>* d) -> net::Awaitable<void> {
    auto r = co_await net::serve(std::move(l), std::move(h), s);
    if (!r) std::fprintf(stderr, "serve: %s\n", r.error().to_string().c_str());
    d->set_value();
  };
  boost::asio::co_spawn(rt.context(),
                        serving(std::move(*listener), ms::management_handler(state), stop, &done),
                        boost::asio::detached);

  std::vector<Fd> fds;
  const std::string subscribe =
      R"({"type":"subscribe_chat","silo":")" + std::string(kSilo) + R"(","generation":1})";
  for (int i = 0; i < n; ++i) {
    fds.push_back(connect_loopback(port));
    int fd = fds.back().get();
    if (kind == Kind::watch) {
      write_all(fd, "GET /api/silos/" + std::string(kSilo) +
                        "/chat/watch HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        std::string(kToken) + "\r\nAccept: text/event-stream\r\n\r\n");
    } else {
      auto ticket = state.page_event_tickets->mint(ms::kPageEventsTicketId);
      write_all(fd, "GET /ws/events?ticket=" + ticket +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:3333\r\n"
                        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n");
      read_head(fd);
      write_all(fd, client_text_frame(subscribe));
    }
  }
  auto subs = kind == Kind::watch
                  ? std::make_unique<Subscribers>(std::move(fds))
                  : std::make_unique<Subscribers>(std::move(fds), std::string(kChatFrameMarker));
  subs->start();
  // Watchers of one silo may share one subscription to its bus: count the watches instead,
  // then give the last ones a moment to subscribe.
  while (ops->watches < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto cell = measure(n, rate, seconds, *subs,
                      [&ops](std::uint64_t seq) { ops->bus.send(chat_event(seq)); });
  ops->bus.close();
  subs->stop();
  stop.cancel();
  served.wait();
  rt.stop();
  rt.join();
  fs::remove_all(root);
  return cell;
}

void print_ratio(const char* who, const Cell& o, const Cell& peer) {
  std::printf("%s/net N=%-3d M=%-5d delivered/s %.2f (higher is better)\n", who, o.subscribers,
              o.rate, o.events_per_s() / peer.events_per_s());
  std::printf("%s/net N=%-3d M=%-5d cpu per delivered event %.2f (lower is better)\n", who,
              o.subscribers, o.rate, o.us_per_event() / peer.us_per_event());
  std::printf("%s/net N=%-3d M=%-5d server cpu per delivered event %.2f (lower is better)\n", who,
              o.subscribers, o.rate, o.server_us_per_event() / peer.server_us_per_event());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const std::string sides = argc > 3 ? argv[3] : "net,watch,page";
  auto runs = [&](std::string_view side) { return sides.find(side) != std::string::npos; };
  std::vector<int> subscriber_counts = {1, 16, 128};
  if (argc > 4) {
    subscriber_counts.clear();
    std::istringstream list(argv[4]);
    for (std::string n; std::getline(list, n, ',');) subscriber_counts.push_back(std::stoi(n));
  }
  const int rates[] = {1000, 10000};

  std::printf("chat fan-out, %.1f s per cell, server threads %d\n", seconds, threads);
  std::printf(
      "cpu/ev: process user+sys per delivered event; srv/ev: without the reader thread\n\n");
  std::printf("%-5s %5s %7s %8s %11s %10s %10s %10s %8s\n", "who", "N", "M/s", "pub/s",
              "delivered/s", "cpu/ev us", "srv/ev us", "missing", "lagged");
  struct Row {
    Cell net, watch, page;
  };
  std::vector<Row> rows;
  for (int n : subscriber_counts)
    for (int m : rates) {
      Row r;
      if (runs("net")) {
        r.net = run_ours(n, m, seconds, threads);
        print_row("net", r.net);
      }
      if (runs("watch")) {
        r.watch = run_management(Kind::watch, n, m, seconds, threads);
        print_row("watch", r.watch);
      }
      if (runs("page")) {
        r.page = run_management(Kind::page, n, m, seconds, threads);
        print_row("page", r.page);
      }
      std::fflush(stdout);
      rows.push_back(r);
    }
  std::printf("\nratios against net's bare SSE fan-out:\n");
  if (!runs("net")) return 0;
  if (runs("watch"))
    for (auto& r : rows) print_ratio("watch", r.watch, r.net);
  if (runs("page"))
    for (auto& r : rows) print_ratio("page", r.page, r.net);
  return 0;
}
