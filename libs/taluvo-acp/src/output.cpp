/*
 * Maps stop reasons to and from their text tokens and condenses a finished or failed session into
 * a RunReport. Both factory functions copy text and counts from the accumulator. A finished
 * session adds a stop reason, prompt duration and session id, while a failed one adds the error
 * instead.
 */
#include "taluvo/acp/output.hpp"

#include <limits>

#include "taluvo/base/text.hpp"

namespace taluvo::acp {

std::string_view stop_reason_token(StopReason r) {
  switch (r) {
    case StopReason::EndTurn:
      return "end_turn";
    case StopReason::MaxTokens:
      return "max_tokens";
    case StopReason::MaxTurnRequests:
      return "max_turn_requests";
    case StopReason::Refusal:
      return "refusal";
    case StopReason::Cancelled:
      return "cancelled";
    case StopReason::Other:
      return "other";
  }
  // Reached only for a value that none of the cases names.
  return "other";
}

std::optional<StopReason> parse_stop_reason(std::string_view t) {
  if (t == "end_turn") return StopReason::EndTurn;
  if (t == "max_tokens") return StopReason::MaxTokens;
  if (t == "max_turn_requests") return StopReason::MaxTurnRequests;
  if (t == "refusal") return StopReason::Refusal;
  if (t == "cancelled") return StopReason::Cancelled;
  // The token "other" also ends here, so StopReason::Other does not survive a round trip through
  // text.
  return std::nullopt;
}

std::uint64_t duration_ms(std::chrono::nanoseconds d) {
  // Zero and negative durations give 0, which keeps the unsigned cast from wrapping. Positive ones
  // round down: 2,999,999 ns becomes 2.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

namespace {
void fill_from(RunReport& r, const SessionAccumulator& acc) {
  // Assigned only when message text arrived, so a run without text keeps the field's default.
  if (acc.first_text_offset) r.first_text_latency_ms = duration_ms(*acc.first_text_offset);
  r.text = acc.text;
  r.thought_size = acc.thought_text.size();
  r.updates = acc.updates;
  r.tool_calls = acc.tool_calls.size();
  r.unmatched_tool_call_updates = acc.unmatched_updates.size();
}
}  // namespace

RunReport RunReport::from_session(std::string session_id, const SessionAccumulator& acc,
                                  const SessionOutcome& outcome,
                                  std::chrono::nanoseconds prompt_duration,
                                  std::uint64_t permission_requests) {
  RunReport r;
  fill_from(r, acc);
  r.stop_reason = outcome.stop_reason;
  // Only EndTurn is reinterpreted. Trailing Unicode whitespace is ignored, but the sentence must
  // otherwise close the text; with further words after it the reason stays EndTurn.
  if (outcome.stop_reason == StopReason::EndTurn &&
      base::text::trim_unicode_end(acc.text).ends_with(kMaxActionsSentence))
    r.stop_reason = StopReason::MaxTurnRequests;
  r.prompt_duration_ms = duration_ms(prompt_duration);
  r.session_id = std::move(session_id);
  r.permission_requests = permission_requests;
  return r;
}

RunReport RunReport::from_error(const SessionAccumulator& acc, TurnError error,
                                std::uint64_t permission_requests) {
  RunReport r;
  fill_from(r, acc);
  r.error = RunReportError{std::move(error.message), std::move(error.detail)};
  r.permission_requests = permission_requests;
  return r;
}

std::optional<std::string_view> RunReport::stop_reason_token() const {
  if (!stop_reason) return std::nullopt;
  return acp::stop_reason_token(*stop_reason);
}

}  // namespace taluvo::acp
