#pragma once

// WebSocket connections on the server: upgrade() checks the request and hands the handler a
// WebSocket once the server has switched protocols.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/net/http.hpp"

namespace taluvo::net {

namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t unsupported_data = 1003;
inline constexpr std::uint16_t invalid_payload = 1007;
inline constexpr std::uint16_t policy_violation = 1008;
inline constexpr std::uint16_t message_too_big = 1009;
inline constexpr std::uint16_t internal_error = 1011;
inline constexpr std::uint16_t try_again_later = 1013;
}  // namespace close_code

struct WebSocketOptions {
  // Larger incoming messages close the connection with 1009.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // Sends (text, binary, ping, close) queued behind the one being written; more fail at once
  // with "send queue full" instead of piling up behind a slow client.
  std::size_t max_queued_sends = 64;
  // A send that the client doesn't take within this long fails and closes the connection.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(30)};
  // Subprotocol to accept when the client offers it.
  std::optional<std::string> protocol;
};

struct WsMessage {
  enum class Kind { text, binary, close };
  Kind kind = Kind::text;
  std::string data;              // payload, or the close reason
  std::uint16_t close_code = 0;  // for close (1005 when the peer gave none)
};

struct WsError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// A text message put together from up to three pieces and written as one message without
// being joined first: an event encoded once and shared by many connections, say, between a
// prefix and a suffix of one connection's own. `keep` holds what the pieces point into until
// the message has been written.
struct WsTextPieces {
  std::array<std::string_view, 3> pieces{};
  std::array<std::shared_ptr<const void>, 2> keep;
  std::size_t size() const { return pieces[0].size() + pieces[1].size() + pieces[2].size(); }
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next data message, or the peer's close frame (answered automatically). Pings are
  // answered by the connection; pongs go to on_pong. An error means the connection is gone.
  Awaitable<std::expected<WsMessage, WsError>> receive();
  Awaitable<std::expected<void, WsError>> send_text(std::string text);
  // Each text its own message, in order, written together in as few system calls as the
  // socket takes; one send against the queue bound and the send timeout.
  Awaitable<std::expected<void, WsError>> send_texts(std::vector<std::string> texts);
  // The same for messages made of pieces.
  Awaitable<std::expected<void, WsError>> send_text_pieces(std::vector<WsTextPieces> texts);
  Awaitable<std::expected<void, WsError>> send_binary(std::string bytes);
  Awaitable<std::expected<void, WsError>> ping(std::string payload = {});
  // Sends a close frame; receive() then delivers the peer's answer.
  Awaitable<std::expected<void, WsError>> close(std::uint16_t code, std::string reason = {});
  // Called (on the connection's executor) for every pong received.
  void on_pong(std::function<void(std::string_view payload)> fn);
  bool is_open() const;
  // The connection's executor (a strand), e.g. to start a send from on_pong.
  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

using WebSocketHandler = std::function<Awaitable<void>(WebSocket)>;

struct WebSocketUpgrade {
  WebSocketOptions options;
  WebSocketHandler handler;
};

// The standard upgrade rejection for a request that is not a WebSocket upgrade, if any:
// 405 "Request method must be `GET`", 400 "Connection header did not include 'upgrade'",
// 400 "`Upgrade` header did not include 'websocket'", 400 "`Sec-WebSocket-Version` header did
// not include '13'", 400 "`Sec-WebSocket-Key` header missing".
std::optional<Response> websocket_upgrade_rejection(const Request& req);

// The 101 answer that makes the server run `handler` on the upgraded connection, or the
// standard rejection.
Response upgrade(const Request& req, WebSocketHandler handler, WebSocketOptions options = {});

}  // namespace taluvo::net
