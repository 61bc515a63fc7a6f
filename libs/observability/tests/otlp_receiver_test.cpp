/*
 * Drives the trace receiver's router in process, without a socket, and checks both the HTTP
 * answers and the events left on the channel. A test fills in spans, body_of serialises them into
 * an export request, post adds the headers, and call runs the handler to its end. The fixture's
 * router works on the same token registry and channel as the test, so a test can change tokens,
 * drain events or drop the receiving end between requests. Since call returns only when the
 * handler is done, the channel can be inspected right after it without waiting.
 */
#include "taluvo/observability/otlp_receiver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "otlp_trace.pb.h"

namespace taluvo::observability::otlp_receiver {
namespace {

using net::Awaitable;
using net::Request;
using net::Response;

Response call(const net::Router& router, Request req) {
  boost::asio::io_context io;
  std::optional<Response> out;
  // The lambda captures nothing: the request is a by-value parameter and so lives in the coroutine
  // frame, while the router stays a reference that outlives the io.run() below.
  auto task = [](const net::Router& rt, Request rq) -> Awaitable<Response> {
    co_return co_await rt.handle(rq);
  };
  auto a = task(router, std::move(req));
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, Response r) {
    if (!e) out.emplace(std::move(r));
  });
  // Returns once no work is left, which means the completion handler has already stored the
  // response when out is read.
  io.run();
  return std::move(*out);
}

// The defaults make a request that the receiver accepts. Passing nullopt leaves the header out
// altogether, which is a different case from sending it empty.
Request post(std::string body, std::optional<std::string> auth = "Bearer tok-a",
             std::optional<std::string> content_type = "application/x-protobuf") {
  Request r;
  r.method = net::Method::post;
  r.target = r.path = "/v1/traces";
  if (auth) r.headers.set("authorization", *auth);
  if (content_type) r.headers.set("content-type", *content_type);
  r.body = net::RequestBody::from_string(std::move(body));
  return r;
}

// The setter chosen here fixes the kind of the value, and the receiver looks at that kind: a token
// count sent through this helper is a string and is not converted, so counts need attr_int.
void attr(taluvo::otlp::Span* span, std::string key, std::string value) {
  auto* kv = span->add_attributes();
  kv->set_key(std::move(key));
  kv->mutable_value()->set_string_value(std::move(value));
}
void attr_int(taluvo::otlp::Span* span, std::string key, std::int64_t value) {
  auto* kv = span->add_attributes();
  kv->set_key(std::move(key));
  kv->mutable_value()->set_int_value(value);
}

// Puts the spans under one resource and one scope. An empty list still gives a decodable request,
// which the tests use to get a 200 without producing events.
std::string body_of(const std::vector<taluvo::otlp::Span>& spans) {
  taluvo::otlp::ExportTraceServiceRequest req;
  auto* ss = req.add_resource_spans()->add_scope_spans();
  for (const auto& s : spans) *ss->add_spans() = s;
  return req.SerializeAsString();
}

// Fixture with a channel of 8 slots and one token, tok-a for silo-a. The receiving end sits in an
// optional so that a test can destroy it and see how the router answers once nobody reads.
class Receiver : public ::testing::Test {
 protected:
  Receiver() {
    auto [tx, rx] = make_event_channel(8);
    receiver.emplace(std::move(rx));
    registry.register_token("tok-a", "silo-a");
    state = std::make_shared<OtlpReceiverState>(OtlpReceiverState{registry, tx});
    router = build_router(state);
  }
  // Takes what is queued and stops at the first empty read instead of waiting, so it also leaves
  // all slots free for the next request.
  std::vector<ObservabilityEvent> drain() {
    std::vector<ObservabilityEvent> out;
    while (auto e = receiver->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  SiloTokenRegistry registry;
  std::optional<EventReceiver> receiver;
  std::shared_ptr<OtlpReceiverState> state;
  net::Router router;
};

TEST_F(Receiver, BearerCheckAndContentTypes) {
  std::string valid = body_of({});
  struct Case {
    std::string body;
    std::optional<std::string> auth;
    std::optional<std::string> content_type;
    int status;
    std::string response;
  };
  // The first two rows give 401 for good and bad bytes alike, so the token is checked before the
  // body is decoded. The scheme is case-sensitive and a trailing space counts as part of the
  // token. The content type is matched without regard to case or parameters, and a missing one
  // passes as protobuf. The last body is one byte over the limit and gets a 400 without text.
  std::vector<Case> cases{
      {valid, std::nullopt, "application/x-protobuf", 401, ""},
      {"\xff\xff garbage", std::nullopt, "application/x-protobuf", 401, ""},
      {valid, "bearer tok-a", "application/x-protobuf", 401, ""},
      {valid, "Bearer", "application/x-protobuf", 401, ""},
      {valid, "Bearer tok-a ", "application/x-protobuf", 401, ""},
      {valid, "Bearer other", "application/x-protobuf", 401, ""},
      {valid, "Bearer tok-a", "Application/X-Protobuf; charset=x", 200, "{}"},
      {valid, "Bearer tok-a", std::nullopt, 200, "{}"},
      {valid, "Bearer tok-a", "application/json", 400, "invalid payload"},
      {"\x0a\x05\x12\x03\x12\x01", "Bearer tok-a", "application/protobuf", 400, "invalid payload"},
      {std::string(kMaxBodyBytes + 1, '\0'), "Bearer tok-a", "application/x-protobuf", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = call(router, post(c.body, c.auth, c.content_type));
    EXPECT_EQ(r.status, c.status) << c.auth.value_or("-") << " " << c.content_type.value_or("-");
    EXPECT_EQ(r.body, c.response);
  }
  // The health path answers without an authorization header, unlike the trace path.
  Request health;
  health.target = health.path = "/health";
  auto h = call(router, std::move(health));
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"status":"ok"})");
}

// A new token for a silo replaces its old one, so tok-a stops working as soon as tok-b is
// registered for silo-a. Registering tok-b again for silo-b moves it there. The last check shows
// that a router built earlier sees these changes.
TEST_F(Receiver, RegistryKeepsOneTokenPerSilo) {
  registry.register_token("tok-b", "silo-a");
  EXPECT_FALSE(registry.authenticate("tok-a"));
  EXPECT_EQ(registry.authenticate("tok-b"), "silo-a");
  registry.register_token("tok-b", "silo-b");
  EXPECT_EQ(registry.authenticate("tok-b"), "silo-b");
  EXPECT_EQ(call(router, post(body_of({}), "Bearer tok-a")).status, 401);
}

TEST_F(Receiver, SpansBecomeEvents) {
  taluvo::otlp::Span chat;
  chat.set_name("chat m");
  // No session attribute is set on this span, so the session id falls back to the trace id in
  // lower-case hex: the two bytes 0a ff become "0aff".
  chat.set_trace_id(std::string("\x0a\xff", 2));
  // Timestamps are cut, not rounded, to milliseconds: .123456789 gives .123. The end lies
  // 500,000,000 ns later, which makes total_ms 500.
  chat.set_start_time_unix_nano(1767225600123456789ULL);  // 2026-01-01T00:00:00.123456789Z
  chat.set_end_time_unix_nano(1767225600623456789ULL);
  attr(&chat, "gen_ai.operation.name", "chat");
  attr(&chat, "gen_ai.request.model", "model-x");
  attr(&chat, "gen_ai.usage.input_tokens", "12");  // wrong kind: skipped
  attr_int(&chat, "gen_ai.usage.output_tokens", 34);

  // The operation name is compared case-sensitively, so "Chat" does not make this an inference
  // event and it becomes a tool event named after the span. Its end precedes its start by a
  // second, and the duration comes out as 0 rather than negative.
  taluvo::otlp::Span tool;
  tool.set_name("run_shell");
  tool.set_start_time_unix_nano(2000000000ULL);
  tool.set_end_time_unix_nano(1000000000ULL);
  attr(&tool, "gen_ai.operation.name", "Chat");
  attr(&tool, "gen_ai.session.id", "sess-1");
  attr(&tool, "gen_ai.tool.arguments", "{\"cmd\":\"curl -H token=abc\"}");
  tool.mutable_status()->set_code(2);

  taluvo::otlp::Span bare;  // no times, no trace id, status OK
  bare.set_name("noop");
  bare.mutable_status()->set_code(1);

  auto r = call(router, post(body_of({chat, tool, bare})));
  ASSERT_EQ(r.status, 200);
  auto events = drain();
  ASSERT_EQ(events.size(), 3u);

  auto& inf = std::get<InferenceEvent>(events[0]);
  EXPECT_EQ(inf.timestamp, "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(inf.session_id, "0aff");
  EXPECT_EQ(inf.silo_name, "silo-a");
  EXPECT_EQ(inf.model_version, "model-x");
  EXPECT_FALSE(inf.input_tokens);
  EXPECT_EQ(inf.output_tokens, 34);
  EXPECT_EQ(inf.total_ms, 500);

  auto& t = std::get<ToolExecutionEvent>(events[1]);
  EXPECT_EQ(t.tool_name, "run_shell");
  EXPECT_EQ(t.session_id, "sess-1");
  // Redaction drops everything from the secret to the end of the text, closing quote and brace
  // included, so the stored value is no longer valid JSON.
  EXPECT_EQ(t.args_json, "{\"cmd\":\"curl -H [REDACTED]");
  // Span status 2, the OTLP error code, maps to exit code 1; status 1, OK, maps to 0 in the last
  // span.
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_EQ(t.execution_ms, 0);

  auto& b = std::get<ToolExecutionEvent>(events[2]);
  EXPECT_EQ(b.timestamp.size(), 23u);  // reception time, now_utc form
  EXPECT_FALSE(b.session_id);
  EXPECT_EQ(b.exit_code, 0);
}

// Of 8 slots the receiver may fill 6, so the first 5 spans fit. The second batch finds too little
// room and none of it is queued, which is why draining still gives 5.
TEST_F(Receiver, BatchRefusedWholeWhenChannelLacksRoom) {
  std::vector<taluvo::otlp::Span> spans(5);
  for (auto& s : spans) s.set_name("x");
  ASSERT_EQ(call(router, post(body_of(spans))).status, 200);
  auto r = call(router, post(body_of(spans)));  // 3 free slots, 5 spans
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.get("retry-after"), "1");
  EXPECT_EQ(drain().size(), 5u);

  // A closed channel must answer 500 and not 429, because trying again later cannot succeed.
  receiver.reset();  // writer gone
  EXPECT_EQ(call(router, post(body_of({spans[0]}))).status, 500);
}

TEST_F(Receiver, BatchBeyondTheReceiversShareIsRefusedWholeAtOnce) {
  // The channel holds 8 and 2 of them stay for the other producers.
  for (std::size_t n : {std::size_t(7), std::size_t(20)}) {
    // 7 would fit the empty channel but exceeds the receiver's share of 6; 20 exceeds the whole
    // channel. Neither can ever be accepted in one piece, however empty the channel is.
    std::vector<taluvo::otlp::Span> spans(n);
    for (auto& s : spans) s.set_name("x");
    auto r = call(router, post(body_of(spans)));
    EXPECT_EQ(r.status, 429) << n;
    // Nothing of it queued, so a retry cannot record any span twice.
    EXPECT_TRUE(drain().empty()) << n;
  }
}

// Agents flooding the trace endpoint never cost a tool-call audit row: the audit queues without
// waiting on the same channel.
TEST(ReceiverFlood, AuditRecordsStillQueueBesideAFullShareOfSpans) {
  auto [tx, rx] = make_event_channel(kEventChannelCapacity);
  SiloTokenRegistry registry;
  registry.register_token("tok-a", "silo-a");
  auto router = build_router(std::make_shared<OtlpReceiverState>(OtlpReceiverState{registry, tx}));
  ObservabilitySink audit;
  audit.set(tx);

  std::vector<taluvo::otlp::Span> batch(300);
  for (auto& s : batch) s.set_name("span");
  std::vector<taluvo::otlp::Span> huge(2000);
  for (auto& s : huge) s.set_name("span");
  int accepted = 0;
  // Batches one and two bring the queue to 300 and 600. A third would need 900, over the limit of
  // 768, so it and the later ones are refused whole.
  for (int i = 0; i < 5; ++i) accepted += call(router, post(body_of(batch))).status == 200;
  EXPECT_EQ(call(router, post(body_of(huge))).status, 429);
  EXPECT_EQ(accepted, 2);  // 600 of the 768 the receiver may fill

  constexpr int kAudits = 256;
  for (int i = 0; i < kAudits; ++i) {
    ToolExecutionEvent e;
    e.timestamp = now_utc();
    e.silo_name = "silo-a";
    e.tool_name = "audited_" + std::to_string(i);
    // A record that finds no room would go unnoticed here; only the count after draining shows
    // whether one was lost.
    try_send_event(audit, ObservabilityEvent{e});
  }
  int audited = 0, spans = 0;
  while (auto e = rx.try_recv()) {
    const auto* t = std::get_if<ToolExecutionEvent>(&*e);
    if (t && t->tool_name.starts_with("audited_"))
      ++audited;
    else
      ++spans;
  }
  EXPECT_EQ(audited, kAudits);
  EXPECT_EQ(spans, 600);
}

TEST_F(Receiver, StartTimesBeyondSignedNanosecondsTakeTheReceptionTime) {
  // The second value is 2^63 - 1, the last that fits signed 64-bit nanoseconds, and the third is
  // one more. Zero counts as not set. An empty string marks the cases that fall back to the time
  // of reception.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {1767225600123456789ULL, "2026-01-01T00:00:00.123Z"},
      {9223372036854775807ULL, "2262-04-11T23:47:16.854Z"},
      {9223372036854775808ULL, ""},  // 2^63
      {18446744073709551615ULL, ""},
      {0, ""},
  };
  for (const auto& [start, expected] : cases) {
    taluvo::otlp::Span span;
    span.set_name("x");
    span.set_start_time_unix_nano(start);
    ASSERT_EQ(call(router, post(body_of({span}))).status, 200);
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    const auto& ts = std::get<ToolExecutionEvent>(events[0]).timestamp;
    if (expected.empty()) {
      // The reception time cannot be predicted, so its form is checked: 23 characters with a space
      // at index 10, where a converted span time has 24, with T and a final Z.
      EXPECT_EQ(ts.size(), 23u) << start << ": " << ts;  // now_utc form
      EXPECT_EQ(ts[10], ' ') << start << ": " << ts;
    } else {
      EXPECT_EQ(ts, expected) << start;
    }
  }
}

// The function returns an error text or nothing. Empty input is fine, since a protobuf message
// with no fields set takes up no bytes.
TEST(ReceiverDecode, ErrorText) {
  auto e = check_decodable("\x0a\x05\x12\x03\x12\x01");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->starts_with("protobuf decode error: "));
  EXPECT_FALSE(check_decodable(""));
}

}  // namespace
}  // namespace taluvo::observability::otlp_receiver
