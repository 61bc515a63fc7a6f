// The preflight and the cloud session routes.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "routes.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/routes_status.hpp"
#include "taluvo/net/json_body.hpp"

namespace taluvo::management_server {
namespace {
struct CloudSessionRequest {
  std::string token;
  std::string do_name;
};
}  // namespace
}  // namespace taluvo::management_server

namespace taluvo::base::json {
// Ties the JSON keys to the members when net::read_json parses the post body. The request key is
// do_name while cloud_session_get answers with doName, so a reply cannot be posted back unchanged.
template <>
struct Record<management_server::CloudSessionRequest> {
  using R = management_server::CloudSessionRequest;
  static constexpr std::string_view expecting = "struct CloudSessionRequest";
  static constexpr auto fields =
      std::tuple{field("token", &R::token), field("do_name", &R::do_name)};
};
}  // namespace taluvo::base::json

namespace taluvo::management_server {

namespace json = base::json;
using core::ActionablePath;
using core::SiloRoutingMode;

namespace {

constexpr std::string_view kTarget = "management_server::management_server::routes_status";

// Outcome of the local probe. cached_preflight turns ready into a route and the other two into
// different advice: model_missing means a server answered but did not list the model, unreachable
// means no usable answer came at all.
enum class Omlx { ready, model_missing, unreachable };

// Removes every trailing slash, so a base ending in "//" still joins with "/v1/models" through a
// single slash. An empty or all-slash string comes back empty.
std::string trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Asks the local server for its model list, within 5 seconds and with a 4 MiB limit passed to the
// fetch. A transport error or non-2xx status is unreachable; a 2xx reply with an unexpected body
// is model_missing, because something did answer at that address.
base::Awaitable<Omlx> probe_omlx(ManagementState s) {
  net::HttpRequest req("GET", trim_slash(s.omlx_base_url) + "/v1/models");
  req.total_timeout = std::chrono::seconds(5);
  auto r = co_await s.http_client->fetch(std::move(req), 4 * 1024 * 1024);
  if (!r || r->head.status < 200 || r->head.status > 299) co_return Omlx::unreachable;
  auto body = json::parse(r->body);
  if (!body || !body->is_object()) co_return Omlx::model_missing;
  auto data = body->find("data");
  if (data == body->end() || !data->is_array()) co_return Omlx::model_missing;
  // The scan stops at the first malformed entry as well as at a match. Ids "a", "taluvo" give
  // ready, but a numeric id ahead of "taluvo" gives model_missing without looking further.
  for (const auto& m : *data) {
    if (!m.is_object()) co_return Omlx::model_missing;
    auto id = m.find("id");
    if (id == m.end() || !id->is_string()) co_return Omlx::model_missing;
    if (id->get<std::string>() == "taluvo") co_return Omlx::ready;
  }
  co_return Omlx::model_missing;
}

// Three combinations occur: neither flag set for no usable session, available alone for a 2xx
// answer, and both for an inconclusive one. The assumed flag affects caching, not the routes
// offered.
struct CloudProbe {
  bool available = false;
  bool assumed = false;  // not confirmed by the service (no answer, or an unexpected status)
};

// Runs a blocking keychain call through base::blocking and turns a std::exception into the outer
// error. The store calls return an expected themselves, so results are nested: the outer error
// means the task threw, the inner one that the keychain refused.
template <class F>
base::Awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_pool(F f) {
  try {
    co_return co_await base::blocking(std::move(f));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

// Decides whether the cloud route can be offered. A disabled cloud, a failed keychain read or an
// absent token ends the probe before any network request is made.
base::Awaitable<CloudProbe> probe_cloud(ManagementState s) {
  if (!s.cloud_enabled) co_return CloudProbe{};
  auto store = s.cloud_session;
  auto read = [store] { return store->get_token(); };
  auto token = co_await on_pool(read);
  if (!token) {
    base::log::error(kTarget, "preflight: keychain task panicked: {}", token.error());
    co_return CloudProbe{};
  }
  if (!*token) {
    base::log::warn(kTarget, "preflight: keychain read failed: {}", token->error());
    co_return CloudProbe{};
  }
  // Third layer of the result: the task ran and the read succeeded, but no token is stored. That
  // is the ordinary logged-out state, so nothing is logged.
  if (!**token) co_return CloudProbe{};
  net::RemoteRequest req("GET", s.remote.cloud_api + "/v1/models");
  req.headers.push_back({"Authorization", "Bearer " + ***token});
  req.total_timeout = std::chrono::seconds(5);
  auto r = co_await s.remote_client->request(std::move(req));
  if (!r) {
    base::log::info(kTarget,
                    "preflight: cloud probe failed ({}) — assuming available (network transient)",
                    r.error().to_string());
    co_return CloudProbe{true, true};
  }
  if (r->status >= 200 && r->status <= 299) co_return CloudProbe{true, false};
  // These two statuses reject the token itself, unlike a 500 or a timeout, so the token is dropped
  // and the route withheld. The outcome of the clear is ignored; the answer is unavailable either
  // way.
  if (r->status == 401 || r->status == 403) {
    base::log::warn(kTarget, "preflight: cloud token is stale ({}), clearing", r->status);
    auto clear = [store] { return store->clear_token(); };
    (void)co_await on_pool(clear);
    co_return CloudProbe{};
  }
  base::log::info(kTarget, "preflight: cloud probe returned {} — assuming available (transient)",
                  r->status);
  co_return CloudProbe{true, true};
}

// Reads the token for validation and separates two empty results: failure 500 means the read
// failed, failure 0 with nullopt means nobody is logged in. Both parameters are references, so the
// caller must await this directly while they are alive.
base::Awaitable<std::optional<std::string>> stored_token(ManagementState& s, int& failure) {
  auto store = s.cloud_session;
  auto read = [store] { return store->get_token(); };
  auto token = co_await on_pool(read);
  if (!token || !*token) {
    failure = 500;
    co_return std::nullopt;
  }
  failure = 0;
  co_return **token;
}

}  // namespace

// Needed once a new token is stored; otherwise a kept answer that still advises CloudLogin could
// be served for the rest of its 30 seconds.
void invalidate_preflight_cache(const ManagementState& s) {
  std::lock_guard lock(s.preflight_cache->mutex);
  s.preflight_cache->value.reset();
}

// Serves the shared slot while it is fresh, otherwise runs both probes and builds a new answer.
// The mutex is never held across a co_await, so callers arriving during a probe start their own
// instead of blocking a thread.
base::Awaitable<core::PreflightResponse> cached_preflight(ManagementState s) {
  {
    std::lock_guard lock(s.preflight_cache->mutex);
    auto& slot = s.preflight_cache->value;
    // An answer 29 seconds old is served, one exactly 30 seconds old is not. The steady clock
    // keeps changes of the wall clock from stretching or cutting that span.
    if (slot && s.clock->steady_now() - slot->first < std::chrono::seconds(30))
      co_return slot->second;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  auto omlx_probe = probe_omlx(s);
  auto cloud_probe = probe_cloud(s);
  // The probes run together, so their 5-second request limits overlap instead of adding up to 10.
  auto [omlx, cloud] = co_await (std::move(omlx_probe) && std::move(cloud_probe));
  core::PreflightResponse out;
  switch (omlx) {
    case Omlx::ready:
      out.available_routes.push_back(SiloRoutingMode::Omlx);
      break;
    case Omlx::model_missing:
      out.actionable_paths.push_back(ActionablePath::InstallOmlxModel);
      break;
    case Omlx::unreachable:
      out.actionable_paths.push_back(ActionablePath::InstallOmlx);
      break;
  }
  if (cloud.available) {
    out.available_routes.push_back(SiloRoutingMode::TaluvoCloud);
  } else if (s.cloud_enabled) {
    out.actionable_paths.push_back(ActionablePath::CloudLogin);
  }
  out.ready = !out.available_routes.empty();
  if (omlx == Omlx::ready)
    out.preferred_route = SiloRoutingMode::Omlx;
  else if (cloud.available)
    out.preferred_route = SiloRoutingMode::TaluvoCloud;
  // A cloud route only assumed to work is not kept: the next call asks again.
  bool cacheable = out.ready && !(cloud.assumed && omlx != Omlx::ready);
  // Omlx ready with an assumed cloud is kept, since the preferred route is confirmed. Omlx
  // unreachable with an assumed cloud is not, and neither is an answer with no route, so a fresh
  // install or login shows at the next call.
  if (cacheable) {
    std::lock_guard lock(s.preflight_cache->mutex);
    s.preflight_cache->value.emplace(s.clock->steady_now(), out);
  }
  co_return out;
}

namespace routes {

H preflight(ManagementState s, net::Request&) {
  auto p = co_await cached_preflight(s);
  core::PreflightStatusResponse r;
  // Must be computed before p is moved into the response below.
  r.omlx_available = std::find(p.available_routes.begin(), p.available_routes.end(),
                               SiloRoutingMode::Omlx) != p.available_routes.end();
  r.preflight = std::move(p);
  r.omlx_url = s.omlx_base_url;
  co_return json_response(200, r);
}

H cloud_session_get(ManagementState s, net::Request&) {
  auto store = s.cloud_session;
  // Both reads share one pool task. A failed token read makes the whole request a 500, whereas a
  // failed name read is reported as a null doName.
  auto read = [store] {
    auto token = store->get_token();
    std::optional<std::string> do_name;
    if (token)
      if (auto d = store->get_do_name(); d) do_name = *d;
    return std::pair(token, do_name);
  };
  auto r = co_await on_pool(read);
  if (!r || !r->first) co_return net::Response::empty(500);
  json::Value out = json::Value::object();
  out["token"] = *r->first ? json::Value(**r->first) : json::Value(nullptr);
  out["doName"] = r->second ? json::Value(*r->second) : json::Value(nullptr);
  co_return net::Response::json(200, json::write_value(out));
}

H cloud_session_post(ManagementState s, net::Request& req) {
  auto body = co_await net::read_json<CloudSessionRequest>(req);
  if (!body) co_return std::move(body.error());
  auto store = s.cloud_session;
  auto token = body->token;
  auto do_name = body->do_name;
  // Keeps the pair together: if the name cannot be stored, the token just written is cleared again
  // and the name's error is returned, not that of the clear.
  auto write = [store, token, do_name]() -> std::expected<void, std::string> {
    if (auto t = store->store_token(token); !t) return t;
    if (auto d = store->store_do_name(do_name); !d) {
      (void)store->clear_token();
      return d;
    }
    return {};
  };
  auto r = co_await on_pool(write);
  if (!r) co_return net::Response::text(500, "task join error: " + r.error());
  if (!*r) co_return net::Response::text(500, r->error());
  // Follows the successful write, so a probe started from here on reads the new token. Failing to
  // resume silos afterwards is logged but still answers 200, because the session itself was saved.
  invalidate_preflight_cache(s);
  if (auto orch = s.orchestrator()) {
    auto resumed = co_await orch->resume_paused_silos();
    if (!resumed)
      base::log::error(kTarget, "failed to resume paused silos after token store: {}",
                       resumed.error().to_string());
  }
  co_return net::Response::empty(200);
}

H cloud_session_delete(ManagementState s, net::Request&) {
  auto store = s.cloud_session;
  // Stops at the first failure. If the token goes but the name does not, the reply is 500 and a
  // later cloud_session_get shows a null token beside the old name.
  auto clear = [store]() -> std::expected<void, std::string> {
    if (auto t = store->clear_token(); !t) return t;
    return store->clear_do_name();
  };
  auto r = co_await on_pool(clear);
  if (!r) co_return net::Response::text(500, "task join error: " + r.error());
  if (!*r) co_return net::Response::text(500, r->error());
  co_return net::Response::empty(200);
}

// Checks the stored token against the cloud directly, without the preflight slot. 404 means no
// token, 401 a refused one, 502 no answer or an unexpected status, and 500 a failed keychain read.
H cloud_session_validate(ManagementState s, net::Request&) {
  int failure = 0;
  auto token = co_await stored_token(s, failure);
  if (failure) co_return net::Response::empty(500);
  if (!token) co_return net::Response::empty(404);
  net::RemoteRequest rq("GET", s.remote.cloud_api + "/v1/models");
  rq.headers.push_back({"Authorization", "Bearer " + *token});
  rq.total_timeout = std::chrono::seconds(10);
  auto r = co_await s.remote_client->request(std::move(rq));
  if (!r) co_return net::Response::empty(502);
  if (r->status == 401 || r->status == 403) {
    // A refused session is as gone for a 403 as for a 401: clear it and pause what needs it.
    base::log::warn(kTarget, "cloud session token expired — clearing from storage");
    auto store = s.cloud_session;
    auto clear = [store] {
      (void)store->clear_token();
      (void)store->clear_do_name();
      // A value is returned because on_pool wraps the callable's result; the caller discards it.
      return true;
    };
    (void)co_await on_pool(clear);
    if (auto orch = s.orchestrator()) {
      auto paused = co_await orch->pause_cloud_routed_silos();
      if (!paused)
        base::log::error(kTarget, "failed to pause cloud-routed silos on 401: {}",
                         paused.error().to_string());
    }
    co_return net::Response::empty(401);
  }
  if (r->status < 200 || r->status > 299) co_return net::Response::empty(502);
  co_return net::Response::json(200, R"({"valid":true})");
}

}  // namespace routes
}  // namespace taluvo::management_server
