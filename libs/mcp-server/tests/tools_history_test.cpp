/*
 * Checks the read-only history tools for approvals, restarts, Google Chat deliveries and space
 * overrides. Approvals and restarts are read from real stores opened in the temporary data folder,
 * while the two Google Chat sources are small fakes put into `services`. Tests also run a tool
 * with its source missing: approvals and restarts then answer with a protocol error, the Google
 * Chat tools with a tool error. Limits get special attention because the tools treat zero and
 * large values differently.
 */
#include <gtest/gtest.h>

#include "taluvo/approval_gate/approval_gate.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/mcp_server/tools/history_tools.hpp"
#include "tools_fixture.hpp"

namespace taluvo::mcp_server::tools::testing {
namespace {

namespace ag = approval_gate;

class HistoryTools : public ToolsFixture {
 protected:
  ag::ApprovalGate::Pair gate;

  // The base goes first: create() runs on its runtime and uses the data and silos folders that it
  // makes.
  void SetUp() override {
    ToolsFixture::SetUp();
    auto made = taluvo::testing::run(
        rt, [&] { return ag::ApprovalGate::create(data, workspace / "silos"); });
    ASSERT_TRUE(made) << made.error();
    gate = *made;
    services.approval_gate = gate.first;
  }
  // `services` and `gate` each hold the gate, so both must let go for it to end here and not
  // later, when the members are destroyed.
  void TearDown() override {
    services.approval_gate.reset();
    gate = {};
  }

  // Writes a settled proposal straight into the log, with no live request waiting for a verdict.
  // The verdict is dated one millisecond after the proposal, so 1000 is resolved at 1001.
  void decided(const std::string& silo, std::int64_t ts_ms, const ag::Verdict& verdict) {
    ag::ActionProposal p;
    p.id = ag::ActionProposalId::new_v4();
    p.silo = silo;
    p.source = "mcp";
    p.domain = "silo";
    p.action_key = "mcp:silo_start";
    p.action_type = "silo_start";
    p.risk_level = ag::RiskLevel::Low;
    p.timestamp = ag::ms_to_system_time(ts_ms);
    auto& log = *gate.first->log();
    ASSERT_TRUE(log.persist_proposal_blocking(p));
    // The verdict refers to the proposal by id, so the proposal is stored first.
    ASSERT_TRUE(log.persist_verdict_blocking(p.id, verdict, "dashboard", ts_ms + 1, std::nullopt));
  }
};

TEST_F(HistoryTools, ApprovalHistoryHidesTheOperatorsNote) {
  // The folder is "Alpha" while the first query asks for "alpha", so the rows can only be found if
  // the name is matched to the folder without regard to case.
  folder("Alpha");
  decided("Alpha", 1000, ag::Verdict::approved());
  decided(
      "Alpha", 2000,
      ag::Verdict::denied(core::DenyReason::Operator, core::RetryHint::Policy, "private reason"));
  decided("Alpha", 3000, ag::Verdict::timed_out());
  // Belongs to another silo and is the newest of the four; it must not appear among the three rows
  // below.
  decided("other", 4000, ag::Verdict::approved());

  auto answer = call_p(get_approval_history, GetApprovalHistoryParams{"alpha", std::nullopt});
  ASSERT_TRUE(answer && !answer->is_error) << text_of(answer);
  // Searches the raw answer, so the note would be found under whatever key it turned up.
  EXPECT_EQ(answer->texts[0].find("private reason"), std::string::npos);
  auto rows = base::json::parse(answer->texts[0]);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0]["verdict"], "TimedOut");
  // A denial is an object with its reason and hint, while the other two verdicts are plain
  // strings. Rows come newest first, so this one from 2000 sits in the middle.
  EXPECT_EQ((*rows)[1]["verdict"],
            (base::json::Value{{"Denied", {{"reason", "operator"}, {"hint", "policy"}}}}));
  EXPECT_EQ((*rows)[2]["verdict"], "Approved");
  EXPECT_EQ((*rows)[2]["silo"], "Alpha");
  EXPECT_EQ((*rows)[2]["resolved_at_ms"], 1001);
  EXPECT_EQ((*rows)[2]["resolved_by"], "dashboard");
  // The proposal had no payload, and the key is still there with null instead of being left out.
  EXPECT_TRUE((*rows)[2]["context_payload"].is_null());
  // Pins the names of the fields and their order, so a new field in the answer fails here until it
  // is listed.
  std::vector<std::string> keys;
  for (auto it = (*rows)[2].begin(); it != (*rows)[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "silo", "source", "domain", "action_key", "action_type",
                                      "risk_level", "context_payload", "context_mime", "timestamp",
                                      "verdict", "resolved_at_ms", "resolved_by"}));

  auto one = call_p(get_approval_history, GetApprovalHistoryParams{"Alpha", 0u});
  EXPECT_EQ(base::json::parse(one->texts[0])->size(), 1u) << "a limit of 0 reads as 1";
  EXPECT_EQ(text_of(call_p(get_approval_history, GetApprovalHistoryParams{"a/b", {}})),
            "error: Invalid silo name: invalid silo name 'a/b': must not contain '/', '\\', or "
            "control characters");
  // A missing gate is a protocol error, unlike the bad name above, which is a tool error.
  services.approval_gate.reset();
  EXPECT_EQ(text_of(call_p(get_approval_history, GetApprovalHistoryParams{"Alpha", {}})),
            "rpc -32603: approval gate not configured");
}

// A "crash_loop_pause" counts as a restart event and "started" does not, so two of the three rows
// remain.
TEST_F(HistoryTools, RestartHistoryKeepsOnlyRestartsNewestFirst) {
  // The rows are inserted through this handle before it is moved into `services`; after the move
  // it must not be used.
  auto traces = core::open_traces_db(data / "traces.db");
  ASSERT_TRUE(traces);
  ASSERT_TRUE(traces->execute(
      "INSERT INTO lifecycle_events (timestamp, silo_name, engine_type, event_type, detail_json) "
      "VALUES ('2026-01-01 00:00:01', 'gone', 'HostProcess', 'restart', '{\"count\":1}'),"
      "('2026-01-01 00:00:02', 'gone', 'HostProcess', 'started', NULL),"
      "('2026-01-01 00:00:03', 'gone', 'HostProcess', 'crash_loop_pause', NULL)"));
  services.telemetry.emplace(std::move(*traces));
  // The silo "gone" has no folder, so its history can be read without one.
  auto answer = call_p(get_silo_restart_history, GetSiloRestartHistoryParams{"gone", {}});
  // detail_json is passed on as the stored text, not as nested JSON, which is why its quotes are
  // escaped. A missing detail shows as null.
  EXPECT_EQ(text_of(answer),
            "ok: [\n  {\n    \"timestamp\": \"2026-01-01 00:00:03\",\n    \"silo_name\": "
            "\"gone\",\n    \"engine_type\": \"HostProcess\",\n    \"event_type\": "
            "\"crash_loop_pause\",\n    \"detail_json\": null\n  },\n  {\n    \"timestamp\": "
            "\"2026-01-01 00:00:01\",\n    \"silo_name\": \"gone\",\n    \"engine_type\": "
            "\"HostProcess\",\n    \"event_type\": \"restart\",\n    \"detail_json\": "
            "\"{\\\"count\\\":1}\"\n  }\n]");
  // Zero means no rows here, whereas the approval history raises it to one.
  EXPECT_EQ(text_of(call_p(get_silo_restart_history, GetSiloRestartHistoryParams{"gone", 0u})),
            "ok: []");
  services.telemetry.reset();
  EXPECT_EQ(text_of(call_p(get_silo_restart_history, GetSiloRestartHistoryParams{"gone", {}})),
            "rpc -32603: telemetry database not available");
}

// Hands back all its rows whatever space, time bounds or limit it is given, so what a test learns
// about the limit comes from `asked_limit`.
class FakeLedger : public GoogleChatLedger {
 public:
  std::vector<GoogleChatDeliveryRow> rows;
  std::optional<std::string> failure;
  std::uint32_t asked_limit = 0;
  base::Awaitable<std::expected<std::vector<GoogleChatDeliveryRow>, std::string>> delivery_history(
      std::string, std::optional<std::int64_t>, std::optional<std::int64_t>,
      std::uint32_t limit) override {
    // Noted before the failure check, so the limit is known for a failing query as well.
    asked_limit = limit;
    if (failure) co_return std::unexpected(*failure);
    co_return rows;
  }
};

TEST_F(HistoryTools, DeliveryHistoryCountsAttemptsAndBoundsErrors) {
  EXPECT_EQ(text_of(call_p(get_google_chat_delivery_history,
                           GetGoogleChatDeliveryHistoryParams{"spaces/A", {}, {}, {}})),
            "error: Google Chat is not configured for this deployment (no ledger available)");
  auto ledger = std::make_shared<FakeLedger>();
  // 2000 bytes of two-byte characters after a secret: the cut must land between characters.
  std::string long_error = "token sk-abcdefghijklmnopqrstuvwxyz0123456789 ";
  while (long_error.size() < 2000) long_error += "é";
  // The stored attempts are the two ends of the range. 0 must be shown as 1, and 4294967295 must
  // stay as it is, where adding one in 32 bits would wrap to 0.
  ledger->rows = {{"m1", "spaces/A", "reply_sent", "hi", 10, 0, std::nullopt},
                  {"m2", "spaces/A", "turn_started", std::nullopt, 9, 4294967295u, long_error}};
  services.google_chat_ledger = ledger;
  auto answer = call_p(get_google_chat_delivery_history,
                       GetGoogleChatDeliveryHistoryParams{"spaces/A", {}, {}, 1000u});
  ASSERT_TRUE(answer && !answer->is_error) << text_of(answer);
  // The request asked for 1000, so the tool brought it down to 100 before it reached the ledger.
  EXPECT_EQ(ledger->asked_limit, 100u);
  auto rows = base::json::parse(answer->texts[0]);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["attempt_count"], 1);
  EXPECT_EQ((*rows)[1]["attempt_count"], 4294967295u);
  const std::string shown = (*rows)[1]["last_error"];
  // The bound is in bytes, not characters: the stored text has about 2000 bytes and at most 512
  // may be shown.
  EXPECT_LE(shown.size(), 512u);
  EXPECT_TRUE(base::text::is_valid_utf8(shown));
  // Looks for the front part of the secret only, so a key that was cut short but not masked would
  // be caught too.
  EXPECT_EQ(shown.find("sk-abcdefghijklmnopqrstuvwxyz"), std::string::npos) << shown;

  // A set failure wins over the rows that are still there. The same call gives no limit, which the
  // check below sees as 20.
  ledger->failure = "ledger operation failed: disk I/O error";
  EXPECT_EQ(text_of(call_p(get_google_chat_delivery_history,
                           GetGoogleChatDeliveryHistoryParams{"spaces/A", {}, {}, {}})),
            "error: ledger query failed: ledger operation failed: disk I/O error");
  EXPECT_EQ(ledger->asked_limit, 20u);
}

class FakeOverrides : public GoogleChatOverrides {
 public:
  base::Awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, std::string>>
  load_all() override {
    // Deliberately not in alphabetical order, so an answer that had been sorted would fail the
    // comparison.
    co_return std::vector<std::pair<std::string, std::string>>{{"spaces/B", "beta"},
                                                               {"spaces/A", "alpha"}};
  }
};

TEST_F(HistoryTools, OverridesComeInStorageOrder) {
  // Used before and after the store is set. call() copies `services` each time it runs, so the
  // second use sees the new store. The inner lambda just hands on the tool's awaitable, and its
  // two references belong to call().
  auto overrides = [&] {
    return call([](const ToolServices& s, const CallContext& c) {
      return get_google_chat_silo_overrides(s, c);
    });
  };
  EXPECT_EQ(text_of(overrides()),
            "error: Google Chat is not configured for this deployment (no override store "
            "available)");
  services.google_chat_overrides = std::make_shared<FakeOverrides>();
  EXPECT_EQ(text_of(overrides()),
            "ok: [\n  {\n    \"space\": \"spaces/B\",\n    \"silo\": \"beta\"\n  },\n  {\n    "
            "\"space\": \"spaces/A\",\n    \"silo\": \"alpha\"\n  }\n]");
}

}  // namespace
}  // namespace taluvo::mcp_server::tools::testing
