#pragma once

// The process-wide turn bus: per silo, the turns in flight (their `started` events, in start
// order) and a broadcast of every turn event to any number of watchers. A watcher that falls
// more than 256 events behind learns how many it missed.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "taluvo/acp/live.hpp"
#include "taluvo/acp/output.hpp"
#include "taluvo/acp/transport.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/core/creation/silo_lifecycle_ops.hpp"
#include "taluvo/core/records/chat_contract.hpp"
#include "taluvo/silo_lifecycle/prompt/errors.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

inline constexpr std::size_t TURN_BUS_CAPACITY = 256;
inline constexpr std::string_view NO_FINAL_ANSWER = "The turn ended without a final answer.";
inline constexpr std::string_view STREAM_OVERFLOW_TEXT =
    "Chat stream exceeded its limit or disconnected";

// The chat event kind a live update shows as (text, tool or tool progress).
core::ChatEventKind live_event_kind(const acp::LiveUpdate& update);

class TurnBusRegistry {
 public:
  void start_turn(const std::string& silo, const core::ChatEvent& event);
  void finish_turn(const std::string& silo, const core::ChatEvent& event);
  void publish_with(const std::string& silo, const std::string& turn_id,
                    const acp::LiveUpdate& update);
  std::vector<core::ChatEvent> current_turns(const std::string& silo) const;
  std::optional<core::ChatEvent> current_started(const std::string& silo) const;
  core::silo_controller::ChatWatch subscribe_with_current(const std::string& silo);

 private:
  struct SiloTurnBus {
    std::vector<core::ChatEvent> current;
    base::BroadcastSender<core::ChatEvent> sender{TURN_BUS_CAPACITY};
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SiloTurnBus> buses_;
};

// The process-wide bus, created on first use.
TurnBusRegistry& registry();

// One turn's presence on a bus: started on construction, ended by finish() or, when the
// runner is abandoned first, by destruction with an `unconfirmed` end.
class TurnPublication {
 public:
  static TurnPublication start(TurnBusRegistry& bus, std::string silo, std::string turn_id,
                               std::string caller, core::TurnOrigin origin);
  TurnPublication(TurnPublication&& other) noexcept;
  TurnPublication& operator=(TurnPublication&&) = delete;
  TurnPublication(const TurnPublication&) = delete;
  ~TurnPublication();

  void finish(core::ChatEventKind terminal);
  const std::string& turn_id() const noexcept { return turn_id_; }
  const std::string& silo() const noexcept { return silo_; }
  TurnBusRegistry& bus() const noexcept { return *bus_; }

 private:
  TurnPublication(TurnBusRegistry& bus, std::string silo, std::string turn_id)
      : bus_(&bus), silo_(std::move(silo)), turn_id_(std::move(turn_id)) {}
  TurnBusRegistry* bus_;
  std::string silo_;
  std::string turn_id_;
  bool finished_ = false;
};

// What a turn ended with, for the final event.
using TurnResult = std::variant<acp::RunReport, PromptError>;

core::ChatEventKind terminal_kind(const TurnResult& result, bool settled, bool overflowed,
                                  bool continuation_available, std::string_view silo);

// The driver's sink for one turn: accumulates, publishes each live update on the bus and hands
// it to `also` (the browser stream) when given.
acp::transport::EventSink turn_event_sink(TurnBusRegistry& bus, std::string silo,
                                          std::string turn_id,
                                          std::function<void(const acp::LiveUpdate&)> also = {});

}  // namespace taluvo::silo_lifecycle::silo_prompt
