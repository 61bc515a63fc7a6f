// The registries' drains as the shell runs them: real proxies end when told and the drain
// returns without waiting out its bound; a proxy or finance service that hangs is given up at
// the bound (virtual time) and a hung finance service is released.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "taluvo/app_shell/app_exit.hpp"
#include "taluvo/app_shell/app_writers.hpp"
#include "taluvo/observability/ledger.hpp"
#include "taluvo/silo_lifecycle/proxy_services.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::silo_lifecycle {

using app_shell::AppWriters;
namespace app_exit = app_shell::app_exit;
namespace {

using namespace std::chrono_literals;
namespace ap = app_proxy;

// Runs the shell's drain on `clock`. With `move_time`, virtual time moves on whenever the drain
// waits for it; without, the drain has to end on the services' own signals. Returns how much
// virtual time passed.
base::time::Duration drain_on(base::Runtime& rt, base::time::ManualClock& clock,
                              std::vector<ServiceStop> stops, std::chrono::milliseconds total,
                              std::optional<std::chrono::milliseconds> each, bool move_time,
                              bool abort = false) {
  auto start = clock.steady_now();
  auto done = boost::asio::co_spawn(rt.context(),
                                    app_exit::drain(clock, std::move(stops), total, each, abort),
                                    boost::asio::use_future);
  if (move_time) {
    while (done.wait_for(1ms) != std::future_status::ready)
      if (auto next = clock.next_deadline()) clock.advance(*next - clock.steady_now());
  } else if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the drain did not end on the services' signals";
    std::abort();  // the drain still refers to this frame
  }
  done.get();
  return clock.steady_now() - start;
}

TEST(ProxyDrain, RunningProxiesEndWhenToldAndTheRegistryRefusesUntilCleared) {
  auto registry = std::make_shared<ap::ProxyRegistry>();
  auto routes = std::make_shared<core::SharedRouteTable>();
  ASSERT_TRUE(registry->start_silo_rt(ap::SiloProxySpec{"one", "t1", routes, {}}, 0));
  ASSERT_TRUE(registry->start_silo_rt(ap::SiloProxySpec{"two", "t2", routes, {}}, 0));
  AppProxyRegistryPort port(registry);

  auto stops = port.shutdown_all();
  EXPECT_EQ(registry->get_port("one"), std::nullopt);
  EXPECT_FALSE(registry->start_silo_rt(ap::SiloProxySpec{"three", "t3", routes, {}}, 0));

  testing::StartedRuntime rt;
  base::time::ManualClock clock;
  // The proxies' threads end on their own: no virtual time has to pass.
  EXPECT_EQ(drain_on(rt, clock, std::move(stops), 4s, 2s, false), base::time::Duration::zero());

  port.clear_shutdown();
  auto again = registry->start_silo_rt(ap::SiloProxySpec{"three", "t3", routes, {}}, 0);
  ASSERT_TRUE(again);
  registry->stop_silo("three");
}

TEST(ProxyDrain, EachProxyEndsByItsSignalOrIsGivenUpAtTheBound) {
  enum class End { Finishes, PromiseBroken, Hangs };
  struct Case {
    End end;
    base::time::Duration waited;
  };
  for (auto [end, waited] :
       {Case{End::Finishes, 0s}, Case{End::PromiseBroken, 0s}, Case{End::Hangs, 2s}}) {
    SCOPED_TRACE(static_cast<int>(end));
    ap::ProxyDrainHandles handles;
    base::CancellationToken token;
    handles.cancel_tokens.push_back(token);
    std::optional<std::promise<void>> promise(std::in_place);
    handles.drain_receivers.push_back(promise->get_future());
    // The proxy's thread: ends once its token is cancelled, as told.
    auto reg = token.on_cancel([&] {
      if (end == End::Finishes) promise->set_value();
      if (end == End::PromiseBroken) promise.reset();
    });

    testing::StartedRuntime rt;
    base::time::ManualClock clock;
    EXPECT_EQ(drain_on(rt, clock, proxy_stops(std::move(handles)), 4s, 2s, end == End::Hangs),
              waited);
    EXPECT_TRUE(token.is_cancelled());
    if (promise) promise.reset();  // lets the watcher of the hung proxy go
  }
}

// A finance service whose shutdown never ends; tells when the last reference went.
struct HungFinance final : ap::FinanceService {
  std::shared_ptr<std::atomic<bool>> released;
  explicit HungFinance(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
  ~HungFinance() override { released->store(true); }
  base::Awaitable<void> shutdown() override {
    base::CancellationToken never;
    co_await never.cancelled();
  }
};

struct QuickFinance final : ap::FinanceService {
  std::shared_ptr<std::atomic<int>> stopped;
  explicit QuickFinance(std::shared_ptr<std::atomic<int>> s) : stopped(std::move(s)) {}
  base::Awaitable<void> shutdown() override {
    ++*stopped;
    co_return;
  }
};

TEST(FinanceDrain, TakesEveryServiceOutAndReleasesTheOneThatHangsAtItsBound) {
  ap::FinanceRegistry registry;
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<int>>(0);
  registry.insert("hung", std::make_shared<HungFinance>(released));
  registry.insert("quick", std::make_shared<QuickFinance>(stopped));
  AppFinanceRegistryPort port(registry);

  testing::StartedRuntime rt;
  auto stops = testing::run(rt, port.close_and_take_all());
  EXPECT_FALSE(registry.contains("hung"));
  EXPECT_FALSE(registry.contains("quick"));
  ASSERT_EQ(stops.size(), 2u);

  base::time::ManualClock clock;
  // As the shell does: one service at a time, each with its own bound (in name order).
  auto one = [&](std::size_t i) {
    std::vector<ServiceStop> v;
    v.push_back(std::move(stops[i]));
    return v;
  };
  EXPECT_EQ(drain_on(rt, clock, one(0), 5s, std::nullopt, true, true), 5s) << "hung";
  EXPECT_EQ(drain_on(rt, clock, one(1), 5s, std::nullopt, false, true), 0s) << "quick";
  EXPECT_EQ(stopped->load(), 1);
  stops.clear();
  EXPECT_TRUE(released->load()) << "given up, the service is let go (its task aborted)";
}

TEST(EgressLedger, TheWritersFillTheEgressHolderAndShutdownEmptiesIt) {
  testing::TempDir dir("egress-ledger");
  auto egress = std::make_shared<ap::EgressProxyRegistry>();
  AppWriters writers(egress->observability(), std::make_shared<std::atomic<bool>>(false));
  writers.open(dir / "traces.db", dir.path());

  observability::SystemSnapshotEvent snap;
  snap.timestamp = observability::now_utc();
  EXPECT_TRUE(egress->observability()->send(observability::ObservabilityEvent{snap}));
  EXPECT_EQ(writers.observability_sink(), egress->observability());

  writers.drop_telemetry_sender();
  writers.drop_observability_sender();
  EXPECT_FALSE(egress->observability()->send(observability::ObservabilityEvent{snap}));
  // No sender is left behind in the egress holder, so the ledger's writer can finish.
  EXPECT_TRUE(writers.join_observability_writer(10s));
}

}  // namespace
}  // namespace taluvo::silo_lifecycle
