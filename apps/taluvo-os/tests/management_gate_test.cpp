// The management API's view of the real approval gate: what its routes take out of the gate
// must reach the waiting action as the verdict they decided, and kill-switch calls must be in
// force before the pending proposals are resolved.
#include "management_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "taluvo/approval_gate/approval_gate.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::app {
namespace {

namespace ag = approval_gate;
namespace ms = management_server;
using namespace std::chrono_literals;

// Builds a high-risk proposal with a fresh id, so proposals in one test never collide. The
// timestamp is fixed so that a test can compare the exact seconds the port reports.
ag::ActionProposal high(std::string silo) {
  ag::ActionProposal p;
  p.id = ag::ActionProposalId::new_v4();
  p.silo = std::move(silo);
  p.source = "mcp";
  p.domain = "shop";
  p.action_key = "POST /orders";
  p.action_type = "place_order";
  p.risk_level = ag::RiskLevel::High;
  p.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  return p;
}

// Runs a real log, kill switch and gate in a temporary directory, with the management adapters on
// top. Member order matters: the directory and clock are declared before the stopgap that is built
// from them, and the stopgap before the gate that is given its address, so destruction in reverse
// order keeps each one alive long enough.
struct ManagementGate : ::testing::Test {
  testing::StartedRuntime rt{3};
  testing::TempDir dir{"mgate"};
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<base::time::ManualClock> ks_clock = std::make_shared<base::time::ManualClock>();
  // No variable, no file: the gate asks.
  ag::Stopgap stopgap{ag::StopgapEnvironment{std::nullopt, dir.path() / "config", std::nullopt},
                      clock};
  std::shared_ptr<ag::ApprovalLog> log;
  std::shared_ptr<ag::KillSwitch> ks;
  std::shared_ptr<ag::ApprovalGate> gate;
  std::shared_ptr<ms::KillSwitch> port_switch;
  std::shared_ptr<ms::ApprovalGate> port;

  // Builds from the bottom up: the log feeds the kill switch, both feed the gate, and the two
  // adapters wrap the finished objects.
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "silos");
    log = *ag::ApprovalLog::open(dir.path() / "data" / "approval-log.db");
    ks = ag::KillSwitch::create(dir.path() / "data", dir.path() / "silos", log, ks_clock,
                                rt.executor());
    gate = std::make_shared<ag::ApprovalGate>(log, ks, ag::GateOptions{clock, &stopgap, 120s},
                                              rt.executor());
    port_switch = management_killswitch(ks);
    // The port gets the same switch adapter the tests call, so both act on one kill switch.
    port = management_gate(gate, port_switch);
  }
  // Drops the port and then the fixture's own gate reference while the runtime, the log and the
  // stopgap still exist.
  void TearDown() override {
    port.reset();
    gate.reset();
  }
  // Starts an admission on the runtime and returns its future once the gate lists the proposal as
  // pending. Without that wait a test could ask the port for a proposal that has not arrived yet.
  // The check is an EXPECT because ASSERT macros cannot be used in a function that returns a
  // value.
  std::future<ag::Verdict> park(const ag::ActionProposal& p) {
    auto f = boost::asio::co_spawn(rt.context(), gate->admit(p), boost::asio::use_future);
    EXPECT_TRUE(testing::eventually([&] { return gate->is_pending(p.id); }));
    return f;
  }
};

TEST_F(ManagementGate, TakenProposalIsAnsweredWithTheRoutesVerdict) {
  struct Case {
    const char* name;
    bool approved;
    core::DenyReason reason;
    core::RetryHint hint;
    const char* note;  // none: nullptr
  };
  const Case cases[] = {
      {"approved", true, core::DenyReason::Unknown, core::RetryHint::None, nullptr},
      {"denied by the operator with a note", false, core::DenyReason::Operator,
       core::RetryHint::Policy, "not today"},
  };
  // Each pass parks a new proposal. The previous one has been taken by then, which is why exactly
  // one is listed every time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = high("alpha");
    auto verdict = park(p);
    auto listed = port->pending();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, p.id.to_string());
    EXPECT_EQ(listed[0].risk_level, "high");
    EXPECT_EQ(listed[0].secs_since_epoch, 1'700'000'000u);

    // The result has two layers: the outer one says whether the call worked, the inner one whether
    // a proposal was found.
    auto taken = testing::run(rt, port->take_pending(p.id.to_string()));
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(taken->has_value());
    EXPECT_EQ((*taken)->proposal.action_key, "POST /orders");
    ms::ApprovalAnswer answer;
    answer.approved = c.approved;
    answer.reason = c.reason;
    answer.hint = c.hint;
    if (c.note) answer.note = c.note;
    (*taken)->reply(answer);
    // The bounded wait comes before get(), so a reply that never reaches the gate fails the test
    // instead of hanging it.
    ASSERT_EQ(verdict.wait_for(30s), std::future_status::ready);
    auto expected = c.approved ? ag::Verdict::approved()
                               : ag::Verdict::denied(
                                     c.reason, c.hint,
                                     c.note ? std::optional<std::string>(c.note) : std::nullopt);
    // Compares the whole verdict. The approved case expects a plain approval, although its answer
    // also carries a reason and a hint.
    EXPECT_EQ(verdict.get(), expected);
    EXPECT_TRUE(port->pending().empty());
    // Taken once: a second route call finds nothing.
    auto again = testing::run(rt, port->take_pending(p.id.to_string()));
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
  // A malformed id, an empty id and a well-formed id that nobody parked all count as "not found",
  // not as a failed call.
  for (const char* id : {"not-a-uuid", "", "67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto none = testing::run(rt, port->take_pending(id));
    ASSERT_TRUE(none.has_value()) << id;
    EXPECT_FALSE(none->has_value()) << id;
  }
}

// Works on the log alone: no action waits in the gate, so the test covers only how a verdict is
// stored and turned into the strings of a history row.
TEST_F(ManagementGate, RecordedVerdictReadsBackInTheHistory) {
  auto p = high("alpha");
  ASSERT_TRUE(log->persist_proposal_blocking(p).has_value());
  ms::VerdictRecord v;
  v.kind = ms::VerdictRecord::Kind::Denied;
  v.reason = core::DenyReason::Operator;
  v.hint = core::RetryHint::None;
  v.resolved_by = "api";
  // The trailing 123 ms show that the stored time is not cut to whole seconds.
  v.at_ms = 1'700'000'000'123;
  ASSERT_TRUE(port->persist_verdict(p.id.to_string(), v).has_value());
  // Unlike take_pending, recording a verdict under a malformed id is an error.
  EXPECT_FALSE(port->persist_verdict("nope", v).has_value());
  auto rows = port->read_approval_history("alpha", 10);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].proposal_id, p.id.to_string());
  EXPECT_EQ((*rows)[0].verdict, "denied");
  EXPECT_EQ((*rows)[0].deny_reason, "operator");
  EXPECT_EQ((*rows)[0].retry_hint, "none");
  EXPECT_EQ((*rows)[0].resolved_by, "api");
  EXPECT_EQ((*rows)[0].resolved_at_ms, 1'700'000'000'123);
}

// Parks one proposal in each of two silos, then switches off only beta, to show that the switch
// and the resolving both stay within their silo.
TEST_F(ManagementGate, KillSwitchIsInForceBeforeThePendingAreResolved) {
  auto beta = high("beta");
  auto alpha = high("alpha");
  auto beta_verdict = park(beta);
  auto alpha_verdict = park(alpha);
  // The route's order: switch on, then resolve what waits.
  testing::run(rt, port_switch->activate("api", "beta"));
  testing::run(rt, port->killswitch_resolve_pending(std::string("beta")));
  ASSERT_EQ(beta_verdict.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(beta_verdict.get().reason, core::DenyReason::KillSwitch);
  EXPECT_TRUE(ks->is_active("beta"));
  EXPECT_FALSE(ks->is_active("alpha"));
  EXPECT_TRUE(gate->is_pending(alpha.id)) << "another silo's proposal still waits";
  auto sources = port_switch->sources();
  // The activation is listed under the silo's name, while the flag that is not tied to a silo
  // stays false.
  EXPECT_EQ(sources.api_silos, (std::set<std::string>{"beta"}));
  EXPECT_FALSE(sources.api);

  testing::run(rt, port_switch->deactivate("beta"));
  EXPECT_FALSE(ks->is_active("beta"));
  EXPECT_TRUE(port_switch->sources().api_silos.empty());
  // Alpha's proposal has waited through the switch going on and off, and can still be taken and
  // approved as usual.
  auto taken = testing::run(rt, port->take_pending(alpha.id.to_string()));
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  ms::ApprovalAnswer yes;
  yes.approved = true;
  (*taken)->reply(yes);
  ASSERT_EQ(alpha_verdict.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(alpha_verdict.get(), ag::Verdict::approved());
}

}  // namespace
}  // namespace taluvo::app
