#pragma once

// What a turn shows on screen while it runs, derived from one session update.

#include <optional>
#include <string>
#include <variant>

#include "taluvo/base/json.hpp"

namespace taluvo::acp {

struct LiveText {
  std::string text;
};
struct LiveToolNotification {
  std::string tool_call_id;
  std::string message;  // at most 2048 bytes
};
struct LiveToolCall {
  std::string tool_call_id;
  std::optional<std::string> title;
  std::optional<std::string> status;
  std::optional<base::json::Value> raw_input;
  std::optional<base::json::Value> raw_output;
};

struct LiveUpdate {
  std::variant<LiveText, LiveToolNotification, LiveToolCall> value;
  static std::optional<LiveUpdate> from_update(const base::json::Value& update);
};

inline constexpr std::size_t kMaxToolNotificationBytes = 2048;

}  // namespace taluvo::acp
