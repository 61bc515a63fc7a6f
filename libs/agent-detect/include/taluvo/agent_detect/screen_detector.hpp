#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/agent_detect/state.hpp"

namespace taluvo::agent_detect {

class Emulator;
class OscScanner;

// The live screen of one agent terminal, turned into a detected state with the program's
// manifest. Changes are evaluated at once after a quiet period and at most every 250 ms while
// the screen keeps changing. Time arguments are monotonic readings; the detector reads no
// clock itself. Unsynchronised; one owner.
class TerminalScreenDetector {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kThrottle{250};

  TerminalScreenDetector(TerminalProgram program, std::uint16_t rows, std::uint16_t cols);
  ~TerminalScreenDetector();
  TerminalScreenDetector(TerminalScreenDetector&&) noexcept;
  TerminalScreenDetector& operator=(TerminalScreenDetector&&) noexcept;

  // Feeds terminal output; true when the emulator failed and was reset (the bytes are lost).
  bool feed_bytes(std::string_view bytes);
  // Both raised to at least 1; true when the emulator failed and was reset.
  bool resize(std::uint16_t rows, std::uint16_t cols);

  // evaluate(now) when due, else none.
  std::optional<DetectedAgentState> evaluate_if_due(Instant now);
  // When the next evaluation is due (`now` when it is due at once); none when clean.
  std::optional<Instant> next_evaluation_at(Instant now) const;
  // Evaluates at once; none when the matched rule must not change the published state.
  std::optional<DetectedAgentState> evaluate(Instant now);

  bool dirty() const noexcept { return dirty_; }
  bool recognised() const noexcept { return recognised_; }
  DetectedAgentState last_state() const noexcept { return last_state_; }
  const std::optional<std::string>& last_rule() const noexcept { return last_rule_; }
  const std::string& contents() const noexcept { return last_contents_; }
  const std::string& title() const noexcept { return last_title_; }
  std::uint16_t rows() const noexcept { return rows_; }
  std::uint16_t cols() const noexcept { return cols_; }

 private:
  void refresh();
  void reset_after_fault();

  TerminalProgram program_;
  std::uint16_t rows_;
  std::uint16_t cols_;
  std::unique_ptr<Emulator> emulator_;
  std::unique_ptr<OscScanner> scanner_;
  std::string title_;  // the window title as the OSC scanner last saw it
  std::string last_contents_;
  std::string last_title_;
  std::optional<std::string> last_rule_;
  std::optional<Instant> last_evaluation_;
  bool dirty_ = false;
  bool recognised_ = false;
  DetectedAgentState last_state_ = DetectedAgentState::unknown;
};

}  // namespace taluvo::agent_detect
