/*
 * Checks that keys issued and revoked through the management ports take effect in the process-wide
 * key registry, by authenticating them there directly. One test covers outside keys, the other
 * terminal keys including a revocation the gateway refuses. The registry is shared by the whole
 * process, so each test revokes what it issued.
 */
#include "taluvo/management_server/caller_key_ports.hpp"

#include <gtest/gtest.h>

#include "taluvo/mcp_server/caller_keys.hpp"

namespace {

namespace ms = taluvo::management_server;
namespace mcp = taluvo::mcp_server;

// The routes' ports act on the registry the MCP endpoints authenticate against.
TEST(CallerKeyPorts, OutsideKeysAreTheRegistrysOwn) {
  auto keys = ms::registry_outside_keys();
  auto key = keys->issue_outside_key("editor-one");
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(mcp::key_registry().authenticate_key(*key));
  const auto names = keys->outside_sessions_snapshot();
  EXPECT_NE(std::find(names.begin(), names.end(), "editor-one"), names.end());

  EXPECT_TRUE(keys->try_revoke_outside_key("editor-one"));
  EXPECT_FALSE(mcp::key_registry().authenticate_key(*key));
  EXPECT_TRUE(keys->try_revoke_outside_key("editor-one")) << "a name without a key is no error";

  auto refused = keys->issue_outside_key("not a name/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid agent name")) << refused.error();
}

TEST(CallerKeyPorts, TerminalKeysAndTheGatewaysRefusalReachTheRoutes) {
  auto keys = ms::registry_terminal_keys();
  auto key = keys->issue_terminal_key("term-7", "helper", "host");
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(keys->has_terminal_key("term-7"));
  EXPECT_TRUE(mcp::key_registry().authenticate_key(*key));

  mcp::key_registry().fail_revocations_for_testing("the gateway is not answering");
  auto revoked = keys->try_revoke_terminal_key("term-7");
  // Lifted before the assertions: a failing ASSERT leaves the test at once, and the registry would
  // go on refusing revocations in later tests.
  mcp::key_registry().fail_revocations_for_testing(std::nullopt);
  ASSERT_FALSE(revoked);
  EXPECT_NE(revoked.error().find("the gateway is not answering"), std::string::npos)
      << revoked.error();

  // The same revocation is asked for again now that the gateway answers; an earlier failure must
  // not stand in its way.
  EXPECT_TRUE(keys->try_revoke_terminal_key("term-7"));
  EXPECT_FALSE(keys->has_terminal_key("term-7"));
  EXPECT_FALSE(mcp::key_registry().authenticate_key(*key));
}

}  // namespace
