/*
 * Holds the outcome of one prompt turn as a flat record, whether the turn ended normally or
 * failed. A turn that produced a SessionOutcome is reported through from_session and one that
 * ended in a TurnError through from_error. Both factories also take the turn's SessionAccumulator,
 * so what was gathered before a failure is still at hand for the report.
 */
#pragma once

// The report of one prompt turn.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/acp/error.hpp"
#include "taluvo/acp/protocol.hpp"
#include "taluvo/base/json.hpp"

namespace taluvo::acp {

enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled, Other };

std::string_view stop_reason_token(StopReason r);
// The five reasons an agent may report; anything else is nullopt.
std::optional<StopReason> parse_stop_reason(std::string_view token);

inline constexpr std::string_view kMaxActionsSentence =
    "I've reached the maximum number of actions I can do without user input. Would you like me "
    "to continue?";

struct SessionOutcome {
  std::string session_id;
  std::vector<base::json::Value> available_commands;
  std::chrono::nanoseconds prompt_duration{0};
  StopReason stop_reason = StopReason::EndTurn;
};

struct RunReportError {
  std::string message;
  std::optional<ProtocolDetail> detail;
};

// An empty optional means the value is not known, which a reader must keep apart from a measured
// zero; the plain counters start at 0 instead.
struct RunReport {
  std::optional<std::uint64_t> first_text_latency_ms;
  std::optional<std::uint64_t> prompt_duration_ms;
  std::string text;
  std::string session_id;
  std::vector<base::json::Value> available_commands;
  std::optional<RunReportError> error;
  std::uint64_t thought_size = 0;
  std::uint64_t updates = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t unmatched_tool_call_updates = 0;
  std::uint64_t permission_requests = 0;
  std::optional<StopReason> stop_reason;

  // The number of permission requests is passed separately because SessionAccumulator keeps no
  // count of them; SinkContext carries that counter beside it.
  static RunReport from_session(std::string session_id, const SessionAccumulator& acc,
                                const SessionOutcome& outcome,
                                std::chrono::nanoseconds prompt_duration,
                                std::uint64_t permission_requests);
  static RunReport from_error(const SessionAccumulator& acc, TurnError error,
                              std::uint64_t permission_requests);
  std::optional<std::string_view> stop_reason_token() const;
};

// Seconds × 1000 plus nanoseconds ÷ 1,000,000, saturating.
std::uint64_t duration_ms(std::chrono::nanoseconds d);

}  // namespace taluvo::acp
