/*
 * Turns the raw output bytes of a shell terminal into a coarse state and a title. Each byte goes
 * first to an emulator, whose bell count is watched, and then to an OSC scanner, whose finished
 * payloads set the flags for attention, progress and title activity. snapshot() reduces the flags
 * to one state by priority, and advance() returns it only when it differs from the last one
 * published. Time comes in as an argument, so a busy period ends only when feed_bytes() or
 * advance() is next called.
 */
#include "taluvo/agent_detect/shell_detector.hpp"

#include <algorithm>

#include "emulator.hpp"
#include "osc_scanner.hpp"
#include "utf8.hpp"

namespace taluvo::agent_detect {
namespace {

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; a line feed goes out as it is.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The first field of `s`: up to the next ';' or the end.
std::string_view first_field(std::string_view s) {
  // Without a ';' find() gives npos and substr() takes the rest: "1;50" gives "1", "notify" gives
  // itself.
  return s.substr(0, s.find(';'));
}

}  // namespace

std::string debug_string(const ShellSignalSnapshot& snapshot) {
  return "ShellSignalSnapshot { state: " + std::string(to_string(snapshot.state)) +
         ", title: " + (snapshot.title ? "Some(" + debug_quoted(*snapshot.title) + ")" : "None") +
         " }";
}

ShellSignalDetector::ShellSignalDetector(std::uint16_t rows, std::uint16_t cols)
    : emulator_(std::make_unique<Emulator>(std::max<std::uint16_t>(1, rows),
                                           std::max<std::uint16_t>(1, cols), false)),
      scanner_(std::make_unique<OscScanner>()),
      rows_(std::max<std::uint16_t>(1, rows)),
      cols_(std::max<std::uint16_t>(1, cols)) {}

ShellSignalDetector::~ShellSignalDetector() = default;
ShellSignalDetector::ShellSignalDetector(ShellSignalDetector&&) noexcept = default;
ShellSignalDetector& ShellSignalDetector::operator=(ShellSignalDetector&&) noexcept = default;

// Runs after a contained failure. The sequence and title timing start again, while the title,
// attention and progress flags stay. A leftover bell count would differ from the new emulator's
// and pass for a bell.
void ShellSignalDetector::replace_emulator() {
  emulator_ = std::make_unique<Emulator>(rows_, cols_, false);
  scanner_->reset();
  bells_seen_ = 0;
  last_title_change_.reset();
  busy_until_.reset();
  emulator_reset_ = true;
}

std::optional<ShellSignalSnapshot> ShellSignalDetector::feed_bytes(std::string_view bytes,
                                                                   Instant now) {
  for (char c : bytes) {
    // A byte that fails here never reaches the scanner; reading goes on with the next byte.
    if (run_contained([&] { emulator_->write_byte(c); })) {
      replace_emulator();
      continue;
    }
    if (scanner_->feed(static_cast<unsigned char>(c))) interpret(scanner_->payload(), now);
    if (emulator_->bells() != bells_seen_) {
      attention_ = true;
      seen_ = true;
      bells_seen_ = emulator_->bells();
    }
  }
  return advance(now);
}

void ShellSignalDetector::interpret(std::string_view payload, Instant now) {
  const OscCommand osc = split_osc(payload);
  if (osc.command == "0" || osc.command == "2") {
    std::string title = base::text::decode_utf8_lossy(osc.rest.value_or(std::string_view{}));
    // A repeated title is no change: it neither starts nor prolongs a busy period.
    if (title == last_title_) {
      seen_ = true;
      return;
    }
    // A second change within the window (or a clock reading before the last change) means the
    // shell is running something that keeps retitling the terminal.
    if (last_title_change_ && now <= *last_title_change_ + kTitleBusyWindow) {
      busy_until_ = now + kTitleBusyWindow;
    }
    last_title_ = std::move(title);
    last_title_change_ = now;
    seen_ = true;
  } else if (osc.command == "777") {
    if (osc.rest && first_field(*osc.rest) == "notify") {
      attention_ = true;
      seen_ = true;
    }
  } else if (osc.command == "9") {
    if (!osc.rest || osc.rest->empty()) {
      attention_ = seen_ = true;
      return;
    }
    const std::string_view rest = *osc.rest;
    const std::size_t semi = rest.find(';');
    if (semi == std::string_view::npos) {
      // A lone "4" is a progress report without its fields, so it is ignored; other text is a
      // notification.
      if (rest != "4") attention_ = seen_ = true;
      return;
    }
    if (rest.substr(0, semi) != "4") {
      attention_ = seen_ = true;  // a notification whose text holds ';'
      return;
    }
    const std::string_view report = rest.substr(semi + 1);
    if (report.empty()) return;
    const std::string_view state = first_field(report);
    // "4;1;50" leaves the state "1" and sets progress; "4;10" has a two-character state and is
    // ignored.
    if (state.size() != 1) return;
    switch (state[0]) {
      case '0':
        progress_ = false;
        seen_ = true;
        break;
      case '1':
      case '3':
        progress_ = true;
        seen_ = true;
        break;
      case '2':
        attention_ = true;
        seen_ = true;
        break;
      default:
        break;
    }
  }
}

ShellSignalSnapshot ShellSignalDetector::snapshot() const {
  ShellSignalSnapshot s;
  if (attention_) {
    s.state = DetectedAgentState::blocked;
  } else if (progress_ || busy_until_) {
    // Only the presence of busy_until_ counts here, so advance() must expire it before calling
    // snapshot().
    s.state = DetectedAgentState::working;
  } else if (seen_) {
    s.state = DetectedAgentState::idle;
  }
  if (!last_title_.empty()) s.title = last_title_;
  return s;
}

std::optional<ShellSignalSnapshot> ShellSignalDetector::advance(Instant now) {
  // The end is exclusive: a reading equal to busy_until_ already ends the period.
  if (busy_until_ && now >= *busy_until_) busy_until_.reset();
  ShellSignalSnapshot current = snapshot();
  if (current == last_published_) return std::nullopt;
  last_published_ = current;
  return current;
}

void ShellSignalDetector::resize(std::uint16_t rows, std::uint16_t cols) {
  rows_ = std::max<std::uint16_t>(1, rows);
  cols_ = std::max<std::uint16_t>(1, cols);
  // The sizes are stored first, so a replacement emulator is built with the new ones.
  if (run_contained([&] { emulator_->resize(rows_, cols_); })) replace_emulator();
}

std::string ShellSignalDetector::debug_string() const {
  return "ShellSignalDetector { current: " + agent_detect::debug_string(last_published_) + ", .. }";
}

}  // namespace taluvo::agent_detect
