// Admission latency of the approval gate against the SQLite work it cannot avoid (the proposal
// and verdict inserts with synchronous FULL), and the cost of building a notification body for
// a 64 KiB payload against copying it. Prints figures and ratios; never pass/fail.

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "taluvo/approval_gate/approval_gate.hpp"
#include "taluvo/approval_gate/notification_text.hpp"
#include "taluvo/base/sqlite.hpp"

namespace ag = taluvo::approval_gate;
using Clock = std::chrono::steady_clock;

namespace {

// Times three loops of 300 operations and then two of 200, all from the main thread, which spawns
// gate coroutines on a two-thread runtime and waits on their futures. The order matters: parked
// proposals are approved first, then the switch is activated and admissions are refused, then the
// bare inserts give the figure both are divided by. Each phase restarts the clock and reads it
// through per_op_us right after its loop. proposal() gives every operation a fresh id, and the
// databases live in a temporary directory that is removed at the end.
ag::ActionProposal proposal() {
  ag::ActionProposal p;
  p.id = ag::ActionProposalId::new_v4();
  p.silo = "bench";
  p.source = "mcp";
  p.domain = "shop";
  p.action_key = "POST /orders";
  p.action_type = "place_order";
  p.timestamp = std::chrono::system_clock::now();
  return p;
}

// Reads the clock itself, so anything between the loop and this call is counted too. 6,000 us over
// 300 operations gives 20.
double per_op_us(Clock::time_point start, int n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("approval-bench-" + taluvo::base::Uuid::new_v4().simple());
  std::filesystem::create_directories(dir / "silos");
  taluvo::base::Runtime rt(2);
  // Must come before the first get(): without running threads the spawned coroutine would never
  // finish and the wait would not end.
  rt.start();
  const int n = 300;
  {
    // The enclosing block ends before rt.stop(), so these handles are released while the runtime
    // still runs and before the directory is deleted.
    auto pair = boost::asio::co_spawn(rt.context(), ag::ApprovalGate::create(dir, dir / "silos"),
                                      boost::asio::use_future)
                    .get();
    auto gate = pair->first;
    // Park, then approve from another task, as the management route does.
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto p = proposal();
      p.action_key = "POST /orders/" + std::to_string(i);  // never graduates, never backs off
      // admit stays open until a verdict arrives, so its future is kept while the loop below waits
      // for the proposal to become pending; only then is there something to approve.
      auto waiting = boost::asio::co_spawn(rt.context(), gate->admit(p), boost::asio::use_future);
      while (!gate->is_pending(p.id)) std::this_thread::yield();
      boost::asio::co_spawn(rt.context(), gate->approve(p.id), boost::asio::use_future).get();
      // The operation ends when the parked admission has returned, not when approve has.
      waiting.get();
    }
    const double park_approve = per_op_us(start, n);

    // "bench" is the silo that proposal() fills in.
    boost::asio::co_spawn(rt.context(), pair->second->activate("api", std::string("bench")),
                          boost::asio::use_future)
        .get();
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
      // Nobody approves here; the wait ends because the gate answers by itself.
      boost::asio::co_spawn(rt.context(), gate->admit(proposal()), boost::asio::use_future).get();
    }
    const double refusal = per_op_us(start, n);

    // The peer: the same two inserts on a bare connection, WAL and synchronous FULL.
    taluvo::base::sqlite::OpenOptions o;
    o.synchronous = taluvo::base::sqlite::Synchronous::Full;
    auto conn = *taluvo::base::sqlite::Connection::open(dir / "peer.db", o);
    (void)conn.execute(ag::kApprovalLogSchema);
    start = Clock::now();
    // No transaction is opened, so SQLite commits each insert separately: 600 commits for 300
    // passes. Preparing both statements is part of each pass too.
    for (int i = 0; i < n; ++i) {
      auto p = proposal();
      auto a = *conn.prepare(
          "INSERT OR REPLACE INTO proposals (id, silo, source, domain, action_key, action_type, "
          "risk_level, ts_ms, classifier_meta_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL)");
      (void)a.bind_all(p.id.to_string(), p.silo, p.source, p.domain, p.action_key, p.action_type,
                       std::string("high"), std::int64_t{1});
      (void)a.run();
      auto b = *conn.prepare(
          "INSERT OR REPLACE INTO verdicts (proposal_id, verdict, deny_reason, retry_hint, "
          "operator_note, resolved_at_ms, resolved_by, caller_kind, stopgap_engaged_ts, "
          "stopgap_source) VALUES (?1, 'approved', NULL, NULL, NULL, 1, 'api', 'unknown', NULL, "
          "NULL)");
      (void)b.bind(1, p.id.to_string());
      (void)b.run();
    }
    const double peer = per_op_us(start, n);
    std::cout << "park->approve " << park_approve << " us/op; kill-switch refusal " << refusal
              << " us/op; two FULL inserts " << peer << " us/op\n"
              << "ratio park->approve / inserts = " << park_approve / peer
              << "; ratio refusal / inserts = " << refusal / peer << "\n";
  }
  {
    std::string payload = "{\"items\":[";
    while (payload.size() < 64 * 1024 - 64) payload += "{\"sku\":\"A-1\",\"qty\":2},";
    // The last item has no trailing comma and closes the array. The loop stops after 2,976 items
    // of 22 bytes at 65,482 bytes, and these 21 bring it to 65,503, just under 64 KiB.
    payload += "{\"sku\":\"Z\",\"qty\":1}]}";
    auto p = proposal();
    p.context_payload = std::vector<std::uint8_t>(payload.begin(), payload.end());
    const int m = 200;
    auto start = Clock::now();
    // Sums the result sizes and is printed below, so the compiler cannot drop the loops as unused
    // work.
    std::size_t sink = 0;
    for (int i = 0; i < m; ++i) sink += ag::build_notification_body(p).text.size();
    const double body = per_op_us(start, m);
    start = Clock::now();
    for (int i = 0; i < m; ++i) {
      std::string copy(payload);
      sink += copy.size();
    }
    const double copy = per_op_us(start, m);
    std::cout << "body of " << payload.size() << " B payload " << body << " us; copy " << copy
              << " us; ratio body/copy = " << body / copy << " (" << sink % 7 << ")\n";
  }
  rt.stop();
  rt.join();
  std::filesystem::remove_all(dir);
}
