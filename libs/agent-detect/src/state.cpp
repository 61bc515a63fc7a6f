/*
 * Converts between the state enum and its lower-case names, and gives each terminal program a
 * short name.
 */
#include "taluvo/agent_detect/state.hpp"

namespace taluvo::agent_detect {

std::string_view to_string(DetectedAgentState state) noexcept {
  switch (state) {
    case DetectedAgentState::working:
      return "working";
    case DetectedAgentState::blocked:
      return "blocked";
    case DetectedAgentState::idle:
      return "idle";
    case DetectedAgentState::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

std::expected<DetectedAgentState, std::string> parse_state(std::string_view text) {
  // Comparing with to_string() keeps parsing and printing in step. The match is exact: "Idle" and
  // an empty text both give the error.
  for (DetectedAgentState s : kAllStates) {
    if (text == to_string(s)) return s;
  }
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `working`, `blocked`, `idle`, `unknown`");
}

std::string_view short_name(TerminalProgram program) noexcept {
  switch (program) {
    case TerminalProgram::claude_code:
      return "claude";
    case TerminalProgram::codex:
      return "codex";
    case TerminalProgram::antigravity:
      return "agy";
    case TerminalProgram::goose:
      return "goose";
    case TerminalProgram::copilot:
      return "copilot";
  }
  // As in to_string(), the fallback for a value that is no enumerator.
  return "unknown";
}

}  // namespace taluvo::agent_detect
