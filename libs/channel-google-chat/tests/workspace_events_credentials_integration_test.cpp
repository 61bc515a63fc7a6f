/*
 * Checks how a token provider picks its credential source and how it gets a token from that
 * source. from_config looks at inline JSON, then a configured file, then the environment, and
 * reports a bad explicit source at once; token() then talks to the endpoint named in the
 * credential, here a fake server. Tests replace the environment lookup, and the retry test also
 * replaces the clock, so neither the machine's own credentials nor real waiting plays a part.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>

#include "service_account_key.hpp"
#include "taluvo/channel_google_chat/workspace_events/pubsub_credentials.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace ws = taluvo::channel_google_chat::workspace_events;
using taluvo::testing::FakeHttpServer;
using taluvo::testing::FakeRequest;
using taluvo::testing::TempDir;

namespace {

// Replaces the environment lookup with a fixed map. The lambda keeps its own copy, because it
// outlives this call. A name that is not in the map gives nullopt, which differs from a variable
// set to an empty string.
ws::ResolveOptions with_env(std::map<std::string, std::string> env) {
  ws::ResolveOptions o;
  o.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return o;
}

// token_uri is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string user_json(const std::string& token_uri) {
  return R"({"type":"authorized_user","client_id":"cid","client_secret":"cs","refresh_token":"rt",)"
         R"("token_uri":")" +
         token_uri + R"("})";
}

TEST(PubsubCredentials, ResolutionErrorsNameTheirSource) {
  // In each config the first field is inline JSON and the second a file path. error is only a
  // prefix, since a JSON parser adds its own text after it.
  struct Case {
    ws::PubsubCredentialConfig config;
    std::string error;
  };
  // The "{nope" row also has a path: broken inline JSON is reported and the file is not tried
  // instead. A missing type is reported as the unsupported type ''.
  const std::vector<Case> cases{
      {{R"({"type":"external_account"})", {}},
       "inline credentials: unsupported credential type 'external_account'"},
      {{R"({"client_email":"x"})", {}}, "inline credentials: unsupported credential type ''"},
      {{"{nope", "/also/ignored"}, "inline credentials: not valid JSON: "},
      {{{}, "/no/such/key.json"},
       "could not read credentials file /no/such/key.json: No such file or directory (os error 2)"},
      {{R"({"type":"authorized_user","client_id":"c"})", {}},
       "inline credentials: missing field `client_secret`"},
  };
  for (const auto& c : cases) {
    auto r = ws::ResolvedTokenProvider::from_config(c.config, with_env({}));
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST(PubsubCredentials, NoSourceAtAllAsksForTheVariableAtTokenTime) {
  TempDir home("ws-home");
  // The second environment has a blank variable and a home directory without a gcloud file. Both
  // count as no source, just like an empty environment.
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {}, {{"GOOGLE_APPLICATION_CREDENTIALS", ""}, {"HOME", home.path().string()}}}) {
    auto r = ws::ResolvedTokenProvider::from_config({}, with_env(env));
    // Having no source is not an error yet: the provider is built, says that its source is not
    // explicit, and fails only when a token is asked for.
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE((*r)->explicit_source());
    auto token = taluvo::testing::run((*r)->token());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().to_string(),
              "failed to resolve GCP credentials: no GCP credential found: set "
              "GOOGLE_APPLICATION_CREDENTIALS");
  }
}

TEST(PubsubCredentials, RefreshTokenCredentialsFromEachSource) {
  FakeHttpServer token_endpoint([](const FakeRequest&) {
    return taluvo::testing::http_response(
        200, "OK", R"({"access_token":"ya29.fresh","expires_in":3600,"token_type":"Bearer"})");
  });
  TempDir dir("ws-cred");
  const auto file = dir.path() / "adc.json";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // copied below.
  std::ofstream(file) << user_json(token_endpoint.url() + "/token");
  // dir also plays the home directory in the last case, so the copy has to lie at this path below
  // it.
  const auto gcloud = dir.path() / ".config" / "gcloud";
  std::filesystem::create_directories(gcloud);
  std::filesystem::copy_file(file, gcloud / "application_default_credentials.json");

  struct Case {
    std::string name;
    ws::PubsubCredentialConfig config;
    std::map<std::string, std::string> env;
  };
  // The paths named "/missing" do not exist, so the first case would fail if the inline credential
  // did not win over both the file and the variable.
  const std::vector<Case> cases{
      {"inline beats file and variable",
       {user_json(token_endpoint.url() + "/token"), "/missing"},
       {{"GOOGLE_APPLICATION_CREDENTIALS", "/missing"}}},
      {"configured file", {{}, file}, {}},
      {"variable", {}, {{"GOOGLE_APPLICATION_CREDENTIALS", file.string()}}},
      {"gcloud file", {}, {{"HOME", dir.path().string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ws::ResolvedTokenProvider::from_config(c.config, with_env(c.env));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)->explicit_source());
    auto token = taluvo::testing::run((*r)->token());
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(*token, "ya29.fresh");
  }
  // The first recorded request belongs to the inline case; the later cases send theirs to the same
  // server.
  const auto req = token_endpoint.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_NE(req.body.find("grant_type=refresh_token"), std::string::npos);
}

TEST(PubsubCredentials, ServiceAccountKeyMintsForThePubsubScope) {
  taluvo::channel_google_chat::testing_keys::TestKey key;
  FakeHttpServer token_endpoint([](const FakeRequest&) {
    return taluvo::testing::http_response(
        200, "OK", R"({"access_token":"ya29.sa","expires_in":3600,"token_type":"Bearer"})");
  });
  auto r = ws::ResolvedTokenProvider::from_config({key.json(token_endpoint.url() + "/token"), {}},
                                                  with_env({}));
  ASSERT_TRUE(r) << r.error();
  auto token = taluvo::testing::run((*r)->token());
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(*token, "ya29.sa");
  // The token request is a form whose assertion field holds the JWT signed with the key.
  const auto body = token_endpoint.requests().at(0).body;
  auto claims =
      key.verified_claims(taluvo::channel_google_chat::testing_keys::form_value(body, "assertion"));
  // verified_claims gives null for a missing or wrongly signed assertion, so this check stops the
  // test before the scope is read.
  ASSERT_TRUE(claims.is_object());
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/pubsub");
}

TEST(PubsubCredentials, RefusedRefreshIsACredentialsError) {
  FakeHttpServer token_endpoint([](const FakeRequest&) {
    return taluvo::testing::http_response(400, "Bad Request", R"({"error":"invalid_grant"})");
  });
  // Resolving succeeds because the credential is well formed. The refusal shows only once token()
  // contacts the endpoint.
  auto r = ws::ResolvedTokenProvider::from_config({user_json(token_endpoint.url() + "/token"), {}},
                                                  with_env({}));
  ASSERT_TRUE(r);
  auto token = taluvo::testing::run((*r)->token());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, ws::PubsubPullError::Kind::Credentials);
  EXPECT_TRUE(token.error().to_string().starts_with("failed to resolve GCP credentials: "));
}

TEST(PubsubCredentials, PassingTokenEndpointFailuresAreRetriedOnTheClockBeforeTheyAreReported) {
  using std::chrono::seconds;
  taluvo::channel_google_chat::testing_keys::TestKey key;
  // One row gives the statuses that the endpoint answers with and the outcome: whether a token
  // comes, how many requests were made, and the pauses between them.
  struct Case {
    std::string name;
    bool service_account;
    std::vector<int> statuses;  // one per request, the last repeated
    bool minted;
    std::size_t requests;
    std::vector<seconds> pauses;
  };
  // The rows with 429, 500, 502 and 503 are tried again after 1, 2 and 4 seconds, so an endpoint
  // that keeps failing sees 4 requests. The rows with 400 and 401 end after the first.
  const std::vector<Case> cases{
      {"key, one 503", true, {503, 200}, true, 2, {seconds(1)}},
      {"key, 429 three times",
       true,
       {429, 429, 429, 200},
       true,
       4,
       {seconds(1), seconds(2), seconds(4)}},
      {"key, refused", true, {400}, false, 1, {}},
      {"key, failing on", true, {500}, false, 4, {seconds(1), seconds(2), seconds(4)}},
      {"refresh token, one 502", false, {502, 200}, true, 2, {seconds(1)}},
      {"refresh token, refused", false, {401}, false, 1, {}},
  };
  taluvo::testing::StartedRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> served = 0;
    FakeHttpServer token_endpoint([&](const FakeRequest&) {
      // served++ yields the index of this request, capped at the last status: {503, 200} answers
      // 503 and then 200, and {500} answers 500 each time.
      const int status = c.statuses.at(std::min(served++, c.statuses.size() - 1));
      if (status == 200)
        return taluvo::testing::http_response(
            200, "OK", R"({"access_token":"ya29.late","expires_in":3600,"token_type":"Bearer"})");
      return taluvo::testing::http_response(status, "Failed", "{}");
    });
    const auto uri = token_endpoint.url() + "/token";
    auto clock = std::make_shared<taluvo::base::time::ManualClock>();
    auto options = with_env({});
    options.clock = clock;
    auto r = ws::ResolvedTokenProvider::from_config(
        {c.service_account ? key.json(uri) : user_json(uri), {}}, options);
    ASSERT_TRUE(r) << r.error();

    // token() does not return while it sleeps on the manual clock, so it runs on another thread
    // and this one moves the clock.
    auto asking =
        std::async(std::launch::async, [&] { return taluvo::testing::run(rt, (*r)->token()); });
    std::vector<seconds> pauses;
    // The 2 ms wait is real time and only paces the polling; the pauses themselves pass on the
    // manual clock.
    while (asking.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      auto next = clock->next_deadline();
      // Nothing sleeps while a request is under way, and then there is no pause to measure.
      if (!next || clock->sleepers() == 0) continue;
      // The pause is the distance from the clock's present time to the next deadline. Advancing by
      // exactly that much wakes the sleeper without eating into the pause after it, so {1, 2, 4}
      // can be compared exactly.
      pauses.push_back(std::chrono::duration_cast<seconds>(*next - clock->steady_now()));
      clock->advance(*next - clock->steady_now());
    }
    auto token = asking.get();
    EXPECT_EQ(token.has_value(), c.minted);
    if (token) {
      EXPECT_EQ(*token, "ya29.late");
    } else {
      EXPECT_EQ(token.error().kind, ws::PubsubPullError::Kind::Credentials);
    }
    // get() has returned by now, so no further request from this provider can change the count.
    EXPECT_EQ(served.load(), c.requests);
    EXPECT_EQ(pauses, c.pauses);
  }
}

}  // namespace
