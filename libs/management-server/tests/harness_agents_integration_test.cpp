// Harness agent routes end to end on the fake terminal daemon: create, open, rename, re-point,
// delete, installation and detection.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "harness_fakes.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/core/records/agent_name.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/kc_client/core_endpoint.hpp"
#include "taluvo/management_server/harness_agent_directory.hpp"
#include "taluvo/management_server/harness_agent_sessions.hpp"
#include "taluvo/management_server/harness_agents.hpp"
#include "taluvo/management_server/management_server.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/management_server/terminal_routes.hpp"
#include "taluvo/management_server/terminal_stack.hpp"
#include "taluvo/orchestrator/handle.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"
#include "taluvo/testing/fake_model_servers.hpp"
#include "taluvo/testing/refusing_ops.hpp"
#include "test_support.hpp"

namespace taluvo::management_server {
namespace {

namespace fs = std::filesystem;
namespace kc = taluvo::kc_client;
namespace json = taluvo::base::json;
using net::Method;
using taluvo::testing::StartedRuntime;
using testing::bearer;
using testing::FakeTerminalKeys;
using testing::handle;
using testing::json_type;
using testing::make_state;
using testing::request;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Says that the terminal core is up without starting anything, since the fixture runs its own fake
// daemon.
class ReadyEnsurer final : public kc::CoreSessionEnsurer {
 public:
  std::string debug_string() const override { return "ReadyEnsurer"; }
  base::Awaitable<std::expected<void, std::string>> ensure_running() override {
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<kc::EnsureCoreOutcome> ensure_core() override {
    co_return kc::EnsureCoreOutcome::ready();
  }
  base::Awaitable<std::expected<void, std::string>> claim_on_connect() override {
    co_return std::expected<void, std::string>();
  }
};

// Notes start and stop calls in order. A set refuse is returned as the start error, but the call
// is still noted, so a test can tell a refused start from one that was not attempted.
class FakeInstaller final : public HarnessInstaller {
 public:
  std::optional<kc::KcError> refuse;
  std::vector<std::string> calls;
  base::Awaitable<kc::KcResult<void>> start_install(kc::InstallHarness h) override {
    calls.push_back(h == kc::InstallHarness::Claude ? "start claude" : "start codex");
    if (refuse) co_return std::unexpected(*refuse);
    co_return kc::KcResult<void>();
  }
  // Reports a finished Codex installation whatever program is asked about, and leaves no trace in
  // calls.
  base::Awaitable<kc::KcResult<core::HarnessInstallStatusResponse>> install_status(
      kc::InstallHarness) override {
    core::HarnessInstallStatusResponse r;
    r.harness = core::TerminalProgram::Codex;
    r.state = core::HarnessInstallState::Succeeded;
    r.exit_code = 0;
    r.output = "done";
    co_return r;
  }
  base::Awaitable<kc::KcResult<void>> stop_install(kc::InstallHarness) override {
    calls.push_back("stop");
    co_return kc::KcResult<void>();
  }
};

// Records start and stop before looking at refuse, so refused calls appear in the list too.
// RefusingOps supplies the remaining operations.
class StartStopOps final : public testing::RefusingOps {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> refuse;
  base::Awaitable<core::silo_controller::Result<void>> start_silo(
      const core::SiloId& silo) override {
    calls.push_back("start " + silo.as_str());
    if (refuse) co_return std::unexpected(*refuse);
    co_return core::silo_controller::Result<void>();
  }
  base::Awaitable<core::silo_controller::Result<void>> stop_silo(
      const core::SiloId& silo) override {
    calls.push_back("stop " + silo.as_str());
    if (refuse) co_return std::unexpected(*refuse);
    co_return core::silo_controller::Result<void>();
  }
};

class HarnessAgents : public ::testing::Test {
 protected:
  // Order matters: the daemon must be up on its socket before the relay points there, and the
  // state must be filled in before management_handler is built from it. Subscribing last still
  // catches all events of the test, because no request has been sent yet.
  HarnessAgents() {
    daemon = std::make_unique<kc_test::FakeDaemon>(dir.path() / "kc.sock",
                                                   std::vector<std::string>{"--states", "live"});
    kc::SocketEnv env;
    env.kc_socket = dir.path() / "kc.sock";
    relay = KcTerminalBackend::create(std::string(kc::kAppSession), env);
    relay->set_ensurer(std::make_shared<ReadyEnsurer>());
    state = make_state(dir.path());
    state.terminal_relay = relay;
    state.terminal_keys = keys;
    state.harness_installer = installer;
    // Two existing folders, so that a plain create needs no create_folder and a re-point has
    // somewhere to go.
    fs::create_directories(dir.path() / "ws/silos/work");
    fs::create_directories(dir.path() / "ws/silos/other");
    handler = management_handler(state);
    events = std::make_unique<base::BroadcastReceiver<std::string>>(
        state.harness_agent_events->subscribe());
  }

  fs::path data() const { return dir.path() / "data"; }
  fs::path store() const { return data() / "harness-agents.json"; }
  fs::path work() const { return dir.path() / "ws/silos/work"; }

  net::Response send(net::Request r) { return handle(rt, handler, std::move(r)); }
  // Sends with the bearer token and a JSON content type. Tests that need a request without the
  // content type build it themselves and use send.
  net::Response call(Method m, std::string path, std::string body = {}) {
    return send(request(m, std::move(path), {bearer(), json_type()}, std::move(body)));
  }
  // Unparsable text is reported as a failure but returns a null value, so the test goes on to show
  // which of its checks fail as well.
  json::Value body_of(const net::Response& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::Value();
  }
  // The arguments are pasted into the JSON unescaped, and extra must start with a comma. The
  // defaults give {"name":"alpha","harness":"claude_code","silo":"work"} for create("alpha").
  net::Response create(std::string name, std::string harness = "claude_code",
                       std::string extra = R"(,"silo":"work")") {
    return call(Method::post, "/api/harness-agents",
                R"({"name":")" + name + R"(","harness":")" + harness + "\"" + extra + "}");
  }
  // Reads the store file itself rather than asking the routes, so it shows what was saved and not
  // what a response claimed.
  std::vector<core::HarnessAgentRecord> records() {
    auto doc = core::read_store_sync(data());
    EXPECT_TRUE(doc.has_value());
    return doc ? doc->agents : std::vector<core::HarnessAgentRecord>{};
  }
  // A listing error turns into an empty list, so state_of then says "absent". Comparing with
  // "finished" or "live" therefore also proves that the listing worked.
  std::vector<kc::TerminalRecord> terminals() {
    auto listed =
        taluvo::testing::run(rt, [&]() -> base::Awaitable<std::vector<kc::TerminalRecord>> {
          auto l = relay->list_taluvo_terminals();
          auto got = co_await std::move(l);
          co_return got ? *got : std::vector<kc::TerminalRecord>{};
        });
    return listed;
  }
  std::string state_of(const std::string& id) {
    for (const auto& t : terminals())
      if (t.address == id) return t.state;
    return "absent";
  }
  // Opens a client of its own to the fake daemon and asks for the calls it has received. A failed
  // connection or call gives a null value.
  base::json::Value daemon_log() {
    return taluvo::testing::run(rt, [&]() -> base::Awaitable<base::json::Value> {
      auto client = co_await kc::KcClient::connect(kc::kAppSession, dir.path() / "kc.sock");
      if (!client) co_return base::json::Value();
      auto reply = co_await client->call("fake.log", base::json::Value::object(), false);
      co_return reply ? *reply : base::json::Value();
    });
  }
  // The parameters of the terminal.run calls in the order they arrived, so runs().at(0) is the
  // first launch. Refused requests are checked by this list not growing.
  std::vector<base::json::Value> runs() {
    std::vector<base::json::Value> out;
    // Held in a local because the loop refers into it; a temporary indexed in the loop header
    // could be destroyed before the first pass.
    const base::json::Value log = daemon_log();
    for (const auto& e : log["log"])
      if (e.value("method", "") == "terminal.run") out.push_back(e["params"]);
    return out;
  }
  // Takes out the events received so far and empties the receiver. Tests also call it just to
  // discard the events of their setup, so that the next call shows only what followed.
  std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (;;) {
      auto r = events->try_receive();
      if (!r) break;
      out.push_back(*r);
    }
    return out;
  }
  // Ends the terminal behind the routes' back, as if the program had exited, so the agent's record
  // and key stay. The result is not checked; callers that depend on it look at state_of.
  void kill(const std::string& id) {
    taluvo::testing::run(rt, [&]() -> base::Awaitable<bool> {
      auto k = relay->kill_terminal(id);
      auto r = co_await std::move(k);
      co_return r.has_value();
    });
  }

  // Declared first and so destroyed last: the daemon's socket and the data directory lie inside
  // it.
  kc_test::TempDir dir;
  StartedRuntime rt{2};
  std::unique_ptr<kc_test::FakeDaemon> daemon;
  std::shared_ptr<KcTerminalBackend> relay;
  // Initialised at its declaration, so that it already exists when the constructor puts it into
  // the state.
  std::shared_ptr<FakeTerminalKeys> keys = std::make_shared<FakeTerminalKeys>();
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  ManagementState state;
  net::Handler handler;
  std::unique_ptr<base::BroadcastReceiver<std::string>> events;
};

// Follows one creation through its traces: the response, the stored record, the launch parameters
// the daemon saw, the key files and the event. The folder does not exist beforehand and has to be
// made by the request.
TEST_F(HarnessAgents, CreateLaunchesAKeyedLabelledTerminalAndRecordsIt) {
  auto r = create("alpha", "claude_code",
                  R"(,"silo":"fresh","create_folder":true,"cols":120,"rows":40)");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = body_of(r);
  EXPECT_EQ(body["outcome"], "started");
  EXPECT_EQ(body["agent"]["name"], "alpha");
  EXPECT_EQ(body["agent"]["live"], true);
  EXPECT_EQ(body["agent"]["silo"], "fresh");
  const std::string id = body["terminal"]["id"];
  EXPECT_EQ(body["agent"]["terminal_id"], id);
  EXPECT_EQ(body["terminal"]["program"], "claude_code");
  EXPECT_FALSE(body.contains("note"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "ws/silos/fresh"));

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].name, "alpha");
  EXPECT_EQ(recs[0].folder, (dir.path() / "ws/silos/fresh").string());
  auto run = runs().at(0);
  EXPECT_EQ(run["labels"]["agent"], "alpha");
  EXPECT_EQ(run["labels"]["program"], "claude");
  EXPECT_EQ(run["labels"]["taluvo"], "1");
  EXPECT_EQ(run["size"]["cols"], 120);
  // The session hook went with the launch.
  EXPECT_NE(run.dump().find("SessionStart"), std::string::npos);

  // The file must hold exactly the issued key and be readable by its owner alone: mode 0600 for
  // the file and 0700 for the directory around it.
  auto key = *core::terminal_key_path(data(), id);
  EXPECT_EQ(slurp(key), *keys->key_of(id));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(*core::terminal_key_mode_path(data(), id)));
  EXPECT_EQ(keys->folders[id], "alpha@fresh");
  EXPECT_EQ(reasons(), (std::vector<std::string>{"created"}));
  // The key reaches the terminal through its file; it must not turn up in the response.
  EXPECT_EQ(r.body.find(*keys->key_of(id)), std::string::npos);
}

// Each refusal has to come before the launch, which the counts at the end prove: one terminal and
// one record, both from the alpha created here.
TEST_F(HarnessAgents, CreateRefusals) {
  ASSERT_EQ(create("alpha").status, 201);
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"name taken", R"({"name":"alpha","harness":"codex","silo":"work"})", 409, "agent_exists",
       "An agent called alpha already exists. Choose another name."},
      {"no Folder", R"({"name":"beta","harness":"codex"})", 400, "folder_required",
       "Choose a folder for beta."},
      {"bad name", R"({"name":"../x","harness":"codex","silo":"work"})", 400, "invalid_request",
       std::string(core::AGENT_NAME_ERROR)},
      {"empty name", R"({"harness":"codex","silo":"work"})", 400, "invalid_request",
       std::string(core::AGENT_NAME_ERROR)},
      {"chat with codex", R"({"name":"c","harness":"codex","view":"chat","silo":"work"})", 400,
       "invalid_request", "Chat view requires Goose"},
      {"reserved new Folder",
       R"({"name":"beta","harness":"codex","silo":"System","create_folder":true})", 400,
       "invalid_request", "Silo name 'System' is reserved"},
      {"Folder path", R"({"name":"beta","harness":"codex","silo":"../etc"})", 400,
       "invalid_request", ""},
  };
  for (const auto& c : cases) {
    auto r = call(Method::post, "/api/harness-agents", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    auto b = body_of(r);
    EXPECT_EQ(b["error"], c.code) << c.what;
    // An empty message in a case means that only status and code are pinned down, as for the
    // folder path "../etc".
    if (!c.message.empty()) {
      EXPECT_EQ(b["message"], c.message) << c.what;
    }
  }
  // The body would be valid, but the JSON content type is missing, and that alone leads to 400.
  auto plain = send(request(Method::post, "/api/harness-agents", {bearer()},
                            R"({"name":"beta","harness":"codex","silo":"work"})"));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(body_of(plain)["error"], "invalid_request");
  EXPECT_EQ(runs().size(), 1u);  // none of them launched anything
  EXPECT_EQ(records().size(), 1u);
}

// The record is wiped while terminal t1, labelled alpha, runs on. Starting a second alpha would
// leave two live terminals under one name, so the label blocks it; once t1 has finished, the label
// no longer counts.
TEST_F(HarnessAgents, ALiveUnrecordedTerminalBlocksTheNameAndAFinishedOneDoesNot) {
  ASSERT_EQ(create("alpha").status, 201);
  put(store(), R"({"version":1,"agents":[]})");
  auto blocked = create("alpha");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_NE(body_of(blocked)["message"].get<std::string>().find("lost track of it"),
            std::string::npos);
  kill("t1");
  EXPECT_EQ(create("alpha").status, 201);
}

// The key is issued for a terminal that already runs, so a refusal has to undo what came before
// it: t1 is stopped and the folder created by this same request is removed. No record was saved,
// and no event may announce the agent.
TEST_F(HarnessAgents, AKeyThatCannotBeIssuedStopsTheTerminalAndRecordsNothing) {
  keys->refuse_issue = "invalid folder name: x";
  auto r = create("alpha", "codex", R"(,"silo":"fresh","create_folder":true)");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r)["error"], "agent_key_error");
  EXPECT_EQ(body_of(r)["message"], "invalid folder name: x");
  EXPECT_EQ(state_of("t1"), "finished");
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "ws/silos/fresh"));
  EXPECT_TRUE(reasons().empty());
}

// A record that cannot be saved must not leave a running, keyed terminal behind.
TEST_F(HarnessAgents, AFailedSaveStopsAndRevokesTheNewTerminal) {
  // Runs while the key is being issued, after the launch and before the record is saved. The store
  // path becomes a directory with content, which a file cannot replace, so the save fails at its
  // last step.
  keys->on_issue = [&] {
    fs::remove(store());
    fs::create_directories(store() / "blocker");
  };
  auto r = create("alpha");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(body_of(r)["error"], "agent_store_error");
  EXPECT_EQ(state_of("t1"), "finished");
  // The key had been issued by then, so undoing covers the registry as well as the key file and
  // its mode file.
  EXPECT_FALSE(keys->has_terminal_key("t1"));
  EXPECT_FALSE(fs::exists(*core::terminal_key_path(data(), "t1")));
  EXPECT_FALSE(fs::exists(*core::terminal_key_mode_path(data(), "t1")));
}

// The four creations get the terminals t1 to t4 in this order, and the steps below rely on those
// ids. A live agent is reattached to its terminal; a finished one gets a new launch whose outcome
// depends on the program and on a recorded session.
TEST_F(HarnessAgents, OpenReattachesResumesOrStartsFresh) {
  ASSERT_EQ(create("alpha").status, 201);
  ASSERT_EQ(create("coder", "codex").status, 201);
  ASSERT_EQ(create("goosey", "goose").status, 201);
  ASSERT_EQ(create("plain").status, 201);

  auto again = call(Method::post, "/api/harness-agents/alpha/open");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body_of(again)["outcome"], "reattached");
  EXPECT_EQ(body_of(again)["terminal"]["id"], "t1");

  for (auto id : {"t1", "t2", "t3", "t4"}) kill(id);
  // The hook recorded two sessions; the last one is resumed and the file compacted to it.
  const auto session = harness_agent_sessions::session_file(data(), "alpha");
  put(session, R"({"hook_event_name":"SessionStart","session_id":"first-1"})"
               "\n"
               R"({"hook_event_name":"SessionStart","session_id":"second-2"})"
               "\n");
  struct Case {
    std::string agent;
    std::string outcome;
    std::optional<std::string> note;
  };
  // Only alpha has a session log and is resumed. Codex and goose start over and say so in a note,
  // while "plain" is a Claude agent without a recorded session: there was nothing to resume, hence
  // "started" and no note.
  const Case cases[] = {
      {"alpha", "resumed", std::nullopt},
      {"coder", "started_fresh", "Codex reopens with a new conversation."},
      {"goosey", "started_fresh", "goose has no resume option; started a new conversation"},
      {"plain", "started", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = call(Method::post, "/api/harness-agents/" + c.agent + "/open");
    ASSERT_EQ(r.status, 200) << c.agent << ": " << r.body;
    auto b = body_of(r);
    EXPECT_EQ(b["outcome"], c.outcome) << c.agent;
    if (c.note) {
      EXPECT_EQ(b["note"], *c.note) << c.agent;
    } else {
      EXPECT_FALSE(b.contains("note")) << c.agent;
    }
    EXPECT_EQ(b["agent"]["live"], true);
    const std::string id = b["terminal"]["id"];
    EXPECT_EQ(state_of(id), "live");
    EXPECT_TRUE(keys->has_terminal_key(id)) << c.agent;
  }
  // Index 4 is the fifth launch: 0 to 3 are the creations, and alpha is the first agent reopened.
  auto resumed = runs().at(4);
  EXPECT_NE(resumed.dump().find("second-2"), std::string::npos) << resumed.dump();
  EXPECT_EQ(slurp(session), R"({"hook_event_name":"SessionStart","session_id":"second-2"})"
                            "\n");
  // The finished terminals lost their keys when their agents were opened again.
  for (auto id : {"t1", "t2", "t3", "t4"}) EXPECT_FALSE(keys->has_terminal_key(id)) << id;
  EXPECT_EQ(call(Method::post, "/api/harness-agents/nobody/open").status, 404);
}

// The folder's name still resolves, but now through a symlink to another folder. Following it
// would start the agent in a place it was not created for, so a link counts as a missing folder.
// The single launch is the one from the creation.
TEST_F(HarnessAgents, OpenRefusesAnAgentWhoseFolderIsGone) {
  ASSERT_EQ(create("alpha", "codex", R"(,"silo":"fresh","create_folder":true)").status, 201);
  kill("t1");
  fs::remove_all(dir.path() / "ws/silos/fresh");
  fs::create_symlink(dir.path() / "ws/silos/work", dir.path() / "ws/silos/fresh");
  auto r = call(Method::post, "/api/harness-agents/alpha/open");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_of(r)["error"], "silo_folder_gone");
  EXPECT_EQ(body_of(r)["message"],
            "alpha's folder fresh was not found. Choose its folder, or remove the agent.");
  EXPECT_EQ(runs().size(), 1u);
}

// Other records refer to their parent by name, so a rename has to rewrite them in the same go;
// otherwise kid would point at an alpha that no longer exists. The terminal is stopped first
// because a running agent cannot be renamed.
TEST_F(HarnessAgents, RenameMovesRecordChildrenAndSessionFiles) {
  ASSERT_EQ(create("alpha").status, 201);
  kill("t1");
  auto recs = records();
  core::HarnessAgentRecord child = recs[0];
  child.name = "kid";
  child.parent = "alpha";
  recs.push_back(child);
  ASSERT_TRUE(core::upsert_record_sync(data(), child));
  put(harness_agent_sessions::session_file(data(), "alpha"), "{}");
  // Drops the event of the creation, so that the final check sees the rename alone.
  reasons();

  auto r = call(Method::post, "/api/harness-agents/alpha/rename", R"({"name":"omega"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["name"], "omega");
  EXPECT_EQ(body_of(r)["live"], false);
  auto after = records();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].name, "kid");
  EXPECT_EQ(after[0].parent, "omega");
  EXPECT_EQ(after[1].name, "omega");
  EXPECT_TRUE(fs::exists(harness_agent_sessions::session_file(data(), "omega")));
  EXPECT_EQ(reasons(), (std::vector<std::string>{"renamed"}));
}

// alpha keeps running and beta is finished, so that both the "running" refusal and those that come
// after that check can be reached. The last case gets furthest: gamma is free as an agent name,
// but a session file of that name is in the way.
TEST_F(HarnessAgents, RenameRefusalsAndRollbacksLeaveEverythingAsItWas) {
  ASSERT_EQ(create("alpha").status, 201);
  ASSERT_EQ(create("beta").status, 201);
  kill("t2");
  put(harness_agent_sessions::session_file(data(), "beta"), "b");
  put(harness_agent_sessions::session_file(data(), "gamma"), "g");
  const std::string before = slurp(store());
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"unchanged", "alpha", R"({"name":"alpha"})", 400, "invalid_request"},
      {"invalid", "alpha", R"({"name":"Alpha!"})", 400, "invalid_request"},
      {"running", "alpha", R"({"name":"zeta"})", 409, "agent_running"},
      {"taken", "beta", R"({"name":"alpha"})", 409, "agent_exists"},
      {"unknown", "nobody", R"({"name":"zeta"})", 404, "agent_not_found"},
      {"session file in the way", "beta", R"({"name":"gamma"})", 500, "agent_store_error"},
  };
  for (const auto& c : cases) {
    auto r = call(Method::post, "/api/harness-agents/" + c.path + "/rename", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(body_of(r)["error"], c.code) << c.what;
  }
  // Compared as text, so a record that was changed and written back slightly differently would
  // show up too.
  EXPECT_EQ(slurp(store()), before);
  EXPECT_EQ(slurp(harness_agent_sessions::session_file(data(), "beta")), "b");
  EXPECT_EQ(slurp(harness_agent_sessions::session_file(data(), "gamma")), "g");
}

// The recorded session belongs to the old folder, so it is removed with the change. The terminal
// is not restarted: t1 stays live, and the new folder is what the record holds from now on.
TEST_F(HarnessAgents, RepointChangesTheFolderAndForgetsSessions) {
  ASSERT_EQ(create("alpha").status, 201);
  put(harness_agent_sessions::session_file(data(), "alpha"), "{}");
  auto r = call(Method::patch, "/api/harness-agents/alpha", R"({"silo":"other"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["silo"], "other");
  EXPECT_EQ(body_of(r)["terminal_id"], "t1");  // the live terminal keeps running
  EXPECT_EQ(records()[0].folder, (dir.path() / "ws/silos/other").string());
  EXPECT_FALSE(fs::exists(harness_agent_sessions::session_file(data(), "alpha")));
  EXPECT_EQ(state_of("t1"), "live");

  EXPECT_EQ(call(Method::patch, "/api/harness-agents/alpha", R"({"silo":"../x"})").status, 400);
  auto missing = call(Method::patch, "/api/harness-agents/alpha", R"({"silo":"nowhere"})");
  EXPECT_GE(missing.status, 400);
  EXPECT_EQ(call(Method::patch, "/api/harness-agents/nobody", R"({"silo":"work"})").status, 404);
}

// A deletion reaches four places: the terminal, the key file, the key registry and the record. The
// second agent is named "events" because that word is also a path of its own under the same
// prefix.
TEST_F(HarnessAgents, DeleteStopsRevokesAndForgets) {
  ASSERT_EQ(create("alpha").status, 201);
  ASSERT_EQ(create("events", "codex").status, 201);
  reasons();
  auto key = *core::terminal_key_path(data(), "t1");
  ASSERT_TRUE(fs::exists(key));
  auto r = call(Method::delete_, "/api/harness-agents/alpha");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(state_of("t1"), "finished");
  EXPECT_FALSE(fs::exists(key));
  EXPECT_FALSE(keys->has_terminal_key("t1"));
  ASSERT_EQ(records().size(), 1u);
  // The literal events path deletes the agent named events.
  EXPECT_EQ(call(Method::delete_, "/api/harness-agents/events").status, 204);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(reasons(), (std::vector<std::string>{"deleted", "deleted"}));
  EXPECT_EQ(call(Method::delete_, "/api/harness-agents/alpha").status, 404);
}

// If the key may still be accepted, removing the record would lose the link between agent and
// terminal. With the record kept, the deletion can be asked for again.
TEST_F(HarnessAgents, DeleteKeepsTheRecordWhenAKeyStaysAccepted) {
  ASSERT_EQ(create("alpha").status, 201);
  keys->fail_revoke.insert("t1");
  auto r = call(Method::delete_, "/api/harness-agents/alpha");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r)["error"], "agent_key_error");
  EXPECT_EQ(records().size(), 1u);
}

// A chat agent has no terminal: opening starts its silo and deleting stops it. The records are
// written directly to the store, and kid has helper as its parent to show what happens to
// children.
TEST_F(HarnessAgents, ChatAgentsOpenAndDeleteThroughTheirSilo) {
  core::HarnessAgentRecord local{std::nullopt, "helper", core::TerminalProgram::Goose,
                                 work().string(), 5};
  core::HarnessAgentRecord child{std::string("helper"), "kid", core::TerminalProgram::Codex,
                                 work().string(), 6};
  ASSERT_TRUE(core::upsert_record_sync(data(), local));
  ASSERT_TRUE(core::upsert_record_sync(data(), child));
  const auto state_dir = data() / "silo_metadata/work/agents/helper";
  // Together with the goose record this file makes helper a chat agent; without it the agent would
  // be opened in a terminal.
  put(state_dir / "view", "chat");

  // Without lifecycle operations nothing starts and nothing is deleted.
  auto no_ops = call(Method::post, "/api/harness-agents/helper/open");
  EXPECT_EQ(no_ops.status, 502);
  EXPECT_EQ(body_of(no_ops)["message"], "helper is a chat agent");
  EXPECT_EQ(call(Method::delete_, "/api/harness-agents/helper").status, 500);
  EXPECT_EQ(records().size(), 2u);

  auto ops = std::make_shared<StartStopOps>();
  state.silo_ops = ops;
  // The handler is built again because the operations were put into the state after the first one
  // was made.
  handler = management_handler(state);
  // The folder of a chat agent cannot be changed this way: the answer is 409, and neither start
  // nor stop is called, as the list at the end shows.
  EXPECT_EQ(call(Method::patch, "/api/harness-agents/helper", R"({"silo":"other"})").status, 409);
  auto opened = call(Method::post, "/api/harness-agents/helper/open");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(body_of(opened)["outcome"], "started");
  EXPECT_EQ(body_of(opened)["agent"]["kind"], "local");
  EXPECT_FALSE(body_of(opened).contains("terminal"));

  // A silo that does not stop keeps its agent: the error is passed on and both records survive, so
  // the second attempt finds everything in place.
  ops->refuse = "still busy";
  auto busy = call(Method::delete_, "/api/harness-agents/helper");
  EXPECT_EQ(busy.status, 502);
  EXPECT_EQ(body_of(busy)["error"], "runtime_stop_failed");
  EXPECT_EQ(records().size(), 2u);
  ops->refuse.reset();
  EXPECT_EQ(call(Method::delete_, "/api/harness-agents/helper").status, 204);
  auto left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "kid");
  // The child outlives its parent, and its reference is cleared instead of pointing at a deleted
  // name.
  EXPECT_EQ(left[0].parent, std::nullopt);
  EXPECT_FALSE(fs::exists(state_dir));
  EXPECT_FALSE(fs::exists(data() / "silo_metadata/work/agents/.helper.deleting"));
  // Two stops, because the refused one was recorded as well.
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"start work", "stop work", "stop work"}));
}

// ---- Chat agent creation ---------------------------------------------------------------------

class ChatCreation : public HarnessAgents {
 protected:
  // The base constructor has already built a handler, but without the silo operations. Tests
  // finish their setup and then call rebuild.
  ChatCreation() {
    state.silo_ops = ops;
    prefer(core::SiloRoutingMode::Omlx);
  }
  // What the cached preflight answers for the next 30 s of the state's clock.
  void prefer(std::optional<core::SiloRoutingMode> route) {
    // Puts an answer into the preflight cache, stamped with the current time of the state's clock,
    // so that a creation reads it instead of probing the machine. nullopt stands for "no route
    // available".
    core::PreflightResponse p;
    p.preferred_route = route;
    if (route) p.available_routes.push_back(*route);
    std::lock_guard g(state.preflight_cache->mutex);
    state.preflight_cache->value = std::make_pair(state.clock->steady_now(), p);
  }
  void rebuild() { handler = management_handler(state); }
  // fields follows two fixed members and must therefore begin with a comma, as in ,"silo":"work".
  net::Response chat(std::string fields) {
    return call(Method::post, "/api/harness-agents",
                R"({"harness":"goose","view":"chat")" + fields + "}");
  }
  fs::path metadata(std::string_view silo) const {
    return data() / "silo_metadata" / std::string(silo);
  }
  // Created before the constructor body runs, which hands it to the state.
  std::shared_ptr<StartStopOps> ops = std::make_shared<StartStopOps>();
};

// The request names no agent, so the default name is used. The creation writes a record and a view
// file and starts the silo, but launches nothing in the daemon; deleting at the end has to take
// the record and the agent's metadata away again.
TEST_F(ChatCreation, JoinsALocalAgentToTheFolderAndStartsItsSilo) {
  rebuild();
  auto r = chat(R"(,"silo":"work")");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = body_of(r);
  EXPECT_EQ(body["outcome"], "started");
  EXPECT_FALSE(body.contains("terminal"));
  EXPECT_FALSE(body.contains("note"));
  EXPECT_EQ(body["agent"]["name"], "local");  // the default Local name
  EXPECT_EQ(body["agent"]["kind"], "local");
  EXPECT_EQ(body["agent"]["silo"], "work");
  EXPECT_EQ(body["agent"]["terminal_id"], nullptr);

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].harness, core::TerminalProgram::Goose);
  EXPECT_EQ(recs[0].folder, work().string());
  EXPECT_EQ(slurp(metadata("work") / "agents/local/view"), "chat");
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"start work"}));
  EXPECT_EQ(reasons(), (std::vector<std::string>{"created"}));
  EXPECT_TRUE(runs().empty()) << "a chat agent has no terminal";

  // It is listed as a Local agent and reached at its chat address.
  auto directory = store_agent_directory(state);
  auto address = taluvo::testing::run(rt, [&]() { return directory->chat_address_of("local"); });
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, std::optional<std::string>("chat/local"));
  auto rows = body_of(call(Method::get, "/api/harness-agents"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["kind"], "local");

  EXPECT_EQ(call(Method::delete_, "/api/harness-agents/local").status, 204);
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(metadata("work") / "agents/local"));
}

// The first creation gives the folder work its runtime, and the record "taken" occupies a name
// from another folder. The cases then use work or other, depending on which of the two checks they
// have to reach.
TEST_F(ChatCreation, Refusals) {
  rebuild();
  ASSERT_EQ(chat(R"(,"name":"helper","silo":"work")").status, 201);
  core::HarnessAgentRecord elsewhere{std::nullopt, "taken", core::TerminalProgram::Codex,
                                     (dir.path() / "ws/silos/other").string(), 1};
  ASSERT_TRUE(core::upsert_record_sync(data(), elsewhere));
  struct Case {
    const char* what;
    std::string fields;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"bad name", R"(,"name":"Bad Name","silo":"other")", 400, "invalid_request",
       std::string(core::AGENT_NAME_ERROR)},
      {"no Folder", R"(,"name":"c")", 400, "folder_required", "Choose a folder for c."},
      {"reserved", R"(,"silo":"system")", 400, "invalid_request", "reserved Folder name"},
      {"missing Folder", R"(,"silo":"nope")", 400, "invalid_request", "Folder nope does not exist"},
      {"Folder has a runtime", R"(,"silo":"work")", 409, "runtime_exists",
       "runtime_exists: Folder already has a runtime"},
      {"name taken", R"(,"name":"taken","silo":"other")", 409, "agent_exists",
       "agent_exists: taken already exists"},
  };
  for (const auto& c : cases) {
    auto r = chat(c.fields);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    auto b = body_of(r);
    EXPECT_EQ(b["error"], c.code) << c.what;
    EXPECT_EQ(b["message"], c.message) << c.what;
  }
  // Takes effect without a rebuild, because the cache is reached through a pointer that the
  // handler's state shares.
  prefer(std::nullopt);
  auto no_route = chat(R"(,"silo":"other")");
  EXPECT_EQ(no_route.status, 422);
  EXPECT_EQ(body_of(no_route)["message"], "Local inference is unavailable");
  EXPECT_EQ(records().size(), 2u);
  // One start, from the creation at the top: no refusal got as far as the silo.
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"start work"}));
}

// A creation that fails after the Folder was made takes the Folder, the agent and the new
// metadata back out, so the same request can simply be sent again.
TEST_F(ChatCreation, AFailedStartOrMissingLifecycleLeavesNothingBehind) {
  // The start is the last step that can fail, so by then the folder, the record and the metadata
  // have all been made and have to be undone.
  ops->refuse = "goose would not start";
  rebuild();
  auto r = chat(R"(,"name":"helper","silo":"fresh","create_folder":true)");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(body_of(r)["error"], "runtime_start_failed");
  EXPECT_EQ(body_of(r)["message"], "goose would not start");
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "ws/silos/fresh"));
  EXPECT_FALSE(fs::exists(metadata("fresh")));
  EXPECT_TRUE(reasons().empty());

  // Now the operations are missing altogether. The status differs from a failed start, 500 instead
  // of 502, but the folder must be gone just the same.
  state.silo_ops.reset();
  rebuild();
  auto no_ops = chat(R"(,"name":"helper","silo":"fresh","create_folder":true)");
  EXPECT_EQ(no_ops.status, 500);
  EXPECT_EQ(body_of(no_ops)["message"], "silo lifecycle operations not configured");
  EXPECT_FALSE(fs::exists(dir.path() / "ws/silos/fresh"));

  state.silo_ops = ops;
  ops->refuse.reset();
  rebuild();
  // The same request as the two failed ones. It would meet a taken name or an existing runtime if
  // either had left something behind.
  EXPECT_EQ(chat(R"(,"name":"helper","silo":"fresh","create_folder":true)").status, 201);
  EXPECT_TRUE(fs::is_directory(metadata("fresh") / "agents/helper"));
}

// "one" has a gemma4 model in second place and must take it, "two" has none and takes the first in
// the list, and "three" has no model, so the creation is refused and its new folder removed.
TEST_F(ChatCreation, AnOllamaRoutedAgentTakesAGemma4ModelElseTheFirst) {
  struct Case {
    std::vector<std::string> installed;
    std::string silo;
    int status;
    std::string model;
  };
  const Case cases[] = {
      {{"llama3:8b", "gemma4:e4b"}, "one", 201, "gemma4:e4b"},
      {{"llama3:8b", "qwen3:4b"}, "two", 201, "llama3:8b"},
      {{}, "three", 422, ""},
  };
  prefer(core::SiloRoutingMode::Ollama);
  for (const auto& c : cases) {
    // A new server for each pass, so the address in the state changes and the handler has to be
    // rebuilt before the request.
    fakes::FakeServer ollama{rt};
    fakes::script_ollama(ollama, c.installed);
    state.ollama_base_url = ollama.start();
    rebuild();
    auto r = chat(R"(,"name":")" + c.silo + R"(","silo":")" + c.silo + R"(","create_folder":true)");
    ASSERT_EQ(r.status, c.status) << c.silo << ": " << r.body;
    if (c.status != 201) {
      EXPECT_EQ(body_of(r)["message"], "invalid: no installed Ollama model");
      EXPECT_FALSE(fs::exists(dir.path() / "ws/silos" / c.silo));
      continue;
    }
    std::string found;
    // Looks for the file by name anywhere below the silo's metadata, so the check does not depend
    // on the directory layout. If no such file exists, found stays empty and the comparison fails.
    for (const auto& e : fs::recursive_directory_iterator(metadata(c.silo)))
      if (e.path().filename() == "inference-model") found = slurp(e.path());
    EXPECT_EQ(found, c.model) << c.silo;
  }
}

// beta's terminal is finished and its folder deleted, yet it stays in the list: the store decides
// which rows appear, while terminals and folders only fill them in. folder_missing is left out
// when the folder exists, rather than being false.
TEST_F(HarnessAgents, ListShowsLiveTerminalsAndMissingFolders) {
  ASSERT_EQ(create("alpha").status, 201);
  ASSERT_EQ(create("beta", "codex", R"(,"silo":"gone","create_folder":true)").status, 201);
  kill("t2");
  fs::remove_all(dir.path() / "ws/silos/gone");
  auto r = call(Method::get, "/api/harness-agents");
  ASSERT_EQ(r.status, 200);
  auto rows = body_of(r);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "alpha");
  EXPECT_EQ(rows[0]["terminal_id"], "t1");
  EXPECT_EQ(rows[0]["live"], true);
  EXPECT_FALSE(rows[0].contains("folder_missing"));
  EXPECT_EQ(rows[1]["terminal_id"], nullptr);
  EXPECT_EQ(rows[1]["live"], false);
  EXPECT_EQ(rows[1]["folder_missing"], true);
}

TEST_F(HarnessAgents, InstallationRoutes) {
  // A search path without programs. If the machine's own codex were found, the start would be
  // refused as already installed.
  DetectionPathCache::Probe probe = [] { return std::optional<std::string>("/nonexistent"); };
  state.detection_cache = std::make_shared<DetectionPathCache>(
      probe, [] { return std::string(); }, base::time::system_clock());
  handler = management_handler(state);
  auto started = call(Method::post, "/api/harness-install/codex");
  EXPECT_EQ(started.status, 201) << started.body;
  EXPECT_EQ(started.body, R"({"harness":"codex","state":"running","exit_code":null,"output":""})");
  // The daemon reports a second installation as a taken terminal name. The route turns this error
  // into 409 with its own code but passes the message through unchanged.
  installer->refuse = kc::KcError(kc::kc_errors::Rpc{-32000, "installer codex is already running",
                                                     std::string("name_taken"), std::nullopt});
  auto running = call(Method::post, "/api/harness-install/codex");
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(body_of(running)["error"], "install_running");
  EXPECT_EQ(body_of(running)["message"], "installer codex is already running");
  // Names are matched exactly, so CODEX fails as well; antigravity and goose are known programs
  // without an installer.
  for (auto bad : {"antigravity", "goose", "CODEX"}) {
    auto r = call(Method::post, std::string("/api/harness-install/") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body_of(r)["message"], std::string("no compiled-in installer for ") + bad);
  }
  EXPECT_EQ(call(Method::get, "/api/harness-install/codex").status, 200);
  EXPECT_EQ(call(Method::delete_, "/api/harness-install/codex").status, 204);
  // With neither an installer nor terminal services in the state there is nothing to install
  // through, hence 503 rather than a client error.
  state.harness_installer.reset();
  handler = management_handler(state);
  EXPECT_EQ(call(Method::get, "/api/harness-install/claude_code").status, 503);
}

// Without an installer of its own the state installs through the terminal core: a second run
// of one program's installer meets the daemon's refusal of a taken terminal name.
TEST_F(HarnessAgents, RelayInstallersRunOncePerProgram) {
  // The old daemon has to be gone first: both use the same socket path, and a plain assignment
  // would start the new one before destroying the old.
  daemon.reset();
  daemon = std::make_unique<kc_test::FakeDaemon>(
      dir.path() / "kc.sock", std::vector<std::string>{"--states", "live", "--unique-names"});
  DetectionPathCache::Probe probe = [] { return std::optional<std::string>("/nonexistent"); };
  state.detection_cache = std::make_shared<DetectionPathCache>(
      probe, [] { return std::string(); }, base::time::system_clock());
  state.harness_installer.reset();
  state.terminals = std::make_shared<TerminalServices>();
  // Installs through the existing relay, which finds the new daemon because the socket path is the
  // same.
  state.terminals->install = install_backend(relay);
  handler = management_handler(state);
  auto started = call(Method::post, "/api/harness-install/codex");
  ASSERT_EQ(started.status, 201) << started.body;
  auto running = call(Method::post, "/api/harness-install/codex");
  EXPECT_EQ(running.status, 409) << running.body;
  EXPECT_EQ(body_of(running)["error"], "install_running");
  EXPECT_EQ(body_of(running)["message"], "a terminal named install.codex is already running");
  auto status = call(Method::get, "/api/harness-install/codex");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(body_of(status)["state"], "running");
  // Another program's installer has another terminal name, so it may run beside the first.
  EXPECT_EQ(call(Method::post, "/api/harness-install/claude_code").status, 201);
  EXPECT_EQ(call(Method::delete_, "/api/harness-install/codex").status, 204);
  // Stopping the installer freed its name, so a new run is accepted.
  EXPECT_EQ(call(Method::post, "/api/harness-install/codex").status, 201) << "the old one ended";
}

// The programs are looked for on the login shell's path; versions come from `--version`.
TEST_F(HarnessAgents, DetectionFindsFakeProgramsAndReprobesOnlyWhenDue) {
  const fs::path bin = dir.path() / "bin";
  // The scripts answer only to --version. There is none for codex, which provides the missing
  // program the later steps need.
  for (auto [name, version] :
       {std::pair{"claude", "2.0.1 (Claude Code)"}, std::pair{"agy", "agy 0.9"}}) {
    put(bin / name, std::string("#!/bin/bash\n[ \"$1\" = --version ] && echo '") + version + "'\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  auto clock = std::make_shared<base::time::ManualClock>();
  DetectionPathCache::Probe probe = [bin] { return std::optional<std::string>(bin.string()); };
  state.detection_cache = std::make_shared<DetectionPathCache>(
      probe, [] { return std::string(); }, clock);
  handler = management_handler(state);

  auto r = call(Method::get, "/api/harness-detection");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = body_of(r);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["harness"], "claude_code");
  EXPECT_EQ(list[0]["found"], true);
  EXPECT_EQ(list[0]["path"], (bin / "claude").string());
  EXPECT_EQ(list[0]["version"], "2.0.1 (Claude Code)");
  // The install details come only with a program that was not found.
  EXPECT_FALSE(list[0].contains("install"));
  EXPECT_EQ(list[1]["harness"], "codex");
  EXPECT_EQ(list[1]["found"], false);
  EXPECT_EQ(list[1]["path"], nullptr);
  EXPECT_EQ(list[1]["install"]["vendor"], "OpenAI");
  EXPECT_EQ(list[2]["harness"], "antigravity");
  EXPECT_EQ(list[2]["found"], true);
  EXPECT_EQ(state.detection_cache->probes(), 1u);

  // After 2 s the cached path is still used, although codex is missing. After 4 s in all it is
  // looked up again, so that a program installed in the meantime can be found.
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(call(Method::get, "/api/harness-detection").status, 200);
  EXPECT_EQ(state.detection_cache->probes(), 1u);
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(call(Method::get, "/api/harness-detection").status, 200);
  EXPECT_EQ(state.detection_cache->probes(), 2u);  // codex is missing and the entry was old

  auto installed = call(Method::post, "/api/harness-install/claude_code");
  EXPECT_EQ(installed.status, 409);
  EXPECT_EQ(body_of(installed)["error"], "already_installed");
  EXPECT_EQ(body_of(installed)["message"], "claude is already installed");
  // The refusal comes from detection; the installer was not even asked.
  EXPECT_TRUE(installer->calls.empty());
}

// ---- The coordinator's directory ------------------------------------------------------------

TEST_F(HarnessAgents, DirectoryAnswersFromTheStoreAndTheCore) {
  ASSERT_EQ(create("alpha").status, 201);
  ASSERT_EQ(create("beta", "codex").status, 201);
  kill("t2");
  auto directory = store_agent_directory(state);
  // The trailing slash must not matter, since the records hold the folder without one. beta is
  // listed although its terminal has ended: membership comes from the store and not from live
  // terminals.
  auto in_folder = taluvo::testing::run(
      rt, [&]() { return directory->agents_in_folder(work().string() + "/"); });
  ASSERT_TRUE(in_folder);
  EXPECT_EQ(*in_folder, (std::vector<std::string>{"alpha", "beta"}));
  auto parent = taluvo::testing::run(rt, [&]() { return directory->parent_of("nobody"); });
  ASSERT_TRUE(parent);
  // An unknown agent is no error here, merely an agent without a parent; reopen below does report
  // one.
  EXPECT_EQ(*parent, std::nullopt);
  auto live = taluvo::testing::run(rt, [&]() { return directory->live_terminal("alpha"); });
  EXPECT_EQ(live.kind, agent_detect::LiveAgent::Kind::Terminal);
  EXPECT_EQ(live.text, "t1");
  auto ended = taluvo::testing::run(rt, [&]() { return directory->live_terminal("beta"); });
  EXPECT_EQ(ended.kind, agent_detect::LiveAgent::Kind::NotRunning);
  // Reopening goes through the same launch as the open route, so beta gets a new terminal that is
  // live when the call returns.
  auto reopened = taluvo::testing::run(rt, [&]() { return directory->reopen("beta"); });
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(state_of(reopened->address), "live");
  auto gone = taluvo::testing::run(rt, [&]() { return directory->reopen("nobody"); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no harness agent nobody");
}

// A worker launch of a named child: the child runs in its parent's Folder under its own key,
// is recorded with its parent, and its pane intent names the delegating terminal.
TEST_F(HarnessAgents, ANamedChildStartsInItsParentsFolderWithItsOwnKey) {
  ASSERT_EQ(create("alpha").status, 201);
  reasons();
  auto directory = store_agent_directory(state);
  // Runs one launch to its end. delegating is the address the task came from: a terminal id such
  // as "t1", or a chat address such as "chat/alpha".
  auto start = [&](kc::AgentCliProgram program, agent_detect::ChildAgent child,
                   std::optional<std::string> delegating) {
    return taluvo::testing::run(
        rt, [&]() { return directory->start_child(program, child, delegating); });
  };
  auto scout = start(
      kc::AgentCliProgram::ClaudeCode,
      {"scout", agent_detect::ChildPanePlacement::below, "alpha · work", "alpha", "work"}, "t1");
  ASSERT_TRUE(scout) << scout.error();
  const std::string id = scout->address;
  EXPECT_EQ(state_of(id), "live");
  auto run = runs().back();
  EXPECT_EQ(run["cwd"], work().string());
  EXPECT_EQ(run["labels"]["agent"], "scout");
  EXPECT_EQ(run["labels"]["program"], "claude");
  // The delegating terminal becomes both parent and caller of the new one.
  EXPECT_EQ(run["parent"], "t1");
  EXPECT_EQ(run["caller"], "t1");
  EXPECT_EQ(run["no_notify"], true);
  EXPECT_EQ(slurp(*core::terminal_key_path(data(), id)), *keys->key_of(id));
  EXPECT_EQ(keys->folders[id], "scout@work");
  auto recs = records();
  auto it = std::find_if(recs.begin(), recs.end(), [](const auto& r) { return r.name == "scout"; });
  ASSERT_NE(it, recs.end());
  EXPECT_EQ(it->parent, std::optional<std::string>("alpha"));
  EXPECT_EQ(it->folder, work().string());
  // The wish for a pane is stored in the layout document, not sent to a client directly. It ties
  // the child's terminal to the parent's and carries the requested placement; the "pane" event
  // then announces it after "created".
  auto layout = json::parse(slurp(data() / "layout-doc.json"));
  ASSERT_TRUE(layout);
  const auto& intent = (*layout)["value"]["paneIntents"].at(0);
  EXPECT_EQ(intent["agent"], "scout");
  EXPECT_EQ(intent["folder"], "silos/work");
  EXPECT_EQ(intent["terminal_id"], id);
  EXPECT_EQ(intent["parent"], "alpha");
  EXPECT_EQ(intent["parent_terminal_id"], "t1");
  EXPECT_EQ(intent["placement"], "below");
  EXPECT_EQ(reasons(), (std::vector<std::string>{"created", "pane"}));

  // Unnamed, for a chat parent: a default name, and no terminal to be the child's parent.
  auto second =
      start(kc::AgentCliProgram::Codex, {"", std::nullopt, "", "alpha", "work"}, "chat/alpha");
  ASSERT_TRUE(second) << second.error();
  // The delegating address is a chat and no terminal, so the launch must not carry it as parent or
  // caller. The name is built from the parent, the program and a number: alpha-codex-1.
  run = runs().back();
  EXPECT_EQ(run["labels"]["agent"], "alpha-codex-1");
  EXPECT_FALSE(run.contains("parent"));
  EXPECT_FALSE(run.contains("caller"));
  EXPECT_FALSE(run.contains("no_notify"));

  // An unnamed worker may be a parent without a record of its own.
  auto of_worker = start(kc::AgentCliProgram::Codex,
                         {"helper", std::nullopt, "", "claude-worker-0123abcd", "work"}, "t1");
  EXPECT_TRUE(of_worker) << of_worker.error();

  // Taken after the three successful launches; the refusals below must leave it unchanged.
  const std::size_t launched = runs().size();
  struct Case {
    const char* what;
    agent_detect::ChildAgent child;
    std::string error;
  };
  // The second case differs from the accepted worker name above only in its capital letters. An
  // almost fitting name must not pass as an unrecorded parent.
  const Case cases[] = {
      {"unknown parent", {"kid", std::nullopt, "", "ghost", "work"}, "no harness agent ghost"},
      {"not a worker name",
       {"kid", std::nullopt, "", "claude-worker-0123ABCD", "work"},
       "no harness agent claude-worker-0123ABCD"},
      {"name taken",
       {"scout", std::nullopt, "", "alpha", "work"},
       "An agent called scout already exists. Choose another name."},
      {"bad name",
       {"Kid!", std::nullopt, "", "alpha", "work"},
       std::string(core::AGENT_NAME_ERROR)},
      {"Folder gone",
       {"kid", std::nullopt, "", "alpha", "gone"},
       "kid's folder gone was not found. Choose its folder, or remove the agent."},
  };
  for (const auto& c : cases) {
    auto r = start(kc::AgentCliProgram::ClaudeCode, c.child, "t1");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  auto bad_silo =
      start(kc::AgentCliProgram::ClaudeCode, {"kid", std::nullopt, "", "alpha", "../x"}, "t1");
  EXPECT_FALSE(bad_silo);
  EXPECT_EQ(runs().size(), launched) << "no refusal launched anything";
}

// kid has alpha as its parent but lives in another folder, so it survives with its parent cleared.
// The doubled slash at the end of the path checks that folders are compared in normalised form.
TEST_F(HarnessAgents, FolderDeletionTakesTheAgentsWithIt) {
  ASSERT_EQ(create("alpha").status, 201);
  core::HarnessAgentRecord outside{std::string("alpha"), "kid", core::TerminalProgram::Codex,
                                   (dir.path() / "ws/silos/other").string(), 1};
  ASSERT_TRUE(core::upsert_record_sync(data(), outside));
  reasons();
  auto directory = store_agent_directory(state);
  std::vector<base::json::Value> handed;
  // Stands in for the real deletion of the folder and keeps the list it is given: only agents of
  // this folder, each as JSON.
  agent_detect::FolderDeletion deletion = [&](std::vector<base::json::Value> agents)
      -> agent_detect::Task<std::expected<void, std::string>> {
    handed = std::move(agents);
    co_return std::expected<void, std::string>();
  };
  auto done = taluvo::testing::run(
      rt, [&]() { return directory->delete_folder_with_agents(work().string() + "//", deletion); });
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0]["name"], "alpha");
  EXPECT_EQ(state_of("t1"), "finished");
  EXPECT_FALSE(keys->has_terminal_key("t1"));
  auto left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].parent, std::nullopt);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"deleted"}));
}

// Agents whose terminals cannot be listed must not lose their records while the terminals and
// their keys live on.
TEST_F(HarnessAgents, FolderDeletionStopsWhenTheTerminalsCannotBeListed) {
  core::HarnessAgentRecord alpha{std::nullopt, "alpha", core::TerminalProgram::Codex,
                                 work().string(), 1};
  ASSERT_TRUE(core::upsert_record_sync(data(), alpha));
  daemon.reset();
  // This daemon answers terminal.list with invalid JSON, so it cannot be learnt whether alpha
  // still runs. The old daemon is destroyed first to free the socket path.
  daemon = std::make_unique<kc_test::FakeDaemon>(
      dir.path() / "kc.sock",
      std::vector<std::string>{"--states", "live", "--misbehave", "invalid-json:terminal.list"});
  const std::string before = slurp(store());
  auto directory = store_agent_directory(state);
  bool called = false;
  agent_detect::FolderDeletion deletion =
      [&](std::vector<base::json::Value>) -> agent_detect::Task<std::expected<void, std::string>> {
    called = true;
    co_return std::expected<void, std::string>();
  };
  auto done = taluvo::testing::run(
      rt, [&]() { return directory->delete_folder_with_agents(work(), deletion); });
  // The deletion stops at the listing: the callback was not run and the store is unchanged to the
  // byte.
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("failed to stop agents: ")) << done.error();
  EXPECT_FALSE(called);
  EXPECT_EQ(slurp(store()), before);
}

// The coordinator gets the directory when the state is built, without the lifecycle operations;
// once the start-up puts them into the state, a second installation lets it start chat agents.
TEST_F(HarnessAgents, TheSecondInstallationLetsTheCoordinatorStartChatAgents) {
  core::HarnessAgentRecord local{std::nullopt, "helper", core::TerminalProgram::Goose,
                                 work().string(), 5};
  ASSERT_TRUE(core::upsert_record_sync(data(), local));
  put(data() / "silo_metadata/work/agents/helper/view", "chat");
  auto stack = build_terminal_stack(relay, rt.context().get_executor(), state.clock);
  install_agent_directory(state);  // no coordinator in the state: nothing to install into
  EXPECT_FALSE(stack.coordinator->has_agent_directory());

  // The services carry the coordinator, and through them the installation now finds it.
  state.terminals = stack.services;
  install_agent_directory(state);
  auto first = stack.coordinator->agent_directory();
  ASSERT_TRUE(first);
  // The directory was installed while the state had no silo operations, so it knows helper but
  // cannot start its silo.
  auto early = taluvo::testing::run(rt, [&]() { return first->reopen_for_task("helper"); });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "helper is a chat agent");

  auto ops = std::make_shared<StartStopOps>();
  state.silo_ops = ops;
  install_agent_directory(state);
  auto second = stack.coordinator->agent_directory();
  // A second installation replaces the directory instead of changing the first, so code holding
  // the old pointer would go on without the operations. The comparison makes sure that the rest of
  // the test uses the new one.
  ASSERT_NE(second, first);
  auto reopened = taluvo::testing::run(rt, [&]() { return second->reopen_for_task("helper"); });
  ASSERT_TRUE(reopened) << reopened.error();
  // A chat agent has no terminal address to return, so the answer is the other alternative: the
  // folder whose silo was started.
  ASSERT_TRUE(std::holds_alternative<agent_detect::ChatAgentFolder>(*reopened));
  EXPECT_EQ(std::get<agent_detect::ChatAgentFolder>(*reopened).folder, "work");
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"start work"}));
  stack.coordinator->stop();
}

// ---- Chat delivery ---------------------------------------------------------------------------

class TurnOps final : public testing::RefusingOps {
 public:
  std::vector<core::SiloPromptRequest> prompts;
  // prompt_silo waits on this after noting the request, which lets the test decide when a turn
  // ends and look at the state in between.
  base::Notify release;
  bool busy = false;
  base::Awaitable<std::vector<core::ChatEvent>> current_turns(const core::SiloId&) override {
    std::vector<core::ChatEvent> none;
    // One empty event is enough: a list that is not empty means that a turn is running.
    if (busy) none.emplace_back();
    co_return none;
  }
  base::Awaitable<core::silo_controller::Result<core::SiloPromptOutcome>> prompt_silo(
      const core::SiloId&, core::SiloPromptRequest request) override {
    prompts.push_back(request);
    co_await release.notified();
    core::SiloPromptOutcome out;
    out.text = "reply to " + request.prompt;
    out.terminal = core::TurnConcluded{"end_turn"};
    co_return out;
  }
};

// Both agents live in the folder work and so share one silo. A turn for one has to keep out the
// other, whichever side began it.
TEST_F(HarnessAgents, ChatDeliveryRunsOneTurnPerFolder) {
  for (auto name : {"helper", "second"}) {
    core::HarnessAgentRecord r{std::nullopt, name, core::TerminalProgram::Goose, work().string(),
                               1};
    ASSERT_TRUE(core::upsert_record_sync(data(), r));
    put(data() / "silo_metadata/work/agents" / name / "view", "chat");
  }
  auto ops = std::make_shared<TurnOps>();
  state.silo_ops = ops;
  auto deliver = chat_delivery(state);
  auto send_text = [&](std::string address, std::string text) {
    return taluvo::testing::run(rt, [&]() { return deliver(address, text); });
  };
  // The three refusals are checked in the order of resolution: the form of the address, then the
  // record, then a running silo. The last one fails because no orchestrator is set yet.
  EXPECT_EQ(send_text("helper", "x").error(), "helper is not a chat address");
  EXPECT_EQ(send_text("chat/nobody", "x").error(), "no harness agent nobody");
  EXPECT_EQ(send_text("chat/helper", "x").error(), "helper is not running");

  auto table = std::make_shared<core::SharedRouteTable>();
  // A route for work is what makes its agents count as running.
  table->store(core::RouteTable({{"work", core::SiloRoute{"127.0.0.1", 4000}}}));
  {
    std::lock_guard g(state.runtime_state->mutex);
    state.runtime_state->value.orchestrator =
        orchestrator::OrchestratorHandle::from_route_table(table);
  }
  ops->busy = true;  // a turn from the browser
  // Being busy is not an error: the call succeeds with started left empty, so the sender can try
  // again later.
  auto busy = send_text("chat/helper", "x");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->started);
  ops->busy = false;

  auto first = send_text("chat/helper", "hello");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->started);
  auto second = send_text("chat/second", "hi");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->started) << "the Folder's turn is still running";
  // Lets the first turn finish. Receiving its outcome before the next send matters, because until
  // then the folder still counts as occupied.
  ops->release.notify_one();
  auto outcome = taluvo::testing::run(rt, [&]() { return first->started->receive(); });
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, "reply to hello");

  auto again = send_text("chat/helper", "more");
  ASSERT_TRUE(again && again->started);
  ops->release.notify_one();
  // Two prompts for four deliveries to a running agent: the two answered as busy did not reach the
  // silo.
  ASSERT_EQ(ops->prompts.size(), 2u);
  EXPECT_EQ(ops->prompts[0].caller, "taluvo");
  EXPECT_EQ(ops->prompts[0].inactivity_timeout_seconds, 300u);
  EXPECT_TRUE(ops->prompts[0].thread_id.has_value());
  // Both turns use the same thread, so the second message continues the conversation of the first.
  EXPECT_EQ(ops->prompts[0].thread_id, ops->prompts[1].thread_id);
  auto done = taluvo::testing::run(rt, [&]() { return again->started->receive(); });
  EXPECT_TRUE(done);
}

// ---- Ports of the silo routes -------------------------------------------------------------

TEST_F(HarnessAgents, SiloRoutePortsKillRevokeAndReadStatuses) {
  // Stopping the terminal and revoking its key are separate steps here; after the first, t1 is
  // finished and the key files still need the second.
  ASSERT_EQ(create("alpha").status, 201);
  auto teardown = harness_agent_teardown(relay, keys, data());
  auto killed = taluvo::testing::run(rt, [&]() { return teardown->kill_terminal("t1"); });
  EXPECT_TRUE(killed);
  EXPECT_EQ(state_of("t1"), "finished");
  auto unknown = taluvo::testing::run(rt, [&]() { return teardown->kill_terminal("t99"); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "terminal_not_found");
  // The id alone is enough to find the key, so the other members stay at their defaults.
  TerminalInfo info;
  info.id = "t1";
  auto revoked = taluvo::testing::run(rt, [&]() { return teardown->try_revoke(info); });
  EXPECT_TRUE(revoked);
  EXPECT_FALSE(fs::exists(*core::terminal_key_path(data(), "t1")));
  EXPECT_FALSE(keys->has_terminal_key("t1"));

  auto statuses = orchestrator_runtime_statuses(state.runtime_state, state.clock);
  // No orchestrator has been set in the state, and that reads as "not running" rather than as an
  // error.
  EXPECT_FALSE(taluvo::testing::run(rt, [&]() { return statuses->runtime_running("work"); }));
}

// ---- Kill points ------------------------------------------------------------------------

// A server child killed with SIGKILL in the middle of an operation leaves the agent store whole:
// the old list or the new one, never a torn file. The child is this test binary run again for
// one operation, killing itself at the chosen point.
class HarnessKill : public HarnessAgents {};

TEST_F(HarnessKill, ChildRun) {
  // In an ordinary run of all tests the variable is unset and the test is skipped; only the parent
  // test below sets it.
  const char* point = std::getenv("TALUVO_HARNESS_KILL");
  if (!point) GTEST_SKIP() << "runs only as the child of a kill test";
  // This process dies by SIGKILL: its own daemon would be left running. It uses the parent's.
  daemon.reset();
  // The form is operation:point, as in "open:key". The prefix selects the request sent below and
  // the suffix the place where the process dies.
  const std::string at = point;
  const fs::path root = std::getenv("TALUVO_HARNESS_ROOT");
  // Point this process at the parent's folders and daemon.
  kc::SocketEnv env;
  env.kc_socket = root / "kc.sock";
  relay = KcTerminalBackend::create(std::string(kc::kAppSession), env);
  relay->set_ensurer(std::make_shared<ReadyEnsurer>());
  state = make_state(root);
  state.terminal_relay = relay;
  state.terminal_keys = keys;
  handler = management_handler(state);
  // SIGKILL cannot be caught, so no destructor or flush runs afterwards, just as in a real crash.
  // The leading :: is needed because the fixture has a kill of its own that takes a terminal id.
  auto die = [] { ::kill(::getpid(), SIGKILL); };
  // Both hooks strike in the middle of a request: at the issue of a key, or at its revocation
  // during a deletion.
  if (at.ends_with(":key")) keys->on_issue = die;
  if (at.ends_with(":revoke")) keys->on_revoke = die;
  std::shared_ptr<base::BroadcastReceiver<std::string>> announced;
  // Has to subscribe before the request is sent, or the event would be missed and the kill point
  // not reached.
  if (at.ends_with(":announced"))
    announced = std::make_shared<base::BroadcastReceiver<std::string>>(
        state.harness_agent_events->subscribe());
  auto send_to = [&](Method m, std::string path, std::string body) {
    (void)handle(rt, handler,
                 request(m, std::move(path), {bearer(), json_type()}, std::move(body)));
  };
  if (at.starts_with("create"))
    send_to(Method::post, "/api/harness-agents",
            R"({"name":"gamma","harness":"claude_code","silo":"work"})");
  if (at.starts_with("open")) send_to(Method::post, "/api/harness-agents/beta/open", "");
  if (at.starts_with("rename"))
    send_to(Method::post, "/api/harness-agents/beta/rename", R"({"name":"delta"})");
  if (at.starts_with("delete")) send_to(Method::delete_, "/api/harness-agents/alpha", "");
  // The last point: the change was announced (and answered).
  if (announced && announced->try_receive()) die();
  // Exit code 3 is not a signal, so the parent's check for SIGKILL fails and names the point.
  // _Exit also skips the clean-up of a fixture that works on the parent's folders.
  std::_Exit(3);  // the kill point was never reached
}

// Runs each kill point in a process of its own against this fixture's daemon and store. beta is
// finished beforehand, since renaming needs a stopped agent and opening it should launch a new
// terminal.
TEST_F(HarnessKill, StoreStaysWholeAtEveryKillPoint) {
  ASSERT_EQ(create("alpha").status, 201);
  ASSERT_EQ(create("beta", "codex").status, 201);
  kill("t2");
  const auto before = records();
  const char* points[] = {"create:key",      "create:announced", "open:key",
                          "open:announced",  "rename:announced", "delete:revoke",
                          "delete:announced"};
  for (const char* point : points) {
    base::process::SpawnOptions o;
    // Names the binary of the running process, so the child is this very test program, whatever
    // path it was started from.
    o.program = "/proc/self/exe";
    o.args = {"--gtest_filter=HarnessKill.ChildRun"};
    o.env = {{"TALUVO_HARNESS_KILL", point},
             {"TALUVO_HARNESS_ROOT", dir.path().string()},
             {"PATH", "/usr/bin:/bin"},
             {"HOME", (dir.path() / "home").string()}};
    base::process::RunOptions ro;
    ro.timeout = std::chrono::seconds(60);
    auto out = base::process::run(o, ro);
    ASSERT_TRUE(out) << point;
    // Without this check a child that failed early would leave the store untouched and look like a
    // success.
    EXPECT_EQ(out->status.signal(), SIGKILL)
        << point << " did not reach its kill point: " << out->stdout_data;
    auto doc = core::read_store_sync(data());
    // Reading the store parses it, so a file cut off in the middle would fail here.
    ASSERT_TRUE(doc) << point << ": " << slurp(store());
    std::set<std::string> names;
    for (const auto& r : doc->agents) names.insert(r.name);
    // No operation but the deletion touches alpha, so it may be missing only after a delete point;
    // there both the old and the new list are acceptable.
    EXPECT_TRUE(names.contains("alpha") || std::string(point).starts_with("delete")) << point;
    // Put the store back for the next point.
    ASSERT_TRUE(taluvo::testing::run(rt, [&]() -> base::Awaitable<bool> {
      // Writes the list from the start back, so that beta is again there under its own name after
      // a rename and alpha after a deletion.
      auto put_back = core::replace_records(data(), before);
      auto r = co_await std::move(put_back);
      co_return r.has_value();
    }));
    // A killed creation or opening leaves its terminal running without a record: stop it.
    for (const auto& t : terminals())
      if (t.state == "live" && t.address != "t1") kill(t.address);
  }
}

}  // namespace
}  // namespace taluvo::management_server
