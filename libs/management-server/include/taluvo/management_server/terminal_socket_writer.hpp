#pragma once

// The sending half of a browser terminal session. Everything for the browser passes through one
// writer task in the order it was queued; each output chunk's size goes back as credit only once
// the chunk has left through the socket, so the terminal's output follows the browser's pace.

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include "taluvo/base/async.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/net/websocket.hpp"

namespace taluvo::management_server {

struct TerminalSocketMessage {
  struct Text {
    std::string text;
  };
  struct Output {
    std::string bytes;
  };
  // The session's last notice: sent, then a close message.
  struct Final {
    std::string text;
  };
  std::variant<Text, Output, Final> value;
};

// The queue in front of the writer holds one message.
inline constexpr std::size_t kTerminalOutboundCapacity = 1;
// The credit queue never makes the writer wait.
inline constexpr std::size_t kTerminalCreditCapacity = std::numeric_limits<std::size_t>::max();

// What the writer needs of the browser socket's sending half.
class TerminalSocketSink {
 public:
  virtual ~TerminalSocketSink() = default;
  virtual base::Awaitable<std::expected<void, std::string>> send_text(std::string text) = 0;
  virtual base::Awaitable<std::expected<void, std::string>> send_binary(std::string bytes) = 0;
  // A close message without a status code or reason.
  virtual base::Awaitable<std::expected<void, std::string>> close() = 0;
};

std::unique_ptr<TerminalSocketSink> websocket_sink(net::WebSocket socket);

// Runs until a Final has been handled, a send fails, the credit queue closes or the outbound
// queue closes; then drops its three inputs.
base::Awaitable<void> socket_writer(base::Receiver<TerminalSocketMessage> outbound,
                                    base::Sender<std::uint32_t> credits,
                                    std::unique_ptr<TerminalSocketSink> socket);

}  // namespace taluvo::management_server
