/*
 * Puts a per-silo HTTP proxy in front of a web application: a request passes a chain of layers and
 * is then forwarded to the address found in the route table. The layers share one copied state and
 * read the route table anew at each use, so a route that appears or vanishes takes effect without
 * rebuilding the router. Requests from foreign hosts or sources stop at the first layer, and the
 * rest get the gateway token put into their query before forwarding. Failures travel back outward
 * as statuses: a 502 from the inner layers is what triggers a reconcile, while a route missing
 * from the outset gives a self-refreshing 503 page.
 */
#include "taluvo/app_proxy/app_proxy.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <vector>

#include "ascii.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/net/reverse_proxy.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace taluvo::app_proxy {

namespace {

constexpr std::string_view kTarget = "app_proxy::app_proxy";
// Where nothing listens: forwarding to it fails, which the reconcile layer turns into a 503.
constexpr std::string_view kNowhere = "http://127.0.0.1:1";

// A header's first value, when it is visible ASCII (tabs allowed); otherwise it counts as
// absent, so a layer never acts on bytes it cannot read.
std::optional<std::string_view> readable(const net::Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v || !base::text::is_visible_ascii_or_tab(*v)) return std::nullopt;
  return v;
}

// An address with a colon is taken as IPv6 and bracketed so the port stays separable: "::1" with
// port 3000 gives "[::1]:3000".
std::string socket_address(const core::SiloRoute& route) {
  if (route.ip.find(':') != std::string::npos)
    return "[" + route.ip + "]:" + std::to_string(route.port);
  return route.ip + ":" + std::to_string(route.port);
}

// Returns a copy, so the caller's route stays usable when the table is replaced meanwhile. No
// table and no entry for the silo both come back as nullopt.
std::optional<core::SiloRoute> lookup(const AppProxyState& s) {
  auto table = s.routes ? s.routes->load() : nullptr;
  if (!table) return std::nullopt;
  const core::SiloRoute* r = table->lookup(s.silo);
  if (!r) return std::nullopt;
  return *r;
}

net::Response not_ready() {
  return net::Response::html(net::status::service_unavailable, not_ready_html());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '%' and two hex digits become the byte; anything else ('+' included) stays.
std::string lenient_percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      // A malformed escape is kept literally rather than rejected: "%74oken" becomes "token",
      // "%zz" stays "%zz".
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// ---- layers ----------------------------------------------------------------------------------

net::Layer guard_host_and_origin(std::uint16_t port) {
  return [port](net::Request& req, net::Next next) -> net::Awaitable<net::Response> {
    // A missing or unreadable Host becomes the empty string, which matches no allowed host and so
    // ends in a 403.
    auto host = readable(req.headers, "host").value_or("");
    if (!is_allowed_host_dynamic(host, port))
      co_return net::Response::text(net::status::forbidden, "invalid host");
    auto site = readable(req.headers, "sec-fetch-site");
    auto mode = readable(req.headers, "sec-fetch-mode");
    auto origin = readable(req.headers, "origin");
    bool navigation = req.method == net::Method::get && mode && ascii_lower(*mode) == "navigate";
    bool admit = false;
    // Clients that send no Sec-Fetch-Site are judged by Origin alone, and a request with neither
    // header is admitted.
    if (!site) {
      admit = !origin || is_allowed_origin_dynamic(*origin, port);
    } else {
      // A cross-site request passes only as a GET navigation, such as following a link, or when
      // its Origin is the proxy's own. A value outside the four named here leaves admit false.
      auto s = ascii_lower(*site);
      if (s == "none" || s == "same-site" || s == "same-origin")
        admit = true;
      else if (s == "cross-site")
        admit = navigation || (origin && is_allowed_origin_dynamic(*origin, port));
    }
    if (!admit) co_return net::Response::text(net::status::forbidden, "request source not allowed");
    co_return co_await next(req);
  };
}

net::Layer ensure_silo_cookie(std::string silo) {
  return
      [silo = std::move(silo)](net::Request& req, net::Next next) -> net::Awaitable<net::Response> {
        std::string name = core::encode_silo_cookie_name(silo);
        bool carried = false;
        // The cookie is looked for before the request goes on, but set on the response afterwards.
        // Any value counts as carried. Comparing with the "=" included keeps a cookie whose name
        // merely begins with this one from matching.
        if (auto cookie = readable(req.headers, "cookie")) {
          std::string_view rest = *cookie;
          while (!carried) {
            auto semi = rest.find(';');
            auto piece = base::text::trim_ascii(rest.substr(0, semi));
            if (piece.starts_with(name + "=")) carried = true;
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
          }
        }
        net::Response resp = co_await next(req);
        if (!carried) {
          std::string value = name + "=agent:main:main; Path=/; HttpOnly; SameSite=Strict";
          // A value that would not be readable in a header is left out, and the response then goes
          // back without the cookie.
          if (base::text::is_visible_ascii_or_tab(value)) resp.headers.add("set-cookie", value);
        }
        co_return resp;
      };
}

net::Layer record_request_trace(std::string silo, std::optional<core::TelemetryWriter> traces,
                                std::shared_ptr<base::time::Clock> clock) {
  return [silo = std::move(silo), traces = std::move(traces), clock = std::move(clock)](
             net::Request& req, net::Next next) -> net::Awaitable<net::Response> {
    // Method and path are copied before the inner layers run, because they receive the same
    // request by reference and may change it.
    std::string method =
        req.method_token.empty() ? std::string(net::to_string(req.method)) : req.method_token;
    std::string path = req.path;
    std::string request_id = base::Uuid::new_v4().hyphenated();
    auto started = clock->steady_now();
    net::Response resp = co_await next(req);
    // Reached only when the inner layers return a response; an exception passing through leaves no
    // trace. The status is the one after reconcile_on_failure, so a failed forward shows as 503
    // when that layer is installed.
    if (traces) {
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - started);
      core::ProxyTrace trace;
      trace.request_id = std::move(request_id);
      trace.silo_name = silo;
      trace.method = std::move(method);
      trace.path = std::move(path);
      trace.status = static_cast<std::uint16_t>(resp.status);
      // Clamped at zero before the cast, since a negative count would turn into a huge unsigned
      // latency.
      trace.latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
      if (resp.status >= 500 && resp.status <= 599)
        trace.error =
            std::to_string(resp.status) + " " + std::string(net::reason_phrase(resp.status));
      (void)traces->try_send(core::TelemetryEvent{std::move(trace)});
    }
    co_return resp;
  };
}

// Needs state.orchestrator to be set, as it is dereferenced without a check;
// build_app_proxy_router adds this layer only in that case.
net::Layer reconcile_on_failure(AppProxyState state) {
  return [state = std::move(state)](net::Request& req,
                                    net::Next next) -> net::Awaitable<net::Response> {
    bool wants_page = false;
    if (req.method == net::Method::get) {
      auto mode = readable(req.headers, "sec-fetch-mode");
      auto accept = readable(req.headers, "accept");
      wants_page = (mode && ascii_lower(*mode) == "navigate") ||
                   (accept && accept->find("text/html") != std::string_view::npos);
    }
    net::Response resp = co_await next(req);
    // Only a 502 starts a reconcile, whether it came from forwarding or from the token layer. The
    // 503 page for a route missing from the start passes through untouched.
    if (resp.status != net::status::bad_gateway) co_return resp;

    auto [reply, answer] = base::one_shot<std::monostate>();
    auto tx = *state.orchestrator;
    orchestrator::OrchestratorCommand command{orchestrator::cmd::ReconcileWait{std::move(reply)}};
    bool sent = co_await tx.send(std::move(command));
    // The wait for the reconcile ends after 5 seconds and its outcome is ignored. The lookup below
    // decides only which log line is written: the request is not replayed, so the client gets a
    // 503 even when the route is back.
    if (sent) {
      auto wait = answer.receive();
      (void)co_await base::time::with_timeout(*state.clock, std::move(wait),
                                              std::chrono::seconds(5));
    }
    if (lookup(state))
      base::log::info(kTarget,
                      "reconcile-on-failure for '{}': route restored, next request should succeed",
                      state.silo);
    else
      base::log::warn(kTarget, "reconcile-on-failure for '{}': route still missing after reconcile",
                      state.silo);
    if (wants_page) co_return not_ready();
    co_return net::Response::text(net::status::service_unavailable,
                                  "upstream temporarily unavailable — reconciling");
  };
}

net::Layer resolve_route_and_inject_token(AppProxyState state) {
  return [state = std::move(state)](net::Request& req,
                                    net::Next next) -> net::Awaitable<net::Response> {
    // Without a route there is nothing to forward to, so the waiting page is sent before any
    // rewriting is done.
    if (!lookup(state)) co_return not_ready();
    // Static assets keep their query as the client sent it; all other paths get the silo's gateway
    // token.
    if (!is_static_asset(req.path)) {
      auto rewritten = rewrite_query_with_token(req.target, state.gateway_token);
      if (!rewritten) {
        base::log::error(kTarget, "proxy URI rewrite failed: {}", rewritten.error());
        co_return net::Response::text(net::status::bad_gateway, "upstream URI error");
      }
      req.target = *rewritten;
      // The query fields are derived again from the new target so that the three stay in step for
      // whatever reads them next.
      auto q = req.target.find('?');
      req.has_query = q != std::string::npos;
      req.query = req.has_query ? req.target.substr(q + 1) : std::string();
    }
    // Looked up again because the table may have changed since the first check. A route lost in
    // between gives a 502, which the reconcile layer can act on.
    auto route = lookup(state);
    if (!route)
      co_return net::Response::text(net::status::bad_gateway, "upstream route disappeared");
    // An Origin sent by the client names the proxy's address, so it is replaced with the
    // upstream's own: the loopback origin port if the route has one, else the route's address. A
    // request without Origin does not gain one.
    if (req.headers.contains("origin"))
      req.headers.set(
          "origin",
          "http://" + (route->origin_port ? "127.0.0.1:" + std::to_string(*route->origin_port)
                                          : socket_address(*route)));
    co_return co_await next(req);
  };
}

}  // namespace

// ---- pure helpers ----------------------------------------------------------------------------

bool is_allowed_host_dynamic(std::string_view host, std::uint16_t port) {
  auto h = ascii_lower(base::text::trim_ascii(host));
  auto p = std::to_string(port);
  return h == "127.0.0.1:" + p || h == "localhost:" + p || h == "127.0.0.1" || h == "localhost";
}

bool is_allowed_origin_dynamic(std::string_view origin, std::uint16_t port) {
  auto o = ascii_lower(base::text::trim_ascii(origin));
  auto p = std::to_string(port);
  // The desktop shell shows the application in the browser, from a loopback origin of the
  // management server: same-site to this proxy, so it needs no entry of its own here.
  return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
}

bool is_static_asset(std::string_view path) {
  // Matching ignores case and looks at the whole ending: "/app.JS" counts as an asset,
  // "/data.json" does not.
  auto p = ascii_lower(path);
  if (p.size() < 3) return false;
  if (p.starts_with("/assets/")) return true;
  for (std::string_view ext : {".js", ".css", ".svg", ".png", ".ico", ".woff", ".woff2", ".map"})
    if (p.ends_with(ext)) return true;
  return false;
}

std::string strip_token_param(std::string_view query) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece, which has no separator after it, is handled
  // too.
  for (std::size_t i = 0; i <= query.size(); ++i) {
    if (i < query.size() && query[i] != '&' && query[i] != ';') continue;
    auto piece = query.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    auto key = piece.substr(0, piece.find('='));
    // The key is decoded for the comparison only; kept pieces retain their original encoding.
    // Pieces are rejoined with "&" whatever separated them, so "a=1;%54oken=x&&b" becomes "a=1&b".
    auto decoded = base::text::decode_utf8_lossy(lenient_percent_decode(key));
    if (base::text::ascii_iequals(decoded, "token")) continue;
    kept.push_back(piece);
  }
  std::string out;
  for (auto piece : kept) {
    if (!out.empty()) out += '&';
    out += piece;
  }
  return out;
}

std::expected<std::string, std::string> rewrite_query_with_token(std::string_view uri,
                                                                 std::string_view token) {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed)
    return std::unexpected("failed to construct path+query: " + parsed.error().message());
  boost::urls::url u(*parsed);
  // Token parameters from the client are removed first, so the upstream sees just the proxy's one,
  // placed last: "/x?a=1&token=old" with token "t1" becomes "/x?a=1&token=t1".
  std::string stripped = u.has_query() ? strip_token_param(u.encoded_query()) : std::string();
  std::string query = stripped.empty() ? "token=" + base::text::percent_encode(token)
                                       : stripped + "&token=" + base::text::percent_encode(token);
  std::string path(u.encoded_path());
  std::string path_and_query = path + "?" + query;
  // An origin-form target must begin with "/", so an empty path is checked as "/"; the returned
  // URI keeps its path as it was.
  auto check = boost::urls::parse_origin_form(path.empty() ? "/?" + query : path_and_query);
  if (!check) return std::unexpected("failed to construct path+query: " + check.error().message());
  try {
    u.set_encoded_query(query);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("failed to reconstruct URI: ") + e.what());
  }
  return std::string(u.buffer());
}

const std::string& not_ready_html() {
  // Built on first use and kept for the life of the process, so the returned reference stays
  // valid. The page reloads itself every 2 seconds, which carries the browser through to the
  // application once a route exists.
  static const std::string page =
      "<!DOCTYPE html><html><head><meta http-equiv=\"refresh\" content=\"2\"><style>body{font-"
      "family:system-ui;display:flex;align-items:center;justify-content:center;height:100vh;"
      "margin:0;background:#111;color:#eee}</style></head><body><div><h2>Starting your secure "
      "sandbox&hellip;</h2><p>This page will refresh automatically.</p></div></body></html>";
  return page;
}

net::Router build_app_proxy_router(AppProxyState state) {
  auto proxy = std::make_shared<net::ReverseProxy>();
  auto resolve = [proxy, state](net::Request& req) -> net::Awaitable<net::Response> {
    std::string target(kNowhere);
    // A route that has vanished since the token layer ran leaves the unreachable target in place,
    // so this case fails like any other broken upstream.
    if (auto route = lookup(state)) {
      target = "http://" + socket_address(*route);
      for (const auto& [name, value] : req.path_params) {
        if (name != "rest") continue;
        std::string rest;
        if (!base::text::percent_decode(value, rest, false, false)) rest = value;
        if (!rest.empty()) target += "/" + rest;
      }
    }
    co_return co_await proxy->forward(req, target);
  };
  net::Router r;
  r.route("/", net::MethodRouter().fallback(resolve));
  r.route("/{*rest}", net::MethodRouter().fallback(resolve));
  // Added innermost first: the layer added last runs first.
  r.layer(resolve_route_and_inject_token(state));
  // The order matters: this layer must lie outside the token layer to see its 502s, and inside the
  // trace layer so the final status is recorded. Requests refused by the guard reach neither the
  // trace nor the cookie layer.
  if (state.orchestrator) r.layer(reconcile_on_failure(state));
  r.layer(record_request_trace(state.silo, state.traces, state.clock));
  r.layer(ensure_silo_cookie(state.silo));
  r.layer(guard_host_and_origin(state.port));
  return r;
}

}  // namespace taluvo::app_proxy
