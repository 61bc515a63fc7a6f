#pragma once

// One JSON-RPC 2.0 connection to an agent server over a WebSocket: each message is one text
// frame. Requests are numbered and matched to their responses; the agent's notifications and
// requests go to the registered handlers; a client task runs beside the reader until it returns.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "taluvo/acp/error.hpp"
#include "taluvo/acp/transport_http.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/base/json.hpp"

namespace taluvo::net {
class WebSocketClient;
}

namespace taluvo::acp {

// Largest message accepted from the agent; a bigger one ends the connection.
inline constexpr std::size_t kMaxMessageBytes = 16u * 1024 * 1024 + 64 * 1024;

struct Handlers {
  // "session/update" params; the reader waits for the handler, so updates stay in order.
  std::function<base::Awaitable<void>(base::json::Value params)> on_session_update;
  // "session/request_permission" params; the result is the response, nullopt leaves the
  // request unanswered.
  std::function<base::Awaitable<std::optional<std::expected<base::json::Value, ProtocolError>>>(
      base::json::Value params)>
      on_request_permission;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Private;
  // `cancel` is the token the WebSocket was opened with: cancelling it shuts the socket.
  Connection(std::unique_ptr<net::WebSocketClient> ws, base::CancellationToken cancel,
             Handlers handlers, boost::asio::any_io_executor executor, Private);
  ~Connection();

  // Sends one request and waits for its response: the result, or the agent's error, or the
  // internal error "response to `<method>` never received: <reason>" when the connection goes.
  // With `raw`, the response frame's text is stored there too; `on_sent` runs once the request
  // is on the wire, before the wait.
  base::Awaitable<std::expected<base::json::Value, ProtocolError>> request(
      std::string method, base::json::Value params, std::string* raw = nullptr,
      std::function<void()> on_sent = {});
  // The error text is the transport's (never carrying the endpoint).
  base::Awaitable<std::expected<void, std::string>> notify(std::string method,
                                                           base::json::Value params);
  // Closes with a close frame, bounded; then the socket is shut.
  base::Awaitable<void> close();
  // Shuts the socket at once; pending requests fail.
  void abort();

  base::Awaitable<void> read_loop();

 private:
  struct Pending;
  void fail_all(const std::string& reason);
  base::Awaitable<void> dispatch(std::string frame);
  base::Awaitable<void> send_frame(const base::json::Value& message);
  // The WebSocket's operations run in their own detached coroutines and report through a
  // one-shot, so a caller that is cancelled (a time-out, a dropped turn) abandons only its wait.
  base::Awaitable<std::expected<void, std::string>> send_text(std::string text);

  std::shared_ptr<net::WebSocketClient> ws_;
  base::CancellationToken cancel_;
  Handlers handlers_;
  std::mutex mutex_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::optional<std::string> failed_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
};

using ClientTask =
    std::function<base::Awaitable<std::expected<void, ProtocolError>>(std::shared_ptr<Connection>)>;

// Opens the WebSocket, runs `task` beside the reader and closes the connection when the task
// returns. The outcome is the task's, or the internal error with the transport's text when the
// connection could not be opened.
base::Awaitable<std::expected<void, ProtocolError>> run_connection(
    const transport::http::Connector& connector, Handlers handlers, ClientTask task);

struct InitializeResult {
  base::json::Value response;
  bool can_close = false;  // agentCapabilities.sessionCapabilities.close present
  bool can_list = false;   // agentCapabilities.sessionCapabilities.list present
};

// "initialize" with protocol version 1 and no file-system or terminal capability.
base::Awaitable<std::expected<InitializeResult, ProtocolError>> initialize(Connection& conn);

// "session/close", waiting at most 250 ms; whatever happens is ignored.
base::Awaitable<void> close_session(Connection& conn, const std::string& session_id);

}  // namespace taluvo::acp
