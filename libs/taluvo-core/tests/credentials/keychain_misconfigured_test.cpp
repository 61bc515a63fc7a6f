// The process namespace is computed once, from the environment of the first call: this
// executable holds the single test that sees an isolated instance without a workspace.

#include <gtest/gtest.h>

#include <cstdlib>

#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"

namespace taluvo::core {
namespace {

TEST(KeychainMisconfiguredTest, IsolatedWithoutWorkspaceNeverTouchesSharedItems) {
  ::setenv("TALUVO_ISOLATED", " 1 ", 1);
  ::setenv("TALUVO_WORKSPACE_DIR", "  ", 1);
  auto store = std::make_shared<platform::MemorySecretStore>();
  ASSERT_TRUE(store->set("taluvo-os", "session", "shared-token"));
  store->clear_calls();
  set_keychain_secret_store(store);

  const std::string refusal =
      "TALUVO_ISOLATED=1 requires TALUVO_WORKSPACE_DIR to scope credentials to";
  EXPECT_EQ(KeychainStorage::store_token("t").error().to_string(), refusal);
  EXPECT_EQ(KeychainStorage::get_token().error().to_string(), refusal);
  EXPECT_EQ(KeychainStorage::clear_token().error().to_string(), refusal);
  EXPECT_EQ(KeychainStorage::get_do_name().error().kind(), KeychainError::Kind::Access);
  EXPECT_TRUE(store->calls().empty());
  EXPECT_EQ(store->items().at({"taluvo-os", "session"}), "shared-token");

  // Names that are not namespaced keep working.
  ASSERT_TRUE(provider_keys::store("s", SupportedProvider::OpenAI, "sk-1"));
  EXPECT_EQ(provider_keys::get("s", SupportedProvider::OpenAI).value(),
            std::optional<std::string>("sk-1"));
  set_keychain_secret_store(nullptr);
}

}  // namespace
}  // namespace taluvo::core
