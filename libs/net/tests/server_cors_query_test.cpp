// The cross-origin layer and the query-string record reader.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "taluvo/net/cors.hpp"
#include "taluvo/net/query.hpp"
#include "taluvo/net/router.hpp"

namespace net = taluvo::net;

namespace {

// Calls a handler without a server. The context returns from run() once it has no work left, and
// by then the completion handler has filled out.
net::Response run(net::Handler& h, net::Request& req) {
  boost::asio::io_context io;
  std::optional<net::Response> out;
  boost::asio::co_spawn(io, h(req),
                        [&](std::exception_ptr, net::Response r) { out = std::move(r); });
  io.run();
  return std::move(*out);
}

TEST(CorsLayerTest, PreflightsAreAnsweredBeforeLaterLayers) {
  int reached = 0;
  net::Router r;
  r.route("/x", net::MethodRouter().get([&](net::Request&) -> net::Awaitable<net::Response> {
    ++reached;
    co_return net::Response::text(200, "ok");
  }));
  // This layer refuses whatever reaches it. The CORS layer is added after it and must still act
  // first, so a preflight that gets 200 has not come this far.
  r.layer([](net::Request&, net::Next) -> net::Awaitable<net::Response> {
    co_return net::Response::empty(401);
  });
  net::CorsOptions o;
  o.allowed_origins = {"http://localhost:3333"};
  o.allowed_methods = {net::Method::get, net::Method::post};
  o.allowed_headers = {"authorization"};
  r.layer(net::cors_layer(o));
  auto h = r.into_handler();

  net::Request pre;
  pre.method = net::Method::options;
  pre.path = pre.nested_path = "/x";
  pre.headers.set("origin", "http://localhost:3333");
  pre.headers.set("access-control-request-method", "GET");
  auto a = run(h, pre);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(*a.headers.get("access-control-allow-origin"), "http://localhost:3333");
  EXPECT_EQ(*a.headers.get("access-control-allow-methods"), "GET,POST");

  // Only the port differs from the allowed origin. The preflight is still answered with 200, and
  // the absent allow-origin header is what makes a browser refuse.
  pre.headers.set("origin", "http://localhost:3334");
  auto b = run(h, pre);
  EXPECT_EQ(b.status, 200);
  EXPECT_FALSE(b.headers.get("access-control-allow-origin"));

  net::Request get;
  get.path = get.nested_path = "/x";
  get.headers.set("origin", "http://localhost:3333");
  auto c = run(h, get);
  EXPECT_EQ(c.status, 401) << "an ordinary request still meets the later layers";
  // The refusal carries the CORS header too, since without it a browser would hide the 401 from
  // the calling page.
  EXPECT_EQ(*c.headers.get("access-control-allow-origin"), "http://localhost:3333");
  EXPECT_EQ(reached, 0);
}

TEST(QueryReaderTest, MembersAndTheirRefusals) {
  // 4294967296 is 2^32, one more than the largest 32-bit unsigned value.
  net::QueryReader q({{"silo", "a b"},
                      {"limit", "12"},
                      {"dup", "1"},
                      {"dup", "2"},
                      {"big", "4294967296"},
                      {"neg", "-1"},
                      {"empty", ""}});
  EXPECT_EQ(*q.text("silo"), "a b");
  EXPECT_EQ(q.text("nope").error(), "missing field `nope`");
  EXPECT_EQ(q.optional_text("dup").error(), "duplicate field `dup`");
  // Two layers are unwrapped: the outer one holds a value or an error, the inner one tells whether
  // the field was there. A missing optional field is therefore a success with nothing inside, as
  // the next check shows.
  EXPECT_EQ(**q.optional_u32("limit"), 12u);
  EXPECT_FALSE(*q.optional_u32("absent"));
  EXPECT_EQ(q.optional_u32("big").error(), "number too large to fit in target type");
  EXPECT_EQ(q.optional_u32("neg").error(), "invalid digit found in string");
  EXPECT_EQ(q.optional_u32("empty").error(), "cannot parse integer from empty string");
}

}  // namespace
