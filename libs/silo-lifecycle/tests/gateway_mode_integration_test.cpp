// Gateway mode: the setting that chooses it, provisioning of the gateway program from a
// loopback release feed signed with Debian's minisign, and a whole gateway-mode start against
// the stand-in gateway.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <future>

#include "gateway_fixtures.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/silo_lifecycle/gateway/caller_keys.hpp"
#include "taluvo/silo_lifecycle/gateway/mcp_setup.hpp"
#include "taluvo/silo_lifecycle/gateway/mode.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/minisign_signer.hpp"
#include "taluvo/testing/run.hpp"

using namespace gateway_fixtures;
using namespace std::chrono_literals;
namespace base = taluvo::base;
namespace gs = taluvo::core::gateway_setting;
using taluvo::testing::http_response;

namespace {

// A missing file reads as an empty string, so two absent files compare equal.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const fs::path kFake =
    fs::path(taluvo::testing::source_dir()) / "tests/fakes/agentgateway/agentgateway";

struct Feed {
  taluvo::testing::TempDir dir{"gwmode"};
  taluvo::testing::MinisignSigner signer{dir / "keys"};
  taluvo::testing::ReleaseFeed feed;
  fs::path data = dir / ".taluvo";
  std::string payload = read(kFake);
  std::string pin = base::crypto::sha256_hex(payload);
  taluvo::testing::StartedRuntime rt{2};

  void publish(std::string_view bytes) {
    // Hash and signature both come from the bytes passed in, so the manifest agrees with the
    // served file; the version in it matches the folder in the file's path.
    feed.set_manifest(
        fmt::format(R"({{"version":"1.2.3","agentgateway":{{"sha256":"{}","signature":"{}"}}}})",
                    base::crypto::sha256_hex(bytes), signer.sign(bytes)));
    feed.set_file("/v1.2.3/agentgateway",
                  http_response(200, "OK", bytes, true, "application/octet-stream"));
  }
  gw::ProvisionOptions options() const { return {pin, signer.public_key(), feed.url()}; }
  gw::GatewayResult<fs::path> provision() {
    return taluvo::testing::run(rt, gw::provision_agentgateway(data, options()), 60s);
  }
};

}  // namespace

// In expected, the first flag follows the tenant value, with unset read as false, and the second
// is true when either value is true. With tenant false and silo true that gives {false, true}.
TEST(GatewayMode, SettingChoosesTheMode) {
  struct Case {
    std::optional<bool> tenant;
    std::optional<bool> silo;
    gw::GatewayModeSetting expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {false, false}},
      {true, std::nullopt, {true, true}},
      {false, true, {false, true}},
  };
  for (const auto& c : cases) {
    taluvo::testing::TempDir dir("gwsetting");
    fs::create_directories(dir / "silo_metadata/alpha");
    // Checks that a value is present, not that it is true: the third case has to store an explicit
    // false.
    if (c.tenant) {
      ASSERT_TRUE(gs::storage::write_tenant_gateway_setting(dir.path(), c.tenant));
    }
    if (c.silo) {
      ASSERT_TRUE(gs::storage::write_folder_gateway_setting(dir.path(), "alpha", c.silo));
    }
    auto s = gw::read_setting(dir.path());
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(*s, c.expected);
  }
}

TEST(GatewayProvisioning, DownloadsOnceAndThenUsesTheVerifiedExecutable) {
  Feed f;
  f.publish(f.payload);
  auto first = f.provision();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, f.data / "runtime/agentgateway");
  EXPECT_EQ(read(*first), f.payload);
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  auto again = f.provision();
  ASSERT_TRUE(again.has_value());
  // One download over both calls: the second one found a file that matches the pin.
  EXPECT_EQ(f.feed.artifact_requests(), 1u);
  EXPECT_TRUE(fs::exists(f.data / ".agentgateway_provision.lock"));
}

TEST(GatewayProvisioning, RefusedExecutableIsReplaced) {
  Feed f;
  f.publish(f.payload);
  // Puts a file with other content in place before the first call, so provisioning has to check
  // what it finds rather than accept any existing file.
  fs::create_directories(f.data / "runtime");
  std::ofstream(f.data / "runtime/agentgateway") << "#!/bin/sh\necho tampered\n";
  auto p = f.provision();
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(read(*p), f.payload);
  EXPECT_EQ(f.feed.artifact_requests(), 1u);
}

// The manifest's hash and signature are right for the served bytes, so only the pin can reject
// them. The error names both hashes, and the file must not stay where a later start would look for
// it.
TEST(GatewayProvisioning, ReleaseThatIsNotThePinnedBuildIsRemoved) {
  Feed f;
  const std::string other = "#!/bin/sh\nexit 0\n";
  f.publish(other);
  auto p = f.provision();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().to_string(),
            "gateway provisioning failed: the fetched agentgateway hashes "
            "to " +
                base::crypto::sha256_hex(other) + ", but this build expects " + f.pin +
                "; the binary was removed");
  EXPECT_FALSE(fs::exists(f.data / "runtime/agentgateway"));
}

TEST(GatewayProvisioning, MissingManifestEntryIsAProvisioningFailure) {
  Feed f;
  f.feed.set_manifest(R"({"version":"1.2.3"})");
  auto p = f.provision();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().to_string(),
            "gateway provisioning failed: release manifest is missing an entry for 'agentgateway'");
}

TEST(GatewayStart, GatewayModeServesTheInternalServerBehindAReadyGateway) {
  Feed f;
  f.publish(f.payload);
  fs::create_directories(f.data / "silo_metadata");
  auto keys =
      std::make_shared<gw::PublishedCallerKeys>([](std::string_view) { return std::nullopt; });
  gw::install_gateway_caller_keys(keys);

  struct Seen {
    std::mutex mutex;
    std::string secret;
    std::uint16_t port = 0;
    bool stopped = false;
  };
  // Shared with the serving coroutine, which runs on the runtime's threads; the mutex guards the
  // accesses from there and from the test.
  auto seen = std::make_shared<Seen>();
  gw::GatewayStartContext ctx;
  ctx.data_dir = f.data;
  ctx.operator_token = "operator-token";
  ctx.plan = gw::ClientPortPlan::single(0);
  ctx.provision = f.options();
  ctx.endpoints.serve_gateway =
      [seen](taluvo::net::Listener listener, std::string, std::string secret, fs::path,
             base::CancellationToken token) -> base::Awaitable<gw::ServeResult> {
    {
      // The inner block releases the lock before the co_await. Held across the suspension, it
      // would block the test's own lock below until the server is cancelled.
      std::lock_guard lock(seen->mutex);
      seen->secret = secret;
      seen->port = listener.port();
    }
    co_await token.cancelled();
    std::lock_guard lock(seen->mutex);
    seen->stopped = true;
    co_return gw::ServeResult{};
  };
  auto task = taluvo::testing::run(f.rt, gw::start_gateway(ctx), 60s);
  ASSERT_TRUE(task.has_value());
  // The returned task can still be starting, so its status is polled until it holds GatewayReady;
  // the port is read from there because the plan asked for port 0.
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] { return std::holds_alternative<gw::GatewayReady>(task->status.get()); }, 30s));
  auto ready = std::get<gw::GatewayReady>(task->status.get());
  EXPECT_EQ(read(f.data / "mcp-port"), std::to_string(ready.mcp_port));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->secret.size(), 64u);
    // The .yaml file is read with the JSON parser, so the test also needs its content to be valid
    // JSON.
    auto config = base::json::parse(read(f.data / "agentgateway/config.yaml"));
    ASSERT_TRUE(config.has_value());
    // The gateway's first target has to be the listener handed to serve_gateway, which ties the
    // two servers together.
    EXPECT_EQ((*config)["mcp"]["targets"][0]["mcp"]["host"],
              "http://127.0.0.1:" + std::to_string(seen->port) + "/mcp");
    // The operator's key comes first in the list and appears as a hash, not as the token.
    EXPECT_EQ((*config)["mcp"]["policies"]["apiKey"]["keys"][0]["keyHash"],
              gw::hash_api_key("operator-token"));
  }
  taluvo::testing::run(f.rt, gw::stop_gateway_task(*task), 60s);
  EXPECT_TRUE(std::holds_alternative<gw::GatewayStopped>(task->status.get()));
  EXPECT_FALSE(fs::exists(f.data / "mcp-port"));
  std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->stopped);
  gw::install_gateway_caller_keys(nullptr);
}

TEST(GatewayStart, NoUsableBinaryStartsNothingAndClearsGatewayFiles) {
  Feed f;
  // The manifest request fails with 404, so no executable can be had. The two port files written
  // below stand for leftovers of an earlier run.
  f.feed.set_manifest("{}", 404);
  fs::create_directories(f.data);
  std::ofstream(f.data / "gateway-mcp-port") << "1234";
  std::ofstream(f.data / "mcp-port") << "4321";
  gw::GatewayStartContext ctx;
  ctx.data_dir = f.data;
  ctx.provision = f.options();
  auto task = taluvo::testing::run(f.rt, gw::start_gateway(ctx), 60s);
  EXPECT_FALSE(task.has_value());
  EXPECT_FALSE(fs::exists(f.data / "gateway-mcp-port"));
  EXPECT_EQ(read(f.data / "mcp-port"), "4321");  // left to the caller
}

TEST(GatewayStart, DirectServerServesUntilStopped) {
  taluvo::testing::StartedRuntime rt{2};
  taluvo::testing::TempDir dir("gwdirect");
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto served_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  gw::GatewayStartContext ctx;
  ctx.data_dir = dir.path();
  ctx.operator_token = "operator-token";
  ctx.endpoints.serve_direct =
      [stopped, served_port](taluvo::net::Listener listener, std::string token_text, fs::path,
                             base::CancellationToken token) -> base::Awaitable<gw::ServeResult> {
    // EXPECT, because the ASSERT macros use a plain return, which a coroutine may not contain.
    EXPECT_EQ(token_text, "operator-token");
    served_port->store(listener.port());
    co_await token.cancelled();
    stopped->store(true);
    co_return gw::ServeResult{};
  };
  auto listener = taluvo::net::Listener::bind_loopback(rt.executor(), 0);
  ASSERT_TRUE(listener.has_value());
  const auto port = listener->port();
  auto server = gw::start_direct(rt.executor(), ctx, std::move(*listener));
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->port, port);
  ASSERT_TRUE(taluvo::testing::eventually([&] { return served_port->load() == port; }, 10s));
  EXPECT_FALSE(stopped->load());
  // stopped is checked without polling right afterwards, so stop_direct must return only once the
  // serving coroutine has ended.
  taluvo::testing::run(rt, gw::stop_direct(*server), 30s);
  EXPECT_TRUE(stopped->load());
}

TEST(GatewayMcpSetup, DirectModeThenGatewayModeAfterASettingsChange) {
  Feed f;
  f.publish(f.payload);
  fs::create_directories(f.data / "silo_metadata");
  auto keys =
      std::make_shared<gw::PublishedCallerKeys>([](std::string_view) { return std::nullopt; });
  gw::install_gateway_caller_keys(keys);
  auto serving = [](taluvo::net::Listener, std::string, fs::path,
                    base::CancellationToken token) -> base::Awaitable<gw::ServeResult> {
    co_await token.cancelled();
    co_return gw::ServeResult{};
  };
  auto serving_gateway = [](taluvo::net::Listener, std::string, std::string, fs::path,
                            base::CancellationToken token) -> base::Awaitable<gw::ServeResult> {
    co_await token.cancelled();
    co_return gw::ServeResult{};
  };
  // Holds its port for the whole test. The plan below lists that port first and then 0, so the
  // direct server has to pass over the taken one and use a free port.
  taluvo::net::Listener busy = *taluvo::net::Listener::bind_loopback(f.rt.executor(), 0);

  gw::McpSetupContext ctx;
  ctx.start.data_dir = f.data;
  ctx.start.operator_token = "operator-token";
  ctx.start.plan = gw::ClientPortPlan::list({busy.port(), 0});
  ctx.start.provision = f.options();
  ctx.start.endpoints.serve_direct = serving;
  ctx.start.endpoints.serve_gateway = serving_gateway;
  ctx.bridge_script = f.dir / "scripts/mcp-stdio-bridge.cjs";
  base::CancellationToken shutdown;
  // Copies of a token share their state: cancelling shutdown at the end also reaches the setup
  // running on its own copy of ctx.
  ctx.start.shutdown = shutdown;

  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  auto body = [](gw::McpSetupContext c,
                 std::shared_ptr<std::promise<void>> p) -> base::Awaitable<void> {
    co_await gw::run_mcp_setup(std::move(c));
    p->set_value();
  };
  // The spawn is detached, so the promise set at the end of body is the test's only sign that
  // setup has finished.
  boost::asio::co_spawn(f.rt.context(), body(ctx, done), boost::asio::detached);

  ASSERT_TRUE(taluvo::testing::eventually([&] { return fs::exists(f.data / "mcp-port"); }, 30s));
  // Read without waiting once mcp-port exists, so direct-mcp-port has to be written no later than
  // mcp-port.
  const auto direct = read(f.data / "direct-mcp-port");
  EXPECT_EQ(read(f.data / "mcp-port"), direct);
  EXPECT_NE(direct, std::to_string(busy.port()));
  EXPECT_TRUE(fs::exists(ctx.bridge_script));
  EXPECT_FALSE(fs::exists(f.data / "gateway-mcp-port"));

  ASSERT_TRUE(gs::storage::write_tenant_gateway_setting(f.data, true));
  taluvo::silo_lifecycle::shared_gateway_runtime_slot().changed.notify_one();
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] {
        // Existence is checked first because the gateway needs time to start; until then mcp-port
        // still names the direct server.
        return fs::exists(f.data / "gateway-mcp-port") &&
               read(f.data / "mcp-port") == read(f.data / "gateway-mcp-port");
      },
      30s));
  // The direct server keeps its port; only mcp-port moved over to the gateway.
  EXPECT_EQ(read(f.data / "direct-mcp-port"), direct);

  shutdown.cancel();
  // The setup uses the runtime and the data directory, so it has to end before they are destroyed.
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  for (auto file : {"mcp-port", "gateway-mcp-port", "llm-port", "direct-mcp-port"})
    EXPECT_FALSE(fs::exists(f.data / file)) << file;
  gw::install_gateway_caller_keys(nullptr);
}
