// A process killed while it writes a verdict has run no action without its row: the approval is
// answered only after the row is on disk.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "gate_fixture.hpp"
#include "taluvo/base/process.hpp"

namespace taluvo::approval_gate::testing {
namespace {

using ::taluvo::testing::eventually;

// The child: parks a proposal, approves it, and stops for good inside the verdict write.
// Started by the test below with the folder to work in.
TEST(VerdictCrash, DISABLED_Child) {
  const char* dir = std::getenv("TALUVO_GATE_CRASH_DIR");
  ASSERT_NE(dir, nullptr);
  const std::filesystem::path root(dir);
  ::taluvo::testing::StartedRuntime rt{2};
  auto clock = std::make_shared<ManualClock>();
  Stopgap stopgap({std::nullopt, root / "config", std::nullopt}, clock);
  auto log = *ApprovalLog::open(root / "data" / "approval-log.db");
  auto ks = KillSwitch::create(root / "data", root / "silos", log, clock, rt.executor());
  auto gate =
      std::make_shared<ApprovalGate>(log, ks, GateOptions{clock, &stopgap, 120s}, rt.executor());
  log->set_verdict_write_hook([root]() -> std::optional<LogError> {
    std::ofstream(root / "in-write") << "";
    for (;;) std::this_thread::sleep_for(1s);
  });
  auto p = high();
  std::ofstream(root / "proposal") << p.id.to_string();
  auto waiting = boost::asio::co_spawn(rt.context(), gate->admit(p), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return gate->is_pending(p.id); }));
  boost::asio::co_spawn(rt.context(), gate->approve(p.id), boost::asio::detached);
  if (waiting.get().lets_action_run()) std::ofstream(root / "ran") << "";
}

TEST(VerdictCrash, KilledDuringTheVerdictWriteRanNothing) {
  ::taluvo::testing::TempDir dir{"verdict-crash"};
  std::filesystem::create_directories(dir.path() / "silos");
  base::process::SpawnOptions o;
  o.program = "/proc/self/exe";
  o.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=VerdictCrash.DISABLED_Child"};
  o.env = {{"TALUVO_GATE_CRASH_DIR", dir.path().string()}};
  o.kill_on_drop = true;
  auto child = base::process::spawn(o);
  ASSERT_TRUE(child) << child.error().to_string();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "in-write"); }));
  ASSERT_TRUE(child->send_signal(SIGKILL));
  (void)child->wait();

  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
  std::string id;
  std::ifstream(dir.path() / "proposal") >> id;
  auto log = *ApprovalLog::open(dir.path() / "data" / "approval-log.db");
  auto rows = log->with_connection([&](base::sqlite::Connection& c) {
    auto st = *c.prepare(
        "SELECT (SELECT COUNT(*) FROM proposals WHERE id = ?1), (SELECT COUNT(*) FROM verdicts "
        "WHERE proposal_id = ?1)");
    (void)st.bind(1, id);
    (void)st.step();
    return std::make_pair(st.column_int64(0), st.column_int64(1));
  });
  EXPECT_EQ(rows, std::make_pair(std::int64_t{1}, std::int64_t{0}));
  // After the relaunch the proposal is neither pending nor shown as decided.
  EXPECT_TRUE(log->history("alpha", 10)->empty());
}

}  // namespace
}  // namespace taluvo::approval_gate::testing
