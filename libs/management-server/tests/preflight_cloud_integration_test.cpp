// The preflight and the cloud session routes against loopback fakes of oMLX and the cloud.

#include <gtest/gtest.h>

#include "taluvo/base/json.hpp"
#include "taluvo/management_server/routes_status.hpp"
#include "taluvo/testing/fake_model_servers.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;

// Checks which model routes the server reports as ready, and how it stores, shows, validates and
// drops a cloud login. Two scripted local servers play oMLX and the cloud and record the requests
// they get, so a test can tell a cached answer from a fresh one by counting them. The login lives
// in an in-memory store shared between the test and the server state, which lets a test plant a
// token and see whether the server removed it.
class MemorySession : public CloudSessionStore {
 public:
  std::optional<std::string> token, do_name;
  // Makes only the name fail to store while the token still succeeds, which is how a half-stored
  // login is provoked.
  bool fail_do_name = false;
  std::expected<std::optional<std::string>, std::string> get_token() override { return token; }
  std::expected<std::optional<std::string>, std::string> get_do_name() override { return do_name; }
  std::expected<void, std::string> store_token(std::string_view t) override {
    token = std::string(t);
    return {};
  }
  std::expected<void, std::string> store_do_name(std::string_view d) override {
    if (fail_do_name) return std::unexpected(std::string("keychain store failed: locked"));
    do_name = std::string(d);
    return {};
  }
  std::expected<void, std::string> clear_token() override {
    token.reset();
    return {};
  }
  std::expected<void, std::string> clear_do_name() override {
    do_name.reset();
    return {};
  }
};

class PreflightTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-preflight"};
  fakes::FakeServer omlx{rt};
  fakes::FakeServer cloud{rt};
  std::shared_ptr<MemorySession> session = std::make_shared<MemorySession>();
  ManagementState state;

  // Scripts both servers before starting them, then points a fresh state at their addresses. An
  // empty `models` means oMLX answers but has no model, and `cloud_status` is the status the cloud
  // answers with.
  void start(bool cloud_enabled, std::vector<std::string> models, int cloud_status) {
    fakes::script_omlx(omlx, std::move(models));
    fakes::script_cloud(cloud, cloud_status);
    omlx.start();
    cloud.start();
    state = make_state(dir.path(), {.cloud_enabled = cloud_enabled});
    // The trailing slash is deliberate input: the request must still go to "/v1/models" without a
    // doubled slash, which the caching test checks.
    state.omlx_base_url = omlx.url() + "/";
    state.remote.cloud_api = cloud.url();
    state.cloud_session = session;
  }
  // Calls the cached lookup directly, without HTTP, so the request counts on the two servers
  // reflect the cache alone.
  core::PreflightResponse preflight() {
    return taluvo::testing::run(rt, [&] { return cached_preflight(state); });
  }
  std::string words(const core::PreflightResponse& p) { return base::json::write(p); }
  net::Response send(Method m, std::string target, std::string body = {}) {
    // The handler is built anew for each request, so a change a test makes to `state` between two
    // calls takes effect on the next one.
    return handle(rt, management_handler(state),
                  request(m, target, {bearer(), json_type()}, std::move(body)));
  }
};

TEST_F(PreflightTest, NothingAvailableIsNotCached) {
  start(false, {"other"}, 200);
  // Nothing is expected to listen on this port, so oMLX counts as absent and the advice is
  // "InstallOmlx"; a running oMLX without the model gives "InstallOmlxModel" instead.
  state.omlx_base_url = "http://127.0.0.1:1";
  EXPECT_EQ(
      words(preflight()),
      R"({"ready":false,"available_routes":[],"preferred_route":null,"actionable_paths":["InstallOmlx"]})");
  preflight();
  EXPECT_TRUE(cloud.seen().empty()) << "cloud off: no request";
}

TEST_F(PreflightTest, OmlxReadyIsCachedUntilInvalidated) {
  start(true, {"taluvo"}, 200);
  EXPECT_EQ(
      words(preflight()),
      R"({"ready":true,"available_routes":["Omlx"],"preferred_route":"Omlx","actionable_paths":["CloudLogin"]})");
  // Answered from the cache, so oMLX has still seen one request; only the invalidation below leads
  // to a second.
  preflight();
  EXPECT_EQ(omlx.seen().size(), 1u);
  invalidate_preflight_cache(state);
  preflight();
  EXPECT_EQ(omlx.seen().size(), 2u);
  EXPECT_EQ(omlx.seen()[0].target, "/v1/models");
}

TEST_F(PreflightTest, RejectedCloudTokenIsCleared) {
  // A 401 from the cloud is a definite rejection: the stored token is removed and the user is
  // advised to log in again.
  start(true, {}, 401);
  session->token = "stale";
  auto p = preflight();
  EXPECT_EQ(
      words(p),
      R"({"ready":false,"available_routes":[],"preferred_route":null,"actionable_paths":["InstallOmlxModel","CloudLogin"]})");
  EXPECT_FALSE(session->token);
  EXPECT_EQ(*cloud.seen()[0].headers.get("authorization"), "Bearer stale");
}

TEST_F(PreflightTest, AnAssumedCloudIsListedButNotCached) {
  // A 503 neither confirms nor rejects the token, so the cloud is still offered as the preferred
  // route. The result is not cached, and two preflights therefore make two cloud requests.
  start(true, {}, 503);
  session->token = "t";
  auto p = preflight();
  EXPECT_EQ(p.preferred_route, core::SiloRoutingMode::TaluvoCloud);
  preflight();
  EXPECT_EQ(cloud.seen().size(), 2u) << "a cloud never confirmed is asked again";
}

TEST_F(PreflightTest, PreflightRouteAddsOmlxState) {
  start(false, {"taluvo"}, 200);
  auto r = send(Method::get, "/api/silo/preflight");
  auto v = *base::json::parse(r.body);
  EXPECT_EQ(v["omlx_available"], true);
  // The address is reported exactly as configured, including its trailing slash.
  EXPECT_EQ(v["omlx_url"], state.omlx_base_url);
}

TEST_F(PreflightTest, CloudSessionStoreShowDeleteAndGate) {
  start(true, {}, 200);
  // An empty store shows as nulls. The reply spells the name "doName", while the request body
  // takes "do_name".
  EXPECT_EQ(send(Method::get, "/api/auth/cloud-session").body, R"({"token":null,"doName":null})");
  session->fail_do_name = true;
  // The token itself can be stored here and only the name fails, so the route must end with
  // neither kept and pass the store's message on as the body.
  auto failed = send(Method::post, "/api/auth/cloud-session", R"({"token":"t1","do_name":"d"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "keychain store failed: locked");
  EXPECT_FALSE(session->token) << "no token left behind";
  session->fail_do_name = false;
  // Both fields are required; a body without the name is refused with 422.
  EXPECT_EQ(send(Method::post, "/api/auth/cloud-session", R"({"token":"t1"})").status, 422);
  EXPECT_EQ(send(Method::post, "/api/auth/cloud-session", R"({"token":"t1","do_name":"d"})").status,
            200);
  EXPECT_EQ(send(Method::get, "/api/auth/cloud-session").body, R"({"token":"t1","doName":"d"})");
  EXPECT_EQ(send(Method::delete_, "/api/auth/cloud-session").status, 200);
  EXPECT_FALSE(session->token);

  // With the cloud switched off the route answers as if it did not exist, and nothing is stored.
  state.cloud_enabled = false;
  auto gated = send(Method::post, "/api/auth/cloud-session", R"({"token":"t2","do_name":"d"})");
  EXPECT_EQ(gated.status, 404);
  EXPECT_EQ(gated.body, "");
  EXPECT_FALSE(session->token);
}

TEST(CloudValidateTest, StatusesAnswerAsTheSessionDeserves) {
  struct Case {
    int cloud;
    int answer;
    bool kept;
  };
  // 401 and 403 both mean the token is no good, so it is dropped and the caller gets 401. A 500
  // says nothing about the token, so it is kept and the caller gets 502.
  for (const auto& c : std::vector<Case>{
           {200, 200, true}, {401, 401, false}, {403, 401, false}, {500, 502, true}}) {
    SCOPED_TRACE(c.cloud);
    // Runtime, directory and servers are new for every case, so no token or recorded request
    // carries over.
    taluvo::testing::StartedRuntime rt;
    taluvo::testing::TempDir dir{"mgmt-validate"};
    fakes::FakeServer cloud{rt};
    fakes::script_cloud(cloud, c.cloud);
    cloud.start();
    auto state = make_state(dir.path(), {.cloud_enabled = true});
    auto session = std::make_shared<MemorySession>();
    session->token = "t";
    state.cloud_session = session;
    state.remote.cloud_api = cloud.url();
    auto r = handle(rt, management_handler(state),
                    request(Method::get, "/api/auth/cloud-session/validate", {bearer()}));
    EXPECT_EQ(r.status, c.answer);
    if (c.answer == 200) {
      EXPECT_EQ(r.body, R"({"valid":true})");
    }
    EXPECT_EQ(session->token.has_value(), c.kept);
  }
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-validate"};
  auto state = make_state(dir.path(), {.cloud_enabled = true});
  // No token is stored and the cloud address leads nowhere, so the 404 must come from the missing
  // login and not from a cloud answer.
  state.cloud_session = std::make_shared<MemorySession>();
  state.remote.cloud_api = "http://127.0.0.1:1";
  EXPECT_EQ(handle(rt, management_handler(state),
                   request(Method::get, "/api/auth/cloud-session/validate", {bearer()}))
                .status,
            404);
}

}  // namespace
}  // namespace taluvo::management_server::testing
