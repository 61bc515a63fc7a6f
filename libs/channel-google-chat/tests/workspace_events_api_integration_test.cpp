/*
 * Drives the Workspace Events client against a loopback HTTP server and checks both directions:
 * how replies become subscriptions or errors, and which paths, headers and bodies are sent. A test
 * sets up a handler with canned replies, calls the client through run, and looks at the result or
 * at the requests the server recorded. Many expectations compare whole strings, so the wording of
 * errors and the order of JSON keys are part of what is fixed here.
 */
#include <gtest/gtest.h>

#include "taluvo/base/text.hpp"
#include "taluvo/channel_google_chat/workspace_events/events_api.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"

namespace ws = taluvo::channel_google_chat::workspace_events;
using taluvo::testing::FakeHttpServer;
using taluvo::testing::FakeRequest;
using taluvo::testing::http_response;

namespace {

std::shared_ptr<ws::WorkspaceEventsApiClient> client(const std::string& url) {
  return *ws::WorkspaceEventsApiClient::with_base_url(url, "tok-1");
}

// Ignores case, as HTTP header names require, and returns the first match. A missing header gives
// an empty string, which then fails the comparison in the test.
std::string header(const FakeRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (taluvo::base::text::ascii_iequals(k, name)) return v;
  return {};
}

TEST(WorkspaceEventsApi, ConvertsSubscriptionsAndTheirMissingParts) {
  FakeHttpServer server([](const FakeRequest&) {
    // The first entry is complete and has a field, extra, that must be ignored. The second has
    // only its name, target and expiry, to show what the absent parts turn into.
    return http_response(200, "OK", R"({"subscriptions":[
      {"name":"subscriptions/a","targetResource":"//chat/spaces/-","eventTypes":["e1"],
       "notificationEndpoint":{"pubsubTopic":"projects/p/topics/t"},
       "payloadOptions":{"includeResource":true},"expireTime":"2025-06-01T12:00:00+02:00",
       "state":"ACTIVE","etag":"E","extra":1},
      {"name":"subscriptions/b","targetResource":"//chat/spaces/-",
       "expireTime":"2025-06-01T10:00:00Z"}]})");
  });
  auto page = taluvo::testing::run(client(server.url())->list_subscriptions("//chat/spaces/-", {}));
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_FALSE(page->next_page_token);
  ASSERT_EQ(page->subscriptions.size(), 2u);
  const auto& a = page->subscriptions[0];
  // 12:00 at offset +02:00 is 10:00 UTC, so the comparison fails if the offset is dropped.
  const auto ten_utc = taluvo::base::time::parse_rfc3339("2025-06-01T10:00:00Z").value();
  EXPECT_EQ(a.expire_time, ten_utc);
  EXPECT_EQ(a.pubsub_topic, "projects/p/topics/t");
  EXPECT_TRUE(a.include_resource);
  EXPECT_EQ(a.state, "ACTIVE");
  EXPECT_EQ(a.etag, "E");
  const auto& b = page->subscriptions[1];
  // Absent parts do not look alike: the topic stays unset, while the state becomes an empty string
  // and the resource flag false.
  EXPECT_FALSE(b.pubsub_topic);
  EXPECT_FALSE(b.include_resource);
  EXPECT_EQ(b.state, "");
  EXPECT_TRUE(b.event_types.empty());

  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  // Decoded, the filter reads target_resource="//chat/spaces/-", with the quotes as part of it. No
  // pageToken parameter appears, because none was passed.
  EXPECT_EQ(req.path, "/v1/subscriptions?filter=target_resource%3D%22%2F%2Fchat%2Fspaces%2F-%22");
  EXPECT_EQ(header(req, "Authorization"), "Bearer tok-1");
}

TEST(WorkspaceEventsApi, EmptyListAndPageTokens) {
  FakeHttpServer server([](const FakeRequest& r) {
    // The space in the token "n 1" is sent as '+'. The server gives its last page only for that
    // form, so a token lost or encoded otherwise would bring "n 1" back a second time and fail the
    // final check.
    if (r.path.find("pageToken=n+1") != std::string::npos) return http_response(200, "OK", "{}");
    return http_response(200, "OK", R"({"nextPageToken":"n 1"})");
  });
  auto c = client(server.url());
  auto first = taluvo::testing::run(c->list_subscriptions("t", {}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->next_page_token, "n 1");
  auto second = taluvo::testing::run(c->list_subscriptions("t", std::string("n 1")));
  ASSERT_TRUE(second);
  // A reply of "{}" counts as an empty last page, not as an error.
  EXPECT_TRUE(second->subscriptions.empty());
  EXPECT_FALSE(second->next_page_token);
}

TEST(WorkspaceEventsApi, FailuresCarryTheOperationStatusAndBody) {
  // The method selects the failure: GET is refused with 404, while POST and PATCH get a 200 whose
  // subscription cannot be used.
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.method == "GET") return http_response(404, "Not Found", "no such subscription");
    if (r.method == "POST")
      return http_response(200, "OK", R"({"name":"subscriptions/x","targetResource":"t"})");
    return http_response(200, "OK", R"({"name":"subscriptions/x","targetResource":"t",
                                        "expireTime":"yesterday"})");
  });
  auto c = client(server.url());
  auto got = taluvo::testing::run(c->get_subscription("subscriptions/x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "failed to get subscription 'subscriptions/x': Some(404) - no such subscription");

  // The fields are target, event types, topic, resource flag and ttl, in the order in which
  // create_body writes them.
  auto created = taluvo::testing::run(c->create_subscription({"t", {"e"}, "topic", false, {}}));
  ASSERT_FALSE(created);
  // A 200 is still a failure if the reply has no expiry. The error keeps the status and gives the
  // conversion problem in place of the reply's body.
  EXPECT_EQ(created.error().to_string(),
            "failed to create subscription: Some(200) - subscription subscriptions/x response has "
            "no expireTime");

  auto patched = taluvo::testing::run(c->patch_subscription("subscriptions/x", {}));
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().kind, ws::WorkspaceEventsApiError::Kind::Patch);
  EXPECT_EQ(patched.error().to_string(),
            "failed to patch subscription 'subscriptions/x': Some(200) - subscription "
            "subscriptions/x response has unparsable expireTime \"yesterday\": input contains "
            "invalid characters");
}

TEST(WorkspaceEventsApi, NetworkFailureHasNoStatus) {
  std::string url;
  {
    // The server is destroyed at the end of this block, which leaves url pointing at an address it
    // no longer serves.
    FakeHttpServer gone([](const FakeRequest&) { return std::string(); });
    url = gone.url();
  }
  auto created =
      taluvo::testing::run(client(url)->create_subscription({"t", {"e"}, "tp", false, {}}));
  ASSERT_FALSE(created);
  // Without an HTTP reply there is no status, shown as None in the text, and body holds the reason
  // instead.
  EXPECT_EQ(created.error().status, std::nullopt);
  EXPECT_TRUE(created.error().to_string().starts_with("failed to create subscription: None - "));
  EXPECT_FALSE(created.error().body.empty());
}

TEST(WorkspaceEventsApi, RequestBodies) {
  FakeHttpServer server([](const FakeRequest&) {
    // One reply suits both operations, since it has the name, target and readable expiry that the
    // client needs to report success.
    return http_response(200, "OK", R"({"name":"subscriptions/x","targetResource":"t",
                                        "expireTime":"2030-01-01T00:00:00Z"})");
  });
  auto c = client(server.url());
  ASSERT_TRUE(taluvo::testing::run(c->patch_subscription("subscriptions/x", {})));
  ASSERT_TRUE(taluvo::testing::run(c->patch_subscription("subscriptions/x", {"604800s"})));
  ASSERT_TRUE(taluvo::testing::run(c->create_subscription(
      {"//chat/spaces/-", {"e1", "e2"}, "projects/p/topics/t", false, "60s"})));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].path, "/v1/subscriptions/x?updateMask=ttl");
  // A patch without a ttl still names ttl in its update mask but sends an empty object.
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[1].body, R"({"ttl":"604800s"})");
  EXPECT_EQ(header(reqs[1], "Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].path, "/v1/subscriptions");
  // Compared as text, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(reqs[2].body, R"({"targetResource":"//chat/spaces/-","eventTypes":["e1","e2"],)"
                          R"("notificationEndpoint":{"pubsubTopic":"projects/p/topics/t"},)"
                          R"("payloadOptions":{"includeResource":false},"ttl":"60s"})");
  // An empty list of event types is written as [], whereas an empty ttl is left out altogether.
  EXPECT_EQ(ws::create_body({"t", {}, "tp", true, {}}),
            R"({"targetResource":"t","eventTypes":[],"notificationEndpoint":{"pubsubTopic":"tp"},)"
            R"("payloadOptions":{"includeResource":true}})");
}

}  // namespace
