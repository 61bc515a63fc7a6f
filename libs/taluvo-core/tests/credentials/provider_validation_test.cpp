#include "taluvo/core/credentials/provider_validation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "taluvo/base/files.hpp"
#include "test_support.hpp"

namespace taluvo::core {
namespace {

namespace json = base::json;

TEST(ProviderValidationTest, ParseIsExact) {
  EXPECT_EQ(SupportedProvider::parse("openrouter"), SupportedProvider::OpenRouter);
  EXPECT_EQ(SupportedProvider::parse("OpenAI"), std::nullopt);
  EXPECT_EQ(SupportedProvider::parse(" openai"), std::nullopt);
}

TEST(ProviderValidationTest, KeyPrefixes) {
  struct Case {
    SupportedProvider p;
    std::string_view key;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {SupportedProvider::Anthropic, "${ANTHROPIC_API_KEY}",
       "Invalid key format: placeholder value detected"},
      {SupportedProvider::OpenAI, "sk-your-key-here",
       "Invalid key format: placeholder value detected"},
      {SupportedProvider::OpenAI, "sk-CHANGE_ME", "Invalid key format: placeholder value detected"},
      {SupportedProvider::Anthropic, "$", "Invalid key format: Anthropic keys start with sk-ant-"},
      {SupportedProvider::Anthropic, " sk-ant-x",
       "Invalid key format: Anthropic keys start with sk-ant-"},
      {SupportedProvider::OpenAI, "sk-ant-x", ""},
      {SupportedProvider::OpenAI, "pk-1", "Invalid key format: OpenAI keys start with sk-"},
      {SupportedProvider::Google, "AQ.abc", ""},
      {SupportedProvider::Google, "aiza123",
       "Invalid key format: Google AI keys start with AIza or AQ."},
      {SupportedProvider::OpenRouter, "sk-or-v2-x",
       "Invalid key format: OpenRouter keys start with sk-or-v1-"},
      {SupportedProvider::Ollama, "", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_key_prefix(c.p, c.key);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error) << c.key;
  }
}

TEST(ProviderValidationTest, ErrorDisplayPrefixes) {
  using K = ValidationError::Kind;
  EXPECT_EQ(ValidationError(K::Rejected, "m").to_string(), "API key rejected: m");
  EXPECT_EQ(ValidationError(K::Unreachable, "m").to_string(), "Provider unreachable: m");
  EXPECT_EQ(ValidationError(K::ModelUnavailable, "m").to_string(), "Model unavailable: m");
  EXPECT_EQ(ValidationError(K::Unsupported, "m").to_string(), "Unsupported provider: m");
}

TEST(ProviderValidationTest, EndpointNormalisation) {
  struct Case {
    std::string address;
    std::string result;  // normalised address, or the error text
    bool ok;
  };
  const Case cases[] = {
      {" https://Api.Example.com/v1/chat/completions/ ", "https://api.example.com/v1", true},
      {"http://h:80/openai", "http://h/openai/v1", true},
      {"https://h:8443", "https://h:8443/v1", true},
      {"http://[::1]:11434/v1", "http://[::1]:11434/v1", true},
      {"http://h/v1?x=1", "address must not contain a query", false},
      {"http://h/#f", "address must not contain a fragment", false},
      {"http://u:p@h/", "address must not contain a user name or password", false},
      {"ftp://h/", "address must start with http:// or https://", false},
      {"http://h/\x01", "address contains a control character", false},
      {"http://h/\xC2\x85", "address contains a control character", false},
      {"http://" + std::string(2050, 'a'), "address exceeds 2048 bytes", false},
      {"no-scheme", "address is not a URL: relative URL without a base", false},
      // Read as a browser reads it: dot segments go before the suffix is judged.
      {"http://h/a/../chat/completions", "http://h/v1", true},
      // Only a port, a path, a query or a fragment follows the host.
      {"https://api:example.com/v9/", "address is not a URL: invalid port number", false},
      {"http://127.0.0.1.evil.com/", "http://127.0.0.1.evil.com/v1", true},
  };
  for (const auto& c : cases) {
    auto r = validate_and_normalise_openai_endpoint_url(c.address);
    ASSERT_EQ(r.has_value(), c.ok) << c.address;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result);
  }
}

TEST(ProviderValidationTest, LoopbackAddresses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://LOCALHOST:11434", true},
      {"http://a.localhost/", true},
      {"http://127.9.8.7/", true},
      {"http://[::1]:1/", true},
      {"http://localhost.evil.com/", false},
      {"http://128.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://[0:0::01]/", true},
      {"http://[::10]/", false},
      {"http://[1::]/", false},
      {"not a url", false},
      // Every spelling of a loopback address counts, none of a remote one does.
      {"http://127.1:8080/v1", true},
      {"http://0x7f.0.0.1/", true},
      {"http://%6c%6fcalhost/", true},
      {"http:\\\\127.0.0.1\\v1", true},
      {"http://0x80.0.0.1/", false},
      {"http://127.0.0.1.evil.com/", false},
      {"http://localhost:.attacker.example", false},
      {"https://api:example.com/v9/", false},
  };
  for (const auto& [address, loopback] : cases)
    EXPECT_EQ(is_loopback_endpoint_url(address), loopback) << address;
}

TEST(ProviderValidationTest, OllamaTagsOrderBySizeWithUnknownFirst) {
  auto names = parse_ollama_tags(
      R"({"models":[{"name":"four","size":4},{"name":"unknown"},{"size":1},{"name":"nine","size":9},{"name":"neg","size":-1}]})");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"unknown", "neg", "nine", "four"}));
  EXPECT_TRUE(parse_ollama_tags(R"({"other":1})")->empty());
  EXPECT_TRUE(parse_ollama_tags("[]")->empty());
}

// ----- provider configuration --------------------------------------------------------------

TEST(ProviderConfigTest, MergeIntoEmptySetsTheDefaultModel) {
  auto merged = merge_provider_into_config(json::Value::object(), SupportedProvider::Google,
                                           build_provider_config(SupportedProvider::Google, {}));
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["models"]["providers"]["google"]["apiKey"], "env:GOOGLE_API_KEY");
  EXPECT_EQ((*merged)["agents"]["defaults"]["model"]["primary"], "google/gemini-2.5-flash");
  EXPECT_EQ(
      merged->dump(),
      R"({"models":{"providers":{"google":{"apiKey":"env:GOOGLE_API_KEY","baseUrl":"https://generativelanguage.googleapis.com/v1beta","models":[{"id":"gemini-2.5-flash","name":"Gemini 2.5 Flash"}]}}},"agents":{"defaults":{"model":{"primary":"google/gemini-2.5-flash"}}}})");
}

TEST(ProviderConfigTest, MergeKeepsAnExistingModelAndReplacesNonObjects) {
  auto cfg = json::parse(R"({"models":"x","agents":{"defaults":{"model":"other/m"}},"z":1})");
  auto merged = merge_provider_into_config(*cfg, SupportedProvider::OpenAI,
                                           build_provider_config(SupportedProvider::OpenAI, {}));
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["agents"]["defaults"]["model"], "other/m");
  EXPECT_EQ((*merged)["models"].size(), 1u);
  EXPECT_EQ((*merged)["z"], 1);
  auto array = merge_provider_into_config(json::Value::array(), SupportedProvider::OpenAI, {});
  EXPECT_EQ(array.error().to_string(), "Config root is not a JSON object");
  EXPECT_EQ(array.error().kind(), AppError::Kind::Validation);
}

TEST(ProviderConfigTest, OllamaEntryHasNoKey) {
  auto e = build_provider_config(SupportedProvider::Ollama, "http://localhost:11434/");
  EXPECT_EQ(
      e.dump(),
      R"({"baseUrl":"http://localhost:11434/v1","models":[{"id":"llama3.2-1b","name":"Llama 3.2 1B"}]})");
  EXPECT_EQ(build_provider_config(SupportedProvider::Ollama, {})["baseUrl"],
            "http://localhost:11434/v1");
}

TEST(ProviderConfigTest, WriteIsAtomicOwnerOnlyAndReadable) {
  testing::TempDir dir;
  const auto folder = dir.path() / "h" / ".openclaw";
  auto cfg = json::parse(R"({"b":1,"a":[true]})");
  ASSERT_TRUE(atomic_config_write(folder, *cfg));
  EXPECT_EQ(*base::files::read_file(folder / "openclaw.json"),
            "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}");
  struct stat st {};
  ::stat((folder / "openclaw.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  EXPECT_EQ(read_openclaw_config(folder).value(), *cfg);
  EXPECT_EQ(read_openclaw_config(dir.path() / "none").value(), json::Value::object());
}

TEST(ProviderConfigTest, AnUnparseableFileIsAnErrorNotAnEmptyConfig) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "openclaw.json") << "{\"keep\": ";
  auto r = read_openclaw_config(dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to parse config "))
      << r.error().to_string();
  std::filesystem::remove(dir.path() / "openclaw.json");
  std::filesystem::create_directory(dir.path() / "openclaw.json");
  EXPECT_FALSE(read_openclaw_config(dir.path()));
}

}  // namespace
}  // namespace taluvo::core
