// Terminal MCP keys: files, modes and rollback.

#include "taluvo/management_server/harness_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "harness_fakes.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::management_server {
namespace {

namespace fs = std::filesystem;
using testing::FakeTerminalKeys;

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
// A file that cannot be opened reads as an empty string, without an error of its own.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Without an agent the label is absent, not empty, which lets a test list a terminal that belongs
// to nobody.
kc_client::TerminalRecord terminal(std::string id, std::optional<std::string> agent) {
  kc_client::TerminalRecord t;
  t.address = std::move(id);
  if (agent) t.labels["agent"] = *agent;
  return t;
}

class TerminalKeys : public ::testing::Test {
 protected:
  taluvo::testing::TempDir dir{"keys"};
  FakeTerminalKeys keys;
  // Dereferences the path result unchecked, so this and mode_file are only for well-formed ids; "t
  // 1" must not be passed here.
  fs::path key_file(const std::string& id) { return *core::terminal_key_path(dir.path(), id); }
  fs::path mode_file(const std::string& id) {
    return *core::terminal_key_mode_path(dir.path(), id);
  }
};

TEST_F(TerminalKeys, IssueWritesTheRegistrysKeyOwnerOnly) {
  ::umask(022);
  // The folder exists beforehand with mode 0777, so the 0700 found later proves that issue
  // tightens an existing folder too. With the umask at 022 a plainly created file would end up as
  // 0644, so 0600 has to be set on purpose.
  fs::create_directories(dir.path() / "agent-keys");
  fs::permissions(dir.path() / "agent-keys", fs::perms::all);
  ASSERT_TRUE(harness_keys::issue(&keys, dir.path(), "t1", "alpha", "work"));
  EXPECT_EQ(slurp(key_file("t1")), *keys.key_of("t1"));
  EXPECT_EQ(mode_of(key_file("t1")), 0600u);
  EXPECT_EQ(mode_of(key_file("t1").parent_path()), 0700u);
  EXPECT_TRUE(fs::exists(mode_file("t1")));
}

// Each case fails at a later step than minting, and issue must then take back the minted key and
// leave neither a mode file nor a key file.
TEST_F(TerminalKeys, FailuresAfterMintingLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string text_prefix;
  };
  const Case cases[] = {
      {"mode not recorded", [&] { keys.refuse_mode = "elsewhere under other rules"; },
       "elsewhere under other rules"},
      {"key folder is a file",
       [&] {
         // Clears the switch left by the first case, which would otherwise fail this one too
         // early. The path must also still be free, because a stream cannot open a directory for
         // writing; the first case therefore has to fail before the folder is made.
         keys.refuse_mode.reset();
         std::ofstream(dir.path() / "agent-keys") << "x";
       },
       "could not write the key for terminal t1: "},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = harness_keys::issue(&keys, dir.path(), "t1", "alpha", "work");
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.text_prefix)) << c.what << ": " << r.error();
    EXPECT_FALSE(keys.has_terminal_key("t1")) << c.what;
    EXPECT_FALSE(fs::exists(mode_file("t1"))) << c.what;
    EXPECT_FALSE(fs::is_regular_file(key_file("t1"))) << c.what;
  }
}

// The gateway setting is resolved before a key is minted, so an unreadable one leaves the counter
// at 0.
TEST_F(TerminalKeys, RefusalsBeforeMintingMintNothing) {
  keys.unreadable_gateway = true;
  auto r = harness_keys::issue(&keys, dir.path(), "t1", "alpha", "work");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the gateway setting of Folder work is unreadable: broken");
  EXPECT_EQ(keys.counter, 0);
  // The gateway switch is still on, yet the id error comes back, so the id is checked before the
  // gateway setting is read.
  auto bad = harness_keys::issue(&keys, dir.path(), "t 1", "alpha", "work");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), core::TERMINAL_ID_ERROR);
}

TEST_F(TerminalKeys, RevokeRemovesFilesAndSaysWhenTheKeyStaysAccepted) {
  ASSERT_TRUE(harness_keys::issue(&keys, dir.path(), "t1", "alpha", "work"));
  EXPECT_TRUE(harness_keys::try_revoke(&keys, dir.path(), "t1"));
  EXPECT_FALSE(fs::exists(key_file("t1")));
  EXPECT_FALSE(fs::exists(mode_file("t1")));
  EXPECT_FALSE(keys.has_terminal_key("t1"));
  // A terminal that never had a key.
  EXPECT_TRUE(harness_keys::try_revoke(&keys, dir.path(), "t9"));
  // t2 was never issued a key; the failure comes from the switch alone. The caller gets the
  // registry's reason behind a prefix naming the terminal.
  keys.fail_revoke.insert("t2");
  auto r = harness_keys::try_revoke(&keys, dir.path(), "t2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "terminal t2's MCP key is still accepted: gateway key reload failed: down");
}

// The first pass shows that one failed revoke does not stop the others: a2 is still tried after a1
// fails, and a1's error is returned. b1 has another agent and n1 has none, so neither is tried.
TEST_F(TerminalKeys, RevokeAgentTakesOnlyItsOwnUnkeptTerminals) {
  for (auto id : {"a1", "a2", "b1"})
    ASSERT_TRUE(harness_keys::issue(&keys, dir.path(), id, "x", "w"));
  std::vector<kc_client::TerminalRecord> listed = {terminal("a1", "alpha"), terminal("b1", "beta"),
                                                   terminal("a2", "alpha"), terminal("n1", {})};
  keys.fail_revoke.insert("a1");
  auto r = harness_keys::revoke_agent(&keys, dir.path(), "alpha", listed, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "terminal a1's MCP key is still accepted: gateway key reload failed: down");
  EXPECT_EQ(keys.tried, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(keys.has_terminal_key("b1"));
  keys.tried.clear();
  keys.fail_revoke.clear();
  // The last argument lists terminals to keep. a1 still holds its key from the failed first pass
  // and must not be touched, while a2, already revoked, is tried again and succeeds.
  EXPECT_TRUE(
      harness_keys::revoke_agent(&keys, dir.path(), "alpha", listed, {terminal("a1", "alpha")}));
  EXPECT_EQ(keys.tried, (std::vector<std::string>{"a2"}));
  EXPECT_TRUE(keys.has_terminal_key("a1"));
}

}  // namespace
}  // namespace taluvo::management_server
