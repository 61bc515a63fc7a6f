#include "taluvo/core/credentials/pubsub_credential.hpp"

#include <gtest/gtest.h>

#include "taluvo/base/log.hpp"

namespace taluvo::core {
namespace {

using platform::MemorySecretStore;
using platform::SecretStoreError;
using platform::SecretStoreErrorKind;
using Op = MemorySecretStore::Op;

TEST(PubsubCredentialTest, ValidationChecksInOrder) {
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: valid
  };
  const Case cases[] = {
      {"not json", "not valid JSON"},
      {"{}", "credential type must be service_account"},
      {"[]", "credential type must be service_account"},
      {R"({"type":"Service_Account"})", "credential type must be service_account"},
      {R"({"type":"service_account","client_email":""})", "client_email missing"},
      {R"({"type":"service_account","client_email":"a@b"})", "private_key missing"},
      {R"({"type":"service_account","client_email":"a@b","private_key":""})",
       "private_key missing"},
      {R"({"type":"service_account","client_email":"a@b","private_key":"k"})", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_service_account_json(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  auto with_project = validate_service_account_json(
      R"({"type":"service_account","client_email":"a@b","private_key":"k","project_id":""})");
  EXPECT_EQ(*with_project, (ServiceAccountInfo{"a@b", std::string()}));
  auto without = validate_service_account_json(
      R"({"type":"service_account","client_email":"a@b","private_key":"k"})");
  EXPECT_EQ(without->project_id, std::nullopt);
}

TEST(PubsubCredentialTest, StoreUsesFixedMessagesWithoutPlatformText) {
  auto mem = std::make_shared<MemorySecretStore>();
  KeychainPubsubCredentialStore store(mem);
  EXPECT_EQ(store.get().value(), std::nullopt);
  EXPECT_TRUE(store.clear());
  ASSERT_TRUE(store.store("{\"x\":1}"));
  EXPECT_EQ(mem->items().at({"taluvo-os", "connector:google-workspace-events:pubsub"}),
            "{\"x\":1}");

  struct Case {
    Op op;
    SecretStoreErrorKind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {Op::Get, SecretStoreErrorKind::Open, "could not access the credential store"},
      {Op::Get, SecretStoreErrorKind::Read, "could not read the credential"},
      {Op::Set, SecretStoreErrorKind::Store, "could not store the credential"},
      {Op::Remove, SecretStoreErrorKind::Clear, "could not clear the credential"},
      {Op::Remove, SecretStoreErrorKind::Open, "could not access the credential store"},
  };
  for (const auto& c : cases) {
    mem->fail(c.op, SecretStoreError{c.kind, "secret platform detail"});
    std::string text;
    if (c.op == Op::Get) text = store.get().error().to_string();
    if (c.op == Op::Set) text = store.store("{}").error().to_string();
    if (c.op == Op::Remove) text = store.clear().error().to_string();
    EXPECT_EQ(text, c.text);
  }
}

TEST(PubsubCredentialTest, SourceResolution) {
  auto mem = std::make_shared<MemorySecretStore>();
  KeychainPubsubCredentialStore store(mem);
  auto env = [](std::optional<std::string> v) {
    return [v](std::string_view name) {
      return name == "GOOGLE_APPLICATION_CREDENTIALS" ? v : std::nullopt;
    };
  };
  using S = PubsubCredentialSource;
  ASSERT_TRUE(store.store("stored-json"));
  EXPECT_EQ(resolve_pubsub_credential_source(env("/k.json"), store), S{S::EnvironmentFile{}});
  EXPECT_EQ(resolve_pubsub_credential_source(env(""), store), S{S::Stored{"stored-json"}});
  ASSERT_TRUE(store.clear());
  EXPECT_EQ(resolve_pubsub_credential_source(env(std::nullopt), store), S{S::ApplicationDefault{}});
  mem->fail(Op::Get, SecretStoreError{SecretStoreErrorKind::Read, "x"});
  base::log::testing::Capture logs;
  EXPECT_EQ(resolve_pubsub_credential_source(env(std::nullopt), store), S{S::ApplicationDefault{}});
  EXPECT_EQ(logs.messages("taluvo_core::pubsub_credential"),
            std::vector<std::string>{
                "could not read the pubsub credential store; using application-default"});
}

}  // namespace
}  // namespace taluvo::core
