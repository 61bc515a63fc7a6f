/*
 * Drives the gate through its public calls and checks three things against each other: the verdict
 * handed to the caller, the rows in the approval log and the events broadcast. A high-risk
 * proposal is typically parked, which yields a future, then settled by an approval, a denial, a
 * timeout or the kill switch. Time comes from a clock the tests move by hand, so timeouts and
 * backoff need no real waiting. Two further groups cover audit-only mode and a failing create().
 */
#include "taluvo/approval_gate/approval_gate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "gate_fixture.hpp"

namespace taluvo::approval_gate::testing {
namespace {

using ::taluvo::testing::eventually;

// Every event the gate broadcast while the recorder lived, in order.
struct Recorder {
  // Subscribes on construction, so a recorder has to exist before the proposal whose events it
  // should catch.
  explicit Recorder(ApprovalGate& g) : rx(g.subscribe()) {}
  base::BroadcastReceiver<ApprovalGateEvent> rx;
  // Takes what is queued now without waiting, and removes it: a second call returns only later
  // events.
  std::vector<ApprovalGateEvent> drain() {
    std::vector<ApprovalGateEvent> out;
    for (auto e = rx.try_receive(); e; e = rx.try_receive()) out.push_back(std::move(*e));
    return out;
  }
};

std::vector<std::string> dismiss_reasons(const std::vector<ApprovalGateEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* d = std::get_if<DismissEvent>(&e)) out.push_back(d->reason);
  }
  return out;
}

// The switch is activated without naming a silo, yet the low-risk action still passes. It leaves
// an activity row but no proposal row.
TEST_F(GateFixture, LowRiskPassesEvenUnderTheKillSwitchAndLeavesOnlyActivity) {
  run(ks->activate("api", std::nullopt));
  auto p = high();
  p.risk_level = RiskLevel::Low;
  EXPECT_EQ(run(gate->admit(p)), Verdict::approved());
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity WHERE summary = 'low-risk passthrough'"), 1);
}

// The switch names alpha, so alpha is refused at once with a verdict row, while beta still parks
// and can be approved.
TEST_F(GateFixture, KillSwitchForOneSiloRefusesItsActionsAndParksOthers) {
  run(ks->activate("api", std::string("alpha")));
  auto a = high("alpha");
  EXPECT_EQ(run(gate->admit(a)), Verdict::denied(DenyReason::KillSwitch, RetryHint::Transient));
  auto row = verdict_row(a.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->verdict, "denied");
  EXPECT_EQ(row->resolved_by, "killswitch");
  EXPECT_EQ(row->reason, "kill_switch");
  EXPECT_EQ(row->hint, "transient");
  auto b = high("beta");
  auto f = park(b);
  ASSERT_TRUE(run(gate->approve(b.id)));
  EXPECT_EQ(f.get(), Verdict::approved());
}

TEST_F(GateFixture, ParkedProposalIsAnnouncedAndApprovedOnRecord) {
  Recorder rec(*gate);
  auto p = high();
  auto f = park(p);
  ASSERT_TRUE(run(gate->approve(p.id)));
  EXPECT_EQ(f.get(), Verdict::approved());
  auto row = verdict_row(p.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->verdict, "approved");
  EXPECT_EQ(row->resolved_by, "api");
  EXPECT_EQ(row->caller_kind, "unknown");
  EXPECT_FALSE(row->reason);
  EXPECT_EQ(count("SELECT count FROM graduations"), 1);
  auto events = rec.drain();
  // One queued event and one dismissal: the approval itself adds no further event.
  ASSERT_EQ(events.size(), 2u);
  auto& q = std::get<QueuedEvent>(events[0]);
  EXPECT_EQ(q.id, p.id);
  EXPECT_EQ(q.context_payload, *p.context_payload);
  EXPECT_EQ(dismiss_reasons(events), std::vector<std::string>{"approved"});
  // Nothing is pending any more: a second approval finds nothing.
  auto again = run(gate->approve(p.id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "proposal not found: " + p.id.debug());
}

TEST_F(GateFixture, DenialRecordsReasonRaisesBackoffAndRevokesGraduation) {
  auto p = high();
  // Gives the denial an existing graduation to revoke; without it the count below would be 0.
  ASSERT_TRUE(log->record_approval(p.action_key, "write", 0));
  auto f = park(p);
  ASSERT_TRUE(run(gate->deny(p.id, DenyReason::Operator, RetryHint::None, std::nullopt)));
  EXPECT_EQ(f.get(), Verdict::denied(DenyReason::Operator, RetryHint::None));
  auto row = verdict_row(p.id);
  EXPECT_EQ(row->reason, "operator");
  EXPECT_EQ(row->hint, "none");
  EXPECT_FALSE(row->note);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graduations WHERE revoked_at_ms IS NOT NULL"), 1);
  // The same action again is refused for the block, with the time left in the note.
  clock->advance(50ms);
  auto again = high();
  auto v = run(gate->admit(again));
  // The first denial blocks for 30 s and 50 ms have gone by, so the note shows 30000 - 50 = 29950
  // ms.
  EXPECT_EQ(v, Verdict::denied(DenyReason::RateLimit, RetryHint::Transient,
                               "backoff active for POST /orders until 29950ms-since-startup"));
  EXPECT_EQ(verdict_row(again.id)->resolved_by, "rate_limit");
}

TEST_F(GateFixture, BackoffGrowsPerDenialAndKeepsItsCountAfterExpiry) {
  const std::string s = "alpha", k = "POST /x";
  // The fourth step jumps to 2,592,000 s, which is 30 days, and the fifth stays there.
  const std::chrono::seconds blocks[] = {30s, 60s, 120s, 2'592'000s, 2'592'000s};
  for (auto block : blocks) {
    gate->increment_backoff(s, k);
    auto until = gate->backoff_until(s, k);
    ASSERT_TRUE(until);
    EXPECT_EQ(*until - clock->steady_now(), block);
    // Advancing by exactly the block length is enough, so a block has already ended at its
    // deadline. The next round's longer block shows that expiry did not clear the denial count.
    clock->advance(block);
    EXPECT_FALSE(gate->backoff_until(s, k));  // expired, count kept
  }
  // An explicit reset does clear the count, so the next denial starts at 30 s again.
  gate->reset_backoff(s, k);
  gate->increment_backoff(s, k);
  EXPECT_EQ(*gate->backoff_until(s, k) - clock->steady_now(), 30s);
  EXPECT_FALSE(gate->backoff_until("beta", k));
}

TEST_F(GateFixture, UnansweredProposalTimesOutAfterTwoMinutes) {
  Recorder rec(*gate);
  auto p = high();
  auto f = park(p);
  // The timeout must already be sleeping on the clock. If time moved first, the deadline would be
  // counted from the later time and the future would not settle at 120 s.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(119s);
  EXPECT_TRUE(gate->is_pending(p.id));
  clock->advance(1s);
  EXPECT_EQ(f.get(), Verdict::timed_out());
  auto row = verdict_row(p.id);
  EXPECT_EQ(row->verdict, "timed_out");
  EXPECT_EQ(row->resolved_by, "timeout");
  std::vector<std::string> seen;
  // The dismissal may arrive after the future settles, so this polls. Each drain() empties the
  // queue, hence the results are gathered in a list outside the lambda.
  ASSERT_TRUE(eventually([&] {
    for (auto& r : dismiss_reasons(rec.drain())) seen.push_back(r);
    return !seen.empty();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"timed_out"});
}

TEST_F(GateFixture, ApprovalThatCannotBeRecordedRefusesTheActionAndSaysDenied) {
  Recorder rec(*gate);
  auto p = high();
  auto f = park(p);
  // Makes the verdict write fail after the proposal has been parked. approve() still reports
  // success, because it found the proposal, but the waiting action receives a denial.
  log->set_verdict_write_hook([] { return std::optional<LogError>(LogError{"disk full"}); });
  ASSERT_TRUE(run(gate->approve(p.id)));
  EXPECT_EQ(f.get(), Verdict::denied(DenyReason::Unknown, RetryHint::Transient,
                                     "verdict persist failed: disk full"));
  EXPECT_FALSE(verdict_row(p.id));
  // Not counted towards graduation either, and the withdrawal says what happened.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graduations"), 0);
  EXPECT_EQ(dismiss_reasons(rec.drain()), std::vector<std::string>{"denied"});
}

TEST_F(GateFixture, ProposalThatCannotBeRecordedIsRefusedAndNotParked) {
  // With the table gone the insert fails during admit(), which must answer with a denial and leave
  // nothing pending.
  log->with_connection(
      [](base::sqlite::Connection& c) { (void)c.execute("DROP TABLE proposals"); });
  auto p = high();
  auto v = run(gate->admit(p));
  EXPECT_EQ(v.kind, Verdict::Kind::Denied);
  EXPECT_EQ(v.reason, DenyReason::Unknown);
  EXPECT_TRUE(v.note->starts_with("proposal persist failed: insert proposal: no such table"))
      << *v.note;
  EXPECT_EQ(gate->pending_count(), 0u);
}

// Approval, denial, kill switch and timeout compete for one proposal. Whichever wins, there must
// be exactly one verdict row and it must match the answer the caller received.
TEST_F(GateFixture, ResolversRacingOnOneIdLeaveOneRowAndOneAnswer) {
  for (int round = 0; round < 25; ++round) {
    // A fresh action key per round keeps the backoff from one round's denial from blocking the
    // next round's proposal.
    auto p = high("alpha", "POST /race/" + std::to_string(round));
    auto f = park(p);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    auto approve =
        boost::asio::co_spawn(rt.context(), gate->approve(p.id), boost::asio::use_future);
    auto deny = boost::asio::co_spawn(
        rt.context(), gate->deny(p.id, DenyReason::Operator, RetryHint::None, std::nullopt),
        boost::asio::use_future);
    auto kill = boost::asio::co_spawn(rt.context(), gate->killswitch_resolve_pending("alpha"),
                                      boost::asio::use_future);
    // Reaches the two-minute limit while the three resolvers are in flight, which brings the
    // timeout into the race.
    clock->advance(120s);
    const auto verdict = f.get();
    const int winners = int(approve.get().has_value()) + int(deny.get().has_value());
    kill.get();
    // Zero is a valid result: the timeout or the kill switch may have settled the proposal first,
    // leaving both operator calls with an error.
    EXPECT_LE(winners, 1);
    ASSERT_TRUE(eventually([&] { return verdict_row(p.id).has_value(); }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM verdicts WHERE proposal_id = '" + p.id.to_string() + "'"),
              1);
    EXPECT_EQ(verdict_row(p.id)->verdict, verdict.word());
    EXPECT_FALSE(gate->is_pending(p.id));
  }
}

// wrong_code() returns false while attempts remain and true on the call that denies. After two
// wrong codes the proposal must still be pending.
TEST_F(GateFixture, ThirdWrongCodeDeniesTheProposal) {
  auto p = high();
  auto f = park(p);
  EXPECT_FALSE(run(gate->wrong_code(p.id)));
  EXPECT_FALSE(run(gate->wrong_code(p.id)));
  EXPECT_TRUE(gate->is_pending(p.id));
  EXPECT_TRUE(run(gate->wrong_code(p.id)));
  auto v = f.get();
  EXPECT_EQ(v, Verdict::denied(DenyReason::Operator, RetryHint::None,
                               "denied after 3 wrong approval codes"));
  EXPECT_EQ(verdict_row(p.id)->note, "denied after 3 wrong approval codes");
}

TEST_F(GateFixture, KillSwitchSweepDeniesOnlyTheGivenSilo) {
  Recorder rec(*gate);
  run(gate->killswitch_resolve_pending(std::nullopt));
  EXPECT_TRUE(rec.drain().empty());  // nothing pending, nothing said
  auto a1 = high("alpha"), a2 = high("alpha"), b = high("beta");
  auto fa1 = park(a1), fa2 = park(a2), fb = park(b);
  // Discards the three queued announcements so that the sweep's own events can be counted exactly.
  rec.drain();
  run(gate->killswitch_resolve_pending(std::string("alpha")));
  EXPECT_EQ(fa1.get(), Verdict::denied(DenyReason::KillSwitch, RetryHint::Transient));
  EXPECT_EQ(fa2.get().reason, DenyReason::KillSwitch);
  EXPECT_EQ(verdict_row(a1.id)->resolved_by, "killswitch");
  EXPECT_TRUE(gate->is_pending(b.id));
  auto events = rec.drain();
  // One activation event with the number of proposals swept, followed by a dismissal for each of
  // alpha's two: 1 + 2 = 3.
  ASSERT_EQ(events.size(), 3u);
  auto& k = std::get<KillswitchActivatedEvent>(events[0]);
  EXPECT_EQ(k.silo, "alpha");
  EXPECT_EQ(k.count, 2u);
  EXPECT_EQ(dismiss_reasons(events), (std::vector<std::string>{"denied", "denied"}));
  // Settles beta's proposal too, so that the test does not end with it still parked.
  ASSERT_TRUE(run(gate->approve(b.id)));
}

// Runs the gate with a real config file that asks for audit-only. SetUp() replaces the fixture's
// own version without calling it, so it makes the directories itself, and the stopgap has to be in
// place before build().
class AuditOnlyGate : public GateFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(silos);
    auto cfg = dir.path() / "config";
    std::filesystem::create_directories(cfg);
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the mode is set. The permissions must be exactly 0600 or the file is refused and the gate
    // enforces.
    std::ofstream(cfg / "approval-gate.json") << R"({"mode":"audit_only"})";
    ::chmod((cfg / "approval-gate.json").c_str(), 0600);
    // Before the sunset, so the file's request stands.
    clock->set_now(std::chrono::sys_days{std::chrono::year(2026) / 6 / 1});
    // No variable is given, so the file decides; the directory is passed as the override, which is
    // why the file sits directly in it.
    stopgap = std::make_unique<Stopgap>(StopgapEnvironment{std::nullopt, cfg, std::nullopt}, clock);
    build();
  }
};

TEST_F(AuditOnlyGate, BypassIsRecordedBeforeTheActionRuns) {
  auto p = high();
  EXPECT_EQ(run(gate->admit(p)), Verdict::bypassed(StopgapSource::File));
  auto row = verdict_row(p.id);
  EXPECT_EQ(row->verdict, "bypassed_via_stopgap");
  EXPECT_EQ(row->resolved_by, "stopgap");
  EXPECT_EQ(row->caller_kind, "unknown_stopgap");
  EXPECT_EQ(row->stopgap_source, "file");
  // The clock was set to midnight on 1 June 2026 and has not moved since, so the engagement time
  // is exactly that.
  EXPECT_EQ(row->engaged_ts, "2026-06-01T00:00:00+00:00");
  EXPECT_EQ(stopgap->bypassed_count(), 1u);
}

// The kill switch outranks audit-only mode. A bypass that cannot be written to the log becomes a
// denial and is not counted as bypassed.
TEST_F(AuditOnlyGate, KillSwitchStillRefusesAndAnUnrecordableBypassFailsClosed) {
  run(ks->activate("api", std::string("alpha")));
  EXPECT_EQ(run(gate->admit(high("alpha"))).reason, DenyReason::KillSwitch);
  // Removing the data directory makes the audit write fail. The next proposal uses beta because
  // alpha would be refused by the switch before reaching that write.
  std::filesystem::remove_all(data);
  auto v = run(gate->admit(high("beta")));
  EXPECT_EQ(v.kind, Verdict::Kind::Denied);
  EXPECT_EQ(v.note,
            "stopgap audit persist failed: audit-log directory not writable: No such file "
            "or directory (os error 2)");
  EXPECT_EQ(stopgap->bypassed_count(), 0u);
}

TEST(ApprovalGateCreate, BadDataDirectoryIsReported) {
  ::taluvo::testing::TempDir dir{"gate"};
  // A regular file stands where a directory is expected, so opening the log fails and create()
  // returns an error string.
  std::ofstream(dir.path() / "file") << "x";
  auto r = ::taluvo::testing::run(ApprovalGate::create(dir.path() / "file", dir.path()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("approval log init failed: ")) << r.error();
}

}  // namespace
}  // namespace taluvo::approval_gate::testing
