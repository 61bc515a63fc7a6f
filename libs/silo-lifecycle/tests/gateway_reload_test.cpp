/*
 * Tests how the reload slot turns changed silo settings, secrets and caller keys into either a
 * rewritten config file or a scheduled restart. Running joins the slot to the key registry and to
 * a temporary workspace; its start method resolves both sections from disk, activates the slot and
 * triggers the first write. From then on sync_mcp and sync_llm compare the secrets hash of a new
 * state with the one taken at activation: the same hash means a rewrite in place, a different one
 * a restart. Key changes reach the file through the registry instead.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "gateway_fixtures.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/silo_lifecycle/gateway/caller_keys.hpp"
#include "taluvo/silo_lifecycle/gateway/reload.hpp"
#include "taluvo/silo_lifecycle/gateway_port.hpp"
#include "taluvo/testing/run.hpp"

using namespace gateway_fixtures;
using taluvo::core::CallerOrigin;
using taluvo::silo_lifecycle::ReloadOutcome;
using Value = taluvo::base::json::Value;

namespace {

struct Running {
  Workspace ws;
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  std::shared_ptr<gw::PublishedCallerKeys> keys =
      std::make_shared<gw::PublishedCallerKeys>([](std::string_view) { return std::nullopt; });
  std::shared_ptr<gw::GatewayReloadSlot> slot = std::make_shared<gw::GatewayReloadSlot>(keys);

  Running() { slot->install_on_registry(keys); }

  // Resolves afresh from disk and the secret store on each call and applies nothing; a test
  // changes those first and then passes the result to sync_mcp.
  gw::GatewayMcpState mcp_state() {
    return gw::resolve_gateway_mcp_state(ws.data, *secrets,
                                         taluvo::silo_lifecycle::known_silos(ws.data));
  }
  // What a start does: sections from disk, then the first write.
  void start() {
    auto mcp = mcp_state();
    slot->activate_mcp(secrets, mcp.silos, mcp.secrets_hash);
    auto llm = gw::resolve_llm_state_or_refuse_all(ws.data, *secrets,
                                                   taluvo::silo_lifecycle::known_silos(ws.data));
    slot->activate_llm(llm.targets, llm.handled_silos, llm.secrets_hash);
    slot->activate({ws.data, "TALUVO_GATEWAY_BACKEND_SECRET", "sha256:host", 18081, 8080, 40000,
                    15020, 15021});
    // The slot is installed on the registry, so this sync makes it write the file. It comes after
    // the activations so that both sections are in it.
    ASSERT_TRUE(keys->sync_on_change().has_value());
  }
  // Gives a null value when the file is missing or does not parse.
  Value config() {
    std::ifstream in(ws.data / "agentgateway/config.yaml");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = taluvo::base::json::parse(text);
    return parsed ? *parsed : Value();
  }
};

}  // namespace

TEST(GatewayReloadSlot, InactiveSlotAppliesNothing) {
  Running r;
  r.ws.silo("alpha", {stdio("files")});
  auto outcome = r.slot->sync_mcp(r.mcp_state());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, ReloadOutcome::Inactive);
  EXPECT_FALSE(fs::exists(r.ws.data / "agentgateway/config.yaml"));
  EXPECT_FALSE(r.slot->config_path().has_value());
}

TEST(GatewayReloadSlot, ServerWithoutNewSecretReloadsInPlace) {
  Running r;
  r.ws.silo("alpha");
  r.start();
  EXPECT_FALSE(r.config().contains("routes"));
  // No secret key in this spec, so the hash stays as it was and a rewrite is enough.
  r.ws.silo("alpha", {stdio("files")});
  auto outcome = r.slot->sync_mcp(r.mcp_state());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(*outcome, ReloadOutcome::ReloadedInPlace);
  auto cfg = r.config();
  ASSERT_TRUE(cfg.contains("routes"));
  EXPECT_EQ(cfg["routes"][0]["matches"][0]["path"]["exact"], "/silo-mcp/alpha");
  EXPECT_FALSE(r.slot->restart_pending());
}

TEST(GatewayReloadSlot, NewSecretSchedulesARestartUntilTheNextStart) {
  Running r;
  r.ws.silo("alpha");
  r.start();
  r.ws.silo("alpha", {stdio("files", {"API_TOKEN"})});
  // A child gets its secrets when it is spawned, so a new one cannot be delivered by rewriting the
  // file.
  r.secrets->put(silo_ref("alpha", "files", "API_TOKEN"), "s3cret");
  auto outcome = r.slot->sync_mcp(r.mcp_state());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, ReloadOutcome::RestartScheduled);
  EXPECT_TRUE(r.slot->restart_pending());
  // The wake-up was kept for the supervision task.
  taluvo::testing::run(taluvo::testing::shared_runtime(), r.slot->restart_wakeup().notified(),
                       std::chrono::seconds(10));
  // A change whose own hash matches still answers with the pending restart.
  auto llm = r.slot->sync_llm(gw::GatewayLlmState{});
  ASSERT_TRUE(llm.has_value());
  EXPECT_EQ(*llm, ReloadOutcome::RestartScheduled);
  // Starting again takes the present hash as the new baseline and clears the pending restart.
  r.start();
  EXPECT_FALSE(r.slot->restart_pending());
}

TEST(GatewayReloadSlot, ChangedEndpointKeySchedulesARestart) {
  Running r;
  r.ws.silo("alpha");
  r.ws.endpoint("alpha", "http://127.0.0.1:9000/v1");
  r.start();
  r.secrets->put(le::llm_endpoint_secret_ref("alpha"), "sk-new");
  auto state = gw::resolve_gateway_llm_state(r.ws.data, *r.secrets, {"alpha"});
  ASSERT_TRUE(state.has_value());
  auto outcome = r.slot->sync_llm(*state);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, ReloadOutcome::RestartScheduled);
}

TEST(GatewayReloadSlot, KeyChangesRewriteTheKeyListWithoutARestart) {
  Running r;
  r.ws.silo("alpha");
  r.start();
  ASSERT_TRUE(r.keys->publish({{"sha256:k", "agent", "alpha", CallerOrigin::Silo}}).has_value());
  auto cfg = r.config();
  const auto& keys = cfg["mcp"]["policies"]["apiKey"]["keys"];
  // The start's own sha256:host is first and the published key second. The llm list has no such
  // first entry, so the published key is at index 0 there.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1]["keyHash"], "sha256:k");
  EXPECT_EQ(cfg["llm"]["policies"]["apiKey"]["keys"][0]["keyHash"], "sha256:k");
  EXPECT_FALSE(r.slot->restart_pending());

  // publish replaces the whole list, so an empty one leaves just the start's key.
  ASSERT_TRUE(r.keys->publish({}).has_value());
  EXPECT_EQ(r.config()["mcp"]["policies"]["apiKey"]["keys"].size(), 1u);
}

TEST(GatewayReloadSlot, WriteFailureReachesTheSyncAndTheRegistry) {
  Running r;
  r.ws.silo("alpha");
  r.start();
  fs::remove_all(r.ws.data / "agentgateway");
  // A plain file with the directory's name makes the config write fail.
  std::ofstream(r.ws.data / "agentgateway") << "in the way";
  auto outcome = r.slot->sync_mcp(r.mcp_state());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().to_string().starts_with(
      "gateway config write failed: gateway config write failed: "))
      << outcome.error().to_string();
  // The registry passes on the bare write error, while the one from sync_mcp carries the same
  // prefix twice.
  auto registry = r.keys->sync_on_change();
  ASSERT_FALSE(registry.has_value());
  EXPECT_TRUE(registry.error().starts_with("gateway config write failed: "));
}

TEST(GatewayReloadSlot, TheSlotIsHeldOnlyWeaklyByTheRegistry) {
  auto keys =
      std::make_shared<gw::PublishedCallerKeys>([](std::string_view) { return std::nullopt; });
  {
    auto slot = std::make_shared<gw::GatewayReloadSlot>(keys);
    slot->install_on_registry(keys);
  }
  // The slot is gone here, and the sync has to succeed without it.
  EXPECT_TRUE(keys->sync_on_change().has_value());
}
