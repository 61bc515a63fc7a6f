/*
 * Checks the routing table's rules without a network: which payloads become a table, and what
 * telemetry and user text a result produces. Payloads go through validation as parsed JSON, and
 * the outcome is compared as one string. Telemetry goes into an in-memory channel that the test
 * drains afterwards, so both the order of events and their exact JSON details are fixed here.
 */
#include "taluvo/app_proxy/cloud_routing_table.hpp"

#include <gtest/gtest.h>

#include "taluvo/base/thread_channel.hpp"

namespace {

namespace ap = taluvo::app_proxy;
using Json = nlohmann::ordered_json;
using K = ap::FetchError::Kind;

TEST(RoutingTable, ValidatesThePayload) {
  struct Case {
    std::string payload;
    std::string outcome;  // the user text, or "ok <default> <count>"
  };
  // An id needs text on both sides of its first slash: "/x" and "a/" fail, while "a/b/c" passes
  // and fails later for want of a default. In the last case two entries claim the default; that is
  // no error, a/b is reported, and the unknown "extra" field is ignored.
  std::vector<Case> cases{
      {R"({"object":"list","data":[]})", "taluvo cloud advertised no models"},
      {R"({"object":"model","data":[]})",
       "taluvo cloud routing table malformed: expected object='list'"},
      {R"({"object":"list"})",
       "taluvo cloud routing table malformed: data field missing or not an array"},
      {R"({"object":"list","data":[{"id":"nosl"}]})",
       "taluvo cloud routing table malformed: id 'nosl' missing provider prefix"},
      {R"({"object":"list","data":[{"id":"/x"}]})",
       "taluvo cloud routing table malformed: id '/x' missing provider prefix"},
      {R"({"object":"list","data":[{"id":"a/"}]})",
       "taluvo cloud routing table malformed: id 'a/' missing provider prefix"},
      {R"({"object":"list","data":[{"id":"a/b/c"}]})", "taluvo cloud advertised no default model"},
      {R"({"object":"list","data":[{"id":"a/b","created":-1}]})",
       "taluvo cloud routing table malformed: data entry parse error: invalid type for `created`, "
       "expected u64 at data[0]"},
      {R"({"object":"list","data":[{"id":"z/y","default":true},{"id":"a/b","default":true,"extra":1}]})",
       "ok a/b 2"},
  };
  for (const auto& c : cases) {
    auto got = ap::validate_payload(Json::parse(c.payload));
    std::string text = got ? "ok " + got->default_id + " " + std::to_string(got->models.size())
                           : got.error().user_message();
    EXPECT_EQ(text, c.outcome) << c.payload;
  }
}

TEST(RoutingTable, TelemetryNamesTheFailureAndReportsRevokedSessions) {
  // Capacity 8 leaves room for the three events, which are all queued before the first is read.
  auto [tx, rx] = taluvo::base::make_thread_channel<taluvo::core::TelemetryEvent>(8);
  std::optional<taluvo::core::TelemetryWriter> writer{taluvo::core::TelemetryWriter(std::move(tx))};
  // An unauthorized failure yields two events: the fetch error with its details, then the revoked
  // session without any, shown as "-" below.
  ap::emit_failure(writer, "s", "host", 7, ap::FetchError{K::Unauthorized, {}, 0});
  ap::emit_success(writer, "s", "host", 9, ap::RoutingTable{{{"a/b", {}, {}, {}, true}}, "a/b"});
  std::vector<std::string> seen;
  // Ends at the first empty read. std::get throws if an event is not a lifecycle event, which
  // fails the test.
  while (auto e = rx.try_recv()) {
    auto& l = std::get<taluvo::core::LifecycleEvent>(*e);
    seen.push_back(l.event_type + " " + l.detail_json.value_or("-"));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                R"(routing_table_fetch_err {"duration_ms":7,"error_variant":"unauthorized"})",
                "cloud_session_revoked -",
                R"(routing_table_fetch_ok {"duration_ms":9,"model_count":1,"default_id":"a/b"})"}));
  // For these two kinds the message is built from the status number, the third field.
  EXPECT_EQ((ap::FetchError{K::HttpRejected, {}, 404}).user_message(),
            "taluvo cloud routing table fetch rejected: 404");
  EXPECT_EQ((ap::FetchError{K::HttpFailed, {}, 503}).user_message(),
            "taluvo cloud routing table fetch failed: 503");
}

}  // namespace
