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

// What a plain shell terminal's signals say.
struct ShellSignalSnapshot {
  DetectedAgentState state = DetectedAgentState::unknown;
  std::optional<std::string> title;

  friend bool operator==(const ShellSignalSnapshot&, const ShellSignalSnapshot&) = default;
};

// "ShellSignalSnapshot { state: idle, title: Some(\"build\") }"
std::string debug_string(const ShellSignalSnapshot& snapshot);

// The state of a shell terminal from window-title changes (OSC 0 / 2), notifications (OSC 777
// notify, OSC 9), progress reports (OSC 9;4) and bells. A title that changes again within 2 s
// of the previous change counts as activity for 2 s. Unsynchronised; one owner.
class ShellSignalDetector {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kTitleBusyWindow{2};

  ShellSignalDetector(std::uint16_t rows, std::uint16_t cols);
  ~ShellSignalDetector();
  ShellSignalDetector(ShellSignalDetector&&) noexcept;
  ShellSignalDetector& operator=(ShellSignalDetector&&) noexcept;

  // Processes the bytes one at a time, then answers advance(now).
  std::optional<ShellSignalSnapshot> feed_bytes(std::string_view bytes, Instant now);
  // Ages the busy deadline; the snapshot when it differs from the last one answered.
  std::optional<ShellSignalSnapshot> advance(Instant now);
  ShellSignalSnapshot snapshot() const;
  void resize(std::uint16_t rows, std::uint16_t cols);

  // Until when a title change keeps the terminal busy, if it does.
  std::optional<Instant> busy_deadline() const noexcept { return busy_until_; }
  bool attention() const noexcept { return attention_; }
  // The owner clears attention when the person types into the terminal.
  void clear_attention() noexcept { attention_ = false; }
  // The emulator was replaced after a fault since this flag was last cleared.
  bool emulator_reset() const noexcept { return emulator_reset_; }
  void clear_emulator_reset() noexcept { emulator_reset_ = false; }

  // "ShellSignalDetector { current: ShellSignalSnapshot { ... }, .. }"
  std::string debug_string() const;

 private:
  void interpret(std::string_view payload, Instant now);
  void replace_emulator();

  std::unique_ptr<Emulator> emulator_;
  std::unique_ptr<OscScanner> scanner_;
  std::uint16_t rows_;
  std::uint16_t cols_;
  std::string last_title_;
  ShellSignalSnapshot last_published_;
  std::optional<Instant> last_title_change_;
  std::optional<Instant> busy_until_;
  std::uint64_t bells_seen_ = 0;
  bool progress_ = false;
  bool attention_ = false;
  bool seen_ = false;
  bool emulator_reset_ = false;
};

}  // namespace taluvo::agent_detect
