// The system silo's skill client, run by node against a host MCP endpoint that checks what it
// is sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "taluvo/base/async.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace pm = taluvo::process_manager;
namespace net = taluvo::net;
namespace fs = std::filesystem;
using taluvo::base::Awaitable;

namespace {

// Handlers on the runtime append to `seen` while the test body reads it, so both sides take the
// mutex.
struct Endpoint {
  std::mutex mutex;
  std::vector<std::string> seen;  // "method auth session protocol-version"
};

Awaitable<net::Response> answer(std::shared_ptr<Endpoint> ep, net::Request& req) {
  auto body = co_await req.body.read_all(1 << 20);
  // Parsing without exceptions turns a bad or empty body into a non-object, which leaves `method`
  // empty; value() would throw on anything but an object.
  auto msg = nlohmann::json::parse(body.value_or(""), nullptr, false);
  const std::string method = msg.is_object() ? msg.value("method", "") : "";
  {
    std::lock_guard lock(ep->mutex);
    // Recorded before the token check, so refused requests are listed too. A missing session or
    // version header shows as "-", a missing Authorization as nothing.
    ep->seen.push_back(method + " " + std::string(req.headers.get("Authorization").value_or("")) +
                       " " + std::string(req.headers.get("Mcp-Session-Id").value_or("-")) + " " +
                       std::string(req.headers.get("MCP-Protocol-Version").value_or("-")));
  }
  if (req.headers.get("Authorization").value_or("") != "Bearer sys-token")
    co_return net::Response::text(401, "no");
  nlohmann::json result;
  if (method == "initialize") {
    auto r = net::Response::json(200, nlohmann::json{{"jsonrpc", "2.0"},
                                                     {"id", msg["id"]},
                                                     {"result",
                                                      {{"protocolVersion", "2025-03-26"},
                                                       {"capabilities", nlohmann::json::object()}}}}
                                          .dump());
    // The client has to send this id back on its later requests, where it appears in `seen` as
    // "sess-1".
    r.headers.set("mcp-session-id", "sess-1");
    co_return r;
  }
  if (method == "notifications/initialized") co_return net::Response::empty(202);
  if (method == "tools/list")
    result = {{"tools", {{{"name", "list_silos"}, {"description", "Lists silos"}}}}};
  else if (method == "tools/call" && msg["params"]["name"] != "nope")
    result = {{"content",
               {{{"type", "text"},
                 {"text", "called " + msg["params"]["name"].get<std::string>() + " with " +
                              msg["params"]["arguments"].dump()}},
                {{"type", "image"}, {"data", "x"}}}}};
  else
    co_return net::Response::json(
        200, nlohmann::json{{"jsonrpc", "2.0"},
                            {"id", msg["id"]},
                            {"error", {{"code", -32601}, {"message", "no such tool"}}}}
                 .dump());
  co_return net::Response::json(
      200, nlohmann::json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump());
}

// The code stays -1 when the run itself failed or the process ended without an exit code, so it
// matches neither expected value, 0 or 1.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

class SkillClient : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.start();
    // Writes the silo whose call.js script call() runs, so it has to come before any call.
    ASSERT_TRUE(pm::provision_system_agent(tmp_.path(), tmp_.path() / ".taluvo"));
    // Port 0 lets the system pick a free port. It is read back before the listener is moved into
    // the server, and call() builds the URL from it.
    auto listener = net::Listener::bind_loopback(rt_.executor(), 0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    net::Handler h = [ep = ep_](net::Request& r) { return answer(ep, r); };
    rt_.spawn(net::serve(std::move(*listener), std::move(h), stop_));
  }
  // Joining before the fixture's members are destroyed keeps runtime work from using them
  // afterwards.
  void TearDown() override {
    stop_.cancel();
    rt_.stop();
    rt_.join();
  }
  // Blocks the test thread until node exits, while the endpoint answers on the runtime. Without
  // the token the variable is left out of the list rather than set to an empty value.
  Ran call(std::vector<std::string> args, bool with_token = true) {
    taluvo::base::process::SpawnOptions o;
    o.program = "/usr/bin/node";
    o.args = {(tmp_.path() / "silos/system/skills/taluvo-mcp/call.js").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"TALUVO_MCP_URL", "http://127.0.0.1:" + std::to_string(port_) + "/mcp"}};
    if (with_token) o.env.emplace_back("TALUVO_SYSTEM_TOKEN", "sys-token");
    o.stdout_mode = taluvo::base::process::Stdio::Pipe;
    o.stderr_mode = taluvo::base::process::Stdio::Pipe;
    taluvo::base::process::RunOptions ro;
    ro.timeout = std::chrono::seconds(30);
    auto out = taluvo::base::process::run(o, ro);
    // EXPECT, not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return {};
    return {out->status.code().value_or(-1), out->stdout_data, out->stderr_data};
  }
  taluvo::testing::TempDir tmp_{"pm-skill"};
  taluvo::base::Runtime rt_{2};
  taluvo::base::CancellationToken stop_;
  std::shared_ptr<Endpoint> ep_ = std::make_shared<Endpoint>();
  std::uint16_t port_ = 0;
};

TEST_F(SkillClient, ListsAndCallsToolsInOneSession) {
  auto listed = call({"list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "list_silos — Lists silos\n");
  auto called = call({"silo_start", R"({"name":"research"})"});
  EXPECT_EQ(called.code, 0) << called.err;
  // The endpoint also returned an image item; only the text item may reach stdout.
  EXPECT_EQ(called.out, "called silo_start with {\"name\":\"research\"}\n");
  std::lock_guard lock(ep_->mutex);
  // Two runs of three requests each: initialize, the initialized notification, then the tool
  // request. Index 5 is therefore the second run's tools/call. The first entry has no session or
  // version because both come with the initialize reply.
  ASSERT_EQ(ep_->seen.size(), 6u);
  EXPECT_EQ(ep_->seen[0], "initialize Bearer sys-token - -");
  EXPECT_EQ(ep_->seen[1], "notifications/initialized Bearer sys-token sess-1 2025-03-26");
  EXPECT_EQ(ep_->seen[5], "tools/call Bearer sys-token sess-1 2025-03-26");
}

TEST_F(SkillClient, FailuresExitWithOneAndSayWhy) {
  // The three node runs happen while this array is built, so all have finished before the loop
  // checks them.
  const std::pair<Ran, std::string> cases[] = {
      {call({"list"}, false), "Missing TALUVO_SYSTEM_TOKEN environment variable\n"},
      {call({}), "Usage: node call.js list | node call.js <tool_name> [json_args]\n"},
      {call({"nope"}), "JSON-RPC error: no such tool\n"},
  };
  for (const auto& [ran, err] : cases) {
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, err);
  }
  auto bad = call({"silo_start", "{oops"});
  EXPECT_EQ(bad.code, 1);
  // Only the prefix is compared, as the rest is the JSON parser's own wording, which can change
  // between node versions.
  EXPECT_TRUE(bad.err.starts_with("Failed to parse JSON args: ")) << bad.err;
}

}  // namespace
