// WebSocket client on Beast. The stream lives on a strand; reads, writes, pings, close and the
// caller's cancellation all run there. Asio cancellation of an operation never reaches Beast:
// a half-written frame or an interrupted close leaves the stream unusable, so a cancelled
// operation aborts the whole connection on the strand and ends in operation_aborted. The
// keep-alive (ping and idle deadline) is our own loop on the injected clock, not Beast's timers,
// so it runs in virtual time under test.
#include "taluvo/net/websocket_client.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <type_traits>

#include "client_common.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadPiece = 64 * 1024;

ClientError make_error(ClientErrorKind kind, std::string message) {
  return ClientError{.kind = kind, .message = std::move(message)};
}

bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

struct WebSocketClient::Impl {
  using Strand = asio::strand<asio::any_io_executor>;
  explicit Impl(Strand s) : strand(s), ws(s), write_gate(s) {
    write_gate.expires_at(asio::steady_timer::time_point::max());
  }
  ~Impl() { keepalive_stop.cancel(); }

  Strand strand;
  websocket::stream<beast::tcp_stream> ws;
  // Waiters for the single write slot park on this timer; it never expires, cancel() wakes all.
  asio::steady_timer write_gate;
  bool writing = false;
  bool cancelled = false;
  bool timed_out = false;  // the keep-alive dropped the connection
  bool close_sent = false;
  std::uint16_t sent_close_code = 0;
  std::atomic<bool> open{false};
  milliseconds keepalive{0};
  std::shared_ptr<base::time::Clock> clock;
  base::time::SteadyTime last_traffic{};  // when the peer last sent anything
  base::CancellationToken keepalive_stop;
  std::size_t max_message = 0;
  beast::flat_buffer read_buffer;
  std::optional<tcp::resolver> resolver;
  std::unique_ptr<detail::CancelWatch> watch;

  // Runs on the strand. Everything pending fails; later sends and receives are refused.
  void abort() {
    cancelled = true;
    shut();
  }

  // Runs on the strand: a whole keep-alive passed without traffic. Pending and later operations
  // fail with Timeout.
  void time_out() {
    timed_out = true;
    shut();
  }

  void shut() {
    open = false;
    keepalive_stop.cancel();
    if (resolver) resolver->cancel();
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.cancel(ignored);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    write_gate.cancel();
  }

  void traffic() { last_traffic = clock->steady_now(); }

  ClientError error_of(beast::error_code ec) {
    if (cancelled) return make_error(ClientErrorKind::Cancelled, "WebSocket cancelled");
    if (timed_out || ec == beast::error::timeout) return idle_error();
    if (ec == asio::error::operation_aborted && close_sent) {
      // Our own close ended a pending read; the close handshake completes in close().
      ClientError e{.kind = ClientErrorKind::Closed, .close_code = sent_close_code};
      e.message = "WebSocket closed (code " + std::to_string(sent_close_code) + ")";
      return e;
    }
    if (ec == websocket::error::closed) {
      auto reason = ws.reason();
      ClientError e{.kind = ClientErrorKind::Closed};
      std::string text = "WebSocket closed by peer";
      if (reason.code != websocket::close_code::none) {
        e.close_code = static_cast<std::uint16_t>(reason.code);
        text += " (code " + std::to_string(reason.code);
        if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
        text += ")";
      }
      e.close_reason = std::string(reason.reason.c_str());
      e.message = std::move(text);
      return e;
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
      return make_error(ClientErrorKind::TooLarge,
                        "WebSocket message exceeds " + std::to_string(max_message) + " bytes");
    if (ec == asio::error::eof || ec == websocket::error::no_connection ||
        ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      return make_error(ClientErrorKind::Io, "WebSocket connection lost: " + ec.message());
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
      return make_error(ClientErrorKind::Protocol, "WebSocket protocol error: " + ec.message());
    return make_error(ClientErrorKind::Io, "WebSocket error: " + ec.message());
  }

  ClientError idle_error() const {
    return make_error(ClientErrorKind::Timeout,
                      "no WebSocket traffic for " + std::to_string(keepalive.count()) + " ms");
  }

  asio::awaitable<void> acquire_write() {
    // After an abort nobody touches the stream any more, so waiters need not queue.
    while (writing && !cancelled) co_await write_gate.async_wait(use_tuple);
    writing = true;
  }
  void release_write() {
    writing = false;
    write_gate.cancel();
  }
};

namespace {

using ImplPtr = std::shared_ptr<WebSocketClient::Impl>;

// Runs `body` on the connection's strand. The caller's Asio cancellation is not handed to
// co_spawn: Boost 1.81 forwards it to the strand holding only a raw pointer to a signal that dies
// when the spawned coroutine completes first, and Beast cannot resume a stream after a partial
// cancel anyway. Instead the signal aborts the connection on the strand, which ends `body`
// promptly; the caller then sees operation_aborted.
// The handler owns the connection, so it stays valid however late the signal comes. Both
// arguments are the caller's named variables (see the note in connect()).
template <class Body>
asio::awaitable<typename std::invoke_result_t<Body&>::value_type> on_strand(const ImplPtr& impl,
                                                                            Body& body) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  auto abort_on_strand = [impl] { asio::post(impl->strand, [impl] { impl->abort(); }); };
  if (slot.is_connected())
    slot.assign([abort_on_strand](asio::cancellation_type) { abort_on_strand(); });
  if (state.cancelled() != asio::cancellation_type::none) abort_on_strand();
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto result = co_await asio::co_spawn(impl->strand, std::move(body), token);
  if (slot.is_connected()) slot.clear();
  // The caller abandoned the operation: it ends as an abandoned wait, so the race it lost
  // reports its own deadline or stop.
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return result;
}

// A keep-alive ping; a ping that cannot be sent shows as missing traffic.
asio::awaitable<void> keepalive_ping(ImplPtr impl) {
  co_await impl->acquire_write();
  struct Release {
    WebSocketClient::Impl& i;
    ~Release() { i.release_write(); }
  } release{*impl};
  if (impl->cancelled || impl->timed_out || impl->close_sent || !impl->ws.is_open()) co_return;
  auto [ec] = co_await impl->ws.async_ping({}, use_tuple);
  (void)ec;
}

// On the strand: pings once half the keep-alive has passed without traffic from the peer and
// drops the connection once the whole keep-alive has. Holds the connection weakly, so dropping
// the client ends it; the connection's end stops its wait.
asio::awaitable<void> keep_alive(std::weak_ptr<WebSocketClient::Impl> weak,
                                 base::CancellationToken stop) {
  std::optional<base::time::SteadyTime> pinged_after;  // the traffic the last ping followed
  for (;;) {
    base::time::SteadyTime next;
    std::shared_ptr<base::time::Clock> clock;
    {
      auto impl = weak.lock();
      if (!impl || !impl->open) co_return;
      clock = impl->clock;
      const auto timeout = impl->keepalive;
      const auto half = timeout / 2;
      const auto quiet = clock->steady_now() - impl->last_traffic;
      if (quiet >= timeout) {
        impl->time_out();
        co_return;
      }
      if (quiet >= half) {
        if (pinged_after != impl->last_traffic) {
          pinged_after = impl->last_traffic;
          asio::co_spawn(impl->strand, keepalive_ping(impl), asio::detached);
        }
        next = impl->last_traffic + timeout;
      } else {
        next = impl->last_traffic + half;
      }
    }
    auto sleeping = clock->sleep_until(next);
    if (!co_await base::until_cancelled(stop, std::move(sleeping))) co_return;
  }
}

asio::awaitable<std::optional<ClientError>> open_connection(ImplPtr impl, std::string url_text,
                                                            const WebSocketConnectOptions& opt) {
  auto url = detail::parse_url(url_text, "ws", 80);
  if (!url) co_return url.error();
  for (const auto& [name, value] : opt.headers)
    if (!detail::valid_header_field(name, value))
      co_return make_error(ClientErrorKind::InvalidRequest, "invalid header field: " + name);

  auto& lowest = beast::get_lowest_layer(impl->ws);
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  auto address = asio::ip::make_address(url->host, ec);
  if (!ec) {
    endpoints.emplace_back(address, url->port);
  } else {
    // A member so that abort() can cancel the lookup.
    impl->resolver.emplace(impl->strand);
    auto [rec, results] = co_await impl->resolver->async_resolve(
        url->host, std::to_string(url->port), tcp::resolver::numeric_service, use_tuple);
    impl->resolver.reset();
    if (impl->cancelled) co_return make_error(ClientErrorKind::Cancelled, "WebSocket cancelled");
    if (rec)
      co_return make_error(ClientErrorKind::Connect,
                           "cannot resolve " + url->host + ": " + rec.message());
    for (const auto& e : results) endpoints.push_back(e.endpoint());
  }

  auto start = std::chrono::steady_clock::now();
  lowest.expires_after(std::min(opt.connect_timeout, opt.handshake_timeout));
  auto [cec, ep] = co_await lowest.async_connect(endpoints, use_tuple);
  if (cec) {
    if (impl->cancelled) co_return make_error(ClientErrorKind::Cancelled, "WebSocket cancelled");
    if (cec == beast::error::timeout)
      co_return make_error(ClientErrorKind::Timeout,
                           "connect to " + url->host_header + " timed out");
    co_return make_error(ClientErrorKind::Connect,
                         "cannot connect to " + url->host_header + ": " + cec.message());
  }
  lowest.socket().set_option(tcp::no_delay(true), ec);

  impl->ws.set_option(
      websocket::stream_base::decorator([headers = opt.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.insert(name, value);
      }));
  impl->ws.read_message_max(opt.max_message_bytes);
  impl->max_message = opt.max_message_bytes;
  auto left = opt.handshake_timeout -
              std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  if (left <= milliseconds::zero())
    co_return make_error(ClientErrorKind::Timeout, "WebSocket handshake timed out");
  lowest.expires_after(left);
  websocket::response_type response;
  auto [hec] =
      co_await impl->ws.async_handshake(response, url->host_header, url->target, use_tuple);
  if (hec) {
    if (impl->cancelled) co_return make_error(ClientErrorKind::Cancelled, "WebSocket cancelled");
    if (hec == beast::error::timeout)
      co_return make_error(ClientErrorKind::Timeout, "WebSocket handshake timed out");
    if (hec == websocket::error::upgrade_declined) {
      ClientError e{
          .kind = ClientErrorKind::Status,
          .message = "WebSocket upgrade refused with HTTP " + std::to_string(response.result_int()),
          .status = response.result_int()};
      co_return e;
    }
    co_return make_error(ClientErrorKind::Protocol, "WebSocket handshake failed: " + hec.message());
  }
  // From here the WebSocket layer bounds the close handshake; the keep-alive is ours.
  lowest.expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = opt.handshake_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  impl->ws.set_option(t);
  // Called inside our reads, on the strand; the stream belongs to the connection.
  impl->ws.control_callback(
      [raw = impl.get()](websocket::frame_type, beast::string_view) { raw->traffic(); });
  impl->keepalive = opt.keepalive_timeout;
  impl->open = true;
  impl->traffic();
  if (impl->keepalive.count() > 0)
    asio::co_spawn(impl->strand, keep_alive(impl, impl->keepalive_stop), asio::detached);
  co_return std::nullopt;
}

}  // namespace

WebSocketClient::WebSocketClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::WebSocketClient(WebSocketClient&&) noexcept = default;
WebSocketClient& WebSocketClient::operator=(WebSocketClient&&) noexcept = default;
WebSocketClient::~WebSocketClient() = default;

bool WebSocketClient::is_open() const {
  return impl_ && impl_->open;
}

asio::awaitable<std::expected<WebSocketClient, ClientError>> WebSocketClient::connect(
    std::string url, WebSocketConnectOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(asio::make_strand(executor));
  impl->clock = options.clock ? options.clock : base::time::system_clock();
  // Coroutine lambdas are named before co_await: g++ 12 destroys the captures of a temporary
  // closure in a co_await expression twice.
  auto body = [impl, &url, &options]() -> asio::awaitable<std::optional<ClientError>> {
    impl->watch = std::make_unique<detail::CancelWatch>(options.cancel, impl->strand,
                                                        [weak = std::weak_ptr(impl)] {
                                                          if (auto i = weak.lock()) i->abort();
                                                        });
    if (detail::CancelWatch::is_cancelled(options.cancel))
      co_return make_error(ClientErrorKind::Cancelled, "WebSocket cancelled");
    co_return co_await open_connection(impl, std::move(url), options);
  };
  auto result = co_await on_strand(impl, body);
  if (result) co_return std::unexpected(*result);
  co_return WebSocketClient(std::move(impl));
}

asio::awaitable<std::expected<WebSocketMessage, ClientError>> WebSocketClient::receive() {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(make_error(ClientErrorKind::Io, "WebSocket not open"));
  auto body = [impl]() -> asio::awaitable<std::expected<WebSocketMessage, ClientError>> {
    if (impl->cancelled)
      co_return std::unexpected(make_error(ClientErrorKind::Cancelled, "WebSocket cancelled"));
    // Piece by piece, so that every piece counts as traffic for the keep-alive.
    do {
      auto [ec, n] = co_await impl->ws.async_read_some(impl->read_buffer, kReadPiece, use_tuple);
      if (ec) {
        impl->open = impl->ws.is_open() && !impl->cancelled && !impl->timed_out;
        co_return std::unexpected(impl->error_of(ec));
      }
      impl->traffic();
    } while (!impl->ws.is_message_done());
    WebSocketMessage m;
    m.kind = impl->ws.got_text() ? WebSocketMessageKind::Text : WebSocketMessageKind::Binary;
    m.data = beast::buffers_to_string(impl->read_buffer.data());
    impl->read_buffer.consume(impl->read_buffer.size());
    co_return m;
  };
  co_return co_await on_strand(impl, body);
}

namespace {

asio::awaitable<std::expected<void, ClientError>> write_message(ImplPtr impl, std::string data,
                                                                bool text) {
  if (!impl) co_return std::unexpected(make_error(ClientErrorKind::Io, "WebSocket not open"));
  auto body = [impl, data = std::move(data),
               text]() -> asio::awaitable<std::expected<void, ClientError>> {
    co_await impl->acquire_write();
    struct Release {
      WebSocketClient::Impl& i;
      ~Release() { i.release_write(); }
    } release{*impl};
    if (impl->cancelled)
      co_return std::unexpected(make_error(ClientErrorKind::Cancelled, "WebSocket cancelled"));
    if (impl->close_sent || !impl->ws.is_open())
      co_return std::unexpected(make_error(ClientErrorKind::Io, "WebSocket is closed"));
    impl->ws.text(text);
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(data), use_tuple);
    if (ec) {
      impl->open = impl->ws.is_open() && !impl->cancelled;
      co_return std::unexpected(impl->error_of(ec));
    }
    co_return std::expected<void, ClientError>{};
  };
  co_return co_await on_strand(impl, body);
}

}  // namespace

asio::awaitable<std::expected<void, ClientError>> WebSocketClient::send_text(std::string text) {
  return write_message(impl_, std::move(text), true);
}

asio::awaitable<std::expected<void, ClientError>> WebSocketClient::send_binary(std::string data) {
  return write_message(impl_, std::move(data), false);
}

asio::awaitable<std::expected<void, ClientError>> WebSocketClient::ping(std::string payload) {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(make_error(ClientErrorKind::Io, "WebSocket not open"));
  if (payload.size() > 125)
    co_return std::unexpected(
        make_error(ClientErrorKind::InvalidRequest, "ping payload longer than 125 bytes"));
  auto body =
      [impl, payload = std::move(payload)]() -> asio::awaitable<std::expected<void, ClientError>> {
    co_await impl->acquire_write();
    struct Release {
      WebSocketClient::Impl& i;
      ~Release() { i.release_write(); }
    } release{*impl};
    if (impl->cancelled)
      co_return std::unexpected(make_error(ClientErrorKind::Cancelled, "WebSocket cancelled"));
    if (impl->close_sent || !impl->ws.is_open())
      co_return std::unexpected(make_error(ClientErrorKind::Io, "WebSocket is closed"));
    auto [ec] = co_await impl->ws.async_ping(websocket::ping_data(payload.c_str()), use_tuple);
    if (ec) co_return std::unexpected(impl->error_of(ec));
    co_return std::expected<void, ClientError>{};
  };
  co_return co_await on_strand(impl, body);
}

asio::awaitable<std::expected<void, ClientError>> WebSocketClient::close(std::uint16_t code,
                                                                         std::string reason) {
  auto impl = impl_;
  if (!impl) co_return std::expected<void, ClientError>{};
  if (!valid_close_code(code))
    co_return std::unexpected(
        make_error(ClientErrorKind::InvalidRequest, "invalid close code " + std::to_string(code)));
  if (reason.size() > 123)
    co_return std::unexpected(
        make_error(ClientErrorKind::InvalidRequest, "close reason longer than 123 bytes"));
  auto body = [impl, code,
               reason = std::move(reason)]() -> asio::awaitable<std::expected<void, ClientError>> {
    co_await impl->acquire_write();
    struct Release {
      WebSocketClient::Impl& i;
      ~Release() { i.release_write(); }
    } release{*impl};
    // An aborted connection is already shut: closing it again is not an error.
    if (impl->cancelled || impl->timed_out || impl->close_sent || !impl->ws.is_open())
      co_return std::expected<void, ClientError>{};
    impl->close_sent = true;
    impl->sent_close_code = code;
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await impl->ws.async_close(cr, use_tuple);
    impl->open = false;
    impl->keepalive_stop.cancel();
    if (impl->cancelled)
      co_return std::unexpected(make_error(ClientErrorKind::Cancelled, "WebSocket cancelled"));
    if (ec && ec != websocket::error::closed && ec != asio::error::eof &&
        ec != asio::error::operation_aborted)
      co_return std::unexpected(impl->error_of(ec));
    co_return std::expected<void, ClientError>{};
  };
  co_return co_await on_strand(impl, body);
}

}  // namespace taluvo::net
