/*
 * Forwards an HTTP request to an upstream URI and turns the upstream's answer into the response.
 * An ordinary request passes through the shared HTTP client, with hop-by-hop headers removed in
 * both directions and bodies either buffered or streamed. A WebSocket upgrade is first connected
 * upstream, then answered with a handler that relays messages both ways until one side ends.
 * Failures before the response is returned become a 500 or 502; a later one can only cut the
 * streamed body short.
 */
#include "taluvo/net/reverse_proxy.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/base/text.hpp"
#include "taluvo/net/websocket.hpp"
#include "taluvo/net/websocket_client.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace taluvo::net {

namespace {

// Bodies up to this size with a known length are passed on whole (keeping Content-Length);
// larger and length-less ones are streamed.
constexpr std::size_t kBufferedBodyLimit = 1024 * 1024;

// Content-Length and Host are dropped along with the true hop-by-hop fields because they are set
// anew: forward() adds the target's Host and passes the body length separately.
bool is_hop_by_hop(std::string_view name) {
  static constexpr std::string_view names[] = {"connection",
                                               "keep-alive",
                                               "proxy-connection",
                                               "proxy-authenticate",
                                               "proxy-authorization",
                                               "te",
                                               "trailer",
                                               "transfer-encoding",
                                               "upgrade",
                                               "content-length",
                                               "host"};
  for (auto n : names)
    if (base::text::ascii_iequals(name, n)) return true;
  return false;
}

// Names listed in a Connection header are hop-by-hop too.
bool listed_in_connection(std::string_view name, const std::vector<std::string_view>& connection) {
  for (auto value : connection)
    if (has_token(value, name)) return true;
  return false;
}

struct Target {
  std::string origin;  // scheme://authority
  std::string authority;
  // Begins with "/" even when the URI has no path, so it can be appended directly to origin.
  std::string path_and_query;
};

// Accepts absolute http URIs with a host and returns nullopt for the rest. The parts stay
// percent-encoded, so nothing is decoded and encoded again. The request's own path is not used;
// only its query can be carried over.
std::optional<Target> parse_target(std::string_view target, const Request& req) {
  auto parsed = boost::urls::parse_uri(target);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.scheme() != "http" || !u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  Target t;
  t.authority = std::string(u.encoded_authority());
  t.origin = "http://" + t.authority;
  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  t.path_and_query = path;
  if (u.has_query()) {
    t.path_and_query += "?" + std::string(u.encoded_query());
  } else if (req.has_query) {
    t.path_and_query += "?" + req.query;
  }
  return t;
}

ClientHeaders forwarded_headers(const Headers& in, bool websocket) {
  ClientHeaders out;
  auto connection = in.get_all("connection");
  for (const auto& [name, value] : in) {
    if (is_hop_by_hop(name) || listed_in_connection(name, connection)) continue;
    // The WebSocket client makes its own handshake.
    if (websocket && name.size() >= 14 &&
        base::text::ascii_iequals(std::string_view(name).substr(0, 14), "sec-websocket-"))
      continue;
    out.emplace_back(name, value);
  }
  return out;
}

bool is_websocket_upgrade(const Request& req) {
  auto upgrade = req.headers.get("upgrade");
  return upgrade && base::text::ascii_iequals(*upgrade, "websocket");
}

Response bad_gateway(const ClientError& e) {
  return Response::text(status::bad_gateway, "upstream unreachable: " + e.to_string());
}

// Runs both directions at once; when one returns, the || operator cancels the other. Cancelling a
// pending receive() or send on the upstream client aborts that whole connection, so no message is
// resumed halfway.
Awaitable<void> relay_websocket(WebSocket down, std::shared_ptr<WebSocketClient> up) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto to_up = [](WebSocket d, std::shared_ptr<WebSocketClient> u) -> Awaitable<void> {
    for (;;) {
      auto m = co_await d.receive();
      if (!m) co_return;
      if (m->kind == WsMessage::Kind::close) {
        std::uint16_t code = m->close_code;
        // 1005, 1006 and 0 mean that no usable code was received. WebSocketClient::close() refuses
        // them with InvalidRequest and would send no close frame, so 1000 is sent instead.
        if (code == 1005 || code == 1006 || code == 0) code = close_code::normal;
        auto reason = m->data;
        auto op = u->close(code, std::move(reason));
        (void)co_await std::move(op);
        co_return;
      }
      auto data = std::move(m->data);
      auto sent = m->kind == WsMessage::Kind::text ? co_await u->send_text(std::move(data))
                                                   : co_await u->send_binary(std::move(data));
      if (!sent) co_return;
    }
  };
  auto to_down = [](WebSocket d, std::shared_ptr<WebSocketClient> u) -> Awaitable<void> {
    for (;;) {
      auto m = co_await u->receive();
      if (!m) {
        std::uint16_t code = close_code::going_away;
        std::string reason;
        if (m.error().kind == ClientErrorKind::Closed) {
          // An upstream close frame without a code leaves close_code unset and is passed on as a
          // normal close. Errors other than Closed keep going_away and an empty reason.
          code = m.error().close_code.value_or(close_code::normal);
          reason = m.error().close_reason;
        }
        auto op = d.close(code, std::move(reason));
        (void)co_await std::move(op);
        co_return;
      }
      auto data = std::move(m->data);
      auto sent = m->kind == WebSocketMessageKind::Text ? co_await d.send_text(std::move(data))
                                                        : co_await d.send_binary(std::move(data));
      if (!sent) co_return;
    }
  };
  auto a = to_up(down, up);
  auto b = to_down(down, up);
  auto both = std::move(a) || std::move(b);
  co_await std::move(both);
  // Still open when, for example, a send to the downstream side failed while the upstream was
  // healthy. After an abort or a finished close is_open() is false and this is skipped.
  if (up->is_open()) {
    auto op = up->close(close_code::going_away);
    (void)co_await std::move(op);
  }
}

Awaitable<Response> forward_websocket(Request& req, const Target& target) {
  // Checked before connecting, so a refused upgrade opens no upstream connection.
  if (auto rejection = websocket_upgrade_rejection(req)) co_return std::move(*rejection);
  WebSocketConnectOptions options;
  options.headers = forwarded_headers(req.headers, true);
  std::string url = "ws://" + target.authority + target.path_and_query;
  // The upstream is connected before the upgrade is answered, while a failure can still be
  // reported as a plain 502.
  auto connected = co_await WebSocketClient::connect(std::move(url), std::move(options));
  if (!connected) co_return bad_gateway(connected.error());
  // The client can be moved but not copied; the shared pointer lets the handler and both relay
  // directions hold the same connection.
  auto up = std::make_shared<WebSocketClient>(std::move(*connected));
  WebSocketHandler handler = [up](WebSocket ws) -> Awaitable<void> {
    auto relay = relay_websocket(std::move(ws), up);
    co_await std::move(relay);
  };
  co_return upgrade(req, std::move(handler));
}

}  // namespace

ReverseProxy::ReverseProxy(HttpClientOptions options)
    : client_(std::make_shared<HttpClient>(std::move(options))) {}

ReverseProxy::~ReverseProxy() = default;

Awaitable<Response> ReverseProxy::forward(Request& req, std::string_view target_text) {
  auto target = parse_target(target_text, req);
  if (!target) co_return Response::text(status::internal_server_error, "invalid upstream URI");
  if (is_websocket_upgrade(req)) {
    auto op = forward_websocket(req, *target);
    co_return co_await std::move(op);
  }

  HttpRequest out(req.method_token.empty() ? std::string(to_string(req.method)) : req.method_token,
                  target->origin + target->path_and_query);
  out.headers = forwarded_headers(req.headers, false);
  out.headers.emplace_back("host", target->authority);
  // A pointer into req, which must therefore outlive the client's use of it.
  out.cancel = &req.connection_cancel;
  // Read before the body is moved out below. A known length of 0 sends no body; an unknown length
  // still installs the producer, since data may follow.
  auto length = req.body.length();
  if (!length || *length > 0) {
    // Takes the body away from req, so the caller cannot read it afterwards. The producer shares
    // ownership and pulls one chunk per call.
    auto body = std::make_shared<RequestBody>(std::move(req.body));
    BodyProducer produce =
        [body]() -> Awaitable<std::expected<std::optional<std::string>, ClientError>> {
      auto piece = co_await body->next_chunk();
      if (!piece) co_return std::unexpected(ClientError{ClientErrorKind::Io, piece.error().reason});
      co_return std::move(*piece);
    };
    out.body_producer = std::move(produce);
    out.body_length = length;
  }

  // A local owner keeps the HTTP client alive if the proxy is destroyed while this coroutine is
  // suspended.
  auto client = client_;
  auto sent = co_await client->send(std::move(out));
  if (!sent) {
    // The target or headers were unacceptable to the client itself, so this is reported as a local
    // 500 and not as an unreachable upstream.
    if (sent.error().kind == ClientErrorKind::InvalidRequest)
      co_return Response::text(status::internal_server_error, "invalid upstream request");
    co_return bad_gateway(sent.error());
  }
  // Shared so that the stream below can keep reading after this coroutine has returned; head and
  // the header views point into it.
  auto upstream = std::make_shared<HttpResponse>(std::move(*sent));
  const auto& head = upstream->head();

  Response resp;
  resp.status = static_cast<int>(head.status);
  // Collected in a pass of its own, because a Connection header may come after the field it names,
  // as in "X-A: 1" followed by "Connection: X-A".
  std::vector<std::string_view> connection;
  for (const auto& [name, value] : head.headers)
    if (base::text::ascii_iequals(name, "connection")) connection.push_back(value);
  for (const auto& [name, value] : head.headers)
    if (!is_hop_by_hop(name) && !listed_in_connection(name, connection))
      resp.headers.add(name, value);

  // These responses carry no body even if their headers announce a length, so they return before
  // any read.
  bool no_body =
      req.method == Method::head || head.status == 204 || head.status == 304 || head.status < 200;
  if (no_body) co_return resp;
  // Exactly 1048576 bytes is still buffered; one byte more is streamed. Nothing has been sent yet
  // here, so a failed read can still become a 502.
  if (head.content_length && *head.content_length <= kBufferedBodyLimit) {
    auto all = co_await upstream->read_all(kBufferedBodyLimit);
    if (!all) co_return bad_gateway(all.error());
    resp.body = std::move(*all);
    co_return resp;
  }
  resp.stream = [upstream]() -> Awaitable<std::optional<std::string>> {
    for (;;) {
      auto piece = co_await upstream->read_chunk();
      // Once the head has gone out, a failing upstream can only be passed on as a cut body.
      if (!piece) throw BodyStreamAborted(piece.error().to_string());
      if (!*piece) co_return std::nullopt;
      // An empty piece is skipped and the next one read; only nullopt ends the body.
      if (!(*piece)->empty()) co_return std::move(*piece);
    }
  };
  co_return resp;
}

}  // namespace taluvo::net
