// Connect and hello, the method layer, and the attach stream.

#include "taluvo/kc_client/client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cmath>

#include "connection.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/kc_client/params.hpp"
#include "taluvo/kc_client/socket.hpp"

namespace taluvo::kc_client {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {
constexpr std::string_view kStream = "kc_client::client::stream";
// Bytes asked for per read during the hello. A read can take in more than the reply line, and
// connect passes the surplus on.
constexpr std::size_t kHelloReadChunk = 8192;

IoError io_from(const boost::system::error_code& ec) {
  return IoError::from_code(ec);
}

// A refused connection means a socket file exists but no process listens on it; ENOENT means there
// is no file at the path. Both lead to the hint on starting the daemon, while other errors are
// reported as I/O failures.
bool is_not_running(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec.value() == ENOENT;
}
}  // namespace

// Closes the socket once the last client clone is gone.
struct KcClient::Handle {
  std::shared_ptr<Connection> connection;
  ~Handle() {
    // Calls in flight hold the Connection but not this Handle, so dropping the last client shuts
    // the socket down even while a call is still waiting.
    if (connection) connection->shutdown();
  }
};

// The peer of a daemon socket must run as this user: another user's process listening at the
// path could otherwise read everything typed into the terminals.
static KcResult<void> check_peer(Local::socket& socket, const std::filesystem::path& path) {
  // The kernel fills this in for the connected socket, so the other process cannot choose the
  // values.
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(KcError::io(IoError::from_errno(errno)));
  }
  // Compares with the effective uid. A daemon run by root is refused as well, unless this process
  // is itself running as root.
  if (cred.uid != ::geteuid()) {
    return std::unexpected(KcError::io(
        IoError{std::make_error_code(std::errc::permission_denied),
                fmt::format("the process listening at {} (pid {}) runs as uid {}, not as this user",
                            path_text(path), cred.pid, cred.uid)}));
  }
  return {};
}

// Connects, checks who is listening, exchanges one JSON line each way and then hands the socket to
// a Connection that speaks binary frames. Until that handover the socket is a local, so each early
// return closes it. The session name is read through its view only before the first suspension;
// later steps use the validated copy.
base::Awaitable<KcResult<KcClient>> KcClient::connect(std::string_view session_in,
                                                      std::filesystem::path path) {
  auto session = validate_session(session_in);
  if (!session) co_return std::unexpected(session.error());

  auto ex = co_await asio::this_coro::executor;
  // The socket and later the Connection share this strand, so their handlers never run at the same
  // time, even on an executor with several threads.
  auto strand = asio::make_strand(ex);
  Local::socket socket(strand);
  Local::endpoint endpoint;
  // The endpoint constructor throws when the path does not fit a socket address, which on Linux
  // means more than 107 bytes. Catching it here turns it into an ordinary error result.
  try {
    endpoint = Local::endpoint(path.native());
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(KcError::io(io_from(e.code())));
  }
  auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  // Cancellation leaves by throw_abandoned and not as a KcError, so callers do not mistake their
  // own cancellation for a failing daemon. The same rule holds for the write and the reads below.
  if (cec == asio::error::operation_aborted) throw_abandoned();
  if (cec) {
    if (is_not_running(cec)) {
      co_return std::unexpected(KcError(
          kc_errors::SessionNotRunning{*session, path, core_start_command_at(*session, path)}));
    }
    co_return std::unexpected(KcError::io(io_from(cec)));
  }
  // Has to come before the hello, so that nothing is written to a process of another user.
  if (auto peer = check_peer(socket, path); !peer) co_return std::unexpected(peer.error());

  // Hello: one line out, one line back.
  {
    base::json::Value hello = base::json::Value::object();
    hello["jsonrpc"] = "2.0";
    hello["id"] = 1;
    hello["method"] = "hello";
    base::json::Value params = base::json::Value::object();
    params["framed"] = true;
    params["generation"] = 1;
    // Asks for optional abilities. What the daemon really offers is read from its reply, and code
    // must go by that list.
    params["features"] = base::json::Value::array({"automatic_input", "resize_notifications"});
    hello["params"] = std::move(params);
    // The newline ends the message, as the hello travels as a line and not as a frame.
    std::string line = hello.dump() + "\n";
    auto [wec, wn] =
        co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    if (wec == asio::error::operation_aborted) throw_abandoned();
    if (wec) co_return std::unexpected(KcError::io(io_from(wec)));
  }
  std::string buf;
  std::size_t newline = std::string::npos;
  // Reads until the first newline, growing the buffer by one chunk each time. Bytes that arrived
  // are examined before the error code.
  for (;;) {
    std::size_t used = buf.size();
    buf.resize(used + kHelloReadChunk);
    auto [rec, n] = co_await socket.async_read_some(
        asio::buffer(buf.data() + used, kHelloReadChunk), asio::as_tuple(asio::use_awaitable));
    // Cuts the buffer back to what was really read, or the search and the surplus would include
    // filler bytes.
    buf.resize(used + n);
    // Starts at the new bytes, because the earlier ones have already been searched without finding
    // a newline.
    auto pos = buf.find('\n', used);
    if (pos != std::string::npos && pos < kHelloLineLimit) {
      newline = pos;
      break;
    }
    // Reached without a newline inside the limit, even if one came later in the same chunk. This
    // bounds the memory a peer can make the client use.
    if (buf.size() >= kHelloLineLimit) {
      co_return std::unexpected(
          KcError::frame_too_long(static_cast<std::uint32_t>(kHelloLineLimit)));
    }
    if (rec == asio::error::operation_aborted) throw_abandoned();
    // The daemon closed the socket before it finished its line.
    if (rec == asio::error::eof) co_return std::unexpected(KcError::connection_closed());
    if (rec) co_return std::unexpected(KcError::io(io_from(rec)));
  }
  auto reply = parse_json(std::string_view(buf).substr(0, newline));
  if (!reply) co_return std::unexpected(reply.error());
  auto result = reply_result(*reply);
  if (!result) co_return std::unexpected(result.error());
  auto info = decode<HelloInfo>(*result);
  if (!info) co_return std::unexpected(info.error());
  // From here on the client reads and writes frames alone, so a daemon that stays with lines
  // cannot be used.
  if (!info->framed) co_return std::unexpected(KcError::protocol("core declined framed mode"));

  auto conn = std::make_shared<Connection>(strand, std::move(socket), std::move(*info), path);
  // Bytes behind the newline already belong to the first frames, and losing them would put the
  // frame decoder out of step. With 300 bytes read and the newline at index 249, the last 50 are
  // passed on.
  conn->start(buf.substr(newline + 1));
  // The copies of a client share this Handle, whose destructor shuts the connection down.
  auto handle = std::make_shared<Handle>();
  handle->connection = conn;
  co_return KcClient(std::move(handle), std::move(conn));
}

const HelloInfo& KcClient::hello() const {
  return connection_->hello();
}
bool KcClient::is_closed() const {
  return connection_->is_closed();
}
std::string KcClient::debug_string() const {
  return fmt::format("KcClient {{ connection: {} }}", connection_->debug_string());
}

// The local copy of the pointer keeps the Connection alive while the call is suspended, even if
// this client object is destroyed meanwhile. Only attach passes true for opens_stream among the
// methods here.
base::Awaitable<KcResult<base::json::Value>> KcClient::call(std::string method,
                                                            base::json::Value params,
                                                            bool opens_stream) const {
  auto conn = connection_;
  co_return co_await conn->call(std::move(method), std::move(params), opens_stream);
}

// The frame is a by-value parameter and so lives in this coroutine until the send has finished.
base::Awaitable<KcResult<void>> KcClient::send_frame(Frame frame) const {
  auto conn = connection_;
  co_return co_await conn->send_frame(frame);
}

FrameReceiver KcClient::claim_channel(std::uint32_t channel) const {
  return connection_->claim_channel(channel);
}

void KcClient::close_channel(std::uint32_t channel, bool force, bool send_close) const {
  connection_->close_channel(channel, force, send_close);
}

// ---------------------------------------------------------------------------------------------
// Methods.

namespace {
// Makes a call and decodes the result as T, with call failures and decode failures both coming
// back through the same KcResult. It takes the pointer by value, so the methods below can return
// its awaitable directly and the client need not outlive the call.
template <class T>
base::Awaitable<KcResult<T>> call_decoded(std::shared_ptr<Connection> conn, std::string method,
                                          base::json::Value params) {
  auto result = co_await conn->call(std::move(method), std::move(params), false);
  if (!result) co_return std::unexpected(result.error());
  co_return decode<T>(*result);
}
}  // namespace

base::Awaitable<KcResult<ServerStatus>> KcClient::server_status() const {
  return call_decoded<ServerStatus>(connection_, "server.status", base::json::Value::object());
}

base::Awaitable<KcResult<StopResult>> KcClient::server_stop() const {
  return call_decoded<StopResult>(connection_, "server.stop", base::json::Value::object());
}

base::Awaitable<KcResult<TerminalRecord>> KcClient::call_for_terminal(
    std::string method, base::json::Value params) const {
  return call_decoded<TerminalRecord>(connection_, std::move(method), std::move(params));
}

base::Awaitable<KcResult<TerminalRecord>> KcClient::run_terminal(base::json::Value params) const {
  return call_for_terminal("terminal.run", std::move(params));
}

base::Awaitable<KcResult<TerminalRecord>> KcClient::kill_terminal(
    std::string terminal, std::optional<std::string> caller) const {
  base::json::Value params = base::json::Value::object();
  params["terminal"] = std::move(terminal);
  insert_some(params, "caller", caller);
  return call_for_terminal("terminal.kill", std::move(params));
}

base::Awaitable<KcResult<ReadOutput>> KcClient::read_terminal(
    std::string terminal, std::optional<std::uint32_t> lines,
    std::optional<std::string> caller) const {
  base::json::Value params = base::json::Value::object();
  params["terminal"] = std::move(terminal);
  insert_some(params, "lines", lines);
  insert_some(params, "caller", caller);
  return call_decoded<ReadOutput>(connection_, "terminal.read", std::move(params));
}

base::Awaitable<KcResult<SendOutcome>> KcClient::send_terminal(
    std::string terminal, std::string text, bool wait, std::optional<double> timeout_secs,
    std::optional<std::string> caller) const {
  // Checked before anything is sent. JSON has no form for NaN or infinity, and a negative wait has
  // no meaning; 0.0 is accepted.
  if (timeout_secs && (!std::isfinite(*timeout_secs) || *timeout_secs < 0.0)) {
    co_return std::unexpected(KcError::protocol("timeout_secs must be finite and non-negative"));
  }
  base::json::Value params = base::json::Value::object();
  params["terminal"] = std::move(terminal);
  params["text"] = std::move(text);
  params["wait"] = wait;
  insert_some(params, "timeout", timeout_secs);
  insert_some(params, "caller", caller);
  // Named first: g++ 12 destroys the call's temporaries twice inside a co_await expression.
  auto call = call_decoded<SendOutcome>(connection_, "terminal.send", std::move(params));
  co_return co_await std::move(call);
}

base::Awaitable<KcResult<ListReply>> KcClient::list_terminals(
    bool all, std::map<std::string, std::string> labels) const {
  base::json::Value params = base::json::Value::object();
  params["all"] = all;
  // Sent even when there are no labels, as an empty object.
  base::json::Value l = base::json::Value::object();
  for (auto& [k, v] : labels) l[k] = v;
  params["labels"] = std::move(l);
  return call_decoded<ListReply>(connection_, "terminal.list", std::move(params));
}

base::Awaitable<KcResult<DocGetResult>> KcClient::doc_get(std::string name) const {
  base::json::Value params = base::json::Value::object();
  params["name"] = std::move(name);
  return call_decoded<DocGetResult>(connection_, "doc.get", std::move(params));
}

base::Awaitable<KcResult<DocSetResult>> KcClient::doc_set(std::string name, base::json::Value value,
                                                          std::uint64_t version) const {
  base::json::Value params = base::json::Value::object();
  params["name"] = std::move(name);
  params["value"] = std::move(value);
  params["version"] = version;
  return call_decoded<DocSetResult>(connection_, "doc.set", std::move(params));
}

// ---------------------------------------------------------------------------------------------
// Attach.

KcResult<AttachConfirmation> KcClient::parse_stream_reply(
    const base::json::Value& reply, std::optional<std::uint32_t> channel) const {
  // The channel is passed separately because it must be known even when the confirmation as a
  // whole cannot be decoded.
  auto confirmation = decode<AttachConfirmation>(reply);
  if (!confirmation) {
    // The reply named a channel but no AttachStream will exist to close it, so it is closed here,
    // with a close frame to the daemon.
    if (channel) connection_->close_channel(*channel, true, true);
    return std::unexpected(confirmation.error());
  }
  return confirmation;
}

// Asks the daemon for a stream and wraps the confirmed channel in an AttachStream. The order is to
// validate the display, make the call, refuse channel 0, find the channel, and then decode.
base::Awaitable<KcResult<AttachStream>> KcClient::attach(
    AttachRequest request, std::optional<TerminalDisplay> display) const {
  // Done first, so that an unusable display fails without opening a stream.
  auto display_value = display_param(display);
  if (!display_value) co_return std::unexpected(display_value.error());
  base::json::Value params = base::json::Value::object();
  params["terminal"] = request.terminal;
  params["cols"] = request.cols;
  params["rows"] = request.rows;
  // The request's yes or no becomes a number on the wire: 1000 with history, 0 without.
  params["history"] = request.history ? 1000 : 0;
  params["observe"] = request.observe;
  params["resize_notifications"] = request.resize_notifications;
  insert_some(params, "caller", request.caller);
  if (*display_value) params["display"] = std::move(**display_value);

  // Copied before the first suspension, so the steps after the call do not touch this object. The
  // copy also holds the Handle, which keeps the socket open during the wait.
  KcClient self = *this;
  // The final true marks this as a call whose reply opens a stream.
  auto result = co_await connection_->call("terminal.attach", std::move(params), true);
  if (!result) co_return std::unexpected(result.error());
  if (result->is_object()) {
    // Tested on the raw reply, because 0 is a valid number for the decoder and would pass through
    // it.
    auto ch = result->find("channel");
    if (ch != result->end() && ch->is_number_integer() && ch->get<std::int64_t>() == 0) {
      co_return std::unexpected(KcError::protocol("stream reply cannot use reserved channel 0"));
    }
  }
  auto channel = reply_channel(*result);
  auto confirmation = self.parse_stream_reply(*result, channel);
  if (!confirmation) co_return std::unexpected(confirmation.error());
  co_return AttachStream(std::move(self), std::move(*confirmation));
}

// An empty payload gives no reason, valid JSON gives the parsed value, and other bytes become a
// JSON string with invalid UTF-8 replaced. The bare text gone is not JSON and ends up as the
// string "gone".
std::optional<base::json::Value> close_reason(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  auto parsed = base::json::parse(payload);
  if (parsed) return std::move(*parsed);
  base::log::debug(kStream, "close reason is not JSON: {}", parsed.error().to_string());
  return base::json::Value(base::text::decode_utf8_lossy(payload));
}

AttachStream::AttachStream(KcClient connection, AttachConfirmation confirmation)
    : confirmation_(std::move(confirmation)), connection_(std::move(connection)) {
  // Claimed in the body, once connection_ and confirmation_ are both set.
  receiver_ = connection_->claim_channel(confirmation_.channel);
}

// The exchange empties the source's optional. A plain move would leave it engaged, and its
// destructor would then try to close the channel that now belongs to this stream.
AttachStream::AttachStream(AttachStream&& o) noexcept
    : confirmation_(std::move(o.confirmation_)),
      connection_(std::exchange(o.connection_, std::nullopt)),
      receiver_(std::move(o.receiver_)),
      finished_(o.finished_),
      close_sent_(o.close_sent_),
      lost_reported_(o.lost_reported_) {}

AttachStream& AttachStream::operator=(AttachStream&& o) noexcept {
  // Without this test a self-move would release the stream's own channel.
  if (this != &o) {
    // Gives up the channel held so far, while the old confirmation and flags still describe it.
    release();
    confirmation_ = std::move(o.confirmation_);
    connection_ = std::exchange(o.connection_, std::nullopt);
    receiver_ = std::move(o.receiver_);
    finished_ = o.finished_;
    close_sent_ = o.close_sent_;
    lost_reported_ = o.lost_reported_;
  }
  return *this;
}

AttachStream::~AttachStream() {
  release();
}

// Closes the channel unless the stream has already finished, and sends a close frame only if
// detach has not sent one. Clearing connection_ makes a second call do nothing, which the
// destructor of a moved-from stream relies on.
void AttachStream::release() noexcept {
  if (connection_ && !finished_) {
    connection_->close_channel(confirmation_.channel, false, !close_sent_);
  }
  receiver_.reset();
  connection_.reset();
}

// Needs both the confirmation of this stream and the feature in the hello reply. It turns false
// once the stream has been released or moved from.
bool AttachStream::supports_automatic_input() const {
  return confirmation_.automatic_input && connection_ &&
         connection_->hello().has_feature("automatic_input");
}

namespace {
// The event a frame carries on an attached stream; none for a frame the stream ignores.
std::optional<AttachEvent> frame_event(Frame& f, bool& finished) {
  switch (f.kind) {
    case FrameKind::Data:
      return AttachEvent{AttachEvent::Output{std::move(f.payload)}};
    case FrameKind::Resize:
      // Two little-endian 16-bit numbers, columns first. The bytes 44 and 1 give 44 | (1 << 8) =
      // 300 columns. A payload of another size is logged and ignored.
      if (f.payload.size() == 4) {
        auto b = [&](int i) {
          // Goes through unsigned char, since a byte such as 200 could otherwise be sign-extended
          // to a negative number.
          return static_cast<std::uint16_t>(static_cast<unsigned char>(f.payload[i]));
        };
        return AttachEvent{AttachEvent::Resized{static_cast<std::uint16_t>(b(0) | (b(1) << 8)),
                                                static_cast<std::uint16_t>(b(2) | (b(3) << 8))}};
      }
      break;
    case FrameKind::Close:
      // Tells poll_event that the later end of the queue is expected, and tells release that the
      // channel needs no further close.
      finished = true;
      return AttachEvent{AttachEvent::Closed{close_reason(f.payload)}};
    default:
      break;
  }
  base::log::debug(kStream, "ignoring {} frame on an attached stream", frame_kind_name(f.kind));
  return std::nullopt;
}
}  // namespace

// Has three outcomes: an empty outer optional means nothing has arrived yet, an empty inner one
// means the stream is over, and otherwise there is an event. Frames that carry no event are
// skipped inside the loop.
std::optional<std::optional<AttachEvent>> AttachStream::poll_event() {
  for (;;) {
    auto frame = receiver_.try_recv();
    if (!frame) {
      if (!receiver_.ended()) return std::nullopt;
      // If the queue ends without a Close frame, Lost is reported exactly once and later calls
      // report the plain end. After a Close frame, Lost is not reported.
      if (finished_ || lost_reported_) return std::optional<AttachEvent>();
      lost_reported_ = true;
      return std::optional<AttachEvent>(AttachEvent{AttachEvent::Lost{}});
    }
    if (auto event = frame_event(*frame, finished_))
      return std::optional<AttachEvent>(std::move(event));
  }
}

// Waits until poll_event is worth calling again. The result of the wait is dropped, so unlike
// next_event this does not throw for a wait that ended without success.
base::Awaitable<void> AttachStream::ready() {
  auto waiting = receiver_.ready();
  co_await std::move(waiting);
}

// Polls first and waits only when nothing is queued, so events that are already there come back
// without suspending.
base::Awaitable<std::optional<AttachEvent>> AttachStream::next_event() {
  for (;;) {
    if (auto polled = poll_event()) co_return std::move(*polled);
    auto waiting = receiver_.ready();
    if (!co_await std::move(waiting)) throw_abandoned();
  }
}

namespace {
// The reference to the stream's connection is read only before the first suspension. The local
// copy then carries the send, so the stream may be released meanwhile. A stream without a
// connection yields connection_closed.
base::Awaitable<KcResult<void>> send_on(const std::optional<KcClient>& conn, Frame frame) {
  if (!conn) co_return std::unexpected(KcError::connection_closed());
  KcClient c = *conn;
  co_return co_await c.send_frame(std::move(frame));
}
}  // namespace

base::Awaitable<KcResult<void>> AttachStream::send_input(std::string bytes) {
  return send_on(connection_, Frame{channel(), FrameKind::Data, std::move(bytes)});
}

base::Awaitable<KcResult<void>> AttachStream::send_automatic_input(std::string bytes) {
  // Falls back to ordinary Data, so the bytes still reach a terminal whose daemon lacks the
  // feature.
  auto kind = supports_automatic_input() ? FrameKind::AutomaticInput : FrameKind::Data;
  return send_on(connection_, Frame{channel(), kind, std::move(bytes)});
}

base::Awaitable<KcResult<void>> AttachStream::send_credit(std::uint32_t credits) {
  return send_on(connection_, credit_frame(channel(), credits));
}

base::Awaitable<KcResult<void>> AttachStream::send_resize(std::uint16_t cols, std::uint16_t rows) {
  return send_on(connection_, resize_frame(channel(), cols, rows));
}

base::Awaitable<KcResult<void>> AttachStream::send_focus(bool focused) {
  return send_on(connection_, focus_frame(channel(), focused));
}

base::Awaitable<KcResult<void>> AttachStream::send_display(std::optional<TerminalDisplay> display) {
  auto value = display_param(display);
  if (!value) co_return std::unexpected(value.error());
  // With no display given, an empty object is sent, so the daemon still receives a Facts frame.
  std::string payload = *value ? dump_json(**value) : std::string("{}");
  Frame facts{channel(), FrameKind::Facts, std::move(payload)};
  co_return co_await send_on(connection_, std::move(facts));
}

// Sends Close at most once and then waits for the daemon's own Close, discarding frames that were
// still on their way. On a finished stream it succeeds at once.
base::Awaitable<KcResult<void>> AttachStream::detach() {
  if (finished_) co_return KcResult<void>{};
  if (!close_sent_) {
    Frame close{channel(), FrameKind::Close, {}};
    auto sent = co_await send_on(connection_, std::move(close));
    if (!sent) co_return sent;
    // Set only after the send succeeded, so a failed detach can be tried again. If the wait below
    // is cancelled, a later detach goes on waiting without a second Close, and release does not
    // send one either.
    close_sent_ = true;
  }
  for (;;) {
    auto popped = co_await receiver_.recv();
    if (popped.status == FrameReceiver::PopStatus::Cancelled) throw_abandoned();
    // The connection went away before the daemon confirmed, which is reported as an error,
    // although the stream still counts as finished.
    if (popped.status == FrameReceiver::PopStatus::Ended) {
      finished_ = true;
      co_return std::unexpected(KcError::connection_closed());
    }
    if (popped.item->kind == FrameKind::Close) {
      finished_ = true;
      co_return KcResult<void>{};
    }
  }
}

}  // namespace taluvo::kc_client
