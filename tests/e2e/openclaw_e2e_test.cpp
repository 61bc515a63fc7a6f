// taluvo-os --headless with the real runtime: the bundle that scripts/runtime-bundle builds from
// the pinned npm packages (Node and OpenClaw) and signs with this machine's key, fetched from
// that local feed, verified and unpacked by the app, and an OpenClaw silo run on the real
// gateway under the silo sandbox, from creation to the trash and back. The silo's model traffic
// takes the cloud route through its egress proxy to a fake OpenAI-compatible model server on
// loopback (tests/fakes/model-server), named as the cloud upstream.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app_instance.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/platform/user_dirs.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using taluvo::base::process::Child;
using taluvo::base::process::SpawnOptions;
using namespace std::chrono_literals;

const fs::path kBinary = fs::path(taluvo::testing::binary_dir()) / "apps/taluvo-os/taluvo-os";

std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos)
      env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// The machine's local feed: built on first use (minutes), then reused from the cache.
struct Feed {
  std::string url;
  std::string error;
};

const Feed& runtime_feed() {
  static const Feed feed = [] {
    SpawnOptions o;
    o.program = fs::path(taluvo::testing::source_dir()) / "scripts/runtime-bundle";
    o.env = own_environment();
    o.stdout_mode = taluvo::base::process::Stdio::Pipe;
    o.stderr_mode = taluvo::base::process::Stdio::Pipe;
    auto r = taluvo::base::process::run(o, {.timeout = std::chrono::minutes(15)});
    if (!r) return Feed{{}, r.error().message()};
    if (!r->status.success()) return Feed{{}, r->stderr_data};
    std::string url = r->stdout_data;
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    return Feed{url, {}};
  }();
  return feed;
}

struct Reply {
  int status = 0;
  std::string body;
  json doc() const { return json::parse(body, nullptr, false); }
};

Reply http(const std::string& method, const std::string& url, std::optional<std::string> bearer,
           std::optional<json> body = std::nullopt, std::vector<std::string> headers = {}) {
  SpawnOptions o;
  o.program = "/usr/bin/curl";
  o.args = {"-s", "-X", method, "-w", "\n%{http_code}", "--max-time", "300"};
  if (bearer) headers.push_back("Authorization: Bearer " + *bearer);
  if (body) {
    headers.push_back("Content-Type: application/json");
    o.args.push_back("--data-binary");
    o.args.push_back(body->dump());
  }
  for (auto& h : headers) {
    o.args.push_back("-H");
    o.args.push_back(h);
  }
  o.args.push_back(url);
  o.stdout_mode = taluvo::base::process::Stdio::Pipe;
  auto out = taluvo::base::process::run(o, {.timeout = std::chrono::seconds(320)});
  Reply r;
  if (!out) return r;
  auto nl = out->stdout_data.rfind('\n');
  if (nl == std::string::npos) return r;
  r.body = out->stdout_data.substr(0, nl);
  try {
    r.status = std::stoi(out->stdout_data.substr(nl + 1));
  } catch (...) {
  }
  return r;
}

std::string read_text(const fs::path& p) {
  auto r = taluvo::base::files::read_file(p);
  return r ? *r : std::string();
}

struct App {
  taluvo::testing::TempDir root{"taluvo-e2e-claw"};
  std::optional<Child> child;
  std::string token;
  std::string base;
  ~App() {
    child.reset();
    taluvo::e2e::end_processes_under(root.path());
  }

  fs::path home() const { return root.path() / "home"; }
  fs::path workspace() const { return root.path() / "ws"; }
  fs::path data() const { return workspace() / ".taluvo"; }
  fs::path silo(const std::string& name) const { return workspace() / "silos" / name; }
  fs::path log_file() const { return data() / "logs/Taluvo OS.log"; }

  void start(const std::string& feed,
             std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    fs::create_directories(home());
    fs::create_directories(data());
    // The app trusts the machine's key where the script keeps it, in the user's data directory.
    auto key = taluvo::platform::user_data_dir() / "runtime-key" / "minisign.pub";
    fs::create_directories(home() / ".local/share/taluvo-os/runtime-key");
    fs::copy_file(key, home() / ".local/share/taluvo-os/runtime-key/minisign.pub");
    SpawnOptions o;
    o.program = kBinary;
    o.args = {"--headless"};
    o.env = {{"PATH", "/usr/bin:/bin"},
             {"HOME", home().string()},
             {"TALUVO_WORKSPACE_DIR", workspace().string()},
             {"TALUVO_ISOLATED", "1"},
             {"TALUVO_E2E_DYNAMIC_PORTS", "1"},
             {"TALUVO_RELEASES_BASE_URL", feed},
             // No desktop keyring here: provider keys (moved with a silo to the trash) go to
             // the file store in the temporary home.
             {"TALUVO_SECRET_STORE", "file"}};
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.new_session = true;
    o.kill_on_drop = true;
    auto c = taluvo::base::process::spawn(o);
    ASSERT_TRUE(c.has_value());
    child.emplace(std::move(*c));
    ASSERT_TRUE(taluvo::testing::eventually(
        [&] {
          return fs::exists(data() / "management-port") && fs::exists(data() / "management-token");
        },
        60s));
    token = read_text(data() / "management-token");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
      token.pop_back();
    auto port = read_text(data() / "management-port");
    base = "http://127.0.0.1:" + std::to_string(std::stoi(port));
  }

  Reply get(const std::string& path) { return http("GET", base + path, token); }
  Reply post(const std::string& path, json body = json::object()) {
    return http("POST", base + path, token, std::move(body));
  }

  json status() { return get("/api/status").doc(); }
  json sandbox(const std::string& name) {
    auto s = status();
    if (s.is_object() && s["sandboxes"].is_array())
      for (auto& b : s["sandboxes"])
        if (b["name"] == name) return b;
    return json();
  }
  std::string runtime_status() {
    auto s = status();
    return s.is_object() && s["runtime_status"].is_string() ? s["runtime_status"].get<std::string>()
                                                            : std::string();
  }

  std::vector<std::string> log() const {
    std::error_code ec;
    if (!fs::exists(log_file(), ec)) return {};
    return taluvo::base::log::testing::read_lines(log_file());
  }
  std::size_t logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : log())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
};

// Processes whose command line or working directory lies in `dir`.
std::vector<int> processes_in(const fs::path& dir) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto cwd = fs::read_symlink(e.path() / "cwd", ec);
    std::string cmdline = read_text(e.path() / "cmdline");
    if ((!ec && cwd.string().starts_with(dir.string())) ||
        cmdline.find(dir.string()) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

bool write_bits(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return true;
  return (st.st_mode & 0222) != 0;
}

// The cloud's stand-in: an OpenAI-compatible model server that answers only the session token.
struct ModelServer {
  static constexpr const char* kSession = "cloud-session-e2e-7f3a";
  taluvo::testing::TempDir dir{"taluvo-e2e-model"};
  std::optional<Child> child;
  std::string url;

  void start() {
    SpawnOptions o;
    o.program = "/usr/bin/python3";
    o.args = {
        (fs::path(taluvo::testing::source_dir()) / "tests/fakes/model-server/fake_model_server.py")
            .string(),
        (dir.path() / "port").string(), requests_file().string(), kSession};
    o.kill_on_drop = true;
    auto c = taluvo::base::process::spawn(o);
    ASSERT_TRUE(c.has_value());
    child.emplace(std::move(*c));
    ASSERT_TRUE(taluvo::testing::eventually([&] { return fs::exists(dir.path() / "port"); }, 30s));
    url = "http://127.0.0.1:" + read_text(dir.path() / "port");
  }
  fs::path requests_file() const { return dir.path() / "requests.jsonl"; }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream lines(read_text(requests_file()));
    for (std::string line; std::getline(lines, line);)
      if (auto doc = json::parse(line, nullptr, false); doc.is_object()) out.push_back(doc);
    return out;
  }
};

class RealRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& feed = runtime_feed();
    // No skip: a machine that cannot build the bundle fails here, saying why.
    ASSERT_FALSE(feed.url.empty()) << "scripts/runtime-bundle failed:\n" << feed.error;
    ASSERT_NO_FATAL_FAILURE(model_.start());
    app_.start(feed.url, {{"TALUVO_CLOUD_ENABLED", "true"}, {"TALUVO_CLOUD_UPSTREAM", model_.url}});
    ASSERT_TRUE(taluvo::testing::eventually(
        [&] {
          auto s = app_.runtime_status();
          return s == "ready" || s == "failed";
        },
        10min))
        << "the runtime never settled";
    ASSERT_EQ(app_.runtime_status(), "ready") << app_.status().dump(2);
    // Verified like a download: the bundle and its signature are kept for the next start.
    EXPECT_TRUE(fs::exists(app_.data() / "downloads/runtime-bundle.tar.gz"));
    EXPECT_TRUE(fs::exists(app_.data() / "downloads/runtime-bundle.tar.gz.minisig"));
  }

  ModelServer model_;
  App app_;
};

// The creation's receipt: the answer of the create route, or (when the creation outlives the
// route's wait) of the inspection route.
json created_silo(App& app, const std::string& name, bool cloud = false) {
  json request = {{"name", name}, {"engine", "host"}, {"runtime", "openclaw"}};
  if (cloud) request["cloud"] = true;
  auto created = app.post("/api/silo/create", request);
  auto receipt = created.doc();
  if (created.status == 503 && receipt.is_object() && receipt["error"].is_string()) {
    auto error = receipt["error"].get<std::string>();
    auto at = error.find("/api/silos/");
    if (at == std::string::npos) return receipt;
    std::string inspect = error.substr(at);
    (void)taluvo::testing::eventually(
        [&] {
          receipt = app.get(inspect).doc();
          return receipt.is_object() && receipt["state"] != "in_progress";
        },
        10min);
  }
  return receipt;
}

// One turn sent by OpenClaw's own command line to the silo's running gateway, as a user of the
// silo's home would: the same configuration, the gateway token the app gave the gateway.
json openclaw_agent_turn(App& app, const std::string& name, const std::string& message) {
  const fs::path home = app.silo(name) / ".home";
  std::string token = read_text(app.data() / "tokens" / (name + ".token"));
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  SpawnOptions o;
  o.program = app.data() / "runtime/node";
  o.args = {(app.data() / "runtime/node_modules/.bin/openclaw").string(),
            "agent",
            "--agent",
            "main",
            "--message",
            message,
            "--json"};
  o.env = {{"HOME", home.string()},
           {"OPENCLAW_HOME", home.string()},
           {"OPENCLAW_CONFIG_PATH", (home / ".openclaw/openclaw.json").string()},
           {"OPENCLAW_GATEWAY_TOKEN", token},
           {"PATH", (app.data() / "runtime").string() + ":/usr/bin:/bin"}};
  o.cwd = app.silo(name);
  o.stdout_mode = taluvo::base::process::Stdio::Pipe;
  o.stderr_mode = taluvo::base::process::Stdio::Pipe;
  auto r = taluvo::base::process::run(o, {.timeout = std::chrono::minutes(5)});
  if (!r) return json{{"spawn_error", r.error().message()}};
  auto doc = json::parse(r->stdout_data, nullptr, false);
  if (!doc.is_object()) return json{{"stdout", r->stdout_data}, {"stderr", r->stderr_data}};
  return doc;
}

struct InferenceRow {
  std::string model, response;
  std::optional<std::int64_t> input_tokens, output_tokens, ttft_ms;
};

// The silo's inference records in the observability ledger.
std::vector<InferenceRow> inference_rows(App& app, const std::string& silo) {
  std::vector<InferenceRow> out;
  auto conn = taluvo::base::sqlite::Connection::open_read_only(app.data() / "observability.db");
  if (!conn) return out;
  auto q = conn->prepare(
      "SELECT model_version, response_text, input_tokens, output_tokens, ttft_ms FROM "
      "inference_events WHERE silo_name = ?1 ORDER BY id");
  if (!q || !q->bind(1, silo)) return out;
  for (auto row = q->step(); row && *row; row = q->step())
    out.push_back({q->column_optional_text(0).value_or(""), q->column_optional_text(1).value_or(""),
                   q->column_optional_int64(2), q->column_optional_int64(3),
                   q->column_optional_int64(4)});
  return out;
}

TEST_F(RealRuntime, AnOpenClawSiloRunsOnTheRealGatewayFromCreationToTheTrashAndBack) {
  const std::string name = "claw";
  // The user's cloud session; the egress proxy hands it to the model server, never the agent.
  auto session =
      app_.post("/api/auth/cloud-session", {{"token", ModelServer::kSession}, {"do_name", "e2e"}});
  ASSERT_EQ(session.status, 200) << session.body;
  auto receipt = created_silo(app_, name, /*cloud=*/true);
  ASSERT_EQ(receipt["state"], "ready") << receipt.dump(2);
  const fs::path silo = app_.silo(name);
  const fs::path config = silo / ".home/.openclaw/openclaw.json";
  ASSERT_TRUE(fs::exists(config));
  // The telemetry plug-in is installed once, at the creation; the start does not repeat it.
  auto plugin_runs = [&] {
    return app_.logged("installed diagnostics-otel plugin for silo 'claw'") +
           app_.logged("diagnostics-otel plugin install failed for 'claw'") +
           app_.logged("diagnostics-otel plugin install spawn failed for 'claw'");
  };
  // The receipt is ready once the silo is published; the install that follows may still run
  // while the silo starts, so its one outcome is awaited before the silo is stopped.
  EXPECT_LE(plugin_runs(), 1u);
  EXPECT_EQ(app_.logged("skipping diagnostics-otel plugin install for 'claw'"), 0u);

  auto started = app_.post("/api/silo/start", {{"name", name}});
  ASSERT_EQ(started.status, 200) << started.body;
  json box;
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] {
        box = app_.sandbox(name);
        return box.is_object() && box["status"] == "Running" && box["health"] == "healthy";
      },
      3min))
      << box.dump(2);
  // The real start proof and status probe passed against the gateway's own health answer.
  EXPECT_TRUE(taluvo::testing::eventually(
      [&] { return app_.logged("health probe passed for silo 'claw' on port") == 1; }, 1min));
  EXPECT_GE(app_.logged("silo 'claw' wrapped with namespaces, Landlock"), 1u);
  EXPECT_LE(plugin_runs(), 1u);

  // The configuration the gateway runs on: rewritten before the launch, then read-only.
  EXPECT_FALSE(write_bits(config));
  auto doc = json::parse(read_text(config), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["update"]["channel"], "extended-stable");
  ASSERT_TRUE(doc["diagnostics"]["otel"].is_object()) << doc.dump(2);
  const std::string otlp = "http://127.0.0.1:" + read_text(app_.data() / "otlp-port");
  EXPECT_EQ(doc["diagnostics"]["otel"]["endpoint"].get<std::string>() + "\n", otlp + "\n")
      << doc.dump(2);
  EXPECT_EQ(doc["diagnostics"]["otel"]["serviceName"], name);
  EXPECT_TRUE(doc["diagnostics"]["otel"]["headers"]["Authorization"].get<std::string>().starts_with(
      "Bearer "));
  EXPECT_EQ(std::count(doc["plugins"]["allow"].begin(), doc["plugins"]["allow"].end(),
                       json("diagnostics-otel")),
            1);
  EXPECT_EQ(doc["gateway"]["bind"], "loopback");
  // The cloud provider points at the silo's egress proxy with its own key, offering the models
  // the cloud listed, its default as the primary model.
  const json& cloud = doc["models"]["providers"]["taluvo-cloud"];
  ASSERT_TRUE(cloud.is_object()) << doc.dump(2);
  const std::string egress = cloud["baseUrl"].get<std::string>();
  EXPECT_TRUE(egress.starts_with("http://127.0.0.1:") && egress.ends_with("/v1")) << egress;
  EXPECT_NE(egress, model_.url + "/v1");
  ASSERT_TRUE(cloud["apiKey"].is_string());
  EXPECT_NE(cloud["apiKey"], ModelServer::kSession);
  EXPECT_EQ(cloud["models"], json::parse(R"([{"id":"fake/echo-1","name":"fake/echo-1"}])"));
  EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "taluvo-cloud/fake/echo-1");

  // A chat message from OpenClaw's own client, answered by the model server through the proxy.
  auto turn = openclaw_agent_turn(app_, name, "Which bird has the largest bill?");
  ASSERT_EQ(turn["status"], "ok") << turn.dump(2);
  EXPECT_NE(turn["result"]["meta"]["transport"], "embedded") << "the gateway did not run the turn";
  ASSERT_TRUE(turn["result"]["payloads"].is_array() && !turn["result"]["payloads"].empty());
  EXPECT_NE(turn["result"]["payloads"][0]["text"].get<std::string>().find("pelican"),
            std::string::npos)
      << turn.dump(2);
  bool streamed_with_session = false, listed_with_session = false;
  for (const auto& r : model_.requests()) {
    const bool session_bearer =
        r["authorization"] == std::string("Bearer ") + ModelServer::kSession;
    if (r["path"] == "/v1/models") listed_with_session = listed_with_session || session_bearer;
    if (r["path"] == "/v1/chat/completions" && r["body"].is_object() && r["body"]["stream"] == true)
      streamed_with_session = streamed_with_session || session_bearer;
  }
  EXPECT_TRUE(listed_with_session) << read_text(model_.requests_file());
  EXPECT_TRUE(streamed_with_session) << read_text(model_.requests_file());
  // The streamed call is on record in the ledger, with the usage the model server reported.
  std::vector<InferenceRow> rows;
  auto recorded = [&](std::string_view text, bool streamed) {
    rows = inference_rows(app_, name);
    for (const auto& row : rows)
      if (row.response.find(text) != std::string::npos && row.input_tokens == 11 &&
          row.output_tokens == 7 && row.model == "fake/echo-1" &&
          row.ttft_ms.has_value() == streamed)
        return true;
    return false;
  };
  EXPECT_TRUE(taluvo::testing::eventually([&] { return recorded("pelican heard", true); }, 30s))
      << rows.size() << " inference rows";
  // The models the start fetched through the proxy are on record in the traces store.
  auto fetched = [&] {
    auto conn = taluvo::base::sqlite::Connection::open_read_only(app_.data() / "traces.db");
    if (!conn) return false;
    auto q = conn->prepare(
        "SELECT detail_json FROM lifecycle_events WHERE silo_name = 'claw' AND "
        "event_type = 'routing_table_fetch_ok'");
    if (!q) return false;
    for (auto row = q->step(); row && *row; row = q->step()) {
      auto detail = json::parse(q->column_text(0), nullptr, false);
      if (detail.is_object() && detail.value("default_id", "") == "fake/echo-1") return true;
    }
    return false;
  };
  EXPECT_TRUE(taluvo::testing::eventually(fetched, 30s));
  // A plain (non-streamed) answer through the same proxy is relayed whole and recorded too.
  auto plain = http("POST", egress + "/chat/completions", cloud["apiKey"].get<std::string>(),
                    json{{"model", "fake/echo-1"},
                         {"messages", json::array({{{"role", "user"}, {"content", "abc"}}})}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.doc()["choices"][0]["message"]["content"], "pelican heard 3 characters");
  EXPECT_TRUE(taluvo::testing::eventually(
      [&] { return recorded("pelican heard 3 characters", false); }, 30s))
      << rows.size() << " inference rows";

  // The dashboard's first page, through the silo's app proxy.
  ASSERT_TRUE(box["dashboard_url"].is_string()) << box.dump(2);
  auto page = http("GET", box["dashboard_url"].get<std::string>(), std::nullopt);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>OpenClaw Control</title>"), std::string::npos) << page.body;

  // The app runs the install itself, so the machine's package client runs; whatever the
  // registry answers, the outcome is logged once and the silo runs on.
  EXPECT_TRUE(taluvo::testing::eventually([&] { return plugin_runs() > 0; }, 10min));
  EXPECT_EQ(plugin_runs(), 1u);
  EXPECT_EQ(app_.logged("spawn npm EACCES"), 0u);

  // Keys OpenClaw resolved into its own files are scrubbed when the silo stops.
  const fs::path openclaw_dir = silo / ".home/.openclaw";
  const fs::path models = openclaw_dir / "agents/main/agent/models.json";
  json resolved = json::parse(read_text(models), nullptr, false);
  if (!resolved.is_object()) resolved = json::object();
  resolved["providers"]["openai"]["apiKey"] = "sk-plain-secret";
  resolved["providers"]["anthropic"]["apiKey"] = "env:ANTHROPIC_API_KEY";
  fs::create_directories(models.parent_path());
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(models, resolved.dump(2)));
  ASSERT_TRUE(taluvo::base::files::write_file_atomic(openclaw_dir / "openclaw.json.bak",
                                                     R"({"apiKey":"sk-plain-secret"})"));

  auto stopped = app_.post("/api/silo/stop", {{"name", name}});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  ASSERT_TRUE(
      taluvo::testing::eventually([&] { return app_.sandbox(name)["status"] == "Stopped"; }, 2min))
      << app_.sandbox(name).dump(2);
  EXPECT_TRUE(taluvo::testing::eventually([&] { return processes_in(silo).empty(); }, 30s))
      << "a process of the silo outlived its stop";
  auto scrubbed = json::parse(read_text(models), nullptr, false);
  ASSERT_TRUE(scrubbed.is_object());
  EXPECT_EQ(scrubbed["providers"]["openai"]["apiKey"], "REDACTED_BY_HYPERVISOR");
  EXPECT_EQ(scrubbed["providers"]["anthropic"]["apiKey"], "env:ANTHROPIC_API_KEY");
  EXPECT_FALSE(fs::exists(openclaw_dir / "openclaw.json.bak"));
  // So is the egress key OpenClaw resolved into its model file for the turn.
  EXPECT_EQ(read_text(models).find(cloud["apiKey"].get<std::string>()), std::string::npos);

  // To the trash and back: the restored silo is the same OpenClaw silo and starts again.
  auto deleted = app_.post("/api/silo/delete", {{"name", name}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(silo));
  auto trash = app_.get("/api/silo/trash").doc();
  ASSERT_TRUE(trash.is_array() && trash.size() == 1) << trash.dump(2);
  EXPECT_EQ(trash[0]["original_name"], name);
  auto restored = app_.post("/api/silo/trash/" + trash[0]["id"].get<std::string>() + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_TRUE(fs::exists(config));
  auto again = app_.post("/api/silo/start", {{"name", name}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(taluvo::testing::eventually(
      [&] {
        auto b = app_.sandbox(name);
        return b["status"] == "Running" && b["health"] == "healthy";
      },
      3min))
      << app_.sandbox(name).dump(2);
  EXPECT_EQ(plugin_runs(), 1u);
}

// Without the registry there is no bundle, and the script says why instead of leaving a feed.
TEST(RuntimeBundleScript, AMachineWithoutTheRegistrySaysSo) {
  taluvo::testing::TempDir root{"taluvo-e2e-noregistry"};
  SpawnOptions o;
  o.program = fs::path(taluvo::testing::source_dir()) / "scripts/runtime-bundle";
  o.env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", root.path().string()},
           {"TALUVO_RUNTIME_BUNDLE_CACHE", (root.path() / "cache").string()},
           {"npm_config_registry", "http://127.0.0.1:9/"},
           {"npm_config_fetch_retries", "0"}};
  o.stdout_mode = taluvo::base::process::Stdio::Pipe;
  o.stderr_mode = taluvo::base::process::Stdio::Pipe;
  auto r = taluvo::base::process::run(o, {.timeout = std::chrono::minutes(5)});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->status.success());
  EXPECT_NE(r->stderr_data.find("cannot be reached"), std::string::npos) << r->stderr_data;
  EXPECT_EQ(r->stdout_data, "");
  for (const auto& e : fs::directory_iterator(root.path() / "cache"))
    EXPECT_FALSE(e.path().filename().string().starts_with("openclaw-")) << e.path();
}

// The reserved system silo, which no creation makes, runs on the real gateway too.
TEST_F(RealRuntime, TheSystemSiloStartsHealthy) {
  auto started = app_.post("/api/silo/start", {{"name", "system"}});
  ASSERT_EQ(started.status, 200) << started.body;
  json box;
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] {
        box = app_.sandbox("system");
        return box["status"] == "Running" && box["health"] == "healthy";
      },
      3min))
      << box.dump(2);
  auto page = http("GET", box["dashboard_url"].get<std::string>(), std::nullopt);
  EXPECT_EQ(page.status, 200);
}

}  // namespace
