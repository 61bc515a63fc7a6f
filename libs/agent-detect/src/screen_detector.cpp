/*
 * Follows the output of one terminal program and derives an agent state from its screen. Incoming
 * bytes go to the OSC scanner for the title and to the emulator for the text; refresh compares
 * both with the copies from last time and sets dirty_ on a change. evaluate_if_due then judges
 * those copies, no sooner than kThrottle after the previous evaluation. A fault while handling
 * input discards the emulator and starts again from a blank screen.
 */
#include "taluvo/agent_detect/screen_detector.hpp"

#include <algorithm>

#include "emulator.hpp"
#include "osc_scanner.hpp"
#include "taluvo/agent_detect/manifest.hpp"
#include "utf8.hpp"

namespace taluvo::agent_detect {

// Zero sizes become 1. The emulator is built from the rows_ and cols_ members, so they must be
// declared before it.
TerminalScreenDetector::TerminalScreenDetector(TerminalProgram program, std::uint16_t rows,
                                               std::uint16_t cols)
    : program_(program),
      rows_(std::max<std::uint16_t>(1, rows)),
      cols_(std::max<std::uint16_t>(1, cols)),
      emulator_(std::make_unique<Emulator>(rows_, cols_, true)),
      scanner_(std::make_unique<OscScanner>()) {}

// Defined here because destroying the owned Emulator and OscScanner needs their complete types.
TerminalScreenDetector::~TerminalScreenDetector() = default;
TerminalScreenDetector::TerminalScreenDetector(TerminalScreenDetector&&) noexcept = default;
TerminalScreenDetector& TerminalScreenDetector::operator=(TerminalScreenDetector&&) noexcept =
    default;

// Returns to the starting state at the current size. last_evaluation_ is kept, so the throttle
// still applies after a fault.
void TerminalScreenDetector::reset_after_fault() {
  emulator_ = std::make_unique<Emulator>(rows_, cols_, true);
  scanner_->reset();
  title_.clear();
  last_contents_.clear();
  last_title_.clear();
  last_rule_.reset();
  recognised_ = false;
  last_state_ = DetectedAgentState::unknown;
  dirty_ = true;  // the blank screen is evaluated next
}

bool TerminalScreenDetector::feed_bytes(std::string_view bytes) {
  const bool failed = run_contained([&] {
    scanner_->feed_all(bytes, [&](std::string_view payload) {
      // Payload "2;abc" sets the title to "abc", and one without a semicolon clears it. If a chunk
      // holds several titles, the last one wins.
      const OscCommand osc = split_osc(payload);
      if (osc.command == "0" || osc.command == "2") {
        title_ = base::text::decode_utf8_lossy(osc.rest.value_or(std::string_view{}));
      }
    });
    emulator_->write(bytes);
  });
  if (failed) {
    reset_after_fault();
    return true;
  }
  refresh();
  return false;
}

bool TerminalScreenDetector::resize(std::uint16_t rows, std::uint16_t cols) {
  rows = std::max<std::uint16_t>(1, rows);
  cols = std::max<std::uint16_t>(1, cols);
  if (rows == rows_ && cols == cols_) return false;
  // Stored before the emulator is resized, so that a reset after a fault builds the new one at the
  // requested size.
  rows_ = rows;
  cols_ = cols;
  if (run_contained([&] { emulator_->resize(rows_, cols_); })) {
    reset_after_fault();
    return true;
  }
  refresh();
  return false;
}

void TerminalScreenDetector::refresh() {
  // The whole text is copied and compared only when some row reads differently: most chunks
  // of a redrawing agent touch rows without changing them.
  if (emulator_->update_text()) {
    std::string text = emulator_->screen_text();
    if (text != last_contents_) {
      last_contents_ = std::move(text);
      dirty_ = true;
    }
  }
  if (title_ != last_title_) {
    last_title_ = title_;
    dirty_ = true;
  }
}

std::optional<DetectedAgentState> TerminalScreenDetector::evaluate_if_due(Instant now) {
  if (!dirty_) return std::nullopt;
  // dirty_ stays set when the call comes too early, so the change is picked up later. A now before
  // the last evaluation also counts as too early.
  if (last_evaluation_ && (now < *last_evaluation_ || now - *last_evaluation_ < kThrottle)) {
    return std::nullopt;
  }
  return evaluate(now);
}

std::optional<TerminalScreenDetector::Instant> TerminalScreenDetector::next_evaluation_at(
    Instant now) const {
  if (!dirty_) return std::nullopt;
  if (!last_evaluation_) return now;
  // The first instant that evaluate_if_due accepts. It may already have passed, which means an
  // evaluation is due at once.
  return *last_evaluation_ + kThrottle;
}

std::optional<DetectedAgentState> TerminalScreenDetector::evaluate(Instant now) {
  dirty_ = false;
  last_evaluation_ = now;
  const ScreenSnapshot snapshot{last_contents_, last_title_, {}};
  Detection detection = detect(program_, snapshot);
  // Must come before detection.rule is moved from, since is_recognised_idle reads it.
  recognised_ = detection.state == DetectedAgentState::idle && !detection.skip_state_update &&
                is_recognised_idle(program_, snapshot, detection);
  last_rule_ = std::move(detection.rule);
  // last_state_ keeps its earlier value here, although last_rule_ and recognised_ have been
  // updated.
  if (detection.skip_state_update) return std::nullopt;
  const DetectedAgentState state = detection.state == DetectedAgentState::idle && !recognised_
                                       ? DetectedAgentState::unknown
                                       : detection.state;
  last_state_ = state;
  return state;
}

}  // namespace taluvo::agent_detect
