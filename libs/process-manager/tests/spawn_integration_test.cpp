/*
 * Runs real child processes and checks how they are spawned, watched and restarted. The path is
 * the same throughout: spawn from a recipe, save a row with pid and birth time, hand the output
 * pipes to log capture, then start the exit monitor. The row is the state shared with whoever
 * stops or replaces the agent: once it is withdrawn, a crash brings no restart. At most three
 * restarts are granted within 300 seconds. The monitor works on the runtime's threads, so the
 * tests poll rows, monitored pids and files written by the children.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "taluvo/base/async.hpp"
#include "taluvo/base/proc.hpp"
#include "taluvo/base/thread_channel.hpp"
#include "taluvo/process_manager/log_capture.hpp"
#include "taluvo/process_manager/process_identity.hpp"
#include "taluvo/process_manager/spawn.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace pm = taluvo::process_manager;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kFakes =
    fs::path(taluvo::testing::source_dir()) / "tests" / "fakes" / "process-manager";

struct TempDir : taluvo::testing::TempDir {
  TempDir() : taluvo::testing::TempDir("pm-spawn") {}
};

pm::SessionLaunchConfig config_for(const fs::path& program, std::vector<std::string> args,
                                   const fs::path& cwd, std::string silo = "alpha") {
  pm::SessionLaunchConfig c;
  c.binary_path = program;
  c.args = std::move(args);
  // The child gets this list and nothing from the test's own environment, so PATH has to be given
  // for a script to find its tools.
  c.env_vars = {{"PATH", "/usr/bin:/bin"}};
  c.silo_path = cwd;
  c.port = 4100;
  c.silo_id = std::move(silo);
  return c;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `pred` for up to a generous bound; the bound only guards against a hang.
template <class F>
bool eventually(F pred, std::chrono::seconds bound = 30s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // Asks once more after the deadline, because the condition may have come true during the last
  // sleep.
  return pred();
}

}  // namespace

TEST(SanitizedExitStatus, Forms) {
  struct Case {
    int raw;
    const char* text;
    int code;
  };
  // These are raw wait statuses. The exit code sits in the second byte, so 256 is 1 << 8 and means
  // exit code 1; a signal sits in the low seven bits, so 9 is SIGKILL, reported as code -1. 0x7f
  // is neither an exit nor a death by signal.
  const Case cases[] = {{0, "exit code 0", 0},
                        {256, "exit code 1", 1},
                        {9, "signal 9", -1},
                        {0x7f, "exit status unavailable", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(pm::sanitized_exit_status(c.raw), c.text);
    if (c.raw != 0x7f) {
      EXPECT_EQ(pm::monitor_exit_code(c.raw), c.code);
    }
  }
}

TEST(RestartTracker, ThreeWithinTheWindowThenRefused) {
  pm::RestartTracker t;
  const auto t0 = std::chrono::steady_clock::time_point{} + 10000s;
  EXPECT_TRUE(pm::can_restart(t, t0));
  EXPECT_TRUE(pm::can_restart(t, t0 + 10s));
  EXPECT_TRUE(pm::can_restart(t, t0 + 20s));
  EXPECT_FALSE(pm::can_restart(t, t0 + 30s));
  EXPECT_EQ(pm::restart_count(t, t0 + 30s), 3u);
  // The first grant ages out at exactly the window length.
  EXPECT_EQ(pm::restart_count(t, t0 + 300s), 2u);
  EXPECT_TRUE(pm::can_restart(t, t0 + 300s));
  // The grants at 10, 20 and 300 seconds are now 291, 281 and 1 seconds old. All three are inside
  // the window, so the budget is used up again. The refusal at 30 seconds took no slot, or the
  // count there would have been 4.
  EXPECT_FALSE(pm::can_restart(t, t0 + 301s));
}

TEST(RestartTracker, TheWindowIsMeasuredOnTheTrackersClock) {
  auto clock = std::make_shared<taluvo::base::time::ManualClock>();
  pm::RestartTracker t;
  t.clock = clock;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pm::can_restart(t)) << i;
  EXPECT_FALSE(pm::can_restart(t));
  // The manual clock moves only when told to, so the window passes without waiting. One second
  // more than 300 puts the three grants outside it.
  clock->advance(301s);
  EXPECT_EQ(pm::restart_count(t), 0u);
  EXPECT_TRUE(pm::can_restart(t));
}

TEST(RestartTracker, CrashesFarApartAreRestartedWithoutLimit) {
  pm::RestartTracker t;
  auto now = std::chrono::steady_clock::time_point{} + 10000s;
  // Each step is longer than the window, so the previous grant has aged out by the next call and
  // the count never builds up.
  for (int i = 0; i < 20; ++i, now += 301s) EXPECT_TRUE(pm::can_restart(t, now)) << i;
}

TEST(SpawnFromConfig, ChildGetsExactlyItsRecipe) {
  TempDir t;
  auto report = t.path() / "report.txt";
  auto cfg = config_for(kFakes / "report_env.sh", {report.string()}, t.path());
  cfg.env_vars.push_back({"DUP", "first"});
  cfg.env_vars.push_back({"ONLY", "x y"});
  // The repeated name comes after another variable, so the later value must win even when the two
  // entries aren't adjacent.
  cfg.env_vars.push_back({"DUP", "second"});
  ::setenv("PM_TEST_PARENT_ONLY", "leak", 1);
  auto spawned = pm::spawn_from_config(cfg);
  ASSERT_TRUE(spawned) << spawned.error().to_string();
  EXPECT_NE(spawned->birth_time, 0u);
  EXPECT_TRUE(pm::verify_process(spawned->pid, spawned->birth_time));
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
  const auto text = slurp(report);
  EXPECT_NE(text.find("cwd=" + t.path().string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("env:DUP=second\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("env:DUP=first"), std::string::npos) << text;
  EXPECT_NE(text.find("env:ONLY=x y\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("PM_TEST_PARENT_ONLY"), std::string::npos) << text;

  auto stat = taluvo::base::proc::read_stat(static_cast<pid_t>(spawned->pid));
  ASSERT_TRUE(stat);
  // The child leads a session and process group of its own, both numbered by its pid. The monitor
  // tests depend on this when they send a signal to -pid to reach the agent together with its
  // children.
  EXPECT_EQ(stat->session, static_cast<pid_t>(spawned->pid));
  EXPECT_EQ(stat->pgrp, static_cast<pid_t>(spawned->pid));
  const auto limits = slurp("/proc/" + std::to_string(spawned->pid) + "/limits");
  std::istringstream lines(limits);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("Max open files")) {
      // "Max open files" is 14 characters long, so what remains is the soft limit, the hard limit
      // and the unit.
      std::istringstream f(line.substr(14));
      std::string soft, hard;
      f >> soft >> hard;
      EXPECT_EQ(soft, "4096");
      EXPECT_EQ(hard, "4096");
      found = true;
    }
  }
  // Without this the loop would pass in silence if the limits file had no such line.
  EXPECT_TRUE(found);
  (void)spawned->child->terminate(taluvo::base::process::KillMode::Kill);
}

TEST(SpawnFromConfig, MissingProgramFails) {
  TempDir t;
  auto r = pm::spawn_from_config(config_for(t.path() / "no-such-agent", {}, t.path()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("failed to spawn process: "))
      << r.error().to_string();
}

TEST(SpawnFromConfig, ChildThatExitsAtOnceIsNotTracked) {
  TempDir t;
  auto r = pm::spawn_from_config(config_for(kFakes / "exit_with.sh", {"3"}, t.path()));
  ASSERT_FALSE(r);
  // spawn_from_config notices the early death itself and returns an error with the exit code, so
  // the caller has no process to save or watch.
  EXPECT_EQ(r.error().to_string(),
            "spawned child exited before process tracking was established (exit code 3)");
}

namespace {

struct MonitorFixture : ::testing::Test {
  void SetUp() override { rt.start(); }
  void TearDown() override {
    // Stops the runtime and waits for its threads before the fixture's members go, since a monitor
    // could otherwise still be using the database in a directory being deleted.
    rt.stop();
    rt.join();
  }

  // Spawns and records the recipe as a start would, then hands it to the monitor.
  pm::SpawnedProcess start(const pm::SessionLaunchConfig& cfg, pm::PauseNotifier notifier = {},
                           std::optional<taluvo::core::TelemetryWriter> telemetry = {}) {
    auto spawned = pm::spawn_from_config(cfg);
    // EXPECT rather than ASSERT: the latter returns without a value, which doesn't compile in a
    // function with a result.
    EXPECT_TRUE(spawned) << spawned.error().to_string();
    auto conn = pm::open_process_db(db);
    EXPECT_TRUE(conn);
    pm::ProcessRecord rec{cfg.silo_id,
                          spawned->pid,
                          spawned->birth_time,
                          pm::boot_time_secs(),
                          cfg.port,
                          cfg,
                          std::chrono::system_clock::now()};
    // The row has to be saved before the monitor starts. A missing row is taken as a stop, so a
    // child that crashed early would not be restarted.
    EXPECT_TRUE(pm::save_process_record(*conn, rec));
    pm::start_log_capture(rt.executor(), cfg.silo_id, spawned->child->take_stdout(),
                          spawned->child->take_stderr(), pm::silo_log_dir(db, cfg.silo_id));
    pm::ExitMonitorArgs args;
    args.silo_id = cfg.silo_id;
    args.stdin_pipe = spawned->child->take_stdin();
    args.process = *spawned;
    args.config = cfg;
    args.db_path = db;
    args.pause_notifier = std::move(notifier);
    args.telemetry = std::move(telemetry);
    pm::start_exit_monitor(rt.executor(), std::move(args));
    return *spawned;
  }

  std::vector<pm::ProcessRecord> rows() {
    auto conn = pm::open_process_db(db);
    auto r = pm::load_process_records(*conn);
    return r ? *r : std::vector<pm::ProcessRecord>{};
  }

  TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in the order of
  // declaration.
  fs::path db = dir.path() / "data" / "processes.db";
  taluvo::base::Runtime rt{2};
};

}  // namespace

TEST_F(MonitorFixture, CleanExitRemovesTheRowAndIsNotRestarted) {
  // The half second keeps the child alive through start(); a child that exits at once would be
  // refused by spawn_from_config.
  auto cfg = config_for(kFakes / "exit_with.sh", {"0", "0.5"}, dir.path());
  auto p = start(cfg);
  EXPECT_TRUE(pm::is_process_monitored("alpha", p.pid));
  ASSERT_TRUE(eventually([&] { return !pm::is_process_monitored("alpha", p.pid); }));
  EXPECT_TRUE(rows().empty());
}

TEST_F(MonitorFixture, WithdrawnRowMeansNoRestart) {
  auto counter = dir.path() / "starts.txt";
  auto crash = dir.path() / "crash-now";  // the agent crashes once the row is gone
  auto cfg = config_for(kFakes / "count_and_crash.sh", {counter.string(), "0", crash.string()},
                        dir.path());
  auto p = start(cfg);
  {
    auto conn = pm::open_process_db(db);
    ASSERT_TRUE(pm::remove_process_record_for_pid(*conn, "alpha", p.pid));
  }
  // Creating this file lets the agent crash. It must come after the row is removed: in the other
  // order the monitor could still find the row and restart the agent, and the test would depend on
  // timing.
  std::ofstream{crash};
  ASSERT_TRUE(eventually([&] { return !pm::is_process_monitored("alpha", p.pid); }));
  // Leaves time for an unwanted restart to show itself, which would add a second "start" to the
  // file.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(slurp(counter), "start\n");
  EXPECT_TRUE(rows().empty());
}

TEST_F(MonitorFixture, SignalDeathIsRestartedFromTheSavedRecipe) {
  auto cfg = config_for(kFakes / "sleep_forever.sh", {"600"}, dir.path());
  auto p = start(cfg);
  // A negative pid addresses the whole process group, so the script and the sleep it waits for die
  // together.
  ASSERT_EQ(::kill(-static_cast<pid_t>(p.pid), SIGKILL), 0);
  std::uint32_t new_pid = 0;
  ASSERT_TRUE(eventually([&] {
    auto r = rows();
    // Wants exactly one row with another pid: the restart has to replace the old row and not add a
    // second one.
    if (r.size() == 1 && r[0].pid != p.pid) new_pid = r[0].pid;
    return new_pid != 0;
  }));
  EXPECT_TRUE(eventually([&] { return pm::is_process_monitored("alpha", new_pid); }));
  EXPECT_FALSE(pm::is_process_monitored("alpha", p.pid));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].config == cfg);
  EXPECT_TRUE(pm::verify_process(r[0].pid, r[0].birth_time));
  // Withdraw the row as a stop would, then end the child: the monitor must let it go.
  {
    auto conn = pm::open_process_db(db);
    ASSERT_TRUE(pm::remove_process_record_for_pid(*conn, "alpha", new_pid));
  }
  ::kill(-static_cast<pid_t>(new_pid), SIGKILL);  // the group: sleep too
  EXPECT_TRUE(eventually([&] { return !pm::is_process_monitored("alpha", new_pid); }));
}

TEST_F(MonitorFixture, FourthCrashInsideTheWindowIsACrashLoop) {
  auto counter = dir.path() / "starts.txt";
  auto cfg = config_for(kFakes / "count_and_crash.sh", {counter.string(), "0.3"}, dir.path());
  // A promise takes one value and throws on a second, so the notifier may be called just once per
  // crash loop.
  std::promise<std::tuple<std::string, std::uint32_t, std::uint64_t>> paused;
  auto notifier =
      std::make_shared<std::function<void(const std::string&, std::uint32_t, std::uint64_t)>>(
          [&paused](const std::string& s, std::uint32_t n, std::uint64_t w) {
            paused.set_value({s, n, w});
          });
  auto [tx, rx] = taluvo::base::make_thread_channel<taluvo::core::TelemetryEvent>(16);
  start(cfg, notifier, taluvo::core::TelemetryWriter(tx));
  auto fut = paused.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::make_tuple(std::string("alpha"), 3u, std::uint64_t{300}));
  // Four starts are the first launch plus three granted restarts. The fourth crash finds the
  // budget spent and leads to the pause.
  EXPECT_EQ(slurp(counter), "start\nstart\nstart\nstart\n");
  EXPECT_TRUE(rows().empty());

  std::vector<std::pair<std::string, std::string>> events;
  // try_recv doesn't wait, so the events must already be in the channel when the notifier runs. A
  // monitor that notified first could leave the last one out.
  while (auto ev = rx.try_recv()) {
    auto& l = std::get<taluvo::core::LifecycleEvent>(*ev);
    EXPECT_EQ(l.engine_type, "HostProcess");
    events.emplace_back(l.event_type, l.detail_json.value_or(""));
  }
  ASSERT_EQ(events.size(), 4u);
  using Ev = std::pair<std::string, std::string>;
  EXPECT_EQ(events[0], Ev("restart", R"({"count":1,"window_seconds":300,"exit_code":1})"));
  EXPECT_EQ(events[2], Ev("restart", R"({"count":3,"window_seconds":300,"exit_code":1})"));
  // The count is the number of restarts granted, 3, and not the number of crashes, 4. The notifier
  // gets the same figure.
  EXPECT_EQ(events[3], Ev("crash_loop_pause", R"({"count":3,"window_seconds":300,"exit_code":1})"));
}

// An agent that dies before its restart can even be tracked is still a crash: the monitor goes
// on restarting it and ends in the crash-loop pause instead of silently giving up the watch.
TEST_F(MonitorFixture, RestartsThatDieAtOnceStillReachTheCrashLoop) {
  auto counter = dir.path() / "starts.txt";
  auto cfg =
      config_for(kFakes / "crash_at_once_after_first.sh", {counter.string(), "0.3"}, dir.path());
  std::promise<std::uint32_t> paused;
  auto notifier =
      std::make_shared<std::function<void(const std::string&, std::uint32_t, std::uint64_t)>>(
          [&paused](const std::string&, std::uint32_t n, std::uint64_t) { paused.set_value(n); });
  start(cfg, notifier);
  auto fut = paused.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 3u);
  EXPECT_EQ(slurp(counter), "start\nstart\nstart\nstart\n");
  EXPECT_TRUE(rows().empty());
}

TEST_F(MonitorFixture, RespawnOfAVanishedProgramKeepsTheOldRow) {
  auto script = dir.path() / "agent.sh";
  // Works on a copy, since the test deletes the program while the agent runs. The half second
  // leaves time for that before the exit. A program that can't be started at all ends the watch,
  // unlike one that starts and dies at once, and the row keeps the old pid.
  fs::copy_file(kFakes / "exit_with.sh", script);
  auto cfg = config_for(script, {"1", "0.5"}, dir.path());
  auto p = start(cfg);
  fs::remove(script);
  ASSERT_TRUE(eventually([&] { return !pm::is_process_monitored("alpha", p.pid); }));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].pid, p.pid);
}

// A stop (or a new start) that changes the row while a restart is under way wins: the restart's
// child is killed, the row is left as the other party wrote it, and the watch ends.
TEST_F(MonitorFixture, AStopDuringARestartWinsOverTheRestart) {
  struct Case {
    const char* name;
    bool replace;  // a new start wrote its own row; otherwise a stop removed it
  };
  for (const Case c : {Case{"stop", false}, Case{"new_start", true}}) {
    SCOPED_TRACE(c.name);
    const std::string silo = std::string("race-") + c.name;
    auto pids = dir.path() / (silo + ".pids");
    // The word after the script becomes $0, here the path of the pid file, and $$ is the shell's
    // own pid. Each start thus appends the pid that is looked up at the end.
    auto cfg = config_for("/bin/sh", {"-c", "echo $$ >> \"$0\"; sleep 0.3; exit 1", pids.string()},
                          dir.path(), silo);
    // The steps of start() are repeated here because the monitor's arguments need the
    // before_record_swap hook, which start() doesn't set.
    auto spawned = pm::spawn_from_config(cfg);
    ASSERT_TRUE(spawned);
    auto conn = pm::open_process_db(db);
    ASSERT_TRUE(conn);
    pm::ProcessRecord rec{silo,
                          spawned->pid,
                          spawned->birth_time,
                          pm::boot_time_secs(),
                          cfg.port,
                          cfg,
                          std::chrono::system_clock::now()};
    ASSERT_TRUE(pm::save_process_record(*conn, rec));
    pm::start_log_capture(rt.executor(), silo, spawned->child->take_stdout(),
                          spawned->child->take_stderr(), pm::silo_log_dir(db, silo));
    const std::uint32_t first = spawned->pid;
    pm::ProcessRecord other = rec;
    other.pid = 999999;
    std::atomic<bool> hooked = false;
    pm::ExitMonitorArgs args;
    args.silo_id = silo;
    args.stdin_pipe = spawned->child->take_stdin();
    args.process = *spawned;
    args.config = cfg;
    args.db_path = db;
    // Runs with the restarted child alive, before its row is written.
    args.before_record_swap = [&] {
      auto in = pm::open_process_db(db);
      // The restart has not written its row yet, so the silo's row still carries the first pid and
      // can be removed by it. In the other case the row is overwritten with a pid that neither
      // child has.
      if (c.replace)
        (void)pm::save_process_record(*in, other);
      else
        (void)pm::remove_process_record_for_pid(*in, silo, first);
      hooked = true;
    };
    pm::start_exit_monitor(rt.executor(), std::move(args));
    // The hook holds references to locals of this loop, so the body may not end before it has run.
    // It also runs on a runtime thread, which is why the flag is atomic.
    ASSERT_TRUE(eventually([&] { return hooked.load(); }, 30s));
    ASSERT_TRUE(eventually([&] { return !pm::is_process_monitored(silo, first); }, 30s));
    auto now = rows();
    auto mine = std::find_if(now.begin(), now.end(),
                             [&](const pm::ProcessRecord& r) { return r.silo_id == silo; });
    if (c.replace) {
      ASSERT_NE(mine, now.end());
      EXPECT_EQ(mine->pid, other.pid);
    } else {
      EXPECT_EQ(mine, now.end());
    }
    // The restarted child is gone too: it never became the silo's agent.
    std::istringstream started(slurp(pids));
    std::vector<pid_t> seen;
    for (pid_t p; started >> p;) seen.push_back(p);
    // One pid from the first launch and one from the restart. A third would mean the monitor had
    // gone on restarting after losing the race. The second child must then be found dead.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(
        eventually([&] { return !pm::process_is_live(static_cast<std::uint32_t>(seen[1])); }));
  }
}
