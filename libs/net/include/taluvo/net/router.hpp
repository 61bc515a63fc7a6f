#pragma once

// Routing by method and path.
//
// Paths are split into segments; a segment is a literal, a parameter `{name}` or, as the last
// segment, a catch-all `{*name}`. At each segment a literal beats a parameter, which beats a
// catch-all, so `/api/events/tickets` wins over `/api/{*rest}` and `/silos/new` over
// `/silos/{name}`. A path that matches a route but not its method answers the route's method
// fallback if it has one, else 405 with an Allow header; a path that matches nothing answers
// the router's fallback (404 with an empty body by default). HEAD is served by the GET handler
// when the route has no HEAD handler of its own (the server drops the body).
//
// Layers are `Awaitable<Response>(Request&, Next)`. `layer()` wraps everything registered so
// far — routes, nested routers and the fallback — and nothing added later; the layer added last
// runs first. `route_layer()` wraps the routes registered so far but not the fallback. A
// MethodRouter's `layer()` wraps its method handlers; `with_layer()` wraps one handler.
//
// `nest(prefix, router)` mounts a router below a prefix: it sees `/prefix` as "/" and
// `/prefix/rest` as "/rest" in `Request::nested_path` (Request::path stays the full path) and
// its own fallback answers unmatched paths below the prefix. The parent's literal routes below
// the prefix still win over the nested router.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/net/http.hpp"

namespace taluvo::net {

using Handler = std::function<Awaitable<Response>(Request&)>;
// The rest of the chain below a layer.
using Next = std::function<Awaitable<Response>(Request&)>;
using Layer = std::function<Awaitable<Response>(Request&, Next)>;

// `handler` behind `layer`.
Handler with_layer(Handler handler, Layer layer);

struct RouteOptions {
  // Largest body the handler may read (RequestBody::read_all with Request::body_limit).
  std::size_t body_limit = default_body_limit;
};

// The handlers of one path, by method.
class MethodRouter {
 public:
  MethodRouter& on(Method m, Handler h);
  MethodRouter& get(Handler h) { return on(Method::get, std::move(h)); }
  MethodRouter& head(Handler h) { return on(Method::head, std::move(h)); }
  MethodRouter& post(Handler h) { return on(Method::post, std::move(h)); }
  MethodRouter& put(Handler h) { return on(Method::put, std::move(h)); }
  MethodRouter& patch(Handler h) { return on(Method::patch, std::move(h)); }
  MethodRouter& delete_(Handler h) { return on(Method::delete_, std::move(h)); }
  MethodRouter& options(Handler h) { return on(Method::options, std::move(h)); }
  // Answers methods without a handler of their own (instead of 405).
  MethodRouter& fallback(Handler h);
  // Wraps the handlers (and method fallback) registered so far.
  MethodRouter& layer(Layer l);
  MethodRouter& body_limit(std::size_t limit);

 private:
  friend class Router;
  std::vector<std::pair<Method, Handler>> handlers_;
  Handler fallback_;
  RouteOptions options_;
};

class Router {
 public:
  Router();
  Router(const Router&);
  Router(Router&&) noexcept;
  Router& operator=(const Router&);
  Router& operator=(Router&&) noexcept;
  ~Router();

  // Adds a path; adding the same path twice merges the methods (a method given twice is a
  // programming error and aborts).
  Router& route(std::string_view path, MethodRouter methods);
  Router& nest(std::string_view prefix, Router router);
  // Mounts a handler for the prefix and everything below it (e.g. static files).
  Router& nest_service(std::string_view prefix, Handler service);
  // Takes over every route of `other` (with the layers already applied to them).
  Router& merge(Router other);
  Router& fallback(Handler h);
  Router& layer(Layer l);
  Router& route_layer(Layer l);

  // Routes one request (for the server, and for tests without a socket).
  Awaitable<Response> handle(Request& req) const;
  // Same, on a shared immutable copy (what the server keeps).
  Handler into_handler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard 404 with an empty body.
Awaitable<Response> not_found_handler(Request&);

}  // namespace taluvo::net
