#pragma once

// The agent's messages during a turn: handlers turn them into events on a one-slot channel,
// the driver feeds each event through a sink into the turn's accumulator.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "taluvo/acp/connection.hpp"
#include "taluvo/acp/error.hpp"
#include "taluvo/acp/live.hpp"
#include "taluvo/acp/protocol.hpp"
#include "taluvo/acp/transport_http.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::acp::transport {

struct UpdateEvent {
  base::json::Value update;  // the notification's "update" member
  std::chrono::nanoseconds offset{0};
};
struct CountedEvent {};
struct PermissionRequestEvent {};
using TransportEvent = std::variant<UpdateEvent, CountedEvent, PermissionRequestEvent>;

// How permission requests are answered. SelectFirst takes the first option offered that does
// not grant a standing permission: "allow_always" is never chosen on the user's behalf (a
// request offering nothing else is answered cancelled).
enum class PermissionPolicy { SelectFirst, Decline, Ignore };

// The answer a policy gives to a request's "options" (nullopt: no answer).
std::optional<base::json::Value> permission_answer(PermissionPolicy policy,
                                                   const base::json::Value& params);

struct SinkContext {
  SessionAccumulator& accumulator;
  std::uint64_t& permission_requests;
};
using EventSink = std::function<std::expected<void, TurnError>(const TransportEvent&, SinkContext)>;

// The sink every user shares: accumulate, count; `live` (optional) gets each live update.
EventSink accumulating_sink(std::function<void(LiveUpdate)> live = {});

using CommandsCell = std::shared_ptr<std::pair<std::mutex, std::vector<base::json::Value>>>;

struct PromptClock {
  std::shared_ptr<base::time::Clock> source = base::time::system_clock();
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> start;
  std::atomic<bool> started{false};
};

base::Awaitable<void> on_session_update(base::Sender<TransportEvent>& events, PromptClock& clock,
                                        bool loading_session, base::json::Value params);
base::Awaitable<std::optional<std::expected<base::json::Value, ProtocolError>>>
on_request_permission(base::Sender<TransportEvent>& events, PermissionPolicy policy,
                      base::json::Value params);

std::expected<void, TurnError> observe_event(const TransportEvent& event,
                                             const CommandsCell& commands, const EventSink& sink,
                                             SinkContext ctx);
std::expected<void, TurnError> drain_events(base::Receiver<TransportEvent>& events,
                                            const CommandsCell& commands, const EventSink& sink,
                                            SinkContext ctx);

}  // namespace taluvo::acp::transport
