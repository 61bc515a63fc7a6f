/*
 * Runs a real server on a free loopback port and talks to it over a blocking socket, so tests can
 * control and see the exact bytes. TestServer starts serving in its constructor and is cancelled
 * and waited for by stop(), at the latest in its destructor. RawClient keeps received bytes in one
 * buffer from which responses are cut off one by one, so several can be read from a single
 * connection. request() and get() cover the common case of one request per connection.
 */
#pragma once

// A running server on a loopback port and a raw HTTP/1.1 client that sends bytes exactly as
// given (no normalisation), for the server tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "taluvo/base/async.hpp"
#include "taluvo/net/server.hpp"

namespace taluvo::net::testing {

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) : rt_(2) {
    rt_.start();
    // Port 0 lets the system choose a free port. It is read back below before the listener is
    // moved into serve().
    auto listener = Listener::bind_loopback(rt_.executor(), 0);
    if (!listener) throw std::runtime_error(listener.error().to_string());
    port_ = listener->port();
    // Taken before serve() is spawned, because the completion handler may run on a runtime thread
    // straight away.
    done_future_ = done_.get_future();
    boost::asio::co_spawn(rt_.context(),
                          serve(std::move(*listener), std::move(handler), stop_, options),
                          [this](std::exception_ptr, std::expected<void, ServerError> r) {
                            // stop() looks only at whether the future is ready, not at this value,
                            // so it also returns true when serve() ended with an error.
                            done_.set_value(r.has_value());
                          });
  }
  TestServer(const Router& router, ServerOptions options = {})
      : TestServer(router.into_handler(), options) {}
  // The completion handler uses this object through `this`, so destruction first waits for it, up
  // to the default limit of stop().
  ~TestServer() { stop(); }

  std::uint16_t port() const { return port_; }
  base::Runtime& runtime() { return rt_; }
  // Cancels the server and waits (bounded) for serve() to return; true when it returned.
  bool stop(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    stop_.cancel();
    // Once serve() has returned, later calls skip the wait. A call that timed out leaves the flag
    // false, so the next one waits again.
    if (!stopped_) {
      if (done_future_.wait_for(wait) != std::future_status::ready) return false;
      stopped_ = true;
    }
    return true;
  }

 private:
  base::Runtime rt_;
  base::CancellationToken stop_;
  std::promise<bool> done_;
  std::future<bool> done_future_;
  bool stopped_ = false;
  std::uint16_t port_ = 0;
};

struct RawResponse {
  int status = 0;                              // 0: no response (connection closed or timed out)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // de-chunked
  bool closed = false;                         // the server closed the connection afterwards
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. The limit
    // applies to each recv, not to a whole response.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded; a caller who cares asks connected().
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed connection into an error return instead of a SIGPIPE that would end the test
      // process.
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    ::close(fd_);
    // Keeps the destructor from closing the same descriptor number again, which may belong to
    // another socket by then.
    fd_ = -1;
  }

  // Reads until at least `n` bytes are buffered; false on close or timeout.
  bool fill(std::size_t n) {
    while (buf_.size() < n) {
      char tmp[4096];
      auto got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Reads until `marker` is buffered; returns everything up to and including it.
  std::optional<std::string> read_until(std::string_view marker) {
    for (;;) {
      if (auto p = buf_.find(marker); p != std::string::npos) {
        auto out = buf_.substr(0, p + marker.size());
        buf_.erase(0, p + marker.size());
        return out;
      }
      // Asks for at least one more byte, then searches the whole buffer again, so a marker split
      // over two reads is still found.
      if (!fill(buf_.size() + 1)) return std::nullopt;
    }
  }
  // True when the server closed the connection (EOF) within the receive timeout.
  bool sees_close() {
    char tmp[256];
    for (;;) {
      // Reads past buf_ and throws the bytes away, so no response can be read afterwards. A
      // timeout or a reset returns -1 and doesn't count as a close.
      auto got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got == 0) return true;
      if (got < 0) return false;
    }
  }

  // Pass head as true for the answer to a HEAD request: its Content-Length announces a body that
  // never comes, and reading on would wait for the timeout.
  RawResponse read_response(bool head = false) {
    RawResponse r;
    auto head_text = read_until("\r\n\r\n");
    if (!head_text) return r;
    auto line_end = head_text->find("\r\n");
    auto status_line = head_text->substr(0, line_end);
    // In "HTTP/1.1 200 OK" the status code is the three characters from index 9.
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end + 2;
    // The text ends in two line breaks, so the loop stops where only the empty line is left.
    while (pos < head_text->size() - 2) {
      auto e = head_text->find("\r\n", pos);
      auto line = head_text->substr(pos, e - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value only.
      r.headers[name] = value;
      pos = e + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status == 101) return r;
    // The lookup with [] adds an empty "transfer-encoding" entry when the header is absent, which
    // a test that inspects headers will see.
    if (r.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        auto size_line = read_until("\r\n");
        if (!size_line) return r;
        // The size is hexadecimal and parsing stops at the line break: "1a" gives 26.
        auto size = std::stoul(*size_line, nullptr, 16);
        // The two extra bytes are the line break after the chunk. For the final chunk of size 0
        // they are the empty line that ends the body.
        if (!fill(size + 2)) return r;
        r.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (r.headers.count("content-length")) {
      auto n = std::stoul(r.headers["content-length"]);
      // On a body cut short, status and headers are returned and the body stays empty.
      if (!fill(n)) return r;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    }
    return r;
  }

  std::string& buffered() { return buf_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// One request on a fresh connection.
inline RawResponse request(std::uint16_t port, std::string_view raw, bool head = false) {
  RawClient c(port);
  c.send(raw);
  return c.read_response(head);
}

// extra must consist of whole header lines, each ending in "\r\n", because the next header follows
// it directly.
inline std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n";
}

}  // namespace taluvo::net::testing
