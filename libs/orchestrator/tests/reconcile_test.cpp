/*
 * Runs single reconcile passes over a hand-built orchestrator state and checks what becomes of its
 * statuses, its routes and the silos whose folders are gone. Each case fills the state, tells the
 * fake supervisor what to discover or how to fail, and calls run_pass, which returns once the
 * coroutine has finished. The state is shared by pointer with the runtime, so a case touches it
 * only between passes. Silo folders on disk matter as much as the state, because a silo without
 * one is stopped and forgotten.
 */
#include "taluvo/orchestrator/reconcile.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "taluvo/testing/fake_supervisor.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace orch = taluvo::orchestrator;
namespace base = taluvo::base;
using orch::SiloStatus;
using orch::SupervisedInstance;
using taluvo::core::SiloId;
using taluvo::core::SiloRoute;
using namespace std::chrono_literals;

class Reconcile : public ::testing::Test {
 protected:
  taluvo::testing::TempDir tmp{"orch-reconcile-"};
  base::Runtime rt{2};
  std::shared_ptr<orch::testing::FakeSupervisor> sup =
      std::make_shared<orch::testing::FakeSupervisor>();
  orch::OrchestratorState state;

  void SetUp() override {
    rt.start();
    state.workspace_dir = tmp.path();
    state.data_dir = tmp / ".taluvo";
    state.supervisor = sup;
    fs::create_directories(tmp / "silos");
  }
  void TearDown() override {
    // A discovery that is still held would otherwise be left waiting while the runtime is stopped
    // and joined; this also covers a case that ended early on a failed assertion.
    sup->release_discovery();
    rt.stop();
    rt.join();
  }
  // Adds a silo with both its folder and its state entry, since a pass would prune an entry
  // without a folder. `age` backdates the start: 6s sets `since` to six seconds ago, and no value
  // leaves it empty.
  void add(const std::string& name, SiloStatus status,
           std::optional<orch::Clock::duration> age = std::nullopt) {
    fs::create_directories(tmp / "silos" / name);
    std::optional<orch::Clock::time_point> since;
    if (age) since = orch::Clock::now() - *age;
    state.silos.insert_or_assign(SiloId(name),
                                 orch::SiloRuntime{status, name, since, false, std::nullopt});
  }
  void run_pass() {
    std::promise<void> done;
    // The coroutine takes pointers as parameters and captures nothing, because parameters are kept
    // in the coroutine's frame while captures would belong to the lambda object. Both pointers
    // stay valid since run_pass blocks until the promise is set.
    auto body = [](orch::OrchestratorState* s, std::promise<void>* p) -> base::Awaitable<void> {
      co_await orch::reconcile(*s);
      p->set_value();
    };
    rt.spawn(body(&state, &done));
    done.get_future().get();
  }
  SiloStatus status(const std::string& name) { return state.silos.at(SiloId(name)).status; }
  const SiloRoute* route(const std::string& name) {
    // The snapshot is kept in a member because the returned pointer points into it. It is good
    // until the next call of route(), which replaces the snapshot.
    routes_ = state.route_table->load();
    return routes_->lookup(name);
  }
  std::shared_ptr<const taluvo::core::RouteTable> routes_;
};

const SiloStatus RUNNING{SiloStatus::Running{}};
const SiloStatus STARTING{SiloStatus::Starting{}};
const SiloStatus STOPPED{SiloStatus::Stopped{}};
const SiloStatus UNKNOWN{SiloStatus::Unknown{}};
const SiloStatus PAUSED{SiloStatus::Paused{orch::PauseReason{orch::PauseReason::UserRequested{}}}};
const SiloStatus FAILED{SiloStatus::Failed{"broken"}};

TEST_F(Reconcile, StatusesAndRoutesFollowDiscovery) {
  enum class Proc { None, Live, NotLive, LiveNoAddr };
  struct Case {
    const char* name;
    SiloStatus before;
    std::optional<orch::Clock::duration> age;
    Proc proc;
    SiloStatus after;
    bool routed;
  };
  // The ages lie on both sides of the grace period for a starting silo. At 2s an undiscovered or
  // not yet live silo stays Starting, while at 6s it becomes Stopped if nothing was found and
  // Unknown if a process was found that is not live. Paused and Failed hold whatever discovery
  // says.
  const std::vector<Case> cases{
      {"fresh-unseen", STARTING, 2s, Proc::None, STARTING, false},
      {"late-unseen", STARTING, 6s, Proc::None, STOPPED, false},
      {"running-gone", RUNNING, std::nullopt, Proc::None, STOPPED, false},
      {"fresh-not-live", STARTING, 2s, Proc::NotLive, STARTING, true},
      {"late-not-live", STARTING, 6s, Proc::NotLive, UNKNOWN, true},
      {"fresh-live", STARTING, 1s, Proc::Live, RUNNING, true},
      {"live-no-addr", UNKNOWN, std::nullopt, Proc::LiveNoAddr, RUNNING, false},
      {"paused-running", PAUSED, std::nullopt, Proc::Live, PAUSED, true},
      {"paused-gone", PAUSED, std::nullopt, Proc::None, PAUSED, false},
      {"failed-gone", FAILED, std::nullopt, Proc::None, FAILED, false},
  };
  orch::RouteMap published;
  std::vector<SupervisedInstance> instances;
  for (const auto& c : cases) {
    add(c.name, c.before, c.age);
    // Stale routes everywhere but on the just-started silo, which the pass leaves untouched.
    if (std::string(c.name) != "fresh-unseen")
      published.emplace(c.name, SiloRoute{"127.0.0.1", 1000});
    if (c.proc == Proc::None) continue;
    // NotLive still gets an address below, and LiveNoAddr is live without one: a route depends on
    // the address, not on liveness.
    SupervisedInstance inst{c.name, c.proc != Proc::NotLive, std::nullopt, 42};
    if (c.proc != Proc::LiveNoAddr)
      inst.addr = std::pair<std::string, std::uint16_t>{"127.0.0.1", 4100};
    instances.push_back(inst);
  }
  state.route_table->store(taluvo::core::RouteTable(std::move(published)));
  sup->discovered = instances;

  run_pass();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status(c.name), c.after) << orch::debug_string(status(c.name));
    ASSERT_EQ(route(c.name) != nullptr, c.routed);
    if (c.routed && std::string(c.name) != "paused-running") {
      // The stale routes used port 1000, so 4100 shows that the pass replaced the route and did
      // not just leave the old one.
      EXPECT_EQ(route(c.name)->port, 4100);
    }
  }
  // Only silos started moments ago are passed as recent.
  EXPECT_EQ(sup->last_recent,
            (std::set<std::string>{"fresh-live", "fresh-not-live", "fresh-unseen"}));
  // The start time is kept as long as the silo is Starting, as later passes need it to measure the
  // grace period, and is cleared once it is Running.
  EXPECT_TRUE(state.silos.at(SiloId("fresh-not-live")).since.has_value());
  EXPECT_FALSE(state.silos.at(SiloId("fresh-live")).since.has_value());
}

TEST_F(Reconcile, FailedDiscoveryMakesEverySiloUnknownAndKeepsRoutes) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"adapter error", [&] { sup->discovered = std::unexpected(std::string("boom")); }},
      {"in flight", [&] { state.discovery_in_flight->store(true); }},
      {"no supervisor", [&] { state.supervisor.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The arrangements change shared state, so supervisor, flag and result are put back before
    // each case; otherwise the raised flag would also decide the case after it.
    state.supervisor = sup;
    state.discovery_in_flight->store(false);
    sup->discovered = std::vector<SupervisedInstance>{};
    add("alpha", RUNNING);
    add("beta", PAUSED);
    state.route_table->store(
        taluvo::core::RouteTable(orch::RouteMap{{"alpha", SiloRoute{"127.0.0.1", 1}}}));
    c.arrange();
    run_pass();
    EXPECT_EQ(status("alpha"), UNKNOWN);
    // Unlike in a successful pass, even a paused silo loses its status here, because nothing is
    // known about its process.
    EXPECT_EQ(status("beta"), UNKNOWN);
    EXPECT_NE(route("alpha"), nullptr);
  }
}

TEST_F(Reconcile, SlowDiscoveryTimesOutAndClearsItsFlagWhenDone) {
  state.discovery_timeout = 50ms;
  add("alpha", RUNNING);
  sup->hold_discovery = true;
  run_pass();
  EXPECT_EQ(status("alpha"), UNKNOWN);
  // The timeout ends the wait but not the discovery, so the flag stays up and keeps a later pass
  // from starting a second one beside it.
  EXPECT_TRUE(state.discovery_in_flight->load());
  sup->release_discovery();
  for (int i = 0; i < 1000 && state.discovery_in_flight->load(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(state.discovery_in_flight->load());
}

TEST_F(Reconcile, NoRecordsRunsNoDiscovery) {
  state.route_table->store(
      taluvo::core::RouteTable(orch::RouteMap{{"ghost", SiloRoute{"127.0.0.1", 1}}}));
  fs::create_directories(tmp / "silos" / "kept");
  state.route_table->store(taluvo::core::RouteTable(
      orch::RouteMap{{"ghost", SiloRoute{"127.0.0.1", 1}}, {"kept", SiloRoute{"127.0.0.1", 2}}}));
  // The ghost has a route but neither a folder nor a state entry. Being told that no process
  // exists counts as stopped, so its route can go, while the folder alone is enough to keep the
  // route of `kept`.
  sup->stop_errors.emplace("ghost", orch::OrchestratorError::no_active_process("ghost"));
  run_pass();
  EXPECT_EQ(sup->discover_calls, 0);
  EXPECT_EQ(route("ghost"), nullptr);
  EXPECT_NE(route("kept"), nullptr);
}

TEST_F(Reconcile, SilosGoneFromDiskAreStoppedAndForgotten) {
  for (const char* n : {"gone-ok", "gone-idle", "gone-stuck"}) {
    add(n, RUNNING);
    fs::remove_all(tmp / "silos" / n);
  }
  add("here", RUNNING);
  sup->discovered = std::vector<SupervisedInstance>{
      {"gone-stuck", true, std::pair<std::string, std::uint16_t>{"127.0.0.1", 4200}, 7},
      {"here", true, std::pair<std::string, std::uint16_t>{"127.0.0.1", 4300}, 8}};
  sup->stop_errors.emplace("gone-idle", orch::OrchestratorError::no_active_process("gone-idle"));
  sup->stop_errors.emplace("gone-stuck", orch::OrchestratorError::runtime("permission denied"));
  run_pass();
  // The stops follow the order of the names, not the order in which the silos were added.
  EXPECT_EQ(sup->stops, (std::vector<std::string>{"gone-idle", "gone-ok", "gone-stuck"}));
  EXPECT_FALSE(state.silos.contains(SiloId("gone-ok")));
  EXPECT_FALSE(state.silos.contains(SiloId("gone-idle")));
  ASSERT_TRUE(state.silos.contains(SiloId("gone-stuck")));  // retried next pass
  // The failed stop keeps the entry for another try, but the route goes at once even though
  // discovery still reports a live address.
  EXPECT_EQ(route("gone-stuck"), nullptr);
  EXPECT_NE(route("here"), nullptr);
}

TEST_F(Reconcile, UnreadableInventorySkipsThePruneAndWarnsOncePerKind) {
  add("alpha", RUNNING);
  // With the whole folder gone the inventory cannot be read, which must not be taken for an empty
  // one: that would stop every silo.
  fs::remove_all(tmp / "silos");
  run_pass();
  run_pass();
  EXPECT_TRUE(state.silos.contains(SiloId("alpha")));
  EXPECT_TRUE(sup->stops.empty());
  const auto odd = taluvo::core::IoError::from_errno(EXDEV, "x");
  // EXDEV is a kind the passes above did not meet, so its first warning is reported and its second
  // is not. ENOENT was already used up by those passes, so it gives false at its first direct
  // call, even with another message.
  EXPECT_TRUE(orch::warn_inventory_error_once(odd));
  EXPECT_FALSE(orch::warn_inventory_error_once(odd));
  EXPECT_FALSE(orch::warn_inventory_error_once(taluvo::core::IoError::from_errno(ENOENT, "y")));
}

}  // namespace
