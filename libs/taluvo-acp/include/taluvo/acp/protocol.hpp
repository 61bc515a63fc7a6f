#pragma once

// Folding a turn's session updates into one record, bounded in bytes and in updates.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/acp/error.hpp"
#include "taluvo/base/json.hpp"

namespace taluvo::acp {

inline constexpr std::uint64_t kDefaultByteLimit = 16777216;
inline constexpr std::uint64_t kDefaultUpdateLimit = 10000;

struct ChunkGroup {
  std::optional<std::string> message_id;
  std::vector<base::json::Value> blocks;
};

struct SessionAccumulator {
  std::string text;
  std::vector<ChunkGroup> message_chunks;
  std::vector<ChunkGroup> thought_chunks;
  std::string thought_text;
  // Tool call records as the agent sent them ("toolCallId", "title", "kind", "status",
  // "content", "locations", "rawInput", "rawOutput", "_meta"), without the update tag.
  std::vector<base::json::Value> tool_calls;
  std::vector<base::json::Value> unmatched_updates;
  std::optional<std::chrono::nanoseconds> first_text_offset;
  std::uint64_t updates = 0;
  std::uint64_t bytes = 0;
  // Updates replayed by "session/load" before the prompt: counted here only, so resuming a long
  // thread does not use up the turn's update limit.
  std::uint64_t replayed = 0;
  std::uint64_t byte_limit = kDefaultByteLimit;
  std::uint64_t update_limit = kDefaultUpdateLimit;

  static SessionAccumulator with_limits(std::uint64_t byte_limit, std::uint64_t update_limit) {
    SessionAccumulator a;
    a.byte_limit = byte_limit;
    a.update_limit = update_limit;
    return a;
  }

  // `update` is the "update" member of a "session/update" notification.
  std::expected<void, TurnError> observe_borrowed(const base::json::Value& update,
                                                  std::chrono::nanoseconds offset);
  std::uint64_t tool_call_count() const { return tool_calls.size(); }
};

// The accounted size of one update (see observe_borrowed).
std::uint64_t update_size(const base::json::Value& update);

// The "sessionUpdate" tag, or empty.
std::string update_kind(const base::json::Value& update);

}  // namespace taluvo::acp
