// Fetching the routing table over loopback: the status mapping and the request it sends.
#include <gtest/gtest.h>

#include "taluvo/app_proxy/cloud_routing_table.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"

namespace {

namespace ap = taluvo::app_proxy;
using taluvo::testing::FakeHttpServer;
using taluvo::testing::http_response;

// Runs one fetch per case and folds the result into one string: "ok " plus the default model on
// success, the user message on failure. A 404 counts as rejected, while 503 and 302 count as
// failed.
TEST(RoutingTableFetch, MapsStatusesAndSendsTheBearerToModels) {
  struct Case {
    int status;
    std::string reason;
    std::string body;
    std::string outcome;
  };
  const std::string list = R"({"object":"list","data":[{"id":"p/m","default":true}]})";
  const Case cases[] = {
      {200, "OK", list, "ok p/m"},
      {401, "Unauthorized", "{}", "taluvo cloud session invalid; reauthenticate"},
      {404, "Not Found", "", "taluvo cloud routing table fetch rejected: 404"},
      {503, "Service Unavailable", "", "taluvo cloud routing table fetch failed: 503"},
      {302, "Found", "", "taluvo cloud routing table fetch failed: 302"},
      {200, "OK", "not json", "taluvo cloud routing table malformed: body parse: "},
  };
  for (const auto& c : cases) {
    // A fresh server per case keeps the request log to this one fetch, so the count of one below
    // also shows that no status, 503 and 302 included, leads to a second request.
    FakeHttpServer server([&](const taluvo::testing::FakeRequest&) {
      return http_response(c.status, c.reason, c.body);
    });
    // Trailing slashes of the base make no difference.
    auto op = ap::fetch_routing_table(server.url() + "//", "tok", "s", "host", std::nullopt);
    auto got = taluvo::testing::run(std::move(op));
    std::string text = got ? "ok " + got->default_id : got.error().user_message();
    // A prefix match, because the malformed case ends in the JSON parser's own wording, which the
    // test leaves open.
    EXPECT_TRUE(text.starts_with(c.outcome)) << text;
    auto requests = server.requests();
    // ASSERT rather than EXPECT: indexing an empty list on the next line would be undefined.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/models");
    bool bearer = false;
    for (const auto& [n, v] : requests[0].headers)
      bearer |= n == "authorization" && v == "Bearer tok";
    EXPECT_TRUE(bearer);
  }
}

TEST(RoutingTableFetch, NobodyListeningIsUnreachable) {
  // Nothing is expected to listen on loopback port 1, so the connect itself fails and there is no
  // HTTP status to map.
  auto op = ap::fetch_routing_table("http://127.0.0.1:1", "t", "s", "host", std::nullopt);
  auto got = taluvo::testing::run(std::move(op));
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().user_message().starts_with("taluvo cloud routing table unreachable: connect: "))
      << got.error().user_message();
}

}  // namespace
