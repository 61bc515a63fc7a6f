// Approval and kill-switch routes over a fake gate.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "taluvo/base/json.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;

// Changes only after a hop through the executor, as the real switch does after its write: a
// route that answered before awaiting the change would answer before it.
class FakeKillSwitch : public KillSwitch {
 public:
  base::Awaitable<void> activate(std::string source, std::optional<std::string> silo) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    // Written only after the hop, so finding the entry right after the response proves that the
    // route waited for the change.
    events.push_back("on " + source + (silo ? " " + *silo : ""));
    if (silo)
      s.api_silos.insert(*silo);
    else
      s.api = true;
  }
  base::Awaitable<void> deactivate(std::optional<std::string> silo) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    events.push_back("off" + (silo ? " " + *silo : ""));
    // Turning off one silo leaves the global switch as it is, and turning off the global one
    // leaves the silos' own switches on.
    if (silo)
      s.api_silos.erase(*silo);
    else
      s.api = false;
  }
  Sources sources() const override { return s; }
  Sources s;
  std::vector<std::string> events;
};

class FakeGate : public ApprovalGate {
 public:
  std::map<std::string, PendingApproval> waiting;
  // Filled by the reply callbacks, so it shows what the waiting proposer was told, separately from
  // what was logged.
  std::vector<std::pair<std::string, ApprovalAnswer>> answers;
  std::vector<std::string> log;  // what was recorded, in order
  // Makes persist_verdict fail before it logs, so a failed verdict leaves no entry.
  bool persist_fails = false;
  // The fixture hands this same object to the server state, so the routes and the tests look at
  // one switch.
  std::shared_ptr<FakeKillSwitch> ks = std::make_shared<FakeKillSwitch>();
  std::vector<ApprovalHistoryRow> history;
  // The limit as the route passed it on, after any default or cap.
  std::uint32_t last_limit = 0;

  void add(std::string id, std::string silo, std::string key) {
    ActionProposal p;
    p.id = id;
    p.silo = silo;
    p.action_key = key;
    p.risk_level = "high";
    // The callback keeps a pointer to this gate and a copy of the id, so the gate has to outlive
    // any approval taken from it.
    waiting[id] = PendingApproval{
        p, [this, id](ApprovalAnswer a) { answers.emplace_back(id, std::move(a)); }};
  }
  std::vector<ActionProposal> pending() const override {
    std::vector<ActionProposal> out;
    for (auto& [k, v] : waiting) out.push_back(v.proposal);
    return out;
  }
  // Taking removes the entry, so a proposal can be decided once; a second attempt gets an empty
  // optional, which is a success value and not an error.
  base::Awaitable<std::expected<std::optional<PendingApproval>, std::string>> take_pending(
      std::string_view id) override {
    auto it = waiting.find(std::string(id));
    if (it == waiting.end()) co_return std::optional<PendingApproval>{};
    // Moved out first, because erasing destroys the map's element.
    auto e = std::move(it->second);
    waiting.erase(it);
    co_return std::optional<PendingApproval>(std::move(e));
  }
  void reset_backoff(std::string_view, std::string_view k) override {
    log.push_back("reset_backoff " + std::string(k));
  }
  void increment_backoff(std::string_view, std::string_view k) override {
    log.push_back("backoff+ " + std::string(k));
  }
  void emit(std::string_view id, std::string_view, std::string_view verdict) override {
    log.push_back("emit " + std::string(id) + " " + std::string(verdict));
  }
  base::Awaitable<void> killswitch_resolve_pending(std::optional<std::string> silo) override {
    // Without a silo every proposal is denied; with one, only exact matches of the name. The case
    // is not folded here, so the route has to pass the silo's real spelling.
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (!silo || it->second.proposal.silo == *silo) {
        it->second.reply(ApprovalAnswer{false, core::DenyReason::KillSwitch, core::RetryHint::None,
                                        std::nullopt});
        // Erasing returns the following element, so the iterator is advanced only in the other
        // branch.
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
    co_return;
  }
  std::shared_ptr<KillSwitch> killswitch() const override { return ks; }
  std::string current_mode_string() const override { return "On"; }
  std::string graduation_class_for(std::string_view) const override { return "write"; }
  std::expected<void, std::string> record_approval(std::string_view k, std::string_view,
                                                   std::int64_t) override {
    log.push_back("graduate " + std::string(k));
    return {};
  }
  std::expected<void, std::string> reset_graduation(std::string_view k, std::int64_t) override {
    log.push_back("ungraduate " + std::string(k));
    return {};
  }
  std::expected<void, std::string> persist_verdict(std::string_view id,
                                                   const VerdictRecord& v) override {
    if (persist_fails) return std::unexpected(std::string("disk full"));
    log.push_back("verdict " + std::string(id) +
                  (v.kind == VerdictRecord::Kind::Approved ? " approved" : " denied"));
    return {};
  }
  std::expected<std::vector<ApprovalHistoryRow>, std::string> read_approval_history(
      std::string_view, std::uint32_t limit) override {
    last_limit = limit;
    return history;
  }
};

constexpr std::string_view kId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

class ApprovalRoutesTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-approval"};
  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
  // Depends on `gate` being declared above it, as members are initialised in order; the handler
  // below in turn needs the finished state.
  ManagementState state = [&] {
    auto s = make_state(dir.path());
    s.approval_gate = gate;
    s.killswitch = gate->ks;
    return s;
  }();
  net::Handler handler = management_handler(state);
  net::Response send(Method m, std::string target, std::string body = {}) {
    return handle(rt, handler, request(m, target, {bearer(), json_type()}, std::move(body)));
  }
};

TEST_F(ApprovalRoutesTest, ApproveRecordsThenCountsThenAnswers) {
  gate->add(std::string(kId), "s", "fs.write");
  auto r = send(Method::post, "/api/approval/" + std::string(kId) + "/approve");
  EXPECT_EQ(r.status, 204);
  // The order matters: the verdict is recorded before the approval counts towards graduation, and
  // it is announced last.
  std::vector<std::string> want = {"reset_backoff fs.write",
                                   "verdict " + std::string(kId) + " approved", "graduate fs.write",
                                   "emit " + std::string(kId) + " approved"};
  EXPECT_EQ(gate->log, want);
  ASSERT_EQ(gate->answers.size(), 1u);
  EXPECT_TRUE(gate->answers[0].second.approved);
  // The first call took the proposal out of the gate, so approving it again finds nothing.
  auto again = send(Method::post, "/api/approval/" + std::string(kId) + "/approve");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "proposal not found");
}

TEST_F(ApprovalRoutesTest, AnUnrecordedApprovalBecomesADenialAndIsAnnouncedAsOne) {
  gate->add(std::string(kId), "s", "fs.write");
  gate->persist_fails = true;
  // The request itself still succeeds with 204; the failure to record shows only in the answer
  // given to the proposer.
  EXPECT_EQ(send(Method::post, "/api/approval/" + std::string(kId) + "/approve").status, 204);
  // The backoff is reset before the verdict is recorded, so that entry stays even though the
  // approval turns into a denial.
  std::vector<std::string> want = {"reset_backoff fs.write",
                                   "emit " + std::string(kId) + " denied"};
  EXPECT_EQ(gate->log, want) << "no graduation for an approval that was not delivered";
  ASSERT_EQ(gate->answers.size(), 1u);
  const auto& a = gate->answers[0].second;
  EXPECT_FALSE(a.approved);
  // Transient, with the storage error in the note, since the operator did not refuse the action.
  EXPECT_EQ(a.hint, core::RetryHint::Transient);
  EXPECT_EQ(a.note, "verdict persist failed: disk full");
}

TEST_F(ApprovalRoutesTest, DenyCarriesTheBodysReason) {
  gate->add(std::string(kId), "s", "net.fetch");
  auto r = send(Method::post, "/api/approval/" + std::string(kId) + "/deny",
                R"({"reason":"something_new","hint":"policy","operator_note":"no"})");
  EXPECT_EQ(r.status, 204);
  ASSERT_EQ(gate->answers.size(), 1u);
  EXPECT_EQ(gate->answers[0].second.reason, core::DenyReason::Unknown);
  EXPECT_EQ(gate->answers[0].second.hint, core::RetryHint::Policy);
  EXPECT_EQ(gate->log.back(), "emit " + std::string(kId) + " denied");
  // The proposal is already gone by now, so 422 instead of 404 shows that the body is checked
  // before the proposal is looked up.
  auto bad_hint = send(Method::post, "/api/approval/" + std::string(kId) + "/deny",
                       R"({"reason":"operator","hint":"later"})");
  EXPECT_EQ(bad_hint.status, 422);
}

TEST_F(ApprovalRoutesTest, RefusalsInOrder) {
  EXPECT_EQ(send(Method::post, "/api/approval/not-a-uuid/approve").body, "invalid proposal id");
  // The fixture's handler was built with the gate in place, so a new one is made from the changed
  // state. The id is still malformed, and the 503 shows that the missing gate is reported first.
  state.approval_gate.reset();
  auto h = management_handler(state);
  auto r = handle(rt, h, request(Method::post, "/api/approval/not-a-uuid/approve", {bearer()}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "approval gate not configured");
}

TEST_F(ApprovalRoutesTest, HistoryLimits) {
  struct Case {
    std::string query;
    std::uint32_t limit;
  };
  // No limit means 50, 5000 is cut to 1000, and 0 is passed on as it is, not replaced by the
  // default.
  for (const auto& c :
       std::vector<Case>{{"silo=s", 50}, {"silo=s&limit=5000", 1000}, {"silo=s&limit=0", 0}}) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(send(Method::get, "/api/approval/history?" + c.query).status, 200);
    EXPECT_EQ(gate->last_limit, c.limit);
  }
  auto missing = send(Method::get, "/api/approval/history");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `silo`");
  // A negative limit is refused while the query is read, not clamped to 0.
  EXPECT_EQ(send(Method::get, "/api/approval/history?silo=s&limit=-1").status, 400);
}

TEST_F(ApprovalRoutesTest, KillSwitchOnOffAndSources) {
  // The directory supplies the real spelling: "alpha" and "ALPHA" in the paths below both act on
  // "Alpha".
  std::filesystem::create_directories(dir / "ws/silos/Alpha");
  gate->add(std::string(kId), "Alpha", "k");
  // Belongs to another silo, so it must survive the first kill and be denied only by the global
  // one.
  gate->add("2b4e28ba-2fa1-11d2-883f-0016d3cca427", "beta", "k");
  EXPECT_EQ(send(Method::post, "/api/approval/kill/alpha").status, 204);
  EXPECT_EQ(gate->answers.size(), 1u) << "only that silo's proposals";
  EXPECT_EQ(gate->ks->events.back(), "on api Alpha");
  auto src = *base::json::parse(send(Method::get, "/api/approval/killswitch/sources").body);
  // A silo's switch appears under its own key, and the global "api" entry stays false.
  EXPECT_EQ(src["sources"]["api_silo:Alpha"], true);
  EXPECT_EQ(src["sources"]["api"], false);
  EXPECT_EQ(send(Method::delete_, "/api/approval/kill/ALPHA").status, 204);
  EXPECT_EQ(gate->ks->events.back(), "off Alpha") << "answered only once the switch is off";
  EXPECT_EQ(send(Method::post, "/api/approval/kill").status, 204);
  // One answer came from Alpha's kill and the second is beta's, denied now that the switch covers
  // all silos.
  EXPECT_EQ(gate->answers.size(), 2u);
  src = *base::json::parse(send(Method::get, "/api/approval/killswitch/sources").body);
  EXPECT_FALSE(src["sources"].contains("api_silo:Alpha"));
  EXPECT_EQ(src["sources"]["api"], true);
  // These sources are listed although nothing in this test turned them on.
  EXPECT_TRUE(src["sources"].contains("signal"));
  EXPECT_TRUE(src["sources"].contains("sentinel_global"));
  EXPECT_EQ(send(Method::delete_, "/api/approval/kill").status, 204);
  EXPECT_EQ(gate->ks->events.back(), "off");
}

}  // namespace
}  // namespace taluvo::management_server::testing
