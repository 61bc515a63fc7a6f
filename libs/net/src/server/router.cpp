#include "taluvo/net/router.hpp"

#include <cstdlib>

namespace taluvo::net {

namespace {

enum class SegKind { literal = 0, param = 1, catch_all = 2 };
struct Segment {
  SegKind kind;
  std::string text;  // literal text or parameter name
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
  std::vector<Segment> segs;
  for (auto s : split_path(pattern)) {
    if (s.size() >= 3 && s.front() == '{' && s.back() == '}') {
      auto inner = s.substr(1, s.size() - 2);
      if (inner.front() == '*') {
        segs.push_back({SegKind::catch_all, std::string(inner.substr(1))});
      } else {
        segs.push_back({SegKind::param, std::string(inner)});
      }
    } else {
      segs.push_back({SegKind::literal, std::string(s)});
    }
  }
  return segs;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Matches `path` against `segs`; `prefix` patterns accept any remainder, returned in `rest`.
// `rank` gets one entry per segment: lower is more specific.
bool match(const std::vector<Segment>& segs, const std::vector<std::string_view>& path, bool prefix,
           Params& params, std::vector<int>& rank, std::string& rest) {
  std::size_t i = 0;
  for (; i < segs.size(); ++i) {
    const auto& seg = segs[i];
    if (seg.kind == SegKind::catch_all) {
      if (i >= path.size()) return false;
      std::string joined;
      for (std::size_t j = i; j < path.size(); ++j) {
        if (j > i) joined += '/';
        joined += path[j];
      }
      params.emplace_back(seg.text, std::move(joined));
      rank.push_back(2);
      return true;
    }
    if (i >= path.size()) return false;
    if (seg.kind == SegKind::literal) {
      if (path[i] != seg.text) return false;
      rank.push_back(0);
    } else {
      if (path[i].empty()) return false;
      params.emplace_back(seg.text, std::string(path[i]));
      rank.push_back(1);
    }
  }
  if (prefix) {
    rest = "/";
    for (std::size_t j = i; j < path.size(); ++j) {
      if (j > i) rest += '/';
      rest += path[j];
    }
    if (i < path.size()) rank.push_back(2);  // the remainder counts as a catch-all
    return true;
  }
  return i == path.size();
}

}  // namespace

Handler with_layer(Handler handler, Layer layer) {
  auto inner = std::make_shared<const Handler>(std::move(handler));
  return [inner, layer = std::move(layer)](Request& req) -> Awaitable<Response> {
    return layer(req, Next(*inner));
  };
}

Awaitable<Response> not_found_handler(Request&) {
  co_return Response::empty(status::not_found);
}

MethodRouter& MethodRouter::on(Method m, Handler h) {
  for (auto& [k, v] : handlers_) {
    if (k == m) std::abort();  // the same method twice on one path is a programming error
  }
  handlers_.emplace_back(m, std::move(h));
  return *this;
}

MethodRouter& MethodRouter::fallback(Handler h) {
  fallback_ = std::move(h);
  return *this;
}

MethodRouter& MethodRouter::layer(Layer l) {
  for (auto& [m, h] : handlers_) h = with_layer(std::move(h), l);
  if (fallback_) fallback_ = with_layer(std::move(fallback_), l);
  return *this;
}

MethodRouter& MethodRouter::body_limit(std::size_t limit) {
  options_.body_limit = limit;
  return *this;
}

struct Router::Impl {
  struct Entry {
    std::vector<Segment> segs;
    std::string pattern;
    bool is_nest = false;
    std::shared_ptr<MethodRouter> methods;  // routes only
    std::vector<Layer> layers;              // innermost first
    Handler endpoint;

    void rebuild(Handler base) {
      endpoint = std::move(base);
      for (auto& l : layers) endpoint = with_layer(std::move(endpoint), l);
    }
  };
  std::vector<Entry> entries;
  Handler fallback = not_found_handler;
  Handler nest_base;  // for nests: the unlayered dispatcher, kept per entry in `endpoint` origin

  static Handler dispatcher(std::shared_ptr<const MethodRouter> mr, std::string pattern) {
    return [mr, pattern](Request& req) -> Awaitable<Response> {
      req.matched_route = pattern;
      req.body_limit = mr->options_.body_limit;
      const Handler* get = nullptr;
      for (auto& [m, h] : mr->handlers_) {
        if (m == req.method) return h(req);
        if (m == Method::get) get = &h;
      }
      if (req.method == Method::head && get) return (*get)(req);
      if (mr->fallback_) return mr->fallback_(req);
      std::string allow;
      for (auto& [m, h] : mr->handlers_) {
        if (!allow.empty()) allow += ',';
        allow += to_string(m);
        if (m == Method::get && !std::any_of(mr->handlers_.begin(), mr->handlers_.end(),
                                             [](auto& p) { return p.first == Method::head; }))
          allow += ",HEAD";
      }
      return [](std::string methods) -> Awaitable<Response> {
        auto r = Response::empty(status::method_not_allowed);
        r.headers.set("allow", std::move(methods));
        co_return r;
      }(std::move(allow));
    };
  }

  const Entry* find(std::string_view path, Params& params, std::string& rest) const {
    auto parts = split_path(path);
    const Entry* best = nullptr;
    std::vector<int> best_rank;
    Params best_params;
    std::string best_rest;
    for (auto& e : entries) {
      Params p;
      std::vector<int> rank;
      std::string r;
      if (!match(e.segs, parts, e.is_nest, p, rank, r)) continue;
      // Lower rank wins; on a tie a route beats a nested router, then the earlier entry.
      bool better = !best || rank < best_rank || (rank == best_rank && best->is_nest && !e.is_nest);
      if (better) {
        best = &e;
        best_rank = std::move(rank);
        best_params = std::move(p);
        best_rest = std::move(r);
      }
    }
    if (best) {
      params = std::move(best_params);
      rest = std::move(best_rest);
    }
    return best;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::Router(const Router& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(const Router& o) {
  if (this != &o) impl_ = std::make_unique<Impl>(*o.impl_);
  return *this;
}
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Router& Router::route(std::string_view path, MethodRouter methods) {
  for (auto& e : impl_->entries) {
    if (!e.is_nest && e.pattern == path) {
      auto merged = std::make_shared<MethodRouter>(*e.methods);
      for (auto& [m, h] : methods.handlers_) merged->on(m, std::move(h));
      if (methods.fallback_) merged->fallback_ = std::move(methods.fallback_);
      if (methods.options_.body_limit != default_body_limit) merged->options_ = methods.options_;
      e.methods = merged;
      e.rebuild(Impl::dispatcher(merged, e.pattern));
      return *this;
    }
  }
  Impl::Entry e;
  e.segs = parse_pattern(path);
  e.pattern = std::string(path);
  e.methods = std::make_shared<MethodRouter>(std::move(methods));
  e.rebuild(Impl::dispatcher(e.methods, e.pattern));
  impl_->entries.push_back(std::move(e));
  return *this;
}

Router& Router::nest(std::string_view prefix, Router router) {
  auto inner = std::make_shared<const Router>(std::move(router));
  return nest_service(prefix, [inner](Request& req) { return inner->handle(req); });
}

Router& Router::nest_service(std::string_view prefix, Handler service) {
  Impl::Entry e;
  e.segs = parse_pattern(prefix);
  e.pattern = std::string(prefix);
  e.is_nest = true;
  e.rebuild(std::move(service));
  impl_->entries.push_back(std::move(e));
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& e : other.impl_->entries) impl_->entries.push_back(std::move(e));
  return *this;
}

Router& Router::fallback(Handler h) {
  impl_->fallback = std::move(h);
  return *this;
}

Router& Router::layer(Layer l) {
  route_layer(l);
  impl_->fallback = with_layer(std::move(impl_->fallback), std::move(l));
  return *this;
}

Router& Router::route_layer(Layer l) {
  for (auto& e : impl_->entries) {
    e.layers.push_back(l);
    e.endpoint = with_layer(std::move(e.endpoint), l);
  }
  return *this;
}

Awaitable<Response> Router::handle(Request& req) const {
  std::string_view path = req.nested_path.empty() ? std::string_view(req.path) : req.nested_path;
  Params params;
  std::string rest;
  const auto* e = impl_->find(path, params, rest);
  if (!e) co_return co_await impl_->fallback(req);
  for (auto& p : params) req.path_params.push_back(std::move(p));
  if (e->is_nest) {
    auto saved = req.nested_path;
    req.nested_path = rest;
    auto r = co_await e->endpoint(req);
    req.nested_path = std::move(saved);
    co_return r;
  }
  co_return co_await e->endpoint(req);
}

Handler Router::into_handler() const {
  auto frozen = std::make_shared<const Router>(*this);
  return [frozen](Request& req) { return frozen->handle(req); };
}

}  // namespace taluvo::net
