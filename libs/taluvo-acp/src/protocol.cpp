/*
 * Folds session updates into a SessionAccumulator under limits on update count and bytes. Each
 * update is counted and sized first; only if both limits hold is it sorted by its sessionUpdate
 * tag into joined text, grouped content blocks, tool calls or unmatched tool call changes. Kinds
 * with no branch, such as plans, count as updates but cost no bytes and store nothing.
 */
#include "taluvo/acp/protocol.hpp"

#include <limits>

namespace taluvo::acp {

using base::json::Value;

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const Value* member(const Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

const std::string* text_of(const Value& content) {
  const Value* type = member(content, "type");
  const Value* text = member(content, "text");
  if (type && type->is_string() && *type == "text" && text && text->is_string())
    return &text->get_ref<const std::string&>();
  return nullptr;
}

// Encoding can throw, for instance on a string that is not valid UTF-8. Such a value counts as the
// largest size, which exceeds any lower byte limit.
std::uint64_t encoded_size(const Value& v) {
  try {
    return v.dump().size();
  } catch (...) {
    return kMax;
  }
}

// The tool call record: the update without its tag.
Value record_of(const Value& update) {
  Value r = update;
  r.erase("sessionUpdate");
  return r;
}

std::optional<std::string> message_id(const Value& update) {
  const Value* id = member(update, "messageId");
  if (id && id->is_string()) return id->get<std::string>();
  return std::nullopt;
}

// Only the last group is compared, so an id that returns after another one opens a new group: a,
// a, b, a gives three. Two missing ids compare equal, so consecutive untagged chunks share a
// group.
void add_chunk(std::vector<ChunkGroup>& groups, std::optional<std::string> id, Value block) {
  if (!groups.empty() && groups.back().message_id == id) {
    groups.back().blocks.push_back(std::move(block));
    return;
  }
  groups.push_back(ChunkGroup{std::move(id), {std::move(block)}});
}

// The fields a "tool_call_update" may change on its tool call.
constexpr const char* kUpdatableFields[] = {"title",     "kind",     "status",   "content",
                                            "locations", "rawInput", "rawOutput"};
}  // namespace

std::string update_kind(const Value& update) {
  const Value* tag = member(update, "sessionUpdate");
  return tag && tag->is_string() ? tag->get<std::string>() : std::string();
}

std::uint64_t update_size(const Value& update) {
  auto kind = update_kind(update);
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const Value* content = member(update, "content");
    if (!content) return 0;
    // Text is kept twice, in the joined string and in its content block, and is charged at twice
    // its length. The comparison with kMax / 2 stops the doubling from wrapping.
    if (const auto* text = text_of(*content)) {
      auto n = static_cast<std::uint64_t>(text->size());
      return n > kMax / 2 ? kMax : 2 * n;
    }
    return encoded_size(*content);
  }
  if (kind == "tool_call" || kind == "tool_call_update") return encoded_size(record_of(update));
  if (kind == "available_commands_update") {
    const Value* list = member(update, "availableCommands");
    return list ? encoded_size(*list) : encoded_size(Value::array());
  }
  return 0;
}

std::expected<void, TurnError> SessionAccumulator::observe_borrowed(
    const Value& update, std::chrono::nanoseconds offset) {
  // The count rises before the check, so the refused update is included: with a limit of 10000 the
  // error reports 10001.
  updates += 1;
  if (updates > update_limit)
    return std::unexpected(
        error::accumulation_limit_error(AccumulationLimit::Notifications, update_limit, updates));
  auto size = update_size(update);
  // Saturates at kMax, because a wrapped total would be small and slip under the limit.
  auto total = size > kMax - bytes ? kMax : bytes + size;
  if (total > byte_limit)
    return std::unexpected(
        error::accumulation_limit_error(AccumulationLimit::Bytes, byte_limit, total));
  // Committed only once the limit holds, so a refused update leaves bytes and the stored content
  // as they were.
  bytes = total;

  auto kind = update_kind(update);
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const Value* content = member(update, "content");
    if (!content) return {};
    const auto* text = text_of(*content);
    if (kind == "agent_message_chunk") {
      if (text) {
        // Set once, by the first message text; thought text does not affect it.
        if (!first_text_offset) first_text_offset = offset;
        this->text += *text;
      }
      add_chunk(message_chunks, message_id(update), *content);
    } else {
      if (text) thought_text += *text;
      add_chunk(thought_chunks, message_id(update), *content);
    }
  } else if (kind == "tool_call") {
    tool_calls.push_back(record_of(update));
  } else if (kind == "tool_call_update") {
    const Value* id = member(update, "toolCallId");
    Value* target = nullptr;
    // The first call with this id wins when ids repeat. An update without an id finds no target
    // and is kept among the unmatched ones.
    if (id)
      for (auto& call : tool_calls)
        if (const Value* cid = member(call, "toolCallId"); cid && *cid == *id) {
          target = &call;
          break;
        }
    if (target) {
      // A field present in the update replaces the old value whole, even with null, and an absent
      // one leaves it alone. Other members of the update are not copied.
      for (const char* field : kUpdatableFields)
        if (const Value* v = member(update, field)) (*target)[field] = *v;
    } else {
      unmatched_updates.push_back(record_of(update));
    }
  }
  return {};
}

}  // namespace taluvo::acp
