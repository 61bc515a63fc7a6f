/*
 * Defines the JSON exchanged for one chat turn, as plain structs plus the tables that map them to
 * keys and spellings. A request body enters through read_chat_request and becomes a ChatRequest.
 * In the other direction, a step of the turn is put in a ChatEvent, whose variant decides the type
 * tag, and is turned into text by append_chat_event, or by write_chat_event when the bytes go to a
 * sink. A refusal travels separately as a ChatError. The Enum, Record and Sum specialisations at
 * the end must change together with the types they describe.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "taluvo/base/json.hpp"
#include "taluvo/core/records/io_error.hpp"

namespace taluvo::core {

enum class ChatMode : std::uint8_t { New, Resume };

// The body of a POST that starts a chat turn. Every key is required and unknown keys are
// refused.
struct ChatRequest {
  std::string prompt;
  std::string thread_id;
  std::string turn_id;
  // This default serves code that builds a request itself. A JSON body that leaves out mode is
  // refused, not treated as new.
  ChatMode mode = ChatMode::New;
};

enum class TurnOrigin : std::uint8_t { Browser, Delegate, Operator, Channel };
enum class ChatTerminal : std::uint8_t { Completed, Cancelled, Failed, Unconfirmed, TurnLimit };

struct ChatStarted {
  std::string silo;
  std::string caller;
  TurnOrigin origin = TurnOrigin::Browser;
};
struct ChatGap {
  std::uint64_t missed = 0;
};
struct ChatToolProgress {
  std::string tool_call_id;
  std::string text;
};
// Carries no data, so on the wire the event is just version, turn_id and the type "accepted".
struct ChatAccepted {};
struct ChatText {
  std::string text;
};
struct ChatTool {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> status;
  // Input and output stay generic JSON values, so tools with differently shaped arguments and
  // results fit the same event.
  base::json::Value input;
  base::json::Value output;
};
struct ChatTerminalEvent {
  ChatTerminal outcome = ChatTerminal::Completed;
  bool continuation_available = false;
  std::optional<std::string> message;
};

// A struct derived from the variant, not an alias, so it is a distinct type on which Sum can be
// specialised. The inherited constructors let an alternative such as ChatText convert straight
// into it. A default-constructed kind holds ChatStarted, because that is the first alternative;
// reordering the list changes this.
struct ChatEventKind : std::variant<ChatStarted, ChatGap, ChatToolProgress, ChatAccepted, ChatText,
                                    ChatTool, ChatTerminalEvent> {
  using variant::variant;
};

// One event of a turn: version (always 1), turn id, then the kind's keys in the same object,
// tagged by `type`.
struct ChatEvent {
  std::uint8_t version = 1;
  std::string turn_id;
  ChatEventKind kind;
};

enum class ChatErrorKind : std::uint8_t {
  Invalid,
  NotRunning,
  Unsupported,
  Busy,
  ContinuationUnavailable,
  Storage,
  Infrastructure,
};

// The body of a refused chat request.
struct ChatError {
  ChatErrorKind kind = ChatErrorKind::Invalid;
  std::string message;

  // Copies the message, so the caller's view only has to last for the call.
  static ChatError make(ChatErrorKind kind, std::string_view message) {
    return {kind, std::string(message)};
  }
};

// Compact JSON appended to a buffer, or written to a sink (the data of a Server-Sent Event);
// both give the same bytes.
void append_chat_event(std::string& buffer, const ChatEvent& event);
// The constraint accepts only sinks whose call returns exactly std::expected<void, IoError>; one
// returning void or bool fails to compile. The sink is taken by non-const reference, so a
// temporary lambda cannot be passed directly.
template <class Sink>
requires requires(Sink& s, std::string_view b) {
  { s(b) } -> std::same_as<std::expected<void, IoError>>;
}
std::expected<void, IoError> write_chat_event(Sink& sink, const ChatEvent& event) {
  std::string buf;
  append_chat_event(buf, event);
  // The sink is called once with the complete event, so it never has to join pieces. The view
  // points into the local buffer: a sink that keeps the bytes after returning must copy them. Its
  // error is passed on unchanged.
  return sink(std::string_view(buf));
}
void append_chat_error(std::string& buffer, const ChatError& error);

// The returned request owns its strings, so the body need not outlive the call.
std::expected<ChatRequest, base::json::Error> read_chat_request(std::string_view body);

}  // namespace taluvo::core

namespace taluvo::base::json {

template <>
struct Enum<core::ChatMode> {
  // Nothing ties this table to the enum. A new enumerator needs its own pair and a larger count;
  // raising the count alone would add a pair of New and an empty name.
  static constexpr std::array<std::pair<core::ChatMode, std::string_view>, 2> variants{
      {{core::ChatMode::New, "new"}, {core::ChatMode::Resume, "resume"}}};
};
template <>
struct Enum<core::TurnOrigin> {
  using E = core::TurnOrigin;
  static constexpr std::array<std::pair<E, std::string_view>, 4> variants{
      {{E::Browser, "browser"},
       {E::Delegate, "delegate"},
       {E::Operator, "operator"},
       {E::Channel, "channel"}}};
};
template <>
struct Enum<core::ChatTerminal> {
  using E = core::ChatTerminal;
  static constexpr std::array<std::pair<E, std::string_view>, 5> variants{
      {{E::Completed, "completed"},
       {E::Cancelled, "cancelled"},
       {E::Failed, "failed"},
       {E::Unconfirmed, "unconfirmed"},
       {E::TurnLimit, "turn_limit"}}};
};
template <>
struct Enum<core::ChatErrorKind> {
  using E = core::ChatErrorKind;
  static constexpr std::array<std::pair<E, std::string_view>, 7> variants{
      {{E::Invalid, "invalid"},
       {E::NotRunning, "not_running"},
       {E::Unsupported, "unsupported"},
       {E::Busy, "busy"},
       {E::ContinuationUnavailable, "continuation_unavailable"},
       {E::Storage, "storage"},
       {E::Infrastructure, "infrastructure"}}};
};

template <>
struct Record<core::ChatRequest> {
  using R = core::ChatRequest;
  static constexpr std::string_view expecting = "struct ChatRequest";
  static constexpr auto fields =
      std::tuple{field("prompt", &R::prompt), field("thread_id", &R::thread_id),
                 field("turn_id", &R::turn_id), field("mode", &R::mode)};
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;  // the body must be an object
};

template <>
struct Record<core::ChatStarted> {
  using R = core::ChatStarted;
  static constexpr std::string_view expecting = "struct variant ChatEventKind::Started";
  static constexpr auto fields =
      std::tuple{field("silo", &R::silo), field("caller", &R::caller), field("origin", &R::origin)};
};
template <>
struct Record<core::ChatGap> {
  static constexpr std::string_view expecting = "struct variant ChatEventKind::Gap";
  static constexpr auto fields = std::tuple{field("missed", &core::ChatGap::missed)};
};
template <>
struct Record<core::ChatToolProgress> {
  using R = core::ChatToolProgress;
  static constexpr std::string_view expecting = "struct variant ChatEventKind::ToolProgress";
  static constexpr auto fields =
      std::tuple{field("tool_call_id", &R::tool_call_id), field("text", &R::text)};
};
template <>
struct Record<core::ChatAccepted> {
  static constexpr std::string_view expecting = "unit variant ChatEventKind::Accepted";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<core::ChatText> {
  static constexpr std::string_view expecting = "struct variant ChatEventKind::Text";
  static constexpr auto fields = std::tuple{field("text", &core::ChatText::text)};
};
template <>
struct Record<core::ChatTool> {
  using R = core::ChatTool;
  static constexpr std::string_view expecting = "struct variant ChatEventKind::Tool";
  // With write_null, a missing title or status still appears as a key holding null, so clients see
  // the same keys for each tool event.
  static constexpr auto fields =
      std::tuple{field("id", &R::id), field("title", &R::title, write_null),
                 field("status", &R::status, write_null), field("input", &R::input, default_init),
                 field("output", &R::output, default_init)};
};
template <>
struct Record<core::ChatTerminalEvent> {
  using R = core::ChatTerminalEvent;
  static constexpr std::string_view expecting = "struct variant ChatEventKind::Terminal";
  static constexpr auto fields = std::tuple{
      field("outcome", &R::outcome), field("continuation_available", &R::continuation_available),
      field("message", &R::message, write_null)};
};
template <>
struct Sum<core::ChatEventKind> {
  static constexpr std::string_view expecting = "internally tagged enum ChatEventKind";
  static constexpr std::string_view tag = "type";
  // A new kind needs an alternative in ChatEventKind, a Record and a row here. Its keys share one
  // object with version, turn_id and type, so it must not reuse those names; ChatTool's own
  // identifier is therefore safely distinct as "id".
  static constexpr auto variants = std::tuple{variant<core::ChatStarted>("started"),
                                              variant<core::ChatGap>("gap"),
                                              variant<core::ChatToolProgress>("tool_progress"),
                                              variant<core::ChatAccepted>("accepted"),
                                              variant<core::ChatText>("text"),
                                              variant<core::ChatTool>("tool"),
                                              variant<core::ChatTerminalEvent>("terminal")};
};

// version, turn_id, then the tagged kind flattened into the same object.
template <>
struct Codec<core::ChatEvent> {
  // Text "hi" in turn "t1" gives the keys version 1, turn_id "t1", type "text" and text "hi" side
  // by side, with no nested kind object. Write and read must agree on this layout.
  static void write(Writer& w, const core::ChatEvent& e);
  static bool read(Reader& r, core::ChatEvent& e);
};

template <>
struct Record<core::ChatError> {
  using R = core::ChatError;
  static constexpr std::string_view expecting = "struct ChatError";
  // Here kind is an ordinary field holding the enum's spelling, as in "kind":"busy", unlike
  // events, where the key type selects the shape of the object.
  static constexpr auto fields = std::tuple{field("kind", &R::kind), field("message", &R::message)};
};

}  // namespace taluvo::base::json
