// The call transport: reader and writer tasks, the shared state, calls matched to replies by id,
// channel routing, and the orderly failure of everything when the connection ends.

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "connection.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::kc_client {

namespace asio = boost::asio;
namespace log = base::log;

namespace {
constexpr std::string_view kPump = "kc_client::client::transport::pump";
constexpr std::string_view kTransport = "kc_client::client::transport";
constexpr std::size_t kReadRoom = 64 * 1024;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Reply slot and permits.

bool ReplySlot::send(Outcome outcome) {
  // The waiter is taken out under the lock but woken after it is released, so a resumed receiver
  // does not run into a mutex its waker still holds.
  std::unique_ptr<base::detail::Waiter> w;
  {
    std::lock_guard g(mutex_);
    // False means the outcome was not stored. The caller must then undo what the reply brought
    // about, such as a channel it opened.
    if (receiver_gone_) return false;
    value_ = std::move(outcome);
    w = waiters_.pop_front();
  }
  base::detail::wake(std::move(w));
  return true;
}

void ReplySlot::drop_sender() {
  std::unique_ptr<base::detail::Waiter> w;
  {
    std::lock_guard g(mutex_);
    // A value already stored is not lost: receive looks at value_ before sender_gone_.
    sender_gone_ = true;
    w = waiters_.pop_front();
  }
  base::detail::wake(std::move(w));
}

std::optional<Outcome> ReplySlot::abandon() {
  std::lock_guard g(mutex_);
  // Refusing later outcomes and taking back an unread one happen under one lock, so no outcome can
  // slip in between and go unnoticed.
  receiver_gone_ = true;
  return std::exchange(value_, std::nullopt);
}

base::Awaitable<ReplySlot::Received> ReplySlot::receive(std::shared_ptr<ReplySlot> self) {
  // Waking is only a prompt to look again. Each round reads the state afresh under the lock and
  // parks only when there is neither a value nor a departed sender.
  for (;;) {
    {
      std::lock_guard g(self->mutex_);
      if (self->value_)
        co_return Received{Status::Value, std::exchange(self->value_, std::nullopt)};
      if (self->sender_gone_) co_return Received{Status::Dropped, std::nullopt};
    }
    auto wait = base::detail::park_or_cancelled(
        self, self->mutex_, self->waiters_,
        [s = self.get()] { return s->value_.has_value() || s->sender_gone_; });
    bool ok = co_await std::move(wait);
    if (!ok) co_return Received{Status::Cancelled, std::nullopt};
  }
}

base::Awaitable<PermitPool::Acquired> PermitPool::acquire(std::shared_ptr<PermitPool> self) {
  for (;;) {
    {
      std::lock_guard g(self->mutex_);
      // Closed is tested before the count, so a closed pool grants nothing even when permits are
      // left.
      if (self->closed_) co_return Acquired::Closed;
      if (self->available_ > 0) {
        --self->available_;
        co_return Acquired::Yes;
      }
    }
    auto wait = base::detail::park_or_cancelled(
        self, self->mutex_, self->waiters_,
        [s = self.get()] { return s->closed_ || s->available_ > 0; });
    bool ok = co_await std::move(wait);
    if (!ok) co_return Acquired::Cancelled;
  }
}

void PermitPool::release() {
  std::unique_ptr<base::detail::Waiter> w;
  {
    std::lock_guard g(mutex_);
    ++available_;
    // One permit wakes one waiter. Another caller may take the permit first; the woken one then
    // finds the count at zero and parks again in acquire's loop.
    w = waiters_.pop_front();
  }
  base::detail::wake(std::move(w));
}

void PermitPool::close() {
  std::vector<std::unique_ptr<base::detail::Waiter>> all;
  {
    std::lock_guard g(mutex_);
    closed_ = true;
    // All waiters must wake here, because after the close each of them has to return Closed and no
    // later release is sure to reach it.
    all = waiters_.take_all();
  }
  base::detail::wake_all(std::move(all));
}

// ---------------------------------------------------------------------------------------------
// Reply rule.

KcResult<base::json::Value> reply_result(const base::json::Value& reply) {
  if (!reply.is_object()) {
    return std::unexpected(KcError::protocol("reply carries neither result nor error"));
  }
  auto err = reply.find("error");
  // A null "error" counts as absent, so a reply holding both "error": null and a result is a
  // success.
  if (err != reply.end() && !err->is_null()) {
    auto body = decode<RpcErrorBody>(*err);
    // An error body that cannot be decoded is reported as the decoding failure, not as an RPC
    // error.
    if (!body) return std::unexpected(body.error());
    kc_errors::Rpc rpc{body->code, std::move(body->message), std::nullopt, std::nullopt};
    if (body->data) {
      rpc.kind = std::move(body->data->kind);
      rpc.hint = std::move(body->data->hint);
    }
    return std::unexpected(KcError(std::move(rpc)));
  }
  auto res = reply.find("result");
  // Presence decides, not content: "result": null is a valid, successful null.
  if (res != reply.end()) return *res;
  return std::unexpected(KcError::protocol("reply carries neither result nor error"));
}

std::optional<std::uint32_t> reply_channel(const base::json::Value& value) {
  return positive_u32_member(value, "channel");
}

// ---------------------------------------------------------------------------------------------
// Connection.

Connection::Connection(Strand strand, Socket socket, HelloInfo hello, std::filesystem::path path)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      hello_(std::move(hello)),
      path_(std::move(path)),
      write_queue_(std::make_shared<detail::QueueState<WriteItem>>()),
      permits_(std::make_shared<PermitPool>(kWritePermits)),
      wire_fd_(socket_.native_handle()) {}

void Connection::start(std::string leftover) {
  // Needs a connection already owned by a shared_ptr, otherwise shared_from_this throws. Both
  // tasks then keep the connection alive until they end. Call once, since a second reader or
  // writer would interleave with the first on the same socket.
  auto self = shared_from_this();
  asio::co_spawn(
      strand_,
      [self, leftover = std::move(leftover)]() mutable {
        return self->reader(std::move(leftover));
      },
      asio::detached);
  asio::co_spawn(
      strand_, [self] { return self->writer(); }, asio::detached);
}

bool Connection::is_closed() {
  std::lock_guard g(mutex_);
  return state_.closed;
}

std::string Connection::debug_string() {
  std::lock_guard g(mutex_);
  return fmt::format(
      "Connection {{ path: {:?}, state: State {{ pending: {}, routes: {}, claiming_channels: {}, "
      "open_stream_rpcs: {}, closed: {} }} }}",
      path_text(path_), state_.pending.size(), state_.routes.size(),
      state_.claiming_channels.size(), state_.open_stream_rpcs, state_.closed);
}

void Connection::shutdown() {
  // The writer ends once what is queued is written, without waiting for the close to run: parked
  // on its queue, its task holds the connection that holds the queue, and a runtime that ended
  // before the close ran would keep both for ever.
  write_queue_->close_sender();
  asio::post(strand_, [self = shared_from_this()] {
    // Set before the socket is closed, so the errors this causes in the reader and writer are not
    // logged as failures.
    self->shut_down_ = true;
    {
      // A direct write under way ends before the descriptor is closed.
      std::lock_guard g(self->wire_mutex_);
      // From here write_direct answers Busy and leaves the descriptor alone; its number may be
      // reused by the system once closed.
      self->wire_closed_ = true;
    }
    boost::system::error_code ec;
    self->socket_.shutdown(Socket::shutdown_both, ec);
    self->socket_.close(ec);
  });
}

// Cleans up after a caller that gave up (its coroutine was cancelled or destroyed).
class CallGuard {
 public:
  CallGuard(Connection& conn, std::uint64_t id, bool opens_stream, std::shared_ptr<ReplySlot> slot)
      : conn_(conn), id_(id), opens_stream_(opens_stream), slot_(std::move(slot)) {}
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  ~CallGuard() {
    if (armed_) abandon();
  }
  // Marks the point after which the core may answer, which decides whether an abandoned stream
  // request must stay on record.
  void mark_sent() { sent_ = true; }
  void disarm() { armed_ = false; }

 private:
  // Settles a call whose caller has gone. If the request is still pending, no reply has been
  // handled yet and the entry is removed or converted. If it is not, a reply may already sit
  // unread in the slot. Holding mutex_ throughout keeps dispatch from acting between the two
  // checks.
  void abandon() noexcept {
    std::lock_guard g(conn_.mutex_);
    auto& st = conn_.state_;
    auto it = st.pending.find(id_);
    if (it != st.pending.end()) {
      if (std::holds_alternative<PendingAbandonedStream>(it->second)) {
        // Left for the reply.
      } else if (!std::get<PendingWaiting>(it->second).opens_stream) {
        // A later reply will find no entry and be ignored as unknown, which is enough when it
        // opens no channel.
        st.pending.erase(it);
      } else if (sent_ && !st.closed) {
        // The core may still open a channel for this request. The marker stays until the reply
        // comes, so that dispatch can close that channel, and the request remains counted in
        // open_stream_rpcs.
        it->second = PendingAbandonedStream{};
      } else {
        // Nothing was sent, or nothing more will come, so no reply is due and the open count is
        // settled here.
        st.pending.erase(it);
        conn_.finish_stream_rpc_locked();
      }
      slot_->abandon();
      return;
    }
    auto delivered = slot_->abandon();
    if (opens_stream_ && delivered && delivered->has_value()) {
      // The reply was delivered but never read, so nobody else will claim or close the channel it
      // opened. Force is needed because no frame may have arrived on it yet.
      if (auto ch = reply_channel(**delivered)) conn_.close_channel_locked(*ch, true, true);
    }
  }

  Connection& conn_;
  std::uint64_t id_;
  bool opens_stream_;
  bool sent_ = false;
  bool armed_ = true;
  std::shared_ptr<ReplySlot> slot_;
};

base::Awaitable<Outcome> Connection::call(std::string method, base::json::Value params,
                                          bool opens_stream) {
  auto self = shared_from_this();  // the connection outlives the call
  // Relaxed order is enough: the ids need only be distinct, and the counter orders no other
  // memory.
  std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  base::json::Value request = base::json::Value::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = std::move(method);
  request["params"] = std::move(params);
  std::string bytes;
  try {
    // dump throws on strings that are not valid UTF-8. It runs before the call is registered, so
    // there is nothing to undo on failure.
    bytes = request.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(KcError::json(e.what()));
  }
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard g(mutex_);
    if (state_.closed) co_return std::unexpected(KcError::connection_closed());
    // Registered before the frame goes out, because the reply could otherwise arrive before there
    // is an entry to match it. The closed test shares the lock, so no entry is added after
    // connection_close has emptied the map.
    state_.pending.emplace(id, PendingWaiting{slot, opens_stream});
    if (opens_stream) ++state_.open_stream_rpcs;
  }
  // From here until disarm, leaving this coroutine by return, exception or destruction removes or
  // converts the pending entry.
  CallGuard guard(*this, id, opens_stream, slot);
  // Named, not a braced temporary: GCC 12 destroys aggregate temporaries in a co_await
  // expression twice.
  Frame request_frame{0, FrameKind::Data, std::move(bytes)};
  auto sent = co_await send_frame(request_frame);
  if (!sent) co_return std::unexpected(sent.error());
  guard.mark_sent();
  auto received = co_await ReplySlot::receive(slot);
  if (received.status == ReplySlot::Status::Cancelled) throw_abandoned();  // the guard cleans up
  // The outcome is now in the caller's hands, and with it the duty to claim or close a channel it
  // names.
  guard.disarm();
  if (received.status == ReplySlot::Status::Dropped) {
    co_return std::unexpected(KcError::connection_closed());
  }
  co_return std::move(*received.outcome);
}

// Success means that the bytes were taken by the socket or queued in order, not that the core has
// read them.
base::Awaitable<KcResult<void>> Connection::send_frame(const Frame& frame) {
  auto self = shared_from_this();
  auto bytes = encode_frame(frame);
  if (!bytes) co_return std::unexpected(bytes.error());
  {
    std::lock_guard g(mutex_);
    if (state_.closed) co_return std::unexpected(KcError::connection_closed());
  }
  // Permits bound the frames in flight, so senders wait here when the writer falls behind. The
  // closed state is tested again afterwards, because the connection may have ended during the
  // wait.
  auto acquired = co_await PermitPool::acquire(permits_);
  if (acquired == PermitPool::Acquired::Cancelled) throw_abandoned();
  if (acquired != PermitPool::Acquired::Yes) {
    co_return std::unexpected(KcError::connection_closed());
  }
  Permit permit(permits_);
  {
    std::lock_guard g(mutex_);
    if (state_.closed) co_return std::unexpected(KcError::connection_closed());
  }
  switch (write_direct(*bytes, permit)) {
    case Direct::Written:
    case Direct::Queued:
      co_return KcResult<void>{};
    case Direct::Closed:
      co_return std::unexpected(KcError::connection_closed());
    case Direct::Busy:
      break;
  }
  // Busy leaves the bytes untouched, so the whole frame is queued. The permit travels with it and
  // stays taken while the item exists.
  if (!queue_write(WriteItem{std::move(*bytes), std::move(permit)})) {
    co_return std::unexpected(KcError::connection_closed());
  }
  co_return KcResult<void>{};
}

bool Connection::queue_write(WriteItem item) {
  // The push and the count change under one lock. Otherwise write_direct could see a count of zero
  // with an item queued, and send a newer frame ahead of it.
  std::lock_guard g(wire_mutex_);
  if (!write_queue_->push(std::move(item))) return false;
  ++wire_pending_;
  return true;
}

// Writes from the caller's own thread when nothing is queued, sparing a trip through the writer.
// If the socket takes 40 bytes of a 100-byte frame, the other 60 are queued and the count becomes
// 1, so later frames line up behind them and the frame is not split by another.
Connection::Direct Connection::write_direct(std::string& bytes, Permit& permit) {
  std::lock_guard g(wire_mutex_);
  if (wire_closed_ || wire_pending_ != 0) return Direct::Busy;
  // MSG_DONTWAIT keeps the call from blocking while the lock is held, and MSG_NOSIGNAL turns a
  // broken pipe into an error instead of a SIGPIPE.
  ssize_t n = ::send(wire_fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(bytes.size())) return Direct::Written;
  // A full socket takes part or nothing; a broken one is left to the writer, whose write fails
  // and ends the connection as any failed write does.
  bytes.erase(0, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!write_queue_->push(WriteItem{std::move(bytes), std::move(permit)})) return Direct::Closed;
  ++wire_pending_;
  return Direct::Queued;
}

// Hands the caller the receiving end of a channel named in a stream reply. If frames came early,
// the caller gets the queue that already holds them; otherwise a new one is made. A route of
// another kind is replaced.
FrameReceiver Connection::claim_channel(std::uint32_t channel) {
  std::lock_guard g(mutex_);
  state_.claiming_channels.erase(channel);
  auto node = state_.routes.extract(channel);
  FrameReceiver receiver;
  detail::Sender<Frame> sender;
  if (node && std::holds_alternative<RouteBuffered>(node.mapped())) {
    auto& b = std::get<RouteBuffered>(node.mapped());
    receiver = std::move(b.receiver);
    sender = std::move(b.sender);
  } else {
    auto [s, r] = detail::make_queue<Frame>();
    sender = std::move(s);
    receiver = std::move(r);
  }
  // There is no sender when the core's Close came early. The receiver still holds the frames up to
  // that Close, and no route is needed for more.
  if (sender) {
    if (state_.closed) {
      sender.reset();
    } else {
      state_.routes.emplace(channel, RouteLive{std::move(sender)});
    }
  }
  return receiver;
}

void Connection::close_channel(std::uint32_t channel, bool force, bool send_close) {
  std::lock_guard g(mutex_);
  close_channel_locked(channel, force, send_close);
}

void Connection::queue_close_frame_locked(std::uint32_t channel) {
  auto bytes = encode_frame(channel, FrameKind::Close, {});
  if (!bytes) {
    log::warn(kTransport, "cannot encode close for channel {}: {}", channel,
              bytes.error().to_string());
    return;
  }
  // Goes without a permit, as waiting for one is not possible under mutex_. Locks are taken in the
  // order mutex_, then wire_mutex_; the reverse could deadlock.
  if (!queue_write(WriteItem{std::move(*bytes), std::nullopt})) {
    log::debug(kTransport, "writer gone before channel {} close was queued", channel);
  }
}

// Stops delivery on a channel from the client's side. With force, a channel without a route is
// closed too, which covers one whose first frame has not arrived.
void Connection::close_channel_locked(std::uint32_t channel, bool force, bool send_close) {
  state_.claiming_channels.erase(channel);
  auto it = state_.routes.find(channel);
  if (it != state_.routes.end()) {
    // A buffered route without a sender has already had the core's Close, so there is nothing to
    // answer and the entry can go.
    if (auto* b = std::get_if<RouteBuffered>(&it->second); b != nullptr && !b->sender) {
      state_.routes.erase(it);
      return;
    }
  } else if (!force) {
    return;
  }
  // The discarded route swallows frames already on their way until the core's own Close removes it
  // in dispatch.
  state_.routes.insert_or_assign(channel, RouteDiscarded{});
  if (send_close && !state_.closed) queue_close_frame_locked(channel);
}

void Connection::drop_unclaimed_buffers_locked() {
  for (auto it = state_.routes.begin(); it != state_.routes.end();) {
    if (std::holds_alternative<RouteBuffered>(it->second) &&
        !state_.claiming_channels.contains(it->first)) {
      // No stream reply is outstanding that could still name this channel, so its early frames
      // have no taker.
      it = state_.routes.erase(it);
    } else {
      ++it;
    }
  }
}

void Connection::finish_stream_rpc_locked() {
  auto before = state_.open_stream_rpcs;
  if (state_.open_stream_rpcs > 0) --state_.open_stream_rpcs;
  // Runs when the last open stream request ends. Going from 2 to 1 keeps the buffers, since the
  // remaining reply may name one of them.
  if (before <= 1) drop_unclaimed_buffers_locked();
}

// Handles one frame: channel 0 carries replies, the others carry stream data. An error return
// makes the reader end the connection, so frames that are merely unexpected are logged and
// dropped.
KcResult<void> Connection::dispatch(Frame frame) {
  if (frame.channel == 0) {
    if (frame.kind != FrameKind::Data) {
      log::debug(kPump, "ignoring {} frame on the RPC channel", frame_kind_name(frame.kind));
      return {};
    }
    // A repeated key still routes the reply; the call then fails with the JSON error.
    base::json::Value msg;
    std::optional<KcError> strict_error;
    if (auto strict = parse_json(frame.payload)) {
      msg = std::move(*strict);
    } else {
      auto lenient = base::json::parse(frame.payload);
      if (!lenient) return std::unexpected(strict.error());
      msg = std::move(*lenient);
      strict_error = strict.error();
    }
    std::optional<std::uint64_t> id;
    if (msg.is_object()) {
      auto id_it = msg.find("id");
      if (id_it != msg.end()) {
        // Accepts an id stored as unsigned, or as signed but not negative. Other ids, such as
        // strings or fractions, are treated as no id.
        if (id_it->is_number_unsigned()) {
          id = id_it->get<std::uint64_t>();
        } else if (id_it->is_number_integer() && id_it->get<std::int64_t>() >= 0) {
          id = static_cast<std::uint64_t>(id_it->get<std::int64_t>());
        }
      }
    }
    if (!id) {
      log::debug(kPump, "ignoring core notification on the RPC channel");
      return {};
    }
    std::lock_guard g(mutex_);
    auto it = state_.pending.find(*id);
    if (it == state_.pending.end()) {
      log::debug(kPump, "ignoring reply to unknown request {}", *id);
      return {};
    }
    if (std::holds_alternative<PendingAbandonedStream>(it->second)) {
      state_.pending.erase(it);
      auto result = reply_result(msg);
      if (result) {
        // Closing comes before finish_stream_rpc_locked, so the channel is already marked
        // discarded when unclaimed buffers are dropped.
        if (auto ch = reply_channel(*result)) close_channel_locked(*ch, true, true);
      }
      finish_stream_rpc_locked();
      return {};
    }
    // Moved straight out of the map entry: g++ 12 misreads a whole-variant local as
    // uninitialised here.
    PendingWaiting waiting = std::get<PendingWaiting>(std::move(it->second));
    state_.pending.erase(it);
    auto outcome = strict_error ? Outcome(std::unexpected(*strict_error)) : reply_result(msg);
    std::optional<std::uint32_t> channel;
    // Read before the outcome is moved into the slot, where it could no longer be inspected.
    if (waiting.opens_stream && outcome) channel = reply_channel(*outcome);
    if (!waiting.slot->send(std::move(outcome))) {
      if (channel) {
        log::debug(kPump, "caller abandoned stream request {}", *id);
        close_channel_locked(*channel, true, true);
      } else {
        log::debug(kPump, "caller abandoned request {}", *id);
      }
    } else if (channel) {
      // Must precede finish_stream_rpc_locked, which would otherwise drop this channel's early
      // frames before the caller claims them. The caller may already be awake, but claim_channel
      // waits for mutex_.
      state_.claiming_channels.insert(*channel);
    }
    if (waiting.opens_stream) finish_stream_rpc_locked();
    return {};
  }

  std::lock_guard g(mutex_);
  const std::uint32_t ch = frame.channel;
  const bool is_close = frame.kind == FrameKind::Close;
  auto it = state_.routes.find(ch);
  if (it == state_.routes.end()) {
    // Frames can overtake the reply that names their channel. They are kept while a stream request
    // is open or the channel awaits its claim; otherwise no one asked for them.
    if (state_.open_stream_rpcs == 0 && !state_.claiming_channels.contains(ch)) {
      log::debug(kPump, "ignoring {} frame on unrequested channel {}", frame_kind_name(frame.kind),
                 ch);
      return {};
    }
    auto [sender, receiver] = detail::make_queue<Frame>();
    sender.send(std::move(frame));
    // The Close frame is queued first and the sender dropped after, so the claimant still reads
    // the Close and its payload.
    if (is_close) sender.reset();
    state_.routes.emplace(ch, RouteBuffered{std::move(sender), std::move(receiver)});
    return {};
  }
  if (auto* live = std::get_if<RouteLive>(&it->second)) {
    // The receiver has gone, so the route stays only to swallow frames until the Close, which the
    // next line handles.
    if (!live->chan.send(std::move(frame))) it->second = RouteDiscarded{};
    if (is_close) state_.routes.erase(it);
  } else if (auto* buffered = std::get_if<RouteBuffered>(&it->second)) {
    if (buffered->sender) {
      if (!buffered->sender.send(std::move(frame))) {
        log::debug(kPump, "buffered channel {} lost its receiver", ch);
      }
      if (is_close) buffered->sender.reset();
    }
  } else {
    // The core's Close ends the discarded state, and frames with this number are judged afresh
    // from then on.
    if (is_close) state_.routes.erase(it);
  }
  return {};
}

// Fails waiting calls, ends the streams and stops the writer. The reader and the writer can both
// get here; a second run finds the maps cleared and the signal already given.
void Connection::connection_close() {
  {
    std::lock_guard g(mutex_);
    state_.closed = true;
    auto pending = std::exchange(state_.pending, {});
    for (auto& [id, p] : pending) {
      if (auto* w = std::get_if<PendingWaiting>(&p)) {
        if (!w->slot->send(std::unexpected(KcError::connection_closed()))) {
          log::debug(kPump, "caller abandoned a request before the connection closed");
        }
      }
    }
    state_.open_stream_rpcs = 0;
    for (auto it = state_.routes.begin(); it != state_.routes.end();) {
      auto* b = std::get_if<RouteBuffered>(&it->second);
      // A caller that has its reply but has not yet claimed the channel can still read what came
      // early. The other routes go, and live streams lose their sender with them.
      if (b != nullptr && state_.claiming_channels.contains(it->first)) {
        b->sender.reset();
        ++it;
      } else {
        it = state_.routes.erase(it);
      }
    }
  }
  permits_->close();
  // The closed signal: runs on the strand, like the writer that watches it.
  if (!closed_signal_) {
    closed_signal_ = true;
    // The emit interrupts a write in progress, and closing the queue reaches a writer parked on
    // it. The flag is set first, so the writer ends without logging the cancelled write as a
    // failure.
    write_cancel_.emit(asio::cancellation_type::terminal);
    write_queue_->close_sender();
  }
}

base::Awaitable<void> Connection::reader(std::string leftover) {
  auto self = shared_from_this();
  FrameBuffer buf(leftover);
  leftover = {};
  for (;;) {
    // Frames already buffered, including those in leftover, are handled before the next read. An
    // empty inner optional means that the next frame is still incomplete.
    auto frame = buf.next();
    if (!frame) {
      log::warn(kPump, "core sent an invalid frame: {}", frame.error().to_string());
      break;
    }
    if (*frame) {
      auto r = dispatch(std::move(**frame));
      if (!r) {
        log::warn(kPump, "core broke the protocol: {}", r.error().to_string());
        break;
      }
      continue;
    }
    // Need more bytes: at least 64 KiB of room after what is buffered.
    auto room = buf.room(kReadRoom);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    buf.commit(n);
    if (ec) {
      if (ec != asio::error::eof && !shut_down_) {
        log::warn(kPump, "core connection read failed: {}", IoError::from_code(ec).to_string());
      }
      break;
    }
  }
  // Each way out of the loop leads here, so a bad frame, a protocol error and a lost connection
  // all fail the waiting calls alike.
  connection_close();
}

base::Awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_signal_) break;
    auto popped = co_await detail::QueueState<WriteItem>::pop(write_queue_);
    if (popped.status != detail::QueueState<WriteItem>::PopStatus::Item) break;
    if (closed_signal_) break;
    auto [ec, n] = co_await asio::async_write(
        socket_, asio::buffer(popped.item->bytes),
        asio::bind_cancellation_slot(write_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec) {
      if (!closed_signal_ && !shut_down_) {
        log::warn(kPump, "core connection write failed: {}", IoError::from_code(ec).to_string());
      }
      connection_close();
      break;
    }
    std::lock_guard g(wire_mutex_);
    // Counted down only once the whole item is out. Until then direct writes stay Busy and cannot
    // land in the middle of a queued frame.
    --wire_pending_;
  }
  {
    std::lock_guard g(wire_mutex_);
    // Set before the queue's receiver closes: later senders find the wire Busy, then fail to
    // queue, and so report a closed connection instead of writing directly.
    wire_closed_ = true;
  }
  write_queue_->close_receiver();
  write_queue_->close_sender();
  boost::system::error_code ec;
  // Only the sending half is shut, so the reader can still take in what the core has yet to send.
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec && !shut_down_) {
    log::debug(kPump, "core connection write shutdown: {}", IoError::from_code(ec).to_string());
  }
}

}  // namespace taluvo::kc_client
