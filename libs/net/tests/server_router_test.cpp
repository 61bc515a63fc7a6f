/*
 * Checks routing, layers, body and query extraction, event framing, WebSocket upgrades and static
 * path cleaning in memory, without a socket. make() builds a request, call() hands it to a router,
 * and run() awaits the answer on an io_context of its own, so one case shares nothing with the
 * next but the router. In the table tests a row gives the input and the exact result expected.
 * Handlers from named() and layers from tag() leave their names in the response, which shows which
 * of them ran and in what order.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "taluvo/base/json.hpp"
#include "taluvo/net/extract.hpp"
#include "taluvo/net/json_body.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/net/sse.hpp"
#include "taluvo/net/static_files.hpp"
#include "taluvo/net/websocket.hpp"

namespace net = taluvo::net;
using net::Awaitable;
using net::Method;
using net::Request;
using net::Response;

namespace {

// Runs one awaitable to its end on the calling thread. The completion handler gets a value
// argument even when the coroutine threw, so the value is kept only if the exception pointer is
// null; otherwise the exception is rethrown here, inside the calling test.
template <class T>
T run(Awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  // Blocks until the coroutine has completed, so the locals that the handler writes by reference
  // are still alive at that point.
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

Request make(Method m, std::string target, std::string body = {}, std::string content_type = {}) {
  Request r;
  r.method = m;
  r.target = target;
  // Cuts at the first '?': "/x?a=1" gives path "/x" and query "a=1". Without one, q is npos and
  // the whole target becomes the path. Percent escapes stay as written in path; path_param()
  // decodes them later.
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  // An empty content_type leaves the header out altogether instead of sending an empty one.
  if (!content_type.empty()) r.headers.set("content-type", content_type);
  r.body = net::RequestBody::from_string(std::move(body));
  return r;
}

// The request is a coroutine parameter, not a capture, so it is moved into the coroutine frame and
// lives as long as handle() uses its reference. The router is only referenced, which works because
// run() blocks.
Response call(const net::Router& router, Request req) {
  return run([](const net::Router& rt, Request rq) -> Awaitable<Response> {
    co_return co_await rt.handle(rq);
  }(router, std::move(req)));
}

// A handler answering its name, the matched route and the decoded parameters.
net::Handler named(std::string name) {
  // The captured name lives in the closure, not in the coroutine frame, so the handler object must
  // outlive the coroutine it starts.
  return [name](Request& req) -> Awaitable<Response> {
    std::string out = name;
    for (auto& [k, v] : req.path_params) {
      auto decoded = net::path_param(req, k);
      // A parameter that fails to decode already carries a finished response as its error;
      // returning it is what yields the 400 for "%FF".
      if (!decoded) co_return std::move(decoded.error());
      out += " " + k + "=" + *decoded;
    }
    co_return Response::text(200, out);
  };
}

// A layer that records its name on the way in.
net::Layer tag(std::string name) {
  // Appends its name to a request header before calling next, so layers further in see the names
  // of those outside them.
  return [name](Request& req, net::Next next) -> Awaitable<Response> {
    auto trail = std::string(req.headers.get("x-trail").value_or(""));
    req.headers.set("x-trail", trail + name + ">");
    auto r = co_await next(req);
    // The request is passed on by reference, so after next it also holds the names added further
    // in. The outermost layer writes the response header last and still writes the full trail.
    r.headers.set("x-trail", std::string(req.headers.get("x-trail").value_or("")));
    co_return r;
  };
}

TEST(Router, PriorityTable) {
  net::Router api;
  api.route("/items/{id}", net::MethodRouter().get(named("item")).delete_(named("del")));
  api.route("/items/special", net::MethodRouter().get(named("special")));
  // Echoes the path so the table can show that a nested router's fallback sees the full
  // "/api/nothing", with the nest prefix kept.
  api.fallback([](Request& req) -> Awaitable<Response> {
    co_return Response::json(404, "{\"path\":\"" + req.path + "\"}");
  });
  net::Router root;
  // This literal path lies inside the nest's prefix and claims it for other methods too: GET
  // /api/tickets gives 405 and doesn't fall through to the nested 404.
  root.route("/api/tickets", net::MethodRouter().post(named("tickets")));
  root.nest("/api", api);
  root.route("/files/{*rest}", net::MethodRouter().get(named("files")));
  root.route("/", net::MethodRouter().get(named("home")));
  // The method fallback takes over where a matched path would otherwise answer 405, so POST /ui
  // gives 200.
  root.route("/ui", net::MethodRouter().get(named("ui")).fallback(named("ui-other-method")));

  struct Case {
    Method method;
    std::string target;
    int status;
    std::string body;
  };
  // Matching picks the path first and the method second. DELETE /api/items/special therefore gives
  // 405: the literal route wins the path, and the router doesn't go back to "/items/{id}",
  // although that one has a DELETE handler.
  const Case cases[] = {
      {Method::get, "/", 200, "home"},
      {Method::get, "/api/items/42", 200, "item id=42"},
      {Method::get, "/api/items/special", 200, "special"},  // literal beats parameter
      {Method::delete_, "/api/items/special", 405, ""},     // path matched, method not
      {Method::delete_, "/api/items/7", 200, "del id=7"},
      {Method::post, "/api/tickets", 200, "tickets"},  // parent literal beats the nest
      {Method::get, "/api/tickets", 405, ""},
      {Method::get, "/api/nothing", 404, "{\"path\":\"/api/nothing\"}"},  // nested fallback
      {Method::get, "/api", 404, "{\"path\":\"/api\"}"},
      {Method::get, "/elsewhere", 404, ""},  // root default fallback
      {Method::get, "/files/a/b/c.txt", 200, "files rest=a/b/c.txt"},
      {Method::head, "/api/items/1", 200, "item id=1"},  // HEAD served by GET
      {Method::post, "/ui", 200, "ui-other-method"},
      {Method::get, "/api/items/caf%C3%A9", 200, "item id=café"},
      {Method::get, "/api/items/%FF", 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {Method::get, "/api/items/", 404, "{\"path\":\"/api/items/\"}"},  // empty parameter
  };
  for (const auto& c : cases) {
    auto r = call(root, make(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << net::to_string(c.method) << " " << c.target;
    EXPECT_EQ(r.body, c.body) << net::to_string(c.method) << " " << c.target;
  }
  // The path matches but PUT has no handler, so the Allow header names what would work. HEAD is
  // listed though it was never registered, because GET serves it.
  auto r = call(root, make(Method::put, "/api/items/1"));
  EXPECT_EQ(r.headers.get("allow").value_or(""), "GET,HEAD,DELETE");
}

// A layer wraps what is registered when it is added, so the order of the calls below is what is
// being tested; moving a route past a layer call changes its expected trail.
TEST(Router, LayerOrderAndScope) {
  net::Router inner;
  inner.route("/gated", net::MethodRouter().get(named("gated")));
  inner.route_layer(tag("route"));                               // matched routes only
  inner.layer(tag("inner"));                                     // routes and fallback
  inner.route("/late", net::MethodRouter().get(named("late")));  // added after: no layers
  net::Router root;
  root.nest("/api", inner);
  root.route("/method",
             net::MethodRouter().get(net::with_layer(named("m"), tag("method"))).post(named("p")));
  root.layer(tag("a"));
  root.layer(tag("b"));  // added last: runs first
  // Added after both root layers, so its trail stays empty.
  root.route("/outside", net::MethodRouter().get(named("outside")));

  struct Case {
    Method method;
    std::string target;
    std::string trail;
  };
  // The trail reads from the outside in. For /api/gated the root layers come first, the later one
  // leading (b, a), then the nested router's layer, then its route layer. /api/late misses both
  // inner layers but keeps "b>a>", because the root layers wrap the nest as a whole.
  const Case cases[] = {
      {Method::get, "/api/gated", "b>a>inner>route>"},
      {Method::get, "/api/unknown", "b>a>inner>"},  // fallback: router layer yes, route layer no
      {Method::get, "/api/late", "b>a>"},
      {Method::get, "/method", "b>a>method>"},
      {Method::post, "/method", "b>a>"},
      {Method::get, "/nowhere", "b>a>"},  // root fallback existed when the layers were added
      {Method::get, "/outside", ""},
  };
  for (const auto& c : cases) {
    auto r = call(root, make(c.method, c.target));
    EXPECT_EQ(r.headers.get("x-trail").value_or(""), c.trail) << c.target;
  }
}

TEST(Router, LayerCanAnswerWithoutCallingNext) {
  net::Router r;
  r.route("/secret", net::MethodRouter().get(named("secret")));
  // Returning without calling next ends the request here, so neither the handler nor the fallback
  // runs.
  r.layer([](Request& req, net::Next next) -> Awaitable<Response> {
    if (!req.headers.contains("authorization")) co_return Response::empty(401);
    co_return co_await next(req);
  });
  EXPECT_EQ(call(r, make(Method::get, "/secret")).status, 401);
  EXPECT_EQ(call(r, make(Method::get, "/unknown")).status, 401);  // before 404
  auto req = make(Method::get, "/secret");
  // Set with a capital letter and found by the layer in lower case: header lookup ignores case.
  req.headers.set("Authorization", "Bearer x");
  EXPECT_EQ(call(r, std::move(req)).body, "secret");
}

// The target type of the JSON cases. The default of count is a C++ initialiser only; what a body
// must contain is decided by the Record below.
struct Turn {
  std::string prompt;
  std::uint32_t count = 0;
};

}  // namespace

// A specialisation has to be declared in a namespace that encloses its template, so the unnamed
// namespace is closed before it and opened again after it.
template <>
struct taluvo::base::json::Record<Turn> {
  static constexpr std::string_view expecting = "struct Turn";
  static constexpr auto fields =
      std::tuple{field("prompt", &Turn::prompt), field("count", &Turn::count)};
  static constexpr auto unknown = Unknown::refuse;
};

namespace {

TEST(Router, BodyRejectionTable) {
  net::Router r;
  auto json_handler = [](Request& req) -> Awaitable<Response> {
    auto turn = co_await net::read_json<Turn>(req);
    if (!turn) co_return std::move(turn.error());
    co_return Response::text(200, turn->prompt + std::to_string(turn->count));
  };
  auto text_handler = [](Request& req) -> Awaitable<Response> {
    auto text = co_await net::read_text(req);
    if (!text) co_return std::move(text.error());
    co_return Response::text(200, *text);
  };
  // The limit belongs to the route: the same handler refuses 41 bytes on /small and accepts them
  // on /json.
  r.route("/small", net::MethodRouter().post(json_handler).body_limit(40));
  r.route("/json", net::MethodRouter().post(json_handler));
  r.route("/text", net::MethodRouter().post(text_handler).body_limit(8));

  const std::string at_limit = R"({"prompt":"xxxxxxxxxxxxxxxxx","count":1})";  // 40 bytes
  // The limit rows depend on this exact size: 40 bytes pass on /small, and one added space gives
  // 413.
  ASSERT_EQ(at_limit.size(), 40u);
  struct Case {
    std::string path;
    std::string content_type;
    std::string body;
    int status;
    std::string text;
  };
  // Malformed JSON gives 400, while well-formed JSON of the wrong shape gives 422. Columns count
  // from 1 and point at the byte where the problem was noticed: 26 is the stray x, 11 the closing
  // brace at which prompt is still missing, 25 the closing quote of "1". In the text rows, C3
  // followed by "(" is an invalid sequence, while E2 82 at the end is the start of a three-byte
  // one and so incomplete.
  const Case cases[] = {
      {"/small", "application/json", at_limit, 200, "xxxxxxxxxxxxxxxxx1"},
      {"/small", "application/json", at_limit + " ", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"/json", "application/json", at_limit + " ", 200, "xxxxxxxxxxxxxxxxx1"},
      {"/json", "text/plain", at_limit, 415,
       "Expected request with `Content-Type: application/json`"},
      {"/json", "", at_limit, 415, "Expected request with `Content-Type: application/json`"},
      {"/json", "application/vnd.thing+json; charset=utf-8", at_limit, 200, "xxxxxxxxxxxxxxxxx1"},
      {"/json", "application/json", R"({"prompt":"a","count":1} x)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 26"},
      {"/json", "application/json", R"({"count":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `prompt` at "
       "line 1 column 11"},
      {"/json", "application/json", R"({"prompt":"a","count":"1"})", 422,
       "Failed to deserialize the JSON body into the target type: count: invalid type: string "
       "\"1\", expected u32 at line 1 column 25"},
      {"/text", "", "12345678", 200, "12345678"},
      {"/text", "", "123456789", 413, "Failed to buffer the request body: length limit exceeded"},
      {"/text", "", "ab\xC3(", 400,
       "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"/text", "", "ab\xE2\x82", 400,
       "Request body didn't contain valid UTF-8: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    auto resp = call(r, make(Method::post, c.path, c.body, c.content_type));
    EXPECT_EQ(resp.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(resp.body, c.text) << c.path << " " << c.body;
    // Refusals are plain text whichever extractor made them, also on the JSON routes.
    if (c.status != 200) {
      EXPECT_EQ(resp.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    }
  }
}

TEST(Extract, QueryAndTypedParams) {
  // Covers a plain pair, '+' as a space, an escaped slash, an empty piece between "&&" that is
  // skipped, and a key without '='. Five pieces therefore give four pairs.
  auto req = make(Method::get, "/x?a=1&b=two+words&c=%2F&&d");
  auto pairs = net::query_pairs(req);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "two words"}));
  EXPECT_EQ(pairs[2].second, "/");
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"d", ""}));
  EXPECT_EQ(net::query_rejection("missing field `x`").body,
            "Failed to deserialize query string: missing field `x`");

  // Filled in by hand, since no router has matched this request.
  req.path_params = {{"n", "12"}, {"bad", "abc"}};
  EXPECT_EQ(*net::path_param_u64(req, "n"), 12u);
  auto bad = net::path_param_u64(req, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().body, "Invalid URL: Cannot parse `bad` with value `\"abc\"` to a `u64`");
}

TEST(Sse, EventFraming) {
  net::SseEvent e;
  e.data = "one\ntwo\r\nthree";
  e.event = "update";
  // A line break in an id would end the field early, so it comes out as a space, whereas breaks in
  // data start a further "data:" line; "\r\n" counts as one break.
  e.id = "7\nx";
  EXPECT_EQ(net::format_sse_event(e),
            "event: update\ndata: one\ndata: two\ndata: three\nid: 7 x\n\n");
  // Unset fields write no line at all. The empty line at the end is what closes an event.
  EXPECT_EQ(net::format_sse_event({.data = "{}"}), "data: {}\n\n");
}

TEST(WebSocketUpgrade, RejectionTable) {
  struct Case {
    Method method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // A complete handshake, from which without() removes one header per row, so that a refusal can
  // only come from the header left out. Connection is a list here, and "Upgrade" must be found in
  // it regardless of case.
  std::vector<std::pair<std::string, std::string>> good = {{"Connection", "keep-alive, Upgrade"},
                                                           {"Upgrade", "websocket"},
                                                           {"Sec-WebSocket-Version", "13"},
                                                           {"Sec-WebSocket-Key", "abc"}};
  auto without = [&](std::string_view name) {
    auto h = good;
    std::erase_if(h, [&](auto& p) { return p.first == name; });
    return h;
  };
  const Case cases[] = {
      {Method::post, good, 405, "Request method must be `GET`"},
      {Method::get, without("Connection"), 400, "Connection header did not include 'upgrade'"},
      {Method::get, without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"},
      {Method::get, without("Sec-WebSocket-Version"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {Method::get, without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
      {Method::get, good, 101, ""},
  };
  for (const auto& c : cases) {
    auto req = make(c.method, "/ws");
    for (auto& [k, v] : c.headers) req.headers.set(k, v);
    // The session callback does nothing, because only the response is examined here.
    auto r = net::upgrade(req, [](net::WebSocket) -> Awaitable<void> { co_return; });
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    // The response carries an upgrade only with status 101; a refusal must leave it null.
    EXPECT_EQ(r.upgrade != nullptr, c.status == 101);
  }
}

TEST(StaticFiles, RelativePathTable) {
  struct Case {
    std::string raw;
    std::optional<std::string> rel;
  };
  // "/" gives an empty path, which is a valid result and differs from nullopt, a refusal. Empty
  // and "." segments are dropped, but ".." is refused and not resolved: "/a%2F.." fails although
  // it would end at the root itself. Escapes are decoded before the check, so "%2e%2e" counts as
  // "..". Backslashes, NUL bytes and broken escapes are refused as well.
  const Case cases[] = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"/a/./b//c.txt", "a/b/c.txt"},
      {"/caf%C3%A9.txt", "café.txt"},
      {"/..", std::nullopt},
      {"/a/../../etc/passwd", std::nullopt},
      {"/%2e%2e/etc/passwd", std::nullopt},
      {"/%2E%2E/etc/passwd", std::nullopt},
      {"/a%2f..%2f..%2fetc", std::nullopt},
      {"/a%2F..", std::nullopt},
      {"/..%5cetc", std::nullopt},
      {"/a\\..\\b", std::nullopt},
      {"/a.txt%00.html", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/%2e%2e%2f%2e%2e%2fetc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::static_relative_path(c.raw), c.rel) << c.raw;
}

}  // namespace
