#include "taluvo/mcp_server/caller_keys.hpp"

#include <gtest/gtest.h>

namespace {

namespace mcp = taluvo::mcp_server;

TEST(CallerKeys, IssueAuthenticateRevoke) {
  mcp::CallerKeyRegistry r;
  auto a = r.issue_silo_key("Work", "local");
  ASSERT_TRUE(a);
  EXPECT_EQ(r.silo_key("Work"), *a);
  EXPECT_EQ(r.authenticate(*a), "Work");
  EXPECT_FALSE(r.authenticate(*a + "x"));
  // The reserved silo, in any case, is the system key.
  auto sys = r.issue_silo_key("System", "local");
  ASSERT_TRUE(sys);
  EXPECT_EQ(r.system_key(), *sys);
  EXPECT_EQ(r.authenticate(*sys), "system");
  EXPECT_FALSE(r.issue_silo_key(".hidden", "local"));
  EXPECT_FALSE(r.issue_silo_key("Work", "bad name!"));
  ASSERT_TRUE(r.try_revoke_silo_key("Work"));
  EXPECT_FALSE(r.silo_key("Work"));
  EXPECT_FALSE(r.authenticate(*a));
}

TEST(CallerKeys, TerminalKeysAreTheirOwnAndGoWithTheirTerminal) {
  mcp::CallerKeyRegistry r;
  auto t = r.issue_terminal_key("t7", "bob");
  ASSERT_TRUE(t);
  EXPECT_TRUE(r.has_terminal_key("t7"));
  EXPECT_EQ(r.authenticate_terminal(*t), "t7");
  EXPECT_FALSE(r.authenticate(*t)) << "a terminal key is no silo key";
  EXPECT_FALSE(r.issue_terminal_key("t8", "bad name!"));
  r.fail_revocations_for_testing("store not writable");
  EXPECT_FALSE(r.try_revoke_terminal_key("t7"));
  EXPECT_TRUE(r.has_terminal_key("t7")) << "a failed removal keeps the key listed";
  r.fail_revocations_for_testing(std::nullopt);
  EXPECT_TRUE(r.try_revoke_terminal_key("t7"));
  EXPECT_TRUE(r.try_revoke_terminal_key("t7")) << "a terminal without a key is no error";
  EXPECT_FALSE(r.has_terminal_key("t7"));
  EXPECT_FALSE(r.authenticate_terminal(*t));
}

TEST(CallerKeys, GatewayModeOfLiveLeasesCannotFlip) {
  mcp::CallerKeyRegistry r;
  auto key = mcp::CallerModeKey::for_silo("Work");
  ASSERT_TRUE(r.register_caller_gateway_mode(key, true));
  EXPECT_FALSE(r.silo_start_gateway_mode("Work"));  // no live key yet
  ASSERT_TRUE(r.issue_silo_key("Work", "local"));
  EXPECT_EQ(r.silo_start_gateway_mode("Work"), true);
  EXPECT_FALSE(r.check_silo_gateway_mode("Work", false));
  EXPECT_FALSE(r.register_caller_gateway_mode(key, false));
  EXPECT_TRUE(r.check_silo_gateway_mode("Work", true));
  r.revoke_silo_key("Work");
  EXPECT_TRUE(r.register_caller_gateway_mode(key, false));
}

}  // namespace
