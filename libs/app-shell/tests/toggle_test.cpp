/*
 * Drives the AI on/off switch of the tray on a headless shell, with a fake orchestrator and
 * registries that have nothing to stop. The fixture registers the shared SystemState and the setup
 * paths with the shell, then builds the tray, so the "ai-toggle" item exists before a test clicks
 * it. Each test puts the state it needs in place, runs the switch, and then checks the state under
 * its mutex, the saved silo list on disk and the item's label. Label changes are posted to the
 * main thread, so the menu is read through drain_main_thread().
 */
#include "taluvo/app_shell/toggle.hpp"

#include <gtest/gtest.h>

#include "taluvo/app_shell/app_bootstrap.hpp"
#include "taluvo/app_shell/tray.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/settings/ai_toggle.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::app_shell::toggle {
namespace {

namespace fs = std::filesystem;
using app_bootstrap::AiState;
using orchestrator::SiloRuntime;
using orchestrator::SiloStatus;

struct NoProxies final : EgressProxyRegistryPort {
  std::vector<ServiceStop> shutdown_all() override { return {}; }
  void clear_shutdown() override {}
  std::uint64_t relayed_completions() const override { return 0; }
};
struct NoFinance final : FinanceRegistryPort {
  base::Awaitable<std::vector<ServiceStop>> close_and_take_all() override {
    co_return std::vector<ServiceStop>{};
  }
};

// An orchestrator actor that knows three silos and stops when asked.
base::Awaitable<void> fake_actor(base::Receiver<orchestrator::OrchestratorCommand> rx) {
  for (;;) {
    // An empty result means the channel is closed, which ends the actor just as a Shutdown does.
    auto c = co_await rx.receive();
    if (!c) co_return;
    if (auto* list = std::get_if<orchestrator::cmd::ListStatuses>(&*c)) {
      orchestrator::StatusList l;
      // Listed out of order and with one silo per status, so that the expected {"a", "b"} shows
      // three things: a Starting silo counts, a Stopped one does not, and the saved list is
      // sorted.
      l.emplace_back(core::SiloId("b"), SiloRuntime{SiloStatus{SiloStatus::Starting{}}, "b"});
      l.emplace_back(core::SiloId("a"), SiloRuntime{SiloStatus{SiloStatus::Running{}}, "a"});
      l.emplace_back(core::SiloId("c"), SiloRuntime{SiloStatus{SiloStatus::Stopped{}}, "c"});
      list->reply.send(std::move(l));
    } else if (auto* stop = std::get_if<orchestrator::cmd::Shutdown>(&*c)) {
      // The reply goes out before the actor ends, so the side that asked for the stop is answered.
      stop->reply.send(std::monostate{});
      co_return;
    }
  }
}

struct ToggleFixture : ::testing::Test {
  testing::TempDir dir{"toggle"};
  std::unique_ptr<platform::Shell> shell = platform::make_headless_shell();
  // The runtime is declared after what its tasks use, so it stops (and its last tasks end)
  // before the shell and the folder go.
  testing::StartedRuntime rt;
  AppHandle app;
  std::shared_ptr<app_bootstrap::SystemState> state =
      std::make_shared<app_bootstrap::SystemState>();

  void SetUp() override {
    AppServices s;
    s.proxies = std::make_shared<NoProxies>();
    s.egress = std::make_shared<NoProxies>();
    s.finance = std::make_shared<NoFinance>();
    app = std::make_shared<App>(App{*shell, rt, s, "0.1.0"});
    shell->manage(state);
    fs::create_directories(dir.path() / ".taluvo");
    shell->manage(std::make_shared<app_bootstrap::SetupPaths>(app_bootstrap::SetupPaths{
        dir.path(), dir.path() / ".taluvo", dir.path() / ".taluvo/traces.db"}));
    ASSERT_TRUE(tray::build_tray(app).has_value());
  }

  // Runs what the flow posted to the main thread, then returns the menu.
  std::vector<platform::MenuEntry> drain_main_thread() {
    // The exit is requested from the start callback, so the loop ends by itself instead of
    // blocking the test.
    shell->run(
        [&]() -> std::expected<void, std::string> {
          shell->request_exit(0);
          return {};
        },
        [](platform::RunEvent&) {});
    return shell->menu();
  }

  static std::string text_of(const std::vector<platform::MenuEntry>& menu, std::string_view id) {
    for (const auto& e : menu)
      if (e.id == id) return e.text + (e.enabled ? "" : " (greyed)");
    return "<none>";
  }
};

TEST_F(ToggleFixture, SwitchOffRemembersRunningAndStartingSilosAndRelabelsTheTray) {
  auto [tx, rx] = base::channel<orchestrator::OrchestratorCommand>(8);
  rt.spawn(fake_actor(std::move(rx)));
  auto rs = std::make_shared<RuntimeState>();
  rs->orchestrator.emplace(tx, std::make_shared<core::SharedRouteTable>());
  // With a RuntimeState registered, the switch has a live orchestrator to ask for statuses and to
  // shut down.
  shell->manage(rs);
  auto mcp = std::make_shared<McpShutdownSlot>();
  shell->manage(mcp);
  tray::handle_tray_menu_event(app, "ai-toggle");  // greys the item, runs the switch
  // The click only starts the switch, which goes on in the runtime, so the state is polled under
  // its lock.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(state->mutex);
    return state->state == AiState::Off;
  }));
  EXPECT_EQ(core::ai_toggle::read(dir.path() / ".taluvo"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(mcp->token.is_cancelled());
  auto menu = drain_main_thread();
  EXPECT_EQ(text_of(menu, "ai-toggle"), "Switch On Intelligence");
}

TEST_F(ToggleFixture, ClickDuringATransitionIsRefusedAndTheItemClickableAgain) {
  {
    // The lock is scoped so that it is released before toggle_ai runs; the mutex is not recursive.
    std::lock_guard lock(state->mutex);
    state->state = AiState::Transitioning;
  }
  base::log::testing::Capture capture;
  // Does by hand the greying that a real click does first, because toggle_ai is called directly
  // here. The label without " (greyed)" further down then proves that the refusal enabled the item
  // again.
  ASSERT_TRUE(shell->set_item_enabled("ai-toggle", false).has_value());
  testing::run(rt, [&] { return toggle_ai(app); });
  EXPECT_EQ(capture.messages("silo_lifecycle::toggle"),
            (std::vector<std::string>{"ai-toggle: already transitioning, ignoring click"}));
  EXPECT_EQ(text_of(drain_main_thread(), "ai-toggle"), "Switch Off Intelligence");
  std::lock_guard lock(state->mutex);
  // The refused click must leave the state to the transition that owns it.
  EXPECT_EQ(state->state, AiState::Transitioning);
}

// No RuntimeState is registered in this test, so switching on means the full start, which is made
// to fail.
TEST_F(ToggleFixture, FailedColdSwitchOnEndsOff) {
  {
    std::lock_guard lock(state->mutex);
    state->state = AiState::Off;
  }
  // The list a previous switch-off would have saved; it has to survive the failure so that a later
  // attempt still knows which silos to start.
  ASSERT_TRUE(core::ai_toggle::write(dir.path() / ".taluvo", std::vector<std::string>{"a"}));
  // The full start cannot resolve its paths: a file where the workspace must be.
  std::ofstream(dir.path() / "file") << "x";
  ::setenv("TALUVO_WORKSPACE_DIR", (dir.path() / "file").c_str(), 1);
  testing::run(rt, [&] { return toggle_ai(app); });
  ::unsetenv("TALUVO_WORKSPACE_DIR");
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->state, AiState::Off);
  }
  EXPECT_EQ(core::ai_toggle::read(dir.path() / ".taluvo"), (std::vector<std::string>{"a"}))
      << "a failed switch-on keeps the saved state";
  // The label must offer switching on again, and the item must not stay greyed after the failure.
  EXPECT_EQ(text_of(drain_main_thread(), "ai-toggle"), "Switch On Intelligence");
}

}  // namespace
}  // namespace taluvo::app_shell::toggle
