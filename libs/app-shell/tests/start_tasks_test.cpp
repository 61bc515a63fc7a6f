// The start-up's background tasks and the tray's Quit, on virtual time and the headless shell
// (whose dialogs answer Cancel).
#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/app_shell/app_bootstrap.hpp"
#include "taluvo/app_shell/app_exit.hpp"
#include "taluvo/app_shell/tray.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/observability/writer.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/platform/system_sampler.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::app_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the reminder through two periods of a manual clock. Each step waits until the reminder is
// asleep before time moves, because an advance made before it has set its deadline would not count
// towards that sleep.
TEST(StopgapReminder, HourlyWarningWithSourceSinceAndCount) {
  testing::StartedRuntime rt;
  auto clock = std::make_shared<base::time::ManualClock>();
  base::log::testing::Capture capture;
  std::atomic<std::uint64_t> bypassed{3};
  // The reminder never ends by itself: the test stops it before the runtime and the counter go.
  base::CancellationToken token;
  auto [done_tx, done_rx] = base::one_shot<bool>();
  // Captures nothing and takes its arguments by value, so they live in the coroutine's frame after
  // the spawning statement ends. The signal is sent only once the reminder has been cancelled.
  auto until_stopped = [](base::CancellationToken stop, base::Awaitable<void> reminder,
                          base::OneShotSender<bool> done) -> base::Awaitable<void> {
    co_await base::until_cancelled(std::move(stop), std::move(reminder));
    done.send(true);
  };
  rt.spawn(
      until_stopped(token,
                    app_bootstrap::remind_stopgap_active(clock, "env", "2026-12-27T05:00:00+00:00",
                                                         [&] { return bypassed.load(); }),
                    std::move(done_tx)));
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  // 3599 s leaves the reminder one second short of its period; the next single second completes
  // the 3600.
  clock->advance(3599s);
  EXPECT_TRUE(capture.messages("approval_gate.stopgap.active").empty()) << "not before the hour";
  clock->advance(1s);
  ASSERT_TRUE(testing::eventually(
      [&] { return capture.messages("approval_gate.stopgap.active").size() == 1; }));
  // Changed only after the first line was logged, so that line holds 3 and the second holds 7.
  // This shows that the counter is read anew for each reminder.
  bypassed = 7;
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(3600s);
  ASSERT_TRUE(testing::eventually(
      [&] { return capture.messages("approval_gate.stopgap.active").size() == 2; }));
  auto lines = capture.messages("approval_gate.stopgap.active");
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(lines[0], "stopgap active. source: env, pid: " + pid +
                          ", since_ts: 2026-12-27T05:00:00+00:00, calls_bypassed_since_start: 3");
  EXPECT_TRUE(lines[1].ends_with("calls_bypassed_since_start: 7")) << lines[1];
  token.cancel();
  // The reminder refers to the local counter, so the test may not return before its task has
  // ended.
  EXPECT_TRUE(testing::run(rt, done_rx.receive(), 10s).has_value());
}

// A /proc with the two files the sampler reads.
struct FakeProc {
  testing::TempDir dir{"proc"};
  void write(std::string_view stat, std::string_view meminfo) {
    std::ofstream(dir.path() / "stat") << stat;
    std::ofstream(dir.path() / "meminfo") << meminfo;
  }
};

// Feeds the poller a fake stat and meminfo and a counter of relayed completions. Snapshots travel
// through the sink into a channel that the test reads without waiting, so a missing event fails at
// once instead of blocking.
TEST(SystemSnapshots, SampledOnlyWhileCompletionsAreRelayedAndEndedByTheToken) {
  testing::StartedRuntime rt;
  auto clock = std::make_shared<base::time::ManualClock>();
  FakeProc proc;
  proc.write("cpu  100 0 100 800 0 0 0 0 0 0\n",
             "MemTotal: 4096000 kB\nMemAvailable: 1024000 kB\n");
  auto sink = std::make_shared<observability::ObservabilitySink>();
  auto [tx, rx] = observability::make_event_channel(8);
  sink->set(tx);
  std::atomic<std::uint64_t> relayed{0};
  base::CancellationToken token;
  base::log::testing::Capture capture;
  auto [done_tx, done_rx] = base::one_shot<bool>();
  // The closure captures nothing: the poller and the sender are parameters and are kept in the
  // coroutine's frame, while the temporary closure itself is gone after this statement.
  rt.spawn([](auto poll, base::OneShotSender<bool> done)
               -> base::Awaitable<void> {
    co_await std::move(poll);
    done.send(true);
  }(app_bootstrap::poll_system_snapshots(
                   clock, token, [&] { return relayed.load(); }, sink,
                   std::make_shared<platform::SystemSampler>(proc.dir.path())),
               std::move(done_tx)));

  // One period, and the poller back asleep: nothing it does overlaps what the test changes.
  auto tick = [&] {
    clock->advance(app_bootstrap::kSnapshotPeriod);
    // The poller sleeping again means that its work for this period is done, so an event it sent
    // is already in the channel and the fake files can be rewritten.
    ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  };
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  tick();
  tick();  // the first period has passed: nothing relayed, nothing sent
  EXPECT_FALSE(rx.try_recv().has_value());
  relayed = 1;
  // Between the two samples the machine was half busy.
  proc.write("cpu  300 0 200 900 0 0 0 0 0 0\n",
             "MemTotal: 4096000 kB\nMemAvailable: 1024000 kB\n");
  // The processor share comes from the difference between two readings. Busy time goes from 200 to
  // 500 and total time from 1000 to 1400, so 300 of 400 gives 75 %. Measured from zero, the second
  // text alone would give about 36 %.
  tick();
  auto event = rx.try_recv();
  ASSERT_TRUE(event.has_value());
  auto* snap = std::get_if<observability::SystemSnapshotEvent>(&*event);
  ASSERT_NE(snap, nullptr);
  EXPECT_FLOAT_EQ(snap->cpu_pct, 75.0f);
  // 4,096,000 - 1,024,000 = 3,072,000 kB in use, and divided by 1024 that is 3000 MB.
  EXPECT_EQ(snap->ram_mb, 3000);
  EXPECT_EQ(snap->active_silos, 0);
  EXPECT_FALSE(snap->timestamp.empty());

  token.cancel();
  // The poller's callback reads the local counter by reference, so its end is awaited before the
  // locals go.
  EXPECT_TRUE(testing::run(rt, done_rx.receive(), 10s).has_value());
  EXPECT_EQ(capture.messages("silo_lifecycle::app_bootstrap"),
            (std::vector<std::string>{"observability poller shutting down"}));
}

// Busy time leaves out the fourth and fifth columns, idle and iowait. The total adds the first
// eight, 1 to 8 making 36; the last two are guest times, which Linux already counts in user and
// nice. A line with four columns is enough, one with two is not, and a per-core line does not
// stand in for the summary line.
TEST(SystemSampler, ProcTexts) {
  struct Case {
    const char* stat;
    std::optional<std::uint64_t> busy, total;
  };
  const Case cases[] = {
      {"cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1\n", 1 + 2 + 3 + 6 + 7 + 8, 36},
      {"cpu  10 0 10 80\n", 20, 100},
      {"cpu0 1 2 3 4\n", std::nullopt, std::nullopt},
      {"cpu  1 2\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    auto t = platform::cpu_times_from_stat(c.stat);
    ASSERT_EQ(t.has_value(), c.busy.has_value());
    if (!t) continue;
    EXPECT_EQ(t->busy, *c.busy);
    EXPECT_EQ(t->total, *c.total);
  }
  // 2048 - 1024 = 1024 kB, returned in bytes. MemFree has no part in the result.
  EXPECT_EQ(platform::used_memory_from_meminfo("MemTotal: 2048 kB\nMemFree: 1 kB\n"
                                               "MemAvailable: 1024 kB\n"),
            1024u * 1024u);
  EXPECT_EQ(platform::used_memory_from_meminfo("MemTotal: 2048 kB\n"), std::nullopt);
  // The field name has to match in full: MemTotalX does not pass for MemTotal.
  EXPECT_EQ(platform::used_memory_from_meminfo("MemTotalX: 1 kB\nMemAvailable: 1 kB\n"),
            std::nullopt);
}

// Stands in for the terminal core and counts the calls the quit flow makes. The counters are
// atomic because the flow runs on the runtime while the test reads them from its own thread.
struct QuitCore final : TerminalCorePort {
  bool busy = false;
  bool stop_fails = false;
  std::atomic<int> closed{0}, reopened{0}, stopped{0};
  void configure_terminal_core_lifecycle(const fs::path&) override {}
  base::Awaitable<void> close_quit_gate() override {
    ++closed;
    co_return;
  }
  void reopen_quit_gate() override { ++reopened; }
  base::Awaitable<std::expected<void, std::string>> stop_owned_core_on_quit() override {
    ++stopped;
    // The message ends with its own full stop, and the expected dialog text shows just one there.
    if (stop_fails) co_return std::unexpected(std::string("socket gone."));
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<bool> agents_busy(fs::path) override { co_return busy; }
};

// Runs the quit flow once per case in a fresh shell. A Cancel at the busy question comes before
// the gate is closed, so nothing needs undoing; a Cancel after a failed stop comes later, so the
// gate has to be reopened.
TEST(QuitFlow, AsksWhenBusyStopsTheCoreAndExitsOnlyWhenNothingWasCancelled) {
  struct Case {
    const char* name;
    bool busy, stop_fails;
    int code;  // 99: the flow ended without an exit
    int closed, stopped, reopened;
    std::vector<std::string> dialogs;
  };
  const Case cases[] = {
      {"idle: no question, core stopped, exit 0", false, false, 0, 1, 1, 0, {}},
      {"busy, Cancel: nothing stopped",
       true,
       false,
       99,
       0,
       0,
       0,
       {"Agents are still working. Stop them and quit?"}},
      {"stop failed, Cancel: the gate opens again",
       false,
       true,
       99,
       1,
       1,
       1,
       {"Could not stop the terminal agents: socket gone. They may still be running."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StartedRuntime rt;
    testing::TempDir dir{"quit"};
    auto shell = platform::make_headless_shell();
    auto core = std::make_shared<QuitCore>();
    core->busy = c.busy;
    core->stop_fails = c.stop_fails;
    AppServices s;
    s.terminal_core = core;
    auto app = std::make_shared<App>(App{*shell, rt, s, "0.1.0"});
    shell->manage(std::make_shared<app_bootstrap::SetupPaths>(
        app_bootstrap::SetupPaths{dir.path(), dir.path() / ".taluvo", {}}));
    // The flag is global to the process, so a value left by an earlier case must not reach this
    // one.
    app_exit::TRAY_QUIT_REQUESTED = false;
    base::log::testing::Capture capture;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Blocks until an exit is requested; the flow is started from the setup callback, so it runs
    // while the loop does.
    int code = shell->run(
        [&]() -> std::expected<void, std::string> {
          app->spawn([](AppHandle a, platform::Shell* sh,
                        std::shared_ptr<std::atomic<bool>> done) -> base::Awaitable<void> {
            // The idle case expects code 0 although 99 is posted after the flow returns, so 99
            // shows up only when the flow itself asked for no exit.
            co_await tray::handle_quit(a);
            // Cancelled flows end without an exit: end the loop for the test.
            sh->post([sh] { sh->request_exit(99); });
            *done = true;
          }(app, shell.get(), finished));
          return {};
        },
        [](platform::RunEvent&) {});
    // The flow's task outlives the loop by a moment; the shell must outlive the task.
    ASSERT_TRUE(testing::eventually([&] { return finished->load(); }));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(core->closed.load(), c.closed);
    EXPECT_EQ(core->stopped.load(), c.stopped);
    EXPECT_EQ(core->reopened.load(), c.reopened);
    // The flag must be set exactly when the flow really exits; the exchange also clears it again.
    EXPECT_EQ(app_exit::TRAY_QUIT_REQUESTED.exchange(false), c.code == 0);
    std::vector<std::string> dialogs;
    // The headless shell's dialogs are found through the log, by the opening words of the two
    // questions this flow can ask here.
    for (const auto& r : capture.records())
      for (const auto& d : {"Agents are still working.", "Could not stop the terminal agents"})
        if (r.message.find(d) != std::string::npos) dialogs.push_back(r.message);
    ASSERT_EQ(dialogs.size(), c.dialogs.size());
    for (std::size_t i = 0; i < dialogs.size(); ++i)
      EXPECT_NE(dialogs[i].find(c.dialogs[i]), std::string::npos) << dialogs[i];
  }
}

}  // namespace
}  // namespace taluvo::app_shell
