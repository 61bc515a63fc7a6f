// The terminal benchmark's client that costs little: blocking reads on a plain Beast WebSocket
// for the relay, blocking reads on a plain TCP socket for the raw copy, with the bulk and latency
// protocols of terminal_ws_client.cjs. Beside the npm client's figures it shows what the server
// costs when decoding frames does not dominate the client. Prints one JSON line.
//   terminal_native_client bulk URL      bytes and seconds until the server closes
//   terminal_native_client latency URL   p50/p99 of (arrival - stamp) over stamped chunks
// URL is ws://host:port/path?query for the terminal socket, tcp://host:port for the raw copy.

#include <time.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kStampDigits = 20;
// An origin the terminal socket accepts, as the npm client sends.
constexpr const char* kOrigin = "http://127.0.0.1:3333";

// The daemon stamps with CLOCK_MONOTONIC, as this does.
std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Target {
  bool websocket = false;
  std::string host, port, path;
};

std::optional<Target> parse_url(std::string_view url) {
  Target t;
  if (url.starts_with("ws://")) {
    t.websocket = true;
    url.remove_prefix(5);
  } else if (url.starts_with("tcp://")) {
    url.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return std::nullopt;
  t.host = std::string(authority.substr(0, colon));
  t.port = std::string(authority.substr(colon + 1));
  return t;
}

// Finds every send stamp (20 digits, then padding) in what arrives. A stream may cut a stamp
// between two reads, so the tail of one read is kept for the next.
class StampScanner {
 public:
  void feed(std::string_view chunk, std::int64_t now_ns) {
    text_.append(chunk);
    std::size_t i = 0, last = 0;
    while (i + kStampDigits <= text_.size()) {
      if (!is_stamp(i)) {
        ++i;
        continue;
      }
      const std::int64_t stamp = std::stoll(text_.substr(i, kStampDigits));
      latencies_us_.push_back(static_cast<double>(now_ns - stamp) / 1e3);
      i += kStampDigits;
      while (i < text_.size() && text_[i] == 'p') ++i;
      last = i;
    }
    const std::size_t keep = std::min(text_.size() - last, kStampDigits - 1);
    text_.erase(0, text_.size() - keep);
  }

  std::vector<double>& latencies_us() { return latencies_us_; }

 private:
  bool is_stamp(std::size_t at) const {
    for (std::size_t k = 0; k < kStampDigits; ++k)
      if (text_[at + k] < '0' || text_[at + k] > '9') return false;
    return true;
  }
  std::string text_;
  std::vector<double> latencies_us_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p / 100 * static_cast<double>(sorted.size()));
  return sorted[std::min(sorted.size() - 1, at)];
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t started = monotonic_ns();
  if (argc != 3 ||
      (std::string_view(argv[1]) != "bulk" && std::string_view(argv[1]) != "latency")) {
    std::fprintf(stderr, "usage: %s bulk|latency URL\n", argv[0]);
    return 2;
  }
  const bool latency = std::string_view(argv[1]) == "latency";
  const auto target = parse_url(argv[2]);
  if (!target) {
    std::fprintf(stderr, "not a ws:// or tcp:// URL: %s\n", argv[2]);
    return 2;
  }

  std::uint64_t bytes = 0;
  StampScanner stamps;
  std::vector<char> buffer(kReadSize);
  const auto arrived = [&](std::size_t n) {
    const std::int64_t now = monotonic_ns();
    bytes += n;
    if (latency) stamps.feed(std::string_view(buffer.data(), n), now);
  };

  asio::io_context io;
  beast::error_code ec;
  tcp::socket socket(io);
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(target->host, target->port, ec);
  if (!ec) asio::connect(socket, endpoints, ec);
  if (ec) {
    std::fprintf(stderr, "connect %s: %s\n", argv[2], ec.message().c_str());
    return 1;
  }

  if (target->websocket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, kOrigin); }));
    ws.handshake(target->host + ":" + target->port, target->path, ec);
    if (ec) {
      std::fprintf(stderr, "handshake %s: %s\n", argv[2], ec.message().c_str());
      return 1;
    }
    for (;;) {
      const std::size_t n = ws.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      // Text messages are the socket's own notices, not terminal output.
      if (ws.got_binary()) arrived(n);
    }
    if (ec != websocket::error::closed)
      std::fprintf(stderr, "read %s: %s\n", argv[2], ec.message().c_str());
  } else {
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      arrived(n);
    }
    if (ec != asio::error::eof)
      std::fprintf(stderr, "read %s: %s\n", argv[2], ec.message().c_str());
  }

  const double seconds = static_cast<double>(monotonic_ns() - started) / 1e9;
  auto& latencies = stamps.latencies_us();
  std::sort(latencies.begin(), latencies.end());
  std::printf("{\"bytes\":%llu,\"seconds\":%.9f,\"samples\":%zu,\"p50_us\":%.3f,\"p99_us\":%.3f}\n",
              static_cast<unsigned long long>(bytes), seconds, latencies.size(),
              percentile(latencies, 50), percentile(latencies, 99));
  return 0;
}
