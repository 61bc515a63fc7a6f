/*
 * Exercises OrchestratorState without starting a silo: tests seed its `silos` map and route table,
 * call one transition, then read back status, routes or telemetry. Status and routes are separate
 * pieces of state, and much of what is checked is which transitions touch one, the other or both.
 * Silo facts missing from memory, such as the routing mode, come from marker files under the data
 * folder, so those must be written before the call that reads them. The last test covers the debug
 * text of statuses.
 */
#include "taluvo/orchestrator/state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/base/thread_channel.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace orch = taluvo::orchestrator;
using orch::PauseReason;
using orch::SiloStatus;
using taluvo::core::SiloId;
using taluvo::core::SiloRoute;

void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

class State : public ::testing::Test {
 protected:
  // Declared before `state`, so it is destroyed after it: the folder outlives the object that
  // points into it.
  taluvo::testing::TempDir tmp{"orch-state-"};
  orch::OrchestratorState state;

  // Creates folders and markers only. The `silos` map stays empty until a test calls record() or a
  // method that makes a record itself.
  void SetUp() override {
    state.workspace_dir = tmp.path();
    state.data_dir = tmp / ".taluvo";
    for (const char* n : {"alpha", "beta"}) {
      fs::create_directories(tmp / "silos" / n);
      put(state.data_dir / "silo_metadata" / n / "agent-runtime", "openclaw");
    }
  }
  // Replaces the whole table, so a silo not named here loses any earlier route.
  void publish(std::initializer_list<std::string> silos) {
    orch::RouteMap routes;
    for (const auto& s : silos) routes.emplace(s, SiloRoute{"127.0.0.1", 4000});
    state.route_table->store(taluvo::core::RouteTable(std::move(routes)));
  }
  bool has_route(std::string_view s) const {
    return state.route_table->load()->lookup(s) != nullptr;
  }
  // Writes the map directly, going round the pause rule of set_silo_status, so a test can start
  // from any status. Routing is left unset.
  void record(std::string name, SiloStatus status) {
    orch::SiloRuntime rt{std::move(status), name, std::nullopt, false, std::nullopt};
    state.silos.insert_or_assign(SiloId(name), std::move(rt));
  }
  // Needs an existing record: the optional is dereferenced unchecked. Tests that expect no record
  // call get_status themselves.
  SiloStatus status_of(std::string_view s) const { return state.get_status(SiloId(s))->status; }
};

const SiloStatus kCrashLoop{SiloStatus::Paused{PauseReason{PauseReason::CrashLoop{3, 300}}}};
const SiloStatus kRevoked{SiloStatus::Paused{PauseReason{PauseReason::CloudSessionRevoked{}}}};

TEST_F(State, SetStatusNeverOverridesPauseButDropsRoute) {
  record("alpha", kCrashLoop);
  publish({"alpha"});
  // Running is refused because the crash-loop pause wins, and the route survives. Failed below is
  // refused as well, yet it still takes the route away.
  state.set_silo_status(SiloId("alpha"), SiloStatus{SiloStatus::Running{}});
  EXPECT_EQ(status_of("alpha"), kCrashLoop);
  EXPECT_TRUE(has_route("alpha"));
  state.set_silo_status(SiloId("alpha"), SiloStatus{SiloStatus::Failed{"x"}});
  EXPECT_EQ(status_of("alpha"), kCrashLoop);
  EXPECT_FALSE(has_route("alpha"));
}

TEST_F(State, PauseOfUnknownSiloOnlyRemovesRoute) {
  publish({"ghost", "beta"});
  // Held across the pause to show that removal publishes a new table instead of editing this one.
  auto before = state.route_table->load();
  state.pause_silo(SiloId("ghost"), PauseReason{PauseReason::UserRequested{}});
  EXPECT_TRUE(state.silos.empty());
  EXPECT_FALSE(has_route("ghost"));
  EXPECT_TRUE(has_route("beta"));
  // The old snapshot is untouched: readers holding it see a consistent map.
  EXPECT_NE(before->lookup("ghost"), nullptr);
  // Removing a route that is not there publishes nothing.
  auto now = state.route_table->load();
  state.remove_route("ghost");
  // Compares the snapshots themselves, not their contents: a needless store of an equal table
  // would fail here.
  EXPECT_EQ(state.route_table->load(), now);
}

TEST_F(State, ResumeOnlyCloudSessionRevoked) {
  record("alpha", kRevoked);
  // A pause the user asked for must outlast a resume; only the revoked-session pause is lifted.
  record("beta", SiloStatus{SiloStatus::Paused{PauseReason{PauseReason::UserRequested{}}}});
  state.resume_paused_silos();
  EXPECT_EQ(status_of("alpha"), SiloStatus{SiloStatus::Running{}});
  EXPECT_TRUE(status_of("beta").is<SiloStatus::Paused>());
}

TEST_F(State, PauseCloudRoutedSkipsFailedAndOtherRoutes) {
  // Cloud-routed but already failed: pausing it would hide the failure text, so the status must
  // stay.
  record("alpha", SiloStatus{SiloStatus::Failed{"bad"}});
  state.silos.at(SiloId("alpha")).routing = taluvo::core::SiloRoutingMode::TaluvoCloud;
  record("beta", SiloStatus{SiloStatus::Running{}});
  // beta's routing is unset: read from its marker.
  put(state.data_dir / "silo_metadata" / "beta" / "routing-mode", "taluvo-cloud");
  record("gamma", SiloStatus{SiloStatus::Running{}});
  state.silos.at(SiloId("gamma")).routing = taluvo::core::SiloRoutingMode::Ollama;
  publish({"alpha", "beta"});
  state.pause_cloud_routed_silos();
  EXPECT_EQ(status_of("alpha"), SiloStatus{SiloStatus::Failed{"bad"}});
  EXPECT_EQ(status_of("beta"), kRevoked);
  EXPECT_EQ(status_of("gamma"), SiloStatus{SiloStatus::Running{}});
  // Unlike pause_silo, this pause leaves the route table alone, even for beta, which did become
  // paused.
  EXPECT_TRUE(has_route("alpha"));
  EXPECT_TRUE(has_route("beta"));
}

TEST_F(State, RegisterResetsRunningToStopped) {
  record("alpha", SiloStatus{SiloStatus::Running{}});
  put(state.data_dir / "silo_metadata" / "alpha" / "routing-mode", "ollama");
  ASSERT_TRUE(state.register_silo(SiloId("alpha")));
  auto rt = *state.get_status(SiloId("alpha"));
  EXPECT_EQ(rt.status, SiloStatus{SiloStatus::Stopped{}});
  EXPECT_EQ(rt.routing, taluvo::core::SiloRoutingMode::Ollama);
  // An id that would climb out of the silos folder is refused with an error.
  auto bad = state.register_silo(SiloId("../up"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid silo path: invalid silo_id: \"../up\"");
}

TEST_F(State, StartFailureTable) {
  using E = orch::OrchestratorError;
  // The last two cases are both start_failed and differ only in their text: "sandbox unavailable
  // for ..." gives a pause, other text a failure. The no_runtime text is swapped for advice to the
  // user.
  const std::pair<E, SiloStatus> cases[] = {
      {E::no_runtime("silo 'alpha' has no runtime"),
       SiloStatus{SiloStatus::Failed{"alpha's agent is not fully set up. Remove the agent and add "
                                     "it again with New agent."}}},
      {E::start_failed("sandbox unavailable for alpha: no profile"),
       SiloStatus{SiloStatus::Paused{PauseReason{
           PauseReason::SandboxUnavailable{"sandbox unavailable for alpha: no profile"}}}}},
      {E::start_failed("port in use"), SiloStatus{SiloStatus::Failed{"port in use"}}},
  };
  for (const auto& [err, want] : cases) {
    // Sets `since` again for each case, so finding it empty afterwards shows that start_failed
    // cleared it. The state carries over: the third case begins after the second one's pause and
    // must still end as Failed.
    state.start_accepted(SiloId("alpha"), orch::Clock::now());
    state.start_failed(SiloId("alpha"), err);
    auto rt = *state.get_status(SiloId("alpha"));
    EXPECT_EQ(rt.status, want) << err.to_string();
    EXPECT_FALSE(rt.since.has_value());
  }
}

TEST_F(State, LifecycleEventsOnStartAndStop) {
  auto [tx, rx] = taluvo::base::make_thread_channel<taluvo::core::TelemetryEvent>(8);
  state.telemetry_tx = taluvo::core::TelemetryWriter(std::move(tx));
  // No record() first: accepting a start creates alpha's record.
  state.start_accepted(SiloId("alpha"), orch::Clock::now());
  EXPECT_TRUE(state.get_status(SiloId("alpha"))->since.has_value());
  publish({"alpha"});
  state.stop_succeeded(SiloId("alpha"));
  EXPECT_FALSE(has_route("alpha"));
  std::vector<std::string> events;
  // try_recv does not wait, so the loop ends once the queued events are drained; both must be
  // queued by the time the calls return.
  while (auto ev = rx.try_recv()) {
    // std::get throws on another kind of event, so this also checks that only lifecycle events
    // were sent.
    auto& le = std::get<taluvo::core::LifecycleEvent>(*ev);
    EXPECT_EQ(le.engine_type, "HostProcess");
    events.push_back(le.silo_name + ":" + le.event_type);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"alpha:started", "alpha:stopped"}));
}

TEST_F(State, EnsureRecordReadsMarkersOnce) {
  put(state.data_dir / "silo_metadata" / "beta" / "routing-mode", "direct-google");
  // Called for its side effect: asking for beta's engine creates its record, stopped, with the
  // routing taken from the marker.
  state.desired_engine_for_silo(SiloId("beta"));
  auto rt = *state.get_status(SiloId("beta"));
  EXPECT_EQ(rt.status, SiloStatus{SiloStatus::Stopped{}});
  EXPECT_EQ(rt.routing, taluvo::core::SiloRoutingMode::DirectGoogle);
  state.effective_engine_for_silo(SiloId("../x"));
  // The one record is beta's; the invalid id added none.
  EXPECT_EQ(state.silos.size(), 1u);
}

TEST_F(State, RecoverSnapshotsMarksDiscoveredAndLive) {
  record("alpha", SiloStatus{SiloStatus::Stopped{}});
  record("beta", SiloStatus{SiloStatus::Stopped{}});
  // Three outcomes: alpha is live and becomes Running, beta is not live and is only marked
  // discovered, and "nobody" has no record and gets none.
  state.recover_snapshots({{"alpha", true, std::nullopt},
                           {"beta", false, std::nullopt},
                           {"nobody", true, std::nullopt}});
  EXPECT_EQ(status_of("alpha"), SiloStatus{SiloStatus::Running{}});
  EXPECT_EQ(status_of("beta"), SiloStatus{SiloStatus::Stopped{}});
  EXPECT_TRUE(state.get_status(SiloId("beta"))->discovered);
  EXPECT_FALSE(state.get_status(SiloId("nobody")).has_value());
}

TEST(StatusDebug, Forms) {
  EXPECT_EQ(orch::debug_string(kCrashLoop),
            "Paused { reason: CrashLoop { count: 3, window_seconds: 300 } }");
  // Inner quotes come out escaped, so no "x" prints as no \"x\" inside the outer quotes.
  EXPECT_EQ(orch::debug_string(SiloStatus{SiloStatus::Failed{"no \"x\""}}),
            "Failed(\"no \\\"x\\\"\")");
}

}  // namespace
