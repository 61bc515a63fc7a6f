/*
 * Carries JSON-RPC over one WebSocket. A caller registers a numbered entry in a shared map, sends
 * its frame and waits on a one-shot, while a single reader takes frames off the socket and either
 * completes the matching entry or runs a handler and replies. One mutex guards the map, the id
 * counter and the failure reason, and it is not held across a co_await. run_connection fixes the
 * order: connect, start the reader, run the task, close. Once a failure reason is stored, new
 * requests and notifications are refused with it.
 */
#include "taluvo/acp/connection.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "taluvo/base/log.hpp"
#include "taluvo/net/websocket_client.hpp"

namespace taluvo::acp {

namespace asio = boost::asio;
using base::json::Value;

namespace {
constexpr std::string_view kTarget = "taluvo_acp::connection";

Value error_object(std::int32_t code, std::string_view message) {
  return Value{{"code", code}, {"message", message}};
}

// The error member of a response, or nullopt when it is not a JSON-RPC error object.
std::optional<ProtocolError> read_error(const Value& e) {
  if (!e.is_object()) return std::nullopt;
  auto code = e.find("code");
  auto message = e.find("message");
  if (code == e.end() || !code->is_number_integer() || message == e.end() || !message->is_string())
    return std::nullopt;
  auto c = code->get<std::int64_t>();
  // The range is checked before narrowing: 3000000000 fits the 64-bit read but not the 32-bit
  // code, so such an error object is rejected instead of changing its value.
  if (c < INT32_MIN || c > INT32_MAX) return std::nullopt;
  ProtocolError out{static_cast<std::int32_t>(c), message->get<std::string>(), std::nullopt};
  if (auto d = e.find("data"); d != e.end()) out.data = *d;
  return out;
}
// The id is null because this reply is for frames that could not be tied to a request.
Value error_reply(std::int32_t code, std::string_view message) {
  return Value{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", error_object(code, message)}};
}
}  // namespace

// Defined only in this source file, so other code cannot create the constructor's last argument,
// although the constructor must be public for std::make_shared.
struct Connection::Private {};

// Whoever takes an entry out of the map under the mutex is the one to settle it, so a reply is
// sent at most once even when a response, a failed send and a shutdown race.
struct Connection::Pending {
  std::string method;
  std::optional<base::OneShotSender<std::expected<Value, ProtocolError>>> reply;
  std::string* raw = nullptr;
};

Connection::Connection(std::unique_ptr<net::WebSocketClient> ws, base::CancellationToken cancel,
                       Handlers handlers, asio::any_io_executor executor, Private)
    : ws_(std::move(ws)),
      cancel_(std::move(cancel)),
      handlers_(std::move(handlers)),
      strand_(asio::make_strand(std::move(executor))) {}

// Detached sends hold their own reference to the socket, so releasing ws_ may not end it;
// cancelling the token does.
Connection::~Connection() {
  cancel_.cancel();
}

// Calling this again leaves the stored reason and the empty map as they are. run_connection
// depends on that, since close() and its Closer both end here.
void Connection::abort() {
  cancel_.cancel();
  fail_all("connection closed");
}

void Connection::fail_all(const std::string& reason) {
  std::map<std::int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard g(mutex_);
    // The first reason is kept, so later requests report the original cause. It is set under the
    // same lock that empties the map; otherwise a request could register in between and wait with
    // nobody left to fail it.
    if (!failed_) failed_ = reason;
    pending.swap(pending_);
  }
  // Replies go out after the lock is released, because a caller that resumes may issue another
  // request, which takes the same mutex.
  for (auto& [id, p] : pending) {
    p->reply->send(std::unexpected(ProtocolError::internal(
        fmt::format("response to `{}` never received: {}", p->method, reason))));
  }
}

base::Awaitable<void> Connection::send_frame(const Value& message) {
  // The replace handler substitutes invalid UTF-8; the default one would throw out of the reader.
  auto r = co_await ws_->send_text(message.dump(-1, ' ', false, Value::error_handler_t::replace));
  if (!r)
    base::log::debug(kTarget, "cannot send a message to the agent: {}", r.error().to_string());
}

base::Awaitable<std::expected<Value, ProtocolError>> Connection::request(
    std::string method, Value params, std::string* raw, std::function<void()> on_sent) {
  auto [tx, rx] = base::one_shot<std::expected<Value, ProtocolError>>();
  std::int64_t id = 0;
  {
    std::lock_guard g(mutex_);
    if (failed_)
      co_return std::unexpected(ProtocolError::internal(
          fmt::format("response to `{}` never received: {}", method, *failed_)));
    id = next_id_++;
    auto p = std::make_shared<Pending>();
    p->method = method;
    p->reply.emplace(std::move(tx));
    p->raw = raw;
    // The entry is registered before the frame is sent, because the reader may receive the
    // response before the send has reported back here.
    pending_.emplace(id, std::move(p));
  }
  Value frame{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  auto sent = co_await send_text(frame.dump(-1, ' ', false, Value::error_handler_t::replace));
  if (!sent) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard g(mutex_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        p = it->second;
        pending_.erase(it);
      }
    }
    // An entry still in the map means nobody else settled this request, so the send error is the
    // answer. If it is gone, a response or fail_all got there first and the wait below picks up
    // that result.
    if (p)
      co_return std::unexpected(ProtocolError::internal(
          fmt::format("response to `{}` never received: {}", method, sent.error())));
  }
  if (on_sent) on_sent();
  auto reply = co_await rx.receive();
  if (!reply)
    co_return std::unexpected(ProtocolError::internal(
        fmt::format("response to `{}` never received: connection closed", method)));
  co_return std::move(*reply);
}

base::Awaitable<std::expected<void, std::string>> Connection::notify(std::string method,
                                                                     Value params) {
  {
    std::lock_guard g(mutex_);
    // A notification has no id and no pending entry, so a connection already known to be dead is
    // reported here, without trying the socket.
    if (failed_) co_return std::unexpected(*failed_);
  }
  Value frame{{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  auto sent = co_await send_text(frame.dump(-1, ' ', false, Value::error_handler_t::replace));
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::expected<void, std::string>{};
}

base::Awaitable<std::expected<void, std::string>> Connection::send_text(std::string text) {
  auto [tx, rx] = base::one_shot<std::expected<void, std::string>>();
  // The coroutine captures the socket, not the Connection, because it may still be running after
  // the Connection is gone.
  auto ws = ws_;
  auto op = [ws, text = std::move(text), tx = std::move(tx)]() mutable -> base::Awaitable<void> {
    auto r = co_await ws->send_text(std::move(text));
    tx.send(r ? std::expected<void, std::string>{}
              : std::expected<void, std::string>(std::unexpected(r.error().to_string())));
  };
  // The callable itself is passed, not the awaitable it returns: co_spawn then keeps the lambda,
  // and with it the captures the coroutine reads, alive until it ends.
  asio::co_spawn(strand_, std::move(op), asio::detached);
  auto r = co_await rx.receive();
  if (!r) co_return std::unexpected(std::string("WebSocket send abandoned"));
  co_return std::move(*r);
}

base::Awaitable<void> Connection::close() {
  // A peer that never answers the close frame gets the socket shut a second later.
  auto timer = std::make_shared<asio::steady_timer>(strand_, std::chrono::seconds(1));
  // The weak reference keeps the timer from prolonging the Connection's life. A cancelled timer
  // arrives with an error code and does nothing.
  timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->abort();
  });
  auto [tx, rx] = base::one_shot<bool>();
  auto ws = ws_;
  auto op = [ws, tx = std::move(tx)]() mutable -> base::Awaitable<void> {
    if (ws->is_open()) co_await ws->close(1000);
    tx.send(true);
  };
  asio::co_spawn(strand_, std::move(op), asio::detached);
  co_await rx.receive();
  // The cancel is posted to the strand the timer's handler runs on, since a timer object must not
  // be used from two threads at once. The capture keeps the timer alive until then.
  asio::post(strand_, [timer] { timer->cancel(); });
  abort();
}

base::Awaitable<void> Connection::read_loop() {
  // The loop runs detached and may outlast run_connection's own reference, so it holds one until
  // the socket fails.
  auto self = shared_from_this();
  for (;;) {
    auto msg = co_await ws_->receive();
    if (!msg) {
      fail_all(msg.error().to_string());
      co_return;
    }
    if (msg->kind != net::WebSocketMessageKind::Text) {
      base::log::warn(kTarget, "dropping a binary frame of {} bytes from the agent",
                      msg->data.size());
      continue;
    }
    // Frames are handled one at a time, and nothing is read while a handler runs. A handler must
    // therefore not wait for a response on this same connection: the reader could not fetch it.
    co_await dispatch(std::move(msg->data));
  }
}

base::Awaitable<void> Connection::dispatch(std::string frame) {
  Value m = Value::parse(frame, nullptr, false);
  if (m.is_discarded()) {
    base::log::warn(kTarget, "agent sent a message that is not JSON ({} bytes)", frame.size());
    auto reply = error_reply(codes::parse_error, "Parse error");
    co_await send_frame(reply);
    co_return;
  }
  if (!m.is_object()) {
    base::log::warn(kTarget, "agent sent a message that is not a JSON-RPC object");
    auto reply = error_reply(codes::invalid_request, "Invalid Request");
    co_await send_frame(reply);
    co_return;
  }
  auto method = m.find("method");
  auto id = m.find("id");
  // An id that is null or fractional counts as absent, so {"id": null, "method": "session/update"}
  // is handled as a notification and gets no reply.
  bool has_id = id != m.end() && (id->is_number_integer() || id->is_string());
  if (method != m.end() && method->is_string()) {
    const auto& name = method->get_ref<const std::string&>();
    Value params = m.contains("params") ? m["params"] : Value::object();
    if (!has_id) {
      if (name == "session/update" && handlers_.on_session_update) {
        co_await handlers_.on_session_update(std::move(params));
      } else {
        base::log::debug(kTarget, "ignoring agent notification {}", name);
      }
      co_return;
    }
    // The id is echoed with the type the agent used, integer or string.
    Value reply{{"jsonrpc", "2.0"}, {"id", *id}};
    if (name == "session/request_permission" && handlers_.on_request_permission) {
      auto answer = co_await handlers_.on_request_permission(std::move(params));
      if (!answer) co_return;
      if (*answer) {
        reply["result"] = std::move(**answer);
      } else {
        Value e = error_object(answer->error().code, answer->error().message);
        if (answer->error().data) e["data"] = *answer->error().data;
        reply["error"] = std::move(e);
      }
    } else {
      // No file-system or terminal capability is offered, so nothing else is served.
      base::log::warn(kTarget, "agent called unknown method {}", name);
      reply["error"] = error_object(codes::method_not_found, "Method not found");
    }
    co_await send_frame(reply);
    co_return;
  }
  // Unlike the agent's own requests, a response must carry an integer id, because request() issues
  // nothing else. An answer to request 7 with the id "7" is invalid.
  if (!has_id || !id->is_number_integer() || (!m.contains("result") && !m.contains("error"))) {
    base::log::warn(kTarget, "agent sent an invalid JSON-RPC message");
    auto reply = error_reply(codes::invalid_request, "Invalid Request");
    co_await send_frame(reply);
    co_return;
  }
  std::shared_ptr<Pending> p;
  {
    std::lock_guard g(mutex_);
    // Removing the entry at lookup makes the first response count; a duplicate finds nothing and
    // is only logged.
    if (auto it = pending_.find(id->get<std::int64_t>()); it != pending_.end()) {
      p = it->second;
      pending_.erase(it);
    }
  }
  if (!p) {
    base::log::warn(kTarget, "agent answered a request that is not pending");
    co_return;
  }
  // When a response has both members, the error wins and the result is ignored.
  if (auto e = m.find("error"); e != m.end()) {
    auto err = read_error(*e);
    if (!err)
      err = ProtocolError::internal(fmt::format("invalid error in response to `{}`", p->method));
    p->reply->send(std::unexpected(std::move(*err)));
    co_return;
  }
  // The text is stored before the reply is sent, because the reply lets the caller resume and read
  // it. Error responses have returned above and leave the string untouched.
  if (p->raw) *p->raw = std::move(frame);
  p->reply->send(std::move(m["result"]));
}

base::Awaitable<std::expected<void, ProtocolError>> run_connection(
    const transport::http::Connector& connector, Handlers handlers, ClientTask task) {
  base::CancellationToken cancel;
  auto ex = co_await asio::this_coro::executor;
  // Connecting runs detached too (see Connection::send_text); a socket opened for a caller that
  // has gone meanwhile is shut at once.
  using Opened = std::expected<net::WebSocketClient, net::ClientError>;
  auto [tx, rx] = base::one_shot<Opened>();
  auto open = [endpoint = connector.endpoint, cancel,
               tx = std::move(tx)]() mutable -> base::Awaitable<void> {
    net::WebSocketConnectOptions options;
    options.max_message_bytes = kMaxMessageBytes;
    options.cancel = &cancel;
    auto ws = co_await net::WebSocketClient::connect(endpoint, options);
    if (!tx.send(std::move(ws))) cancel.cancel();
  };
  asio::co_spawn(ex, std::move(open), asio::detached);
  auto opened = co_await rx.receive();
  // The outer level is empty when the connecting coroutine gave no outcome; the inner one holds
  // the transport's own error.
  if (!opened) co_return std::unexpected(ProtocolError::internal("WebSocket connect abandoned"));
  if (!*opened) co_return std::unexpected(ProtocolError::internal(opened->error().to_string()));
  auto conn =
      std::make_shared<Connection>(std::make_unique<net::WebSocketClient>(std::move(**opened)),
                                   cancel, std::move(handlers), ex, Connection::Private{});
  // The reader starts before the task, whose first request would otherwise have nobody to receive
  // its response.
  asio::co_spawn(ex, conn->read_loop(), asio::detached);
  // Whatever way the task ends (result, exception, the caller dropping it), the socket goes.
  struct Closer {
    std::shared_ptr<Connection> c;
    ~Closer() { c->abort(); }
  } closer{conn};
  auto result = co_await task(conn);
  // A destructor cannot co_await, so the orderly close happens only when the task returns. An
  // exception or a dropped caller skips it and goes straight to the Closer's abort.
  co_await conn->close();
  co_return result;
}

base::Awaitable<std::expected<InitializeResult, ProtocolError>> initialize(Connection& conn) {
  Value params{
      {"protocolVersion", 1},
      {"clientCapabilities",
       {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}}};
  std::string method = "initialize";
  auto r = co_await conn.request(std::move(method), std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  InitializeResult out;
  out.response = std::move(*r);
  const Value* caps = nullptr;
  if (out.response.is_object()) {
    auto a = out.response.find("agentCapabilities");
    if (a != out.response.end() && a->is_object()) {
      auto s = a->find("sessionCapabilities");
      // This points into out.response, which must stay in place until both flags are read. If a
      // level is missing or not an object, the pointer stays null and both flags are false.
      if (s != a->end() && s->is_object()) caps = &*s;
    }
  }
  auto present = [&](const char* name) {
    if (!caps) return false;
    auto it = caps->find(name);
    // Presence is what counts, not content: {"close": {}} sets can_close, while {"close": null}
    // does not.
    return it != caps->end() && !it->is_null();
  };
  out.can_close = present("close");
  out.can_list = present("list");
  co_return out;
}

base::Awaitable<void> close_session(Connection& conn, const std::string& session_id) {
  std::string method = "session/close";
  Value params{{"sessionId", session_id}};
  // A time-out abandons only the wait. The request's entry stays in the map until a late response
  // or fail_all removes it.
  auto r = co_await base::with_timeout(conn.request(std::move(method), std::move(params)),
                                       std::chrono::milliseconds(250));
  (void)r;
}

}  // namespace taluvo::acp
