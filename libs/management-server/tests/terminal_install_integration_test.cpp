// Installing the agent programs through the terminal core: the installer terminals' labels,
// which installer a status describes, stopping, and a daemon that is not running.

#include <gtest/gtest.h>

#include <thread>

#include "taluvo/management_server/terminal_install.hpp"
#include "taluvo/management_server/terminal_stack.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::management_server {
namespace {

namespace kc = kc_client;
using core::HarnessInstallState;
using core::TerminalProgram;

// The word in the label is not always the program's name: Claude Code is "claude". Whatever sets
// the labels and whatever matches them must agree on it, or a running installer would not be found
// again.
TEST(InstallRules, LabelsNameTheInstallerWordAndOnlyTheExactTaluvoLabelCounts) {
  EXPECT_EQ(install::install_labels(TerminalProgram::Codex),
            (std::map<std::string, std::string>{{"install", "codex"}, {"taluvo", "1"}}));
  EXPECT_EQ(install::install_labels(TerminalProgram::ClaudeCode).at("install"), "claude");
  struct Case {
    std::map<std::string, std::string> labels;
    bool installer;
  };
  // Each false row breaks one condition: "01" equals 1 only as a number, "claude_code" is not the
  // installer word, "codex" belongs to the other program, and the last row has no install label at
  // all.
  for (const auto& c : std::vector<Case>{{{{"taluvo", "1"}, {"install", "claude"}}, true},
                                         {{{"taluvo", "01"}, {"install", "claude"}}, false},
                                         {{{"taluvo", "1"}, {"install", "claude_code"}}, false},
                                         {{{"taluvo", "1"}, {"install", "codex"}}, false},
                                         {{{"taluvo", "1"}}, false}}) {
    kc::TerminalRecord r;
    r.labels = c.labels;
    EXPECT_EQ(install::is_installer_for(r, TerminalProgram::ClaudeCode), c.installer)
        << ::testing::PrintToString(c.labels);
  }
}

TEST(InstallRules, TailKeepsTheLastLinesWithoutCarriageReturnsOrAFinalBreak) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string tail;
  };
  // In the first row the carriage return and the last break go, leaving a, b and c, of which two
  // lines are kept. From "\n\n" just one break is dropped, so the "\n" that stays stands for two
  // empty lines. Asking for 0 lines gives an empty text.
  for (const auto& c : std::vector<Case>{{"a\r\nb\nc\n", 2, "b\nc"},
                                         {"a\r\nb\nc\n", 5, "a\nb\nc"},
                                         {"", 3, ""},
                                         {"\n\n", 5, "\n"},
                                         {"only", 1, "only"},
                                         {"x\r\n", 0, ""}}) {
    EXPECT_EQ(install::tail_lines(c.text, c.n), c.tail) << ::testing::PrintToString(c.text);
  }
}

// Comparing the length first puts t10 after t9, which plain text order would reverse. Between
// equal lengths t2 beats t1, and for equal addresses the later list element wins. An empty list
// gives no record.
TEST(InstallRules, NewestIsTheLongestAddressThenTheGreatestThenTheLaterOne) {
  auto rec = [](std::string address, std::string name) {
    kc::TerminalRecord r;
    r.address = std::move(address);
    r.name = std::move(name);
    return r;
  };
  EXPECT_EQ(install::newest({rec("t9", "a"), rec("t10", "b")})->name, "b");
  EXPECT_EQ(install::newest({rec("t2", "a"), rec("t1", "b")})->name, "a");
  EXPECT_EQ(install::newest({rec("t2", "a"), rec("t2", "b")})->name, "b");
  EXPECT_FALSE(install::newest({}));
}

class Install : public ::testing::Test {
 protected:
  // Called by each test rather than by the fixture's set-up, so that a test can also run with
  // nothing listening at the socket.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--states", "live", "--not-found-kind", "not_found"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = std::make_unique<kc_test::FakeDaemon>(socket(), args);
  }
  std::filesystem::path socket() const { return dir.path() / "kc.sock"; }
  template <class F>
  auto run(F f) {
    return taluvo::testing::run(rt, std::move(f), std::chrono::seconds(30));
  }
  // Talks to the daemon over a connection of its own, around the backend under test. A failed
  // connect or call gives a null value and no test failure, so the checks that follow have to
  // notice it.
  base::json::Value rpc(std::string method, base::json::Value params) {
    return run([&]() -> base::Awaitable<base::json::Value> {
      auto client = co_await kc::KcClient::connect(kc::kAppSession, socket());
      if (!client) co_return base::json::Value();
      auto reply = co_await client->call(method, params, false);
      co_return reply ? *reply : base::json::Value();
    });
  }
  // Throws because gtest's ASSERT macros work only in functions that return void; the exception
  // ends the test before an unusable address is passed on.
  std::string start_installer(TerminalProgram harness) {
    auto r = run([&] { return backend->start_install(harness); });
    if (!r) throw std::runtime_error(r.error().to_string());
    return r->address;
  }

  // The order of the members counts: the core's initializer reads the socket path from this
  // folder, and the backend is made from the core.
  kc_test::TempDir dir;
  taluvo::testing::StartedRuntime rt{2};
  std::unique_ptr<kc_test::FakeDaemon> daemon;
  // Built before a test calls start(), so creating it must work without a daemon; both sides meet
  // at the same socket path.
  std::shared_ptr<KcTerminalBackend> core = [this] {
    kc::SocketEnv env;
    env.kc_socket = socket();
    return KcTerminalBackend::create(std::string(kc::kAppSession), env);
  }();
  std::shared_ptr<TerminalInstallBackend> backend = install_backend(core);
};

TEST_F(Install, StatusFollowsTheNewestUnfinishedInstallerElseTheNewestFinished) {
  start();
  auto first = start_installer(TerminalProgram::Codex);
  auto second = start_installer(TerminalProgram::Codex);
  rpc("fake.emit", {{"terminal", first}, {"data", "done\n"}});
  rpc("fake.emit", {{"terminal", second}, {"data", "fetching\r\n"}});
  // The older installer ends well while the newer one still runs. A status that preferred finished
  // terminals would describe this one and show "done" instead of "fetching".
  rpc("fake.end", {{"terminal", first}, {"exit_code", 0}});
  auto status = run([&] { return backend->install_status(TerminalProgram::Codex); });
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->state, HarnessInstallState::Running);
  EXPECT_EQ(status->exit_code, std::nullopt);
  EXPECT_EQ(status->output, "fetching");

  // Now both have finished, with codes 0 and 7. The 7 below shows that the newer one is described
  // and that the earlier success does not hide its failure.
  rpc("fake.end", {{"terminal", second}, {"exit_code", 7}});
  status = run([&] { return backend->install_status(TerminalProgram::Codex); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, HarnessInstallState::Failed);
  EXPECT_EQ(status->exit_code, 7);

  // Two Codex installers exist by now, and neither may show up in the status of the other program.
  auto claude = run([&] { return backend->install_status(TerminalProgram::ClaudeCode); });
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->state, HarnessInstallState::None) << "another harness's installers";
}

TEST_F(Install, AFinishedInstallerWithoutExitCodeFailed) {
  start();
  auto t = start_installer(TerminalProgram::ClaudeCode);
  // A null code means the terminal ended without reporting one. That must not pass for success,
  // and the missing code must stay missing in the status rather than become a number.
  rpc("fake.end", {{"terminal", t}, {"exit_code", nullptr}});
  auto status = run([&] { return backend->install_status(TerminalProgram::ClaudeCode); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, HarnessInstallState::Failed);
  EXPECT_EQ(status->exit_code, std::nullopt);
}

// One installer is finished and one still runs, so the daemon's log can show whether the finished
// one was left alone.
TEST_F(Install, StopKillsUnfinishedInstallersOnly) {
  start();
  auto done = start_installer(TerminalProgram::Codex);
  auto running = start_installer(TerminalProgram::Codex);
  rpc("fake.end", {{"terminal", done}, {"exit_code", 0}});
  auto stopped = run([&] { return backend->stop_install(TerminalProgram::Codex); });
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_TRUE(*stopped);
  int kills = 0;
  // The check reads what the daemon received, since the answer of stop_install says only that
  // something was stopped, not which terminal.
  const auto log = rpc("fake.log", base::json::Value::object());
  for (const auto& e : log["log"]) {
    if (e.value("method", "") != "terminal.kill") continue;
    ++kills;
    EXPECT_EQ(e["params"]["terminal"], running);
  }
  // Needed next to the check in the loop, which would also pass if no kill had been sent at all.
  EXPECT_EQ(kills, 1);
}

TEST_F(Install, WithoutADaemonNothingRunsAndNoneIsStarted) {
  // No daemon at the socket and no ensurer: status, stop and ending answer at once.
  auto status = run([&] { return backend->install_status(TerminalProgram::Codex); });
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->state, HarnessInstallState::None);
  EXPECT_EQ(status->output, "");
  auto stopped = run([&] { return backend->stop_install(TerminalProgram::Codex); });
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  // The address belongs to no terminal, as nothing was started; the answer is a plain "no" and not
  // an error.
  auto ending = run([&] { return backend->finished_terminal_ending("t1"); });
  ASSERT_TRUE(ending);
  EXPECT_FALSE(*ending);
}

// Two threads ask at the same time, so the first use itself is contended; a stack made once per
// caller would give two addresses.
TEST(TerminalStack, EveryCallerGetsTheSameOneStack) {
  taluvo::testing::StartedRuntime rt;
  // Each thread writes its own element and the test reads them after both joins, so no lock is
  // needed.
  const TerminalStack* seen[2] = {};
  std::thread a([&] { seen[0] = &app_terminal_stack(rt.context().get_executor()); });
  std::thread b([&] { seen[1] = &app_terminal_stack(rt.context().get_executor()); });
  a.join();
  b.join();
  ASSERT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(seen[0]->backend);
  // The services must hold the very same backend and observer objects as the stack; a second
  // instance would have its own state.
  EXPECT_EQ(seen[0]->services->backend, seen[0]->backend);
  EXPECT_EQ(seen[0]->services->observer, seen[0]->observer);
  EXPECT_TRUE(seen[0]->host->tracks_startup());
}

}  // namespace
}  // namespace taluvo::management_server
