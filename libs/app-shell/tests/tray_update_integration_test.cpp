// Restart to Update on the headless shell (whose dialogs answer Cancel): refused while the
// checker holds the staging lock, cancelled when agents are busy, and otherwise an exit through
// the normal shutdown with the new copy started only afterwards, with the same arguments.
#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/app_shell/app_exit.hpp"
#include "taluvo/app_shell/tray_update.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::app_shell::tray_update {
namespace {

namespace fs = std::filesystem;

struct FakeCore final : TerminalCorePort {
  bool busy = false;
  std::atomic<int> closed{0}, reopened{0}, stopped{0};
  void configure_terminal_core_lifecycle(const fs::path&) override {}
  base::Awaitable<void> close_quit_gate() override {
    ++closed;
    co_return;
  }
  void reopen_quit_gate() override { ++reopened; }
  base::Awaitable<std::expected<void, std::string>> stop_owned_core_on_quit() override {
    ++stopped;
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<bool> agents_busy(fs::path) override { co_return busy; }
};

struct RestartFixture : ::testing::Test {
  testing::TempDir dir{"restart"};
  std::unique_ptr<platform::Shell> shell = platform::make_headless_shell();
  // The runtime is declared after what its tasks use, so it stops (and its last tasks end)
  // before the shell and the folder go.
  testing::StartedRuntime rt;
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::shared_ptr<update_checker::UpdateState> state =
      std::make_shared<update_checker::UpdateState>();
  AppHandle app;
  std::vector<std::string> events;

  fs::path root() const { return dir.path() / "install"; }

  void SetUp() override {
    ::setenv("TALUVO_WORKSPACE_DIR", (dir.path() / "ws").c_str(), 1);
    AppServices s;
    s.terminal_core = core;
    app = std::make_shared<App>(App{*shell, rt, s, "0.1.0"});
    // The staged copy: it records its arguments when started.
    fs::create_directories(root() / "versions" / "1.2.3" / "bin");
    std::ofstream(root() / ".taluvo-install-root");
    auto exe = root() / "versions" / "1.2.3" / "bin" / "taluvo-os";
    std::ofstream(exe) << "#!/bin/sh\necho \"$@\" > '" << (dir.path() / "relaunched").string()
                       << "'\n";
    fs::permissions(exe, fs::perms::owner_all);
    fs::create_directory_symlink("versions/1.2.3", root() / "current");
    state->config.executable = exe;
    shell->manage(state);
    set_program_arguments({"--headless", "--x"});
  }
  void TearDown() override { ::unsetenv("TALUVO_WORKSPACE_DIR"); }

  // Runs the flow as the tray click does, with the loop turning until it exits or goes idle.
  int run_flow() {
    return shell->run(
        [&]() -> std::expected<void, std::string> {
          app->spawn([](AppHandle a, platform::Shell* sh) -> base::Awaitable<void> {
            co_await restart_to_update(a);
            // Cancelled or refused flows end without an exit: end the loop for the test.
            sh->post([sh] { sh->request_exit(99); });
          }(app, shell.get()));
          return {};
        },
        [&](platform::RunEvent& e) {
          if (e.kind == platform::RunEvent::Kind::Exit) {
            events.push_back("exit");
            app_exit::TRAY_QUIT_REQUESTED.store(false);
            run_pending_relaunch();
          }
        });
  }
};

TEST_F(RestartFixture, RefusedWhileTheCheckerHoldsTheStagingLock) {
  auto held = state->staging->try_hold();
  ASSERT_TRUE(held);
  base::log::testing::Capture capture;
  EXPECT_EQ(run_flow(), 99);
  EXPECT_EQ(core->closed.load(), 0);
  bool dialog = false;
  for (const auto& r : capture.records())
    if (r.message.find("Taluvo is downloading an update.") != std::string::npos) dialog = true;
  EXPECT_TRUE(dialog);
  EXPECT_FALSE(fs::exists(dir.path() / "relaunched"));
}

TEST_F(RestartFixture, BusyAgentsAndCancelLeaveEverythingRunning) {
  core->busy = true;
  base::log::testing::Capture capture;
  EXPECT_EQ(run_flow(), 99);
  EXPECT_EQ(core->closed.load(), 0);
  EXPECT_FALSE(app_exit::TRAY_QUIT_REQUESTED.load());
  auto lines = capture.messages("silo_lifecycle::tray::tray_update");
  EXPECT_EQ(lines, (std::vector<std::string>{"'Restart to Update' cancelled"}));
  EXPECT_TRUE(state->staging->try_hold()) << "the staging lock is released again";
}

TEST_F(RestartFixture, ExitsThroughTheShutdownAndStartsTheNewCopyLast) {
  EXPECT_EQ(run_flow(), 0);
  EXPECT_EQ(core->closed.load(), 1);
  EXPECT_EQ(core->stopped.load(), 1);
  EXPECT_EQ(events, (std::vector<std::string>{"exit"}));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir.path() / "relaunched"); }));
  std::ifstream in(dir.path() / "relaunched");
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "--headless --x");
  EXPECT_FALSE(state->staging->try_hold()) << "held until the process ends";
}

TEST(RelaunchTarget, NoInstallRootNoRelaunch) {
  testing::TempDir dir("relaunch");
  std::ofstream(dir.path() / "taluvo-os");
  EXPECT_FALSE(relaunch_target(dir.path() / "taluvo-os", {}).has_value());
}

}  // namespace
}  // namespace taluvo::app_shell::tray_update
