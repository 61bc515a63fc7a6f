/*
 * Exercises the registry that issues caller keys, tells the gateway about them and tracks whether
 * a caller goes through the gateway or direct. Keys are issued or loaded from files, each change
 * is published through a callback, and the tests make that callback fail to see what state is
 * left. The mode tests cover leases, registrations and stored settings, in that order. Most tests
 * build their own registry, but the terminal mode file and worker key tests use the one from
 * key_registry(), which the free functions also use, so they keep to their own terminal ids.
 */
#include "taluvo/mcp_server/caller_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "taluvo/base/crypto.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/kc_client/params.hpp"
#include "taluvo/mcp_server/terminal_worker_keys.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = taluvo::mcp_server;
namespace core = taluvo::core;
using Origin = core::CallerOrigin;

// A gateway that records what it was told and fails while `failing` is set.
struct FakeGateway {
  // One element per publish, each holding the full list sent, so size() counts publishes and
  // back() is what the gateway knows last.
  std::vector<std::vector<mcp::GatewayKeyEntry>> published;
  std::optional<std::string> failing;
  mcp::KeyChangeCallback callback() {
    // The callback captures this, so the FakeGateway must outlive the registry's use of it. A
    // returned string is the failure text, and nullopt means the gateway took the list.
    return [this](const std::vector<mcp::GatewayKeyEntry>& entries) -> std::optional<std::string> {
      published.push_back(entries);
      return failing;
    };
  }
};

TEST(CallerKeys, KeysAre64HexAndAuthenticateAsTheirKind) {
  mcp::CallerKeyRegistry reg;
  auto silo = reg.issue_silo_key("Alpha", "local");
  auto term = reg.issue_terminal_key("term/1", "bob", "alpha");
  auto out = reg.issue_outside_key("laptop");
  auto sys = reg.issue_system_key();
  ASSERT_TRUE(silo && term && out && sys);
  for (const auto& k : {*silo, *term, *out, *sys}) {
    EXPECT_EQ(k.size(), 64u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  struct Case {
    std::string key;
    mcp::CallerIdentity who;
  };
  // Every kind of key leads back to agent, folder and origin. Outside and system keys are given no
  // folder when issued: they get the fixed folders "outside" and "system".
  for (const auto& c : {Case{*silo, {"local", "Alpha", Origin::Silo}},
                        Case{*term, {"bob", "alpha", Origin::Terminal}},
                        Case{*out, {"laptop", "outside", Origin::Outside}},
                        Case{*sys, {"system", "system", Origin::System}}})
    EXPECT_EQ(reg.authenticate_key(c.key), c.who);
  EXPECT_FALSE(reg.authenticate_key("nope"));
  // The reserved name "system" finds the system key through the silo lookup. The match is exact,
  // so "System" is an ordinary silo name with no key.
  EXPECT_EQ(reg.silo_key("system"), *sys);
  EXPECT_FALSE(reg.silo_key("System"));
  EXPECT_EQ(reg.terminal_key_folder("term/1"), "alpha");
  EXPECT_EQ(mcp::hash_api_key("abc"), "sha256:" + taluvo::base::crypto::sha256_hex("abc"));
}

TEST(CallerKeys, InvalidNamesGiveTheirErrorAndStoreNothing) {
  mcp::CallerKeyRegistry reg;
  struct Case {
    std::expected<std::string, mcp::CallerKeyError> got;
    std::string text;
  };
  // The calls run while the table is built, so the two checks after the loop see a registry that
  // has refused all five. Each text is the prefix of the error kind followed by the reason from
  // the name check. A key file holding only white space counts as an empty key.
  const std::vector<Case> cases{
      {reg.issue_silo_key(".hidden", "local"),
       "invalid folder name: invalid silo name '.hidden': must not start with '.'"},
      {reg.issue_silo_key("alpha", "Local"),
       "invalid agent name: agent name must be 1-64 characters of a-z, 0-9, '-' or '_', "
       "starting with a letter or digit"},
      {reg.issue_terminal_key("bad id", "bob", "alpha"),
       "invalid terminal id: terminal id must be 1 to 64 characters of A-Z, a-z, 0-9, '.', '_', "
       "'/' or '-'"},
      {reg.issue_outside_key("unnamed"),
       "invalid agent name: \"unnamed\" is reserved for the shared operator token"},
      {reg.register_outside_key_from_disk("laptop", " \n"),
       "invalid agent name: laptop: empty key"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().to_string(), c.text);
  }
  EXPECT_FALSE(reg.silo_key("alpha"));
  EXPECT_TRUE(reg.outside_sessions_snapshot().empty());
}

TEST(CallerKeys, ReissueReplacesAndAFailedPublishRollsBack) {
  mcp::CallerKeyRegistry reg;
  FakeGateway gw;
  reg.set_on_change(gw.callback());
  auto first = *reg.issue_silo_key("alpha", "local");
  auto second = *reg.issue_silo_key("alpha", "local");
  // A silo has one key at a time, so issuing again ends the earlier key at once.
  EXPECT_FALSE(reg.authenticate_key(first));
  EXPECT_TRUE(reg.authenticate_key(second));

  // A new key that the gateway was not told about must not stay. The registry goes back to what it
  // held: the second key for alpha, and nothing for laptop, which had no key before.
  gw.failing = "disk full";
  auto third = reg.issue_silo_key("alpha", "local");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(), "gateway key reload failed: disk full");
  EXPECT_EQ(third.error().kind, mcp::CallerKeyError::Kind::GatewayReloadFailed);
  EXPECT_TRUE(reg.authenticate_key(second));
  EXPECT_EQ(reg.silo_key("alpha"), second);
  auto fresh = reg.issue_outside_key("laptop");
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(reg.outside_sessions_snapshot().empty());
}

TEST(CallerKeys, RevokeWhileTheGatewayCannotBeToldLeavesTheCallerMarked) {
  mcp::CallerKeyRegistry reg;
  FakeGateway gw;
  reg.set_on_change(gw.callback());
  auto key = *reg.issue_terminal_key("t1", "bob", "alpha");
  const auto bob = core::McpCaller::stamped("bob", "alpha", Origin::Terminal);
  // Revoking differs from issuing when the publish fails: it is not rolled back. The key stops
  // working here at once, and because the gateway may still hold its hash, the caller is marked as
  // revoked but unpublished.
  gw.failing = "gateway down";
  auto revoked = reg.try_revoke_terminal_key("t1");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().to_string(), "gateway key reload failed: gateway down");
  EXPECT_FALSE(reg.authenticate_key(key));
  EXPECT_TRUE(reg.is_revoked_unpublished(bob));
  EXPECT_FALSE(reg.is_revoked_unpublished(core::McpCaller::operator_on_host()));

  // A missing key with the last publish failed publishes again.
  const auto before = gw.published.size();
  // EXPECT_FALSE here means that the result holds an error, not that it holds the value false.
  EXPECT_FALSE(reg.try_revoke_terminal_key("t1"));
  EXPECT_EQ(gw.published.size(), before + 1);

  gw.failing.reset();
  // Publishing the current keys again succeeds now, and that success clears the mark on bob.
  EXPECT_EQ(reg.sync_on_change(), std::nullopt);
  EXPECT_FALSE(reg.is_revoked_unpublished(bob));
  // Now a missing key is answered at once.
  const auto settled = gw.published.size();
  // Comparing with false looks at the value: the call succeeded and found no key to revoke.
  // Nothing is published, as the gateway is already up to date.
  EXPECT_EQ(reg.try_revoke_terminal_key("t1"), false);
  EXPECT_EQ(reg.revoke_silo_key("nobody"), false);
  EXPECT_EQ(gw.published.size(), settled);
}

TEST(CallerKeys, GatewayGetsHashesSortedAndNeverAPlainKey) {
  mcp::CallerKeyRegistry reg;
  FakeGateway gw;
  reg.set_on_change(gw.callback());
  // A braced list is evaluated from left to right, so the four keys are issued one after another
  // and the last publish holds all four.
  std::vector<std::string> plain{*reg.issue_system_key(), *reg.issue_silo_key("a", "x"),
                                 *reg.issue_outside_key("o"),
                                 *reg.issue_terminal_key("t", "y", "a")};
  ASSERT_FALSE(gw.published.empty());
  const auto& last = gw.published.back();
  ASSERT_EQ(last.size(), 4u);
  // Sorting by hash makes the published list independent of the order in which keys were issued.
  EXPECT_TRUE(std::ranges::is_sorted(last, {}, &mcp::GatewayKeyEntry::hash));
  for (const auto& e : last) {
    EXPECT_TRUE(e.hash.starts_with("sha256:"));
    for (const auto& p : plain) EXPECT_EQ(e.hash.find(p), std::string::npos);
  }
}

TEST(CallerKeys, OutsideKeyFilesLoadWithTheirFaultsSkipped) {
  taluvo::testing::TempDir tmp{"outside-keys"};
  const auto dir = tmp.path() / "agent-keys" / "outside";
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  };
  // Only laptop and desk are good. The others fail for one reason each: a reserved name, a name
  // with capitals and a space, a blank key, and a name that is not UTF-8.
  write("laptop", "  abc123  \n");
  write("desk", "def456");
  write("unnamed", "zzz");
  write("Bad Name", "yyy");
  write("blank", "   ");
  write("\xff\xfe", "xxx");
  // The names "linked" and "folder" would be valid agent names and the link leads to a good key,
  // so these two entries must be skipped for not being regular files.
  fs::create_symlink(dir / "desk", dir / "linked");
  fs::create_directory(dir / "folder");
  mcp::CallerKeyRegistry reg;
  // The loader takes the data directory and finds agent-keys/outside below it by itself. A bad
  // file is left out of the count and does not stop the load.
  EXPECT_EQ(reg.load_outside_keys_from_dir(tmp.path()), 2u);
  EXPECT_EQ(reg.outside_sessions_snapshot(), (std::vector<std::string>{"desk", "laptop"}));
  EXPECT_EQ(reg.authenticate_key("abc123"),
            (mcp::CallerIdentity{"laptop", "outside", Origin::Outside}));
  mcp::CallerKeyRegistry empty;
  // A missing directory is the same as having no outside keys, not a failure.
  EXPECT_EQ(empty.load_outside_keys_from_dir(tmp.path() / "missing"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Gateway modes

TEST(GatewayModes, LeasesPinASilosModeUntilAllAreReleased) {
  mcp::CallerKeyRegistry reg;
  auto a = reg.acquire_silo_gateway_mode("alpha", true);
  auto b = reg.acquire_silo_gateway_mode("alpha", true);
  ASSERT_TRUE(a && b);
  // Two gateway leases are held, so a direct lease is refused. Leases in the same mode can be held
  // side by side.
  EXPECT_FALSE(reg.acquire_silo_gateway_mode("alpha", false));
  // For check and register a truthy result is the conflict and a falsy one means the mode is fine,
  // the reverse of acquire.
  EXPECT_TRUE(reg.check_silo_gateway_mode("alpha", false));
  EXPECT_FALSE(reg.check_silo_gateway_mode("alpha", true));
  EXPECT_TRUE(reg.register_caller_gateway_mode(mcp::CallerModeKey::silo("alpha"), false));
  // The only registration tried so far was refused, so this mode comes from the leases.
  EXPECT_EQ(reg.caller_gateway_mode(mcp::CallerModeKey::silo("alpha")), true);
  EXPECT_FALSE(reg.register_caller_gateway_mode(mcp::CallerModeKey::silo("alpha"), true));
  // Leases alone never set the start mode; registration does.
  EXPECT_EQ(reg.silo_start_gateway_mode("alpha"), true);
  EXPECT_FALSE(reg.silo_start_gateway_mode("beta"));
  auto beta = reg.acquire_silo_gateway_mode("beta", false);
  EXPECT_FALSE(reg.silo_start_gateway_mode("beta"));
  // Dropping one of two leases is not enough: the mode stays pinned until the second goes too.
  a.reset();
  EXPECT_FALSE(reg.acquire_silo_gateway_mode("alpha", false));
  b.reset();
  // alpha was registered for the gateway above, yet a direct lease is granted once no lease is
  // held.
  EXPECT_TRUE(reg.acquire_silo_gateway_mode("alpha", false));
}

TEST(GatewayModes, ReservedSiloSharesTheSystemKeysMode) {
  mcp::CallerKeyRegistry reg;
  // for_silo turns the reserved name into the system key's own entry, so a mode set through either
  // form is the same mode. "System" stays a plain silo.
  EXPECT_EQ(mcp::CallerModeKey::for_silo("system"), mcp::CallerModeKey::system_key());
  EXPECT_EQ(mcp::CallerModeKey::for_silo("System"), mcp::CallerModeKey::silo("System"));
  ASSERT_TRUE(reg.issue_system_key());
  EXPECT_FALSE(reg.register_caller_gateway_mode(mcp::CallerModeKey::for_silo("system"), false));
  const mcp::CallerIdentity sys{"system", "system", Origin::System};
  // With direct mode registered, both gateway routes turn the system caller away. A silo with no
  // registered mode is still admitted to the LLM route.
  EXPECT_FALSE(reg.llm_route_admits(sys));
  EXPECT_FALSE(reg.silo_mcp_route_admits(sys));
  EXPECT_TRUE(reg.llm_route_admits({"x", "other", Origin::Silo}));
}

TEST(GatewayModes, ModeChangeRepublishesOnlyForCallersWithKeys) {
  mcp::CallerKeyRegistry reg;
  FakeGateway gw;
  reg.set_on_change(gw.callback());
  ASSERT_TRUE(reg.issue_silo_key("alpha", "local"));
  auto published = gw.published.size();
  // Registering a mode for a caller without a key changes nothing the gateway has to know, so no
  // publish follows.
  EXPECT_FALSE(reg.register_caller_gateway_mode(mcp::CallerModeKey::silo("nokey"), true));
  EXPECT_EQ(gw.published.size(), published);
  EXPECT_FALSE(reg.register_caller_gateway_mode(mcp::CallerModeKey::silo("alpha"), false));
  EXPECT_EQ(gw.published.size(), published + 1);
  // Registering the same mode again is no change, and the count stays where the first registration
  // left it.
  EXPECT_FALSE(reg.register_caller_gateway_mode(mcp::CallerModeKey::silo("alpha"), false));
  EXPECT_EQ(gw.published.size(), published + 1);
  // Revoking the key forgets the caller's mode.
  ASSERT_TRUE(reg.revoke_silo_key("alpha"));
  EXPECT_FALSE(reg.caller_gateway_mode(mcp::CallerModeKey::silo("alpha")));
}

TEST(GatewayModes, EffectiveModeFollowsRegistrationThenSettings) {
  taluvo::testing::TempDir tmp{"modes"};
  mcp::CallerKeyRegistry reg;
  const auto data = tmp.path();
  const auto alpha = mcp::CallerModeKey::silo("alpha");
  using M = mcp::EffectiveMode;
  // No registration and no data directory: the layer's default.
  EXPECT_EQ(reg.effective_caller_gateway_mode(alpha, std::nullopt, true), M::gateway);
  // Without a data directory the last argument decides: true gives gateway, false gives direct.
  EXPECT_EQ(reg.effective_caller_gateway_mode(std::nullopt, std::nullopt, false), M::direct);
  // The folder setting, then the registration over it.
  ASSERT_TRUE(core::gateway_setting::storage::write_folder_gateway_setting(data, "alpha", true));
  EXPECT_EQ(reg.effective_caller_gateway_mode(alpha, data, false), M::gateway);
  // Once there is a data directory the default no longer counts: with no tenant setting written
  // the answer is direct, although the last argument is true.
  EXPECT_EQ(reg.effective_caller_gateway_mode(std::nullopt, data, true), M::direct);
  EXPECT_FALSE(reg.register_caller_gateway_mode(alpha, false));
  EXPECT_EQ(reg.effective_caller_gateway_mode(alpha, data, true), M::direct);
  // An unreadable setting refuses.
  const auto settings = data / "gateway-settings";
  // Confirms where the settings are stored. Otherwise the broken file below could land in a place
  // that is not read, and the test would prove nothing.
  ASSERT_TRUE(fs::exists(settings));
  fs::remove_all(settings);
  fs::create_directories(settings);
  std::ofstream(settings / "tenant.json") << "{not json";
  // A setting that cannot be parsed gives neither mode, even though the default passed in is
  // gateway.
  EXPECT_EQ(reg.effective_caller_gateway_mode(std::nullopt, data, true), M::refuse);
}

TEST(GatewayModes, TerminalModeFileWriteFailureKeepsTheRegistration) {
  taluvo::testing::TempDir tmp{"mode-file"};
  const auto data = tmp.path();
  auto& reg = mcp::key_registry();
  ASSERT_TRUE(mcp::record_terminal_gateway_mode(data, "tm/1", "bob", "alpha", true));
  const auto path = *core::terminal_key_mode_path(data, "tm/1");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file holds the bare word, with no newline after it.
  EXPECT_EQ(text, "gateway");
  mcp::remove_terminal_mode_file(data, "tm/1");
  EXPECT_FALSE(fs::exists(path));

  // A file where the directory should be.
  taluvo::testing::TempDir blocked{"mode-blocked"};
  // A plain file takes the name of the directory, so the mode file cannot be created below it.
  std::ofstream(blocked.path() / "agent-key-modes") << "x";
  auto r = mcp::record_terminal_gateway_mode(blocked.path(), "tm/2", "carol", "alpha", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not write the gateway mode for terminal tm/2: "))
      << r.error();
  // The mode held in memory survives the failed write. An unset optional does not equal false, so
  // this also proves that a mode was registered.
  EXPECT_EQ(reg.caller_gateway_mode(mcp::CallerModeKey::terminal("carol", "alpha")), false);
}

TEST(WorkerKeys, WorkerGetsAKeyInItsParentsFolderOrNone) {
  taluvo::testing::TempDir tmp{"worker"};
  const auto data = tmp.path();
  auto& reg = mcp::key_registry();
  ASSERT_TRUE(reg.issue_terminal_key("parent-1", "bob", "alpha"));
  // A worker takes its folder from its parent's key. With no parent, or a parent that has no key,
  // there is no folder to give and no key is issued.
  EXPECT_FALSE(mcp::issue_worker_terminal_key(
      data, "w-0", taluvo::kc_client::AgentCliProgram::Codex, std::nullopt));
  EXPECT_FALSE(mcp::issue_worker_terminal_key(
      data, "w-0", taluvo::kc_client::AgentCliProgram::Codex, "unkeyed"));
  EXPECT_FALSE(reg.has_terminal_key("w-0"));

  ASSERT_TRUE(mcp::issue_worker_terminal_key(
      data, "w-1", taluvo::kc_client::AgentCliProgram::Antigravity, "parent-1"));
  const auto key_file = *core::terminal_key_path(data, "w-1");
  std::ifstream in(key_file);
  std::string key((std::istreambuf_iterator<char>(in)), {});
  auto who = reg.authenticate_key(key);
  ASSERT_TRUE(who);
  // The agent name is built from the program's prefix and the first 8 hex digits of the SHA-256 of
  // the terminal id, so the same id always gives the same name.
  EXPECT_EQ(who->agent, "agy-worker-" + taluvo::base::crypto::sha256_hex("w-1").substr(0, 8));
  EXPECT_EQ(who->folder, "alpha");
  EXPECT_EQ(who->origin, Origin::Terminal);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.parent_path().c_str(), &st), 0);
  // Masking with 0777 drops the file type and keeps the permission bits. Only the owner may enter
  // the directory or read the key.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(*core::terminal_key_mode_path(data, "w-1")));

  // Removal has to clear three things: the registry entry, the key file and the mode file.
  mcp::remove_worker_terminal_key(data, "w-1");
  EXPECT_FALSE(reg.has_terminal_key("w-1"));
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_FALSE(fs::exists(*core::terminal_key_mode_path(data, "w-1")));
  (void)reg.revoke_terminal_key("parent-1");
}

TEST(WorkerKeys, AFailedKeyFileLeavesNoKeyBehind) {
  taluvo::testing::TempDir tmp{"worker-fail"};
  auto& reg = mcp::key_registry();
  ASSERT_TRUE(reg.issue_terminal_key("parent-2", "bob", "alpha"));
  // A plain file named agent-keys makes writing the key file fail.
  std::ofstream(tmp.path() / "agent-keys") << "not a directory";
  EXPECT_FALSE(mcp::issue_worker_terminal_key(
      tmp.path(), "w-2", taluvo::kc_client::AgentCliProgram::ClaudeCode, "parent-2"));
  // The parent has a key, so only the write can have failed. A key the worker could not read from
  // disk must not stay registered, and its mode file must not be left either.
  EXPECT_FALSE(reg.has_terminal_key("w-2"));
  EXPECT_FALSE(fs::exists(*core::terminal_key_mode_path(tmp.path(), "w-2")));
  (void)reg.revoke_terminal_key("parent-2");
}

}  // namespace
