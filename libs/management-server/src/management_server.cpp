/*
 * Builds the management HTTP router, wraps it in a Host check and serves it on a loopback port.
 * Requests pass the Host check, then the outer router, which holds the sign-in, ticket and
 * WebSocket routes, nests the bearer-checked control-plane router at /api and leaves remaining
 * paths to the web UI. Handlers are plain functions bound to their own copy of ManagementState, so
 * changes are shared only through the pointers inside it. The same building code also yields the
 * route table with each route's authentication kind, so table and router come from one list of
 * calls. Serving builds the handler first, then binds, publishes the port and runs until the
 * server ends.
 */
#include "taluvo/management_server/management_server.hpp"

#include <filesystem>
#include <system_error>

#include "harness_routes.hpp"
#include "routes.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/token_manager.hpp"
#include "taluvo/core/records/control_plane_contract/ports.hpp"
#include "taluvo/management_server/auth.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/management_server/terminal_routes.hpp"
#include "taluvo/net/cors.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/net/static_files.hpp"

namespace taluvo::management_server {

namespace fs = std::filesystem;
using net::Method;
using net::MethodRouter;
using net::Request;
using net::Response;
using Auth = RouteInfo::Auth;

namespace {

// Log target that the bind and startup messages below are filed under.
constexpr std::string_view kListener = "management_server::management_server::listener";
// Goes into the JSON not-found answer for unknown paths under the /api router, whatever path was
// asked for.
constexpr std::string_view kApiHint =
    "see GET /api/approval/pending for the canonical approval-gate routes";
// Sent with status 200 when the dist directory is absent, so a browser shows build instructions
// instead of an error.
constexpr std::string_view kInlinePage =
    "<!DOCTYPE html><html><body><h1>Taluvo OS</h1><p>Management UI not built. Run "
    "<code>npm run build</code>.</p></body></html>";

// Puts the requested path behind /api as a suggestion: for "/status" the text ends in "(try
// /api/status)". The UI handlers use it only for methods other than GET and HEAD.
std::string ui_hint(std::string_view path) {
  return "no such route; control-plane routes are under /api (try /api" + std::string(path) + ")";
}

using Fn = base::Awaitable<Response> (*)(ManagementState, Request&);

// Adapts a route function to a net::Handler. The closure keeps one copy of the state and each call
// copies it again into fn's by-value parameter. The coroutine reads s and fn from the closure
// object, so the stored handler must outlive every request still running in it.
net::Handler bind(const ManagementState& s, Fn fn) {
  return [s, fn](Request& req) -> base::Awaitable<Response> { co_return co_await fn(s, req); };
}

// The flag is captured when the router is built, so a later change of the setting has no effect on
// a running server. While it is off, the wrapped routes answer an empty 404, without the JSON body
// other unknown paths get.
net::Layer cloud_gate(bool enabled) {
  return [enabled](Request& req, net::Next next) -> base::Awaitable<Response> {
    if (!enabled) co_return Response::empty(404);
    co_return co_await next(req);
  };
}

// Puts the shared runtime state into the request's extensions before passing it on, so the code
// further down the chain can find it there. The closure shares ownership, which keeps the state
// alive as long as the layer exists.
net::Layer runtime_extension(std::shared_ptr<SharedRuntimeState> rt) {
  return [rt](Request& req, net::Next next) -> base::Awaitable<Response> {
    req.extensions.insert(rt);
    co_return co_await next(req);
  };
}

// The UI handlers test this themselves because they sit on fallbacks and a nested service, not on
// a MethodRouter that picks by method.
bool get_or_head(const Request& req) {
  return req.method == Method::get || req.method == Method::head;
}

void set_ui_cache_headers(const Request& req, Response& r) {
  auto ct = r.headers.get("content-type");
  // A prefix test, so "text/html; charset=utf-8" matches as well.
  if (ct && ct->starts_with("text/html")) {
    r.headers.set("cache-control", "no-cache");
  } else if (req.nested_path.starts_with("/assets/") && r.status >= 200 && r.status < 300) {
    // 31536000 seconds is 365 days, and immutable tells browsers not to revalidate. That holds
    // only if a changed asset gets a new file name. Responses outside 200 to 299, such as a 404,
    // keep the headers they came with.
    r.headers.set("cache-control", "public, max-age=31536000, immutable");
  }
}

// Mounts the web UI in one of two shapes, chosen once by whether dist is a directory at this
// moment. A UI built later shows up only after the router is built again. These routes bypass
// Mounter, so they do not appear in the recorded route table.
void add_ui_routes(net::Router& router, const fs::path& dist) {
  std::error_code ec;
  // The error_code overload returns false for a missing or unreadable path instead of throwing, so
  // both cases lead to the inline page.
  bool built = fs::is_directory(dist, ec);
  // Registered in both shapes. Without a built UI, the redirect target /chat/ has no route of its
  // own and ends at the fallback with the inline page.
  router.route("/", MethodRouter().get([](Request&) -> base::Awaitable<Response> {
    co_return Response::redirect(303, "/chat/");
  }));
  if (!built) {
    // A GET or HEAD for a path that no route claims gets the inline page, while other methods get
    // a JSON not-found answer.
    router.fallback([](Request& req) -> base::Awaitable<Response> {
      if (!get_or_head(req)) co_return json_not_found(req.path, ui_hint(req.path));
      co_return Response::html(200, std::string(kInlinePage));
    });
    return;
  }
  // Only the chat files get the index.html fallback, which lets addresses handled inside the page
  // load directly. The root file handler below is made without it.
  net::StaticOptions spa;
  spa.spa_fallback = "index.html";
  auto chat_files = net::static_files(dist / "chat", spa);
  router.nest_service("/chat", [chat_files](Request& req) -> base::Awaitable<Response> {
    if (!get_or_head(req)) co_return json_not_found(req.path, ui_hint(req.path));
    Response r = co_await chat_files(req);
    set_ui_cache_headers(req, r);
    co_return r;
  });
  auto files = net::static_files(dist);
  // Serves the rest of dist as the static handler returns it; the cache headers above are applied
  // to the chat files only.
  router.fallback([files](Request& req) -> base::Awaitable<Response> {
    if (!get_or_head(req)) co_return json_not_found(req.path, ui_hint(req.path));
    co_return co_await files(req);
  });
}

}  // namespace

namespace {

using Methods = std::vector<std::pair<Method, net::Handler>>;

// Mounts routes and, when asked, records each method and full path with its authentication,
// so the list the checks run over is the router itself.
class Mounter {
 public:
  // A null record means mount only. The vector is not owned and must outlive the Mounter.
  explicit Mounter(std::vector<RouteInfo>* record) : record_(record) {}
  // Registers one path with its methods. The auth value is only written to the record and enforces
  // nothing: the check itself has to come from a layer, either the one passed here or one on the
  // router. The prefix is likewise only for the record, so "/api" with "/status" records
  // "/api/status" but routes "/status", and nesting supplies the rest.
  void add(net::Router& r, std::string_view prefix, const std::string& path, Auth auth,
           Methods methods, std::optional<std::size_t> limit = std::nullopt,
           std::optional<net::Layer> layer = std::nullopt) {
    MethodRouter m;
    for (auto& [method, handler] : methods) {
      // One entry per method, so a path with GET and DELETE is recorded twice.
      if (record_) record_->push_back({method, std::string(prefix) + path, auth});
      m.on(method, std::move(handler));
    }
    // The limit and the layer are set on the whole MethodRouter, so they cover each method of this
    // path alike.
    if (limit) m.body_limit(*limit);
    if (layer) m.layer(std::move(*layer));
    r.route(path, std::move(m));
  }

 private:
  std::vector<RouteInfo>* record_;
};

// Assembles the complete router, filling record if it is not null. The inner routers must be
// finished before they are merged or nested, because both steps move them away. The state
// parameter stays intact throughout; the handlers and layers take what they need from the
// reference s.
net::Router build_router(ManagementState state, std::vector<RouteInfo>* record) {
  const ManagementState& s = state;
  Mounter mount(record);
  constexpr std::string_view api_prefix = "/api";
  net::Router api;

  // Cloud routes get a router of their own so that the gate can be put on them alone before they
  // join the others. They are mounted, and recorded, even when cloud support is off, since the
  // gate decides per request.
  net::Router cloud;
  mount.add(cloud, api_prefix, "/compliance/diagnostics-sync", Auth::bearer_cloud,
            {{Method::get, bind(s, routes::diagnostics_get)},
             {Method::put, bind(s, routes::diagnostics_put)}});
  mount.add(cloud, api_prefix, "/auth/cloud-session", Auth::bearer_cloud,
            {{Method::get, bind(s, routes::cloud_session_get)},
             {Method::post, bind(s, routes::cloud_session_post)},
             {Method::delete_, bind(s, routes::cloud_session_delete)}});
  mount.add(cloud, api_prefix, "/auth/cloud-session/validate", Auth::bearer_cloud,
            {{Method::get, bind(s, routes::cloud_session_validate)}});
  cloud.route_layer(cloud_gate(s.cloud_enabled));
  api.merge(std::move(cloud));

  // One cache per built router, shared by all agent-memory requests through the captured pointer.
  // Creating it inside the handler would give every request an empty one.
  auto memory_cache = routes::make_agent_memory_cache();
  // Written out instead of using bind because agent_memory takes the cache as an extra argument,
  // which does not fit the Fn signature.
  net::Handler memory = [s, memory_cache](Request& req) -> base::Awaitable<Response> {
    co_return co_await routes::agent_memory(s, memory_cache, req);
  };
  mount.add(api, api_prefix, "/agent-memory", Auth::bearer, {{Method::get, memory}});

  // The layout document has its own bearer layer in addition to the one placed on the whole api
  // router further down.
  net::Router layout;
  mount.add(
      layout, api_prefix, "/layout-doc", Auth::bearer,
      {{Method::get, bind(s, routes::layout_get)}, {Method::put, bind(s, routes::layout_put)}});
  layout.route_layer(require_bearer(s));
  api.merge(std::move(layout));

  // Caps the request body at 262144 bytes, which is 256 KiB. It is the only route here that passes
  // its own limit.
  mount.add(api, api_prefix, "/silos/{name}/chat/turns", Auth::bearer,
            {{Method::post, bind(s, routes::chat_turn)}}, 262144);
  mount.add(api, api_prefix, "/silos/{name}/chat/turns/{turn_id}/cancel", Auth::bearer,
            {{Method::post, bind(s, routes::chat_cancel)}});
  mount.add(api, api_prefix, "/silos/{name}/chat/watch", Auth::bearer,
            {{Method::get, bind(s, routes::chat_watch)}});
  mount.add(api, api_prefix, "/status", Auth::bearer, {{Method::get, bind(s, routes::status)}});
  mount.add(api, api_prefix, "/channels/google-chat/pubsub-credential", Auth::bearer,
            {{Method::post, bind(s, routes::pubsub_credential)}});
  mount.add(api, api_prefix, "/workspace/set", Auth::bearer,
            {{Method::post, bind(s, routes::workspace_set)}});
  mount.add(api, api_prefix, "/silo/configure-provider", Auth::bearer,
            {{Method::post, bind(s, routes::configure_provider)}});
  mount.add(api, api_prefix, "/silo/create", Auth::bearer,
            {{Method::post, bind(s, routes::silo_create)}});
  mount.add(api, api_prefix, "/silos/{name}/creation/{creation_id}", Auth::bearer,
            {{Method::get, bind(s, routes::silo_creation_inspect)}});
  mount.add(api, api_prefix, "/silo/start", Auth::bearer,
            {{Method::post, bind(s, routes::silo_start)}});
  mount.add(api, api_prefix, "/silo/stop", Auth::bearer,
            {{Method::post, bind(s, routes::silo_stop)}});
  mount.add(api, api_prefix, "/silo/config", Auth::bearer,
            {{Method::post, bind(s, routes::silo_config)}});
  mount.add(api, api_prefix, "/silo/delete", Auth::bearer,
            {{Method::post, bind(s, routes::silo_delete)}});
  mount.add(api, api_prefix, "/silo/trash", Auth::bearer,
            {{Method::get, bind(s, routes::trash_list)},
             {Method::delete_, bind(s, routes::trash_empty)}});
  // Runs the same handler as DELETE on /silo/trash above, so a change to trash_empty affects both
  // routes.
  mount.add(api, api_prefix, "/silo/trash/empty", Auth::bearer,
            {{Method::post, bind(s, routes::trash_empty)}});
  mount.add(api, api_prefix, "/silo/trash/{id}/restore", Auth::bearer,
            {{Method::post, bind(s, routes::trash_restore)}});
  mount.add(api, api_prefix, "/silos/{name}/rename", Auth::bearer,
            {{Method::post, bind(s, routes::silo_rename)}});
  mount.add(api, api_prefix, "/silos/{name}/sessions", Auth::bearer,
            {{Method::get, bind(s, routes::silo_sessions)}});
  mount.add(api, api_prefix, "/silos/{name}/sessions/{id}", Auth::bearer,
            {{Method::get, bind(s, routes::silo_session_transcript)}});
  mount.add(api, api_prefix, "/silos/{name}/chat/threads/{thread}/session", Auth::bearer,
            {{Method::get, bind(s, routes::silo_thread_session)}});
  mount.add(api, api_prefix, "/silos/{name}/llm-endpoint", Auth::bearer,
            {{Method::get, bind(s, routes::llm_endpoint_get)},
             {Method::put, bind(s, routes::llm_endpoint_put)},
             {Method::delete_, bind(s, routes::llm_endpoint_delete)}});
  // The setting without a silo name has no DELETE, unlike the per-silo one below.
  mount.add(api, api_prefix, "/gateway-setting", Auth::bearer,
            {{Method::get, bind(s, routes::gateway_tenant_get)},
             {Method::put, bind(s, routes::gateway_tenant_put)}});
  mount.add(api, api_prefix, "/silos/{name}/gateway-setting", Auth::bearer,
            {{Method::get, bind(s, routes::gateway_silo_get)},
             {Method::put, bind(s, routes::gateway_silo_put)},
             {Method::delete_, bind(s, routes::gateway_silo_delete)}});
  // The sandbox posture carries a second bearer check of its own.
  mount.add(
      api, api_prefix, "/silos/{name}/sandbox-settings", Auth::bearer,
      {{Method::get, bind(s, routes::sandbox_get)}, {Method::put, bind(s, routes::sandbox_put)}},
      std::nullopt, require_bearer(s));
  mount.add(api, api_prefix, "/silos/{name}/agent-settings", Auth::bearer,
            {{Method::get, bind(s, routes::agent_settings_get)},
             {Method::put, bind(s, routes::agent_settings_put)}});
  mount.add(api, api_prefix, "/agents/catalogue", Auth::bearer,
            {{Method::get, bind(s, routes::agents_catalogue)}});
  mount.add(api, api_prefix, "/silos/{name}/mcp-servers", Auth::bearer,
            {{Method::get, bind(s, routes::mcp_silo_list)}});
  mount.add(api, api_prefix, "/silos/{name}/mcp-servers/{server}", Auth::bearer,
            {{Method::put, bind(s, routes::mcp_silo_put)},
             {Method::delete_, bind(s, routes::mcp_silo_delete)}});
  mount.add(api, api_prefix, "/profiles/{profile}/mcp-servers", Auth::bearer,
            {{Method::get, bind(s, routes::mcp_profile_list)}});
  mount.add(api, api_prefix, "/profiles/{profile}/mcp-servers/{server}", Auth::bearer,
            {{Method::put, bind(s, routes::mcp_profile_put)},
             {Method::delete_, bind(s, routes::mcp_profile_delete)}});
  mount.add(api, api_prefix, "/mcp/clients", Auth::bearer,
            {{Method::get, bind(s, routes::mcp_clients_list)}});
  mount.add(api, api_prefix, "/mcp/clients/{client}/preview", Auth::bearer,
            {{Method::post, bind(s, routes::mcp_client_preview)}});
  mount.add(api, api_prefix, "/mcp/clients/{client}/apply", Auth::bearer,
            {{Method::post, bind(s, routes::mcp_client_apply)}});
  mount.add(api, api_prefix, "/mcp/outside-sessions", Auth::bearer,
            {{Method::get, bind(s, routes::outside_sessions_list)},
             {Method::post, bind(s, routes::outside_session_connect)}});
  mount.add(api, api_prefix, "/mcp/outside-sessions/{name}", Auth::bearer,
            {{Method::delete_, bind(s, routes::outside_session_delete)}});
  mount.add(api, api_prefix, "/silos/{name}/logs", Auth::bearer,
            {{Method::get, bind(s, routes::silo_logs)}});
  mount.add(api, api_prefix, "/silos/{name}/prompt", Auth::bearer,
            {{Method::post, bind(s, routes::silo_prompt)}});
  mount.add(api, api_prefix, "/harness-agents", Auth::bearer,
            {{Method::get, bind(s, routes::harness_agents_list)},
             {Method::post, bind(s, routes::harness_agents_create)}});
  // The literal path wins over {name}: its DELETE and PATCH act on the agent named "events".
  mount.add(api, api_prefix, "/harness-agents/events", Auth::bearer,
            {{Method::get, bind(s, routes::harness_agents_events)},
             {Method::delete_, bind(s, routes::harness_events_agent_delete)},
             {Method::patch, bind(s, routes::harness_events_agent_repoint)}});
  mount.add(api, api_prefix, "/harness-agents/{name}", Auth::bearer,
            {{Method::delete_, bind(s, routes::harness_agent_delete)},
             {Method::patch, bind(s, routes::harness_agent_repoint)}});
  mount.add(api, api_prefix, "/harness-agents/{name}/open", Auth::bearer,
            {{Method::post, bind(s, routes::harness_agent_open)}});
  mount.add(api, api_prefix, "/harness-agents/{name}/rename", Auth::bearer,
            {{Method::post, bind(s, routes::harness_agent_rename)}});
  mount.add(api, api_prefix, "/harness-detection", Auth::bearer,
            {{Method::get, bind(s, routes::harness_detection)}});
  mount.add(api, api_prefix, "/harness-install/{harness}", Auth::bearer,
            {{Method::post, bind(s, routes::harness_install_start)},
             {Method::get, bind(s, routes::harness_install_status)},
             {Method::delete_, bind(s, routes::harness_install_stop)}});
  mount.add(api, api_prefix, "/silo/preflight", Auth::bearer,
            {{Method::get, bind(s, routes::preflight)}});
  mount.add(api, api_prefix, "/compliance", Auth::bearer,
            {{Method::get, bind(s, routes::compliance_get)},
             {Method::put, bind(s, routes::compliance_put)}});
  mount.add(api, api_prefix, "/compliance/erasure/{actor_id}", Auth::bearer,
            {{Method::delete_, bind(s, routes::erasure)}});
  mount.add(api, api_prefix, "/telemetry/export", Auth::bearer,
            {{Method::post, bind(s, routes::telemetry_export)}});
  mount.add(api, api_prefix, "/approval/pending", Auth::bearer,
            {{Method::get, bind(s, routes::approval_pending)}});
  mount.add(api, api_prefix, "/approval/{id}/approve", Auth::bearer,
            {{Method::post, bind(s, routes::approval_approve)}});
  mount.add(api, api_prefix, "/approval/{id}/deny", Auth::bearer,
            {{Method::post, bind(s, routes::approval_deny)}});
  mount.add(api, api_prefix, "/approval/history", Auth::bearer,
            {{Method::get, bind(s, routes::approval_history)}});
  // With a silo id, POST and DELETE act on that silo; the same methods on the bare path below run
  // kill_all and unkill_all. A client that drops the last path segment therefore reaches every
  // silo.
  mount.add(api, api_prefix, "/approval/kill/{silo_id}", Auth::bearer,
            {{Method::post, bind(s, routes::kill_silo)},
             {Method::delete_, bind(s, routes::unkill_silo)}});
  mount.add(
      api, api_prefix, "/approval/kill", Auth::bearer,
      {{Method::post, bind(s, routes::kill_all)}, {Method::delete_, bind(s, routes::unkill_all)}});
  mount.add(api, api_prefix, "/approval/killswitch/sources", Auth::bearer,
            {{Method::get, bind(s, routes::killswitch_sources)}});

  mount.add(api, api_prefix, "/terminals", Auth::bearer,
            {{Method::get, bind(s, routes::terminals_list)},
             {Method::post, bind(s, routes::terminals_create)}});
  mount.add(api, api_prefix, "/terminals/shell", Auth::bearer,
            {{Method::post, bind(s, routes::terminals_shell)}});
  mount.add(api, api_prefix, "/terminals/{id}/kill", Auth::bearer,
            {{Method::post, bind(s, routes::terminals_kill)}});
  mount.add(api, api_prefix, "/terminals/{id}/tickets", Auth::bearer,
            {{Method::post, bind(s, routes::terminals_ticket)}});
  mount.add(api, api_prefix, "/terminals/{id}/state", Auth::bearer,
            {{Method::get, bind(s, routes::terminals_state)}});
  mount.add(api, api_prefix, "/terminals/{id}/ending", Auth::bearer,
            {{Method::get, bind(s, routes::terminals_ending)}});
  mount.add(api, api_prefix, "/terminals/{id}/send", Auth::bearer,
            {{Method::post, bind(s, routes::terminals_send)}});

  // Gives unknown paths under /api a JSON answer, where the outer router's own fallback would
  // return the web UI.
  api.fallback([](Request& req) -> base::Awaitable<Response> {
    co_return json_not_found(req.path, kApiHint);
  });
  // This layer, not the Auth value given to Mounter, puts the bearer check on the api router. It
  // comes after the routes and merged routers; add new /api routes above it so that they are in
  // place when the check is applied.
  api.layer(require_bearer(s));

  net::Router outer;
  // Mounted on the outer router with its full path and an empty prefix, so it is outside the api
  // router's bearer layer and brings its own.
  mount.add(outer, "", "/api/events/tickets", Auth::bearer,
            {{Method::post, bind(s, routes::events_ticket)}}, std::nullopt, require_bearer(s));
  // The two WebSocket routes have no bearer layer, as browsers cannot set an Authorization header
  // when opening a WebSocket. The ticket value is only recorded here, so handling the ticket is up
  // to the handlers.
  mount.add(outer, "", "/ws/events", Auth::ticket, {{Method::get, bind(s, routes::events_socket)}});
  mount.add(outer, "", "/ws/terminals/{id}", Auth::ticket,
            {{Method::get, bind(s, routes::terminal_websocket)}});
  // Both sign-in routes stay off the api router because a client calling them may not hold a
  // bearer token yet.
  mount.add(outer, "", "/auth", Auth::none, {{Method::get, bind(s, auth_redirect)}});
  mount.add(outer, "", "/api/auth/exchange", Auth::none, {{Method::post, bind(s, auth_exchange)}});
  outer.nest("/api", std::move(api));

  net::CorsOptions cors;
  cors.allowed_origins = {"http://127.0.0.1:3333", "http://localhost:3333"};
  cors.allowed_methods = {Method::get, Method::post, Method::put, Method::patch, Method::delete_};
  cors.allowed_headers = {"authorization", "content-type"};
  outer.layer(net::cors_layer(std::move(cors)));
  outer.layer(runtime_extension(s.runtime_state));

  add_ui_routes(outer, s.dist_dir);
  return outer;
}

}  // namespace

// Builds the table on first call and returns a reference that stays valid for the rest of the
// program. Initialisation of the static is thread-safe, so concurrent first callers wait for one
// result.
const std::vector<RouteInfo>& management_routes() {
  static const std::vector<RouteInfo> routes = [] {
    std::vector<RouteInfo> out;
    // Only walked for its route table, never served: nothing behind its terminal parts.
    auto state = without_terminal_daemon(ManagementStateBuilder())
                     .integrity_changed(std::make_shared<std::atomic<bool>>(false))
                     .update_slot(std::make_shared<taluvo::core::UpdateSlot>())
                     .token("-")
                     .bootstrap_code("-")
                     .http_client(std::make_shared<net::HttpClient>())
                     .base_path("/nonexistent")
                     .dist_dir("/nonexistent")
                     .data_dir("/nonexistent")
                     .home_dir("/nonexistent")
                     .build();
    // The router is discarded and only the entries written to out are kept. If the state cannot be
    // built, the table is empty and no error is reported, so a caller checking routes should also
    // check that there are some.
    if (state) build_router(std::move(*state), &out);
    return out;
  }();
  return routes;
}

// Gives the bare router with no record and without the Host check, which management_handler adds
// around it.
net::Router build_management_router(ManagementState state) {
  return build_router(std::move(state), nullptr);
}

// Answers an empty 421 when the Host header is missing or does not name a loopback host, before
// routing or authentication runs. This turns away requests that reach the loopback port under a
// foreign name, for example a web page whose domain has been made to resolve to 127.0.0.1.
net::Handler management_handler(ManagementState state) {
  net::Handler inner = build_management_router(std::move(state)).into_handler();
  return [inner](Request& req) -> base::Awaitable<Response> {
    auto host = req.headers.get("host");
    if (!host || !host_is_loopback(*host)) co_return Response::empty(421);
    co_return co_await inner(req);
  };
}

// Binds a port, announces it and serves until the server ends; only then does the caller get the
// port back. A caller that needs it earlier passes port_notice. Failures in the port override, in
// binding and in serving come back as ManagementError values, and on the first two no notice is
// sent.
base::Awaitable<std::expected<std::uint16_t, ManagementError>> serve_management(
    ManagementState state, base::CancellationToken cancel,
    std::optional<base::OneShotSender<std::uint16_t>> port_notice) {
  auto plan = core::management_port_plan_from_env();
  if (!plan)
    co_return std::unexpected(
        ManagementError::internal("invalid port override: " + plan.error().value));
  // Takes a copy of the state because the original is still needed below for the bound port and
  // the data directory.
  net::Handler handler = management_handler(state);
  auto ex = co_await boost::asio::this_coro::executor;

  std::optional<net::Listener> listener;
  // The plan is either a list of candidate ports, where a later one may stand in for a busy one,
  // or one exact port that must bind.
  bool preferred = std::holds_alternative<core::PortPlan::Candidates>(plan->plan);
  if (preferred) {
    const auto& ports = std::get<core::PortPlan::Candidates>(plan->plan).ports;
    std::string last_error;
    // Tries the ports in list order and keeps the first that binds. Each failure overwrites
    // last_error, so the final message carries only the last port's reason; the others are in the
    // debug log.
    for (auto port : ports) {
      auto l = net::Listener::bind_loopback(ex, port);
      if (l) {
        listener.emplace(std::move(*l));
        break;
      }
      last_error = l.error().to_string();
      base::log::debug(kListener, "management server port {} unavailable: {}", port, last_error);
    }
    if (!listener) {
      std::string list;
      // Joins the ports with a comma before each but the first: 3333 and 3334 give "[3333, 3334]"
      // in the message. An empty candidate list also ends here, with "[]" and no reason.
      for (auto p : ports) list += (list.empty() ? "" : ", ") + std::to_string(p);
      co_return std::unexpected(ManagementError::internal(
          "management server failed to bind ports [" + list + "]: " + last_error));
    }
  } else {
    // An exact port has no alternative, so one failed bind ends the start.
    auto port = std::get<core::PortPlan::Exact>(plan->plan).port;
    auto l = net::Listener::bind_loopback(ex, port);
    if (!l)
      co_return std::unexpected(ManagementError::internal("management server failed to bind port " +
                                                          std::to_string(port) + ": " +
                                                          l.error().to_string()));
    listener.emplace(std::move(*l));
  }
  // Asks the listener instead of reusing the requested number, so the value is the one really
  // bound.
  std::uint16_t port = listener->port();
  // Handlers hold copies of the state that share this atomic, so they see the port from here on.
  // Storing, persisting and logging all come before the notice, so whoever receives it finds
  // bound_port already set.
  state.bound_port->store(port);
  core::persist_management_port(state.data_dir, port);
  base::log::info(kListener, "management server listening on 127.0.0.1:{}", port);
  // Only a candidate plan can fall back. An exact port such as 4000 was asked for, so it causes no
  // warning.
  if (preferred && port != 3333)
    base::log::warn(kListener,
                    "management server using fallback port {} (preferred 3333 was occupied)", port);
  if (port_notice) port_notice->send(port);

  // Moves the listener away and suspends until serving finishes, which is why the port was read
  // beforehand.
  auto served = co_await net::serve(std::move(*listener), handler, cancel);
  if (!served) co_return std::unexpected(ManagementError::internal(served.error().to_string()));
  co_return port;
}

}  // namespace taluvo::management_server
