// Gateway mode: the setting that chooses it, provisioning of the gateway program from a
// loopback release feed signed with Debian's minisign, and a whole gateway-mode start against
// the stand-in gateway.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "gateway_fixtures.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/silo_lifecycle/gateway/caller_keys.hpp"
#include "taluvo/silo_lifecycle/gateway/mode.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/minisign_signer.hpp"
#include "taluvo/testing/run.hpp"

using namespace gateway_fixtures;
using namespace std::chrono_literals;
namespace base = taluvo::base;
namespace gs = taluvo::core::gateway_setting;
using taluvo::testing::http_response;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const fs::path kFake = fs::path(TALUVO_SOURCE_DIR) / "tests/fakes/agentgateway/agentgateway";

struct Feed {
  taluvo::testing::TempDir dir{"gwmode"};
  taluvo::testing::MinisignSigner signer{dir / "keys"};
  taluvo::testing::ReleaseFeed feed;
  fs::path data = dir / ".taluvo";
  std::string payload = read(kFake);
  std::string pin = base::crypto::sha256_hex(payload);
  taluvo::testing::StartedRuntime rt{2};

  void publish(std::string_view bytes) {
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
  EXPECT_EQ(f.feed.artifact_requests(), 1u);
  EXPECT_TRUE(fs::exists(f.data / ".agentgateway_provision.lock"));
}

TEST(GatewayProvisioning, RefusedExecutableIsReplaced) {
  Feed f;
  f.publish(f.payload);
  fs::create_directories(f.data / "runtime");
  std::ofstream(f.data / "runtime/agentgateway") << "#!/bin/sh\necho tampered\n";
  auto p = f.provision();
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(read(*p), f.payload);
  EXPECT_EQ(f.feed.artifact_requests(), 1u);
}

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
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] { return std::holds_alternative<gw::GatewayReady>(task->status.get()); }, 30s));
  auto ready = std::get<gw::GatewayReady>(task->status.get());
  EXPECT_EQ(read(f.data / "mcp-port"), std::to_string(ready.mcp_port));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->secret.size(), 64u);
    auto config = base::json::parse(read(f.data / "agentgateway/config.yaml"));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ((*config)["mcp"]["targets"][0]["mcp"]["host"],
              "http://127.0.0.1:" + std::to_string(seen->port) + "/mcp");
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
