#pragma once

// WebSocket client for ws:// servers on this machine (agent servers speaking JSON-RPC).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "taluvo/net/client_error.hpp"

namespace taluvo::base {
class CancellationToken;
namespace time {
class Clock;
}
}  // namespace taluvo::base

namespace taluvo::net {

// Has a constructor (not an aggregate) for the reason given at HttpRequest.
struct WebSocketConnectOptions {
  WebSocketConnectOptions() {}

  // Extra handshake headers (Origin, Authorization, ...).
  ClientHeaders headers;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // TCP connect plus the upgrade handshake.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // Largest message accepted; a bigger one closes the connection with 1009 and fails receive().
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // When non-zero, a ping is sent after half this long without traffic and the connection is
  // dropped (Timeout) when nothing at all arrives for this long.
  std::chrono::milliseconds keepalive_timeout{0};
  // What the keep-alive measures its ping and its idle deadline on; the system clock when unset.
  std::shared_ptr<base::time::Clock> clock;
  // Cancels connect() and, afterwards, every pending receive and send of the connection.
  const base::CancellationToken* cancel = nullptr;
};

enum class WebSocketMessageKind { Text, Binary };

struct WebSocketMessage {
  WebSocketMessageKind kind = WebSocketMessageKind::Text;
  std::string data;
};

// One open WebSocket connection. Pings from the peer are answered automatically. One receive()
// and any number of send() calls may be pending at once (sends go out one after another);
// close() may be called while a receive is pending.
//
// Cancellation: every operation, connect() included, may be abandoned through Asio cancellation
// (base::with_timeout, an awaitable_operators `||` race, a bound cancellation slot). An abandoned
// operation ends in a boost::system::system_error with operation_aborted, as base's own waits do,
// so a race reports its deadline or stop. Abandoning a pending receive(), send, ping() or close()
// shuts the whole connection, since a half-sent message or half-done close handshake cannot be
// resumed (the operation may still have taken effect on the wire): is_open() turns false, later
// receive/send/ping calls fail with Cancelled and close() succeeds at once.
// The CancellationToken of the options has the same effect on the whole connection.
class WebSocketClient {
 public:
  struct Impl;
  explicit WebSocketClient(std::shared_ptr<Impl> impl);
  WebSocketClient(WebSocketClient&&) noexcept;
  WebSocketClient& operator=(WebSocketClient&&) noexcept;
  ~WebSocketClient();

  // url: ws://host[:port]/path?query, path and query sent as written (callers form-encode
  // tokens into the query).
  static boost::asio::awaitable<std::expected<WebSocketClient, ClientError>> connect(
      std::string url, WebSocketConnectOptions options = {});

  // The next text or binary message. When the peer closes, fails with kind Closed carrying its
  // close code and reason (no code when it sent an empty close frame).
  boost::asio::awaitable<std::expected<WebSocketMessage, ClientError>> receive();

  boost::asio::awaitable<std::expected<void, ClientError>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, ClientError>> send_binary(std::string data);
  boost::asio::awaitable<std::expected<void, ClientError>> ping(std::string payload = {});

  // Sends a close frame and waits (bounded) for the peer's close; the connection is then shut.
  boost::asio::awaitable<std::expected<void, ClientError>> close(std::uint16_t code = 1000,
                                                                 std::string reason = {});

  bool is_open() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace taluvo::net
