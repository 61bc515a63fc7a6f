// The only translation unit of the server that includes Beast: listener, HTTP/1.1 connections
// and upgraded WebSocket connections.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <functional>
#include <list>
#include <mutex>

#include "taluvo/base/async.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/net/websocket.hpp"
#include "ws_frame_head.hpp"

namespace taluvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

using HeaderParser = http::request_parser<http::buffer_body>;

// Bytes read from the socket at a time into the connection's buffer.
constexpr std::size_t kReadSize = 64 * 1024;

// State of one connection, shared with body sources and the server's connection list.
struct Conn {
  // The buffer holds at most one read beyond a request head: a chunk header (its extensions
  // included) or trailer that grows past that fails like an oversized head instead of eating
  // memory.
  Conn(tcp::socket s, std::size_t max_header_bytes)
      : stream(std::move(s)), buffer(max_header_bytes + kReadSize) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  // Bytes the client sent while a streamed response was written, beyond what the buffer
  // holds, were dropped: the connection cannot serve another request.
  bool dropped_input = false;
  std::optional<HeaderParser> parser;
  bool expect_continue = false;
  std::atomic<bool> busy = false;
  bool upgraded = false;
  base::CancellationToken cancel;
  std::function<void()> close_upgraded;  // set while a WebSocket owns the socket
  std::chrono::milliseconds io_timeout{};
  // Bound to the connection coroutine: emitting it abandons whatever the handler waits for.
  asio::cancellation_signal abandon;

  // On the connection's strand.
  void force_close() {
    cancel.cancel();
    abandon.emit(asio::cancellation_type::terminal);
    error_code ignored;
    if (close_upgraded) {
      close_upgraded();
    } else {
      stream.socket().close(ignored);
    }
  }
};

class ConnBodySource final : public BodySource {
 public:
  ConnBodySource(std::shared_ptr<Conn> c, std::optional<std::uint64_t> len)
      : conn_(std::move(c)), length_(len) {}

  Awaitable<std::expected<std::optional<std::string>, BodyError>> next(std::size_t max) override {
    auto& c = *conn_;
    if (!c.parser || c.upgraded) co_return std::optional<std::string>();
    auto& p = *c.parser;
    if (c.expect_continue) {
      c.expect_continue = false;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      c.stream.expires_after(c.io_timeout);
      auto [ec, n] =
          co_await asio::async_write(c.stream, asio::buffer(cont.data(), cont.size()), use_nothrow);
      if (ec) co_return std::unexpected(BodyError{BodyError::Kind::io, error_text(ec)});
    }
    std::string out(max, '\0');
    while (!p.is_done()) {
      p.get().body().data = out.data();
      p.get().body().size = out.size();
      c.stream.expires_after(c.io_timeout);
      auto [ec, n] = co_await http::async_read(c.stream, c.buffer, p, use_nothrow);
      if (ec == asio::error::operation_aborted) co_await base::throw_if_abandoned();
      if (ec && ec != http::error::need_buffer) {
        if (ec == beast::error::timeout)
          co_return std::unexpected(BodyError{BodyError::Kind::io, "request body timed out"});
        if (ec == http::error::body_limit)
          co_return std::unexpected(
              BodyError{BodyError::Kind::length_limit, "length limit exceeded"});
        if (ec == http::error::buffer_overflow)
          co_return std::unexpected(BodyError{BodyError::Kind::io, "chunk extensions over limit"});
        co_return std::unexpected(BodyError{BodyError::Kind::io, error_text(ec)});
      }
      auto got = out.size() - p.get().body().size;
      if (got > 0) {
        out.resize(got);
        co_return std::optional<std::string>(std::move(out));
      }
    }
    co_return std::optional<std::string>();
  }
  std::optional<std::uint64_t> length() const override { return length_; }

 private:
  std::shared_ptr<Conn> conn_;
  std::optional<std::uint64_t> length_;
};

struct ServerState {
  std::mutex mutex;
  std::list<std::pair<std::weak_ptr<Conn>, asio::any_io_executor>> conns;
  std::size_t live = 0;
  // Read by every connection on every request: an atomic, so the threads serving them do not
  // queue on one lock. Set under the mutex, before the connections are listed for closing.
  std::atomic<bool> stopping = false;
  base::Notify all_gone;
};

Request make_request(const std::shared_ptr<Conn>& conn, const tcp::endpoint& peer,
                     const std::string& peer_address) {
  auto& h = conn->parser->get();
  Request req;
  req.method_token = std::string(h.method_string());
  req.method = parse_method(req.method_token);
  req.target = std::string(h.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    req.has_query = true;
    req.query = req.target.substr(q + 1);
  }
  // Absolute-form targets ("http://host/path") are routed by their path.
  if (req.path.rfind("http://", 0) == 0) {
    auto slash = req.path.find('/', 7);
    req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
  }
  if (req.path.empty()) req.path = "/";
  req.nested_path = req.path;
  req.version = h.version();
  for (auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.remote_address = peer_address;
  req.remote_port = peer.port();
  req.connection_cancel = conn->cancel;
  std::optional<std::uint64_t> len;
  if (auto cl = conn->parser->content_length()) len = *cl;
  bool has_body = !conn->parser->is_done();
  req.body = has_body ? RequestBody(std::make_shared<ConnBodySource>(conn, len))
                      : RequestBody::from_string({});
  if (has_body) {
    auto expect = h[http::field::expect];
    conn->expect_continue = base::text::ascii_iequals(expect, "100-continue");
  }
  return req;
}

template <class Fields>
void copy_headers(const Headers& from, Fields& to) {
  for (auto& [k, v] : from) to.insert(k, v);
}

// The body moves into the wire message: the response is done with once written.
Awaitable<bool> write_plain(Conn& c, Response& resp, bool head, bool keep_alive, unsigned version) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status));
  copy_headers(resp.headers, res);
  bool no_body = resp.status == 204 || resp.status == 304 || resp.status < 200;
  if (!no_body) res.content_length(resp.body.size());
  if (!head && !no_body) res.body() = std::move(resp.body);
  res.keep_alive(keep_alive);
  c.stream.expires_after(c.io_timeout);
  http::response_serializer<http::string_body> sr(res);
  if (head) {
    auto [ec, n] = co_await http::async_write_header(c.stream, sr, use_nothrow);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(c.stream, sr, use_nothrow);
  co_return !ec;
}

// Resolves when the peer closes its side (or errors); bytes it sends meanwhile (a pipelined
// request) are kept in the buffer while it has room, and dropped beyond that.
Awaitable<void> peer_gone(Conn& c) {
  constexpr std::size_t piece = 4096;
  std::array<char, piece> discard;
  for (;;) {
    const bool room = c.buffer.max_size() - c.buffer.size() >= piece;
    auto into = room ? c.buffer.prepare(piece) : asio::buffer(discard);
    auto [ec, n] = co_await c.stream.socket().async_read_some(into, use_nothrow);
    if (ec) co_return;
    if (room) {
      c.buffer.commit(n);
    } else {
      c.dropped_input = true;
    }
  }
}

// HTTP/1.1 clients get chunks; HTTP/1.0 clients get the raw bytes and the end of the
// connection as the end of the body.
Awaitable<bool> write_stream_body(Conn& c, BodyStream& stream, bool chunked) {
  for (;;) {
    auto piece = co_await stream();
    if (!piece) break;
    if (piece->empty()) continue;
    c.stream.expires_after(c.io_timeout);
    auto [ec, n] = chunked
                       ? co_await asio::async_write(
                             c.stream, http::make_chunk(asio::buffer(*piece)), use_nothrow)
                       : co_await asio::async_write(c.stream, asio::buffer(*piece), use_nothrow);
    if (ec) co_return false;
  }
  if (!chunked) co_return true;
  c.stream.expires_after(c.io_timeout);
  auto [ec, n] = co_await asio::async_write(c.stream, http::make_chunk_last(), use_nothrow);
  co_return !ec;
}

Awaitable<bool> write_streamed(Conn& c, Response& resp, bool head, bool& keep_alive,
                               unsigned version) {
  bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status));
  copy_headers(resp.headers, res);
  if (chunked) res.chunked(true);
  res.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr(res);
  c.stream.expires_after(c.io_timeout);
  auto [ec, n] = co_await http::async_write_header(c.stream, sr, use_nothrow);
  if (ec) co_return false;
  if (head) co_return true;
  // The producer may wait a long time for its next piece: stop as soon as the client leaves.
  std::optional<bool> done;
  try {
    done = co_await base::detail::race(write_stream_body(c, resp.stream, chunked), peer_gone(c));
  } catch (...) {
    done = false;  // the producer failed: end the connection without the final chunk
  }
  resp.stream = nullptr;  // drops the producer (and whatever it holds) right away
  co_return done.value_or(false);
}

Awaitable<void> run_websocket(std::shared_ptr<Conn> conn, std::shared_ptr<WebSocketUpgrade> up);

// Feeds the buffered bytes to the parser until the head is complete: no error then, need_more
// when the head is not all there yet, or the parse error (what async_read_header would report).
error_code parse_buffered_head(Conn& c) {
  auto& p = *c.parser;
  error_code ec;
  while (!p.is_header_done()) {
    if (c.buffer.size() == 0) return http::error::need_more;
    auto used = p.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (ec) return ec;
    if (used == 0) return http::error::need_more;
  }
  return {};
}

// HTTP requests one after another until the connection ends or is upgraded; returns the
// upgrade, if any.
Awaitable<std::shared_ptr<WebSocketUpgrade>> serve_requests(std::shared_ptr<Conn> conn,
                                                            std::shared_ptr<ServerState> server,
                                                            std::shared_ptr<const Handler> handler,
                                                            ServerOptions opt) {
  auto& c = *conn;
  error_code ignored;
  auto peer = c.stream.socket().remote_endpoint(ignored);
  const auto peer_address = peer.address().to_string();
  std::shared_ptr<WebSocketUpgrade> upgrade;
  for (;;) {
    if (server->stopping.load(std::memory_order_acquire)) break;
    // Idle wait for the first byte of the next request, then the whole head within its bound.
    if (c.buffer.size() == 0) {
      c.stream.expires_after(opt.idle_timeout);
      auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(4096), use_nothrow);
      if (ec) break;
      c.buffer.commit(n);
    }
    c.busy = true;
    c.parser.emplace();
    c.parser->header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
    c.parser->body_limit(boost::none);  // handlers apply their own limits
    // A head that arrived whole (the usual case) is parsed from the buffer at once; only a
    // partial one waits for more bytes within the head's bound.
    error_code ec = parse_buffered_head(c);
    if (ec == http::error::need_more) {
      c.stream.expires_after(opt.header_timeout);
      auto [read_ec, n] =
          co_await http::async_read_header(c.stream, c.buffer, *c.parser, use_nothrow);
      ec = read_ec;
    }
    if (ec) {
      Response r;
      if (ec == http::error::header_limit) {
        r = Response::text(status::request_header_fields_too_large, "Request header too large");
      } else if (ec == beast::error::timeout) {
        r = Response::text(status::request_timeout, "Request timed out");
      } else if (ec == http::error::end_of_stream || ec == asio::error::eof ||
                 ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        break;
      } else {
        r = Response::text(status::bad_request, "Bad Request");
      }
      co_await write_plain(c, r, false, false, 11);
      break;
    }
    // A coding other than chunked last leaves the body's length unknown: taking it as empty
    // would read the body as the next request.
    if (c.parser->get().count(http::field::transfer_encoding) > 0 && !c.parser->chunked()) {
      auto bad = Response::text(status::bad_request, "Bad Request");
      co_await write_plain(c, bad, false, false, 11);
      break;
    }
    auto req = make_request(conn, peer, peer_address);
    bool head = req.method == Method::head;
    bool keep_alive = c.parser->get().keep_alive();
    Response resp;
    try {
      resp = co_await (*handler)(req);
    } catch (...) {
      resp = Response::empty(status::internal_server_error);
    }
    if (resp.upgrade && resp.status == status::switching_protocols) {
      c.upgraded = true;
      upgrade = std::move(resp.upgrade);
      break;  // the request and response go out of scope before the WebSocket runs
    }
    // An unread body would be taken for the next request.
    if (!c.parser->is_done()) keep_alive = false;
    if (server->stopping.load(std::memory_order_acquire)) keep_alive = false;
    bool ok = resp.stream ? co_await write_streamed(c, resp, head, keep_alive, req.version)
                          : co_await write_plain(c, resp, head, keep_alive, req.version);
    c.busy = false;
    if (!ok || !keep_alive || c.dropped_input) break;
  }
  co_return upgrade;
}

Awaitable<void> connection(std::shared_ptr<Conn> conn, std::shared_ptr<ServerState> server,
                           std::shared_ptr<const Handler> handler, ServerOptions opt) {
  auto& c = *conn;
  c.io_timeout = opt.io_timeout;
  // The request loop's frame, with everything it keeps per request, is gone before a
  // WebSocket starts its long idle life on this connection.
  auto requests = serve_requests(conn, std::move(server), std::move(handler), std::move(opt));
  auto upgrade = co_await std::move(requests);
  if (upgrade) co_await run_websocket(conn, std::move(upgrade));
  c.cancel.cancel();
  error_code ignored;
  if (!c.upgraded) {
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.close();
  }
}

// --- WebSocket --------------------------------------------------------------------------------

// The WebSocket's next layer: the TCP stream, plus a way to put several whole frames into one
// system call. While corked, what the WebSocket writes is kept instead of sent; the next write
// after uncorking sends what was kept and its own bytes together. Every byte the WebSocket
// writes passes here in order, its own pong and close replies too, and it writes one frame at
// a time, so frames are gathered whole and nothing can come between the bytes of one.
class GatheringStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit GatheringStream(beast::tcp_stream s) : next_(std::move(s)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  void cork(bool on) { corked_ = on; }
  std::size_t kept() const { return kept_.size(); }
  std::string_view kept_bytes() const { return kept_; }
  void drop_kept(std::size_t n) { kept_.erase(0, n); }
  // No write of the socket is under way: a frame kept now cannot land inside another one's
  // bytes (a pong Beast is still writing, say).
  bool idle() const { return !in_flight_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (!corked_ && !framing_ && kept_.empty()) {
            in_flight_ = true;
            next_.async_write_some(
                b, asio::bind_cancellation_slot(
                       slot, asio::bind_executor(ex, [this, h = std::move(handler)](
                                                         error_code ec, std::size_t n) mutable {
                         went_idle();
                         std::move(h)(ec, n);
                       })));
            return;
          }
          const auto n = keep(b);
          if (corked_ || framing_) {
            asio::post(ex, beast::bind_front_handler(std::move(handler), error_code{}, n));
            return;
          }
          // Kept bytes go first; the caller's are reported written once all of them are.
          sending_.swap(kept_);
          kept_.clear();
          in_flight_ = true;
          asio::async_write(
              next_, asio::buffer(sending_),
              asio::bind_cancellation_slot(
                  slot, asio::bind_executor(ex, [this, h = std::move(handler), n](
                                                    error_code ec, std::size_t) mutable {
                    sending_.clear();
                    went_idle();
                    std::move(h)(ec, ec ? 0 : n);
                  })));
        },
        token, buffers);
  }

  // Writes whole frames put together outside the WebSocket, after a write of its own that is
  // under way (a pong, say). What the WebSocket writes meanwhile, the replies of its read side,
  // is kept and follows them, and a teardown waits for both: nothing lands inside a frame.
  // Call on the strand, never beside another write of the WebSocket's user.
  template <class Buffers>
  Awaitable<error_code> write_frames(Buffers frames) {
    while (in_flight_) {
      if (!idle_) idle_.emplace();
      co_await idle_->notified();
    }
    beast::buffers_suffix<Buffers> rest(frames);
    // Most often the socket takes them all at once: no operation to wait for.
    if (kept_.empty()) {
      error_code ec;
      rest.consume(send_now(rest, ec));
      if (ec) co_return ec;
      if (beast::buffer_bytes(rest) == 0) co_return error_code{};
    }
    in_flight_ = true;
    framing_ = true;
    auto [ec, n] = co_await asio::async_write(next_, rest, use_nothrow);
    while (!ec && !kept_.empty()) {
      sending_.swap(kept_);
      kept_.clear();
      auto [kept_ec, m] = co_await asio::async_write(next_, asio::buffer(sending_), use_nothrow);
      sending_.clear();
      ec = kept_ec;
    }
    framing_ = false;
    went_idle();
    if (auto teardown = std::exchange(after_frames_, nullptr)) teardown();
    co_return ec;
  }
  bool framing() const { return framing_; }
  // What the socket takes of the buffers without waiting, in one system call: a full socket
  // takes nothing and is no error.
  template <class Buffers>
  std::size_t send_now(const Buffers& buffers, error_code& ec) {
    constexpr std::size_t kMaxPieces = 16;
    std::array<iovec, kMaxPieces> iov{};
    std::size_t pieces = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && pieces < kMaxPieces; ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[pieces++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (pieces == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = pieces;
    const ssize_t n = ::sendmsg(next_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      ec = error_code(errno, boost::system::system_category());
    return 0;
  }

  // Runs `fn` once the frames being written are out.
  void after_frames(std::move_only_function<void()> fn) { after_frames_ = std::move(fn); }

  // Synchronous writes only keep: they serve frames gathered while corked and idle, which
  // need no system call and no trip through the executor each. Anything else is refused.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    if (!corked_ || in_flight_) {
      ec = asio::error::operation_not_supported;
      return 0;
    }
    ec = {};
    return keep(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }

 private:
  template <class Buffers>
  std::size_t keep(const Buffers& b) {
    const auto n = asio::buffer_size(b);
    const auto at = kept_.size();
    kept_.resize(at + n);
    asio::buffer_copy(asio::buffer(kept_.data() + at, n), b);
    return n;
  }

  void went_idle() {
    in_flight_ = false;
    if (idle_) idle_->notify_one();
  }

  beast::tcp_stream next_;
  bool corked_ = false;
  bool in_flight_ = false;
  bool framing_ = false;  // write_frames is under way
  std::string kept_;
  std::string sending_;
  std::optional<base::Notify> idle_;  // made once frames have waited for a write to end
  std::move_only_function<void()> after_frames_;
};

// Frames still kept when the connection is torn down (the close reply Beast wrote while a batch
// was corked, say) go out first, as far as the socket takes them without waiting.
void send_kept(GatheringStream& s) {
  if (s.kept() == 0) return;
  error_code ignored;
  s.drop_kept(s.send_now(asio::buffer(s.kept_bytes()), ignored));
}

[[maybe_unused]] void teardown(beast::role_type role, GatheringStream& s, error_code& ec) {
  send_kept(s);
  using beast::websocket::teardown;
  teardown(role, s.next_layer().socket(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, GatheringStream& s, Handler&& handler) {
  if (s.framing()) {
    // The close reply is kept behind the frames being written; the socket shuts after them.
    s.after_frames([role, &s, h = std::forward<Handler>(handler)]() mutable {
      async_teardown(role, s, std::move(h));
    });
    return;
  }
  send_kept(s);
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer().socket(), std::forward<Handler>(handler));
}

}  // namespace

struct WebSocket::Impl {
  Impl(beast::tcp_stream s, asio::any_io_executor strand_ex, WebSocketOptions o)
      : ws(std::move(s)), strand(std::move(strand_ex)), options(std::move(o)) {}
  ws::stream<GatheringStream> ws;
  asio::any_io_executor strand;
  WebSocketOptions options;
  beast::flat_buffer read_buffer;
  std::function<void(std::string_view)> pong_fn;
  // One write at a time: on the strand, a writer waits while `writing` and wakes the next one
  // when done. Kept small, as every idle connection carries it: the notification exists only
  // once two writes have met.
  bool writing = false;
  std::optional<base::Notify> write_done;
  // The deadline of a write started directly on the strand; made on the first such write. The
  // timer is not moved for every message: a write only records its deadline, and the timer,
  // when it fires, closes the connection if the write under way has passed it or waits on for
  // that write's deadline. Idle, it stays down.
  std::unique_ptr<asio::steady_timer> send_timer;
  std::chrono::steady_clock::time_point send_deadline;
  bool send_timer_armed = false;
  bool timed_write = false;  // a write started directly is under way
  bool send_timed_out = false;
  std::atomic<std::size_t> queued = 0;
  std::atomic<bool> open = true;
  bool ended = false;  // on the strand: the connection is over, callbacks are no longer kept
};

namespace {

using WsImpl = WebSocket::Impl;

bool on_strand(const asio::any_io_executor& ex) {
  auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
  return strand && strand->running_in_this_thread();
}

WsError ws_error(const error_code& ec) {
  return WsError{error_text(ec)};
}

// Waits on the strand for the deadline of the write under way, if any, when it fires.
void arm_send_timer(const std::shared_ptr<WsImpl>& impl) {
  auto& i = *impl;
  i.send_timer_armed = true;
  i.send_timer->expires_at(i.send_deadline);
  i.send_timer->async_wait([weak = std::weak_ptr<WsImpl>(impl)](error_code ec) {
    auto w = weak.lock();
    if (!w) return;
    w->send_timer_armed = false;
    if (ec || !w->timed_write || w->ended) return;
    if (std::chrono::steady_clock::now() < w->send_deadline) {
      arm_send_timer(w);  // a later write's deadline
      return;
    }
    w->send_timed_out = true;
    error_code ignored;
    beast::get_lowest_layer(w->ws).socket().close(ignored);
  });
}

// Runs a write-type operation on the strand, one at a time, within the send timeout.
template <class Op>
Awaitable<std::expected<void, WsError>> ws_write(std::shared_ptr<WsImpl> impl, Op op) {
  if (!impl->open) co_return std::unexpected(WsError{"connection closed"});
  if (impl->queued.fetch_add(1) >= impl->options.max_queued_sends + 1) {
    impl->queued.fetch_sub(1);
    co_return std::unexpected(WsError{"send queue full"});
  }
  // On the strand with no write in progress (a handler sending its own messages, the usual
  // case): write at once under a timer, without a coroutine spawned and raced per message.
  if (on_strand(impl->strand) && !impl->writing) {
    auto& i = *impl;
    i.writing = true;
    i.timed_write = true;
    if (!i.send_timer) i.send_timer = std::make_unique<asio::steady_timer>(i.strand);
    i.send_timed_out = false;
    i.send_deadline = std::chrono::steady_clock::now() + i.options.send_timeout;
    if (!i.send_timer_armed) arm_send_timer(impl);
    // Also when the caller is cancelled mid-write: the next writer must not wait forever.
    struct Done {
      WsImpl& i;
      ~Done() {
        i.writing = false;
        i.timed_write = false;
        if (i.write_done) i.write_done->notify_one();
        i.queued.fetch_sub(1);
      }
    };
    error_code ec;
    {
      Done done{i};
      ec = co_await op(i.ws);
    }
    if (i.send_timed_out) {
      i.open = false;
      co_return std::unexpected(WsError{"send timed out"});
    }
    if (ec) {
      i.open = false;
      co_return std::unexpected(ws_error(ec));
    }
    co_return std::expected<void, WsError>();
  }
  auto body = [](std::shared_ptr<WsImpl> i, Op o) -> Awaitable<error_code> {
    while (i->writing) {
      if (!i->write_done) i->write_done.emplace();
      co_await i->write_done->notified();
    }
    i->writing = true;
    auto ec = co_await o(i->ws);
    i->writing = false;
    if (i->write_done) i->write_done->notify_one();
    // Cut short by the send timeout: the frame may be half written, so the timeout closes the
    // connection.
    if (ec == asio::error::operation_aborted) co_await base::throw_if_abandoned();
    co_return ec;
  };
  auto r = co_await base::with_timeout(
      asio::co_spawn(impl->strand, body(impl, std::move(op)), asio::use_awaitable),
      impl->options.send_timeout);
  impl->queued.fetch_sub(1);
  if (!r) {
    impl->open = false;
    co_await asio::co_spawn(
        impl->strand,
        [](std::shared_ptr<WsImpl> i) -> Awaitable<void> {
          error_code ignored;
          beast::get_lowest_layer(i->ws).socket().close(ignored);
          co_return;
        }(impl),
        asio::use_awaitable);
    co_return std::unexpected(WsError{"send timed out"});
  }
  if (*r) {
    impl->open = false;
    co_return std::unexpected(ws_error(*r));
  }
  co_return std::expected<void, WsError>();
}

// The handshake; the connection's WebSocket, or null when the handshake failed.
Awaitable<std::shared_ptr<WsImpl>> accept_websocket(std::shared_ptr<Conn> conn,
                                                    std::shared_ptr<WebSocketUpgrade> up) {
  auto strand = co_await asio::this_coro::executor;
  auto& req = conn->parser->get();
  auto impl = std::make_shared<WsImpl>(std::move(conn->stream), strand, up->options);
  conn->close_upgraded = [weak = std::weak_ptr<WsImpl>(impl)] {
    if (auto i = weak.lock()) {
      error_code ignored;
      beast::get_lowest_layer(i->ws).socket().close(ignored);
    }
  };
  beast::get_lowest_layer(impl->ws).expires_never();
  ws::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  impl->ws.set_option(t);
  impl->ws.read_message_max(up->options.max_message_bytes);
  // A message goes out as one frame: fragmented, a 64 KiB terminal chunk took sixteen writes
  // and sixteen frames for the browser to join.
  impl->ws.auto_fragment(false);
  std::optional<std::string> protocol;
  if (up->options.protocol) {
    auto offered = req[http::field::sec_websocket_protocol];
    if (has_token(std::string_view(offered.data(), offered.size()), *up->options.protocol))
      protocol = up->options.protocol;
  }
  impl->ws.set_option(ws::stream_base::decorator([protocol](ws::response_type& res) {
    if (protocol) res.set(http::field::sec_websocket_protocol, *protocol);
  }));
  std::weak_ptr<WsImpl> weak = impl;
  impl->ws.control_callback([weak](ws::frame_type kind, beast::string_view payload) {
    if (kind != ws::frame_type::pong) return;
    if (auto i = weak.lock(); i && i->pong_fn)
      i->pong_fn(std::string_view(payload.data(), payload.size()));
  });
  auto [ec] = co_await impl->ws.async_accept(req, use_nothrow);
  // The WebSocket reads through its own buffer: the head's parser and buffer are done with.
  conn->parser.reset();
  conn->buffer.clear();
  conn->buffer.shrink_to_fit();
  if (ec) co_return nullptr;
  co_return impl;
}

Awaitable<void> run_websocket(std::shared_ptr<Conn> conn, std::shared_ptr<WebSocketUpgrade> up) {
  // The handshake's frame is gone before the handler starts.
  auto accepting = accept_websocket(std::move(conn), up);
  auto impl = co_await std::move(accepting);
  if (!impl) co_return;
  try {
    co_await up->handler(WebSocket(impl));
  } catch (...) {
  }
  impl->open = false;
  // A pong callback may hold a copy of the WebSocket: drop it, or the two keep each other
  // alive after the connection ends.
  impl->ended = true;
  impl->pong_fn = nullptr;
  // A deadline left waiting would keep the context busy after the connection.
  if (impl->send_timer) impl->send_timer->cancel();
  error_code ignored;
  beast::get_lowest_layer(impl->ws).socket().close(ignored);
}

}  // namespace

Awaitable<std::expected<WsMessage, WsError>> WebSocket::receive() {
  auto body = [](std::shared_ptr<Impl> i) -> Awaitable<std::expected<WsMessage, WsError>> {
    i->read_buffer.clear();
    auto [ec, n] = co_await i->ws.async_read(i->read_buffer, use_nothrow);
    if (ec == ws::error::closed) {
      i->open = false;
      auto reason = i->ws.reason();
      WsMessage m;
      m.kind = WsMessage::Kind::close;
      m.close_code = reason.code == ws::close_code::none ? 1005 : reason.code;
      m.data = std::string(reason.reason.data(), reason.reason.size());
      co_return m;
    }
    if (ec) {
      i->open = false;
      co_return std::unexpected(ws_error(ec));
    }
    WsMessage m;
    m.kind = i->ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
    m.data = beast::buffers_to_string(i->read_buffer.data());
    co_return m;
  };
  // Already on the connection's strand (the handler's usual case, and where it is awaited):
  // the read itself is the awaitable, with no second coroutine per message or idle wait.
  if (on_strand(impl_->strand)) return body(impl_);
  return asio::co_spawn(impl_->strand, body(impl_), asio::use_awaitable);
}

Awaitable<std::expected<void, WsError>> WebSocket::send_text(std::string text) {
  return ws_write(impl_, [text = std::move(text)](auto& s) -> Awaitable<error_code> {
    s.text(true);
    auto [ec, n] = co_await s.async_write(asio::buffer(text), use_nothrow);
    co_return ec;
  });
}

namespace {

// Writes `count` text messages, `buffers(i)` each, gathering them into one system call up to
// about one socket buffer's worth. A message that is kept, not sent, is framed by Beast's
// synchronous write while nothing else is being written, so no frame waits for a trip through
// the executor; otherwise (a control reply under way) it queues behind it as usual.
template <class BuffersOf>
Awaitable<error_code> write_gathered(ws::stream<GatheringStream>& s, std::size_t count,
                                     BuffersOf buffers) {
  constexpr std::size_t kGather = 64 * 1024;
  auto& g = s.next_layer();
  struct Uncork {
    GatheringStream& g;
    ~Uncork() { g.cork(false); }
  } uncork{g};
  s.text(true);
  for (std::size_t i = 0; i < count; ++i) {
    const auto b = buffers(i);
    const bool kept = i + 1 < count && g.kept() + asio::buffer_size(b) < kGather;
    g.cork(kept);
    if (kept && g.idle()) {
      error_code ec;
      s.write(b, ec);
      if (ec) co_return ec;
      continue;
    }
    auto [ec, n] = co_await s.async_write(b, use_nothrow);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// Writes whole frames framed by the caller, bypassing Beast's framing. After a close frame went
// either way, no message may follow.
template <class Buffers>
Awaitable<error_code> write_framed(ws::stream<GatheringStream>& s, Buffers frames) {
  if (!s.is_open()) co_return error_code(ws::error::closed);
  auto written = s.next_layer().write_frames(frames);
  co_return co_await std::move(written);
}

}  // namespace

Awaitable<std::expected<void, WsError>> WebSocket::send_texts(std::vector<std::string> texts) {
  return ws_write(impl_, [texts = std::move(texts)](auto& s) -> Awaitable<error_code> {
    return write_gathered(s, texts.size(), [&](std::size_t i) { return asio::buffer(texts[i]); });
  });
}

Awaitable<std::expected<void, WsError>> WebSocket::send_frames(WsTextFrames frames) {
  return ws_write(impl_, [frames = std::move(frames)](auto& s) -> Awaitable<error_code> {
    if (frames.empty()) co_return error_code{};
    auto written = write_framed(s, asio::buffer(frames.bytes()));
    co_return co_await std::move(written);
  });
}

Awaitable<std::expected<void, WsError>> WebSocket::send_binary(std::string bytes) {
  // Framed here and written in one system call when the socket takes it: through the
  // WebSocket's own write, a message of 64 KiB and more leaves in two, the second a few bytes
  // long.
  return ws_write(impl_, [bytes = std::move(bytes)](auto& s) -> Awaitable<error_code> {
    const auto head = detail::ws_frame_head(detail::kWsOpBinary, bytes.size());
    const std::array<asio::const_buffer, 2> frame{asio::buffer(head.bytes, head.size),
                                                  asio::buffer(bytes)};
    auto written = write_framed(s, frame);
    co_return co_await std::move(written);
  });
}

Awaitable<std::expected<void, WsError>> WebSocket::ping(std::string payload) {
  return ws_write(impl_, [payload = std::move(payload)](auto& s) -> Awaitable<error_code> {
    ws::ping_data data(payload.substr(0, ws::ping_data::static_capacity));
    auto [ec] = co_await s.async_ping(data, use_nothrow);
    co_return ec;
  });
}

Awaitable<std::expected<void, WsError>> WebSocket::close(std::uint16_t code, std::string reason) {
  return ws_write(impl_, [code, reason = std::move(reason)](auto& s) -> Awaitable<error_code> {
    ws::close_reason cr(static_cast<ws::close_code>(code), reason.substr(0, 123));
    auto [ec] = co_await s.async_close(cr, use_nothrow);
    co_return ec;
  });
}

void WebSocket::on_pong(std::function<void(std::string_view)> fn) {
  // On the strand, where pongs are delivered and the connection's end is recorded.
  asio::dispatch(impl_->strand, [impl = impl_, fn = std::move(fn)]() mutable {
    if (!impl->ended) impl->pong_fn = std::move(fn);
  });
}

bool WebSocket::is_open() const {
  return impl_->open;
}

asio::any_io_executor WebSocket::executor() const {
  return impl_->strand;
}

// --- listener and serve -----------------------------------------------------------------------

struct Listener::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<Listener, ServerError> Listener::bind(asio::any_io_executor ex,
                                                    const std::string& host, std::uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(ServerError{"invalid listen address " + host});
  auto impl = std::make_unique<Impl>(ex);
  tcp::endpoint ep(addr, port);
  auto& a = impl->acceptor;
  if (a.open(ep.protocol(), ec); ec) return std::unexpected(ServerError{error_text(ec)});
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return std::unexpected(ServerError{error_text(ec)});
  if (a.bind(ep, ec); ec) return std::unexpected(ServerError{error_text(ec)});
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(ServerError{error_text(ec)});
  return Listener(std::move(impl));
}

std::uint16_t Listener::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string Listener::address() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

// Connections taken off the listen queue at once after one accept completes: a burst of new
// clients (a load generator, a page opening many sockets) is accepted in one turn instead of one
// connection per trip through the io queue behind every busy connection, which left the later
// ones waiting with their first request already sent. Bounded, so a flood of connects does not
// hold up the connections already served.
constexpr int kAcceptBurst = 64;

// What a stop request may touch. The stop fires on any thread, also one that runs after the
// server's io_context is gone, so it holds no Asio object (a strand or socket whose last owner
// is that thread would be destroyed after its context): it sets the flag and shuts the listening
// socket down, which wakes the pending accept through the reactor.
struct AcceptorStop {
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  int fd = -1;  // under `mutex`; -1 once the acceptor is closed (the number may be reused)

  void request() {
    stopped.store(true, std::memory_order_release);
    std::lock_guard g(mutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RD);
  }
};

struct Acceptor {
  std::shared_ptr<Listener::Impl> listener;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<AcceptorStop> stop = std::make_shared<AcceptorStop>();
  bool stopped() const { return stop->stopped.load(std::memory_order_acquire); }
};

void start_connection(tcp::socket sock, asio::any_io_executor strand,
                      const std::shared_ptr<ServerState>& server,
                      const std::shared_ptr<const Handler>& handler, const ServerOptions& options) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>(std::move(sock), options.max_header_bytes);
  {
    std::lock_guard g(server->mutex);
    std::erase_if(server->conns, [](auto& p) { return p.first.expired(); });
    server->conns.emplace_back(conn, strand);
    ++server->live;
  }
  asio::co_spawn(strand, connection(conn, server, handler, options),
                 asio::bind_cancellation_slot(conn->abandon.slot(), [server](std::exception_ptr) {
                   bool last = false;
                   {
                     std::lock_guard g(server->mutex);
                     last = --server->live == 0 && server->stopping;
                   }
                   if (last) server->all_gone.notify_one();
                 }));
}

// Runs on the acceptor's strand, where the stop request also lands; closes the acceptor when
// it ends. Returns the failure that ended it, if any.
Awaitable<std::optional<ServerError>> accept_loop(std::shared_ptr<Acceptor> acc,
                                                  std::shared_ptr<ServerState> server,
                                                  std::shared_ptr<const Handler> handler,
                                                  ServerOptions options) {
  auto& acceptor = acc->listener->acceptor;
  auto ex = acceptor.get_executor();
  std::optional<ServerError> failure;
  error_code ignored;
  acceptor.non_blocking(true, ignored);  // for the burst; async accepts are unaffected
  while (!acc->stopped()) {
    asio::any_io_executor strand = asio::make_strand(ex);
    auto [ec, sock] = co_await acceptor.async_accept(strand, use_nothrow);
    if (acc->stopped()) break;
    if (ec) {
      // Running out of descriptors or a connection reset before accept is not the end.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::no_memory || ec == asio::error::interrupted) {
        co_await base::sleep(std::chrono::milliseconds(50));
        continue;
      }
      failure = ServerError{error_text(ec)};
      break;
    }
    start_connection(std::move(sock), strand, server, handler, options);
    for (int i = 0; i < kAcceptBurst; ++i) {
      asio::any_io_executor next = asio::make_strand(ex);
      tcp::socket more(next);
      // Would-block ends the burst; any other error is for the next async accept to judge.
      if (acceptor.accept(more, ec); ec) break;
      start_connection(std::move(more), next, server, handler, options);
    }
  }
  {
    std::lock_guard g(acc->stop->mutex);
    acc->stop->fd = -1;
    acceptor.close(ignored);
  }
  co_return failure;
}

}  // namespace

Awaitable<std::expected<void, ServerError>> serve(Listener listener, Handler handler,
                                                  base::CancellationToken stop,
                                                  ServerOptions options) {
  auto server = std::make_shared<ServerState>();
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  std::shared_ptr<Listener::Impl> impl = std::move(listener.impl_);
  auto acc =
      std::make_shared<Acceptor>(Acceptor{impl, asio::make_strand(impl->acceptor.get_executor())});
  acc->stop->fd = impl->acceptor.native_handle();
  // Stopping wakes the pending accept (where the loop checks the flag), not one race per
  // accepted connection.
  auto on_stop = stop.on_cancel([stopping = acc->stop] { stopping->request(); });
  auto loop = accept_loop(acc, server, shared_handler, options);
  auto failure = co_await asio::co_spawn(acc->strand, std::move(loop), asio::use_awaitable);
  on_stop.reset();

  std::vector<std::pair<std::shared_ptr<Conn>, asio::any_io_executor>> open;
  {
    std::lock_guard g(server->mutex);
    server->stopping = true;
    for (auto& [weak, strand] : server->conns)
      if (auto c = weak.lock()) open.emplace_back(std::move(c), strand);
    if (server->live == 0) server->all_gone.notify_one();
  }
  // Idle keep-alive connections go now; busy ones get the grace period.
  for (auto& [c, strand] : open) {
    asio::post(strand, [c] {
      if (!c->busy) c->force_close();
    });
  }
  auto finished = co_await base::with_timeout(server->all_gone.notified(), options.shutdown_grace);
  if (!finished) {
    for (auto& [c, strand] : open) asio::post(strand, [c] { c->force_close(); });
    co_await server->all_gone.notified();
  }
  if (failure) co_return std::unexpected(*failure);
  co_return std::expected<void, ServerError>();
}

}  // namespace taluvo::net
