#pragma once

// Browser chat: a turn streamed back on its own response, a watch stream of every turn of a
// silo, and cancellation.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "taluvo/core/records/chat_contract.hpp"
#include "taluvo/management_server/silo_name_http.hpp"
#include "taluvo/management_server/state.hpp"

namespace taluvo::management_server {

inline constexpr std::size_t kChatWireLimit = 65536;

int chat_error_status(const core::ChatError& e);
// The event, or {"version":1,"turn_id":"","type":"gap","missed":1} when its JSON exceeds the
// wire limit.
core::ChatEvent within_wire_limit(core::ChatEvent event);

// A watched chat event, encoded once and shared by every watch stream and page socket of its
// silo: the event within the wire limit and its SSE record, whose data is the compact JSON.
struct WatchedChatEvent {
  core::ChatEvent event;
  std::string sse;  // "data: " + JSON + "\n\n"
  // Where on its silo's feed the first turn-bus event it stands for lies, and how many it
  // stands for (more than one for a gap the feed itself took); a stream that falls behind
  // counts what it missed from these.
  std::uint64_t first = 0;
  std::uint64_t count = 1;
  std::string_view json() const { return std::string_view(sse).substr(6, sse.size() - 8); }
};
using WatchedChatEventPtr = std::shared_ptr<const WatchedChatEvent>;

class ChatFeed;

// The feeds of the silos being watched: the first watcher of a silo subscribes to its turn bus
// and starts the feed, which encodes each event once and hands the same bytes to every watcher;
// the feed ends with its last watcher or with the bus.
class ChatWatchHub {
 public:
  // A watcher that falls `keep` events behind its feed lags, as it would on the turn bus, which
  // keeps as many.
  explicit ChatWatchHub(std::size_t keep = 256) : keep_(keep) {}

  struct Joined {
    std::shared_ptr<ChatFeed> feed;  // held as long as the watcher reads
    base::BroadcastReceiver<WatchedChatEventPtr> live;
    std::uint64_t position = 0;  // of the first event `live` will see
    std::vector<core::ChatEvent> current;
  };
  // Calls `watch_chat_with_current` for every watcher (for its snapshot, or its refusal);
  // whatever turns up both in the snapshot and live is a `started` the stream drops once.
  base::Awaitable<core::silo_controller::Result<Joined>> join(
      std::shared_ptr<core::silo_controller::SiloLifecycleOps> ops, const core::SiloId& silo);

 private:
  std::shared_ptr<ChatFeed> find(const std::string& silo, const void* ops);

  std::size_t keep_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<ChatFeed>> feeds_;
};

// The silo's in-flight turns first (their `started` events), then live events; a live repeat
// of a replayed `started` is dropped once; a lag becomes a gap event with the number missed.
// Dropping it cancels nothing.
class ChatWatchStream {
 public:
  explicit ChatWatchStream(ChatWatchHub::Joined joined);
  // The next event; null once the silo's turn bus closes.
  base::Awaitable<WatchedChatEventPtr> next();
  // The next event if one is ready without waiting (null once the bus closed), else nothing.
  std::optional<WatchedChatEventPtr> try_next();

 private:
  // What a live receive gives the reader, if anything (a lag is noted, a repeat dropped).
  std::optional<WatchedChatEventPtr> take(
      std::expected<WatchedChatEventPtr, base::BroadcastError> r);
  std::optional<WatchedChatEventPtr> shown(WatchedChatEventPtr e);

  std::shared_ptr<ChatFeed> feed_;
  std::vector<core::ChatEvent> replay_;
  std::size_t replay_pos_ = 0;
  std::set<std::string> replay_ids_;
  base::BroadcastReceiver<WatchedChatEventPtr> live_;
  std::uint64_t expected_;    // the feed position of the next live event
  std::uint64_t lagged_ = 0;  // events the feed dropped for this stream, not yet reported
  WatchedChatEventPtr held_;  // the live event after a reported gap
};

base::Awaitable<std::expected<std::unique_ptr<ChatWatchStream>, ChatRefusal>> chat_watch_stream(
    ManagementState state, std::string name);

}  // namespace taluvo::management_server
