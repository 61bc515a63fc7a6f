#pragma once

// What every SecretStore must do, run against each backend.

#include <gtest/gtest.h>

#include <string>

#include "taluvo/platform/secret_store.hpp"

namespace taluvo::platform::testing {

// `service` should be unique to the run so that a shared keyring is not disturbed.
inline void expect_secret_store_contract(SecretStore& store, const std::string& service) {
  const std::string other = service + "-other";

  // A missing item is absence, not an error, and deleting it is fine.
  auto missing = store.get(service, "session");
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_FALSE(missing->has_value());
  auto remove_missing = store.remove(service, "session");
  EXPECT_TRUE(remove_missing) << remove_missing.error().to_string();

  // Values come back byte for byte, surrounding white space and non-ASCII text included.
  const std::string value = "  tok\xC3\xA9n with spaces \n";
  ASSERT_TRUE(store.set(service, "session", value));
  auto got = store.get(service, "session");
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, value);

  // Items are told apart by service and by account.
  ASSERT_TRUE(store.set(service, "do-name", "do-1"));
  ASSERT_TRUE(store.set(other, "session", "other-service"));
  EXPECT_EQ(store.get(service, "session")->value_or(""), value);
  EXPECT_EQ(store.get(service, "do-name")->value_or(""), "do-1");
  EXPECT_EQ(store.get(other, "session")->value_or(""), "other-service");
  EXPECT_FALSE(store.get(service, "session2")->has_value());

  // Setting again replaces the value (no second item).
  ASSERT_TRUE(store.set(service, "session", "second"));
  EXPECT_EQ(store.get(service, "session")->value_or(""), "second");

  // Deleting removes exactly that item.
  ASSERT_TRUE(store.remove(service, "session"));
  EXPECT_FALSE(store.get(service, "session")->has_value());
  EXPECT_EQ(store.get(service, "do-name")->value_or(""), "do-1");
  EXPECT_EQ(store.get(other, "session")->value_or(""), "other-service");

  // Account names carry the separators the callers use.
  ASSERT_TRUE(store.set(service, "provider:my silo:openai", "sk-x"));
  EXPECT_EQ(store.get(service, "provider:my silo:openai")->value_or(""), "sk-x");
  ASSERT_TRUE(store.set(service, "session@0123456789abcdef", "isolated"));
  EXPECT_EQ(store.get(service, "session@0123456789abcdef")->value_or(""), "isolated");

  for (const char* account : {"do-name", "provider:my silo:openai", "session@0123456789abcdef"})
    EXPECT_TRUE(store.remove(service, account));
  EXPECT_TRUE(store.remove(other, "session"));
  EXPECT_FALSE(store.get(other, "session")->has_value());
}

}  // namespace taluvo::platform::testing
