/*
 * Names the agent programs and converts between the enum and its lower-case words, once for plain
 * C++ callers and once for the JSON layer.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "taluvo/base/json.hpp"

namespace taluvo::core {

// The agent programs a terminal or harness agent runs.
enum class TerminalProgram : std::uint8_t { ClaudeCode, Codex, Antigravity, Goose, Copilot };
// Indexed by the enum's value, so the order must match TerminalProgram: Goose is 3, and entry 3 is
// "goose".
inline constexpr std::array<std::string_view, 5> TERMINAL_PROGRAM_NAMES = {
    "claude_code", "codex", "antigravity", "goose", "copilot"};

inline std::string_view wire_word(TerminalProgram p) noexcept {
  return TERMINAL_PROGRAM_NAMES[static_cast<std::size_t>(p)];
}
// Exact, case-sensitive match: "codex" gives Codex, while "Codex" or an empty word gives nullopt.
inline std::optional<TerminalProgram> terminal_program_from_word(std::string_view w) noexcept {
  for (std::size_t i = 0; i < TERMINAL_PROGRAM_NAMES.size(); ++i)
    if (TERMINAL_PROGRAM_NAMES[i] == w) return static_cast<TerminalProgram>(i);
  return std::nullopt;
}

}  // namespace taluvo::core

// Repeats the words of TERMINAL_PROGRAM_NAMES; change both together.
template <>
struct taluvo::base::json::Enum<taluvo::core::TerminalProgram> {
  using P = taluvo::core::TerminalProgram;
  static constexpr std::array<std::pair<P, std::string_view>, 5> variants{{
      {P::ClaudeCode, "claude_code"},
      {P::Codex, "codex"},
      {P::Antigravity, "antigravity"},
      {P::Goose, "goose"},
      {P::Copilot, "copilot"},
  }};
};
