/*
 * Drives a running orchestrator actor through its handle, with a fake supervisor in place of real
 * processes. The fixture lays out a temporary workspace holding two silos, and each test spawns
 * the actor, scripts what the fake discovers or how it fails, sends commands and checks the
 * replies, the records and the fake's logs. The fake is shared between the test and the actor, so
 * its mutex guards access while the actor may be using it.
 */
#include "taluvo/orchestrator/actor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/testing/fake_supervisor.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace orch = taluvo::orchestrator;
namespace base = taluvo::base;
using orch::OrchestratorError;
using orch::SiloStatus;
using orch::SupervisedInstance;
using taluvo::core::SiloId;

using taluvo::testing::run;

std::optional<std::pair<std::string, std::uint16_t>> at(std::uint16_t port) {
  return std::pair<std::string, std::uint16_t>{"127.0.0.1", port};
}

// Members are destroyed in reverse order of declaration, so the handle goes before the runtime,
// and the temporary directory outlives both. Tests call spawn themselves, which lets them prepare
// the disk first.
class Actor : public ::testing::Test {
 protected:
  taluvo::testing::TempDir tmp{"orch-actor-"};
  base::Runtime rt{2};
  std::shared_ptr<orch::testing::FakeSupervisor> sup =
      std::make_shared<orch::testing::FakeSupervisor>();
  std::optional<orch::OrchestratorHandle> handle;

  void SetUp() override {
    rt.start();
    for (const char* n : {"alpha", "system"}) fs::create_directories(tmp / "silos" / n);
    sup->discovered = std::vector<SupervisedInstance>{};
  }
  void TearDown() override {
    // Shutdown needs the runtime still working, so it comes before stop and join. Tests that have
    // already shut the actor down reset the handle to skip this.
    if (handle) (void)run(rt, handle->shutdown());
    rt.stop();
    rt.join();
  }
  void spawn(bool with_supervisor = true) {
    orch::OrchestratorState state;
    state.workspace_dir = tmp.path();
    state.data_dir = tmp / ".taluvo";
    if (with_supervisor) state.supervisor = sup;
    handle = orch::spawn_orchestrator(rt, std::move(state));
  }
  // A failed request is reported as a test failure and then folded into nullopt, the same value
  // that an unknown silo gives.
  std::optional<orch::SiloRuntime> status(const std::string& name) {
    auto got = run(rt, handle->get_status(name));
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  orch::Result start(const std::string& name, std::optional<std::string> token = std::nullopt) {
    return run(rt, handle->start(SiloId(name), std::move(token),
                                 orch::InferencePath{orch::InferencePath::Local{}}));
  }
};

TEST_F(Actor, BootRecordsSilosOnDiskAndReapsOrphans) {
  spawn();
  auto alpha = status("alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->status, SiloStatus{SiloStatus::Stopped{}});
  EXPECT_FALSE(status("nobody"));
  // Taken after the status replies, by which time boot has finished and the reap has been counted.
  std::lock_guard lock(sup->mutex);
  EXPECT_EQ(sup->reaps, 1);
}

TEST_F(Actor, WithoutSupervisorStartAndStopAreRefusedButRecorded) {
  fs::create_directories(tmp / "silos" / "late");
  spawn(false);
  // Made after spawn, unlike "late". The last check shows that being refused does not keep a silo
  // from having a record.
  fs::create_directories(tmp / "silos" / "later");
  const std::string refused = "host-process engine unavailable: ProcessSupervisor not configured";
  auto started = start("later");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), refused);
  auto stopped = run(rt, handle->stop(SiloId("later")));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), refused);
  EXPECT_TRUE(status("later"));
}

TEST_F(Actor, AcceptedStartRunsAPassThatFindsTheProcess) {
  spawn();
  // Scripted before the start, so that the pass following it finds a live process with an
  // endpoint; that moves the record from Starting to Running and publishes the route.
  sup->discovered = std::vector<SupervisedInstance>{{"alpha", true, at(4100), 99}};
  ASSERT_TRUE(start("alpha"));
  auto alpha = status("alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->status, SiloStatus{SiloStatus::Running{}});
  EXPECT_TRUE(alpha->discovered);
  // A loaded table is a snapshot. Removing a route stores a new table, so the check after the stop
  // has to load again.
  auto route = handle->route_table()->load();
  ASSERT_NE(route->lookup("alpha"), nullptr);
  EXPECT_EQ(route->lookup("alpha")->port, 4100);

  ASSERT_TRUE(run(rt, handle->stop(SiloId("alpha"))));
  EXPECT_EQ(status("alpha")->status, SiloStatus{SiloStatus::Stopped{}});
  EXPECT_EQ(handle->route_table()->load()->lookup("alpha"), nullptr);
}

// One case for each branch of start_failed. All run against the same silo in turn, so each outcome
// must also replace the previous one, including the sandbox pause, which a later failure
// overwrites.
TEST_F(Actor, FailedStartsSetTheStatusAndReturnTheErrorUnchanged) {
  struct Case {
    OrchestratorError error;
    SiloStatus after;
  };
  const std::vector<Case> cases{
      {OrchestratorError::no_runtime("goose binary missing"),
       SiloStatus{SiloStatus::Failed{orch::not_set_up_message("alpha")}}},
      {OrchestratorError::start_failed("sandbox unavailable: no profile"),
       SiloStatus{SiloStatus::Paused{orch::PauseReason{
           orch::PauseReason::SandboxUnavailable{"sandbox unavailable: no profile"}}}}},
      {OrchestratorError::runtime("port in use"), SiloStatus{SiloStatus::Failed{"port in use"}}},
  };
  spawn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    {
      std::lock_guard lock(sup->mutex);
      sup->start_error = c.error;
    }
    auto started = start("alpha");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), c.error.to_string());
    // Equal text alone would not show that the error kept its kind, so the variant index is
    // compared too.
    EXPECT_EQ(started.error().value().index(), c.error.value().index());
    EXPECT_EQ(status("alpha")->status, c.after);
  }
}

TEST_F(Actor, StartOfAnUnfinishedCreationIsRefusedWithItsIssue) {
  spawn();
  // Waiting for this reply lets boot finish while alpha is still ready; the broken journal is
  // written afterwards and so affects the start alone.
  ASSERT_EQ(status("alpha")->status, SiloStatus{SiloStatus::Stopped{}});
  const auto journal = tmp / ".taluvo" / "silo_metadata" / ".creations" / "alpha.json";
  fs::create_directories(journal.parent_path());
  std::ofstream(journal) << "not a journal";
  // The expected text comes from the same readiness check, so the test does not depend on its
  // wording.
  const auto issue =
      taluvo::core::silo_creation::journal::ensure_ready(tmp.path(), tmp / ".taluvo", "alpha");
  ASSERT_FALSE(issue);
  auto started = start("alpha");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), issue.error());
  // The refusal happens before the supervisor is asked, so the record stays Stopped instead of
  // turning Failed, and the fake has logged no start.
  EXPECT_EQ(status("alpha")->status, SiloStatus{SiloStatus::Stopped{}});
  std::lock_guard lock(sup->mutex);
  EXPECT_TRUE(sup->starts.empty());
}

TEST_F(Actor, SystemTokenGoesToTheSupervisorOnlyForTheSystemSilo) {
  spawn();
  ASSERT_TRUE(start("SYSTEM", "tok-1"));  // any letter case
  ASSERT_TRUE(start("system"));
  ASSERT_TRUE(start("alpha", "tok-2"));
  std::lock_guard lock(sup->mutex);
  // Three starts leave two entries: the token given for "SYSTEM" and the absent one for "system".
  // The token passed for alpha does not show up at all.
  EXPECT_EQ(sup->tokens, (std::vector<std::optional<std::string>>{"tok-1", std::nullopt}));
}

TEST_F(Actor, RegisterOfAnInvalidNameNamesTheError) {
  spawn();
  fs::create_directories(tmp / "elsewhere");
  // The name itself is ordinary; the entry is refused for being a symlink to a directory outside
  // silos.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "silos" / "linked");
  auto reg = run(rt, handle->register_silo("linked"));
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().to_string().starts_with("invalid silo path: "))
      << reg.error().to_string();
  ASSERT_TRUE(run(rt, handle->register_silo("alpha")));
}

// Covers two rules of the state: a pushed Running does not lift a pause, and resuming lifts cloud
// session pauses but not one the user asked for.
TEST_F(Actor, PushedStatusesRespectPauses) {
  spawn();
  orch::OrchestratorCommand pause{
      orch::cmd::PauseSilo{SiloId("alpha"), orch::PauseReason{orch::PauseReason::UserRequested{}}}};
  ASSERT_TRUE(run(rt, handle->send(std::move(pause))));
  orch::OrchestratorCommand set{
      orch::cmd::SetSiloStatus{SiloId("alpha"), SiloStatus{SiloStatus::Running{}}}};
  ASSERT_TRUE(run(rt, handle->send(std::move(set))));
  EXPECT_TRUE(status("alpha")->status.is<SiloStatus::Paused>());
  ASSERT_TRUE(run(rt, handle->resume_paused_silos()));
  EXPECT_TRUE(status("alpha")->status.is<SiloStatus::Paused>());  // not a cloud pause
}

TEST_F(Actor, ShutdownWithdrawsRecordsBeforeSignallingAndEndsTheActor) {
  spawn();
  // One live instance with a pid and one dead without: both records are withdrawn first, and then
  // the single known process group is signalled.
  sup->discovered = std::vector<SupervisedInstance>{{"alpha", true, at(4100), 11},
                                                    {"system", false, std::nullopt, std::nullopt}};
  ASSERT_TRUE(run(rt, handle->shutdown()));
  {
    std::lock_guard lock(sup->mutex);
    EXPECT_EQ(sup->events, (std::vector<std::string>{"remove alpha", "remove system", "term 11"}));
  }
  // The actor has ended, so the request fails with an error rather than returning an empty record.
  auto after = run(rt, handle->get_status("alpha"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "orchestrator channel closed");
  handle.reset();
}

// The instance is neither live nor has a pid, so shutdown has nothing to signal and its record is
// left in place.
TEST_F(Actor, ShutdownWithoutProcessesTouchesNoRecords) {
  spawn();
  sup->discovered = std::vector<SupervisedInstance>{{"alpha", false, std::nullopt, std::nullopt}};
  ASSERT_TRUE(run(rt, handle->shutdown()));
  std::lock_guard lock(sup->mutex);
  EXPECT_TRUE(sup->events.empty());
  handle.reset();
}

TEST_F(Actor, CommandsQueuedBehindShutdownLoseTheirReply) {
  spawn();
  ASSERT_TRUE(status("alpha"));  // boot is over
  {
    std::lock_guard lock(sup->mutex);
    sup->hold_discovery = true;  // the shutdown waits in its discovery
  }
  // The command is built by hand because running handle->shutdown() would wait for a reply that is
  // being held back, leaving no chance to queue another command behind it.
  auto [down_tx, down_rx] = base::one_shot<std::monostate>();
  orch::OrchestratorCommand down{orch::cmd::Shutdown{std::move(down_tx)}};
  ASSERT_TRUE(run(rt, handle->send(std::move(down))));
  auto [late_tx, late_rx] = base::one_shot<std::optional<orch::SiloRuntime>>();
  orch::OrchestratorCommand late{orch::cmd::GetStatus{SiloId("alpha"), std::move(late_tx)}};
  ASSERT_TRUE(run(rt, handle->send(std::move(late))));
  sup->release_discovery();
  EXPECT_TRUE(run(rt, down_rx.receive()).has_value());
  // The status request was accepted into the queue but not answered; its reply sender is gone, so
  // the receiver yields no value instead of waiting forever.
  EXPECT_FALSE(run(rt, late_rx.receive()).has_value());
  handle.reset();
}

}  // namespace
