// The shutdown with every peer hung: each step gives up at its bound (virtual time), every phase
// line is written in order, and the whole stays within the sum of the bounds.
#include "taluvo/app_shell/app_exit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "taluvo/base/log.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::app_shell::app_exit {
namespace {

using namespace std::chrono_literals;

// A service that never ends, however often it is told to.
ServiceStop hung(std::shared_ptr<std::atomic<int>> aborted = nullptr) {
  ServiceStop s;
  // Nobody cancels this token, so the wait never ends by itself. The copy lives in the closure
  // rather than in the coroutine's frame, so `finished` must outlive the wait it starts.
  base::CancellationToken never;
  s.finished = [never]() -> base::Awaitable<void> { co_await never.cancelled(); };
  // Counts the abort but ends nothing: `finished` keeps waiting even afterwards.
  if (aborted) s.abort = [aborted] { ++*aborted; };
  return s;
}

struct HungProxies final : EgressProxyRegistryPort {
  int count;
  explicit HungProxies(int n) : count(n) {}
  std::vector<ServiceStop> shutdown_all() override {
    std::vector<ServiceStop> v;
    for (int i = 0; i < count; ++i) v.push_back(hung());
    return v;
  }
  void clear_shutdown() override {}
  std::uint64_t relayed_completions() const override { return 0; }
};

struct HungFinance final : FinanceRegistryPort {
  std::shared_ptr<std::atomic<int>> aborted = std::make_shared<std::atomic<int>>(0);
  // Closing succeeds at once; it is the two services handed back that hang, and they share one
  // counter.
  base::Awaitable<std::vector<ServiceStop>> close_and_take_all() override {
    std::vector<ServiceStop> v;
    v.push_back(hung(aborted));
    v.push_back(hung(aborted));
    co_return v;
  }
};

struct SlowWriters final : WritersPort {
  std::vector<std::string>* order;
  explicit SlowWriters(std::vector<std::string>* o) : order(o) {}
  void open(const std::filesystem::path&, const std::filesystem::path&) override {}
  std::shared_ptr<observability::ObservabilitySink> observability_sink() const override {
    return nullptr;
  }
  std::optional<core::TelemetryWriter> telemetry_sender() const override { return std::nullopt; }
  void drop_telemetry_sender() override { order->push_back("telemetry"); }
  void drop_observability_sender() override { order->push_back("observability"); }
  // Reports a failed join at once, without waiting out the bound, so the 3s in the log line adds
  // nothing to the virtual time measured.
  bool join_observability_writer(std::chrono::milliseconds) override { return false; }
};

// Hangs in the gate alone. Stopping the core would succeed at once, so the timeout logged for it
// comes from waiting for the gate to close.
struct HungCore final : TerminalCorePort {
  void configure_terminal_core_lifecycle(const std::filesystem::path&) override {}
  base::Awaitable<void> close_quit_gate() override {
    base::CancellationToken never;
    co_await never.cancelled();
  }
  void reopen_quit_gate() override {}
  base::Awaitable<std::expected<void, std::string>> stop_owned_core_on_quit() override {
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<bool> agents_busy(std::filesystem::path) override { co_return false; }
};

TEST(Shutdown, EveryPeerHungStillEndsWithinTheBoundsAndLogsEveryPhase) {
  testing::StartedRuntime rt;
  auto clock = std::make_shared<base::time::ManualClock>();
  auto shell = platform::make_headless_shell();
  std::vector<std::string> writer_order;
  auto finance = std::make_shared<HungFinance>();
  AppServices svc;
  // Three proxies here and two for egress, yet they add 4 and 6 seconds to the sum below: each
  // group shares one bound, while the finance services cost 5 seconds apiece.
  svc.proxies = std::make_shared<HungProxies>(3);
  svc.egress = std::make_shared<HungProxies>(2);
  svc.finance = finance;
  svc.writers = std::make_shared<SlowWriters>(&writer_order);
  svc.terminal_core = std::make_shared<HungCore>();
  auto app = std::make_shared<App>(App{*shell, rt, svc, "0.1.0"});
  app->clock = clock;

  // An orchestrator that takes the shutdown command and never answers.
  auto [tx, rx] = base::channel<orchestrator::OrchestratorCommand>(4);
  auto rs = std::make_shared<RuntimeState>();
  rs->orchestrator.emplace(tx, std::make_shared<core::SharedRouteTable>());
  shell->manage(rs);
  auto mcp = std::make_shared<McpShutdownSlot>();
  auto mgmt = std::make_shared<ManagementServerTokenSlot>();
  shell->manage(mcp);
  shell->manage(mgmt);

  base::log::testing::Capture capture;
  auto start = clock->steady_now();
  auto done = boost::asio::co_spawn(
      rt.context(), shutdown_on_exit(app, ExitReason::terminated(), {}), boost::asio::use_future);
  // Gives the runtime a millisecond of real time, then jumps virtual time to the earliest pending
  // deadline. Going exactly that far keeps the elapsed time equal to the sum of the bounds waited
  // out. With no deadline pending yet, the loop just polls again.
  while (done.wait_for(1ms) != std::future_status::ready) {
    if (auto next = clock->next_deadline()) clock->advance(*next - clock->steady_now());
  }
  done.get();
  auto elapsed = clock->steady_now() - start;

  EXPECT_TRUE(mcp->token.is_cancelled());
  EXPECT_TRUE(mgmt->token.is_cancelled());
  EXPECT_EQ(finance->aborted->load(), 2) << "each hung finance service is aborted at its bound";
  EXPECT_EQ(writer_order, (std::vector<std::string>{"telemetry", "observability"}));
  // 48 (core) + 2 x 5 (finance) + 6 (egress) + 10 (orchestrator) + 4 (proxies).
  EXPECT_LE(elapsed, std::chrono::seconds(78));
  // Together with the upper limit this demands exactly 48 + 10 + 6 + 10 + 4 = 78 seconds, so a
  // bound that is skipped fails the test just as one that is overrun does.
  EXPECT_GE(elapsed, std::chrono::seconds(78));

  // Listed as logged, which is not the order of the phase numbers: the phase 1 line precedes two
  // of the phase 0 lines. An extra or missing line fails the comparison too.
  const std::vector<std::string> expected{
      "owned korvo-core stop timed out on exit (deadline has elapsed)",
      "MCP HTTP server cancellation requested",
      "management server cancellation requested",
      "phase 0: egress proxies drained",
      "orchestrator shutdown did not complete within 10s — host silos may outlive the app",
      "phase 1 complete — proxies drained",
      "phase 0 complete — telemetry sender dropped",
      "observability writer join timed out after 3s — abandoning",
      "phase 0 complete — observability sender dropped, writer joined",
  };
  EXPECT_EQ(capture.messages("taluvo_os_lib::shutdown"), expected);
  (void)rx;
}

TEST(Shutdown, ExitOriginFromTheFlags) {
  struct Case {
    bool tray, failed;
    std::int64_t code;
    ExitReason::Kind kind;
  };
  // The tray flag decides first, whatever the code. Without it 0 and 7 count as requested, while
  // the no-code marker and 1 << 40, which does not fit in 32 bits, count as terminated.
  for (const auto& c : {Case{true, false, 0, ExitReason::Kind::TrayQuit},
                        Case{true, true, kNoExitCode, ExitReason::Kind::TrayQuit},
                        Case{false, false, 0, ExitReason::Kind::Requested},
                        Case{false, false, 7, ExitReason::Kind::Requested},
                        Case{false, false, kNoExitCode, ExitReason::Kind::Terminated},
                        Case{false, false, std::int64_t{1} << 40, ExitReason::Kind::Terminated}}) {
    auto r = exit_origin(c.tray, c.failed, c.code);
    EXPECT_EQ(r.kind, c.kind) << c.tray << c.failed << c.code;
    EXPECT_EQ(r.stop_failed, c.tray && c.failed);
  }
}

}  // namespace
}  // namespace taluvo::app_shell::app_exit

namespace taluvo::app_shell::app_exit {
namespace {

// The handler answers through the event's own `prevented` flag: an exit without a code is held
// back, while one with code 3 goes through and leaves its code in a global.
TEST(RunEvents, CodelessExitKeepsTheTrayAndACodeIsRemembered) {
  testing::StartedRuntime rt;
  auto shell = platform::make_headless_shell();
  auto app = std::make_shared<App>(App{*shell, rt, {}, "0.1.0"});
  platform::RunEvent closed{platform::RunEvent::Kind::ExitRequested, std::nullopt};
  handle_run_event(app, closed);
  EXPECT_TRUE(closed.prevented);
  EXPECT_EQ(REQUESTED_EXIT_CODE.load(), kNoExitCode);
  platform::RunEvent asked{platform::RunEvent::Kind::ExitRequested, 3};
  handle_run_event(app, asked);
  EXPECT_FALSE(asked.prevented);
  // Reads the code and puts the marker back in one step, because the variable is global and a
  // later test in the same process would otherwise find the 3.
  EXPECT_EQ(REQUESTED_EXIT_CODE.exchange(kNoExitCode), 3);
}

}  // namespace
}  // namespace taluvo::app_shell::app_exit
