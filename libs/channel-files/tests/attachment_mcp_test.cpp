/*
 * Exercises the attachment tools as an MCP client would, mostly by handing requests straight to
 * the router and once over a real loopback connection. The fixture builds two silos, a registry
 * that opens grants on them, a scripted sender and a manual clock; a grant's token in the
 * authorization header decides which silo a call sees. Tests that need a request to be in flight
 * spawn it, wait until it is known to be parked, and then advance the clock or close the grant.
 * Waiting first matters, since an earlier step would test another path.
 */
#include "taluvo/channel_files/attachment_mcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "taluvo/base/async.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_files {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

// A fixed day makes the paths of shared files predictable, as in shared/2026-01-31/a.md.
class FixedDate : public LocalDateClock {
 public:
  std::string today() const override { return "2026-01-31"; }
};
// Reports far more space than the small files here need, so the result does not depend on the disk
// of the machine.
class Plenty : public SpaceProbe {
 public:
  std::expected<std::uint64_t, std::string> available_bytes(
      const std::filesystem::path&) const override {
    return 100'000'000'000;
  }
};

// Answers as scripted; `hold` parks the send until the grant closes it.
class ScriptedSender : public FileSender {
 public:
  SendOutcome outcome{SendOutcome::Kind::Sent, 0, {}};
  bool hold = false;
  std::vector<std::string> sent;
  // Atomic because the test thread polls it while the send runs on the runtime. It is raised after
  // `sent` is filled and before the send parks, so a positive count means that the send has begun.
  std::atomic<int> calls{0};
  base::Awaitable<SendOutcome> send(std::filesystem::path, std::string display_name) override {
    sent.push_back(display_name);
    calls.fetch_add(1);
    if (hold) co_await base::sleep(std::chrono::hours(1));
    co_return outcome;
  }
};

// A body whose bytes never come.
class StalledBody : public net::BodySource {
 public:
  base::Awaitable<std::expected<std::optional<std::string>, net::BodyError>> next(
      std::size_t) override {
    co_await base::sleep(std::chrono::hours(1));
    co_return std::optional<std::string>();
  }
  // A small announced length, so that the request cannot be refused for its size and has to wait
  // for its bytes.
  std::optional<std::uint64_t> length() const override { return 10; }
};

// Builds the text of a JSON-RPC 2.0 request.
std::string rpc(std::string_view method, const Value& params, int id = 1) {
  Value m = Value::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  m["params"] = params;
  return m.dump();
}

// Serves `r` and leaves the status in `status` (0 until then).
base::Awaitable<void> serve_into(net::Handler handler, net::Request* r, std::atomic<int>* status) {
  auto answer = co_await handler(*r);
  status->store(answer.status);
}

std::string call(std::string_view tool, const Value& arguments) {
  return rpc("tools/call", Value{{"name", tool}, {"arguments", arguments}});
}

// Both silos hold a file at the same relative path with different text, so the text returned shows
// whose workspace was read.
class AttachmentMcpTest : public ::testing::Test {
 protected:
  AttachmentMcpTest() : dir_("attachment-mcp") {
    for (auto silo : {"ops", "eng"}) {
      std::filesystem::create_directories(workspace(silo) / "attachments" / "d");
      std::ofstream(workspace(silo) / "attachments/d/note.txt") << "hello from " << silo;
    }
    std::filesystem::create_directories(dir_.path() / "staging");
  }
  std::filesystem::path workspace(std::string_view silo) const {
    return dir_.path() / "silos" / silo;
  }
  // Opens a grant that the caller must keep: the tests rely on its token being valid while it is
  // open and refused after close.
  Grant open(std::string_view silo) {
    return registry_->open(std::string(silo), "thread", workspace(silo), sender_);
  }

  // `token` is the complete header value, including the word "Bearer", which lets a test send
  // malformed ones. An empty value leaves the header out altogether.
  net::Request request(std::string body, std::string_view token, bool origin = false) {
    net::Request r;
    r.method = net::Method::post;
    r.path = r.target = r.nested_path = "/mcp";
    r.headers.add("host", "127.0.0.1:4000");
    if (!token.empty()) r.headers.add("authorization", std::string(token));
    if (origin) r.headers.add("origin", "http://evil.example");
    r.body = net::RequestBody::from_string(std::move(body));
    return r;
  }
  // Requests run on a strand of their own, as the server runs each connection.
  net::Response serve(net::Request r) {
    auto handler = router_.into_handler();
    auto strand = boost::asio::make_strand(rt_.executor());
    // The lambda borrows `r`, `strand` and `handler` by reference. That holds because the call
    // returns with the finished response, while all three are still in scope.
    return testing::run(rt_, [&]() -> base::Awaitable<net::Response> {
      auto op = boost::asio::co_spawn(strand, handler(r), boost::asio::use_awaitable);
      co_return co_await std::move(op);
    });
  }
  // Starts the request and returns at once. The coroutine is detached and holds bare pointers, so
  // the caller must keep the request and the status alive, which the tests do by waiting until the
  // status is no longer 0.
  void spawn_serving(net::Request* r, std::atomic<int>* status) {
    boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                          serve_into(router_.into_handler(), r, status), boost::asio::detached);
  }
  // The JSON-RPC answer of a 200 response.
  static Value answer(const net::Response& r) {
    // This check does not stop the test. A body that is not JSON becomes a null value, and the
    // comparisons in the caller then report the mismatch.
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = base::json::parse(r.body);
    return v ? *v : Value();
  }
  static std::string bearer(const Grant& g) { return "Bearer " + g.token(); }

  // The order of the members matters: the registry takes its staging path from dir_, and the
  // router takes the registry and the clock. They are destroyed in reverse.
  taluvo::testing::TempDir dir_;
  taluvo::testing::StartedRuntime rt_;
  // Time limits run on this clock, so a test reaches a time-out by advancing it and does not wait
  // in real time.
  std::shared_ptr<base::time::ManualClock> clock_ = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<GrantRegistry> registry_ = std::make_shared<GrantRegistry>(
      dir_.path() / "staging", std::make_shared<FixedDate>(), std::make_shared<Plenty>());
  std::shared_ptr<ScriptedSender> sender_ = std::make_shared<ScriptedSender>();
  net::Router router_ = attachment_router(
      registry_, clock_, std::make_shared<const DocumentConverters>(packaged_converters()));
};

TEST_F(AttachmentMcpTest, OnlyTheExactBearerOfAnOpenGrantWithoutOriginIsAdmitted) {
  auto grant = open("ops");
  auto closed = open("eng");
  // Copied before the grant is closed, so that a once valid token can be presented afterwards.
  const std::string closed_token = closed.token();
  closed.close();
  const auto ping = rpc("ping", Value::object());
  struct Case {
    const char* name;
    std::string authorization;
    bool origin;
    int status;
  };
  // The cases differ from the exact header in one respect each: the case of the word, the spacing,
  // a stray byte, a closed grant or an Origin header. The last two show the order of the checks:
  // an Origin turns a valid token into 403, but a wrong token still gets 401.
  for (const auto& c : {
           Case{"exact", bearer(grant), false, 200},
           Case{"absent", "", false, 401},
           Case{"lower-case word", "bearer " + grant.token(), false, 401},
           Case{"two spaces", "Bearer  " + grant.token(), false, 401},
           Case{"control byte", bearer(grant) + "\x01", false, 401},
           Case{"closed grant", "Bearer " + closed_token, false, 401},
           Case{"valid with Origin", bearer(grant), true, 403},
           Case{"invalid with Origin", "Bearer nope", true, 401},
       }) {
    SCOPED_TRACE(c.name);
    auto r = serve(request(ping, c.authorization, c.origin));
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      // A refusal carries its status and no explanation.
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(AttachmentMcpTest, BodiesUpToSixteenMebibytesPassAndLargerOnesAre413) {
  auto grant = open("ops");
  auto ping = rpc("ping", Value::object());
  for (auto [size, status] : {std::pair{kRequestBodyLimit, 200}, {kRequestBodyLimit + 1, 413}}) {
    // Pads the message with spaces to the exact size. JSON allows trailing whitespace, so at the
    // limit it is still a valid ping and gets 200, and one byte more gets 413.
    auto body = ping + std::string(size - ping.size(), ' ');
    EXPECT_EQ(serve(request(body, bearer(grant))).status, status) << size;
  }
}

// Runs the same stalled request twice: first the clock passes the body limit, then the grant is
// closed while the body is still awaited.
TEST_F(AttachmentMcpTest, ASlowBodyIs408AndAGrantClosedMeanwhileIs401) {
  for (bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "grant closed" : "time out");
    auto grant = open("ops");
    auto r = request("", bearer(grant));
    r.body = net::RequestBody(std::make_shared<StalledBody>());
    std::atomic<int> status{0};
    spawn_serving(&r, &status);
    // A sleeper on the clock shows that the time limit is armed. Advancing before that would move
    // the clock ahead of the deadline's start, and the time-out would not come.
    ASSERT_TRUE(testing::eventually([&] { return clock_->sleepers() > 0; }));
    if (close_first) {
      grant.close();
    } else {
      clock_->advance(kRequestBodyTime);
    }
    ASSERT_TRUE(testing::eventually([&] { return status.load() != 0; }));
    EXPECT_EQ(status.load(), close_first ? 401 : 408);
  }
}

TEST_F(AttachmentMcpTest, InitialisationAnnouncesToolsOnlyAndListsBothTools) {
  auto grant = open("ops");
  auto init = answer(serve(
      request(rpc("initialize", Value{{"protocolVersion", "2025-03-26"},
                                      {"capabilities", Value::object()},
                                      {"clientInfo", Value{{"name", "t"}, {"version", "1"}}}}),
              bearer(grant))));
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  // Comparing the dumped text shows that tools are the sole capability announced.
  EXPECT_EQ(init["result"]["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_FALSE(init["result"].contains("instructions"));

  auto list = answer(serve(request(rpc("tools/list", Value::object()), bearer(grant))));
  const auto& tools = list["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "read_attachment");
  EXPECT_EQ(tools[1]["name"], "share_file");
  // The schemas are compared as text, so a change in the order of their keys fails the test as
  // well.
  EXPECT_EQ(
      tools[0]["inputSchema"].dump(),
      R"({"type":"object","additionalProperties":false,"properties":{"path":{"type":"string"},)"
      R"("offset":{"type":"integer","format":"uint64","minimum":0,"default":0}},)"
      R"("required":["path"],"title":"ReadArgs",)"
      R"("$schema":"https://json-schema.org/draft/2020-12/schema"})");
  EXPECT_EQ(tools[1]["inputSchema"]["anyOf"].dump(),
            R"([{"$ref":"#/$defs/ContentArgs"},{"$ref":"#/$defs/PathArgs"}])");
  EXPECT_EQ(
      tools[1]["inputSchema"]["$defs"]["PathArgs"].dump(),
      R"({"type":"object","additionalProperties":false,"properties":{"path":{"type":"string"}},"required":["path"]})");

  auto unknown = answer(serve(request(rpc("resources/list", Value::object()), bearer(grant))));
  // The JSON-RPC code for a method that is not found.
  EXPECT_EQ(unknown["error"]["code"], -32601);
}

// Each row is one tools/call with the result expected of it. Bad arguments and unknown tools come
// back as results marked isError, not as JSON-RPC errors, and tool names must match exactly in
// case and punctuation.
TEST_F(AttachmentMcpTest, ToolAnswers) {
  auto grant = open("ops");
  struct Case {
    const char* name;
    std::string tool;
    Value arguments;
    bool is_error;
    std::string structured;  // exact, or a prefix of the message when it ends with '*'
  };
  // Sending both a path and content, or a name without content, fits neither accepted form of
  // share_file and gives this same message.
  const std::string no_variant =
      R"({"error":"invalid_arguments","message":"data did not match any variant of untagged enum ShareArgs"})";
  for (
      const auto& c : {
          Case{
              "read from 0", "read_attachment", Value{{"path", "attachments/d/note.txt"}}, false,
              R"({"path":"attachments/d/note.txt","text":"hello from ops","next_offset":null,"text_unavailable":false})"},
          Case{"read without path", "read_attachment", Value::object(), true,
               "missing field `path`*"},
          Case{"read with extra", "read_attachment",
               Value{{"path", "attachments/d/note.txt"}, {"x", 1}}, true, "unknown field `x`*"},
          Case{"read outside", "read_attachment", Value{{"path", "../eng/attachments/d/note.txt"}},
               true, "*"},
          Case{"case twin", "Read_attachment", Value::object(), true,
               R"({"error":"invalid_arguments","message":"unknown tool"})"},
          Case{"hyphen", "read-attachment", Value::object(), true,
               R"({"error":"invalid_arguments","message":"unknown tool"})"},
          Case{"share content", "share_file", Value{{"name", "a.md"}, {"content", "# a"}}, false,
               R"({"path":"shared/2026-01-31/a.md","display_name":"a.md"})"},
          Case{"share path", "share_file", Value{{"path", "attachments/d/note.txt"}}, false,
               R"({"path":"attachments/d/note.txt","display_name":"note.txt"})"},
          Case{"share both", "share_file",
               Value{{"path", "attachments/d/note.txt"}, {"name", "a"}, {"content", "b"}}, true,
               no_variant},
          Case{"share name only", "share_file", Value{{"name", "a"}}, true, no_variant},
      }) {
    SCOPED_TRACE(c.name);
    auto a = answer(serve(request(call(c.tool, c.arguments), bearer(grant))));
    const auto& result = a["result"];
    EXPECT_EQ(result["isError"], c.is_error);
    const auto structured = result["structuredContent"].dump();
    // The text content repeats the structured result as JSON, for clients that read text alone.
    EXPECT_EQ(result["content"][0]["text"], structured);
    // With a star, the rest is searched for in the message: "missing field `path`*" looks for
    // "missing field `path`". A lone star leaves an empty string, which is found in every message,
    // so that row checks the error kind alone.
    if (c.structured.ends_with('*')) {
      EXPECT_EQ(result["structuredContent"]["error"],
                c.name == std::string("read outside") ? "unsafe_path" : "invalid_arguments");
      EXPECT_NE(result["structuredContent"]["message"].get<std::string>().find(
                    c.structured.substr(0, c.structured.size() - 1)),
                std::string::npos)
          << structured;
    } else {
      EXPECT_EQ(structured, c.structured);
    }
  }
  // The two valid shares reached the sender, in the order of the rows; the rejected ones did not.
  EXPECT_EQ(sender_->sent, (std::vector<std::string>{"a.md", "note.txt"}));
}

TEST_F(AttachmentMcpTest, SendOutcomesAndTheGrantChecks) {
  auto grant = open("ops");
  const auto share = call("share_file", Value{{"path", "attachments/d/note.txt"}});
  // The retry time given here has to reappear in the answer as retry_at_unix_secs.
  sender_->outcome = {SendOutcome::Kind::BudgetExhausted, 1'700'000'100, {}};
  EXPECT_EQ(
      answer(serve(request(share, bearer(grant))))["result"]["structuredContent"].dump(),
      R"({"error":"budget_exhausted","message":"send budget exhausted","retry_at_unix_secs":1700000100})");
  sender_->outcome = {SendOutcome::Kind::Failed, 0, "chat refused the file"};
  EXPECT_EQ(answer(serve(request(share, bearer(grant))))["result"]["structuredContent"].dump(),
            R"({"error":"send_failed","message":"chat refused the file"})");

  // Without the layer the tools refuse a request that carries no open grant, whatever the tool.
  AttachmentTools tools(clock_, std::make_shared<const DocumentConverters>(packaged_converters()));
  auto bare = request("", "");
  // The tool does not exist, yet the answer is about the missing grant, which shows that the grant
  // is checked before the tool name.
  auto missing = testing::run(rt_, tools.call_tool("nope", Value::object(), bare));
  ASSERT_FALSE(missing);
  // The JSON-RPC code for an invalid request.
  EXPECT_EQ(missing.error().code, -32600);
  EXPECT_EQ(missing.error().message, "missing turn grant");
  // Puts the grant entry into the request by hand, while the token is still valid. Closing the
  // grant afterwards gives a request that carries an entry which is no longer open.
  bare.extensions.insert(registry_->authorise(grant.token()));
  grant.close();
  // The empty arguments would be invalid too, but the closed grant is reported first.
  auto closed = testing::run(rt_, tools.call_tool("share_file", Value::object(), bare));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "turn grant closed");
}

TEST_F(AttachmentMcpTest, ClosingTheGrantDuringASendAnswers401) {
  auto grant = open("ops");
  sender_->hold = true;
  auto r = request(call("share_file", Value{{"path", "attachments/d/note.txt"}}), bearer(grant));
  std::atomic<int> status{0};
  spawn_serving(&r, &status);
  // Closing earlier could refuse the request at the door; the count proves that the send is under
  // way.
  ASSERT_TRUE(testing::eventually([&] { return sender_->calls.load() > 0; }));
  grant.close();
  ASSERT_TRUE(testing::eventually([&] { return status.load() != 0; }));
  // The parked send would last an hour, so an answer now shows that closing the grant cut it
  // short.
  EXPECT_EQ(status.load(), 401);
}

// Starts the real service and talks to it over HTTP, which also covers the address it binds and
// its check of the Host header.
TEST_F(AttachmentMcpTest, TheServiceServesTwoGrantsOverLoopbackAndChecksTheHost) {
  auto service = ChannelFilesService::start(rt_.executor(), registry_, clock_);
  ASSERT_TRUE(service) << service.error().to_string();
  ASSERT_TRUE((*service)->url().starts_with("http://127.0.0.1:"));
  ASSERT_TRUE((*service)->url().ends_with("/mcp"));
  auto ops = open("ops");
  auto eng = open("eng");
  net::HttpClient client;
  // Without a `host` the client supplies the header that fits the URL; a given one is sent in its
  // place.
  auto post = [&](const Grant& g, std::optional<std::string> host) {
    net::HttpRequest req("POST", (*service)->url());
    req.headers.emplace_back("authorization", bearer(g));
    req.headers.emplace_back("content-type", "application/json");
    if (host) req.headers.emplace_back("host", *host);
    req.body = call("read_attachment", Value{{"path", "attachments/d/note.txt"}});
    return testing::run(rt_, client.fetch(std::move(req), 1 << 20));
  };
  // Both grants ask for the same relative path on the same service, and each gets the text of its
  // own silo.
  for (auto [grant, silo] : {std::pair{&ops, "ops"}, {&eng, "eng"}}) {
    auto r = post(*grant, std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->head.status, 200u);
    auto v = base::json::parse(r->body);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["result"]["structuredContent"]["text"], std::string("hello from ") + silo);
  }
  // The token is valid and the connection is loopback, so the foreign host name alone brings the
  // 403.
  auto foreign = post(ops, "localhost");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->head.status, 403u);
}

}  // namespace
}  // namespace taluvo::channel_files
