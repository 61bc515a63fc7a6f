#pragma once

// Browser chat: a turn streamed back on its own response, a watch stream of every turn of a
// silo, and cancellation.

#include <expected>
#include <memory>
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

// The silo's in-flight turns first (their `started` events), then live events; a live repeat
// of a replayed `started` is dropped once; a lag becomes a gap event. Dropping it cancels
// nothing.
class ChatWatchStream {
 public:
  explicit ChatWatchStream(core::silo_controller::ChatWatch watch);
  // The next event; nothing once the silo's turn bus closes.
  base::Awaitable<std::optional<core::ChatEvent>> next();
  // The next event's compact JSON, within the wire limit as next() gives it, encoded once.
  base::Awaitable<std::optional<std::string>> next_json();

 private:
  base::Awaitable<std::optional<core::ChatEvent>> next_unchecked();

  std::vector<core::ChatEvent> replay_;
  std::size_t replay_pos_ = 0;
  std::set<std::string> replay_ids_;
  base::BroadcastReceiver<core::ChatEvent> live_;
};

base::Awaitable<std::expected<std::unique_ptr<ChatWatchStream>, ChatRefusal>> chat_watch_stream(
    ManagementState state, std::string name);

}  // namespace taluvo::management_server
