#include <gtest/gtest.h>

#include "taluvo/core/credentials/provider_validation.hpp"
#include "test_support.hpp"

namespace taluvo::core {
namespace {

using testing::FakeHttpServer;
using testing::http_response;

TEST(ProviderValidationIntegrationTest, OllamaListingAgainstALoopbackPeer) {
  std::string body = R"({"models":[{"name":"big","size":90},{"name":"gemma4:2b","size":10}]})";
  int status = 200;
  FakeHttpServer server([&](const testing::FakeRequest& r) {
    if (r.path != "/api/tags") return http_response(404, "Not Found", "");
    return http_response(status, status == 200 ? "OK" : "Service Unavailable", body);
  });
  net::RemoteClient client;
  auto names = testing::run_sync(list_ollama_models(client, server.url() + "//"));
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(*names, (std::vector<std::string>{"big", "gemma4:2b"}));
  EXPECT_EQ(testing::run_sync(default_ollama_model(client, server.url())), "gemma4:2b");

  status = 503;
  auto failed = testing::run_sync(list_ollama_models(client, server.url()));
  EXPECT_EQ(failed.error().to_string(),
            "Provider unreachable: Ollama returned HTTP 503 Service Unavailable");
  EXPECT_EQ(testing::run_sync(default_ollama_model(client, server.url())), std::nullopt);

  status = 200;
  body = "{";
  auto bad = testing::run_sync(list_ollama_models(client, server.url()));
  EXPECT_TRUE(
      bad.error().to_string().starts_with("Provider unreachable: Ollama returned invalid JSON: "));
}

TEST(ProviderValidationIntegrationTest, UnreachableOllama) {
  std::string url;
  {
    FakeHttpServer gone([](const testing::FakeRequest&) { return std::string(); });
    url = gone.url();
  }
  net::RemoteClient client;
  auto r = testing::run_sync(list_ollama_models(client, url));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Provider unreachable: Ollama not reachable: "));
}

}  // namespace
}  // namespace taluvo::core
