// The running application holds the services it builds: taluvo-os --headless on a temporary
// workspace, driven only through its management API and its host MCP server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "app_instance.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/kc_client/client.hpp"
#include "taluvo/kc_client/socket.hpp"
#include "taluvo/net/websocket_client.hpp"
#include "taluvo/observability/ledger.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"
#include "taluvo/testing/run.hpp"

namespace {

namespace fs = std::filesystem;
using taluvo::e2e::http;
using taluvo::e2e::Instance;
using taluvo::e2e::read_text;

const fs::path kFakes = fs::path(taluvo::testing::source_dir()) / "tests/fakes";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void run_ok(std::vector<std::string> args) {
  taluvo::base::process::SpawnOptions o;
  o.program = args.front();
  o.args.assign(args.begin() + 1, args.end());
  o.env = {{"PATH", "/usr/bin:/bin"}};
  auto r = taluvo::base::process::run(o, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status.code(), 0) << args.front() << ": " << r->stderr_data;
}

// A fake started with python3 that prints its port on its first line.
struct PortFake {
  taluvo::base::process::Child child;
  int port = 0;
  explicit PortFake(std::vector<std::string> args) {
    taluvo::base::process::SpawnOptions o;
    o.program = "/usr/bin/python3";
    o.args = std::move(args);
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.stdout_mode = taluvo::base::process::Stdio::Pipe;
    o.kill_on_drop = true;
    auto c = taluvo::base::process::spawn(o);
    if (!c) throw std::runtime_error("the fake did not start");
    child = std::move(*c);
    std::string line;
    char ch = 0;
    while (::read(child.stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    port = std::stoi(line);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(path);
  }
};

struct Running {
  Instance app;
  taluvo::base::process::Child child;
  std::vector<std::string> published;
  std::string base;
  std::string token;

  explicit Running(bool with_runtime, std::vector<std::string> wait_for = {"management-port"},
                   const std::function<void(Instance&)>& prepare = {})
      : published(std::move(wait_for)) {
    if (with_runtime) app.unpack_runtime();
    if (prepare) prepare(app);
    published.push_back("management-token");
    launch();
  }
  void launch() {
    child = app.start();
    bool up = taluvo::testing::eventually(
        [&] {
          for (const auto& f : published)
            if (!fs::exists(app.data() / f)) return false;
          return true;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(up) << "taluvo-os never published its ports";
    base = "http://127.0.0.1:" + read_text(app.data() / "management-port");
    token = read_text(app.data() / "management-token");
  }
  // The app killed without warning and started again on the same workspace.
  void relaunch() {
    (void)child.send_signal(SIGKILL);
    (void)child.wait_for(std::chrono::seconds(30));
    for (const auto& f : published) fs::remove(app.data() / f);
    launch();
  }
  ~Running() {
    (void)child.send_signal(SIGTERM);
    (void)child.wait_for(std::chrono::seconds(90));
  }
  taluvo::e2e::HttpAnswer api(const std::string& method, const std::string& path,
                              std::optional<std::string> body = {},
                              std::chrono::seconds limit = std::chrono::seconds(10)) {
    return http(method, base + path, token, std::move(body), limit);
  }
};

// A host MCP tool call, as the operator.
taluvo::e2e::HttpAnswer operator_tool_call(const Running& r, int id, std::string_view tool,
                                           std::string_view arguments) {
  const std::string mcp = "http://127.0.0.1:" + read_text(r.app.data() / "mcp-port") + "/mcp";
  return http("POST", mcp, read_text(r.app.data() / "mcp-token"),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
                  R"(","arguments":)" + std::string(arguments) + "}}");
}

// The compliance, erasure and export routes work on the ledger the app opened: none of them
// answers 503 ("observability not initialized"). A framework switched on shows its integrity
// mode at once, and the ledger writer chains the rows it writes from then on (here the audit
// rows of host MCP tool calls); the export writes those rows to a Parquet file.
TEST(Wiring, ComplianceErasureAndExportUseTheOpenedLedger) {
  Running r(true, {"management-port", "mcp-port", "mcp-token"});
  // (tool rows, chain rows) in the ledger.
  auto counts = [&]() -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    auto conn = taluvo::base::sqlite::Connection::open_read_only(r.app.data() / "observability.db");
    if (!conn) return std::nullopt;
    auto q = conn->prepare(
        "SELECT (SELECT COUNT(*) FROM tool_events), (SELECT COUNT(*) FROM integrity_chain WHERE "
        "table_name = 'tool_events')");
    if (!q || !q->step().value_or(false)) return std::nullopt;
    return std::pair{q->column_int64(0), q->column_int64(1)};
  };
  auto tool_call = [&](int id) {
    auto a = operator_tool_call(r, id, "get_silo_capabilities", R"({"silo_name":"system"})");
    EXPECT_EQ(a.status, 200) << a.body;
  };
  // A row written before the switch: the writer has read its mode and goes by it until told.
  tool_call(1);
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] {
        return counts() == std::pair<std::int64_t, std::int64_t>{1, 0};
      },
      std::chrono::seconds(30)));

  struct Call {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    const char* answer_has;
  };
  const std::vector<Call> calls = {
      {"GET", "/api/compliance", std::nullopt, "\"effective_integrity_mode\":\"append_only\""},
      {"PUT", "/api/compliance", R"({"frameworks":{"SOC_2":true}})",
       "\"effective_integrity_mode\":\"hash_chain\""},
      {"GET", "/api/compliance", std::nullopt, "\"effective_integrity_mode\":\"hash_chain\""},
      {"DELETE", "/api/compliance/erasure/actor-1", std::nullopt, ""},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto a = r.api(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(c.answer_has), std::string::npos) << a.body;
  }

  // Every row after the switch is chained, and the chain verifies.
  constexpr int kChained = 3;
  for (int id = 2; id <= 1 + kChained; ++id) tool_call(id);
  std::string last;
  auto chained = [&] {
    auto n = counts();
    if (!n) return false;
    last = std::to_string(n->first) + " tool rows, " + std::to_string(n->second) + " chained";
    if (n->first != 1 + kChained || n->second != kChained) return false;
    auto conn = taluvo::base::sqlite::Connection::open_read_only(r.app.data() / "observability.db");
    auto report = taluvo::observability::verify_chain(*conn);
    if (!report) {
      last += ": " + report.error().to_string();
      return false;
    }
    if (!report->ok()) last += ": " + report->first_break->to_string();
    return report->ok() && report->checked == kChained;
  };
  EXPECT_TRUE(taluvo::testing::eventually(chained, std::chrono::seconds(30))) << last;

  auto exported = r.api("POST", "/api/telemetry/export", R"({"force_export_all":true})");
  ASSERT_EQ(exported.status, 200) << exported.body;
  auto j = nlohmann::json::parse(exported.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << exported.body;
  EXPECT_EQ(j.value("status", ""), "success");
  EXPECT_EQ(j["exported_rows"].value("tool_events", 0), 1 + kChained) << exported.body;
  ASSERT_TRUE(j["export_paths"].is_array() && !j["export_paths"].empty()) << exported.body;
  for (const auto& path : j["export_paths"]) {
    const std::string bytes = read_all(path.get<std::string>());
    ASSERT_GT(bytes.size(), 8u) << path;
    EXPECT_TRUE(bytes.starts_with("PAR1") && bytes.ends_with("PAR1")) << path;
  }
}

// The host MCP server runs its tools on a complete set of lifecycle operations: the capability
// report is asked of the silo, not refused as unavailable.
TEST(Wiring, HostMcpServerAnswersGetSiloCapabilities) {
  Running r(true, {"management-port", "mcp-port", "mcp-token"});
  const std::string mcp = "http://127.0.0.1:" + read_text(r.app.data() / "mcp-port") + "/mcp";
  const std::string key = read_text(r.app.data() / "mcp-token");
  auto a = http("POST", mcp, key,
                R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":)"
                R"("get_silo_capabilities","arguments":{"silo_name":"system"}}})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("\"id\":7"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("get_silo_capabilities unavailable"), std::string::npos) << a.body;
}

// A silo started from the UI that fails to launch leaves its record in traces.db: the
// lifecycle operations the routes use have the traces writer's sender.
TEST(Wiring, FailedSiloStartIsRecordedInTraces) {
  Running r(true);
  // The system agent exists after the start; its agent program is not installed here.
  auto a = r.api("POST", "/api/silo/start", R"({"name":"system"})", std::chrono::seconds(120));
  EXPECT_NE(a.status, 200) << a.body;
  auto recorded = [&] {
    auto conn = taluvo::base::sqlite::Connection::open_read_only(r.app.data() / "traces.db");
    if (!conn) return false;
    auto q = conn->prepare(
        "SELECT COUNT(*) FROM lifecycle_events WHERE silo_name = 'system' AND "
        "event_type = 'silo_start_failed'");
    if (!q) return false;
    auto row = q->step();
    return row && *row && q->column_int64(0) > 0;
  };
  EXPECT_TRUE(taluvo::testing::eventually(recorded, std::chrono::seconds(30)))
      << "no silo_start_failed row; the start answered " << a.status << " " << a.body;
}

// Launch autostart reads the conversations a "/silo" command switched: their target is started
// at launch. The target here has no folder, so its start is tried and fails.
TEST(Wiring, SiloCommandTargetIsStartedAtLaunch) {
  Instance app;
  app.unpack_runtime();
  {
    auto opening = taluvo::channel_core::ChannelLedger::open(
        app.data() / "google-chat-ledger.sqlite", "whatsapp");
    auto ledger = taluvo::testing::run(std::move(opening));
    ASSERT_TRUE(ledger) << ledger.error().to_string();
    auto switching = ledger->switch_target_silo("conversation-1", "lane-target", "");
    ASSERT_TRUE(taluvo::testing::run(std::move(switching)));
  }
  auto child = app.start();
  EXPECT_TRUE(taluvo::testing::eventually(
      [&] { return app.logged("launch autostart: silo lane-target failed to start"); },
      std::chrono::seconds(60)))
      << "the switched conversation's silo was not started at launch";
  EXPECT_FALSE(app.logged("lane overrides unavailable"));
  (void)child.send_signal(SIGTERM);
  (void)child.wait_for(std::chrono::seconds(90));
}

// A newer release on the feed the isolated instance is pointed at is downloaded, checked with the
// build's update key and staged; the status route then offers it.
TEST(Wiring, StagedUpdateAppearsInStatus) {
  taluvo::testing::TempDir feed_dir{"e2e-feed"};
  const fs::path served = feed_dir.path() / "served";
  fs::create_directories(feed_dir.path() / "tree/bin");
  fs::create_directories(served);
  std::ofstream(feed_dir.path() / "tree/bin/taluvo-os") << "new";
  run_ok({"/usr/bin/tar", "-czf", (served / "release.tar.gz").string(), "-C",
          (feed_dir.path() / "tree").string(), "."});
  run_ok({"/usr/bin/minisign", "-S", "-s", (kFakes / "update-feed/test-update.key").string(), "-m",
          (served / "release.tar.gz").string(), "-x", (served / "release.tar.gz.minisig").string(),
          "-t", "version:99.0.0"});
  PortFake feed({(kFakes / "update-feed/feed.py").string(), served.string()});
  nlohmann::json latest = {
      {"version", "99.0.0"},
      {"notes", "Fixes"},
      {"date", "2026-12-01T00:00:00Z"},
      {"linux-x86_64",
       {{"url", feed.url("release.tar.gz")},
        {"sha256", taluvo::base::crypto::to_hex(
                       *taluvo::base::crypto::sha256_file(served / "release.tar.gz"))},
        {"signature",
         taluvo::base::encoding::base64_encode(read_all(served / "release.tar.gz.minisig"))}}}};
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(served / "latest.json", latest.dump()));

  Running r(false, {"management-port"}, [&](Instance& app) {
    // Only a copy in an install root can update itself: link the built binary into one.
    const fs::path root = app.root.path() / "install";
    fs::create_directories(root / "versions/0.1.0/bin");
    std::ofstream(root / ".taluvo-install-root");
    fs::create_hard_link(taluvo::e2e::kBinary, root / "versions/0.1.0/bin/taluvo-os");
    fs::create_directory_symlink("versions/0.1.0", root / "current");
    app.program = root / "versions/0.1.0/bin/taluvo-os";
    app.extra_env.emplace_back("TALUVO_UPDATE_ENDPOINT", feed.url("latest.json"));
    app.extra_env.emplace_back("TALUVO_UPDATE_PUBLIC_KEY",
                               "RWSh8FOIY6kAwpKrJC79MxAE0X69u1sPE/Pl2Q3owFi6RirUxJtXb1Ht");
  });
  std::string last;
  auto offered = [&] {
    auto a = r.api("GET", "/api/status");
    last = a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return a.status == 200 && j.is_object() && j["update_available"].is_object() &&
           j["update_available"].value("version", "") == "99.0.0";
  };
  EXPECT_TRUE(taluvo::testing::eventually(offered, std::chrono::seconds(90))) << last;
  EXPECT_TRUE(fs::exists(r.app.root.path() / "install/versions/99.0.0/bin/taluvo-os"));
}

// curl left running on a stream of the management API, writing what arrives to a file.
struct Streaming {
  fs::path file;
  fs::path headers;
  taluvo::base::process::Child child;
  Streaming(const Running& r, const std::string& path, fs::path out)
      : file(std::move(out)), headers(file.string() + ".headers") {
    taluvo::base::process::SpawnOptions o;
    o.program = "/usr/bin/curl";
    o.args = {"-s",         "-N",
              "--max-time", "120",
              "-D",         headers.string(),
              "-o",         file.string(),
              "-H",         "Authorization: Bearer " + r.token,
              r.base + path};
    o.kill_on_drop = true;
    auto c = taluvo::base::process::spawn(o);
    if (!c) throw std::runtime_error("curl did not start");
    child = std::move(*c);
  }
  bool has(std::string_view text) const { return read_all(file).find(text) != std::string::npos; }
  // The server answered: a stream subscribes before its answer, so it sees what comes next.
  bool connected() const { return read_all(headers).starts_with("HTTP/1.1 200"); }
};

// The fake daemon's answer to a call, or none when the call failed.
std::optional<taluvo::base::json::Value> daemon_call(fs::path socket, std::string method,
                                                     taluvo::base::json::Value params) {
  auto calling = [](fs::path at, std::string name, taluvo::base::json::Value with)
      -> taluvo::base::Awaitable<std::optional<taluvo::base::json::Value>> {
    auto client = co_await taluvo::kc_client::KcClient::connect(taluvo::kc_client::kAppSession, at);
    if (!client) co_return std::nullopt;
    auto reply = co_await client->call(std::move(name), std::move(with), false);
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
  };
  return taluvo::testing::run(calling(std::move(socket), std::move(method), std::move(params)));
}

// How many times the app's hidden state observer has attached to `terminal`, as the fake daemon
// recorded it. Ending a terminal before its observer attached would go unseen.
int observer_attaches(const fs::path& socket, std::string_view terminal) {
  auto log = daemon_call(socket, "fake.log", taluvo::base::json::Value::object());
  if (!log) return 0;
  int n = 0;
  for (const auto& e : (*log)["log"]) {
    if (e.value("method", "") != "terminal.attach") continue;
    const auto& p = e["params"];
    if (p.value("terminal", "") == terminal && p.value("caller", "") == "taluvo-detect") ++n;
  }
  return n;
}

// A terminal agent that ends while the app watches it is announced on the stream the pages
// read, with the reason "terminal_ended".
TEST(Wiring, EndedTerminalAgentReachesTheEventsStream) {
  std::optional<kc_test::FakeDaemon> daemon;
  fs::path socket;
  Running r(false, {"management-port"}, [&](Instance& app) {
    socket = app.data() / taluvo::kc_client::kPrivateSocketName;
    daemon.emplace(socket, std::vector<std::string>{"--states", "live", "--agent-terminal"});
  });
  Streaming events(r, "/api/harness-agents/events", r.app.root.path() / "events.txt");
  ASSERT_TRUE(
      taluvo::testing::eventually([&] { return events.connected(); }, std::chrono::seconds(30)));
  Streaming watched(r, "/api/terminals/a1/state", r.app.root.path() / "state.txt");
  ASSERT_TRUE(taluvo::testing::eventually([&] { return observer_attaches(socket, "a1") > 0; },
                                          std::chrono::seconds(30)))
      << "the app never observed a1; state: " << read_all(watched.file);
  ASSERT_TRUE(daemon_call(socket, "fake.end", {{"terminal", "a1"}, {"exit_code", 0}}));
  EXPECT_TRUE(taluvo::testing::eventually([&] { return events.has("terminal_ended"); },
                                          std::chrono::seconds(30)))
      << "events: " << read_all(events.file) << "\nstate: " << read_all(watched.file);
}

// A browser terminal of the running app: the ready notice first, typed input comes back as
// output, and more output than the daemon's window reaches the browser, which it does only if
// the credit for each chunk written to the browser goes back to the daemon.
TEST(Wiring, BrowserTerminalRelaysOutputBeyondTheDaemonsWindow) {
  std::optional<kc_test::FakeDaemon> daemon;
  Running r(false, {"management-port"}, [&](Instance& app) {
    daemon.emplace(app.data() / taluvo::kc_client::kPrivateSocketName,
                   std::vector<std::string>{"--states", "live", "--with-terminal", "--credit-bytes",
                                            "--window", "65536"});
  });
  auto t = r.api("POST", "/api/terminals/t0/tickets");
  ASSERT_EQ(t.status, 200) << t.body;
  const std::string ticket = nlohmann::json::parse(t.body).value("ticket", "");
  const std::string port = read_text(r.app.data() / "management-port");
  const std::string bulk(30000, 'y');
  auto session = [&]() -> taluvo::base::Awaitable<std::vector<std::string>> {
    taluvo::net::WebSocketConnectOptions o;
    o.headers = {{"Origin", "http://127.0.0.1:" + port}};
    // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
    auto connecting = taluvo::net::WebSocketClient::connect(
        "ws://127.0.0.1:" + port + "/ws/terminals/t0?ticket=" + ticket, o);
    auto ws = co_await std::move(connecting);
    if (!ws) co_return std::vector<std::string>{"connect: " + ws.error().to_string()};
    std::vector<std::string> seen;
    auto first = co_await ws->receive();
    if (!first) co_return std::vector<std::string>{"receive: " + first.error().to_string()};
    seen.push_back(nlohmann::json::parse(first->data, nullptr, false).value("type", ""));
    for (int i = 0; i < 6; ++i) {
      nlohmann::json input = {{"type", "input"}, {"data", std::to_string(i) + bulk}};
      auto sending = ws->send_text(input.dump());
      if (!co_await std::move(sending)) co_return seen;
    }
    // Every echo, in order; the last one arrives only after the window has been credited twice.
    int echoed = 0;
    while (echoed < 6) {
      auto receiving = taluvo::base::with_timeout(ws->receive(), std::chrono::seconds(30));
      auto m = co_await std::move(receiving);
      if (!m || !*m) break;
      if ((*m)->kind != taluvo::net::WebSocketMessageKind::Binary) continue;
      if ((*m)->data == "echo:" + std::to_string(echoed) + bulk) ++echoed;
    }
    seen.push_back("echoed " + std::to_string(echoed));
    auto closing = ws->close();
    (void)co_await std::move(closing);
    co_return seen;
  };
  EXPECT_EQ(taluvo::testing::run(session()), (std::vector<std::string>{"ready", "echoed 6"}));
}

// A harness agent started from the pages: its terminal on the fake daemon and the MCP key the
// app issued it.
struct LeadAgent {
  std::string terminal;
  std::string key;
};
LeadAgent start_lead_agent(Running& r) {
  auto a = r.api("POST", "/api/harness-agents",
                 R"({"name":"lead","harness":"claude_code","silo":"work","create_folder":true})",
                 std::chrono::seconds(60));
  EXPECT_EQ(a.status, 201) << a.body;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  LeadAgent lead;
  if (!j.is_object() || !j["terminal"].is_object()) {
    ADD_FAILURE() << "no terminal in " << a.body;
    return lead;
  }
  lead.terminal = j["terminal"].value("id", "");
  lead.key =
      read_text(r.app.data() / "agent-keys" / taluvo::base::crypto::sha256_hex(lead.terminal));
  EXPECT_FALSE(lead.key.empty()) << "no key for " << lead.terminal;
  return lead;
}

// The agent asks, as its own terminal, for a named claude child through the host MCP server.
taluvo::e2e::HttpAnswer assign_named_child(Running& r, const LeadAgent& lead) {
  const std::string mcp = "http://127.0.0.1:" + read_text(r.app.data() / "mcp-port") + "/mcp";
  return http("POST", mcp, lead.key,
              R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"terminal_assign",)"
              R"("arguments":{"program":"claude","name":"kid","prompt":"count the files"}}})",
              std::chrono::seconds(60), {"x-taluvo-terminal-id: " + lead.terminal});
}

// The terminals the fake daemon was asked to run with the given "agent" label.
std::vector<taluvo::base::json::Value> runs_of(const fs::path& socket, std::string_view agent) {
  std::vector<taluvo::base::json::Value> out;
  auto log = daemon_call(socket, "fake.log", taluvo::base::json::Value::object());
  if (!log) return out;
  for (const auto& e : (*log)["log"]) {
    if (e.value("method", "") != "terminal.run") continue;
    const auto& labels = e["params"]["labels"];
    if (labels.is_object() && labels.value("agent", "") == agent) out.push_back(e["params"]);
  }
  return out;
}

// Writes claude's user configuration with the app's MCP server in it.
void connect_claude(const Instance& app) {
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(
      app.home() / ".claude.json",
      R"({"mcpServers":{"taluvo":{"type":"http","url":"http://127.0.0.1:1/mcp"}}})"));
}

// A named child is started only for a program whose MCP configuration has the app's server:
// the running app installed the launch check on its coordinator.
TEST(Wiring, LaunchCheckRefusesANamedChildWithoutTheMcpConnection) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "claude connected" : "claude not connected");
    std::optional<kc_test::FakeDaemon> daemon;
    fs::path socket;
    Running r(true, {"management-port", "mcp-port", "mcp-token"}, [&](Instance& app) {
      socket = app.data() / taluvo::kc_client::kPrivateSocketName;
      daemon.emplace(socket, std::vector<std::string>{"--states", "live"});
      if (connected) connect_claude(app);
    });
    auto lead = start_lead_agent(r);
    ASSERT_FALSE(lead.key.empty());
    auto a = assign_named_child(r, lead);
    EXPECT_EQ(a.status, 200) << a.body;
    const bool refused =
        a.body.find(
            "claude is not connected to Taluvo, so it would start without the Taluvo "
            "tools; delegate to a connected program instead") != std::string::npos;
    EXPECT_EQ(refused, !connected) << a.body;
    auto runs = runs_of(socket, "kid");
    ASSERT_EQ(runs.size(), connected ? 1u : 0u) << a.body;
    if (connected) {
      EXPECT_EQ(runs.front().value("parent", ""), lead.terminal);
    }
  }
}

// A worker the app started keeps running while the app is killed and started again: the launch
// recovery takes it back, so its end is still announced on the events stream.
TEST(Wiring, WorkerRecoveredAfterRestartAnnouncesItsEnd) {
  std::optional<kc_test::FakeDaemon> daemon;
  fs::path socket;
  Running r(true, {"management-port", "mcp-port", "mcp-token"}, [&](Instance& app) {
    socket = app.data() / taluvo::kc_client::kPrivateSocketName;
    daemon.emplace(socket, std::vector<std::string>{"--states", "live"});
    connect_claude(app);
  });
  auto lead = start_lead_agent(r);
  ASSERT_FALSE(lead.key.empty());
  auto assigned = assign_named_child(r, lead);
  ASSERT_EQ(assigned.status, 200) << assigned.body;
  auto listed = daemon_call(socket, "terminal.list", {{"labels", {{"agent", "kid"}}}});
  ASSERT_TRUE(listed && (*listed)["terminals"].size() == 1) << assigned.body;
  const std::string worker = (*listed)["terminals"][0]["address"];
  const int watched_before = observer_attaches(socket, worker);

  r.relaunch();
  Streaming events(r, "/api/harness-agents/events", r.app.root.path() / "events.txt");
  ASSERT_TRUE(
      taluvo::testing::eventually([&] { return events.connected(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] { return observer_attaches(socket, worker) > watched_before; }, std::chrono::seconds(30)))
      << "the relaunched app never took back worker " << worker;
  ASSERT_TRUE(daemon_call(socket, "fake.end", {{"terminal", worker}, {"exit_code", 0}}));
  EXPECT_TRUE(taluvo::testing::eventually([&] { return events.has("terminal_ended"); },
                                          std::chrono::seconds(30)))
      << "events: " << read_all(events.file);
}

}  // namespace
