/*
 * Defines what a page and the server say to each other over the page-event WebSocket, and how it
 * maps to JSON. The page sends subscribe and unsubscribe frames for the agents, a terminal or a
 * silo's chat; the server's frames confirm subscriptions, report changes and announce closings.
 * Each direction has one variant type whose "type" key selects the alternative, with
 * read_page_events_client_message for incoming text and append_page_event for outgoing. Subscribe
 * frames and the server frames about a subscription carry a generation number, which lets a
 * receiver tell an earlier subscription to the same thing from a later one.
 */
#pragma once

// Frames of the page-event WebSocket: one JSON object per text message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "taluvo/base/json.hpp"
#include "taluvo/core/records/chat_contract.hpp"
#include "taluvo/core/records/control_plane_contract/terminals.hpp"

namespace taluvo::core {

// Not a WebSocket frame: it belongs to neither message variant and so has no "type" key.
struct PageEventsTicketResponse {
  std::string ticket;
};

// Frames from the page.
struct SubscribeAgents {
  std::uint32_t generation = 0;
};
// Has no members, so the whole frame is {"type":"unsubscribe_agents"}.
struct UnsubscribeAgents {};
struct SubscribeTerminal {
  std::string terminal_id;
  std::uint32_t generation = 0;
};
// Names the terminal only. Without a generation, the frame cannot say which of several
// subscriptions to the same terminal it means.
struct UnsubscribeTerminal {
  std::string terminal_id;
};
// Chats are addressed by silo name, whereas terminals have an id of their own.
struct SubscribeChat {
  std::string silo;
  std::uint32_t generation = 0;
};
struct UnsubscribeChat {
  std::string silo;
};
// Deriving from the variant gives a distinct type for the Sum specialisation below, and the
// inherited constructors still allow building it straight from an alternative. A new frame needs
// its struct, a Record, a place in this list and a tag in the Sum.
struct PageEventsClientMessage : std::variant<SubscribeAgents, UnsubscribeAgents, SubscribeTerminal,
                                              UnsubscribeTerminal, SubscribeChat, UnsubscribeChat> {
  using variant::variant;
};

// What a subscription watches.
struct AgentsSource {};
struct TerminalSource {
  std::string terminal_id;
};
struct ChatSource {
  std::string silo;
};
// A default-built source is AgentsSource, the first alternative, so a SubscribedFrame whose source
// was not set claims to be about the agents.
struct PageEventSource : std::variant<AgentsSource, TerminalSource, ChatSource> {
  using variant::variant;
};

// Shared by the terminal and chat closed frames. The server has no closed frame for the agents
// subscription.
enum class PageEventCloseReason : std::uint8_t { NotFound, Ended, Unsupported, Unavailable, Limit };

// Frames from the server.
struct ReadyFrame {
  // Eight bits wide, so a version above 255 would need a wider type.
  std::uint8_t version = 1;
};
// Carries no data; its arrival is the whole message.
struct HeartbeatFrame {};
struct SubscribedFrame {
  PageEventSource source;
  std::uint32_t generation = 0;
};
// Says that something changed but not what the agents now look like, so a page that needs the new
// state has to get it elsewhere. The reason is free text here, not a PageEventCloseReason.
struct AgentsChangedFrame {
  std::string reason;
  std::uint32_t generation = 0;
};
// Has no terminal_id beside the event, unlike TerminalClosedFrame.
struct TerminalStateFrame {
  TerminalStateEvent event;
  std::uint32_t generation = 0;
};
// The reason starts as Ended, so code that closes for another cause must set it, or the page is
// told of a normal end.
struct TerminalClosedFrame {
  std::string terminal_id;
  PageEventCloseReason reason = PageEventCloseReason::Ended;
  std::uint32_t generation = 0;
};
// The silo stands next to the event, so a page with several chats open can route the frame without
// looking inside the event.
struct ChatEventFrame {
  std::string silo;
  ChatEvent event;
  std::uint32_t generation = 0;
};
struct ChatClosedFrame {
  std::string silo;
  PageEventCloseReason reason = PageEventCloseReason::Ended;
  std::uint32_t generation = 0;
};
// Default-built, this is a ReadyFrame, the first alternative.
struct PageEventsServerMessage
    : std::variant<ReadyFrame, HeartbeatFrame, SubscribedFrame, AgentsChangedFrame,
                   TerminalStateFrame, TerminalClosedFrame, ChatEventFrame, ChatClosedFrame> {
  using variant::variant;
};

// Appends the frame's compact JSON to `buffer`.
void append_page_event(std::string& buffer, const PageEventsServerMessage& message);
// Takes one complete text message. The result owns its strings, so the buffer behind `frame` may
// be reused once the call returns; a frame that cannot be read comes back as the error value.
std::expected<PageEventsClientMessage, base::json::Error> read_page_events_client_message(
    std::string_view frame);

}  // namespace taluvo::core

namespace taluvo::base::json {

template <>
struct Record<core::PageEventsTicketResponse> {
  static constexpr std::string_view expecting = "struct PageEventsTicketResponse";
  static constexpr auto fields =
      std::tuple{field("ticket", &core::PageEventsTicketResponse::ticket)};
};

template <>
struct Record<core::SubscribeAgents> {
  static constexpr std::string_view expecting =
      "struct variant PageEventsClientMessage::SubscribeAgents";
  static constexpr auto fields =
      std::tuple{field("generation", &core::SubscribeAgents::generation)};
};
template <>
struct Record<core::UnsubscribeAgents> {
  static constexpr std::string_view expecting =
      "unit variant PageEventsClientMessage::UnsubscribeAgents";
  // An empty list still has to be here: the frame is an alternative of the Sum below, which
  // describes its alternatives through their Records.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<core::SubscribeTerminal> {
  using R = core::SubscribeTerminal;
  static constexpr std::string_view expecting =
      "struct variant PageEventsClientMessage::SubscribeTerminal";
  static constexpr auto fields =
      std::tuple{field("terminal_id", &R::terminal_id), field("generation", &R::generation)};
};
template <>
struct Record<core::UnsubscribeTerminal> {
  static constexpr std::string_view expecting =
      "struct variant PageEventsClientMessage::UnsubscribeTerminal";
  static constexpr auto fields =
      std::tuple{field("terminal_id", &core::UnsubscribeTerminal::terminal_id)};
};
template <>
struct Record<core::SubscribeChat> {
  using R = core::SubscribeChat;
  static constexpr std::string_view expecting =
      "struct variant PageEventsClientMessage::SubscribeChat";
  static constexpr auto fields =
      std::tuple{field("silo", &R::silo), field("generation", &R::generation)};
};
template <>
struct Record<core::UnsubscribeChat> {
  static constexpr std::string_view expecting =
      "struct variant PageEventsClientMessage::UnsubscribeChat";
  static constexpr auto fields = std::tuple{field("silo", &core::UnsubscribeChat::silo)};
};
// A page frame is flat, for example
// {"type":"subscribe_terminal","terminal_id":"t1","generation":2}. The tags are the contract with
// the page, so they must stay the same when a struct is renamed.
template <>
struct Sum<core::PageEventsClientMessage> {
  static constexpr std::string_view expecting = "internally tagged enum PageEventsClientMessage";
  static constexpr std::string_view tag = "type";
  static constexpr auto variants =
      std::tuple{variant<core::SubscribeAgents>("subscribe_agents"),
                 variant<core::UnsubscribeAgents>("unsubscribe_agents"),
                 variant<core::SubscribeTerminal>("subscribe_terminal"),
                 variant<core::UnsubscribeTerminal>("unsubscribe_terminal"),
                 variant<core::SubscribeChat>("subscribe_chat"),
                 variant<core::UnsubscribeChat>("unsubscribe_chat")};
};

template <>
struct Record<core::AgentsSource> {
  static constexpr std::string_view expecting = "unit variant PageEventSource::Agents";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<core::TerminalSource> {
  static constexpr std::string_view expecting = "struct variant PageEventSource::Terminal";
  static constexpr auto fields =
      std::tuple{field("terminal_id", &core::TerminalSource::terminal_id)};
};
template <>
struct Record<core::ChatSource> {
  static constexpr std::string_view expecting = "struct variant PageEventSource::Chat";
  static constexpr auto fields = std::tuple{field("silo", &core::ChatSource::silo)};
};
// Uses "kind" where the frames use "type", which keeps the two tags apart when a source sits
// inside a frame.
template <>
struct Sum<core::PageEventSource> {
  static constexpr std::string_view expecting = "internally tagged enum PageEventSource";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants =
      std::tuple{variant<core::AgentsSource>("agents"), variant<core::TerminalSource>("terminal"),
                 variant<core::ChatSource>("chat")};
};

template <>
struct Enum<core::PageEventCloseReason> {
  using E = core::PageEventCloseReason;
  // The array size is written out, so a new reason needs both a row and a higher count.
  static constexpr std::array<std::pair<E, std::string_view>, 5> variants{
      {{E::NotFound, "not_found"},
       {E::Ended, "ended"},
       {E::Unsupported, "unsupported"},
       {E::Unavailable, "unavailable"},
       {E::Limit, "limit"}}};
};

template <>
struct Record<core::ReadyFrame> {
  static constexpr std::string_view expecting = "struct variant PageEventsServerMessage::Ready";
  static constexpr auto fields = std::tuple{field("version", &core::ReadyFrame::version)};
};
template <>
struct Record<core::HeartbeatFrame> {
  static constexpr std::string_view expecting = "unit variant PageEventsServerMessage::Heartbeat";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<core::SubscribedFrame> {
  using R = core::SubscribedFrame;
  static constexpr std::string_view expecting =
      "struct variant PageEventsServerMessage::Subscribed";
  // The source is an object of its own:
  // {"type":"subscribed","source":{"kind":"chat","silo":"dev"},"generation":3}.
  static constexpr auto fields =
      std::tuple{field("source", &R::source), field("generation", &R::generation)};
};
template <>
struct Record<core::AgentsChangedFrame> {
  using R = core::AgentsChangedFrame;
  static constexpr std::string_view expecting =
      "struct variant PageEventsServerMessage::AgentsChanged";
  static constexpr auto fields =
      std::tuple{field("reason", &R::reason), field("generation", &R::generation)};
};
template <>
struct Record<core::TerminalStateFrame> {
  using R = core::TerminalStateFrame;
  static constexpr std::string_view expecting =
      "struct variant PageEventsServerMessage::TerminalState";
  // The event stays nested under "event", so its keys cannot collide with "type" or "generation".
  static constexpr auto fields =
      std::tuple{field("event", &R::event), field("generation", &R::generation)};
};
template <>
struct Record<core::TerminalClosedFrame> {
  using R = core::TerminalClosedFrame;
  static constexpr std::string_view expecting =
      "struct variant PageEventsServerMessage::TerminalClosed";
  // With the default reason, terminal "t1" and generation 2 this gives
  // {"type":"terminal_closed","terminal_id":"t1","reason":"ended","generation":2}.
  static constexpr auto fields =
      std::tuple{field("terminal_id", &R::terminal_id), field("reason", &R::reason),
                 field("generation", &R::generation)};
};
template <>
struct Record<core::ChatEventFrame> {
  using R = core::ChatEventFrame;
  static constexpr std::string_view expecting = "struct variant PageEventsServerMessage::ChatEvent";
  static constexpr auto fields = std::tuple{field("silo", &R::silo), field("event", &R::event),
                                            field("generation", &R::generation)};
};
template <>
struct Record<core::ChatClosedFrame> {
  using R = core::ChatClosedFrame;
  static constexpr std::string_view expecting =
      "struct variant PageEventsServerMessage::ChatClosed";
  static constexpr auto fields = std::tuple{field("silo", &R::silo), field("reason", &R::reason),
                                            field("generation", &R::generation)};
};
// These tags follow the order of the variant's alternatives. Keep the two lists in step when
// adding a frame, since both name the same eight types.
template <>
struct Sum<core::PageEventsServerMessage> {
  static constexpr std::string_view expecting = "internally tagged enum PageEventsServerMessage";
  static constexpr std::string_view tag = "type";
  static constexpr auto variants = std::tuple{variant<core::ReadyFrame>("ready"),
                                              variant<core::HeartbeatFrame>("heartbeat"),
                                              variant<core::SubscribedFrame>("subscribed"),
                                              variant<core::AgentsChangedFrame>("agents_changed"),
                                              variant<core::TerminalStateFrame>("terminal_state"),
                                              variant<core::TerminalClosedFrame>("terminal_closed"),
                                              variant<core::ChatEventFrame>("chat_event"),
                                              variant<core::ChatClosedFrame>("chat_closed")};
};

}  // namespace taluvo::base::json
