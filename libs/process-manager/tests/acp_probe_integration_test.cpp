/*
 * Runs the ACP identity probe against real HTTP servers on loopback. Each test scripts a
 * FakeAgent, serves it on a free port, and calls run_probe, which blocks the test thread while the
 * probe and the server run on the fixture's runtime. The tests cover a correct reply, replies that
 * must be refused, and a port where nobody listens.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "taluvo/base/async.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/process_manager/process_identity.hpp"

namespace pm = taluvo::process_manager;
namespace net = taluvo::net;
using taluvo::base::Awaitable;

namespace {

// A fake agent endpoint: answers every request with what `respond` says and remembers what it
// saw.
struct FakeAgent {
  // Called on runtime threads without the mutex held, so it must not touch seen or other shared
  // state unguarded.
  std::function<net::Response(const net::Request&, const std::string& body)> respond;
  // Guards seen, which handlers append to on runtime threads and the test thread reads.
  std::mutex mutex;
  std::vector<std::string> seen;  // "METHOD secret connection-id"
};

Awaitable<net::Response> handle(std::shared_ptr<FakeAgent> agent, net::Request& req) {
  // Awaited before the lock is taken: a coroutine may resume on another thread, and a std::mutex
  // must be unlocked by the thread that locked it.
  auto body = co_await req.body.read_all(1 << 20);
  {
    std::lock_guard lock(agent->mutex);
    agent->seen.push_back(req.method_token + " " +
                          std::string(req.headers.get("X-Secret-Key").value_or("")) + " " +
                          std::string(req.headers.get("acp-connection-id").value_or("")));
  }
  co_return agent->respond(req, body.value_or(""));
}

// Turns the coroutine into a blocking call. The promise can live on this stack because get() waits
// until the task has set its value.
std::expected<void, pm::HealthProbeError> run_probe(taluvo::base::Runtime& rt, std::uint16_t port,
                                                    std::uint64_t budget) {
  std::promise<std::expected<void, pm::HealthProbeError>> done;
  auto fut = done.get_future();
  // The lambda captures nothing: parameters are copied into the coroutine frame, while captures
  // would stay in the temporary lambda object and dangle after it is destroyed.
  auto task = [](std::promise<std::expected<void, pm::HealthProbeError>>* p,
                 std::uint16_t probe_port, std::uint64_t probe_budget) -> Awaitable<void> {
    std::string path = "/acp";
    std::string secret = "s3cret";
    auto r = co_await pm::probe_acp_identity(probe_port, std::move(path), std::move(secret),
                                             probe_budget);
    p->set_value(std::move(r));
  };
  rt.spawn(task(&done, port, budget));
  return fut.get();
}

class AcpProbe : public ::testing::Test {
 protected:
  void SetUp() override { rt_.start(); }
  // Cancels the servers before the runtime is stopped and joined, so no handler is running once
  // the fixture's members are destroyed.
  void TearDown() override {
    stop_.cancel();
    rt_.stop();
    rt_.join();
  }
  std::uint16_t serve(std::shared_ptr<FakeAgent> agent) {
    auto listener = net::Listener::bind_loopback(rt_.executor(), 0);
    EXPECT_TRUE(listener);
    // Read before the listener is moved into serve. Port 0 let the system choose a free one.
    const auto port = listener->port();
    net::Handler h = [agent](net::Request& r) { return handle(agent, r); };
    rt_.spawn(net::serve(std::move(*listener), std::move(h), stop_));
    return port;
  }
  taluvo::base::Runtime rt_{2};
  taluvo::base::CancellationToken stop_;
};

}  // namespace

TEST_F(AcpProbe, GooseReplyPassesAndTheConnectionIsReleased) {
  auto agent = std::make_shared<FakeAgent>();
  agent->respond = [](const net::Request& req, const std::string& body) {
    if (req.method_token == "DELETE") return net::Response::empty(204);
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    // Anything but a JSON initialize request gets 400, so a passing probe also proves what it
    // sent.
    if (parsed.is_discarded() || parsed.value("method", "") != "initialize")
      return net::Response::empty(400);
    auto r = net::Response::json(
        200,
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"goose"}}})");
    r.headers.set("acp-connection-id", "conn-7");
    return r;
  };
  auto port = serve(agent);
  auto r = run_probe(rt_, port, 10);
  ASSERT_TRUE(r) << r.error().to_string();
  std::lock_guard lock(agent->mutex);
  // Also requires the DELETE to have arrived by the time the probe returns. The first entry ends
  // in a blank because the POST carries no connection id yet.
  ASSERT_EQ(agent->seen.size(), 2u);
  EXPECT_EQ(agent->seen[0], "POST s3cret ");
  EXPECT_EQ(agent->seen[1], "DELETE s3cret conn-7");
}

// The same bad reply is served for the whole budget, and the result has to be the specific refusal
// rather than a general timeout.
TEST_F(AcpProbe, RefusalsAreRememberedUntilTheBudgetEnds) {
  struct Case {
    int status;
    std::string body;
    std::string refusal;
  };
  const Case cases[] = {
      {401, "", "ACP endpoint rejected the per-silo secret (401)"},
      {503, "", "ACP endpoint answered 503 rather than an initialise result"},
      {200, "not json", "ACP initialise response body was not JSON"},
      {200, R"({"id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"openclaw"}}})",
       R"(port answered ACP initialise as agent "openclaw", expected "goose")"},
  };
  for (const auto& c : cases) {
    auto agent = std::make_shared<FakeAgent>();
    // Copies the case, because the server keeps this function until TearDown, after the cases
    // array is gone.
    agent->respond = [c](const net::Request&, const std::string&) {
      return net::Response::text(c.status, c.body);
    };
    auto port = serve(agent);
    auto r = run_probe(rt_, port, 2);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error(), pm::HealthProbeError::invalid_response(c.refusal));
  }
}

TEST_F(AcpProbe, NobodyListeningIsATimeout) {
  std::uint16_t port = 0;
  {
    // Binds a port to learn a free number, then releases it at the end of the block, so the probe
    // finds no listener there.
    auto listener = net::Listener::bind_loopback(rt_.executor(), 0);
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  auto r = run_probe(rt_, port, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pm::HealthProbeError::Kind::Timeout);
}
