// The real supervisor against fake agents that speak what goose and the OpenClaw gateway speak:
// silos scaffolded through the creation journal, started, proven, probed, restarted, stopped
// and reaped.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "taluvo/base/channel.hpp"
#include "taluvo/base/proc.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/orchestrator/actor.hpp"
#include "taluvo/orchestrator/process_supervisor.hpp"
#include "taluvo/orchestrator/sandbox_evidence.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/runtime_binaries.hpp"
#include "taluvo/process_manager/sandbox.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace orch = taluvo::orchestrator;
namespace pm = taluvo::process_manager;
namespace fs = std::filesystem;
using taluvo::core::SiloRoutingMode;
using taluvo::testing::eventually;
using taluvo::testing::run;
using namespace std::chrono_literals;

namespace {

const fs::path kFakes = fs::path(taluvo::testing::source_dir()) / "tests" / "fakes";

// A file that is missing or unreadable gives an empty string rather than an error, so callers
// notice it through the comparison or parse that follows.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Whether any process of this machine works in `dir`.
bool process_in(const fs::path& dir) {
  // Both lookups give an empty path on failure. Entries of /proc without a readable cwd are
  // therefore ruled out by the error code too, or an empty result could equal an empty `want` and
  // report a process that is not there.
  std::error_code ec;
  const auto want = fs::canonical(dir, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code ignored;
    if (fs::read_symlink(e.path() / "cwd", ignored) == want && !ignored) return true;
  }
  return false;
}
bool alive(std::uint32_t pid) {
  return pm::process_is_live(pid);
}

// Gives each case a workspace of its own with fake agents in the runtime folder and a real
// supervisor over it. The case plays the actor's part: it holds the receiving end of the command
// channel and reads what the supervisor reports.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALUVO_PROVE_LIFE_TIMEOUT_OVERRIDE", "20", 1);
    fs::create_directories(work() / "silos");
    fs::create_directories(data() / "runtime" / "node_modules" / ".bin");
    // The fakes need a real node, which must be installed at /usr/bin/node. It is copied into the
    // runtime folder, where the agents are started from.
    fs::copy_file(fs::canonical("/usr/bin/node"), data() / "runtime" / "node");
    fs::copy_file(kFakes / "openclaw" / "openclaw",
                  data() / "runtime" / "node_modules" / ".bin" / "openclaw");
    fs::copy_file(kFakes / "goose" / "goose", data() / "runtime" / "goose");
    auto [tx, rx] = taluvo::base::channel<orch::OrchestratorCommand>(64);
    rx_.emplace(std::move(rx));
    orch::SupervisorOptions options;
    // The pin is computed from the fake just copied, so the supervisor's digest check passes for
    // it. RefusalsSpawnNothing builds a second supervisor with another digest to see the check
    // fail.
    options.goose_sha256 = *pm::file_sha256(data() / "runtime" / "goose");
    sup = orch::ProcessSupervisor::create(rt.executor(), data(), work(), {}, options);
    sup->set_orch_tx(tx);
  }
  void TearDown() override {
    // Whatever a case left running goes with its group; without its record no monitor
    // restarts it.
    if (auto conn = pm::open_process_db(data() / "processes.db"))
      if (auto rows = pm::load_process_records(*conn))
        for (const auto& r : *rows) {
          // Noted before the row is removed, so the wait below also covers agents whose pid the
          // case never looked up itself.
          seen_.emplace(r.silo_id, r.pid);
          (void)pm::remove_process_record(*conn, r.silo_id);
          // The check matters because of the minus sign: a row with pid 0 would signal the test's
          // own process group, and one with pid 1 would become kill(-1), which reaches every
          // process the user may signal. BootReapingKillsRecordedAgentsAndSignalsNoBogusPid stores
          // exactly such rows.
          if (pm::is_signalable_pid(r.pid)) ::kill(-static_cast<pid_t>(r.pid), SIGKILL);
        }
    // An exit monitor waits for its child on the blocking pool and resumes on the runtime: the
    // runtime must outlive every monitor the case started.
    for (const auto& [silo, pid] : seen_)
      EXPECT_TRUE(eventually([&] { return !pm::is_process_monitored(silo, pid); }))
          << "the exit monitor of " << silo << " (pid " << pid << ") did not end";
    ::unsetenv("TALUVO_PROVE_LIFE_TIMEOUT_OVERRIDE");
  }

  fs::path work() const { return tmp.path() / "work"; }
  fs::path data() const { return work() / ".taluvo"; }
  fs::path folder(const std::string& silo) const { return work() / "silos" / silo; }

  // Scaffolds a silo and writes `mode` as the fake agent's settings file into the silo's folder.
  // The default `mode` is JSON null, which writes no file and leaves the fake at its normal
  // behaviour. It must run before start(), since the agent is launched with what lies in the
  // folder then.
  void create(const std::string& silo, const char* runtime, nlohmann::json mode = {}) {
    pm::CreateSiloArgs args{.name = silo,
                            .engine = "host",
                            .runtime = runtime,
                            .routing_mode = SiloRoutingMode::Ollama,
                            .model = "llama3"};
    auto made = pm::create_silo_with_grants(work(), data(), args);
    ASSERT_TRUE(made) << made.error().to_string();
    const bool goose = std::string_view(runtime) == "goose";
    // Goose silos run with the sandbox switched off unless a case removes this file again, as the
    // WebSocket case does to get the enforced posture.
    if (goose) put(data() / "silo_metadata" / silo / "sandbox-posture", "off");
    if (!mode.is_null())
      put(folder(silo) / (goose ? ".fake-goose.json" : ".fake-openclaw.json"), mode.dump());
  }

  // Runs the whole start on the runtime and waits for its result, proof of life included, for at
  // most 90 seconds. A refusal comes back as the error, so cases can compare its text.
  std::expected<void, orch::OrchestratorError> start(const std::string& silo) {
    return run(
        rt,
        [&] { return sup->start_async(silo, orch::InferencePath{{orch::InferencePath::Local{}}}); },
        90s);
  }
  // Reads the database afresh on each call, so it sees restarts and withdrawals. An empty result
  // can mean that there is no such row, that the database could not be read, or that the loader
  // skipped the row; a case that must tell these apart needs another query.
  std::optional<pm::ProcessRecord> record(const std::string& silo) {
    auto conn = pm::open_process_db(data() / "processes.db");
    if (!conn) return std::nullopt;
    auto rows = pm::load_process_records(*conn);
    if (!rows) return std::nullopt;
    for (auto& r : *rows)
      if (r.silo_id == silo) {
        // A restarted silo adds a second pair here, because the pid is part of the key. TearDown
        // then waits for the monitors of both the old and the new process, even when their rows
        // are long gone.
        seen_.emplace(r.silo_id, r.pid);
        return r;
      }
    return std::nullopt;
  }
  // Takes commands strictly in the order they were sent and waits up to 60 seconds for one. A case
  // that expects a later command must first consume the earlier ones, such as the Running status
  // after a start.
  orch::OrchestratorCommand next_command() {
    auto got = run(
        rt, [&] { return rx_->receive(); }, 60s);
    EXPECT_TRUE(got);
    return std::move(*got);
  }

  // Members are destroyed in reverse order: the receiver and the supervisor go first, then the
  // runtime they work on, and the directory last. Moving `rt` below `sup` would take the runtime
  // away while the supervisor still exists.
  taluvo::testing::TempDir tmp{"orch-sup"};
  taluvo::testing::StartedRuntime rt{4};
  std::shared_ptr<orch::ProcessSupervisor> sup;
  std::optional<taluvo::base::Receiver<orch::OrchestratorCommand>> rx_;
  // Every (silo, pid) a case saw recorded.
  std::set<std::pair<std::string, std::uint32_t>> seen_;
};

TEST_F(Supervisor, OpenClawStartsConfinedIsProvenAndStops) {
  if (pm::sandbox::landlock_abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  create("claw", "openclaw");
  ASSERT_TRUE(start("claw"));
  auto rec = record("claw");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(alive(rec->pid));
  // The port has two sources, the stored row and the marker file in the silo's metadata, and the
  // agent must have been started on the one the marker assigns.
  EXPECT_EQ(rec->port, std::stoi(slurp(data() / "silo_metadata/claw/trusted-port")));

  auto state = orch::sandbox_process(data(), folder("claw"), "claw");
  ASSERT_TRUE(state.is<orch::SandboxProcessState::Ready>());
  struct stat st {};
  ASSERT_EQ(::stat((folder("claw") / ".home/.openclaw/openclaw.json").c_str(), &st), 0);
  // 0222 covers the write bits of owner, group and others, so a mode of 0444 passes and 0644
  // fails: once the silo runs, nobody may have write permission on the gateway configuration.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  // Secrets stay out of the stored recipe.
  for (const auto& v : rec->config.env_vars) {
    if (v.name == "OPENCLAW_GATEWAY_TOKEN") {
      EXPECT_EQ(v.value, pm::kRedactedEnvValue);
    }
  }

  // The start alone does not report a status; Running arrives as a separate command from the probe
  // that follows it.
  auto probed = next_command();
  auto* status = std::get_if<orch::cmd::SetSiloStatus>(&probed);
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->status.is<orch::SiloStatus::Running>());

  ASSERT_TRUE(start("claw"));  // already running: nothing new
  EXPECT_EQ(record("claw")->pid, rec->pid);

  ASSERT_TRUE(run(rt, [&] { return sup->stop_async("claw"); }));
  EXPECT_FALSE(record("claw"));
  EXPECT_TRUE(eventually([&] { return !alive(rec->pid); }));
  // A second stop finds no row and must say so with its own kind of error, which callers can tell
  // from a stop that failed.
  auto again = run(rt, [&] { return sup->stop_async("claw"); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_no_active_process());
}

TEST_F(Supervisor, GooseIsProvenWithItsSecretAndRunsTheRecipe) {
  create("goosey", "goose");
  ASSERT_TRUE(start("goosey"));
  auto rec = record("goosey");
  ASSERT_TRUE(rec);
  // The fake writes down the arguments, environment and folder it was started with, so the checks
  // below see the launch from the agent's side instead of trusting the stored recipe.
  const auto seen = nlohmann::json::parse(slurp(folder("goosey") / ".fake-goose-record.json"));
  const auto argv = seen["argv"].get<std::vector<std::string>>();
  // Seven is the smallest length the checks allow for: five arguments compared as a block, then
  // --with-builtin at index 5 and at least one value after it.
  ASSERT_GE(argv.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
            (std::vector<std::string>{"serve", "--host", "127.0.0.1", "--port",
                                      std::to_string(rec->port)}));
  EXPECT_EQ(argv[5], "--with-builtin");
  // The secret must reach the agent through its environment exactly as it stands in the token
  // file, since clients read the file and the agent compares against the variable.
  const std::string secret = slurp(data() / "tokens" / "goosey.token");
  EXPECT_EQ(secret.size(), 36u);
  EXPECT_EQ(seen["env"]["GOOSE_SERVER__SECRET_KEY"], secret);
  EXPECT_EQ(seen["env"]["GOOSE_PROVIDER"], "ollama");
  EXPECT_EQ(seen["cwd"], folder("goosey").string());
  EXPECT_EQ(taluvo::base::proc::comm(static_cast<pid_t>(rec->pid)).value_or(""), "goose");

  auto probed = next_command();
  ASSERT_TRUE(std::get<orch::cmd::SetSiloStatus>(probed).status.is<orch::SiloStatus::Running>());
  ASSERT_TRUE(run(rt, [&] { return sup->stop_async("goosey"); }));
}

// Sends `initialize` over the agent protocol's WebSocket with the token; the first reply, or the
// client's error on stderr.
taluvo::base::process::RunOutput acp_over_websocket(std::uint16_t port, const std::string& token) {
  namespace bp = taluvo::base::process;
  // With `node -e`, process.argv[1] is the first argument after the script, so 1, 2 and 3 are the
  // module folder, the port and the token. Each exit waits for the write callback, or the reply or
  // error text could be lost. Exit code 0 means a reply came, 1 a client error and 3 a close
  // without a reply.
  const std::string script = R"(
const WebSocket = require(process.argv[1] + '/ws');
const ws = new WebSocket(`ws://127.0.0.1:${process.argv[2]}/acp?token=${process.argv[3]}`);
ws.on('open', () => ws.send(JSON.stringify({jsonrpc: '2.0', id: 1, method: 'initialize',
                                            params: {protocolVersion: 1, clientCapabilities: {}}})));
ws.on('message', (m) => process.stdout.write(String(m), () => process.exit(0)));
ws.on('error', (e) => process.stderr.write(String(e), () => process.exit(1)));
ws.on('close', () => process.stderr.write('closed without a reply', () => process.exit(3)));
)";
  bp::SpawnOptions o;
  o.program = "/usr/bin/node";
  o.args = {"-e", script, taluvo::testing::source_dir() + "/tests/interop/node_modules",
            std::to_string(port), token};
  bp::RunOptions r;
  // Bounds a server that accepts the connection but neither answers nor closes it, for which the
  // script itself has no timer.
  r.timeout = 30s;
  auto out = bp::run(o, r);
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? *out : bp::RunOutput{};
}

// Checks the protocol end to end with the sandbox on: a client outside the sandbox gets an answer
// with the right token and a 401 with a wrong one.
TEST_F(Supervisor, ConfinedGooseServesTheAgentProtocolOverWebSocket) {
  if (pm::sandbox::landlock_abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  const fs::path modules =
      fs::path(taluvo::testing::source_dir()) / "tests" / "interop" / "node_modules";
  if (!fs::exists(modules / "ws")) {
    // On a CI machine a missing package is a failure, so the case cannot drop out there unnoticed;
    // elsewhere it is only skipped.
    if (std::getenv("CI")) FAIL() << "npm packages missing: run scripts/setup";
    GTEST_SKIP() << "npm packages missing: run scripts/setup";
  }
  // The agent may read its runtime folder, so the protocol packages go beside it.
  for (const char* package : {"ws", "@agentclientprotocol", "zod"})
    fs::copy(modules / package, data() / "runtime" / "node_modules" / package,
             fs::copy_options::recursive);
  create("socket", "goose");
  fs::remove(data() / "silo_metadata" / "socket" / "sandbox-posture");  // enforced
  ASSERT_TRUE(start("socket"));
  auto state = orch::sandbox_process(data(), folder("socket"), "socket");
  ASSERT_TRUE(state.is<orch::SandboxProcessState::Ready>());
  // Ready alone could also describe an agent that runs without confinement, so the evidence must
  // name a strategy other than Null.
  EXPECT_NE(std::get<orch::SandboxProcessState::Ready>(state.value).evidence.strategy,
            taluvo::core::sandbox_settings::SandboxStrategy::Null);
  const auto port = record("socket")->port;
  const std::string secret = slurp(data() / "tokens" / "socket.token");

  auto answered = acp_over_websocket(port, secret);
  ASSERT_TRUE(answered.status.success()) << answered.stderr_data;
  auto reply = nlohmann::json::parse(answered.stdout_data);
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["result"]["protocolVersion"], 1);
  auto refused = acp_over_websocket(port, "not-the-secret");
  EXPECT_FALSE(refused.status.success());
  // The client reports a rejected handshake as an error event, and the script prints it to stderr.
  // Looking for 401 there separates a refused token from a server that is simply not reachable.
  EXPECT_NE(refused.stderr_data.find("401"), std::string::npos) << refused.stderr_data;
  ASSERT_TRUE(run(rt, [&] { return sup->stop_async("socket"); }));
}

// Here the actor drives the supervisor through its handle. Routes and statuses are updated apart
// from the reply to start, so both are polled, while the route after a stop is checked at once.
TEST_F(Supervisor, TheActorRunsBothRuntimesAndRoutesThem) {
  create("claw", "openclaw");
  create("goosey", "goose");
  auto handle = orch::spawn_orchestrator(rt, sup, work(), data(), std::nullopt);
  for (const char* silo : {"claw", "goosey"}) {
    SCOPED_TRACE(silo);
    auto started = run(
        rt,
        [&] {
          return handle.start(taluvo::core::SiloId(silo), std::nullopt,
                              orch::InferencePath{{orch::InferencePath::Local{}}});
        },
        90s);
    ASSERT_TRUE(started) << started.error().to_string();
    const auto rec = record(silo);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(eventually([&] {
      const auto* route = handle.route_table()->load()->lookup(silo);
      return route && route->port == rec->port;
    }));
    EXPECT_TRUE(eventually([&] {
      auto status = run(rt, [&] { return handle.get_status(silo); });
      // Three things must hold in turn: the call itself succeeded, the actor knows the silo, and
      // its status is Running. The first two keep the poll from dereferencing an empty result.
      return status && *status && (*status)->status.is<orch::SiloStatus::Running>();
    }));
  }
  ASSERT_TRUE(run(
      rt, [&] { return handle.stop(taluvo::core::SiloId("claw")); }, 30s));
  // Checked without polling: by the time stop answers, the route must already be withdrawn, or
  // traffic could still be sent to a port that nobody serves.
  EXPECT_EQ(handle.route_table()->load()->lookup("claw"), nullptr);
  // Read before the shutdown, which removes the row and with it the only place to find the pid.
  const auto goose_pid = record("goosey")->pid;
  // Shutdown stops what still runs.
  ASSERT_TRUE(run(
      rt, [&] { return handle.shutdown(); }, 30s));
  EXPECT_TRUE(eventually([&] { return !alive(goose_pid); }));
  EXPECT_FALSE(record("goosey"));
}

// Starts agents that misbehave in a known way and expects the exact reason, no row and no process
// left. The shorter proof timeout applies to this case alone, since SetUp sets it anew for the
// next.
TEST_F(Supervisor, FailedProofsLeaveNothingBehind) {
  struct Case {
    const char* runtime;
    nlohmann::json mode;
    std::string
        reason;  // what follows "StartProofFailed: silo 'x' failed host-process start proof: "
  };
  // The goose cases go wrong in the secret, the agent name, the protocol version and an early
  // exit; the openclaw case returns health data of the wrong shape. In the version case the fake
  // answers 2 where the host speaks 1, so the text must contain Some(2). In the exit case nothing
  // listens and the process ends with code 7, and the reason must name that exit rather than a
  // timeout.
  const Case cases[] = {
      {"goose",
       {{"secret", "not-the-silos"}},
       "ACP identity did not pass: invalid gateway response: ACP endpoint rejected the per-silo "
       "secret (401)"},
      {"goose",
       {{"agent", "imposter"}},
       "ACP identity did not pass: invalid gateway response: port answered ACP initialise as "
       "agent \"imposter\", expected \"goose\""},
      {"goose",
       {{"version", 2}},
       "ACP identity did not pass: invalid gateway response: ACP agent negotiated protocol "
       "version Some(2), but this host speaks 1"},
      {"goose",
       {{"listen", false}, {"exit_after_ms", 1000}, {"exit_code", 7}},
       "process exited during ACP probing (exit code 7)"},
      {"openclaw",
       {{"health", "array"}},
       "gateway health did not pass: invalid gateway response: no 'status' field in gateway "
       "response"},
  };
  ::setenv("TALUVO_PROVE_LIFE_TIMEOUT_OVERRIDE", "4", 1);
  int n = 0;
  for (const auto& c : cases) {
    // A new silo for each case, s0 to s4, keeps the record file of one agent from being mistaken
    // for the next one's.
    const std::string silo = "s" + std::to_string(n++);
    SCOPED_TRACE(silo);
    create(silo, c.runtime, c.mode);
    auto started = start(silo);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(),
              "StartProofFailed: silo '" + silo + "' failed host-process start proof: " + c.reason);
    EXPECT_FALSE(record(silo));
    const fs::path seen =
        folder(silo) / (std::string_view(c.runtime) == "goose" ? ".fake-goose-record.json"
                                                               : ".fake-openclaw-record.json");
    // The record file shows that the agent really ran, so the start failed in the proof and not
    // because the launch was refused.
    ASSERT_TRUE(fs::exists(seen));
    // A confined agent knows only its pid inside its own PID namespace: look for it by folder.
    EXPECT_TRUE(eventually([&] { return !process_in(folder(silo)); }));
  }
}

// The first health answers are 503 and turn good after 1500 ms, so a start that gave up on the
// first bad answer would fail here.
TEST_F(Supervisor, AGatewayThatWarmsUpPasses) {
  create("warm", "openclaw", {{"health", "503-then-ok"}, {"flip_after_ms", 1500}});
  ASSERT_TRUE(start("warm"));
  ASSERT_TRUE(run(rt, [&] { return sup->stop_async("warm"); }));
}

// Covers two starts that must be refused before any agent is launched: a goose binary whose digest
// does not match the pin, and a silo without a port. The missing record file is the proof in both,
// because a fake that ran would have written one.
TEST_F(Supervisor, RefusalsSpawnNothing) {
  create("pinned", "goose");
  auto wrong = orch::ProcessSupervisor::create(
      rt.executor(), data(), work(), {},
      orch::SupervisorOptions{.goose_sha256 = std::string(64, '0')});
  auto refused = run(rt, [&] {
    return wrong->start_async("pinned", orch::InferencePath{{orch::InferencePath::Local{}}});
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<orch::OrchestratorError::StartFailed>());
  EXPECT_FALSE(fs::exists(folder("pinned") / ".fake-goose-record.json"));

  create("portless", "openclaw");
  // Neither the marker nor the gateway configuration names a port.
  fs::remove(data() / "silo_metadata/portless/trusted-port");
  const fs::path gateway = folder("portless") / ".home/.openclaw/openclaw.json";
  auto doc = nlohmann::json::parse(slurp(gateway));
  // Both places that could supply a port have to be emptied; with only the marker gone, the
  // configuration would still name one and the refusal would not be tested for the right reason.
  doc["gateway"].erase("port");
  put(gateway, doc.dump());
  auto no_port = start("portless");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().to_string(),
            "silo 'portless' has no trusted-port marker — refusing to start without "
            "orchestrator-assigned port");
  EXPECT_FALSE(fs::exists(folder("portless") / ".fake-openclaw-record.json"));
}

// The outcome depends on the kernel. Without network namespaces the start must fail and launch
// nothing; with them the agent must run in a namespace other than the test's own and return to the
// same one after a crash.
TEST_F(Supervisor, ABlackHoledSiloRunsBehindItsRelayOrNotAtAll) {
  if (pm::sandbox::landlock_abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  create("sealed", "openclaw");
  // Written after the silo was created and before it is started, so the start is what has to pick
  // the setting up.
  put(data() / "trust-config.json", R"({"schema_version":1,"network_blackhole":true})");
  auto started = start("sealed");
  if (!pm::sandbox::network_namespace_available()) {
    ASSERT_FALSE(started);
    // The actor pauses a silo whose start failed this way (SandboxUnavailable).
    EXPECT_NE(started.error().to_string().find("sandbox unavailable"), std::string::npos)
        << started.error().to_string();
    EXPECT_FALSE(fs::exists(folder("sealed") / ".fake-openclaw-record.json"));
    return;
  }
  // Proven through the relay of its own port, from outside its namespace.
  ASSERT_TRUE(started) << started.error().to_string();
  const auto pid = record("sealed")->pid;
  const auto jail_ns = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net");
  // The link text of /proc/PID/ns/net identifies the namespace, so equal links mean a shared
  // network and different ones a separate one.
  EXPECT_NE(jail_ns, fs::read_symlink("/proc/self/ns/net"));

  // An agent that dies is started again inside the same black hole, never on the host's
  // network: the namespace and its relays outlive the child they were made for.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        auto r = record("sealed");
        // During the restart the row may be missing or still name the killed process; only a row
        // with another pid counts as the new agent.
        return r && r->pid != pid;
      },
      30s));
  const auto again = record("sealed")->pid;
  std::error_code ec;
  // The error code version returns an empty path if the new agent has already ended, so the
  // comparison fails instead of an exception leaving the test.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(again) + "/ns/net", ec), jail_ns);
  ASSERT_TRUE(run(rt, [&] { return sup->stop_async("sealed"); }));
  EXPECT_TRUE(eventually([&] { return !alive(again); }));
}

TEST_F(Supervisor, FourCrashesPauseTheSiloAsACrashLoop) {
  create("crashy", "goose", {{"crash_flag", "crash-now"}, {"exit_code", 3}});
  ASSERT_TRUE(start("crashy"));
  (void)next_command();  // the status probe's Running
  const auto first = record("crashy")->pid;
  // The flag must exist before the kill. The supervisor restarts the agent by itself, and each
  // restarted agent then finds the flag and exits, which turns one kill into a series of crashes.
  put(folder("crashy") / "crash-now", "");
  ::kill(static_cast<pid_t>(first), SIGKILL);
  // The next command has to be the pause itself: the restarts in between never pass their proof,
  // so no further Running may be reported.
  auto paused = next_command();
  auto* pause = std::get_if<orch::cmd::PauseSilo>(&paused);
  ASSERT_NE(pause, nullptr);
  EXPECT_EQ(pause->silo.as_str(), "crashy");
  EXPECT_EQ(pause->reason, (orch::PauseReason{orch::PauseReason::CrashLoop{3, 300}}));
  EXPECT_FALSE(record("crashy"));
}

// A row whose recipe no longer parses still names a running agent: discovery, stop and the
// record all agree, so the stop ends the verified process and removes the row.
TEST_F(Supervisor, ARowWithAnUnreadableRecipeIsStoppedNotLeftRunning) {
  create("garbled", "goose");
  ASSERT_TRUE(start("garbled"));
  // The pid must be taken now; once the recipe is damaged, record() no longer returns the row.
  const auto pid = record("garbled")->pid;
  {
    auto conn = pm::open_process_db(data() / "processes.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(
        "UPDATE process_records SET config_json = '{\"broken\":' WHERE silo_id = 'garbled'"));
  }
  EXPECT_FALSE(record("garbled"));  // the loader skips it
  ASSERT_TRUE(run(rt, [&] { return sup->stop_async("garbled"); }));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  // Reads the rows without their recipes. record() would be empty here whether or not the row was
  // removed, since the loader skips it, so only this query can show that the stop deleted it.
  auto left = pm::load_process_identities(data() / "processes.db");
  ASSERT_TRUE(left);
  EXPECT_TRUE(std::none_of(left->begin(), left->end(),
                           [](const pm::ProcessIdentity& r) { return r.silo_id == "garbled"; }));
}

TEST_F(Supervisor, StopKillsAGroupThatIgnoresSigterm) {
  create("stubborn", "goose", {{"sigterm", "ignore"}, {"group_child", true}});
  ASSERT_TRUE(start("stubborn"));
  const auto pid = record("stubborn")->pid;
  // The agent's child is in the same process group but has no row of its own, so its pid comes
  // from a file the fake writes.
  const auto child =
      static_cast<std::uint32_t>(std::stoul(slurp(folder("stubborn") / ".fake-goose-child.pid")));
  ASSERT_TRUE(alive(child));
  ASSERT_TRUE(run(
      rt, [&] { return sup->stop_async("stubborn"); }, 30s));
  // Checked at once and not polled: stop must not return success while the leader still runs, even
  // if it had to wait out SIGTERM first.
  EXPECT_FALSE(alive(pid));
  // SIGKILL went to the whole group; the child dies as soon as the kernel delivers it.
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
}

TEST_F(Supervisor, BootReapingKillsRecordedAgentsAndSignalsNoBogusPid) {
  create("left", "goose");
  ASSERT_TRUE(start("left"));
  const auto pid = record("left")->pid;
  // Rows naming pid 0 and init, as a damaged database might: nothing may be signalled.
  {
    auto conn = pm::open_process_db(data() / "processes.db");
    ASSERT_TRUE(conn);
    for (std::uint32_t bogus : {0u, 1u}) {
      pm::ProcessRecord r;
      r.silo_id = "bogus" + std::to_string(bogus);
      r.pid = bogus;
      // The rows carry init's real start time and the current boot time, so the one for pid 1
      // looks like a genuine record of a live process. Comparing times cannot rule it out; the pid
      // itself has to be refused.
      r.birth_time = taluvo::base::proc::start_time_secs(1).value_or(0);
      r.boot_time = pm::boot_time_secs();
      r.port = 1;
      r.config.silo_id = r.silo_id;
      ASSERT_TRUE(pm::save_process_record(*conn, r));
    }
  }
  // A new run of the application finds what the killed one left behind.
  auto next = orch::ProcessSupervisor::create(rt.executor(), data(), work(), {}, sup->options());
  // Reaping blocks, so it is run on the blocking pool and not on a runtime thread. The lambda
  // holds its own reference to the supervisor, which keeps it alive while the work runs.
  auto reap = [next] { next->reap_boot_orphans(); };
  run(
      rt, [&] { return taluvo::base::blocking(reap); }, 30s);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_FALSE(record("left"));
  EXPECT_TRUE(taluvo::base::proc::process_is_live(1));
}

}  // namespace
