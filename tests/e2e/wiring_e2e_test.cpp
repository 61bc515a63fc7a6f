// The running application holds the services it builds: taluvo-os --headless on a temporary
// workspace, driven only through its management API and its host MCP server.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "app_instance.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/testing/run.hpp"

namespace {

namespace fs = std::filesystem;
using taluvo::e2e::http;
using taluvo::e2e::Instance;
using taluvo::e2e::read_text;

struct Running {
  Instance app;
  taluvo::base::process::Child child;
  std::string base;
  std::string token;

  explicit Running(bool with_runtime, std::vector<std::string> wait_for = {"management-port"}) {
    if (with_runtime) app.unpack_runtime();
    child = app.start();
    wait_for.push_back("management-token");
    bool up = taluvo::testing::eventually(
        [&] {
          for (const auto& f : wait_for)
            if (!fs::exists(app.data() / f)) return false;
          return true;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(up) << "taluvo-os never published its ports";
    base = "http://127.0.0.1:" + read_text(app.data() / "management-port");
    token = read_text(app.data() / "management-token");
  }
  ~Running() {
    (void)child.send_signal(SIGTERM);
    (void)child.wait_for(std::chrono::seconds(90));
  }
  taluvo::e2e::HttpAnswer api(const std::string& method, const std::string& path,
                              std::optional<std::string> body = {},
                              std::chrono::seconds limit = std::chrono::seconds(10)) {
    return http(method, base + path, token, std::move(body), limit);
  }
};

// The compliance, erasure and export routes work on the ledger the app opened: none of them
// answers 503 ("observability not initialized"), and a framework switched on shows its
// integrity mode at once.
TEST(Wiring, ComplianceErasureAndExportUseTheOpenedLedger) {
  Running r(false);
  struct Call {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    const char* answer_has;
  };
  const std::vector<Call> calls = {
      {"GET", "/api/compliance", std::nullopt, "\"effective_integrity_mode\":\"append_only\""},
      {"PUT", "/api/compliance", R"({"frameworks":{"SOC_2":true}})",
       "\"effective_integrity_mode\":\"hash_chain\""},
      {"GET", "/api/compliance", std::nullopt, "\"effective_integrity_mode\":\"hash_chain\""},
      {"DELETE", "/api/compliance/erasure/actor-1", std::nullopt, ""},
      {"POST", "/api/telemetry/export", "{}", "\"status\":\"success\""},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto a = r.api(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(c.answer_has), std::string::npos) << a.body;
  }
}

// The host MCP server runs its tools on a complete set of lifecycle operations: the capability
// report is asked of the silo, not refused as unavailable.
TEST(Wiring, HostMcpServerAnswersGetSiloCapabilities) {
  Running r(true, {"management-port", "mcp-port", "mcp-token"});
  const std::string mcp = "http://127.0.0.1:" + read_text(r.app.data() / "mcp-port") + "/mcp";
  const std::string key = read_text(r.app.data() / "mcp-token");
  auto a = http("POST", mcp, key,
                R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":)"
                R"("get_silo_capabilities","arguments":{"silo_name":"system"}}})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("\"id\":7"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("get_silo_capabilities unavailable"), std::string::npos) << a.body;
}

// A silo started from the UI that fails to launch leaves its record in traces.db: the
// lifecycle operations the routes use have the traces writer's sender.
TEST(Wiring, FailedSiloStartIsRecordedInTraces) {
  Running r(true);
  // The system agent exists after the start; its agent program is not installed here.
  auto a = r.api("POST", "/api/silo/start", R"({"name":"system"})", std::chrono::seconds(120));
  EXPECT_NE(a.status, 200) << a.body;
  auto recorded = [&] {
    auto conn = taluvo::base::sqlite::Connection::open_read_only(r.app.data() / "traces.db");
    if (!conn) return false;
    auto q = conn->prepare(
        "SELECT COUNT(*) FROM lifecycle_events WHERE silo_name = 'system' AND "
        "event_type = 'silo_start_failed'");
    if (!q) return false;
    auto row = q->step();
    return row && *row && q->column_int64(0) > 0;
  };
  EXPECT_TRUE(taluvo::testing::eventually(recorded, std::chrono::seconds(30)))
      << "no silo_start_failed row; the start answered " << a.status << " " << a.body;
}

// Launch autostart reads the conversations a "/silo" command switched: their target is started
// at launch. The target here has no folder, so its start is tried and fails.
TEST(Wiring, SiloCommandTargetIsStartedAtLaunch) {
  Instance app;
  app.unpack_runtime();
  {
    auto opening = taluvo::channel_core::ChannelLedger::open(
        app.data() / "google-chat-ledger.sqlite", "whatsapp");
    auto ledger = taluvo::testing::run(std::move(opening));
    ASSERT_TRUE(ledger) << ledger.error().to_string();
    auto switching = ledger->switch_target_silo("conversation-1", "lane-target", "");
    ASSERT_TRUE(taluvo::testing::run(std::move(switching)));
  }
  auto child = app.start();
  EXPECT_TRUE(taluvo::testing::eventually(
      [&] { return app.logged("launch autostart: silo lane-target failed to start"); },
      std::chrono::seconds(60)))
      << "the switched conversation's silo was not started at launch";
  EXPECT_FALSE(app.logged("lane overrides unavailable"));
  (void)child.send_signal(SIGTERM);
  (void)child.wait_for(std::chrono::seconds(90));
}

}  // namespace
