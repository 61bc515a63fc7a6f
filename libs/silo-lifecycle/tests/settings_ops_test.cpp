/*
 * Exercises reading and changing a silo's settings: the gateway switch, MCP servers and the LLM
 * endpoint. Calls go through ops into a temporary folder, while secrets go to an in-memory store
 * that the fixture also holds, so a test can make secret writes fail and then read back which
 * settings survived. The last test covers the lock that puts writes of one scope in a queue.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/platform/secret_store.hpp"
#include "taluvo/silo_lifecycle/management_ops.hpp"
#include "taluvo/silo_lifecycle/settings_access.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sl = taluvo::silo_lifecycle;
namespace core = taluvo::core;
namespace ms = core::mcp_servers;
namespace gs = core::gateway_setting;
using core::SiloId;
using taluvo::platform::MemorySecretStore;
using taluvo::testing::run;

class SettingsOps : public ::testing::Test {
 protected:
  taluvo::testing::TempDir tmp{"silo-settings-"};
  taluvo::testing::StartedRuntime rt{2};
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::unique_ptr<sl::SiloLifecycleOpsImpl> ops;

  void SetUp() override {
    // The store is set for the whole process, not for one ops object, so it is in place before ops
    // is built and taken out again in TearDown.
    core::set_keychain_secret_store(secrets);
    fs::create_directories(tmp / "silos" / "Work");
    fs::create_directories(tmp / ".taluvo" / "silo_metadata" / "Work");
    sl::LifecycleContext ctx;
    ctx.workspace_dir = tmp.path();
    ctx.data_dir = tmp / ".taluvo";
    ops = std::make_unique<sl::SiloLifecycleOpsImpl>(ctx);
  }
  // Without this the next user of the keychain in this process would still reach this test's
  // store.
  void TearDown() override { core::set_keychain_secret_store(nullptr); }

  // TOKEN is always declared as a secret key of the server, but its value travels separately and
  // only if given. Passing no token stands for an edit that does not send the secret again.
  static ms::McpServerUpsertRequest stdio(std::string command, std::optional<std::string> token) {
    ms::McpServerUpsertRequest r;
    r.spec.name = "tools";
    r.spec.enabled = true;
    r.spec.transport = ms::StdioTransport{std::move(command), {"serve"}, {}, {"TOKEN"}};
    if (token) r.secrets["TOKEN"] = *token;
    return r;
  }
  // Only Set fails, so reading is not affected. The fault lasts until clear_faults() is called.
  void fail_writes() {
    secrets->fail_always(MemorySecretStore::Op::Set,
                         {taluvo::platform::SecretStoreErrorKind::Store, "disk full"});
  }
};

TEST_F(SettingsOps, GatewaySettingViewsResolveFolderThenTenant) {
  auto tenant = run(rt, [&] { return ops->get_tenant_gateway_setting(); });
  ASSERT_TRUE(tenant);
  // Nothing is stored yet: value is what was set at this level, effective is what applies, and
  // source tells where that came from.
  EXPECT_EQ(tenant->value, std::nullopt);
  EXPECT_FALSE(tenant->effective);
  EXPECT_EQ(tenant->source, gs::GatewaySettingSource::Default);

  ASSERT_TRUE(run(rt, [&] { return ops->set_tenant_gateway_setting(true); }));
  // The lower-case id must find the folder "Work". The silo has no value of its own, so the
  // tenant's true applies.
  auto silo = run(rt, [&] { return ops->get_silo_gateway_setting(SiloId("work")); });
  ASSERT_TRUE(silo) << silo.error();
  EXPECT_EQ(silo->value, std::nullopt);
  EXPECT_TRUE(silo->effective);
  EXPECT_EQ(silo->source, gs::GatewaySettingSource::Tenant);

  auto off = run(rt, [&] { return ops->set_silo_gateway_setting(SiloId("Work"), false); });
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->value, false);
  // The silo's own false is stored and shown, but it does not switch off what the tenant switched
  // on, so the source stays Tenant.
  EXPECT_TRUE(off->effective);
  EXPECT_EQ(off->source, gs::GatewaySettingSource::Tenant);

  auto removed = run(rt, [&] { return ops->delete_silo_gateway_setting(SiloId("Work")); });
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->value, std::nullopt);
  // Deleting a setting that is already gone succeeds.
  auto again = run(rt, [&] { return ops->delete_silo_gateway_setting(SiloId("Work")); });
  ASSERT_TRUE(again);

  for (int op = 0; op < 3; ++op) {
    // A lambda that is a coroutine cannot have its return type deduced, so it is written out.
    auto r = run(
        rt,
        [&]() -> taluvo::base::Awaitable<core::silo_controller::Result<gs::GatewaySettingView>> {
          if (op == 0) co_return co_await ops->get_silo_gateway_setting(SiloId("nobody"));
          if (op == 1) co_return co_await ops->set_silo_gateway_setting(SiloId("nobody"), true);
          co_return co_await ops->delete_silo_gateway_setting(SiloId("nobody"));
        });
    ASSERT_FALSE(r);
    // All three operations must refuse an unknown silo with the same text, including the delete,
    // which is otherwise content with nothing to remove.
    EXPECT_EQ(r.error(), "not_found: silo_not_found");
  }
}

TEST_F(SettingsOps, FailedSecretStoreKeepsThePreviousServerAndItsSecret) {
  auto first =
      run(rt, [&] { return ops->upsert_silo_mcp_server(SiloId("Work"), stdio("tool-a", "v1")); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->servers.size(), 1u);
  // The view names the keys that have a stored secret; the test finds out about the secret only
  // through this list.
  EXPECT_EQ(first->servers[0].secret_keys_set, std::vector<std::string>{"TOKEN"});

  // A new command is a new target: its secret must not outlive a failed change.
  fail_writes();
  // Both the command and the token change, so a half-finished update would show up either as
  // "tool-b" or as a missing secret.
  auto failed =
      run(rt, [&] { return ops->upsert_silo_mcp_server(SiloId("Work"), stdio("tool-b", "v2")); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("unavailable: secret store unavailable: "))
      << failed.error();
  // Cleared here because the later changes have to succeed.
  secrets->clear_faults();

  auto listed = run(rt, [&] { return ops->list_silo_mcp_servers(SiloId("Work")); });
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->servers.size(), 1u);
  EXPECT_EQ(std::get<ms::StdioTransport>(listed->servers[0].spec.transport).command, "tool-a");
  EXPECT_EQ(listed->servers[0].secret_keys_set, std::vector<std::string>{"TOKEN"});

  // The server's name is unchanged, but it now runs another command and no token is sent. The
  // secret given for "tool-a" must not be passed on to "tool-b".
  auto changed = run(rt, [&] {
    return ops->upsert_silo_mcp_server(SiloId("Work"), stdio("tool-b", std::nullopt));
  });
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(changed->servers[0].secret_keys_set.empty());  // a new target drops the old secret

  auto removed = run(rt, [&] { return ops->remove_silo_mcp_server(SiloId("Work"), "tools"); });
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->servers.empty());
  // Unlike the gateway setting, removing a server that is not there is an error.
  auto missing = run(rt, [&] { return ops->remove_silo_mcp_server(SiloId("Work"), "tools"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "not_found: no added MCP server named 'tools'");
  auto bad_profile = run(rt, [&] { return ops->list_profile_mcp_servers(".hidden"); });
  ASSERT_FALSE(bad_profile);
  // The name is rejected for its form, so the error is "invalid" and not "not_found".
  EXPECT_EQ(bad_profile.error(), "invalid: profile name");
}

TEST_F(SettingsOps, FailedEndpointKeyPutsThePreviousSettingBack) {
  core::llm_endpoint::FolderLlmEndpointUpsertRequest first;
  first.address = "http://127.0.0.1:9000";
  auto saved = run(rt, [&] { return ops->save_silo_llm_endpoint(SiloId("Work"), first); });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->configured);

  // The address and the key arrive in one request but the key goes to the secret store. When that
  // write fails, the address must return to port 9000.
  core::llm_endpoint::FolderLlmEndpointUpsertRequest second;
  second.address = "http://127.0.0.1:9100";
  second.api_key = "sk-endpoint";
  fail_writes();
  auto failed = run(rt, [&] { return ops->save_silo_llm_endpoint(SiloId("Work"), second); });
  secrets->clear_faults();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("secret store: ")) << failed.error();
  auto now = run(rt, [&] { return ops->get_silo_llm_endpoint(SiloId("Work")); });
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->address, "http://127.0.0.1:9000");
  // The first setting had no key, so putting it back must not leave a trace of the second one's
  // key.
  EXPECT_FALSE(now->has_api_key);

  auto removed = run(rt, [&] { return ops->delete_silo_llm_endpoint(SiloId("Work")); });
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->configured);
}

TEST_F(SettingsOps, WritesOfOneScopeQueueAndOtherScopesDoNot) {
  // Locks are compared by pointer: the same data folder, kind and name give the same object, and
  // changing the folder or the kind gives another.
  auto a = sl::settings_write_lock(tmp / ".taluvo", sl::ScopeKind::Silo, "Work");
  EXPECT_EQ(a, sl::settings_write_lock(tmp / ".taluvo", sl::ScopeKind::Silo, "Work"));
  EXPECT_NE(a, sl::settings_write_lock(tmp / ".taluvo", sl::ScopeKind::Profile, "Work"));
  EXPECT_NE(a, sl::settings_write_lock(tmp / "other", sl::ScopeKind::Silo, "Work"));
  // While one write holds the silo's lock, a second one waits for it.
  a->lock();
  // run() blocks its caller, so the write needs its own thread while this one holds the lock.
  auto pending = std::async(std::launch::async, [&] {
    return run(rt, [&] { return ops->set_silo_gateway_setting(SiloId("Work"), true); });
  });
  // EXPECT lets the test go on to the unlock. Returning here would leave the lock held, and the
  // destructor of a future from std::async waits for its task, which would then never end.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must come before get(), which waits for the write that is waiting for this lock.
  a->unlock();
  auto done = pending.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->value, true);
}

}  // namespace
