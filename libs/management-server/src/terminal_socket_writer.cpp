/*
 * Drains a queue of outgoing terminal messages onto one WebSocket, through a small sink interface
 * that turns transport errors into plain strings. socket_writer sends messages in queue order and,
 * after an output frame has been sent, returns its size as credit on a second channel. The loop
 * ends when the queue yields nothing more, a send fails, the credit cannot be handed over, or a
 * final notice has gone out.
 */
#include "taluvo/management_server/terminal_socket_writer.hpp"

#include <algorithm>

#include "taluvo/base/log.hpp"

namespace taluvo::management_server {

namespace {
constexpr std::string_view kTarget = "management_server::management_server::routes_terminal";

class WebSocketSink final : public TerminalSocketSink {
 public:
  explicit WebSocketSink(net::WebSocket socket) : socket_(std::move(socket)) {}
  base::Awaitable<std::expected<void, std::string>> send_text(std::string text) override {
    auto r = co_await socket_.send_text(std::move(text));
    if (!r) co_return std::unexpected(r.error().message);
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<std::expected<void, std::string>> send_binary(std::string bytes) override {
    auto r = co_await socket_.send_binary(std::move(bytes));
    if (!r) co_return std::unexpected(r.error().message);
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<std::expected<void, std::string>> close() override {
    // Code 0 sends a close frame with an empty payload: no status, no reason.
    auto r = co_await socket_.close(0);
    if (!r) co_return std::unexpected(r.error().message);
    co_return std::expected<void, std::string>();
  }

 private:
  net::WebSocket socket_;
};
}  // namespace

std::unique_ptr<TerminalSocketSink> websocket_sink(net::WebSocket socket) {
  return std::make_unique<WebSocketSink>(std::move(socket));
}

base::Awaitable<void> socket_writer(base::Receiver<TerminalSocketMessage> outbound,
                                    base::Sender<std::uint32_t> credits,
                                    std::unique_ptr<TerminalSocketSink> socket) {
  for (;;) {
    auto next = co_await outbound.receive();
    if (!next) co_return;
    if (auto* text = std::get_if<TerminalSocketMessage::Text>(&next->value)) {
      auto r = co_await socket->send_text(std::move(text->text));
      if (!r) {
        base::log::debug(kTarget, "terminal WebSocket send failed: {}", r.error());
        co_return;
      }
    } else if (auto* output = std::get_if<TerminalSocketMessage::Output>(&next->value)) {
      // The size has to be read before the bytes are moved into the send below. 4096 bytes give a
      // credit of 4096; a size beyond 32 bits is clamped to 4294967295 instead of wrapping round
      // to a small number.
      const auto credit = static_cast<std::uint32_t>(
          std::min<std::size_t>(output->bytes.size(), std::numeric_limits<std::uint32_t>::max()));
      auto r = co_await socket->send_binary(std::move(output->bytes));
      if (!r) {
        base::log::debug(kTarget, "terminal WebSocket send failed: {}", r.error());
        co_return;
      }
      // Reached only after a successful send, so bytes that failed to go out earn no credit.
      // try_send does not suspend the loop; a refusal ends the writer.
      if (!credits.try_send(std::uint32_t{credit})) co_return;
    } else {
      // The last alternative ends the writer: the notice goes first because nothing can follow the
      // close. Messages still queued behind it are dropped.
      auto& final_notice = std::get<TerminalSocketMessage::Final>(next->value);
      auto r = co_await socket->send_text(std::move(final_notice.text));
      if (!r) {
        base::log::debug(kTarget, "terminal WebSocket final notice failed: {}", r.error());
        co_return;
      }
      auto closed = co_await socket->close();
      if (!closed) base::log::debug(kTarget, "terminal WebSocket close failed: {}", closed.error());
      co_return;
    }
  }
}

}  // namespace taluvo::management_server
