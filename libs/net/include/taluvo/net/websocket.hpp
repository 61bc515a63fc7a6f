#pragma once

// WebSocket connections on the server: upgrade() checks the request and hands the handler a
// WebSocket once the server has switched protocols.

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
#include <utility>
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

// Text messages framed where they are made, to be written together: a sender fanning one
// event out to many connections puts each connection's message together once, straight into
// the bytes that go out, instead of handing the socket one message at a time. Each message is
// one unmasked frame, as a server sends it.
class WsTextFrames {
 public:
  WsTextFrames() = default;
  WsTextFrames(WsTextFrames&& o) noexcept
      : bytes_(std::move(o.bytes_)), messages_(std::exchange(o.messages_, 0)) {
    o.bytes_.clear();
  }
  WsTextFrames& operator=(WsTextFrames&& o) noexcept {
    WsTextFrames(std::move(o)).swap(*this);
    return *this;
  }

  // Appends one text message made of the pieces, in order.
  void add(std::string_view a, std::string_view b = {}, std::string_view c = {});
  std::size_t messages() const { return messages_; }
  bool empty() const { return messages_ == 0; }
  std::string_view bytes() const { return bytes_; }
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
  // Keeps the buffer for the next messages.
  void clear() {
    bytes_.clear();
    messages_ = 0;
  }
  void swap(WsTextFrames& o) noexcept {
    bytes_.swap(o.bytes_);
    std::swap(messages_, o.messages_);
  }

 private:
  std::string bytes_;
  std::size_t messages_ = 0;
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
  // Messages framed ahead, written as they are in as few system calls as the socket takes; one
  // send against the queue bound and the send timeout. The connection's own pongs and close
  // reply go between messages, never inside one.
  Awaitable<std::expected<void, WsError>> send_frames(WsTextFrames frames);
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
