/*
 * Serves the host's MCP tools over HTTP and decides who is calling before a request reaches them.
 * Gateway mode checks a shared secret plus a caller stamp, direct mode checks a bearer token, and
 * both then ask the key registry whether that caller may use that mode. Either path ends in
 * `forward`, which puts the caller and any terminal attribution into the request's extensions.
 * From there the request passes the origin guard and the stateless transport to `HostTools`, which
 * hands it to `McpServer`. `serve_with` builds the router and runs the listener for both modes.
 */
#include "taluvo/mcp_server/mcp_http.hpp"

#include <algorithm>
#include <utility>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/url.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/mcp_server/caller_identity.hpp"

namespace taluvo::mcp_server {
namespace {

using base::json::Value;
constexpr std::string_view kTarget = "mcp_server::mcp_http";
constexpr std::string_view kDirectTarget = "silo_lifecycle::runtime_services::agentgateway::mode";

// The body stays empty so that the different refusals look the same to the client.
net::Response unauthorized() {
  return net::Response::empty(net::status::unauthorized);
}
// Same status as `unauthorized`, but with a text, so a client still using the old operator token
// learns why it is refused.
net::Response retired() {
  return net::Response::text(net::status::unauthorized, std::string(kRetiredOperatorToken));
}

// False for operator and named callers too, because `get_if` yields null unless the caller is
// stamped.
bool is_terminal_agent(const core::McpCaller& caller) {
  const auto* agent = std::get_if<core::McpCaller::Stamped>(&caller.who);
  return agent && agent->origin == core::CallerOrigin::Terminal;
}

// 403 rather than 401: the caller has been authenticated, only the terminal it wants to act as is
// refused.
net::Response foreign_terminal() {
  return net::Response::text(net::status::forbidden,
                             std::string("x-taluvo-terminal-id names a terminal this caller's key "
                                         "was not issued for"));
}

// Puts the authenticated caller and its terminal attribution into the request. The operator
// may act on behalf of any terminal; a terminal agent only ever as a terminal its key was
// issued for (`own_terminals`), and as that terminal when it names none.
net::Awaitable<net::Response> forward(core::McpCaller caller,
                                      std::vector<std::string> own_terminals, net::Request& request,
                                      const net::Next& next) {
  // Both flags are taken before `caller` is moved into the extensions at the end.
  const bool operator_caller = std::holds_alternative<core::McpCaller::Operator>(caller.who);
  const bool terminal_agent = is_terminal_agent(caller);
  // For other callers the terminal header is ignored and no attribution is stored.
  if (operator_caller || terminal_agent) {
    std::optional<TerminalAttribution> named;
    if (auto header = request.headers.get("x-taluvo-terminal-id");
        header && base::text::is_visible_ascii_or_tab(*header))
      named = TerminalAttribution::parse(*header);
    if (terminal_agent) {
      if (named) {
        // With keys for t1 and t2, naming t2 passes and naming t3 is answered with 403.
        if (std::ranges::find(own_terminals, named->terminal_id) == own_terminals.end())
          co_return foreign_terminal();
      } else if (own_terminals.size() == 1) {
        named = TerminalAttribution{own_terminals.front()};
      } else {
        // No key of this identity, or several terminals share it and none was named: no
        // terminal to act as, and never the operator's view of all of them.
        co_return own_terminals.empty() ? unauthorized() : foreign_terminal();
      }
    }
    // An operator that names no terminal goes on without an attribution; a terminal agent that
    // gets here has one.
    if (named) request.extensions.insert(std::move(*named));
  }
  request.extensions.insert(std::move(caller));
  co_return co_await next(request);
}

// The mode judgement reads settings files: off the io threads.
net::Awaitable<EffectiveMode> judge_mode(CallerKeyRegistry* registry,
                                         std::optional<CallerModeKey> key,
                                         std::optional<std::filesystem::path> data_dir,
                                         bool default_gateway) {
  // The work owns copies of the key and the directory, since it runs on another thread while the
  // coroutine is suspended. The registry is captured as a bare pointer and has to outlive the
  // work.
  auto work = [registry, key = std::move(key), data_dir = std::move(data_dir), default_gateway] {
    return registry->effective_caller_gateway_mode(key, data_dir, default_gateway);
  };
  co_return co_await base::blocking(std::move(work));
}

// Checks run from the shared secret to the caller: secret, stamp, revocation, mode, then
// terminals. Nothing about the stamp is looked at until the secret has matched.
net::Awaitable<net::Response> gateway_auth(std::shared_ptr<const GatewayEndpointState> state,
                                           net::Request& request, net::Next next) {
  auto secret = request.headers.get("x-taluvo-gateway-secret");
  if (!secret || !base::text::is_visible_ascii_or_tab(*secret) || !state->secret.verify(*secret))
    co_return unauthorized();
  auto stamps = request.headers.get_all("x-taluvo-caller");
  // Exactly one stamp is accepted. With two there would be no telling which one names the caller,
  // so that request is refused as well.
  if (stamps.size() != 1 || !base::text::is_visible_ascii_or_tab(stamps.front()))
    co_return unauthorized();
  const std::string stamp(stamps.front());
  // Compared as a whole before parsing, so this stamp gets the explained refusal instead of the
  // result of `parse_stamped_caller`.
  if (stamp == "unnamed|outside|operator_retired") co_return retired();
  auto caller = parse_stamped_caller(stamp);
  if (!caller) co_return unauthorized();
  if (state->registry->is_revoked_unpublished(*caller)) co_return unauthorized();
  auto key = CallerModeKey::from_caller(*caller);
  // The last argument is the default: here the gateway counts as the mode when it has to be
  // assumed, while the direct endpoint passes false.
  auto judged = judge_mode(state->registry, std::move(key), state->data_dir, true);
  auto mode = co_await std::move(judged);
  if (mode != EffectiveMode::gateway) co_return unauthorized();
  std::vector<std::string> own;
  // Must happen before `caller` is moved below. For other callers the list stays empty, which
  // `forward` does not look at.
  if (is_terminal_agent(*caller)) {
    const auto& agent = std::get<core::McpCaller::Stamped>(caller->who);
    own = state->registry->terminals_of(
        CallerIdentity{agent.agent, agent.silo, core::CallerOrigin::Terminal});
  }
  auto forwarded = forward(std::move(*caller), std::move(own), request, next);
  co_return co_await std::move(forwarded);
}

// Tries the bearer token as an issued key first and as the operator token second. A token that
// matches a key is settled inside that branch and never falls through to the operator comparison.
net::Awaitable<net::Response> direct_auth(std::shared_ptr<const DirectEndpointState> state,
                                          net::Request& request, net::Next next) {
  const std::string token(net::bearer_token(request.headers));
  if (token.empty()) co_return unauthorized();
  if (auto identity = state->registry->authenticate_key(token)) {
    auto key = CallerModeKey::from_identity(*identity);
    auto judged = judge_mode(state->registry, key, state->data_dir, false);
    auto mode = co_await std::move(judged);
    if (mode != EffectiveMode::direct) co_return unauthorized();
    auto caller = core::McpCaller::stamped(identity->agent, identity->folder, identity->origin);
    std::vector<std::string> own;
    // A key leads to at most one terminal here, whereas the gateway path may find several for one
    // identity. A terminal agent whose key has none is refused in `forward` unless it names one,
    // and then gets 403.
    if (auto terminal = state->registry->terminal_of_key(token))
      own.push_back(std::move(*terminal));
    auto forwarded = forward(std::move(caller), std::move(own), request, next);
    co_return co_await std::move(forwarded);
  }
  // An empty configured token turns this path off. The comparison takes constant time so that its
  // duration does not tell how much of the token was right.
  if (state->operator_token.empty() ||
      !base::crypto::constant_time_equals(token, state->operator_token))
    co_return unauthorized();
  // Checked after the match, so only a client holding the right token gets the retirement text.
  if (!state->accept_operator_token) co_return retired();
  // The operator token belongs to no issued key, so the mode is judged without one.
  auto judged = judge_mode(state->registry, std::nullopt, state->data_dir, false);
  auto mode = co_await std::move(judged);
  if (mode != EffectiveMode::direct) co_return unauthorized();
  // The token's holder becomes a stamped outside caller, not `Operator`. It therefore sees the
  // outside tool list, and its terminal header is ignored.
  auto caller = core::McpCaller::stamped("unnamed", "outside", core::CallerOrigin::Outside);
  auto forwarded = forward(std::move(caller), {}, request, next);
  co_return co_await std::move(forwarded);
}

// Hosts are compared whole, so localhost.example is refused. Scheme and port play no part.
bool allowed_origin_host(const base::url::Url& url) {
  if (url.host_kind == base::url::HostKind::ipv6) return url.host == "::1";
  return url.host == "localhost" || url.host == "127.0.0.1" || url.host == "host.docker.internal";
}

// The host tool server as the transport sees it.
class HostTools final : public ToolHandler {
 public:
  explicit HostTools(McpServer server) : server_(std::move(server)) {}

  // The request must already carry the caller, because `list_tools` picks the records by it.
  Value list_tools_for(net::Request& request) const override {
    Value tools = Value::array();
    for (const auto* record : server_.list_tools(request)) {
      Value tool = Value::object();
      tool["name"] = record->name;
      tool["description"] = record->description;
      tool["inputSchema"] = record->input_schema;
      tools.push_back(std::move(tool));
    }
    return tools;
  }

  net::Awaitable<std::expected<ToolResult, RpcError>> call_tool(std::string name, Value arguments,
                                                                net::Request& request) override {
    // A fresh copy of the server for every call; all copies share the handles.
    const McpServer server = server_;
    std::optional<Value> args;
    // With this marker the arguments stay absent instead of becoming an empty value, and the audit
    // then shows null.
    if (!request.extensions.get<CallWithoutArguments>()) args = std::move(arguments);
    auto call = server.call_tool(std::move(name), std::move(args), request);
    auto outcome = co_await std::move(call);
    // Only protocol errors leave this way. A tool that ran and reported failure comes back as a
    // normal result with `is_error` set.
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    ToolResult result;
    result.is_error = outcome->is_error;
    // A result without content still gets an empty text, while `texts` stays empty.
    if (outcome->content.empty()) result.text = std::string();
    for (auto& item : outcome->content) result.texts.push_back(std::move(item.text));
    co_return result;
  }

 private:
  McpServer server_;
};

}  // namespace

// Two random UUIDs of 32 hex digits each are joined into 64 digits.
GatewaySecret GatewaySecret::generate() {
  return GatewaySecret(base::Uuid::new_v4().simple() + base::Uuid::new_v4().simple());
}

bool GatewaySecret::verify(std::string_view presented) const noexcept {
  return base::crypto::constant_time_equals(presented, text_);
}

// The same judgement `direct_auth` makes, but run on the calling thread, which it blocks while
// settings are read.
bool direct_mode_allows(const DirectEndpointState& state, const std::optional<CallerModeKey>& key) {
  return state.registry->effective_caller_gateway_mode(key, state.data_dir, false) ==
         EffectiveMode::direct;
}

// Each request's coroutine gets its own share of the state, so the state lives until the last
// request is done.
net::Layer gateway_auth_layer(std::shared_ptr<const GatewayEndpointState> state) {
  return [state = std::move(state)](net::Request& request, net::Next next) {
    return gateway_auth(state, request, std::move(next));
  };
}

net::Layer direct_auth_layer(std::shared_ptr<const DirectEndpointState> state) {
  return [state = std::move(state)](net::Request& request, net::Next next) {
    return direct_auth(state, request, std::move(next));
  };
}

// Requests without an Origin header pass, as clients other than browsers often send none. An
// origin that does not parse, or has no host, is refused.
net::Layer origin_guard() {
  return [](net::Request& request, net::Next next) -> net::Awaitable<net::Response> {
    auto origin = request.headers.get("origin");
    if (origin && base::text::is_visible_ascii_or_tab(*origin)) {
      auto url = base::url::parse(*origin);
      if (!url || url->host.empty() || !allowed_origin_host(*url))
        co_return net::Response::empty(net::status::forbidden);
    }
    co_return co_await next(request);
  };
}

net::Router mcp_http_router(McpServer server, net::Layer auth, HealthState health) {
  StatelessHttpOptions options;
  options.allowed_hosts = {"localhost", "127.0.0.1", "::1", "host.docker.internal"};
  // Has to be read before `server` is moved on the next line.
  options.instructions = server.get_info().instructions;
  auto tools = std::make_shared<HostTools>(std::move(server));
  net::Handler transport = stateless_http_transport(tools, std::move(options));
  // The outer layer runs first: authentication, then the origin guard, then the transport.
  // `/health` is routed beside them and needs no credentials.
  net::Handler guarded =
      net::with_layer(net::with_layer(std::move(transport), origin_guard()), std::move(auth));
  auto shared_health = std::make_shared<const HealthState>(std::move(health));
  net::Router router;
  router.nest_service("/mcp", std::move(guarded));
  router.route("/health", net::MethodRouter().get([shared_health](net::Request&)
                                                      -> net::Awaitable<net::Response> {
    const auto& h = *shared_health;
    Value body = Value::object();
    body["status"] = "ok";
    body["tools"] = h.tools;
    // Steady time keeps uptime correct when the wall clock is changed; 90.7 seconds are reported
    // as 90.
    body["uptime_secs"] =
        std::chrono::duration_cast<std::chrono::seconds>(h.clock->steady_now() - h.started).count();
    body["bind"] = h.bind;
    co_return net::Response::json(net::status::ok, body.dump());
  }));
  return router;
}

namespace {

base::Awaitable<std::expected<void, std::string>> serve_with(McpServer server,
                                                             net::Listener listener,
                                                             base::CancellationToken stop,
                                                             net::Layer auth) {
  // The address and the tool count are taken before the listener and the server are moved away.
  const auto bind = listener.address();
  if (bind.empty()) co_return std::unexpected(std::string("listener has no local address"));
  HealthState health;
  health.bind = bind;
  // Counts the whole table, so it can be higher than what any one caller is shown.
  health.tools = server.tool_router().size();
  auto router = mcp_http_router(std::move(server), std::move(auth), std::move(health));
  base::log::info(kTarget, "MCP HTTP server listening on {}", bind);
  auto handler = router.into_handler();
  auto serving = net::serve(std::move(listener), std::move(handler), stop.child());
  // Suspends here for as long as the server runs.
  auto served = co_await std::move(serving);
  if (!served) co_return std::unexpected(served.error().to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Unlike `serve_direct_mode`, hands a failure back to its caller.
base::Awaitable<std::expected<void, std::string>> serve_gateway_mode(
    McpServer server, net::Listener listener, base::CancellationToken stop, GatewaySecret secret,
    std::optional<std::filesystem::path> data_dir) {
  auto state = std::make_shared<const GatewayEndpointState>(
      GatewayEndpointState{std::move(secret), std::move(data_dir)});
  auto layer = gateway_auth_layer(std::move(state));
  auto served =
      serve_with(std::move(server), std::move(listener), std::move(stop), std::move(layer));
  co_return co_await std::move(served);
}

base::Awaitable<void> serve_direct_mode(McpServer server, net::Listener listener,
                                        base::CancellationToken stop, std::string operator_token,
                                        std::optional<std::filesystem::path> data_dir,
                                        bool accept_operator_token) {
  auto state = std::make_shared<const DirectEndpointState>(
      DirectEndpointState{std::move(operator_token), std::move(data_dir), accept_operator_token});
  auto layer = direct_auth_layer(std::move(state));
  auto serving =
      serve_with(std::move(server), std::move(listener), std::move(stop), std::move(layer));
  auto served = co_await std::move(serving);
  // Nothing is returned, so the log is the only place where a failure shows up.
  if (!served) base::log::error(kDirectTarget, "direct MCP HTTP server failed: {}", served.error());
}

}  // namespace taluvo::mcp_server
