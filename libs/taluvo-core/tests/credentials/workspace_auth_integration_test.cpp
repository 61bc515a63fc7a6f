/*
 * Covers the two halves of Workspace sign-in: loading a credential from the secret store, and
 * trading its refresh token for an access token over HTTP. The store is an in-memory one and the
 * token endpoint is a loopback server, so requests can be counted and their bodies inspected. The
 * request count is how the tests tell a cached token from a refreshed one. Error texts are
 * compared literally, and the logs are searched for secrets.
 */
#include <gtest/gtest.h>

#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/workspace_auth.hpp"
#include "test_support.hpp"

namespace taluvo::core {
namespace {

using platform::MemorySecretStore;
using platform::SecretStoreError;
using platform::SecretStoreErrorKind;
using testing::FakeHttpServer;
using testing::http_response;

// The `&` must arrive percent-encoded in the form body, and parts of the secret and the refresh
// token are what the log search looks for.
const WorkspaceCredential kCred{"cid", "s3cret&x", "refresh-tok"};

// An absent item and one without refresh_token give the same error, so a damaged entry looks to
// the caller like no credentials at all. An unknown extra key does no harm.
TEST(WorkspaceKeyringStoreTest, MissingOrCorruptItemsCountAsMissing) {
  auto mem = std::make_shared<MemorySecretStore>();
  EXPECT_EQ(WorkspaceKeyringStore::load("me@x", mem).error().to_string(),
            "Missing Workspace credentials for account: me@x");
  ASSERT_TRUE(
      mem->set("taluvo-workspace-auth", "me@x", R"({"client_id":"a","client_secret":"b"})"));
  EXPECT_EQ(WorkspaceKeyringStore::load("me@x", mem).error().to_string(),
            "Missing Workspace credentials for account: me@x");
  ASSERT_TRUE(mem->set("taluvo-workspace-auth", "me@x",
                       R"({"client_id":"a","client_secret":"b","refresh_token":"c","extra":1})"));
  auto ok = WorkspaceKeyringStore::load("me@x", mem);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->refresh_token, "c");
  // A store that fails is kept apart from a missing item, and its detail `dbus` does not appear in
  // the text.
  mem->fail(MemorySecretStore::Op::Get, SecretStoreError{SecretStoreErrorKind::Read, "dbus"});
  EXPECT_EQ(WorkspaceKeyringStore::load("me@x", mem).error().to_string(),
            "Keyring operation failed");
  EXPECT_EQ(WorkspaceTokenProvider::new_from_store("nobody", mem).error().kind(),
            WorkspaceAuthError::Kind::MissingCredentials);
}

// Declaration order matters: the server's handler reads `reply`, and the provider needs the
// server's URL. The handler captures `this` and looks at `reply` on each request, so a test
// changes the answer by assigning to it before the next call.
class WorkspaceTokenTest : public ::testing::Test {
 protected:
  std::string reply = http_response(200, "OK", R"({"access_token":"at-1","expires_in":3600})");
  FakeHttpServer server{[this](const testing::FakeRequest&) { return reply; }};
  std::shared_ptr<WorkspaceTokenProvider> provider =
      WorkspaceTokenProvider::with_token_url("me@x", kCred, server.url() + "/token");
};

TEST_F(WorkspaceTokenTest, RefreshSendsTheFormAndCachesTheToken) {
  auto t = testing::run_sync(provider->get_token());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(*t, std::optional<std::string>("at-1"));
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/token");
  // The whole body is compared, field order included. `s3cret&x` becomes `s3cret%26x`; a bare `&`
  // would start a new form field.
  EXPECT_EQ(
      req.body,
      "grant_type=refresh_token&client_id=cid&client_secret=s3cret%26x&refresh_token=refresh-tok");
  bool form = false;
  // HTTP header names ignore case, so both usual spellings are accepted.
  for (const auto& [k, v] : req.headers)
    if (k == "content-type" || k == "Content-Type") form = v == "application/x-www-form-urlencoded";
  EXPECT_TRUE(form);
  // Cached: no second request.
  EXPECT_EQ(*testing::run_sync(provider->get_token()), std::optional<std::string>("at-1"));
  EXPECT_EQ(server.requests().size(), 1u);
  // Cleared: the next call refreshes.
  ASSERT_TRUE(testing::run_sync(provider->clear_token()));
  ASSERT_TRUE(testing::run_sync(provider->get_token()));
  EXPECT_EQ(server.requests().size(), 2u);
}

// A lifetime of 20 s lies below the 30 s margin, so the token is handed out but counts as expired
// for the next call: two calls, two requests.
TEST_F(WorkspaceTokenTest, ShortLivedTokensAreNeverReused) {
  reply = http_response(200, "OK", R"({"access_token":"at-short","expires_in":20})");
  ASSERT_TRUE(testing::run_sync(provider->get_token()));
  ASSERT_TRUE(testing::run_sync(provider->get_token()));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(WorkspaceTokenTest, ATokenIsReusedUntilThirtySecondsBeforeItExpires) {
  auto clock = std::make_shared<taluvo::base::time::ManualClock>();
  // Set before the first call, so that the expiry is reckoned from the manual clock.
  provider->set_clock(clock);
  ASSERT_TRUE(testing::run_sync(provider->get_token()));  // expires_in 3600
  // 3600 - 3569 leaves 31 s, just outside the margin, so the cached token is used. One second more
  // leaves exactly 30 s, which already forces a refresh.
  clock->advance(std::chrono::seconds(3569));
  ASSERT_TRUE(testing::run_sync(provider->get_token()));
  EXPECT_EQ(server.requests().size(), 1u);
  clock->advance(std::chrono::seconds(1));  // 30 s left: inside the margin
  ASSERT_TRUE(testing::run_sync(provider->get_token()));
  EXPECT_EQ(server.requests().size(), 2u);
}

// One provider serves all cases, so a failed refresh must leave no token behind that would satisfy
// the next call. The `invalid_grant` in the first body does not appear in the text, and a 200
// reply without expires_in is as invalid as one that is not JSON.
TEST_F(WorkspaceTokenTest, FailuresCarryFixedTextsWithoutSecrets) {
  struct Case {
    std::string reply;
    std::string text;
  };
  const Case cases[] = {
      {http_response(400, "Bad Request", R"({"error":"invalid_grant"})"),
       "OAuth token refresh rejected: status 400 Bad Request"},
      {http_response(401, "Unauthorized", ""),
       "OAuth token refresh rejected: status 401 Unauthorized"},
      {http_response(200, "OK", R"({"access_token":"x"})"), "Invalid token response payload"},
      {http_response(200, "OK", "not json"), "Invalid token response payload"},
  };
  base::log::testing::Capture logs;
  for (const auto& c : cases) {
    reply = c.reply;
    auto r = testing::run_sync(provider->get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CloudTokenError::Kind::Runtime);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // Looks at all captured records rather than at one log target.
  for (const auto& rec : logs.records()) {
    EXPECT_EQ(rec.line.find("s3cret"), std::string::npos) << rec.line;
    EXPECT_EQ(rec.line.find("refresh-tok"), std::string::npos) << rec.line;
  }
}

// The inner scope destroys the server but keeps its URL, so the provider connects to a port where
// that server no longer listens. The error text is fixed and does not show the address.
TEST(WorkspaceTokenTransportTest, TransportFailureIsARequestError) {
  std::string url;
  {
    FakeHttpServer gone([](const testing::FakeRequest&) { return std::string(); });
    url = gone.url();
  }
  auto provider = WorkspaceTokenProvider::with_token_url("me@x", kCred, url + "/token");
  auto r = testing::run_sync(provider->get_token());
  EXPECT_EQ(r.error().to_string(), "Token refresh request failed");
}

// A wrapped keychain error keeps its own prefix, while a join error shows its message bare.
TEST(CloudTokenErrorTest, KeychainKindShowsTheKeychainText) {
  EXPECT_EQ(CloudTokenError(KeychainError::read("gone")).to_string(), "keychain read failed: gone");
  EXPECT_EQ(CloudTokenError::join("task lost").to_string(), "task lost");
}

}  // namespace
}  // namespace taluvo::core
