/*
 * Turns a raw session update into the LiveUpdate shown while a turn runs. from_update picks one of
 * three shapes: agent text, a tool notification, or the state of a tool call. Anything else, or an
 * update lacking a required member, gives nullopt. The helpers return pointers into the given
 * JSON, so the value must outlive their results.
 */
#include "taluvo/acp/live.hpp"

#include "taluvo/base/text.hpp"

namespace taluvo::acp {

using base::json::Value;

namespace {
const Value* member(const Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}
const std::string* string_member(const Value& v, const char* name) {
  const Value* m = member(v, name);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A "progress" note is read from params.message alone, with no fallback to the outer members.
// Other notes use "message" first, then "text".
std::optional<std::string> notification_message(const Value& note) {
  if (note.is_string()) return note.get<std::string>();
  if (!note.is_object()) return std::nullopt;
  if (const auto* type = string_member(note, "type"); type && *type == "progress") {
    const Value* params = member(note, "params");
    if (!params || !params->is_object()) return std::nullopt;
    if (const auto* m = string_member(*params, "message")) return *m;
    return std::nullopt;
  }
  if (const auto* m = string_member(note, "message")) return *m;
  if (const auto* t = string_member(note, "text")) return *t;
  return std::nullopt;
}

std::string clip(std::string message) {
  if (message.size() <= kMaxToolNotificationBytes) return message;
  constexpr std::string_view suffix = "\xE2\x80\xA6 [truncated]";
  // The suffix takes 15 bytes, as the ellipsis alone is three in UTF-8. Reserving them keeps the
  // clipped text within the limit, and truncate_utf8 makes the cut.
  auto kept = base::text::truncate_utf8(message, kMaxToolNotificationBytes - suffix.size());
  std::string out(kept);
  out += suffix;
  return out;
}
}  // namespace

std::optional<LiveUpdate> LiveUpdate::from_update(const Value& update) {
  const auto* kind = string_member(update, "sessionUpdate");
  if (!kind) return std::nullopt;
  if (*kind == "agent_message_chunk") {
    const Value* content = member(update, "content");
    if (!content) return std::nullopt;
    const auto* type = string_member(*content, "type");
    const auto* text = string_member(*content, "text");
    if (type && *type == "text" && text) return LiveUpdate{LiveText{*text}};
    return std::nullopt;
  }
  if (*kind != "tool_call" && *kind != "tool_call_update") return std::nullopt;
  const auto* id = string_member(update, "toolCallId");
  // A usable notification replaces the whole update, so title, status and output in the same
  // message are not passed on. Without a message or an id, the update is handled as an ordinary
  // tool call below.
  if (*kind == "tool_call_update") {
    const Value* meta = member(update, "_meta");
    if (const Value* note = meta ? member(*meta, "toolNotification") : nullptr)
      if (auto message = notification_message(*note); message && id)
        return LiveUpdate{LiveToolNotification{*id, clip(std::move(*message))}};
  }
  if (!id) return std::nullopt;
  LiveToolCall call;
  call.tool_call_id = *id;
  if (const auto* t = string_member(update, "title")) call.title = *t;
  if (const auto* s = string_member(update, "status")) call.status = *s;
  // An explicit null is treated like a missing member, here and for rawOutput.
  if (const Value* in = member(update, "rawInput"); in && !in->is_null()) call.raw_input = *in;
  if (const Value* out = member(update, "rawOutput"); out && !out->is_null()) {
    // Falls back to the text blocks when there is no raw output, skipping other kinds of content.
    // Blocks "a" and "b" become "a\nb".
    call.raw_output = *out;
  } else if (const Value* content = member(update, "content"); content && content->is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& entry : *content) {
      const Value* inner = member(entry, "content");
      if (!inner || !inner->is_object()) continue;
      const auto* type = string_member(*inner, "type");
      const auto* text = string_member(*inner, "text");
      if (!type || *type != "text" || !text) continue;
      if (any) joined += '\n';
      joined += *text;
      any = true;
    }
    // The flag tells empty text from no text: a single empty block sets an empty string, while no
    // text block leaves raw_output unset.
    if (any) call.raw_output = Value(std::move(joined));
  }
  return LiveUpdate{std::move(call)};
}

}  // namespace taluvo::acp
