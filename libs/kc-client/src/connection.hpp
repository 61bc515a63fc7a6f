#pragma once

// The shared machinery of one daemon connection: state behind one lock, the writer queue with
// its 256 write permits, and the reader and writer tasks.

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "taluvo/base/async_wait.hpp"
#include "taluvo/kc_client/client.hpp"
#include "taluvo/kc_client/detail/queue.hpp"

namespace taluvo::kc_client {

using Outcome = KcResult<base::json::Value>;

// A call its caller abandoned (Asio cancellation: a deadline or a stop that won a race) ends in
// operation_aborted like base's own waits, so the race reports the deadline or the stop rather
// than a closed connection.
[[noreturn]] inline void throw_abandoned() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// One-shot reply slot: the reader puts one outcome in, the caller takes it.
class ReplySlot {
 public:
  // False when the caller is gone (the outcome is dropped).
  bool send(Outcome outcome);
  // Drops the sender without a value.
  void drop_sender();
  // Marks the caller gone; returns a delivered value nobody took.
  std::optional<Outcome> abandon();

  enum class Status { Value, Dropped, Cancelled };
  struct Received {
    Status status;
    std::optional<Outcome> outcome;
  };
  static base::Awaitable<Received> receive(std::shared_ptr<ReplySlot> self);

 private:
  std::mutex mutex_;
  std::optional<Outcome> value_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  base::detail::WaitQueue waiters_;
};

// Counting semaphore that can be closed; a closed one fails every acquire.
class PermitPool : public std::enable_shared_from_this<PermitPool> {
 public:
  explicit PermitPool(std::size_t permits) : available_(permits) {}
  enum class Acquired { Yes, Closed, Cancelled };
  static base::Awaitable<Acquired> acquire(std::shared_ptr<PermitPool> self);
  void release();
  void close();

 private:
  std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  base::detail::WaitQueue waiters_;
};

// One write permit; given back when destroyed.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      reset();
      pool_ = std::move(o.pool_);
    }
    return *this;
  }
  ~Permit() { reset(); }
  void reset() {
    if (pool_) std::exchange(pool_, nullptr)->release();
  }

 private:
  std::shared_ptr<PermitPool> pool_;
};

struct WriteItem {
  std::string bytes;
  std::optional<Permit> permit;
};

struct PendingWaiting {
  std::shared_ptr<ReplySlot> slot;
  bool opens_stream = false;
};
struct PendingAbandonedStream {};
using Pending = std::variant<PendingWaiting, PendingAbandonedStream>;

struct RouteLive {
  detail::Sender<Frame> chan;
};
struct RouteBuffered {
  detail::Sender<Frame> sender;  // empty once the daemon closed the channel
  FrameReceiver receiver;
};
struct RouteDiscarded {};
using Route = std::variant<RouteLive, RouteBuffered, RouteDiscarded>;

struct State {
  std::map<std::uint64_t, Pending> pending;
  std::map<std::uint32_t, Route> routes;
  std::set<std::uint32_t> claiming_channels;
  std::uint64_t open_stream_rpcs = 0;
  bool closed = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  Connection(Strand strand, Socket socket, HelloInfo hello, std::filesystem::path path);

  // Starts the reader (over `leftover`, the bytes after the hello line) and the writer.
  void start(std::string leftover);

  const HelloInfo& hello() const noexcept { return hello_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  bool is_closed();

  base::Awaitable<Outcome> call(std::string method, base::json::Value params, bool opens_stream);
  base::Awaitable<KcResult<void>> send_frame(const Frame& frame);
  FrameReceiver claim_channel(std::uint32_t channel);
  void close_channel(std::uint32_t channel, bool force, bool send_close);

  // Ends the writer after what is queued and closes the socket from its strand (the last client
  // handle went away).
  void shutdown();

  std::string debug_string();

 private:
  friend class CallGuard;

  base::Awaitable<void> reader(std::string leftover);
  base::Awaitable<void> writer();
  // A dispatch error ends the connection.
  KcResult<void> dispatch(Frame frame);
  void close_channel_locked(std::uint32_t channel, bool force, bool send_close);
  void drop_unclaimed_buffers_locked();
  void finish_stream_rpc_locked();
  void connection_close();
  void queue_close_frame_locked(std::uint32_t channel);
  // Queues bytes for the writer; false once the writer is gone.
  bool queue_write(WriteItem item);
  // Writes the frame from the caller's thread when nothing is queued or being written, sparing
  // the writer's wake-up for each small frame (a credit per output chunk). What the socket does
  // not take at once is queued for the writer ahead of anything else.
  enum class Direct { Written, Queued, Busy, Closed };
  Direct write_direct(std::string& bytes, Permit& permit);

  Strand strand_;
  Socket socket_;
  HelloInfo hello_;
  std::filesystem::path path_;
  std::atomic<std::uint64_t> next_id_{2};
  std::mutex mutex_;
  State state_;
  std::shared_ptr<detail::QueueState<WriteItem>> write_queue_;
  std::shared_ptr<PermitPool> permits_;
  // Set once by the connection close; watched by the writer (on the strand).
  bool closed_signal_ = false;
  bool shut_down_ = false;  // our own close; read errors after it are not the daemon's fault
  boost::asio::cancellation_signal write_cancel_;
  // Who may write to the socket: the writer while anything is queued or being written, else
  // write_direct under this lock. Taken after mutex_ where both are held.
  std::mutex wire_mutex_;
  std::size_t wire_pending_ = 0;  // items queued for the writer and not yet written
  bool wire_closed_ = false;      // the writer has ended or the socket is closing
  int wire_fd_ = -1;              // the socket's descriptor, read without touching socket_
};

}  // namespace taluvo::kc_client
