// Ledger settings, telemetry export, workspace choice and the Pub/Sub credential.

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/base/json.hpp"
#include "taluvo/observability/ledger.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;
namespace obs = observability;

// Sends requests for ledger settings, telemetry export, workspace choice and the Pub/Sub
// credential through a management state that starts without a ledger, app handle or credential
// store. Each test adds the part it needs to the shared state and then checks both the answer and
// what was kept behind it. The handler is built again for every request, so a part added halfway
// through a test counts from the next request on. Several tests send the refused input first and
// then show that the stored value did not move.
class ConfigRoutesTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-config"};
  ManagementState state = make_state(dir.path(), {.cloud_enabled = true});

  void with_ledger() {
    auto conn = obs::open_observability_db(dir / "data/observability.db");
    // A failed ASSERT leaves only this helper, not the test that called it. The test would then go
    // on without a ledger and meet 503 answers.
    ASSERT_TRUE(conn) << conn.error();
    state.observability_conn =
        std::make_shared<obs::telemetry_sync::SharedLedger>(std::move(*conn));
  }
  net::Response send(Method m, std::string target, std::string body = {},
                     std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> h = {bearer(), json_type()};
    // Extra headers go behind the two defaults and replace neither, so a second content-type
    // stands after the JSON one in this list.
    for (auto& e : extra) h.push_back(e);
    return handle(rt, management_handler(state), request(m, target, h, std::move(body)));
  }
  std::vector<std::pair<std::string, bool>> enabled() {
    // Needs with_ledger first: without a ledger the route answers 503 instead of a policy list,
    // and the parse result is used here unchecked.
    auto v = *base::json::parse(send(Method::get, "/api/compliance").body);
    std::vector<std::pair<std::string, bool>> out;
    for (auto& p : v["policies"])
      out.emplace_back(p["framework"].get<std::string>(), p["enabled"].get<bool>());
    return out;
  }
};

// Reads, writes, the export and an erasure all have to give 503. The bodies sent are well formed,
// so the absent ledger is the only reason to refuse.
TEST_F(ConfigRoutesTest, WithoutLedgerEveryLedgerRouteIs503) {
  for (auto [m, path] : std::vector<std::pair<Method, std::string>>{
           {Method::get, "/api/compliance"},
           {Method::get, "/api/compliance/diagnostics-sync"},
           {Method::delete_, "/api/compliance/erasure/a"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(send(m, path).status, 503);
  }
  EXPECT_EQ(send(Method::post, "/api/telemetry/export", "{}").status, 503);
  EXPECT_EQ(send(Method::put, "/api/compliance/diagnostics-sync", R"({"enabled":true})").status,
            503);
}

TEST_F(ConfigRoutesTest, CompliancePutIsAllOrNothing) {
  with_ledger();
  // Taken before the refused request, so the comparison covers the whole policy list and not only
  // GDPR.
  auto before = enabled();
  auto refused =
      send(Method::put, "/api/compliance", R"({"frameworks":{"GDPR":true,"gdpr":true}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(enabled(), before);
  // The flag may rise only with a change that was really made. It is still down after the refusal
  // and up after the accepted request below.
  EXPECT_FALSE(state.integrity_changed->load());

  // The string "true" is no error: the request succeeds, yet HIPAA stays off while GDPR goes on.
  auto ok = send(Method::put, "/api/compliance", R"({"frameworks":{"GDPR":true,"HIPAA":"true"}})");
  ASSERT_EQ(ok.status, 200);
  auto v = *base::json::parse(ok.body);
  for (auto& p : v["policies"]) {
    if (p["framework"] == "GDPR") {
      EXPECT_TRUE(p["enabled"].get<bool>());
    }
    if (p["framework"] == "HIPAA") {
      EXPECT_FALSE(p["enabled"].get<bool>()) << "only the literal true switches on";
    }
  }
  EXPECT_TRUE(v.contains("effective_retention_days"));
  EXPECT_EQ(v["drop_count"], 0);
  EXPECT_TRUE(state.integrity_changed->load());
  // An array is valid JSON of the wrong shape and gets 422, unlike the 400 for bad framework
  // names.
  EXPECT_EQ(send(Method::put, "/api/compliance", R"([])").status, 422);
}

TEST_F(ConfigRoutesTest, DiagnosticsSyncRoundTripAndExport) {
  with_ledger();
  auto put = send(Method::put, "/api/compliance/diagnostics-sync", R"({"enabled":false})");
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ((*base::json::parse(put.body))["enabled"], false);
  // This setting is stricter than the framework switches: a string where a boolean belongs is
  // refused with 422 and not read as off.
  EXPECT_EQ(send(Method::put, "/api/compliance/diagnostics-sync", R"({"enabled":"yes"})").status,
            422);
  auto exp = send(Method::post, "/api/telemetry/export", "{}");
  ASSERT_EQ(exp.status, 200) << exp.body;
  // An empty ledger still exports with success, giving zero for each table and no paths.
  EXPECT_EQ(
      exp.body,
      R"({"status":"success","exported_rows":{"inference_events":0,"tool_events":0,"system_snapshots":0},"export_paths":[]})");
  // Erasing an actor that has no rows succeeds too, so a caller can repeat an erasure without
  // handling a special case.
  auto erased = send(Method::delete_, "/api/compliance/erasure/nobody");
  EXPECT_EQ(erased.status, 200) << erased.body;
  EXPECT_NE(erased.body.find(R"("status":"erased","actor_id":"nobody")"), std::string::npos);
}

class FakeApp : public AppHandle {
 public:
  // Public so that a test can move the data folder between requests, through the same object the
  // state already points to.
  std::filesystem::path dir;
  std::string package_version() const override { return "9.9.9"; }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return dir; }
};

TEST_F(ConfigRoutesTest, WorkspaceChoiceIsRecordedOnlyOnceItsFolderExists) {
  auto app = std::make_shared<FakeApp>();
  app->dir = dir / "appdata";
  state.app_handle = app;
  // Worked out once, from the first data folder. When app->dir changes later, this still names the
  // original record, which is what the last check needs.
  auto file = app->dir / ".taluvo/workspace-path.json";

  auto first = dir / "chosen/ws";
  auto ok =
      send(Method::post, "/api/workspace/set", R"({"workspace":")" + first.string() + R"("})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"workspace":")" + first.string() + R"(","requires_restart":true})");
  // The new workspace also gets the marker file that tells macOS Spotlight to leave a folder out
  // of its index.
  EXPECT_TRUE(std::filesystem::exists(first / ".metadata_never_index"));
  auto recorded = taluvo::testing::read_file(file);
  EXPECT_NE(recorded.find(first.string()), std::string::npos);

  // A folder that cannot be created (its parent is a file) keeps the earlier choice.
  std::ofstream(dir / "blocker") << "x";
  auto bad = dir / "blocker/ws";
  EXPECT_EQ(
      send(Method::post, "/api/workspace/set", R"({"workspace":")" + bad.string() + R"("})").status,
      400);
  EXPECT_EQ(taluvo::testing::read_file(file), recorded);

  // The parent could be created without trouble here; the path is refused for having a .taluvo
  // folder inside it. The earlier record must survive this as well.
  auto dotted = dir / "x/.taluvo/ws";
  EXPECT_EQ(
      send(Method::post, "/api/workspace/set", R"({"workspace":")" + dotted.string() + R"("})")
          .status,
      400);
  EXPECT_EQ(taluvo::testing::read_file(file), recorded);

  // A relative data folder (from a relative XDG_DATA_HOME) is not where start-up reads.
  app->dir = "relative-appdata";
  auto other = dir / "other/ws";
  EXPECT_EQ(send(Method::post, "/api/workspace/set", R"({"workspace":")" + other.string() + R"("})")
                .status,
            500);
  // Looks in the test's own working folder, where a relative path would have landed had the route
  // created it.
  EXPECT_FALSE(std::filesystem::exists("relative-appdata"));
  EXPECT_EQ(taluvo::testing::read_file(file), recorded);
}

// Keeps the credential as the exact text it was given, so a test can compare it byte for byte with
// what was sent.
class MemoryCredentialStore : public core::PubsubCredentialStore {
 public:
  std::optional<std::string> stored;
  std::expected<std::optional<std::string>, core::PubsubCredentialError> get() override {
    return stored;
  }
  std::expected<void, core::PubsubCredentialError> store(std::string_view j) override {
    stored = std::string(j);
    return {};
  }
  std::expected<void, core::PubsubCredentialError> clear() override {
    stored.reset();
    return {};
  }
};

TEST_F(ConfigRoutesTest, PubsubCredentialIsCheckedThenStoredAsSent) {
  // The space before "project_id" is on purpose. Parsing and writing the JSON again in compact
  // form would drop it, so the final comparison shows that the text was stored as sent.
  const std::string good =
      R"({"type":"service_account","client_email":"a@b","private_key":"-----BEGIN-----", "project_id":"p"})";
  // Even a good credential gets 503 while no store is set.
  auto none = send(Method::post, "/api/channels/google-chat/pubsub-credential", good);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, R"({"error":"pubsub credential store not configured"})");
  auto store = std::make_shared<MemoryCredentialStore>();
  state.pubsub_credential_store = store;
  struct Case {
    std::string body;
    std::string error;
  };
  // Each case gets one step further than the one before: not JSON at all, JSON without the right
  // type, then the right type with an empty private_key, which counts as missing.
  for (const auto& c :
       std::vector<Case>{{"word", "not valid JSON"},
                         {"[]", "credential type must be service_account"},
                         {R"({"type":"service_account","client_email":"a@b","private_key":""})",
                          "private_key missing"}}) {
    SCOPED_TRACE(c.body);
    auto r = send(Method::post, "/api/channels/google-chat/pubsub-credential", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})");
  }
  // Checked after all three refusals and before the good one, so a store written too early would
  // show.
  EXPECT_FALSE(store->stored);
  // Adds a text/plain content type, and the credential is still accepted.
  auto ok = send(Method::post, "/api/channels/google-chat/pubsub-credential", good,
                 {{"content-type", "text/plain"}});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(store->stored, good);
}

}  // namespace
}  // namespace taluvo::management_server::testing
