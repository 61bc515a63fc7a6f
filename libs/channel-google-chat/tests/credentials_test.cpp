/*
 * Checks the way from a stored service-account credential to a sender that can post to Chat. A
 * factory reads the secret for its space, builds a token provider and mints a check token before
 * it hands out a sender, so each broken step shows up as an error naming the binding. Loopback
 * HTTP servers play the token endpoint and the Chat API, and a manual clock drives both the mint
 * timeout and token expiry. The credential's token address points at the fake server, so that
 * server must exist before the credential is stored.
 */
#include "taluvo/channel_google_chat/credentials.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "service_account_key.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::channel_google_chat {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::http_response;
using testing_keys::TestKey;

// Built on first use and shared by the tests, so the credential JSON and the later signature check
// use the same key.
const TestKey& key() {
  static TestKey k;
  return k;
}

TEST(ConnectorCredentialTest, ReadsTheItemUnderTheSpace) {
  platform::MemorySecretStore store;
  // The item is filed under a fixed service name and an account made of a prefix plus the space
  // name. Changing either would make stored credentials unfindable.
  ASSERT_TRUE(store.set("taluvo-os", "connector:google-chat:spaces/A", "{}"));
  EXPECT_EQ(credentials::get(store, "spaces/A").value(), "{}");
  // A space without an item is a successful read with no value, not an error.
  EXPECT_EQ(credentials::get(store, "spaces/B").value(), std::nullopt);

  struct Case {
    platform::SecretStoreErrorKind kind;
    std::string text;
  };
  // The same detail gets a different prefix by kind, so opening the store and reading from it can
  // be told apart.
  Case cases[] = {{platform::SecretStoreErrorKind::Open, "keychain error: no bus"},
                  {platform::SecretStoreErrorKind::Read, "keychain read failed: no bus"}};
  for (const auto& c : cases) {
    store.fail(platform::MemorySecretStore::Op::Get, {c.kind, "no bus"});
    auto r = credentials::get(store, "spaces/A");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

class SenderFactoryTest : public ::testing::Test {
 protected:
  // The default address serves tests that fail before a sender exists. Those that send pass the
  // URL of a fake server.
  GoogleChatSenderFactory factory(std::string chat_url = "http://127.0.0.1:9/v1") {
    GoogleChatSenderOptions o;
    o.sender.base_url = std::move(chat_url);
    o.sender.clock = clock;
    return GoogleChatSenderFactory("spaces/A", secrets, o);
  }
  void store(std::string text) {
    ASSERT_TRUE(secrets->set("taluvo-os", "connector:google-chat:spaces/A", text));
  }

  testing::StartedRuntime rt;
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
};

TEST_F(SenderFactoryTest, CredentialProblemsNameTheBinding) {
  // One factory serves all four attempts. It reads the store on each `create`, so a credential
  // stored later is picked up without a new factory.
  auto f = factory();
  auto missing = testing::run(rt, f.create());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no credential stored for binding 'spaces/A'");

  secrets->fail(platform::MemorySecretStore::Op::Get,
                {platform::SecretStoreErrorKind::Read, "locked"});
  auto unreadable = testing::run(rt, f.create());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(
      unreadable.error(),
      "could not read stored credential for binding 'spaces/A': keychain read failed: locked");

  store("not json");
  auto bad = testing::run(rt, f.create());
  ASSERT_FALSE(bad);
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(bad.error().starts_with(
      "could not build a Chat token provider for binding 'spaces/A': could not build a Chat "
      "token provider: service-account credential is not valid JSON: "))
      << bad.error();

  // Valid JSON with both fields present gets past parsing and fails at the key itself.
  store(R"({"client_email":"bot@x","private_key":"garbage"})");
  auto no_key = testing::run(rt, f.create());
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(),
            "could not build a Chat token provider for binding 'spaces/A': could not build a Chat "
            "token provider: the service account's private key could not be read");
}

TEST_F(SenderFactoryTest, ATokenEndpointThatNeverAnswersFailsTheMintCheck) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The handler holds the request open until `release` is set, so the mint can end by timeout
  // alone.
  FakeHttpServer tokens([&](const FakeRequest&) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
    return http_response(500, "Error", "{}");
  });
  store(key().json(tokens.url() + "/token"));
  auto f = factory();
  auto p =
      std::make_shared<std::promise<std::expected<std::shared_ptr<OutboundSender>, std::string>>>();
  auto result = p->get_future();
  // The factory and promise are parameters, not captures: a coroutine copies its parameters into
  // its frame, while captures stay in the lambda object.
  auto body = [](GoogleChatSenderFactory* fac, decltype(p) out) -> base::Awaitable<void> {
    out->set_value(co_await fac->create());
  };
  // The abandoned mint outlives this test: it runs on the binary's shared runtime.
  boost::asio::co_spawn(testing::shared_runtime().context(), body(&f, p), boost::asio::detached);
  // Both conditions must hold before time moves. If the clock advanced before the timeout was
  // waiting on it, the 30 seconds would be counted from the later time and `result.get()` would
  // block.
  ASSERT_TRUE(
      testing::eventually([&] { return tokens.requests().size() == 1 && clock->sleepers() == 1; }));
  clock->advance(30s);
  auto r = result.get();
  {
    // The flag changes under the mutex, so the handler cannot miss it between testing the flag and
    // going to sleep. This comes before the assertion below, since a failed ASSERT leaves the test
    // and the handler uses its local variables.
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "could not build a Chat token provider for binding 'spaces/A': could not build a Chat "
            "token provider: token mint did not complete within 30s");
}

TEST_F(SenderFactoryTest, TheSenderPostsWithASignedServiceAccountToken) {
  FakeHttpServer tokens([&](const FakeRequest&) {
    return http_response(200, "OK",
                         R"({"access_token":"tok-1","expires_in":3600,"token_type":"Bearer"})");
  });
  FakeHttpServer chat([](const FakeRequest&) {
    return http_response(200, "OK", R"({"name":"spaces/A/messages/1"})");
  });
  store(key().json(tokens.url() + "/token"));
  auto f = factory(chat.url() + "/v1");
  auto sender = testing::run(rt, f.create());
  ASSERT_TRUE(sender) << sender.error();
  EXPECT_EQ(testing::run(rt, (*sender)->send("spaces/A", "hi", std::nullopt)).value(),
            "spaces/A/messages/1");
  EXPECT_TRUE(testing::run(rt, (*sender)->delete_message("spaces/A/messages/1")));

  auto token_requests = tokens.requests();
  // The check token is reused by the sender until it nears expiry.
  ASSERT_EQ(token_requests.size(), 1u);
  const auto& body = token_requests[0].body;
  EXPECT_EQ(testing_keys::form_value(body, "grant_type"),
            "urn:ietf:params:oauth:grant-type:jwt-bearer");
  // The claims come back as an object only if the assertion's signature verifies, so the checks
  // below also cover signing.
  auto claims = key().verified_claims(testing_keys::form_value(body, "assertion"));
  ASSERT_TRUE(claims.is_object()) << "assertion does not verify";
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/chat.bot");
  EXPECT_EQ(claims["iss"], "bot@example.iam.gserviceaccount.com");
  // The audience is the token address from the credential, not a fixed one.
  EXPECT_EQ(claims["aud"], tokens.url() + "/token");
  for (const auto& r : chat.requests()) {
    bool bearer = false;
    for (const auto& [k, v] : r.headers) bearer |= (k == "Authorization" && v == "Bearer tok-1");
    EXPECT_TRUE(bearer);
  }

  // Close to expiry a new token is minted.
  clock->advance(3590s);
  // The token lasts 3600 seconds and 3590 have passed. With ten seconds left it is no longer
  // reused, so this delete raises the mint count from one to two.
  EXPECT_TRUE(testing::run(rt, (*sender)->delete_message("spaces/A/messages/1")));
  EXPECT_EQ(tokens.requests().size(), 2u);
}

TEST_F(SenderFactoryTest, ATokenEndpointRefusalIsReported) {
  FakeHttpServer tokens([&](const FakeRequest&) {
    // The error quotes the HTTP status and the `error_description`, not the `error` code.
    return http_response(400, "Bad Request",
                         R"({"error":"invalid_grant","error_description":"Invalid JWT"})");
  });
  store(key().json(tokens.url() + "/token"));
  auto r = testing::run(rt, factory().create());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "could not build a Chat token provider for binding 'spaces/A': could not build a Chat "
            "token provider: token endpoint answered HTTP 400: Invalid JWT");
}

}  // namespace
}  // namespace taluvo::channel_google_chat
