/*
 * Holds plain records for a silo's sessions and maps them to JSON. A SessionTranscript owns its
 * messages, a message owns its parts, and a part is text, thinking or a tool call. The second half
 * specialises the base::json templates for these types, and append_json relies on that to put a
 * value's text at the end of a buffer. C++ needs such a specialisation declared before the first
 * use that would instantiate it, so they belong in this header beside the types.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taluvo/base/json.hpp"

namespace taluvo::core {

// One entry of a silo's session list.
struct SessionSummary {
  std::string id;
  std::string title;
  std::string updated_at;
  std::optional<std::uint64_t> message_count;  // left out when absent
  std::optional<bool> named;                   // left out when absent
};

enum class TranscriptRole : std::uint8_t { User, Agent };

struct TranscriptText {
  std::string text;
};
struct TranscriptThinking {
  std::string text;
};
struct TranscriptToolCall {
  std::string id;
  std::string name;
  base::json::Value arguments;
  std::optional<std::string> output;  // null when absent
  // Independent of `output`: a call can be marked failed with or without any output.
  bool failed = false;
};
// A distinct type derived from std::variant, not an alias. The inherited constructors let a part
// be made straight from one of the three alternatives; a default-made part holds the first, an
// empty TranscriptText.
struct TranscriptPart : std::variant<TranscriptText, TranscriptThinking, TranscriptToolCall> {
  using variant::variant;
};

struct TranscriptMessage {
  TranscriptRole role = TranscriptRole::User;
  std::vector<TranscriptPart> parts;
};

struct SessionTranscript {
  std::string id;
  std::string title;
  std::string updated_at;
  std::uint64_t skipped = 0;
  std::vector<TranscriptMessage> messages;
};

struct ThreadSession {
  std::string session_id;
};

struct SessionHistoryError {
  enum class Kind { Unavailable, SiloStopped, UnknownSilo, UnknownSession, Failed };
  Kind kind;
  // Stays empty for the other kinds, so callers branch on `kind` and not on whether there is text.
  std::string message;  // Failed

  static SessionHistoryError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  std::string to_string() const;
};

// The one-field object of a text or thinking part: the tag, then `text`.
void serialize_text(base::json::Writer& w, std::string_view tag, std::string_view text);

// Compact JSON appended to a response body.
template <class T>
void append_json(std::string& buffer, const T& value) {
  // Adds to what the buffer already holds and never clears it, so a caller can write a prefix
  // first and append several values in turn.
  buffer += base::json::write(value);
}

}  // namespace taluvo::core

namespace taluvo::base::json {

// A member added to the struct but not listed here still compiles and is simply missing from the
// JSON.
template <>
struct Record<core::SessionSummary> {
  using R = core::SessionSummary;
  static constexpr std::string_view expecting = "struct SessionSummary";
  static constexpr auto fields = std::tuple{
      field("id", &R::id), field("title", &R::title), field("updated_at", &R::updated_at),
      field("message_count", &R::message_count), field("named", &R::named)};
};
template <>
struct Enum<core::TranscriptRole> {
  // The array size is spelled out: a third role needs the 2 raised as well as its own pair, or the
  // initialiser does not compile.
  static constexpr std::array<std::pair<core::TranscriptRole, std::string_view>, 2> variants{
      {{core::TranscriptRole::User, "user"}, {core::TranscriptRole::Agent, "agent"}}};
};
template <>
struct Record<core::TranscriptText> {
  static constexpr std::string_view expecting = "struct variant TranscriptPart::Text";
  static constexpr auto fields = std::tuple{field("text", &core::TranscriptText::text)};
};
template <>
struct Record<core::TranscriptThinking> {
  static constexpr std::string_view expecting = "struct variant TranscriptPart::Thinking";
  static constexpr auto fields = std::tuple{field("text", &core::TranscriptThinking::text)};
};
template <>
struct Record<core::TranscriptToolCall> {
  using R = core::TranscriptToolCall;
  static constexpr std::string_view expecting = "struct variant TranscriptPart::ToolCall";
  // `write_null` keeps the `output` key in place with null when there is none, unlike the
  // optionals of SessionSummary, which are dropped.
  static constexpr auto fields = std::tuple{
      field("id", &R::id), field("name", &R::name), field("arguments", &R::arguments, default_init),
      field("output", &R::output, write_null), field("failed", &R::failed)};
};
template <>
struct Sum<core::TranscriptPart> {
  static constexpr std::string_view expecting = "internally tagged enum TranscriptPart";
  static constexpr std::string_view tag = "type";
  // The tag sits in the same object as the part's own fields: a text part "hi" is
  // {"type":"text","text":"hi"}.
  static constexpr auto variants = std::tuple{variant<core::TranscriptText>("text"),
                                              variant<core::TranscriptThinking>("thinking"),
                                              variant<core::TranscriptToolCall>("tool_call")};
};
template <>
struct Record<core::TranscriptMessage> {
  using R = core::TranscriptMessage;
  static constexpr std::string_view expecting = "struct TranscriptMessage";
  static constexpr auto fields = std::tuple{field("role", &R::role), field("parts", &R::parts)};
};
template <>
struct Record<core::SessionTranscript> {
  using R = core::SessionTranscript;
  static constexpr std::string_view expecting = "struct SessionTranscript";
  static constexpr auto fields = std::tuple{
      field("id", &R::id), field("title", &R::title), field("updated_at", &R::updated_at),
      field("skipped", &R::skipped), field("messages", &R::messages)};
};
template <>
struct Record<core::ThreadSession> {
  static constexpr std::string_view expecting = "struct ThreadSession";
  static constexpr auto fields = std::tuple{field("session_id", &core::ThreadSession::session_id)};
};

}  // namespace taluvo::base::json
