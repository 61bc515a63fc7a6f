// The finance MCP service with fake finance backends (tests/fakes/finance-mcp) as its children.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "taluvo/app_proxy/finance_config.hpp"
#include "taluvo/app_proxy/finance_mcp_service.hpp"
#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/net/http_client.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

using taluvo::testing::write_file;

namespace ap = taluvo::app_proxy;
namespace net = taluvo::net;
using Json = nlohmann::json;
using taluvo::testing::StartedRuntime;
using taluvo::testing::TempDir;

// Taken from the source tree, so the tests run from any working folder.
const std::string kFake =
    taluvo::testing::source_dir() + "/tests/fakes/finance-mcp/fake_finance_mcp.py";
const std::string kPython = "/usr/bin/python3";

// Builds the fake's command line: the script, then the comma-separated tools it offers, then flags
// such as --page-size. The interpreter is given by absolute path because a bare "python3" is
// refused as configuration.
ap::BackendConfig backend(std::string tools, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{kFake, std::move(tools)};
  args.insert(args.end(), extra.begin(), extra.end());
  return ap::BackendConfig{kPython, args};
}

// The defaults mix tools the allow list grants with ones it withholds (create-invoice,
// send_money), so filtering has something to remove.
ap::FinanceConfig config(std::string xero_tools = "list-invoices,create-invoice,list-contacts",
                         std::string wise_tools = "get_balances,send_money") {
  return ap::FinanceConfig{backend(std::move(xero_tools)), backend(std::move(wise_tools))};
}

// Separates two failures: a missing file is an I/O error, while a file that is present but too
// long, of the wrong shape or a symlink is a configuration error.
TEST(FinanceConfig, LoadsOnlyTheDocumentedShape) {
  TempDir dir("finance");
  auto file = dir / "finance-mcp.json";
  EXPECT_EQ(ap::FinanceConfig::load(dir.path()).error().to_string(),
            "finance service host I/O failed");

  // This text is 80 bytes long, so the second case below adds 16304 spaces to reach exactly 16384,
  // which loads, and the third adds one more, which does not. Spaces after a JSON value are legal,
  // so length is the sole difference.
  const std::string valid =
      R"({"xero":{"command":"/bin/x","args":["a"]},"wise":{"command":"/bin/w","args":[]}})";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {valid, true},
      {valid + std::string(16384 - valid.size(), ' '), true},
      {valid + std::string(16385 - valid.size(), ' '), false},
      {R"({"xero":{"command":"/bin/x","args":[]}})", false},
      {R"({"xero":{"command":"/bin/x"},"wise":{"command":"/bin/w","args":[]}})", false},
      {R"({"xero":{"command":"/bin/x","args":[],"env":{}},"wise":{"command":"/bin/w","args":[]}})",
       false},
      {R"({"xero":{"command":"/bin/x","args":[]},"wise":{"command":"/bin/w","args":[]},"x":1})",
       false},
      {valid + " trailing", false},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto loaded = ap::FinanceConfig::load(dir.path());
    EXPECT_EQ(loaded.has_value(), c.ok) << c.text.substr(0, 80);
    // Reads the error just where there is one; calling error() on a loaded value would be
    // undefined.
    if (!c.ok && !loaded) {
      EXPECT_EQ(loaded.error().to_string(), "invalid host finance service configuration");
    }
  }
  // The comma operator finishes the write before the load starts; the last case had left an
  // invalid file behind.
  auto loaded = (write_file(file, valid), ap::FinanceConfig::load(dir.path()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->xero.command, "/bin/x");
  EXPECT_EQ(loaded->xero.args, std::vector<std::string>{"a"});

  // A link to a valid file is refused, not followed.
  write_file(dir / "real.json", valid);
  // The name must be free first, since create_symlink fails on an existing path.
  std::filesystem::remove(file);
  std::filesystem::create_symlink(dir / "real.json", file);
  EXPECT_EQ(ap::FinanceConfig::load(dir.path()).error().to_string(),
            "invalid host finance service configuration");
}

TEST(FinanceAllowList, ExactNamesPerBackend) {
  // Matching is exact in both parts: a capital letter, a trailing space or an underscore for a
  // hyphen is enough to refuse, and a tool granted to one backend is not granted to the other.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"xero", "list-invoices", true},   {"xero", "List-invoices", false},
      {"xero", "list-invoices ", false}, {"xero", "list_invoices", false},
      {"wise", "list-invoices", false},  {"Xero", "list-invoices", false},
      {"wise", "get_balances", true},    {"wise", "list_profiles", true},
      {"xero", "create-invoice", false}, {"other", "get_balances", false},
  };
  for (const auto& [b, t, ok] : cases) EXPECT_EQ(ap::permitted(b, t), ok) << b << " " << t;
}

// A hand-rolled MCP client over the service's HTTP endpoint.
struct McpCall {
  unsigned status = 0;
  // Stays null when the reply has no body, as notifications may.
  Json body;
};

class FinanceServiceTest : public ::testing::Test {
 protected:
  // A 20 ms watchdog lets tests that wait for it to notice a change finish quickly.
  ap::FinanceTimings fast() {
    ap::FinanceTimings t;
    t.watchdog = std::chrono::milliseconds(20);
    return t;
  }

  // Sends one message and remembers the session id of the reply for later calls. `headers` are
  // added after the standard ones, `with_auth` false leaves out the bearer, and `body` replaces
  // the serialised message so that a test can send something that is not JSON.
  McpCall post(const ap::FinanceEndpoint& ep, Json msg, net::ClientHeaders headers = {},
               bool with_auth = true, std::optional<std::string> body = {}) {
    net::HttpRequest req("POST", ep.url);
    if (with_auth) req.headers.emplace_back("authorization", "Bearer " + ep.token);
    req.headers.emplace_back("content-type", "application/json");
    req.headers.emplace_back("accept", "application/json, text/event-stream");
    if (session_) req.headers.emplace_back("mcp-session-id", *session_);
    req.headers.insert(req.headers.end(), headers.begin(), headers.end());
    req.body = body ? *body : msg.dump();
    auto op = client_.fetch(std::move(req), 1 << 20);
    auto r = taluvo::testing::run(rt_, std::move(op));
    // A transport failure throws, which keeps it apart from an HTTP refusal; the test of a
    // self-stopping service relies on telling the two apart.
    if (!r) throw std::runtime_error(r.error().to_string());
    McpCall out{r->head.status, Json()};
    if (!r->body.empty()) out.body = Json::parse(r->body);
    // A reply without the header leaves the current session in place.
    if (auto sid = net::find_header(r->head.headers, "mcp-session-id"))
      session_ = std::string(*sid);
    return out;
  }
  Json rpc(const ap::FinanceEndpoint& ep, std::string method, Json params = Json::object()) {
    // Static, so ids keep rising across sessions and tests in this process and no two calls share
    // one.
    static int id = 0;
    return post(ep, {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}})
        .body;
  }
  void open_session(const ap::FinanceEndpoint& ep) {
    // The initialize request must go out without the previous session's id, or it would not ask
    // for a new session.
    session_.reset();
    auto init = rpc(ep, "initialize",
                    {{"protocolVersion", "2025-03-26"},
                     {"capabilities", Json::object()},
                     {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    // In a helper ASSERT returns from the helper alone; the calling test goes on, though it is
    // marked failed.
    ASSERT_TRUE(init.contains("result")) << init.dump();
    ASSERT_TRUE(session_);
    // Without an "id" this is a notification, so its reply is not examined. It completes the MCP
    // handshake.
    post(ep, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  // Starts or reuses the service for the fixed silo "s". The callback reads granted_ at each
  // check, so a test withdraws the grant by clearing the flag after the start.
  std::vector<ap::FinanceEndpoint> ensure(ap::FinanceRegistry& reg, std::string fingerprint,
                                          ap::FinanceConfig cfg) {
    auto op =
        reg.ensure("s", std::move(fingerprint), std::move(cfg), [this] { return granted_.load(); });
    auto r = taluvo::testing::run(rt_, std::move(op));
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  }
  // Turns the outcome into text, with "started" for success. A success leaves a service running,
  // so the caller still has to stop it.
  std::string ensure_error(ap::FinanceRegistry& reg, ap::FinanceConfig cfg) {
    auto op = reg.ensure("s", "f", std::move(cfg), [this] { return granted_.load(); });
    auto r = taluvo::testing::run(rt_, std::move(op));
    return r ? std::string("started") : r.error().to_string();
  }
  void stop_all(ap::FinanceRegistry& reg) {
    auto op = reg.shutdown_all();
    taluvo::testing::run(rt_, std::move(op));
  }

  // Atomic because the entitlement callback reads it off the test's thread. Members are destroyed
  // in reverse order, so the flag also outlives the runtime below.
  std::atomic<bool> granted_{true};
  std::optional<std::string> session_;
  StartedRuntime rt_;
  net::HttpClient client_;
};

// Follows calls through the allow list, the backend and the audit hook. The backend offers
// create-invoice, but the service neither lists nor forwards it.
TEST_F(FinanceServiceTest, ListsAndForwardsOnlyGrantedToolsAndAuditsEachCall) {
  ap::FinanceRegistry reg(fast());
  std::mutex m;
  std::vector<std::string> audit;
  ASSERT_TRUE(reg.set_audit(
      [&](const std::string& silo, const std::string& server, const std::string& tool, bool ok) {
        // The hook may run on a runtime thread while the test thread owns the vector, hence the
        // lock here and around the final comparison.
        std::lock_guard lock(m);
        audit.push_back(silo + " " + server + " " + tool + (ok ? " ok" : " failed"));
      }));
  auto eps = ensure(reg, "f1", config());
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].name, "xero");
  EXPECT_EQ(eps[1].name, "wise");
  EXPECT_TRUE(eps[0].url.ends_with("/xero"));
  EXPECT_EQ(eps[0].token, eps[1].token);
  // Both endpoints share one token, but the session opened next is used on the xero path alone.
  const auto& xero = eps[0];
  open_session(xero);

  auto listed = rpc(xero, "tools/list");
  std::vector<std::string> names;
  for (const auto& t : listed["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list-invoices", "list-contacts"}));

  auto denied =
      rpc(xero, "tools/call", {{"name", "create-invoice"}, {"arguments", Json::object()}});
  // -32602 is JSON-RPC's "invalid params". The refusal is a protocol error, not a tool result with
  // isError, and it leaves no audit entry: the list at the end has five, one per call in the loop.
  EXPECT_EQ(denied["error"]["code"], -32602);
  EXPECT_EQ(denied["error"]["message"], "tool is not granted");

  struct Case {
    Json arguments;
    bool ok;
  };
  // A backend can report failure in plain text without setting is_error. Text that opens with
  // "ERROR", even after spaces, or with "Could not" counts as failed; "no error here" has the word
  // further in and passes.
  const Case cases[] = {
      {Json::object(), true},
      {{{"text", "  ERROR: upstream said no"}}, false},
      {{{"text", "Could not reach the ledger"}}, false},
      {{{"text", "no error here"}}, true},
      {{{"text", "fine"}, {"is_error", true}}, false},
  };
  for (const auto& c : cases) {
    auto r = rpc(xero, "tools/call", {{"name", "list-invoices"}, {"arguments", c.arguments}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    if (c.ok) {
      EXPECT_FALSE(r["result"]["isError"].get<bool>());
      // Without a "text" argument the fake answers "ok list-invoices", the fallback used here.
      EXPECT_EQ(r["result"]["content"][0]["text"], c.arguments.value("text", "ok list-invoices"));
    } else {
      EXPECT_TRUE(r["result"]["isError"].get<bool>());
      // The backend's own wording must not reach the agent, so each failure is replaced by one
      // fixed sentence.
      EXPECT_EQ(r["result"]["content"][0]["text"],
                "Finance backend failed; consult the host service.");
    }
  }
  std::lock_guard lock(m);
  EXPECT_EQ(audit,
            (std::vector<std::string>{"s xero list-invoices ok", "s xero list-invoices failed",
                                      "s xero list-invoices failed", "s xero list-invoices ok",
                                      "s xero list-invoices failed"}));
  stop_all(reg);
}

TEST_F(FinanceServiceTest, GuardRefusesForeignRequests) {
  // Only the guard answers here: the watchdog, which stops the whole service once the grant
  // goes, would race it for the last request.
  auto timings = fast();
  timings.watchdog = std::chrono::hours(1);
  ap::FinanceRegistry reg(timings);
  auto eps = ensure(reg, "f", config());
  const auto& ep = eps[0];
  Json ping{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  auto port = ep.url.substr(std::string("http://127.0.0.1:").size());
  port = port.substr(0, port.find('/'));
  EXPECT_EQ(post(ep, ping, {}, false).status, 401u);
  // The token is right but the scheme is in lower case, and it is refused just like a missing
  // header.
  EXPECT_EQ(post(ep, ping, {{"authorization", "bearer " + ep.token}}, false).status, 401u);
  // Even the service's own address is refused as an Origin.
  EXPECT_EQ(post(ep, ping, {{"origin", "http://127.0.0.1:" + port}}).status, 403u);
  // The right port under the name localhost is refused as well; the endpoint's URL uses 127.0.0.1.
  EXPECT_EQ(post(ep, ping, {{"host", "localhost:" + port}}).status, 403u);
  // 65537 is one byte over 64 KiB. The blanks are no valid JSON either, yet the answer is about
  // size.
  EXPECT_EQ(post(ep, ping, {}, true, std::string(65537, ' ')).status, 413u);
  // Initialised sessions only.
  EXPECT_EQ(post(ep, ping).status, 400u);
  open_session(ep);
  EXPECT_EQ(post(ep, ping).status, 200u);

  // Token and session are still good, so the 403 comes from the grant alone.
  granted_ = false;
  EXPECT_EQ(post(ep, ping).status, 403u);
  stop_all(reg);
}

// Clients that never end their sessions: past the bound the oldest is forgotten.
TEST_F(FinanceServiceTest, SessionsBeyondTheBoundForgetTheOldest) {
  ap::FinanceRegistry reg(fast());
  auto eps = ensure(reg, "f", config());
  const auto& ep = eps[0];
  Json ping{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  open_session(ep);
  const auto oldest = *session_;
  std::string newest;
  // With the first session this makes 257, enough to push the first one out.
  for (int i = 0; i < 256; ++i) {
    open_session(ep);
    newest = *session_;
  }
  EXPECT_EQ(post(ep, ping).status, 200u);  // the newest
  session_ = oldest;
  // A forgotten session gets 404, unlike the 400 for a request that names no session.
  EXPECT_EQ(post(ep, ping).status, 404u);
  // Shows that asking for the forgotten session did not disturb the live one.
  session_ = newest;
  EXPECT_EQ(post(ep, ping).status, 200u);
  stop_all(reg);
}

// The entitlement check reads files: it runs on the blocking pool, never on an io thread.
TEST_F(FinanceServiceTest, TheEntitlementCheckNeverRunsOnAnIoThread) {
  ap::FinanceRegistry reg(fast());
  // The callback holds references to both counters, which are destroyed before the registry
  // declared above them, so stop_all has to end the service while they still exist.
  std::atomic<int> on_io{0};
  std::atomic<int> checks{0};
  auto op = reg.ensure("s", "f", config(), [&] {
    ++checks;
    // True just when the calling thread is one that is running the runtime's io context.
    if (rt_.context().get_executor().running_in_this_thread()) ++on_io;
    return true;
  });
  auto eps = taluvo::testing::run(rt_, std::move(op));
  ASSERT_TRUE(eps) << eps.error().to_string();
  open_session((*eps)[0]);
  Json ping{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  EXPECT_EQ(post((*eps)[0], ping).status, 200u);
  // Start and request have made their checks by now; at least three more without a new request
  // must come from the watchdog.
  const int before = checks.load();
  EXPECT_TRUE(taluvo::testing::eventually([&] { return checks.load() > before + 2; }));  // watchdog
  stop_all(reg);
  // Read after the stop, so checks made up to then are counted too.
  EXPECT_EQ(on_io.load(), 0);
}

TEST_F(FinanceServiceTest, SameFingerprintReusesTheServiceAndANewOneReplacesIt) {
  ap::FinanceRegistry reg(fast());
  TempDir dir("finance");
  // The fake writes its process id here, which lets the test watch that one child.
  auto pid_file = (dir / "xero.pid").string();
  ap::FinanceConfig cfg{backend("list-invoices", {"--pid-file", pid_file}),
                        backend("get_balances")};
  auto first = ensure(reg, "f1", cfg);
  auto again = ensure(reg, "f1", cfg);
  EXPECT_EQ(first[0].url, again[0].url);
  EXPECT_EQ(first[0].token, again[0].token);
  // Read before the replacement starts, because the new child is given the same file. stoi throws
  // on an empty file, which fails the test.
  pid_t old_pid = std::stoi([&] {
    std::ifstream in(pid_file);
    std::string s;
    in >> s;
    return s;
  }());
  // The configuration is unchanged; the new fingerprint alone forces the replacement. The probe
  // below sends signal 0, which still succeeds for a dead child nobody has reaped, so it fails
  // just once the child is reaped.
  auto replaced = ensure(reg, "f2", cfg);
  EXPECT_NE(replaced[0].token, first[0].token);
  // The replaced service's child is gone (killed and reaped).
  EXPECT_TRUE(taluvo::testing::eventually([&] { return ::kill(old_pid, 0) != 0; }));
  // Shutting down also closes the registry: the next ensure is refused, with the same text as a
  // bad configuration, until reopen.
  stop_all(reg);
  EXPECT_EQ(ensure_error(reg, cfg), "invalid host finance service configuration");
  reg.reopen();
  EXPECT_EQ(ensure_error(reg, cfg), "started");
  stop_all(reg);
}

TEST_F(FinanceServiceTest, ServiceStopsItselfWhenABackendDiesOrTheGrantGoes) {
  ap::FinanceRegistry reg(fast());
  auto eps = ensure(reg, "f1", config());
  // The session is on wise, the backend that is told to exit; the test then expects the whole
  // service to stop, xero included.
  open_session(eps[1]);
  (void)rpc(eps[1], "tools/call", {{"name", "get_balances"}, {"arguments", {{"exit", true}}}});
  // The next turn's ensure finds it stopped and starts a fresh one.
  // Stopped: refused by the guard, then no longer listening.
  EXPECT_TRUE(taluvo::testing::eventually([&] {
    Json ping{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
    // The stop has two visible stages, so both a 401 and a failed connection count as stopped.
    try {
      return post(eps[1], ping).status == 401;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  // The fingerprint is the same, yet the token differs: a stopped service is not handed out again.
  auto fresh = ensure(reg, "f1", config());
  EXPECT_NE(fresh[0].token, eps[0].token);

  granted_ = false;
  // A missing grant blocks the start itself, although this configuration has just worked.
  EXPECT_EQ(ensure_error(reg, config()), "invalid host finance service configuration");
  stop_all(reg);
}

TEST_F(FinanceServiceTest, BackendsThatCannotServeFailTheStart) {
  ap::FinanceRegistry reg(fast());
  // Builds 257 comma-separated entries of one granted name, so the allow list cannot be the reason
  // for the refusal.
  std::string many;
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + std::string("list-invoices");
  // Too many arguments for one backend, refused before anything is started.
  std::vector<std::string> sixty_five(65, "x");
  struct Case {
    ap::FinanceConfig cfg;
    std::string error;
  };
  // Three stages of failure: a backend that runs but offers no granted tool, too long a list or
  // endless pages; a configuration refused for its bare command name or argument count; and an
  // absolute command that does not exist.
  const Case cases[] = {
      {config("create-invoice"), "finance backend could not be initialised"},
      {config(many), "finance backend could not be initialised"},
      {ap::FinanceConfig{backend("list-invoices", {"--page-size", "1", "--endless"}),
                         backend("get_balances")},
       "finance backend could not be initialised"},
      {ap::FinanceConfig{ap::BackendConfig{"python3", {kFake, "list-invoices"}},
                         backend("get_balances")},
       "invalid host finance service configuration"},
      {ap::FinanceConfig{ap::BackendConfig{kPython, sixty_five}, backend("get_balances")},
       "invalid host finance service configuration"},
      {ap::FinanceConfig{ap::BackendConfig{"/nonexistent/finance", {}}, backend("get_balances")},
       "finance service host I/O failed"},
  };
  // The cases share one registry and one fingerprint, so this also shows that a failed start
  // leaves nothing behind to reuse.
  for (const auto& c : cases) EXPECT_EQ(ensure_error(reg, c.cfg), c.error);
  // Paging within the limit is followed.
  ap::FinanceConfig paged{backend("list-invoices,list-contacts,list-items", {"--page-size", "1"}),
                          backend("get_balances")};
  // One tool per page makes three pages, and the start has to follow them to the end.
  EXPECT_EQ(ensure_error(reg, paged), "started");
  stop_all(reg);
}

}  // namespace
