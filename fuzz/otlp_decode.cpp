// The OTLP trace receiver on request bodies from silo agents: any body is either turned into
// ledger events or refused with 400, and the decoder's own check agrees.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "taluvo/observability/otlp_receiver.hpp"

namespace otlp = taluvo::observability::otlp_receiver;
namespace net = taluvo::net;
using taluvo::fuzz::check;

namespace {

// Posts each fuzz input as a trace request to one in-process router and compares the status with
// what check_decodable says of the same bytes. The router and the event channel's receiving end
// sit in a static Receiver that later inputs reuse.
struct Receiver {
  Receiver() {
    auto [tx, rx] = taluvo::observability::make_event_channel(1 << 16);
    events.emplace(std::move(rx));
    otlp::SiloTokenRegistry registry;
    registry.register_token("tok", "silo");
    router = otlp::build_router(
        std::make_shared<otlp::OtlpReceiverState>(otlp::OtlpReceiverState{registry, tx}));
  }
  std::optional<taluvo::observability::EventReceiver> events;
  net::Router router;
};

int post(const net::Router& router, std::string body) {
  net::Request r;
  r.method = net::Method::post;
  r.target = r.path = "/v1/traces";
  // Matches the token registered in the constructor, so the status turns on the body and not on
  // authorization.
  r.headers.set("authorization", "Bearer tok");
  r.headers.set("content-type", "application/x-protobuf");
  r.body = net::RequestBody::from_string(std::move(body));
  boost::asio::io_context io;
  int status = 0;
  // The request is a by-value parameter, so the coroutine frame owns it across suspensions; the
  // router is only borrowed and outlives io.run().
  auto task = [](const net::Router& rt, net::Request rq) -> net::Awaitable<net::Response> {
    co_return co_await rt.handle(rq);
  };
  boost::asio::co_spawn(io, task(router, std::move(r)),
                        [&](std::exception_ptr e, net::Response res) {
                          check(!e, "the receiver threw");
                          status = res.status;
                        });
  // Returns once no work is left; a handler that never completed would leave status at 0, which
  // matches neither 200 nor 400.
  io.run();
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Receiver receiver;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto error = otlp::check_decodable(body);
  check(!error || error->starts_with("protobuf decode error: "), "unexpected decode error text");
  const int status = post(receiver.router, body);
  check(status == (error ? 400 : 200), "the receiver and the decoder disagree");
  // Drained here because the channel outlives this input.
  while (receiver.events->try_recv()) {
  }
  return 0;
}
