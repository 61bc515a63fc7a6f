/*
 * Builds a middleware layer that answers CORS preflight requests itself and adds origin headers to
 * the responses of other requests. The option lists are joined into header strings once, when the
 * layer is built, and requests then share those read-only values.
 */
#include "taluvo/net/cors.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace taluvo::net {

namespace {

std::string join_methods(const std::vector<Method>& methods) {
  std::string out;
  for (Method m : methods) {
    if (!out.empty()) out += ",";
    out += to_string(m);
  }
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

}  // namespace

Layer cors_layer(CorsOptions options) {
  auto opts = std::make_shared<const CorsOptions>(std::move(options));
  auto methods = std::make_shared<const std::string>(join_methods(opts->allowed_methods));
  auto headers = std::make_shared<const std::string>(join(opts->allowed_headers));
  return [opts, methods, headers](Request& req, Next next) -> Awaitable<Response> {
    auto origin = req.headers.get("origin");
    // The match is exact and case-sensitive, and a request without an Origin header is never
    // allowed.
    bool allowed = origin && std::find(opts->allowed_origins.begin(), opts->allowed_origins.end(),
                                       *origin) != opts->allowed_origins.end();
    bool preflight = req.method == Method::options && origin.has_value() &&
                     req.headers.contains("access-control-request-method");
    // A preflight ends here without calling next; an OPTIONS request lacking either header goes on
    // to the handler.
    if (preflight) {
      Response r = Response::empty(status::ok);
      if (allowed) r.headers.set("access-control-allow-origin", std::string(*origin));
      r.headers.set("access-control-allow-methods", *methods);
      r.headers.set("access-control-allow-headers", *headers);
      // Added for refused origins too, because a shared cache must not reuse one origin's answer
      // for another.
      r.headers.add("vary",
                    "origin, access-control-request-method, access-control-request-headers");
      co_return r;
    }
    Response r = co_await next(req);
    if (allowed) r.headers.set("access-control-allow-origin", std::string(*origin));
    r.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
    co_return r;
  };
}

}  // namespace taluvo::net
