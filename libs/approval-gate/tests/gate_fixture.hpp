#pragma once

// A gate over a temporary data directory, in virtual time: the gate's clock moves only when a
// test advances it; the kill switch polls on a clock of its own that never moves, so tests scan
// for sentinels explicitly.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>

#include "taluvo/approval_gate/approval_gate.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::approval_gate::testing {

using base::time::ManualClock;
using namespace std::chrono_literals;

inline ActionProposal high(std::string silo = "alpha", std::string key = "POST /orders") {
  ActionProposal p;
  p.id = ActionProposalId::new_v4();
  p.silo = std::move(silo);
  p.source = "mcp";
  p.domain = "shop";
  p.action_key = std::move(key);
  p.action_type = "place_order";
  p.risk_level = RiskLevel::High;
  p.context_payload = std::vector<std::uint8_t>{'{', '}'};
  p.context_mime = "application/json";
  p.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  return p;
}

struct VerdictRow {
  std::string verdict, resolved_by, caller_kind;
  std::optional<std::string> reason, hint, note, engaged_ts, stopgap_source;
};

class GateFixture : public ::testing::Test {
 protected:
  ::taluvo::testing::StartedRuntime rt{3};
  ::taluvo::testing::TempDir dir{"gate"};
  std::filesystem::path data = dir.path() / "data";
  std::filesystem::path silos = dir.path() / "silos";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ManualClock> ks_clock = std::make_shared<ManualClock>();
  std::unique_ptr<Stopgap> stopgap;
  std::shared_ptr<ApprovalLog> log;
  std::shared_ptr<KillSwitch> ks;
  std::shared_ptr<ApprovalGate> gate;

  void SetUp() override {
    std::filesystem::create_directories(silos);
    stopgap = std::make_unique<Stopgap>(
        StopgapEnvironment{std::nullopt, dir.path() / "config", std::nullopt}, clock);
    build();
  }
  void TearDown() override {
    std::weak_ptr<KillSwitch> last = ks;
    gate.reset();
    ks.reset();
    // The switch's poll loop ends once the switch is gone; had the runtime stopped first, the
    // loop's nap would stay parked on its clock for good.
    EXPECT_TRUE(
        ::taluvo::testing::eventually([&] { return last.expired() && ks_clock->sleepers() == 0; }));
  }
  void build() {
    log = *ApprovalLog::open(data / "approval-log.db");
    ks = KillSwitch::create(data, silos, log, ks_clock, rt.executor());
    gate = std::make_shared<ApprovalGate>(log, ks, GateOptions{clock, stopgap.get(), 120s},
                                          rt.executor());
  }

  std::future<Verdict> start(const ActionProposal& p) {
    return boost::asio::co_spawn(rt.context(), gate->admit(p), boost::asio::use_future);
  }
  // Admits and waits until the proposal is parked with its timeout armed.
  std::future<Verdict> park(const ActionProposal& p) {
    auto f = start(p);
    EXPECT_TRUE(::taluvo::testing::eventually([&] { return gate->is_pending(p.id); }));
    return f;
  }
  template <class T>
  T run(base::Awaitable<T> a) {
    return ::taluvo::testing::run(rt, std::move(a));
  }
  void scan() { run(ks->poll_once()); }

  std::optional<VerdictRow> verdict_row(const ActionProposalId& id) {
    return log->with_connection([&](base::sqlite::Connection& c) -> std::optional<VerdictRow> {
      auto st = *c.prepare(
          "SELECT verdict, resolved_by, caller_kind, deny_reason, retry_hint, operator_note, "
          "stopgap_engaged_ts, stopgap_source FROM verdicts WHERE proposal_id = ?1");
      (void)st.bind(1, id.to_string());
      if (!*st.step()) return std::nullopt;
      return VerdictRow{st.column_text(0),          st.column_text(1),
                        st.column_text(2),          st.column_optional_text(3),
                        st.column_optional_text(4), st.column_optional_text(5),
                        st.column_optional_text(6), st.column_optional_text(7)};
    });
  }
  std::int64_t count(std::string_view sql) {
    return log->with_connection([&](base::sqlite::Connection& c) {
      auto st = *c.prepare(sql);
      (void)st.step();
      return st.column_int64(0);
    });
  }
};

}  // namespace taluvo::approval_gate::testing
