#pragma once

// KcClient: one connection to the terminal-core daemon. After the line hello the socket carries
// frames: JSON-RPC calls on channel 0, attached terminal streams on the other channels. One
// reader and one writer task per connection share it; any number of calls may be in flight.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/kc_client/codec.hpp"
#include "taluvo/kc_client/detail/queue.hpp"
#include "taluvo/kc_client/error.hpp"
#include "taluvo/kc_client/json.hpp"
#include "taluvo/kc_client/records.hpp"

namespace taluvo::kc_client {

inline constexpr std::size_t kWritePermits = 256;
inline constexpr std::size_t kHelloLineLimit = kMaxFramePayload + 1;

class Connection;
class AttachStream;

using FrameReceiver = detail::Receiver<Frame>;

struct AttachRequest {
  std::string terminal;
  std::optional<std::string> caller;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool history = false;
  bool observe = false;
  bool resize_notifications = false;
};

class KcClient {
 public:
  // Validates the session, connects, checks that the peer runs as this user, and does the
  // hello. No time limit of its own: callers wrap it in theirs.
  static base::Awaitable<KcResult<KcClient>> connect(std::string_view session,
                                                     std::filesystem::path socket);

  const HelloInfo& hello() const;
  bool is_closed() const;
  // "KcClient { connection: ... }".
  std::string debug_string() const;

  // Transport.
  base::Awaitable<KcResult<base::json::Value>> call(std::string method, base::json::Value params,
                                                    bool opens_stream) const;
  base::Awaitable<KcResult<void>> send_frame(Frame frame) const;
  FrameReceiver claim_channel(std::uint32_t channel) const;
  void close_channel(std::uint32_t channel, bool force, bool send_close) const;

  // Methods.
  base::Awaitable<KcResult<ServerStatus>> server_status() const;
  base::Awaitable<KcResult<StopResult>> server_stop() const;
  base::Awaitable<KcResult<TerminalRecord>> run_terminal(base::json::Value params) const;
  base::Awaitable<KcResult<TerminalRecord>> kill_terminal(std::string terminal,
                                                          std::optional<std::string> caller) const;
  base::Awaitable<KcResult<ReadOutput>> read_terminal(std::string terminal,
                                                      std::optional<std::uint32_t> lines,
                                                      std::optional<std::string> caller) const;
  // A timeout that is negative, infinite or NaN is refused before anything is sent.
  base::Awaitable<KcResult<SendOutcome>> send_terminal(std::string terminal, std::string text,
                                                       bool wait,
                                                       std::optional<double> timeout_secs,
                                                       std::optional<std::string> caller) const;
  base::Awaitable<KcResult<ListReply>> list_terminals(
      bool all, std::map<std::string, std::string> labels) const;
  base::Awaitable<KcResult<DocGetResult>> doc_get(std::string name) const;
  base::Awaitable<KcResult<DocSetResult>> doc_set(std::string name, base::json::Value value,
                                                  std::uint64_t version) const;

  base::Awaitable<KcResult<AttachStream>> attach(AttachRequest request,
                                                 std::optional<TerminalDisplay> display) const;
  KcResult<AttachConfirmation> parse_stream_reply(const base::json::Value& reply,
                                                  std::optional<std::uint32_t> channel) const;

  // Shared connection (for tests and the attach stream).
  const std::shared_ptr<Connection>& connection() const noexcept { return connection_; }

 private:
  struct Handle;
  KcClient(std::shared_ptr<Handle> handle, std::shared_ptr<Connection> connection)
      : handle_(std::move(handle)), connection_(std::move(connection)) {}
  base::Awaitable<KcResult<TerminalRecord>> call_for_terminal(std::string method,
                                                              base::json::Value params) const;

  // Closes the socket when the last clone goes.
  std::shared_ptr<Handle> handle_;
  std::shared_ptr<Connection> connection_;
};

// Reply rule: an error object becomes Rpc, else the "result" member, else Protocol.
KcResult<base::json::Value> reply_result(const base::json::Value& reply);
// The "channel" member when it is an integer from 1 to 2^32-1.
std::optional<std::uint32_t> reply_channel(const base::json::Value& value);

struct AttachEvent {
  struct Output {
    std::string bytes;
  };
  struct Resized {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct Closed {
    std::optional<base::json::Value> reason;
  };
  struct Lost {};
  std::variant<Output, Resized, Closed, Lost> value;
};

// An empty payload is no reason; JSON is returned as parsed; anything else as a JSON string.
std::optional<base::json::Value> close_reason(std::string_view payload);

// The client side of one attached channel. One owner; dropping it closes the channel.
class AttachStream {
 public:
  AttachStream(KcClient connection, AttachConfirmation confirmation);
  AttachStream(AttachStream&&) noexcept;
  AttachStream& operator=(AttachStream&&) noexcept;
  AttachStream(const AttachStream&) = delete;
  AttachStream& operator=(const AttachStream&) = delete;
  ~AttachStream();

  const AttachConfirmation& confirmation() const noexcept { return confirmation_; }
  std::uint32_t channel() const noexcept { return confirmation_.channel; }
  bool supports_automatic_input() const;
  bool finished() const noexcept { return finished_; }

  // None once the stream is over.
  base::Awaitable<std::optional<AttachEvent>> next_event();
  // For a loop that waits for the first of several events: ready() completes once an event (or
  // the end) can be taken, taking nothing, and poll_event() takes it without waiting: none when
  // nothing is there yet, an empty event once the stream is over. A next_event() that loses such
  // a race may have taken its frame already, and the frame would be lost.
  base::Awaitable<void> ready();
  std::optional<std::optional<AttachEvent>> poll_event();

  base::Awaitable<KcResult<void>> send_input(std::string bytes);
  base::Awaitable<KcResult<void>> send_automatic_input(std::string bytes);
  base::Awaitable<KcResult<void>> send_credit(std::uint32_t credits);
  base::Awaitable<KcResult<void>> send_resize(std::uint16_t cols, std::uint16_t rows);
  base::Awaitable<KcResult<void>> send_focus(bool focused);
  base::Awaitable<KcResult<void>> send_display(std::optional<TerminalDisplay> display);

  // The close handshake: sends Close and waits for the daemon's. No time limit of its own.
  base::Awaitable<KcResult<void>> detach();

 private:
  void release() noexcept;

  AttachConfirmation confirmation_;
  std::optional<KcClient> connection_;
  FrameReceiver receiver_;
  bool finished_ = false;
  bool close_sent_ = false;
  bool lost_reported_ = false;
};

}  // namespace taluvo::kc_client
