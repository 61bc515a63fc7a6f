// The application's MCP set-up over the real host MCP endpoints: direct mode on a free port,
// gateway mode behind the stand-in gateway, the caller keys the gateway publishes and the
// finance audit records.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <future>

#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/thread_channel.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/silo_lifecycle/mcp_setup_app.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/minisign_signer.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace base = taluvo::base;
namespace net = taluvo::net;
namespace mcp = taluvo::mcp_server;
namespace gw = taluvo::silo_lifecycle::gateway;
namespace setup = taluvo::silo_lifecycle::mcp_setup;
namespace core = taluvo::core;
using base::json::Value;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Status 0 stands for a call that brought no response. No test expects it, so a failed connection
// shows up as a status mismatch.
struct Reply {
  unsigned status = 0;
  std::string body;
};

// Sends one request and blocks the test thread for its reply, for at most 30 seconds. An empty
// body makes it a GET, as the health checks need; with a body it is a POST.
Reply post_mcp(taluvo::testing::StartedRuntime& rt, std::string url, net::ClientHeaders headers,
               std::string body) {
  auto client = std::make_shared<net::HttpClient>();
  // The lambda is a coroutine, and its captures live in the closure, not in the coroutine frame.
  // Keeping the closure in a named local holds them until run has returned.
  auto call = [client, url = std::move(url), headers = std::move(headers),
               body = std::move(body)]() -> base::Awaitable<Reply> {
    net::HttpRequest req(body.empty() ? "GET" : "POST", url);
    req.headers = headers;
    req.headers.emplace_back("content-type", "application/json");
    req.headers.emplace_back("accept", "application/json, text/event-stream");
    req.body = body;
    auto fetching = client->fetch(std::move(req), 1 << 20);
    auto got = co_await std::move(fetching);
    if (!got) co_return Reply{};
    co_return Reply{got->head.status, std::move(got->body)};
  };
  return taluvo::testing::run(rt, call, 30s);
}

constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

// With exceptions off, a body that is not JSON parses to a discarded value, which is no object, so
// plain error text counts as "no tools". A missing "tools" entry reads as null and fails the array
// check.
bool lists_host_tools(const Reply& r) {
  auto v = Value::parse(r.body, nullptr, false);
  if (!v.is_object() || !v.contains("result") || !v["result"]["tools"].is_array()) return false;
  for (const auto& tool : v["result"]["tools"])
    if (tool.value("name", "") == "search_tools") return true;
  return false;
}

// Any free port for the direct server: the port plan of an isolated test run.
struct DynamicPorts {
  // Clearing TALUVO_MCP_PORT keeps a value inherited from the shell from fixing the port. A test
  // that wants an override has to set it after this constructor has run.
  DynamicPorts() {
    ::setenv("TALUVO_ISOLATED", "1", 1);
    ::setenv("TALUVO_E2E_DYNAMIC_PORTS", "1", 1);
    ::unsetenv("TALUVO_MCP_PORT");
  }
  ~DynamicPorts() {
    ::unsetenv("TALUVO_ISOLATED");
    ::unsetenv("TALUVO_E2E_DYNAMIC_PORTS");
  }
};

// Member order matters: members are built top down and destroyed bottom up, so the environment is
// in place before the runtime starts and is cleared only after the runtime has gone. The temporary
// folder outlives the runtime too.
struct McpRun {
  DynamicPorts ports;
  taluvo::testing::TempDir dir{"mcpsetup"};
  fs::path workspace = dir / "workspace";
  fs::path data = dir / ".taluvo";
  taluvo::testing::StartedRuntime rt{2};
  base::CancellationToken shutdown;
  std::future<void> ended;

  McpRun() {
    fs::create_directories(workspace);
    fs::create_directories(data / "silo_metadata");
  }
  // Ends a run that a failed assertion left going: cancel first, then wait, so the set-up has time
  // to finish with the folder and the runtime. valid() covers a run that never started, since
  // waiting on an empty future is undefined. The caller keys are reset last, as this object does
  // not hold them.
  ~McpRun() {
    shutdown.cancel();
    if (ended.valid()) ended.wait_for(60s);
    gw::install_gateway_caller_keys(nullptr);
  }
  setup::McpSetupInputs inputs() {
    setup::McpSetupInputs in;
    in.server.workspace_dir = workspace;
    in.server.data_dir = data;
    in.server.traces_db = data / "traces.db";
    in.server.cloud_enabled = true;
    in.operator_token = "operator-token";
    in.shutdown = shutdown;
    return in;
  }
  void start(setup::McpSetupInputs in) {
    auto done = std::make_shared<std::promise<void>>();
    ended = done->get_future();
    // The lambda captures nothing and takes its data as parameters, which move into the coroutine
    // frame. Captures would dangle, because the closure is gone once start() returns while the
    // detached coroutine runs on.
    auto body = [](setup::McpSetupInputs i,
                   std::shared_ptr<std::promise<void>> p) -> base::Awaitable<void> {
      co_await setup::run_app_mcp_setup(std::move(i));
      p->set_value();
    };
    boost::asio::co_spawn(rt.context(), body(std::move(in), done), boost::asio::detached);
  }
  // wait_for leaves the future valid, unlike get, so the destructor can cancel and wait once more.
  // False means the set-up had not ended within 60 seconds.
  bool stop() {
    shutdown.cancel();
    return ended.wait_for(60s) == std::future_status::ready;
  }
  // The port file's text goes into the URL as it stands: a file holding 8123 and the path /health
  // end in :8123/health. The file must exist already and hold nothing but the number.
  std::string url(std::string_view port_file, std::string_view path) {
    return "http://127.0.0.1:" + read(data / port_file) + std::string(path);
  }
};

}  // namespace

TEST(AppMcpSetup, DirectModeServesTheHostToolsWithTheOperatorBearerUntilShutdown) {
  McpRun s;
  s.start(s.inputs());
  // The appearance of mcp-port is taken as the sign that the server is up. The next check reads
  // direct-mcp-port without a wait of its own, so it depends on that file being written by then.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return fs::exists(s.data / "mcp-port"); }, 30s));
  EXPECT_EQ(read(s.data / "direct-mcp-port"), read(s.data / "mcp-port"));
  EXPECT_TRUE(fs::exists(s.workspace / "scripts/mcp-stdio-bridge.cjs"));

  EXPECT_EQ(post_mcp(s.rt, s.url("mcp-port", "/health"), {}, "").status, 200u);
  struct Case {
    std::string authorization;
    unsigned status;
  };
  for (const Case& c :
       {Case{"Bearer operator-token", 200}, Case{"Bearer wrong", 401}, Case{"", 401}}) {
    net::ClientHeaders h;
    // An empty value sends no authorization header at all, not a blank one.
    if (!c.authorization.empty()) h.emplace_back("authorization", c.authorization);
    auto r = post_mcp(s.rt, s.url("mcp-port", "/mcp"), h, std::string(kToolsList));
    EXPECT_EQ(r.status, c.status) << c.authorization;
    if (c.status == 200) {
      EXPECT_TRUE(lists_host_tools(r)) << r.body;
    }
  }

  ASSERT_TRUE(s.stop());
  EXPECT_FALSE(fs::exists(s.data / "mcp-port"));
  EXPECT_FALSE(fs::exists(s.data / "direct-mcp-port"));
}

TEST(AppMcpSetup, InvalidPortOverrideStartsNothing) {
  McpRun s;
  ::setenv("TALUVO_MCP_PORT", "not-a-port", 1);
  // The override is set only after McpRun has been built, as its constructor clears that variable.
  s.start(s.inputs());
  // Nothing has been cancelled at this point, so a ready future shows that the set-up returned by
  // itself on the bad port.
  ASSERT_EQ(s.ended.wait_for(30s), std::future_status::ready);
  ::unsetenv("TALUVO_MCP_PORT");
  EXPECT_FALSE(fs::exists(s.data / "mcp-port"));
  EXPECT_FALSE(fs::exists(s.workspace / "scripts/mcp-stdio-bridge.cjs"));
}

TEST(AppMcpSetup, GatewayModeServesTheInternalServerToTheGatewayOnly) {
  McpRun s;
  const fs::path fake =
      fs::path(taluvo::testing::source_dir()) / "tests/fakes/agentgateway/agentgateway";
  // The same bytes are hashed, signed and served as the download; otherwise the manifest would not
  // match the file.
  const std::string payload = read(fake);
  taluvo::testing::MinisignSigner signer{s.dir / "keys"};
  taluvo::testing::ReleaseFeed feed;
  // The version in the manifest and the folder in the file's path, /v1.2.3/, have to agree. The
  // public half of the signing key goes into the provision inputs below.
  feed.set_manifest(
      fmt::format(R"({{"version":"1.2.3","agentgateway":{{"sha256":"{}","signature":"{}"}}}})",
                  base::crypto::sha256_hex(payload), signer.sign(payload)));
  feed.set_file("/v1.2.3/agentgateway", taluvo::testing::http_response(200, "OK", payload, true,
                                                                       "application/octet-stream"));
  // The stored setting selects gateway mode, so it has to be there before start().
  ASSERT_TRUE(core::gateway_setting::storage::write_tenant_gateway_setting(s.data, true));

  auto in = s.inputs();
  in.provision = {base::crypto::sha256_hex(payload), signer.public_key(), feed.url()};
  s.start(std::move(in));
  // Two servers come up here, each with a port file of its own, so both files are awaited instead
  // of one standing for the other.
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] { return fs::exists(s.data / "direct-mcp-port") && fs::exists(s.data / "mcp-port"); },
      60s));
  EXPECT_NE(read(s.data / "direct-mcp-port"), read(s.data / "mcp-port"));

  // The internal server the gateway forwards to takes the gateway's secret and caller stamp.
  auto config = Value::parse(read(s.data / "agentgateway/config.yaml"));
  // The config entry named "host" holds a whole URL, which post_mcp takes as it is.
  const std::string internal = config["mcp"]["targets"][0]["mcp"]["host"];
  std::ifstream starts(s.data / "agentgateway/fake-starts.jsonl");
  std::string first;
  ASSERT_TRUE(std::getline(starts, first));
  const std::string secret = Value::parse(first)["backend_secret"];
  ASSERT_EQ(secret.size(), 64u);
  struct Case {
    std::string secret;
    unsigned status;
  };
  // Both cases send the same caller stamp, so the secret alone decides between 200 and 401.
  for (const Case& c : {Case{secret, 200}, Case{std::string(64, '0'), 401}}) {
    net::ClientHeaders h{{"x-taluvo-gateway-secret", c.secret},
                         {"x-taluvo-caller", "host|host|operator"}};
    auto r = post_mcp(s.rt, internal, h, std::string(kToolsList));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(lists_host_tools(r)) << r.body;
    }
  }
  // The direct server beside the gateway serves callers held in direct mode only: with the
  // tenant gateway on, the operator goes through the gateway.
  EXPECT_EQ(post_mcp(s.rt, s.url("direct-mcp-port", "/health"), {}, "").status, 200u);
  EXPECT_EQ(post_mcp(s.rt, s.url("direct-mcp-port", "/mcp"),
                     {{"authorization", "Bearer operator-token"}}, std::string(kToolsList))
                .status,
            401u);

  ASSERT_TRUE(s.stop());
  for (auto file : {"mcp-port", "gateway-mcp-port", "llm-port", "direct-mcp-port"})
    EXPECT_FALSE(fs::exists(s.data / file)) << file;
}

TEST(RegistryCallerKeys, PublishesEveryKeyWithItsRouteAdmissions) {
  mcp::CallerKeyRegistry registry;
  auto alpha = registry.issue_silo_key("alpha", "local");
  auto beta = registry.issue_silo_key("beta", "local");
  ASSERT_TRUE(alpha.has_value() && beta.has_value());
  // A silo held in direct mode is admitted to neither gateway route; one never registered is.
  ASSERT_FALSE(registry.register_caller_gateway_mode(mcp::CallerModeKey::silo("alpha"), false));
  setup::RegistryCallerKeys keys(registry);

  std::vector<gw::GatewayKey> seen;
  std::optional<std::string> refuse;
  // Keeps the published list even when it is about to refuse, and refuses only while `refuse` is
  // set.
  keys.set_on_change([&](const std::vector<gw::GatewayKey>& k) -> std::expected<void, std::string> {
    seen = k;
    if (refuse) return std::unexpected(*refuse);
    return {};
  });
  ASSERT_TRUE(keys.sync_on_change().has_value());
  // Sorted by silo name, so the comparison does not depend on the order of publication.
  std::ranges::sort(seen, {}, &gw::GatewayKey::silo);
  const std::vector<gw::GatewayKey> expected = {
      {mcp::hash_api_key(*alpha), "local", "alpha", core::CallerOrigin::Silo, false, false},
      {mcp::hash_api_key(*beta), "local", "beta", core::CallerOrigin::Silo, true, true},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(keys.silo_key("alpha"), *alpha);
  EXPECT_EQ(keys.silo_key("gamma"), std::nullopt);

  // The gateway's refusal reaches the caller with its text; a new key is published at once.
  refuse = "config write failed";
  auto synced = keys.sync_on_change();
  ASSERT_FALSE(synced.has_value());
  EXPECT_NE(synced.error().find("config write failed"), std::string::npos);
  refuse.reset();
  // There is no sync_on_change() here: issuing the key runs the callback by itself, before the
  // next line, so `seen` grows from two entries to three.
  ASSERT_TRUE(registry.issue_silo_key("gamma", "local").has_value());
  EXPECT_EQ(seen.size(), 3u);
}

TEST(FinanceAudit, OneLifecycleEventOfTheCallingSiloPerCall) {
  auto [tx, rx] = base::make_thread_channel<core::TelemetryEvent>(4);
  auto sink = setup::finance_audit_sink(core::TelemetryWriter(std::move(tx)));
  sink("alpha", "xero", "list_invoices", true);
  sink("alpha", "wise", "get_balance", false);
  // Compared as text, so the key order and the absence of spaces are part of what is checked.
  const std::string expected[] = {R"({"server":"xero","tool":"list_invoices","success":true})",
                                  R"({"server":"wise","tool":"get_balance","success":false})"};
  for (const auto& detail : expected) {
    auto event = rx.try_recv();
    ASSERT_TRUE(event.has_value());
    auto* life = std::get_if<core::LifecycleEvent>(&*event);
    ASSERT_NE(life, nullptr);
    EXPECT_EQ(life->silo_name, "alpha");
    EXPECT_EQ(life->engine_type, "host");
    EXPECT_EQ(life->event_type, "finance_mcp_tool");
    EXPECT_EQ(life->detail_json, detail);
  }
}

TEST(BuildMcpServer, TakesTheStoresAndTheCloudFlag) {
  taluvo::testing::TempDir dir("mcpbuild");
  setup::McpServerInputs in;
  in.workspace_dir = dir.path();
  in.data_dir = dir / "data";
  // Only the folder is made: the test creates no traces.db before building the server, and both
  // stores are still expected to be present.
  fs::create_directories(in.data_dir);
  in.traces_db = in.data_dir / "traces.db";
  in.cloud_enabled = true;
  auto server = setup::build_mcp_server(in);
  EXPECT_TRUE(server.cloud_enabled);
  EXPECT_TRUE(server.telemetry.has_value());
  EXPECT_TRUE(server.observability_db.has_value());
  EXPECT_EQ(server.data_dir, in.data_dir);
  EXPECT_FALSE(server.silo_ops().has_value());
}

TEST(FinanceForTurns, NoFinanceConfigurationStartsNoService) {
  taluvo::testing::StartedRuntime rt{1};
  taluvo::testing::TempDir dir("mcpfinance");
  taluvo::silo_lifecycle::silo_prompt::TurnServerSources sources;
  setup::use_finance_registry(sources);
  ASSERT_TRUE(sources.start_finance && sources.stop_finance);
  // The grant says yes, so the missing configuration in the empty folder is what leaves the start
  // without a service.
  std::function<bool()> granted = [] { return true; };
  auto starting = sources.start_finance("alpha", "fp", granted, dir.path());
  auto started = taluvo::testing::run(rt, std::move(starting), 30s);
  EXPECT_EQ(started, std::nullopt);
  EXPECT_FALSE(taluvo::app_proxy::registry().contains("alpha"));
}
