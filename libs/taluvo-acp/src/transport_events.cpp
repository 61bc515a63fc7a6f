/*
 * Carries session traffic from connection handlers to the consumer of a turn through an event
 * channel. on_session_update and on_request_permission send events; drain_events takes the queued
 * ones, and observe_event hands each to the sink before refreshing the shared command list. The
 * accumulating sink fills the turn's accumulator and permission counter. Updates replayed while a
 * session loads are reduced to bare counts, which keeps old content out of the new turn.
 */
#include "taluvo/acp/transport.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::acp::transport {

using base::json::Value;

// No value means that no answer is given at all, which differs from answering "cancelled".
// SelectFirst falls back to "cancelled" when the options are malformed or none is eligible.
std::optional<Value> permission_answer(PermissionPolicy policy, const Value& params) {
  const Value cancelled{{"outcome", {{"outcome", "cancelled"}}}};
  switch (policy) {
    case PermissionPolicy::Ignore:
      return std::nullopt;
    case PermissionPolicy::Decline:
      return cancelled;
    case PermissionPolicy::SelectFirst:
      break;
  }
  if (!params.is_object() || !params.contains("options") || !params["options"].is_array())
    return cancelled;
  for (const auto& option : params["options"]) {
    if (!option.is_object() || !option.contains("optionId")) continue;
    // A missing or non-string kind counts as empty and stays eligible. Given allow_always followed
    // by allow_once, the second is selected; a rejecting option is taken too if it comes first.
    auto kind = option.value("kind", Value()).is_string() ? option["kind"].get<std::string>() : "";
    // A standing grant outlives the turn; nobody asked the user, so it is never chosen here.
    if (kind == "allow_always") continue;
    return Value{{"outcome", {{"outcome", "selected"}, {"optionId", option["optionId"]}}}};
  }
  return cancelled;
}

EventSink accumulating_sink(std::function<void(LiveUpdate)> live) {
  return [live = std::move(live)](const TransportEvent& event,
                                  SinkContext ctx) -> std::expected<void, TurnError> {
    if (const auto* u = std::get_if<UpdateEvent>(&event)) {
      // Accumulation comes first, so an update refused by a limit never reaches the live callback.
      if (auto r = ctx.accumulator.observe_borrowed(u->update, u->offset); !r) return r;
      if (live)
        if (auto l = LiveUpdate::from_update(u->update)) live(std::move(*l));
    } else if (std::holds_alternative<CountedEvent>(event)) {
      ctx.accumulator.replayed += 1;
    } else {
      // Any event type not tested above lands here, so a new one needs its own branch or it would
      // be counted as a permission request.
      ctx.permission_requests += 1;
    }
    return {};
  };
}

base::Awaitable<void> on_session_update(base::Sender<TransportEvent>& events, PromptClock& clock,
                                        bool loading_session, Value params) {
  // observe_event indexes sessionUpdate without checking it, so malformed updates have to be
  // stopped here.
  if (!params.is_object() || !params.contains("update") || !params["update"].is_object() ||
      !params["update"].contains("sessionUpdate") ||
      !params["update"]["sessionUpdate"].is_string()) {
    base::log::warn("taluvo_acp::transport", "dropping a malformed session/update");
    co_return;
  }
  std::chrono::nanoseconds offset{0};
  {
    // The mutex covers reading the start time. Before a prompt has started the offset stays zero.
    std::lock_guard g(clock.mutex);
    if (clock.start) offset = clock.source->steady_now() - *clock.start;
  }
  Value update = std::move(params["update"]);
  // During loading, updates are forwarded only once the prompt has started. The command list is
  // exempt, because observe_event has to store its contents and not just count it.
  bool forward = !loading_session || clock.started.load(std::memory_order_acquire) ||
                 update["sessionUpdate"] == "available_commands_update";
  TransportEvent ev = forward ? TransportEvent{UpdateEvent{std::move(update), offset}}
                              : TransportEvent{CountedEvent{}};
  if (!co_await events.send(std::move(ev)))
    base::log::debug("taluvo_acp::transport", "turn is over; session/update dropped");
}

base::Awaitable<std::optional<std::expected<Value, ProtocolError>>> on_request_permission(
    base::Sender<TransportEvent>& events, PermissionPolicy policy, Value params) {
  // Sent before the answer is worked out, so the request is counted under every policy. If the
  // channel refuses the event, the peer gets an internal error.
  if (!co_await events.send(TransportEvent{PermissionRequestEvent{}}))
    co_return std::expected<Value, ProtocolError>(std::unexpected(ProtocolError::internal()));
  auto answer = permission_answer(policy, params);
  if (!answer) co_return std::nullopt;
  co_return std::expected<Value, ProtocolError>(std::move(*answer));
}

std::expected<void, TurnError> observe_event(const TransportEvent& event,
                                             const CommandsCell& commands, const EventSink& sink,
                                             SinkContext ctx) {
  // A sink error returns before the command list is touched.
  if (auto r = sink(event, ctx); !r) return r;
  if (const auto* u = std::get_if<UpdateEvent>(&event)) {
    if (u->update["sessionUpdate"] == "available_commands_update") {
      // A missing or non-array list ends up as no items, which clears the commands stored earlier.
      Value list = u->update.value("availableCommands", Value::array());
      std::vector<Value> items;
      if (list.is_array())
        for (auto& c : list) items.push_back(c);
      // Taken only once the items are built, so the lock is held just for the replacement.
      std::lock_guard g(commands->first);
      commands->second = std::move(items);
    }
  }
  return {};
}

// Handles only what is already queued and does not wait for more. After an error the remaining
// events are left in the channel.
std::expected<void, TurnError> drain_events(base::Receiver<TransportEvent>& events,
                                            const CommandsCell& commands, const EventSink& sink,
                                            SinkContext ctx) {
  while (auto e = events.try_receive())
    if (auto r = observe_event(*e, commands, sink, ctx); !r) return r;
  return {};
}

}  // namespace taluvo::acp::transport
