#include "taluvo/core/credentials/provider_keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "taluvo/base/files.hpp"
#include "test_support.hpp"

namespace taluvo::core {
namespace {

using platform::MemorySecretStore;
using platform::SecretStoreError;
using platform::SecretStoreErrorKind;
using Op = MemorySecretStore::Op;

class ProviderKeysTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySecretStore> mem_ = std::make_shared<MemorySecretStore>();
  SystemProviderKeys keys_{mem_};
};

TEST_F(ProviderKeysTest, AccountEncodesTheSiloSegment) {
  const auto a = provider_keys::account("my:silo%", SupportedProvider::Google);
  EXPECT_EQ(a, "provider:my%3Asilo%25:google");
  EXPECT_EQ(std::count(a.begin(), a.end(), ':'), 2);
}

TEST_F(ProviderKeysTest, MoveCopiesThenClearsAndNeverTouchesOllama) {
  ASSERT_TRUE(keys_.store("a", SupportedProvider::OpenAI, "sk-1"));
  ASSERT_TRUE(keys_.store("a", SupportedProvider::Ollama, "x"));
  mem_->clear_calls();
  ASSERT_TRUE(move_silo_keys(keys_, "a", "a"));
  EXPECT_TRUE(mem_->calls().empty());

  ASSERT_TRUE(move_silo_keys(keys_, "a", "b"));
  EXPECT_EQ(keys_.get("b", SupportedProvider::OpenAI).value(), std::optional<std::string>("sk-1"));
  EXPECT_EQ(keys_.get("a", SupportedProvider::OpenAI).value(), std::nullopt);
  EXPECT_EQ(keys_.get("a", SupportedProvider::Ollama).value(), std::optional<std::string>("x"));
  EXPECT_EQ(keys_.get("b", SupportedProvider::Ollama).value(), std::nullopt);
}

TEST_F(ProviderKeysTest, MoveStopsAtAFailedStoreAndClearsNothing) {
  ASSERT_TRUE(keys_.store("a", SupportedProvider::Anthropic, "sk-ant-1"));
  ASSERT_TRUE(keys_.store("a", SupportedProvider::OpenAI, "sk-2"));
  // The first store (Anthropic under b) succeeds, the second fails.
  struct FailSecond : ProviderKeyStore {
    SystemProviderKeys& inner;
    int stores = 0;
    explicit FailSecond(SystemProviderKeys& k) : inner(k) {}
    std::expected<std::optional<std::string>, ProviderKeyError> get(std::string_view s,
                                                                    SupportedProvider p) override {
      return inner.get(s, p);
    }
    std::expected<void, ProviderKeyError> store(std::string_view s, SupportedProvider p,
                                                std::string_view k) override {
      if (++stores == 2) return std::unexpected(KeychainError::store("disk full"));
      return inner.store(s, p, k);
    }
    std::expected<void, ProviderKeyError> clear(std::string_view s, SupportedProvider p) override {
      return inner.clear(s, p);
    }
  } failing(keys_);
  auto r = move_silo_keys(failing, "a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "keychain store failed: disk full");
  EXPECT_EQ(keys_.get("a", SupportedProvider::Anthropic).value(),
            std::optional<std::string>("sk-ant-1"));
  EXPECT_EQ(keys_.get("b", SupportedProvider::Anthropic).value(),
            std::optional<std::string>("sk-ant-1"));
  EXPECT_EQ(keys_.get("a", SupportedProvider::OpenAI).value(), std::optional<std::string>("sk-2"));
}

TEST_F(ProviderKeysTest, ClearKeysGoesOnAfterAFailure) {
  for (auto p :
       {SupportedProvider::Anthropic, SupportedProvider::OpenAI, SupportedProvider::Google})
    ASSERT_TRUE(keys_.store("s", p, "k"));
  mem_->fail(Op::Remove, SecretStoreError{SecretStoreErrorKind::Clear, "locked"});
  const SupportedProvider list[] = {SupportedProvider::Anthropic, SupportedProvider::OpenAI,
                                    SupportedProvider::Google};
  auto r = clear_keys(keys_, "s", list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "keychain clear failed: locked");
  EXPECT_EQ(mem_->items().size(), 1u);  // only the first provider's key is left
}

TEST_F(ProviderKeysTest, PlaintextKeyRecognition) {
  struct Case {
    SupportedProvider p;
    std::string_view value;
    bool plain;
  };
  const Case cases[] = {
      {SupportedProvider::Anthropic, "sk-ant-abc", true},
      {SupportedProvider::Anthropic, "sk-ant", false},
      {SupportedProvider::OpenAI, "sk-ant-abc", true},
      {SupportedProvider::Google, "AQ.x", true},
      {SupportedProvider::Google, "aiza1", false},
      {SupportedProvider::OpenRouter, "sk-or-v1-z", true},
      {SupportedProvider::Ollama, "sk-anything", false},
      {SupportedProvider::OpenAI, "your-key-here", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_plaintext_provider_key(c.p, c.value), c.plain) << c.value;
}

class MigrationTest : public ProviderKeysTest {
 protected:
  std::filesystem::path config_dir() const { return dir_.path() / ".home" / ".openclaw"; }
  void write_config(std::string_view text) {
    std::filesystem::create_directories(config_dir());
    std::ofstream(config_dir() / "openclaw.json") << text;
  }
  testing::TempDir dir_;
};

TEST_F(MigrationTest, MovesOnlyRealKeysAndRewritesThem) {
  write_config(R"({"models":{"providers":{
      "openai":{"apiKey":"env:OPENAI_API_KEY"},
      "google":{"apiKey":"your-key-here"},
      "Anthropic":{"apiKey":"sk-ant-CAPS"},
      "anthropic":{"apiKey":"sk-ant-real","baseUrl":"u"}}},"keep":[1,2]})");
  EXPECT_EQ(migrate_silo_plaintext_keys(dir_.path(), "s", keys_), 1u);
  EXPECT_EQ(keys_.get("s", SupportedProvider::Anthropic).value(),
            std::optional<std::string>("sk-ant-real"));
  auto after = read_openclaw_config(config_dir());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["models"]["providers"]["anthropic"]["apiKey"], "env:ANTHROPIC_API_KEY");
  EXPECT_EQ((*after)["models"]["providers"]["Anthropic"]["apiKey"], "sk-ant-CAPS");
  EXPECT_EQ((*after)["keep"], base::json::Value::array({1, 2}));
  EXPECT_EQ(mem_->items().size(), 1u);
}

TEST_F(MigrationTest, NoFileOrUnreadableFileWritesNothing) {
  EXPECT_EQ(migrate_silo_plaintext_keys(dir_.path(), "s", keys_), 0u);
  EXPECT_FALSE(std::filesystem::exists(config_dir()));
  const std::string broken = R"({"models":{"providers":{"anthropic":{"apiKey":"sk-ant-x"}}})";
  write_config(broken.substr(0, broken.size() - 1));
  EXPECT_EQ(migrate_silo_plaintext_keys(dir_.path(), "s", keys_), 0u);
  auto text = base::files::read_file(config_dir() / "openclaw.json");
  EXPECT_EQ(*text, broken.substr(0, broken.size() - 1));
}

TEST_F(MigrationTest, AFailedStoreLeavesTheEntry) {
  write_config(R"({"models":{"providers":{"openrouter":{"apiKey":"sk-or-v1-k"}}}})");
  mem_->fail(Op::Set, SecretStoreError{SecretStoreErrorKind::Store, "denied"});
  EXPECT_EQ(migrate_silo_plaintext_keys(dir_.path(), "s", keys_), 0u);
  EXPECT_EQ((*read_openclaw_config(config_dir()))["models"]["providers"]["openrouter"]["apiKey"],
            "sk-or-v1-k");
}

}  // namespace
}  // namespace taluvo::core
