#include "taluvo/core/credentials/keychain.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "taluvo/base/crypto.hpp"
#include "test_support.hpp"

namespace taluvo::core {
namespace {

using platform::MemorySecretStore;
using platform::SecretStoreError;
using platform::SecretStoreErrorKind;
using State = KeychainNamespace::State;

TEST(KeychainNamespaceTest, IsolationNeedsExactlyOneAndAWorkspace) {
  struct Case {
    std::optional<std::string_view> isolated;
    std::optional<std::string_view> workspace;
    State state;
  };
  const Case cases[] = {
      {std::nullopt, "/w", State::Shared}, {"true", "/w", State::Shared},
      {"yes", "/w", State::Shared},        {"2", "/w", State::Shared},
      {"", "/w", State::Shared},           {" 1 ", std::nullopt, State::Misconfigured},
      {"1", "  \t", State::Misconfigured}, {"\t1\n", " /does/not/exist ", State::Isolated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.isolated.value_or("<unset>")));
    EXPECT_EQ(compute_keychain_namespace(c.isolated, c.workspace).state, c.state);
  }
}

TEST(KeychainNamespaceTest, SuffixIsTheHashOfTheCanonicalPath) {
  testing::TempDir dir;
  const auto real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  std::string input = "taluvo-os/keychain-namespace/v1";
  input.push_back('\0');
  input += real.string();
  const std::string want = base::crypto::sha256_hex(input).substr(0, 16);

  const auto direct = compute_keychain_namespace("1", " " + real.string() + " ");
  const auto via_link = compute_keychain_namespace(" 1", (dir.path() / "link").string());
  EXPECT_EQ(direct, (KeychainNamespace{State::Isolated, want}));
  EXPECT_EQ(via_link, direct);

  // A path that cannot be canonicalised is hashed as given (trimmed).
  std::string missing = "taluvo-os/keychain-namespace/v1";
  missing.push_back('\0');
  missing += "/nowhere/ws";
  EXPECT_EQ(compute_keychain_namespace("1", " /nowhere/ws ").suffix,
            base::crypto::sha256_hex(missing).substr(0, 16));
  EXPECT_NE(compute_keychain_namespace("1", "/nowhere/other").suffix,
            compute_keychain_namespace("1", "/nowhere/ws").suffix);

  auto account = namespaced_account_in(direct, "session");
  ASSERT_TRUE(account);
  EXPECT_TRUE(std::regex_match(*account, std::regex("session@[0-9a-f]{16}")));
}

TEST(KeychainNamespaceTest, MisconfiguredRefusesEveryNamespacedName) {
  const KeychainNamespace ns{State::Misconfigured, {}};
  auto r = namespaced_account_in(ns, "session");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KeychainError::Kind::Access);
  EXPECT_EQ(r.error().to_string(),
            "TALUVO_ISOLATED=1 requires TALUVO_WORKSPACE_DIR to scope credentials to");
  EXPECT_EQ(namespaced_account_in({}, "do-name"), "do-name");
}

class KeychainStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { set_keychain_secret_store(store_); }
  void TearDown() override { set_keychain_secret_store(nullptr); }
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
};

TEST_F(KeychainStorageTest, StoresTokenAndDoNameUnderTheirAccounts) {
  // The test process runs without TALUVO_ISOLATED, so the namespace is shared.
  ASSERT_EQ(process_keychain_namespace().state, State::Shared);
  EXPECT_EQ(KeychainStorage::get_token().value(), std::optional<std::string>());
  EXPECT_TRUE(KeychainStorage::clear_token());
  ASSERT_TRUE(KeychainStorage::store_token("  tok \n"));
  ASSERT_TRUE(KeychainStorage::store_do_name("do-1"));
  EXPECT_EQ(KeychainStorage::get_token().value(), std::optional<std::string>("  tok \n"));
  EXPECT_EQ(store_->items().at({"taluvo-os", "session"}), "  tok \n");
  EXPECT_EQ(store_->items().at({"taluvo-os", "do-name"}), "do-1");
  ASSERT_TRUE(KeychainStorage::clear_do_name());
  EXPECT_EQ(KeychainStorage::get_do_name().value(), std::optional<std::string>());
}

TEST_F(KeychainStorageTest, PlatformFailuresKeepTheirClassAndText) {
  using Op = MemorySecretStore::Op;
  struct Case {
    Op op;
    SecretStoreErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {Op::Get, SecretStoreErrorKind::Open, "keychain error: no service"},
      {Op::Set, SecretStoreErrorKind::Store, "keychain store failed: no service"},
      {Op::Get, SecretStoreErrorKind::Read, "keychain read failed: no service"},
      {Op::Remove, SecretStoreErrorKind::Clear, "keychain clear failed: no service"},
  };
  for (const auto& c : cases) {
    store_->fail(c.op, SecretStoreError{c.kind, "no service"});
    std::optional<KeychainError> err;
    if (c.op == Op::Get) err = KeychainStorage::get_token().error();
    if (c.op == Op::Set) err = KeychainStorage::store_token("x").error();
    if (c.op == Op::Remove) err = KeychainStorage::clear_token().error();
    EXPECT_EQ(err->to_string(), c.text);
  }
}

}  // namespace
}  // namespace taluvo::core
