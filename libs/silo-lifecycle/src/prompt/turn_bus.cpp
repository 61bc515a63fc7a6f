/*
 * Fans a silo's turn events out to its watchers and remembers the start event of each turn still
 * running. A turn enters through TurnPublication::start, streams through the sink built by
 * turn_event_sink, and leaves through finish, which the destructor calls when the owner did not.
 * terminal_kind turns the turn's result into that last event. One mutex covers the map, the lists
 * and the sends, so a new watcher gets a snapshot and then the events sent after it.
 */
#include "taluvo/silo_lifecycle/prompt/turn_bus.hpp"

#include <algorithm>

namespace taluvo::silo_lifecycle::silo_prompt {

// Text and tool notifications are tested first, and whatever remains is taken to be a
// LiveToolCall. std::get throws on another alternative, so a new kind of update needs its own
// branch above it.
core::ChatEventKind live_event_kind(const acp::LiveUpdate& update) {
  if (const auto* t = std::get_if<acp::LiveText>(&update.value)) return core::ChatText{t->text};
  if (const auto* n = std::get_if<acp::LiveToolNotification>(&update.value))
    return core::ChatToolProgress{n->tool_call_id, n->message};
  const auto& c = std::get<acp::LiveToolCall>(update.value);
  return core::ChatTool{c.tool_call_id, c.title, c.status,
                        c.raw_input.value_or(base::json::Value()),
                        c.raw_output.value_or(base::json::Value())};
}

void TurnBusRegistry::start_turn(const std::string& silo, const core::ChatEvent& event) {
  std::lock_guard lock(mutex_);
  auto& bus = buses_[silo];
  // A repeated start for the same turn id replaces the stored event in place, so an id appears
  // once and keeps its first position.
  auto same = std::find_if(bus.current.begin(), bus.current.end(),
                           [&](const core::ChatEvent& e) { return e.turn_id == event.turn_id; });
  if (same != bus.current.end())
    *same = event;
  else
    bus.current.push_back(event);
  if (bus.sender.receiver_count() > 0) bus.sender.send(event);
}

void TurnBusRegistry::finish_turn(const std::string& silo, const core::ChatEvent& event) {
  std::lock_guard lock(mutex_);
  auto it = buses_.find(silo);
  if (it == buses_.end()) return;
  auto& current = it->second.current;
  // The turn leaves the list under the same lock as the send below, so a later subscriber sees
  // neither the turn nor its end.
  std::erase_if(current, [&](const core::ChatEvent& e) { return e.turn_id == event.turn_id; });
  if (it->second.sender.receiver_count() > 0) it->second.sender.send(event);
}

void TurnBusRegistry::publish_with(const std::string& silo, const std::string& turn_id,
                                   const acp::LiveUpdate& update) {
  std::lock_guard lock(mutex_);
  auto it = buses_.find(silo);
  // Nobody watching: no event is built.
  if (it == buses_.end() || it->second.sender.receiver_count() == 0) return;
  // Updates are sent but not stored, so someone who subscribes mid-turn gets the start event and
  // the updates from then on, without the earlier ones.
  it->second.sender.send(core::ChatEvent{1, turn_id, live_event_kind(update)});
}

std::vector<core::ChatEvent> TurnBusRegistry::current_turns(const std::string& silo) const {
  std::lock_guard lock(mutex_);
  auto it = buses_.find(silo);
  if (it == buses_.end()) return {};
  return it->second.current;
}

std::optional<core::ChatEvent> TurnBusRegistry::current_started(const std::string& silo) const {
  std::lock_guard lock(mutex_);
  auto it = buses_.find(silo);
  if (it == buses_.end() || it->second.current.empty()) return std::nullopt;
  // The last element is the turn id added most recently; restarting an older id does not move it
  // here.
  return it->second.current.back();
}

core::silo_controller::ChatWatch TurnBusRegistry::subscribe_with_current(const std::string& silo) {
  std::lock_guard lock(mutex_);
  // Indexing creates the entry, so a watcher can subscribe before the silo's first turn. Copying
  // the list and subscribing under one lock means no event is lost or seen twice between the two.
  auto& bus = buses_[silo];
  return core::silo_controller::ChatWatch{bus.current, bus.sender.subscribe()};
}

TurnBusRegistry& registry() {
  static TurnBusRegistry* bus = new TurnBusRegistry();  // lives until the process exits
  return *bus;
}

TurnPublication TurnPublication::start(TurnBusRegistry& bus, std::string silo, std::string turn_id,
                                       std::string caller, core::TurnOrigin origin) {
  bus.start_turn(silo,
                 core::ChatEvent{1, turn_id, core::ChatStarted{silo, std::move(caller), origin}});
  return TurnPublication(bus, std::move(silo), std::move(turn_id));
}

TurnPublication::TurnPublication(TurnPublication&& other) noexcept
    : bus_(other.bus_),
      silo_(std::move(other.silo_)),
      turn_id_(std::move(other.turn_id_)),
      finished_(other.finished_) {
  // The source counts as finished, otherwise its destructor would publish a second terminal event
  // for a turn that now belongs to the new object.
  other.finished_ = true;
}

// Dropping an unfinished publication, for instance on an early return, still ends the turn as
// Unconfirmed, so it does not stay in the running list.
TurnPublication::~TurnPublication() {
  if (!finished_)
    finish(core::ChatTerminalEvent{core::ChatTerminal::Unconfirmed, false,
                                   std::string(NO_FINAL_ANSWER)});
}

void TurnPublication::finish(core::ChatEventKind terminal) {
  // Set before publishing so that the destructor does not publish another end.
  finished_ = true;
  bus_->finish_turn(silo_, core::ChatEvent{1, turn_id_, std::move(terminal)});
}

core::ChatEventKind terminal_kind(const TurnResult& result, bool settled, bool overflowed,
                                  bool continuation_available, std::string_view silo) {
  // The outcome when nothing below replaces it: an error on a settled turn is Failed, on an
  // unsettled one Unconfirmed.
  auto fallback = settled ? core::ChatTerminal::Failed : core::ChatTerminal::Unconfirmed;
  core::ChatTerminalEvent out{fallback, continuation_available, std::nullopt};
  if (const auto* error = std::get_if<PromptError>(&result)) {
    const auto* settle = error->settle();
    if (settle && settle->kind == CancelSettle::Kind::Confirmed) {
      out.outcome = core::ChatTerminal::Cancelled;
    } else if (settle && settle->kind == CancelSettle::Kind::Outran) {
      out.outcome = core::ChatTerminal::Completed;
    } else {
      out.message =
          browser_terminal_message(FailureSource::TransportError, error->to_string(), silo);
    }
  } else {
    const auto& report = std::get<acp::RunReport>(result);
    if (report.error) {
      out.message =
          browser_terminal_message(FailureSource::AgentReport, report.error->message, silo);
    } else {
      // A missing token and an unrecognised one both count as Completed; only the two named tokens
      // change the outcome.
      auto token = report.stop_reason_token();
      out.outcome = !token                          ? core::ChatTerminal::Completed
                    : *token == "max_turn_requests" ? core::ChatTerminal::TurnLimit
                    : *token == "cancelled"         ? core::ChatTerminal::Cancelled
                                                    : core::ChatTerminal::Completed;
    }
  }
  // Overflow replaces the message in either case. A settled turn that ended as Completed becomes
  // Failed, while an unsettled one keeps the outcome chosen above.
  if (overflowed) {
    out.message = std::string(STREAM_OVERFLOW_TEXT);
    if (settled) out.outcome = core::ChatTerminal::Failed;
  }
  return out;
}

acp::transport::EventSink turn_event_sink(TurnBusRegistry& bus, std::string silo,
                                          std::string turn_id,
                                          std::function<void(const acp::LiveUpdate&)> also) {
  // The sink keeps a reference to the bus, so the bus must outlive it. The extra callback runs
  // after publish_with has released the lock, so it may call the bus itself.
  return acp::transport::accumulating_sink([&bus, silo = std::move(silo),
                                            turn_id = std::move(turn_id),
                                            also = std::move(also)](acp::LiveUpdate update) {
    bus.publish_with(silo, turn_id, update);
    if (also) also(update);
  });
}

}  // namespace taluvo::silo_lifecycle::silo_prompt
