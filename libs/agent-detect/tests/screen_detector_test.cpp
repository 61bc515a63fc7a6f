/*
 * Drives TerminalScreenDetector with raw terminal bytes and checks the screen text, title, dirty
 * flag and published state that result. Feeding bytes updates the emulated screen and marks the
 * detector dirty when visible text or the title changes; an evaluation then matches the screen
 * against rules, clears the flag and may yield a state. Time is passed in by the caller, so the
 * throttling tests need no sleeping. Later tests feed malformed, split and oversized output, for
 * which feed_bytes must keep returning false, meaning that no reset is needed.
 */
#include "taluvo/agent_detect/screen_detector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "taluvo/agent_detect/emulator_guard.hpp"

namespace taluvo::agent_detect {
namespace {

using namespace std::chrono_literals;
using S = DetectedAgentState;
using Instant = TerminalScreenDetector::Instant;

// Lies well past the clock's zero point so that a test can also step back to t0 - 1s.
const Instant t0 = Instant{} + 1000s;

// Terminal output for the given lines: libvterm needs CR LF to start a new line at column 0.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The smallest screen that the live_prompt_box rule recognises as idle here: a prompt line between
// two rules, with a hint below.
const std::string kPromptBox = crlf("welcome\n────────────\n❯ \n────────────\n  ? for shortcuts");

TEST(ScreenDetector, FreshDetectorIsClean) {
  TerminalScreenDetector d(TerminalProgram::claude_code, 24, 80);
  EXPECT_FALSE(d.dirty());
  // With nothing dirty there is no next evaluation time, so a caller has no timer to set.
  EXPECT_EQ(d.next_evaluation_at(t0), std::nullopt);
  EXPECT_EQ(d.evaluate_if_due(t0), std::nullopt);
}

TEST(ScreenDetector, ScreenTextOneLinePerRow) {
  TerminalScreenDetector d(TerminalProgram::claude_code, 5, 20);
  // Trailing blanks of a row and empty rows at the end are left out of the contents, while the two
  // blanks between a and b stay.
  d.feed_bytes(crlf("a  b   \nwide 中文 x\n\n"));
  EXPECT_EQ(d.contents(), "a  b\nwide 中文 x");
  // An ANSI colour change and a cursor move alter nothing visible.
  d.evaluate(t0);
  // The evaluation just before cleared the dirty flag; without it this check could not tell old
  // changes from new ones.
  d.feed_bytes("\x1b[31m\x1b[3;5H\x1b[0m");
  EXPECT_FALSE(d.dirty());
  // Redrawing the same text is no change either.
  d.feed_bytes("\x1b[1;1Ha  b");
  EXPECT_FALSE(d.dirty());
  // One differing cell is enough to make the screen dirty again.
  d.feed_bytes("\x1b[1;1Hz");
  EXPECT_TRUE(d.dirty());
  EXPECT_EQ(d.contents(), "z  b\nwide 中文 x");
}

// Writes that end on a known screen: each write is fed as one chunk, none may make the
// detector ask for a reset, and the screen must read `screen` at the end.
struct ScreenCase {
  const char* name;
  std::uint16_t rows, cols;
  std::vector<std::string> writes;
  std::string screen;
};

// Every case gets a new detector, so no cursor position, mode or scroll region leaks from one case
// into the next.
void expect_screens(std::span<const ScreenCase> cases) {
  for (const auto& c : cases) {
    TerminalScreenDetector d(TerminalProgram::claude_code, c.rows, c.cols);
    for (const auto& w : c.writes) EXPECT_FALSE(d.feed_bytes(w)) << c.name;
    EXPECT_EQ(d.contents(), c.screen) << c.name;
  }
}

// The detector reads the screen after every chunk, so rows kept from an earlier reading have to
// follow what the later chunks did to them.
TEST(ScreenDetector, ScreenTextFollowsMovedAndErasedRows) {
  using Case = ScreenCase;
  // In the scrolling case three rows are full, so the fourth line pushes 1 off and leaves 2, 3, 4;
  // x then overwrites the 2, giving "x\n3\n4". In the region case only rows 2 and 3 scroll: b
  // drops out, c moves up, row 3 becomes blank and d stays put, giving "a\nc\n\nd".
  const Case cases[] = {
      {"erased cells inside a row read as blanks", 3, 20, {"a\x1b[5Gb"}, "a   b"},
      {"blanks at the end of a row are dropped", 3, 20, {"ab   ", "\x1b[10G\x1b[K"}, "ab"},
      {"the column behind a wide character reads as nothing", 3, 20, {"中", "x"}, "中x"},
      {"scrolling moves every row", 3, 20, {"1\r\n2\r\n3", "\r\n4", "\x1b[1;1Hx"}, "x\n3\n4"},
      {"an inserted line pushes the rows below it down",
       3,
       20,
       {"a\r\nb\r\nc", "\x1b[2;1H\x1b[L"},
       "a\n\nb"},
      {"a deleted line pulls the rows below it up",
       3,
       20,
       {"a\r\nb\r\nc", "\x1b[1;1H\x1b[M"},
       "b\nc"},
      {"a scroll region moves only its rows",
       4,
       20,
       {"a\r\nb\r\nc\r\nd", "\x1b[2;3r\x1b[3;1H\n\x1b[r"},
       "a\nc\n\nd"},
      {"erasing the screen empties every row", 3, 20, {"a\r\nb", "\x1b[2J"}, ""},
      {"line drawing characters", 3, 20, {"\x1b(0qqq\x1b(B-"}, "───-"},
  };
  expect_screens(cases);
}

TEST(ScreenDetector, TitleFromSplitSequencesMakesDirty) {
  TerminalScreenDetector d(TerminalProgram::claude_code, 24, 80);
  // The sequence breaks off inside the title, so the parser has to keep the first part until the
  // BEL arrives with the next chunk.
  d.feed_bytes("\x1b]2;⠋ Wor");
  d.feed_bytes("king\x07");
  EXPECT_TRUE(d.dirty());
  EXPECT_EQ(d.title(), "⠋ Working");
  EXPECT_EQ(d.evaluate(t0), S::working);
  EXPECT_EQ(d.last_rule(), "osc_title_working");
  // Invalid UTF-8 in a title is replaced, not passed on.
  d.feed_bytes("\x1b]0;bad \xff\xfe\x07");
  // Each of the two invalid bytes becomes its own U+FFFD.
  EXPECT_EQ(d.title(), "bad \uFFFD\uFFFD");
}

TEST(ScreenDetector, ThrottlesEvaluationsTo250ms) {
  TerminalScreenDetector d(TerminalProgram::claude_code, 24, 80);
  d.feed_bytes("one");
  // No evaluation has happened yet, so the first one is due immediately.
  EXPECT_EQ(d.next_evaluation_at(t0), t0);
  EXPECT_TRUE(d.evaluate_if_due(t0).has_value());
  EXPECT_FALSE(d.dirty());

  d.feed_bytes(" two");
  EXPECT_EQ(d.evaluate_if_due(t0 + 100ms), std::nullopt);
  // The due time counts from the last evaluation at t0, not from the moment asked about: t0 +
  // 250ms, although now is t0 + 100ms. One millisecond earlier still yields nothing.
  EXPECT_EQ(d.next_evaluation_at(t0 + 100ms), t0 + 250ms);
  EXPECT_EQ(d.evaluate_if_due(t0 + 249ms), std::nullopt);
  EXPECT_TRUE(d.evaluate_if_due(t0 + 250ms).has_value());
  // A clock reading before the last evaluation waits too.
  d.feed_bytes(" three");
  EXPECT_EQ(d.evaluate_if_due(t0 - 1s), std::nullopt);
  // A refused evaluation must leave the flag set, or the change would never be evaluated.
  EXPECT_TRUE(d.dirty());
}

TEST(ScreenDetector, IdleOnlyWhenRecognised) {
  TerminalScreenDetector d(TerminalProgram::claude_code, 24, 80);
  d.feed_bytes(kPromptBox);
  // Calls evaluate directly, which does not go through the due check.
  EXPECT_EQ(d.evaluate(t0), S::idle);
  EXPECT_TRUE(d.recognised());
  EXPECT_EQ(d.last_rule(), "live_prompt_box");

  // Nothing matches: the manifest says idle, claude's own check refuses it.
  TerminalScreenDetector plain(TerminalProgram::claude_code, 24, 80);
  plain.feed_bytes("just some output");
  EXPECT_EQ(plain.evaluate(t0), S::unknown);
  EXPECT_FALSE(plain.recognised());
  EXPECT_EQ(plain.last_rule(), std::nullopt);
}

TEST(ScreenDetector, SkipRuleKeepsPublishedState) {
  TerminalScreenDetector d(TerminalProgram::claude_code, 24, 80);
  d.feed_bytes(crlf("Bash command\nDo you want to proceed?\n❯ 1. Yes\n"));
  EXPECT_EQ(d.evaluate(t0), S::blocked);
  // Clears the screen and homes the cursor first, so that the earlier question cannot match again.
  d.feed_bytes("\x1b[2J\x1b[H" + crlf("Showing detailed transcript · ctrl+o to toggle"));
  // A skip rule publishes nothing, yet it counts as an evaluation: the dirty flag is cleared and
  // last_rule names the rule, while last_state stays at the blocked result from before.
  EXPECT_EQ(d.evaluate(t0 + 1s), std::nullopt);
  EXPECT_FALSE(d.dirty());
  EXPECT_EQ(d.last_rule(), "transcript_viewer");
  EXPECT_EQ(d.last_state(), S::blocked);
}

TEST(ScreenDetector, Resize) {
  TerminalScreenDetector d(TerminalProgram::codex, 24, 80);
  // Resizing to the present size is no change and must not trigger an evaluation.
  EXPECT_FALSE(d.resize(24, 80));
  EXPECT_FALSE(d.dirty());
  d.feed_bytes("abc");
  d.evaluate(t0);
  // Zero rows and columns are raised to one each, so the screen is never empty in size.
  EXPECT_FALSE(d.resize(0, 0));
  EXPECT_EQ(d.rows(), 1);
  EXPECT_EQ(d.cols(), 1);
  EXPECT_TRUE(d.dirty());  // the screen now shows less
  EXPECT_FALSE(d.resize(30, 100));
  d.feed_bytes("abc");
  // Mode 1049 switches to the alternate screen, whose text replaces the primary text in contents
  // until the mode is reset.
  d.feed_bytes("\x1b[?1049h\x1b[H" + crlf("alt\nscreen"));
  EXPECT_EQ(d.contents(), "alt\nscreen");
  d.feed_bytes("\x1b[?1049l");
  // Searches for the text instead of comparing the whole screen, since what the shrink to one cell
  // left behind is not pinned here.
  EXPECT_NE(d.contents().find("abc"), std::string::npos);
}

TEST(ScreenDetector, GooseIsAlwaysUnknown) {
  TerminalScreenDetector d(TerminalProgram::goose, 24, 80);
  // Even output that resembles a prompt gives no idle state for this program.
  d.feed_bytes("> ");
  EXPECT_EQ(d.evaluate(t0), S::unknown);
}

TEST(ScreenDetector, UtfSequenceSplitAcrossFeeds) {
  TerminalScreenDetector d(TerminalProgram::claude_code, 24, 80);
  const std::string text = "a❯b中é";
  // Feeds single bytes, so each multi-byte character arrives in two or three pieces and must not
  // turn into replacement characters.
  for (char c : text) d.feed_bytes(std::string(1, c));
  EXPECT_EQ(d.contents(), text);
  d.feed_bytes("\r\nx\xe2\x9d");
  d.feed_bytes("\xaf");
  EXPECT_EQ(d.contents(), text + "\nx❯");
}

// Output that crashed, hung or garbled the emulator, written in the pieces it arrived in.
TEST(ScreenDetector, OutputTheEmulatorAloneDoesNotSurvive) {
  using Case = ScreenCase;
  // A huge repeat count stops at the margin: x on ten columns becomes ten x, not a billion. A wide
  // character that cannot fit on one column is shown as "?". When b interrupts an unfinished UTF-8
  // sequence, the cut bytes become one U+FFFD and b itself is kept.
  const Case cases[] = {
      {"seventeen parameters", 24, 80, {"\x1b[;;;;;;;;;;;;;;;;Hok"}, "ok"},
      {"SGR with several 24-bit colours",
       24,
       80,
       {"\x1b[38;2;1;2;3;48;2;4;5;6;38;2;7;8;9;1;2mtext"},
       "text"},
      {"sub-parameters count too", 24, 80, {"\x1b[4:3:3:3:3:3:3:3:3:3:3:3:3:3:3:3:3mtext"}, "text"},
      {"repeat before anything was printed", 24, 80, {"\x1b[b", "ok"}, "ok"},
      {"repeat hidden behind an intermediate", 24, 80, {"\x1b&[;bok"}, ";bok"},
      {"repeat with a huge count", 24, 10, {"x\x1b[999999999b"}, "xxxxxxxxxx"},
      {"wide character on one column", 3, 1, {"中a"}, "?\na"},
      {"UTF-8 sequence cut between writes", 24, 80, {"a\xe2\x9d", "\xaf", "b"}, "a❯b"},
      {"broken UTF-8 keeps the next character",
       24,
       80,
       {"a\xe2\x9d", "b"},
       "a\xef\xbf\xbd"
       "b"},
      {"combining mark in the next write at the margin", 2, 2, {"da", "\xd6\xac"}, "da"},
      {"line drawing after a wide character", 24, 80, {"\x1b(0中", "qq"}, "中──"},
      {"SOS string is not text", 24, 80, {"\x1bXhid", "den\x1b\\shown"}, "shown"},
  };
  expect_screens(cases);
}

TEST(ScreenDetector, ResizeBelowTheScrollRegionOrInsideAString) {
  TerminalScreenDetector d(TerminalProgram::claude_code, 12, 11);
  // Starts the scroll region at row 3, which no longer exists once the screen shrinks to one row.
  d.feed_bytes("\x1b[3r");
  EXPECT_FALSE(d.resize(1, 1));
  EXPECT_FALSE(d.feed_bytes("o\r\nl"));
  EXPECT_EQ(d.contents(), "l");
  d.resize(5, 5);
  // The explicit length of 5 keeps the NUL in the string; built from the literal alone, it would
  // end before it.
  d.feed_bytes(std::string("\x1b]0;\0", 5));
  EXPECT_FALSE(d.resize(1, 1));
  // The title string is still open across the resize, so these bytes belong to it up to the BEL,
  // and only z reaches the screen.
  EXPECT_FALSE(d.feed_bytes("\xe7\x9d\xaf\x07z"));
  EXPECT_EQ(d.contents(), "z");
}

TEST(ScreenDetector, HostileStreams) {
  TerminalScreenDetector d(TerminalProgram::claude_code, 24, 80);
  // Works out to 24 × 1921 = 46104 bytes; the added 1 leaves room for a line break per row.
  const std::size_t bound = 24 * (80 * 4 * 6 + 1);  // cells × combining chars × UTF-8 bytes
  std::string junk;
  // 7919 is odd, so every run of 256 steps produces each byte value once, and the largest product,
  // about 1.58 billion, still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) junk += static_cast<char>((i * 7919) % 256);
  const std::string streams[] = {
      junk,
      "\x1b]0;" + std::string(3 << 20, 'x'),  // endless OSC
      std::string(3 << 20, 'y'),              // one huge write
      [] {
        std::string s;
        for (int i = 0; i < 4000; ++i) {
          s += "\x1b[999999999;999999999H\x1b[99999@\x1b#8\x1b[?1049h\x1b[c\x1b[6n\x1bP";
          s += "\x1b[" + std::string(300, '1') + "m\x1b[?1049l\x07\x1b[3J";
        }
        return s;
      }(),
      std::string(1 << 20, '\xe2'),  // lead bytes without continuation
  };
  // One detector takes all the streams in turn, so each also starts from whatever parser state the
  // previous one left.
  for (const std::string& s : streams) {
    EXPECT_FALSE(d.feed_bytes(s));
    EXPECT_LE(d.contents().size(), bound);
    EXPECT_LE(d.title().size(), 4096u * 3);
    d.evaluate(t0);
  }
  // The endless OSC was dropped; a later title still gets through.
  d.feed_bytes("\x07\x1b]2;⠋ back\x1b\\");
  EXPECT_EQ(d.title(), "⠋ back");
  // The guard's marker must be cleared again once the calls have returned.
  EXPECT_FALSE(in_contained_emulator_call());
}

}  // namespace
}  // namespace taluvo::agent_detect
