#pragma once

// HTTP/1.1 client for loopback and streaming traffic (proxies, agent servers, SSE): request
// bodies given whole or streamed from a producer, responses read head first and then body
// chunk by chunk, keep-alive reuse per scheme, host and port, all on the async runtime.
// https:// is verified as RemoteClient verifies it (system trust store plus an optional extra
// CA file, host name or IP address checked, no way to turn it off) and goes through the
// https_proxy of the environment (an http:// proxy, CONNECT tunnel) unless no_proxy names the
// host. Plain http:// is never proxied: it is for loopback services.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "taluvo/net/client_error.hpp"

namespace taluvo::base {
class CancellationToken;
}

namespace taluvo::net {

// Produces the next piece of a streamed request body; an empty optional ends the body. An error
// aborts the exchange (the connection is closed, never reused) and is returned by send().
using BodyProducer =
    std::function<boost::asio::awaitable<std::expected<std::optional<std::string>, ClientError>>()>;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Whole exchange, from send() to the last body byte; zero means none.
  std::chrono::milliseconds total_timeout{0};
  // Longest wait for the next byte while sending or receiving; zero means none.
  std::chrono::milliseconds idle_timeout{0};
  // Idle keep-alive connections kept per host:port (0 disables reuse) and how long each is kept.
  std::size_t max_idle_per_host = 4;
  std::chrono::milliseconds pool_idle_timeout{std::chrono::seconds(90)};
  std::size_t max_header_bytes = 64 * 1024;
  // Extra certificate authorities (PEM file) trusted for https:// besides the system store: a
  // test seam and a setting for private services. Verification itself cannot be turned off.
  std::optional<std::filesystem::path> extra_ca_file;
};

// Not an aggregate on purpose: g++ 12 corrupts aggregate temporaries that live across a
// co_await (`co_await client.send(HttpRequest{.url = u})`), so the type has constructors. The
// same compiler fault hits lambdas with by-value captures written inline in a co_await
// expression: name them first (`auto produce = [..]{..}; req.body_producer = produce;`).
struct HttpRequest {
  explicit HttpRequest(std::string method_ = "GET", std::string url_ = {})
      : method(std::move(method_)), url(std::move(url_)) {}

  std::string method;
  // http[s]://host[:port]/path?query; path and query are sent as written (already encoded).
  std::string url;
  // Host is derived from the URL unless given here. Content-Length and Transfer-Encoding are
  // computed from the body; copies of them given here (a forwarded request's) are dropped.
  ClientHeaders headers;
  std::string body;
  // When set, the body is streamed from it instead of `body`: with `body_length` as
  // Content-Length (the producer must deliver exactly that many bytes), else chunked.
  BodyProducer body_producer;
  std::optional<std::uint64_t> body_length;
  // Per-request overrides of the client's time-outs.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Cancels the exchange, including reading of the body; must outlive the exchange.
  const base::CancellationToken* cancel = nullptr;
};

struct HttpResponseHead {
  unsigned status = 0;
  std::string reason;
  ClientHeaders headers;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// The connection of a 101 (Switching Protocols) answer as a plain byte stream, for tunnelling
// the upgraded protocol (a proxy forwarding a WebSocket). One read and one write may be pending
// at once; there are no time-outs, the request's cancellation token still applies.
class UpgradedStream {
 public:
  struct Impl;
  explicit UpgradedStream(std::shared_ptr<Impl> impl);
  UpgradedStream(UpgradedStream&&) noexcept;
  UpgradedStream& operator=(UpgradedStream&&) noexcept;
  ~UpgradedStream();

  // The next bytes from the server; an empty optional once it has closed its side.
  boost::asio::awaitable<std::expected<std::optional<std::string>, ClientError>> read_some();
  boost::asio::awaitable<std::expected<void, ClientError>> write(std::string data);
  // Ends our sending side (the server sees end of stream); reading goes on.
  boost::asio::awaitable<void> shutdown_send();

 private:
  std::shared_ptr<Impl> impl_;
};

// A response whose head has arrived. The body is read with read_chunk() or read_all(); the
// connection goes back to the pool only after the body was read to its end without error.
// Dropping the response earlier closes the connection.
class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  const HttpResponseHead& head() const;
  unsigned status() const { return head().status; }

  // The next body bytes as they arrive (chunked framing removed); an empty optional at the end.
  boost::asio::awaitable<std::expected<std::optional<std::string>, ClientError>> read_chunk();
  // The rest of the body; TooLarge once it would exceed max_bytes (the connection is dropped).
  boost::asio::awaitable<std::expected<std::string, ClientError>> read_all(std::size_t max_bytes);

  // After a 101 answer: takes the connection over as a byte stream (once; fails otherwise).
  std::expected<UpgradedStream, ClientError> take_upgraded();

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpBufferedResponse {
  HttpResponseHead head;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and returns once the response head has arrived. A reused keep-alive
  // connection that turns out closed by the peer is replaced once, when the body can be replayed.
  boost::asio::awaitable<std::expected<HttpResponse, ClientError>> send(HttpRequest request);

  // send() followed by read_all(max_body_bytes).
  boost::asio::awaitable<std::expected<HttpBufferedResponse, ClientError>> fetch(
      HttpRequest request, std::size_t max_body_bytes);

  // Idle connections currently pooled, over all hosts (for tests and diagnostics).
  std::size_t idle_connections() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace taluvo::net
