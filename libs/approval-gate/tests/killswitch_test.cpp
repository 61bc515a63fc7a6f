/*
 * Checks what makes the kill switch report a silo as stopped: sentinels on disk, calls to activate
 * and deactivate, and the state file that a new switch reads. The switch polls on a clock that
 * stands still, so a test changes a sentinel and then calls scan() to have it noticed. Calling
 * build() again over the same data directory plays a relaunch: the log, the switch and the gate
 * are replaced while the files stay.
 */
#include "taluvo/approval_gate/killswitch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "gate_fixture.hpp"
#include "taluvo/base/files.hpp"

namespace taluvo::approval_gate::testing {
namespace {

using KillSwitchTest = GateFixture;

TEST_F(KillSwitchTest, SentinelFilesStopAllOrOneSilo) {
  std::filesystem::create_directories(silos / "alpha");
  std::filesystem::create_directories(silos / "beta");
  std::filesystem::create_directories(silos / ".hidden");
  scan();
  EXPECT_FALSE(ks->is_active("alpha"));
  std::ofstream(data / "KILL") << "";
  scan();
  EXPECT_TRUE(ks->is_active("alpha"));
  EXPECT_TRUE(ks->is_active("beta"));
  std::filesystem::remove(data / "KILL");
  scan();
  EXPECT_FALSE(ks->is_active("beta"));

  // What lies at the KILL path does not matter, only that something does. The dangling link is the
  // sharp case: a check that follows links, as std::filesystem::exists does, would find nothing
  // there.
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;  // given the silo's KILL path
    bool stops;
  } cases[] = {
      {"file", [](auto& k) { std::ofstream(k) << ""; }, true},
      {"folder", [](auto& k) { std::filesystem::create_directory(k); }, true},
      {"dangling link", [](auto& k) { std::filesystem::create_symlink("/nonexistent/x", k); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(silos / "alpha" / "KILL");
    scan();
    EXPECT_TRUE(ks->is_active("alpha"));
    EXPECT_FALSE(ks->is_active("beta"));
    // Removes a file, an empty folder or the link itself, so one call undoes each case and the
    // next one starts with alpha running.
    std::filesystem::remove(silos / "alpha" / "KILL");
    scan();
    EXPECT_FALSE(ks->is_active("alpha"));
  }
  // Folders that are no silos are not looked into.
  std::ofstream(silos / ".hidden" / "KILL") << "";
  scan();
  EXPECT_FALSE(ks->is_active(".hidden"));
}

TEST_F(KillSwitchTest, UnlistableSilosFolderKeepsTheLastSentinels) {
  std::filesystem::create_directories(silos / "alpha");
  std::ofstream(silos / "alpha" / "KILL") << "";
  scan();
  ASSERT_TRUE(ks->is_active("alpha"));
  // The folder vanishes as a whole, so nobody has lifted alpha's stop. A scan that took the failed
  // listing for an empty one would lift it.
  std::filesystem::rename(silos, dir.path() / "moved");
  scan();
  EXPECT_TRUE(ks->is_active("alpha"));
}

TEST_F(KillSwitchTest, ApiStopsSurviveARestartUntilLifted) {
  run(ks->activate("api", std::string("alpha")));
  struct stat st {};
  ASSERT_EQ(::stat((data / kKillswitchStateFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The gate goes first because it shares ownership of the switch; resetting ks alone would leave
  // the old switch alive.
  gate.reset();
  ks.reset();
  build();  // a relaunch
  EXPECT_TRUE(ks->is_active("alpha"));
  EXPECT_FALSE(ks->is_active("beta"));
  // No silo means a global stop, which is why beta, never named here, is stopped after the
  // relaunch.
  run(ks->activate("api", std::nullopt));
  build();
  EXPECT_TRUE(ks->is_active("beta"));
  run(ks->deactivate(std::nullopt));
  EXPECT_TRUE(ks->is_active("alpha"));  // the per-silo stop stays
  run(ks->deactivate(std::string("alpha")));
  build();
  EXPECT_FALSE(ks->is_active("alpha"));
}

TEST_F(KillSwitchTest, TheKeptStateIsTheStateTheCallsLeft) {
  // Calls from many requests at once, in no particular order: whichever lands last, the file a
  // relaunch reads says what the running switch says.
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 32; ++i) {
      // Odd calls activate and even ones deactivate, 16 of each.
      calls.push_back(boost::asio::co_spawn(
          rt.executor(), i % 2 ? ks->activate("api", std::nullopt) : ks->deactivate(std::nullopt),
          boost::asio::use_future));
    }
    for (auto& f : calls) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    // Either outcome is right, so the running switch's answer becomes the expected value for both
    // the event log and the reloaded file.
    const bool running = ks->is_active("alpha");
    // The last event recorded is the call that set it.
    auto last_event = log->with_connection([](base::sqlite::Connection& conn) {
      auto st = *conn.prepare("SELECT message FROM killswitch_events ORDER BY id DESC LIMIT 1");
      (void)st.step();
      return st.column_text(0);
    });
    EXPECT_EQ(last_event, running ? "activated via api (global)" : "deactivated via api (global)");
    gate.reset();
    ks.reset();
    build();
    ASSERT_EQ(ks->is_active("alpha"), running);
  }
}

TEST_F(KillSwitchTest, UnreadableKeptStateIsAStop) {
  // Broken syntax, a number where a silo name belongs, and an array in place of the object: being
  // valid JSON is not enough.
  for (const char* content : {"{not json", R"({"global":false,"silos":[1]})", R"([])"}) {
    SCOPED_TRACE(content);
    ks.reset();
    gate.reset();
    ASSERT_TRUE(base::files::write_file_atomic(data / kKillswitchStateFile, content));
    build();
    EXPECT_TRUE(ks->is_active("alpha"));
  }
}

TEST_F(KillSwitchTest, GlobalLiftLeavesSentinelsAndSiloStops) {
  std::ofstream(data / "KILL") << "";
  scan();
  run(ks->activate("api", std::nullopt));
  // The api stop went on and off while the KILL file lay there, so from here the file alone holds
  // alpha, until it is removed and scanned.
  run(ks->deactivate(std::nullopt));
  EXPECT_TRUE(ks->is_active("alpha"));
  std::filesystem::remove(data / "KILL");
  scan();
  EXPECT_FALSE(ks->is_active("alpha"));
}

TEST_F(KillSwitchTest, UnknownSourceIsRecordedButStopsNothing) {
  run(ks->activate("cosmic-ray", std::string("alpha")));
  EXPECT_FALSE(ks->is_active("alpha"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM killswitch_events WHERE message = 'activated via "
                  "cosmic-ray for silo alpha' AND resolved_at_ms IS NULL"),
            1);
  run(ks->activate("signal", std::string("alpha")));
  EXPECT_TRUE(ks->is_active("beta"));  // the signal flag is global
}

TEST_F(KillSwitchTest, SourcesSnapshot) {
  using Snap = std::vector<std::pair<std::string, bool>>;
  // The comparison is exact, so order counts: the three global sources are listed even when off,
  // and per-silo entries follow once there are some.
  EXPECT_EQ(ks->sources_snapshot(),
            (Snap{{"api", false}, {"signal", false}, {"sentinel_global", false}}));
  std::filesystem::create_directories(silos / "beta");
  std::ofstream(silos / "beta" / "KILL") << "";
  scan();
  run(ks->activate("api", std::string("alpha")));
  // The stop for alpha gets an entry of its own and leaves the global api entry false.
  EXPECT_EQ(ks->sources_snapshot(), (Snap{{"api", false},
                                          {"signal", false},
                                          {"sentinel_global", false},
                                          {"api_silo:alpha", true},
                                          {"sentinel_silo:beta", true}}));
}

}  // namespace
}  // namespace taluvo::approval_gate::testing
