/*
 * Checks how silos bound to channels are gathered, matched to stored names and started at launch.
 * The first two tests cover the pure helpers for collecting and spelling names. The last runs the
 * whole autostart against fakes: a listing actor reports live and stopped silos, one port supplies
 * bindings and another records starts. A manual clock drives the polling, so the test decides when
 * the runtime becomes ready and then reads the outcome from the log summary.
 */
#include <gtest/gtest.h>

#include "taluvo/app_shell/runtime_services.hpp"

namespace taluvo::app_shell::runtime_services {
namespace {

TEST(LaunchAutostart, BoundSilosInOrderOnceEach) {
  // Names are trimmed before they are compared: " chat " becomes "chat", so the later "chat" is
  // dropped, as are the second "Shared" and the blank entries. Comparison is case-sensitive here,
  // so "shared" stays beside "Shared".
  AutostartBindings b;
  b.ingress_target = "ingress";
  b.whatsapp_silo = "Shared";
  b.chat_binding_silos = {" chat ", "Shared", ""};
  b.chat_override_silos = {"shared", "  "};
  b.lane_override_silos = {"lane", "chat"};
  EXPECT_EQ(bound_silos(b),
            (std::vector<std::string>{"ingress", "Shared", "chat", "shared", "lane"}));
  EXPECT_TRUE(bound_silos({}).empty());
}

TEST(LaunchAutostart, CanonicalNameTakesTheStoredSpellingOfAUniqueMatch) {
  // "Gamma" and "gamma" differ only in case, so "GAMMA" matches two entries and comes back
  // unchanged. "alpha" has one match and takes its stored form.
  const std::vector<std::string> known{"Alpha", "beta", "Gamma", "gamma"};
  EXPECT_EQ(canonical_silo_name(known, "alpha"), "Alpha");
  EXPECT_EQ(canonical_silo_name(known, "BETA"), "beta");
  EXPECT_EQ(canonical_silo_name(known, "GAMMA"), "GAMMA") << "ambiguous keeps the spelling";
  EXPECT_EQ(canonical_silo_name(known, "delta"), "delta");
}

}  // namespace
}  // namespace taluvo::app_shell::runtime_services

#include "taluvo/base/log.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::app_shell::runtime_services {
namespace {

using orchestrator::SiloRuntime;
using orchestrator::SiloStatus;

// Answers status listings and drops other commands without a reply. The loop ends when receive
// yields nothing.
base::Awaitable<void> listing_actor(base::Receiver<orchestrator::OrchestratorCommand> rx) {
  for (;;) {
    auto c = co_await rx.receive();
    if (!c) co_return;
    if (auto* list = std::get_if<orchestrator::cmd::ListStatuses>(&*c)) {
      orchestrator::StatusList l;
      l.emplace_back(core::SiloId("live"), SiloRuntime{SiloStatus{SiloStatus::Running{}}, "live"});
      l.emplace_back(core::SiloId("paused"),
                     SiloRuntime{SiloStatus{SiloStatus::Stopped{}}, "paused"});
      list->reply.send(std::move(l));
    }
  }
}

struct Starts final : ManagementPort {
  std::vector<std::string> started;
  std::expected<void, std::string> build_state(const ManagementServeContext&) override {
    return {};
  }
  bool has_state() const override { return true; }
  base::Awaitable<void> serve(ManagementServeContext, base::CancellationToken,
                              base::OneShotSender<std::uint16_t>) override {
    co_return;
  }
  void set_bootstrap_code(std::string) override {}
  void runtime_changed(const RuntimeState&) override {}
  void start_telemetry_upload(base::CancellationToken) override {}
  base::Awaitable<void> stopped() override { co_return; }
  bool has_silo_lifecycle_ops() const override { return true; }
  bool bootstrap_code_outstanding(const std::string&) override { return false; }
  // The name is recorded before the result is chosen, so a failed start also appears in the list.
  base::Awaitable<std::expected<void, std::string>> start_silo(std::string name) override {
    started.push_back(name);
    if (name == "broken") co_return std::unexpected(std::string("no config"));
    co_return std::expected<void, std::string>();
  }
};

// Supplies one name for each outcome. The chat overrides fail on purpose, to show that an
// unreadable source does not keep the lane override "new" from being started.
struct Bindings final : ChannelBindingsPort {
  AutostartBindings read_binding_files(const std::filesystem::path&,
                                       const std::vector<std::string>&) override {
    AutostartBindings b;
    b.whatsapp_silo = "live";
    b.chat_binding_silos = {"paused", "broken"};
    return b;
  }
  base::Awaitable<std::expected<std::vector<std::string>, std::string>> chat_overrides(
      std::filesystem::path) override {
    co_return std::unexpected(std::string("store locked"));
  }
  base::Awaitable<std::expected<std::vector<std::string>, std::string>> lane_overrides(
      std::filesystem::path) override {
    co_return std::vector<std::string>{"new"};
  }
};

TEST(LaunchAutostart, WaitsForReadyThenStartsWhatIsNotLive) {
  testing::StartedRuntime rt;
  auto clock = std::make_shared<base::time::ManualClock>();
  auto shell = platform::make_headless_shell();
  auto starts = std::make_shared<Starts>();
  AppServices s;
  s.management = starts;
  s.channel_bindings = std::make_shared<Bindings>();
  auto app = std::make_shared<App>(App{*shell, rt, s, "0.1.0"});
  app->clock = clock;
  auto state = std::make_shared<RuntimeState>();
  state->status = "downloading";
  auto [tx, rx] = base::channel<orchestrator::OrchestratorCommand>(4);
  rt.spawn(listing_actor(std::move(rx)));
  orchestrator::OrchestratorHandle handle(tx, std::make_shared<core::SharedRouteTable>());

  base::log::testing::Capture capture;
  RuntimeServicesContext ctx{app, "/w", "/d", state, "", false, {}};
  spawn_launch_autostart(ctx, handle);
  // Not ready for two minutes of polling: nothing is listed or started.
  for (int i = 0; i < 240; ++i) {
    // Each round waits until the poll is asleep again before moving time. Otherwise several
    // advances could pass during one poll, and the 240 steps of 500 ms would not stand for 240
    // polls.
    ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
    clock->advance(std::chrono::milliseconds(500));
  }
  // Once the poll sleeps again, the last round is over, so the empty list below is not just a
  // start that has yet to happen.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_TRUE(starts->started.empty());
  shell->manage(std::make_shared<ManagementTokenText>());
  {
    // The poll runs on the runtime and reads this state, so the status is changed under its mutex.
    // The lock is released before the clock wakes the poll.
    std::lock_guard lock(state->mutex);
    state->status = "ready";
  }
  clock->advance(std::chrono::milliseconds(500));
  // "live" is running and gets skipped, while "paused" is listed as stopped and gets started.
  // "new" is not in the listing at all and is started too. "broken" carries its error text, and
  // its failure does not stop "new" after it.
  const std::string summary =
      "launch autostart: started [\"paused\", \"new\"] skipped [\"live\"] failed [(\"broken\", "
      "\"no config\")]";
  ASSERT_TRUE(testing::eventually([&] {
    auto m = capture.messages("silo_lifecycle::runtime_services::launch_autostart");
    return !m.empty() && m.back() == summary;
  }));
  // Starts follow binding order, with the chat silos before the lane override. Waiting for the
  // summary first means the starts are finished when the list is read.
  EXPECT_EQ(starts->started, (std::vector<std::string>{"paused", "broken", "new"}));
}

}  // namespace
}  // namespace taluvo::app_shell::runtime_services
