#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace taluvo::agent_detect {

// What an agent terminal is doing, in this order. The text form (manifests, the wire, logs) is
// the lower-case name.
enum class DetectedAgentState : std::uint8_t { working, blocked, idle, unknown };

inline constexpr std::array<DetectedAgentState, 4> kAllStates = {
    DetectedAgentState::working, DetectedAgentState::blocked, DetectedAgentState::idle,
    DetectedAgentState::unknown};

std::string_view to_string(DetectedAgentState state) noexcept;

// Reads a state name exactly as written ("working", ...). Any other text fails with
// "unknown variant `x`, expected one of `working`, `blocked`, `idle`, `unknown`".
std::expected<DetectedAgentState, std::string> parse_state(std::string_view text);

// The agent program of a terminal, in this order; the engine indexes its manifests by it.
enum class TerminalProgram : std::uint8_t { claude_code, codex, antigravity, goose, copilot };

inline constexpr std::array<TerminalProgram, 5> kAllPrograms = {
    TerminalProgram::claude_code, TerminalProgram::codex, TerminalProgram::antigravity,
    TerminalProgram::goose, TerminalProgram::copilot};

// "claude", "codex", "agy", "goose", "copilot": the name used in messages and labels.
std::string_view short_name(TerminalProgram program) noexcept;

}  // namespace taluvo::agent_detect
