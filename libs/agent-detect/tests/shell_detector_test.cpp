/*
 * Feeds ShellSignalDetector the escape sequences a shell or build tool emits and checks the
 * snapshot of state and title derived from them. Title changes close together mean working,
 * notifications, progress errors and bare bells mean blocked, and running progress means working.
 * feed_bytes and advance return a snapshot when it changed and nothing otherwise; advance is what
 * lets a working state run out as time passes. The caller supplies the time, so the tests step
 * through it by hand.
 */
#include "taluvo/agent_detect/shell_detector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace taluvo::agent_detect {
namespace {

using namespace std::chrono_literals;
using S = DetectedAgentState;
using Instant = ShellSignalDetector::Instant;

const Instant t0 = Instant{} + 1000s;

// Ends the sequence with BEL; cases that need the ST terminator or a broken ending spell out their
// bytes.
std::string osc(std::string_view payload) {
  return "\x1b]" + std::string(payload) + "\x07";
}

TEST(ShellDetector, FreshIsUnknownAndQuiet) {
  ShellSignalDetector d(24, 80);
  EXPECT_EQ(d.snapshot(), (ShellSignalSnapshot{S::unknown, std::nullopt}));
  EXPECT_EQ(d.advance(t0), std::nullopt);
  EXPECT_EQ(d.debug_string(),
            "ShellSignalDetector { current: ShellSignalSnapshot { state: unknown, title: None }, "
            ".. }");
}

TEST(ShellDetector, TitleChangesInQuickSuccessionMeanBusy) {
  ShellSignalDetector d(24, 80);
  // The first title has no predecessor to be close to, so the state becomes idle, not working.
  EXPECT_EQ(d.feed_bytes(osc("0;build"), t0), (ShellSignalSnapshot{S::idle, "build"}));
  EXPECT_EQ(d.feed_bytes(osc("0;test"), t0 + 1500ms), (ShellSignalSnapshot{S::working, "test"}));
  EXPECT_EQ(d.advance(t0 + 3499ms), std::nullopt);
  // Activity lasts two seconds from the latest title change: t0 + 1500ms + 2000ms = t0 + 3500ms,
  // and a millisecond earlier nothing changes.
  EXPECT_EQ(d.advance(t0 + 3500ms), (ShellSignalSnapshot{S::idle, "test"}));
  // The same title again is no change at all.
  EXPECT_EQ(d.feed_bytes(osc("2;test"), t0 + 3600ms), std::nullopt);
  EXPECT_EQ(d.snapshot().state, S::idle);
  // A change long after the last one alone is not activity.
  EXPECT_EQ(d.feed_bytes(osc("2;deploy"), t0 + 10s), (ShellSignalSnapshot{S::idle, "deploy"}));
}

TEST(ShellDetector, TitleSplitAcrossWrites) {
  ShellSignalDetector d(24, 80);
  d.feed_bytes("\x1b]2;lo", t0);
  EXPECT_EQ(d.feed_bytes("ng title\x1b\\", t0), (ShellSignalSnapshot{S::idle, "long title"}));
}

struct SignalCase {
  const char* label;
  std::string bytes;
  S state;
};

TEST(ShellDetector, NotificationsProgressAndBells) {
  // Unknown means the sequence left no signal, which differs from idle: progress 1 followed by 0
  // ends idle, while an ignored progress state never leaves unknown. CAN aborts the OSC, so the
  // following BEL rings as a bell and blocks, whereas a BEL that terminates an OSC does not.
  const SignalCase cases[] = {
      {"osc 9 notification", osc("9;Build finished"), S::blocked},
      {"osc 9 empty", osc("9"), S::blocked},
      {"osc 9 text with semicolon", osc("9;a;b"), S::blocked},
      {"osc 9;4 alone ignored", osc("9;4"), S::unknown},
      {"osc 9;4; ignored", osc("9;4;"), S::unknown},
      {"progress running", osc("9;4;1;50"), S::working},
      {"progress indeterminate", osc("9;4;3"), S::working},
      {"progress error", osc("9;4;2;10"), S::blocked},
      {"progress cleared", osc("9;4;1;50") + osc("9;4;0"), S::idle},
      {"progress paused state ignored", osc("9;4;4;0"), S::unknown},
      {"progress two-character state ignored", osc("9;4;10;5"), S::unknown},
      {"osc 777 notify", "\x1b]777;notify;Done;body\x1b\\", S::blocked},
      {"osc 777 other", osc("777;other;x"), S::unknown},
      {"lone bell", "\x07", S::blocked},
      {"bell ending an osc is no bell", osc("1;icon"), S::unknown},
      {"unknown command", osc("52;c;aGk="), S::unknown},
      {"oversized payload dropped", osc("9;" + std::string(5000, 'x')), S::unknown},
      {"cut by CAN", "\x1b]9;hello\x18\x07", S::blocked},  // the BEL after CAN is a bell
      {"cut by stray ESC", "\x1b]9;hi\x1b[m", S::unknown},
  };
  for (const SignalCase& c : cases) {
    ShellSignalDetector d(24, 80);
    d.feed_bytes(c.bytes, t0);
    EXPECT_EQ(d.snapshot().state, c.state) << c.label;
  }
}

TEST(ShellDetector, AttentionStaysUntilCleared) {
  ShellSignalDetector d(24, 80);
  EXPECT_EQ(d.feed_bytes(osc("9;Build finished"), t0)->state, S::blocked);
  // Attention has no timeout; even an hour later the state stays blocked.
  EXPECT_EQ(d.advance(t0 + 1h), std::nullopt);
  EXPECT_TRUE(d.attention());
  d.clear_attention();
  // The cleared attention shows up as a new snapshot at the next advance.
  EXPECT_EQ(d.advance(t0 + 1h), (ShellSignalSnapshot{S::idle, std::nullopt}));
}

TEST(ShellDetector, HostileStreamsStayBounded) {
  // A size of zero must be accepted both at construction and on resize.
  ShellSignalDetector d(0, 0);
  d.resize(0, 0);
  std::string junk;
  for (int i = 0; i < 100000; ++i) junk += static_cast<char>((i * 131) % 256);
  d.feed_bytes(junk, t0);
  d.feed_bytes("\x1b]0;" + std::string(1 << 20, 't'), t0);  // never terminated
  // Ends the endless title, so the next sequence is parsed on its own.
  d.feed_bytes("\x07", t0);
  d.feed_bytes(osc("2;ok"), t0 + 10s);
  EXPECT_EQ(d.snapshot().title, "ok");
  EXPECT_FALSE(d.emulator_reset());
  EXPECT_EQ(debug_string(ShellSignalSnapshot{S::idle, "a\"b"}),
            "ShellSignalSnapshot { state: idle, title: Some(\"a\\\"b\") }");
}

}  // namespace
}  // namespace taluvo::agent_detect
