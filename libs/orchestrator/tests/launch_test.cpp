/*
 * Checks how the launch configuration of a host-process silo is put together from files on disk,
 * the routing mode and the inference path handed in. The fixture lays out a temporary workspace,
 * create() makes a silo through the process manager, and build() turns it into the binary,
 * arguments, environment and port for a start. Nothing is launched: the tests compare the
 * resulting values and the refusal texts. Silo secrets, the Goose environment builders and the
 * message file are also tested directly through their own functions.
 */
#include "taluvo/orchestrator/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "taluvo/base/uuid.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace orch = taluvo::orchestrator;
namespace pm = taluvo::process_manager;
namespace fs = std::filesystem;
using taluvo::core::SiloRoutingMode;
using IP = orch::InferencePath;

namespace {

void put(const fs::path& p, std::string_view text) {
  // An ofstream does not create directories, and a failed write would go unnoticed here. Opening
  // for output truncates, so writing a path twice leaves just the later text, which the tests use
  // to replace markers.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so an absent file shows up as a failed
  // comparison and not as an error.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the order of the configuration, so a test can pin the sequence of variables as well as the
// set.
std::vector<std::string> names(const pm::SessionLaunchConfig& c) {
  std::vector<std::string> out;
  for (const auto& v : c.env_vars) out.push_back(v.name);
  return out;
}
// The "<unset>" result tells a variable that was not passed apart from one passed with an empty
// value.
std::string env(const pm::SessionLaunchConfig& c, std::string_view name) {
  for (const auto& v : c.env_vars)
    if (v.name == name) return v.value;
  return "<unset>";
}

// Gives each test its own workspace, with the data directory inside it as .taluvo and the silo
// folders under silos.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work() / "silos");
    // Placeholder runtime files. The OpenClaw test expects the first two paths in its binary path
    // and arguments; their content does not matter because no test runs them.
    put(data() / "runtime" / "node", "#!/bin/true\n");
    put(data() / "runtime" / "node_modules" / ".bin" / "openclaw", "// entry\n");
    put(data() / "runtime" / "goose", "#!/bin/true\n");
  }
  fs::path work() const { return tmp.path() / "work"; }
  fs::path data() const { return work() / ".taluvo"; }
  fs::path folder(const std::string& s) const { return work() / "silos" / s; }
  void create(const std::string& silo, const char* runtime, SiloRoutingMode route,
              std::optional<std::string> model = {}) {
    pm::CreateSiloArgs args{
        .name = silo, .engine = "host", .runtime = runtime, .routing_mode = route, .model = model};
    // A failed ASSERT_TRUE leaves this helper but not the calling test, which records the failure
    // and carries on without the silo.
    auto made = pm::create_silo_with_grants(work(), data(), args);
    ASSERT_TRUE(made) << made.error().to_string();
  }
  // The defaults describe the plainest launch: a local inference path and no system token. The
  // result holds either the configuration or an error, so callers check it before reading fields.
  auto build(const std::string& silo, IP inference = IP{{IP::Local{}}},
             std::optional<std::string> token = {}) {
    return orch::build_host_launch_config_with_token(silo, folder(silo), data(), inference, token);
  }
  taluvo::testing::TempDir tmp{"orch-launch"};
};

TEST_F(Launch, OpenClawRecipeInOrder) {
  create("claw", "openclaw", SiloRoutingMode::Ollama, "llama3");
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("TERM");
  // LANG was set and TERM removed just above, so one build shows both a value passed through from
  // the environment and the xterm-256color fallback.
  auto c = build("claw");
  ASSERT_TRUE(c) << c.error().to_string();
  // Read from disk after the build, so the comparison holds whichever step wrote the token file.
  const std::string secret = slurp(data() / "tokens" / "claw.token");
  // Comparing the full list also proves that nothing extra is passed, such as an OpenAI key or a
  // system token for this local silo.
  EXPECT_EQ(names(*c), (std::vector<std::string>{
                           "OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_HOME", "OPENCLAW_CONFIG_PATH",
                           "HOME", "PATH", "NODE_OPTIONS", "OPENCLAW_NO_RESPAWN", "LANG", "TERM"}));
  EXPECT_EQ(env(*c, "OPENCLAW_GATEWAY_TOKEN"), secret);
  EXPECT_EQ(env(*c, "OPENCLAW_CONFIG_PATH"),
            (folder("claw") / ".home/.openclaw/openclaw.json").string());
  // The runtime directory comes first, followed by a fixed list. The PATH of the calling process
  // plays no part in the value.
  EXPECT_EQ(env(*c, "PATH"), (data() / "runtime").string() + ":" + std::string(orch::kFixedPath));
  // Node splits NODE_OPTIONS on spaces, so the watchdog path is quoted to stay one argument when
  // the data directory contains a space.
  EXPECT_EQ(env(*c, "NODE_OPTIONS"), "--max-old-space-size=2048 --require=\"" +
                                         (data() / "orphan-watchdog.cjs").string() + "\"");
  EXPECT_EQ(slurp(data() / "orphan-watchdog.cjs"), orch::orphan_watchdog_script());
  EXPECT_EQ(env(*c, "LANG"), "C.UTF-8");
  EXPECT_EQ(env(*c, "TERM"), "xterm-256color");
  EXPECT_EQ(c->binary_path, data() / "runtime" / "node");
  EXPECT_EQ(c->args,
            (std::vector<std::string>{(data() / "runtime/node_modules/.bin/openclaw").string(),
                                      "gateway", "run", "--bind", "loopback", "--verbose"}));
  // Compared as text, which also shows that the marker holds the bare number without a trailing
  // newline.
  EXPECT_EQ(std::to_string(c->port), slurp(data() / "silo_metadata/claw/trusted-port"));
  EXPECT_EQ(c->probe_strategy, taluvo::core::SupervisorProbe::HealthJson);

  // A marker that disagrees with the gateway's own port is refused before anything runs.
  put(data() / "silo_metadata/claw/trusted-port", "4242");
  auto diverged = build("claw");
  // Just the beginning is compared because the gateway port that follows the bracket is not fixed
  // by this test.
  ASSERT_FALSE(diverged);
  EXPECT_TRUE(diverged.error().to_string().starts_with(
      "silo 'claw' trusted-port marker (4242) diverges from gateway.port ("));
}

TEST_F(Launch, CloudRoutedOpenClawNeedsItsEgressProxy) {
  create("cloud", "openclaw", SiloRoutingMode::TaluvoCloud);
  // The route recorded for the silo and the path supplied at launch must agree. A local path for a
  // cloud-routed silo is an error, not a fallback.
  auto local = build("cloud");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().to_string(),
            "cloud-routed silo 'cloud' was launched with a local inference path — refusing rather "
            "than starting it unproxied");
  // Port 1023 is the last privileged port and 1024 the first one above that range, so this build
  // and the next pin the limit from both sides.
  auto privileged = build("cloud", IP{{IP::CloudEgress{"k", "m", 1023}}});
  ASSERT_FALSE(privileged);
  EXPECT_EQ(privileged.error().to_string(),
            "cloud-routed silo 'cloud' has privileged egress port 1023 — refusing to direct agent "
            "traffic to a system service");
  auto ok = build("cloud", IP{{IP::CloudEgress{"sk-proxy", "m", 1024}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(env(*ok, "OPENAI_API_KEY"), "sk-proxy");
  // The agent is pointed at the loopback proxy on the egress port, here 1024, and gets the key
  // from the CloudEgress path.
  EXPECT_EQ(env(*ok, "OPENAI_BASE_URL"), "http://127.0.0.1:1024/v1");
}

TEST_F(Launch, OnlyTheSystemSiloGetsTheSystemToken) {
  create("claw", "openclaw", SiloRoutingMode::Ollama, "llama3");
  ::unsetenv("TALUVO_ISOLATED");
  // The system silo is set up by hand with a folder and a runtime marker, without create(). It
  // therefore has no trusted-port marker, which is why its port ends up as 0.
  fs::create_directories(folder("system"));
  put(data() / "silo_metadata/system/agent-runtime", "openclaw");
  // A token offered to an ordinary silo is left out without failing the launch.
  auto other = build("claw", IP{{IP::Local{}}}, std::string("tok"));
  ASSERT_TRUE(other);
  EXPECT_EQ(env(*other, "TALUVO_SYSTEM_TOKEN"), "<unset>");
  // The token is trimmed before use: two spaces become nothing and set no variable, while " tok
  // \n" in the next build becomes "tok".
  auto blank = build("system", IP{{IP::Local{}}}, std::string("  "));
  ASSERT_TRUE(blank) << blank.error().to_string();
  EXPECT_EQ(env(*blank, "TALUVO_SYSTEM_TOKEN"), "<unset>");
  auto system = build("system", IP{{IP::Local{}}}, std::string(" tok \n"));
  ASSERT_TRUE(system);
  EXPECT_EQ(env(*system, "TALUVO_SYSTEM_TOKEN"), "tok");
  EXPECT_EQ(env(*system, "TALUVO_MCP_URL"), "http://127.0.0.1:8080/mcp");
  EXPECT_EQ(system->port, 0);  // no trusted-port marker: the start refuses it
}

TEST_F(Launch, TheSiloSecretIsMadeOnceAndNeverTakenFromAnUnsafePlace) {
  auto first = orch::ensure_silo_secret(data(), "alpha");
  ASSERT_TRUE(first);
  // A hyphenated UUID has 32 hex digits and 4 hyphens, 36 characters in all. Parsing and printing
  // it again must give the same text, so the secret is in canonical form with no newline attached.
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(*first, taluvo::base::Uuid::parse(*first)->hyphenated());
  struct stat st {};
  ASSERT_EQ(::stat(orch::silo_secret_path(data(), "alpha").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must allow reading and
  // writing by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second call has to return the stored secret, or a later launch would disagree with the
  // token already on disk.
  EXPECT_EQ(orch::ensure_silo_secret(data(), "alpha").value(), *first);

  // For beta the secret path is a link to a file with usable text; for gamma it is a regular file
  // holding just whitespace. Both calls must fail with StartFailed instead of following the link
  // or accepting a blank secret.
  put(tmp.path() / "elsewhere", "attacker-chosen");
  fs::create_symlink(tmp.path() / "elsewhere", orch::silo_secret_path(data(), "beta"));
  put(orch::silo_secret_path(data(), "gamma"), " \n");
  for (const char* silo : {"beta", "gamma"}) {
    auto refused = orch::ensure_silo_secret(data(), silo);
    ASSERT_FALSE(refused) << silo;
    EXPECT_TRUE(refused.error().is<orch::OrchestratorError::StartFailed>());
  }
  // The refusal leaves the link as it was, neither deleted nor replaced by a new secret.
  EXPECT_TRUE(fs::is_symlink(orch::silo_secret_path(data(), "beta")));
}

TEST_F(Launch, GooseRecipe) {
  create("goosey", "goose", SiloRoutingMode::Ollama, "llama3");
  // The plus sign and the newline are tolerated: "+4318\n" appears as port 4318 in the endpoint
  // below. The newline after the OTLP token is likewise trimmed before it goes into the header.
  put(data() / "otlp-port", "+4318\n");
  put(data() / "tokens" / "goosey-otlp.token", "otel-tok\n");
  ASSERT_TRUE(orch::prepare_runtime_markers(data(), "goosey"));
  auto c = build("goosey");
  ASSERT_TRUE(c) << c.error().to_string();
  // The guard keeps begin() + 6 inside the vector and requires a value after --with-builtin,
  // without pinning what that value is.
  ASSERT_GE(c->args.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(c->args.begin(), c->args.begin() + 6),
            (std::vector<std::string>{"serve", "--host", "127.0.0.1", "--port",
                                      std::to_string(c->port), "--with-builtin"}));
  EXPECT_EQ(c->probe_strategy, taluvo::core::SupervisorProbe::AcpIdentity);
  EXPECT_EQ(env(*c, "GOOSE_SERVER__SECRET_KEY"), slurp(data() / "tokens" / "goosey.token"));
  EXPECT_EQ(env(*c, "GOOSE_MODEL"), "llama3");
  EXPECT_EQ(env(*c, "OLLAMA_HOST"), "http://localhost:11434");
  EXPECT_EQ(env(*c, "OTEL_EXPORTER_OTLP_ENDPOINT"), "http://127.0.0.1:4318");
  EXPECT_EQ(env(*c, "OTEL_EXPORTER_OTLP_HEADERS"), "Authorization=Bearer otel-tok");
  EXPECT_EQ(env(*c, "GOOSE_TOOL_DEFERRAL"), "lookup");
  EXPECT_EQ(env(*c, "GOOSE_PATH_ROOT"), (folder("goosey") / ".goose").string());
  for (const char* d : {".goose", ".home", ".cache", ".tmp"})
    EXPECT_TRUE(fs::is_directory(folder("goosey") / d)) << d;

  // The port marker is written once.
  const auto port = c->port;
  ASSERT_TRUE(orch::prepare_runtime_markers(data(), "goosey"));
  EXPECT_EQ(build("goosey")->port, port);

  // 70000 exceeds the largest port, 65535, so the telemetry variables are left out altogether, not
  // emitted in part.
  put(data() / "otlp-port", "70000");
  EXPECT_TRUE(orch::goose_otel_env("goosey", data()).empty());
}

TEST(GooseInference, RoutesAndTheirRefusals) {
  // One row of the table. An empty error means the call must succeed with exactly this env, order
  // included; otherwise error is the full refusal text and env is not looked at.
  struct Case {
    SiloRoutingMode route;
    std::optional<std::string> model;
    IP path;
    orch::EnvList env;
    std::string error;
  };
  // The source of the model depends on the route. On the cloud route it comes from the CloudEgress
  // path, so "gpt" reaches GOOSE_MODEL with no recorded model. Ollama refuses to run without a
  // recorded one, while Omlx falls back to "taluvo". A Gateway path replaces the local port 8000
  // with its own, such as 4000, and adds its key; a blank key or a port below 1024 is refused.
  const Case cases[] = {
      {SiloRoutingMode::TaluvoCloud,
       {},
       IP{{IP::CloudEgress{"k", "gpt", 5000}}},
       {{"GOOSE_MODEL", "gpt"},
        {"GOOSE_PROVIDER", "openai"},
        {"OPENAI_HOST", "http://127.0.0.1:5000"},
        {"OPENAI_BASE_PATH", "v1/chat/completions"},
        {"OPENAI_API_KEY", "k"}},
       ""},
      {SiloRoutingMode::TaluvoCloud,
       {},
       IP{{IP::CloudEgress{"k", "  ", 5000}}},
       {},
       "cloud-routed Goose silo 's' has an empty model in its launch context — the Taluvo Cloud "
       "routing table is what supplies it, so this means discovery returned nothing. Refusing to "
       "launch an agent that cannot answer."},
      {SiloRoutingMode::TaluvoCloud,
       {},
       IP{{IP::Local{}}},
       {},
       "cloud-routed Goose silo 's' was given a local inference path — refusing rather than "
       "launching it unproxied"},
      {SiloRoutingMode::DirectOpenAI,
       {},
       IP{{IP::Local{}}},
       {},
       "Goose silo 's' is routed DirectOpenAI, which is not yet supported for this runtime — "
       "bring-your-own-key credential injection is implemented for the incumbent runtime only. "
       "Recreate the silo on a supported route."},
      {SiloRoutingMode::Ollama,
       {},
       IP{{IP::Local{}}},
       {},
       "Goose silo 's' is routed to a local Ollama but has no recorded inference model — refusing "
       "to launch an agent that cannot answer. The model is recorded at creation from what the "
       "server actually offered; a silo created before models were recorded must be recreated."},
      {SiloRoutingMode::Omlx,
       {},
       IP{{IP::Local{}}},
       {{"GOOSE_MODEL", "taluvo"},
        {"GOOSE_PROVIDER", "openai"},
        {"OPENAI_HOST", "http://127.0.0.1:8000"},
        {"OPENAI_BASE_PATH", "v1/chat/completions"}},
       ""},
      {SiloRoutingMode::Omlx,
       std::string("q"),
       IP{{IP::Gateway{"gk", 4000}}},
       {{"GOOSE_MODEL", "q"},
        {"GOOSE_PROVIDER", "openai"},
        {"OPENAI_HOST", "http://127.0.0.1:4000"},
        {"OPENAI_BASE_PATH", "v1/chat/completions"},
        {"OPENAI_API_KEY", "gk"}},
       ""},
      {SiloRoutingMode::Omlx,
       {},
       IP{{IP::Gateway{"gk", 1023}}},
       {},
       "omlx-routed Goose silo 's' was given gateway LLM port 1023, which is not a usable port — "
       "refusing to launch"},
      {SiloRoutingMode::Omlx,
       {},
       IP{{IP::Gateway{" ", 4000}}},
       {},
       "omlx-routed Goose silo 's' has no gateway key — refusing to launch"},
      {SiloRoutingMode::Omlx,
       {},
       IP{{IP::CloudEgress{"k", "m", 5000}}},
       {},
       "omlx-routed Goose silo 's' was given a cloud inference path instead of the local model or "
       "the agent gateway — refusing rather than launching it on a mismatched inference route"},
      {SiloRoutingMode::Unknown,
       {},
       IP{{IP::Local{}}},
       {},
       "Goose silo 's' has no recognised inference route — refusing to launch an agent with "
       "nowhere to send a prompt. Routing is recorded at creation from the preflight's preferred "
       "route."},
  };
  for (const auto& c : cases) {
    auto got = orch::goose_inference_env("s", c.route, c.model, c.path);
    // Attaches the expected error to a failure message, so a broken refusal row can be identified;
    // success rows carry an empty trace.
    SCOPED_TRACE(c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.env);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

TEST(MoimFile, OnlyARegularFileOfBoundedSize) {
  taluvo::testing::TempDir tmp("orch-moim");
  EXPECT_FALSE(orch::moim_message_file(tmp.path()));
  // 65536 bytes, or 64 KiB, is the largest size accepted; one byte more makes the function return
  // nothing.
  put(tmp.path() / "top-of-mind.md", std::string(65536, 'x'));
  EXPECT_EQ(orch::moim_message_file(tmp.path()), tmp.path() / "top-of-mind.md");
  put(tmp.path() / "top-of-mind.md", std::string(65537, 'x'));
  EXPECT_FALSE(orch::moim_message_file(tmp.path()));
  // The oversized file has to go first, because creating a symlink fails when the name is taken.
  fs::remove(tmp.path() / "top-of-mind.md");
  put(tmp.path() / "real.md", "x");
  // The target is a small regular file, so the link itself is the one reason left for the refusal.
  fs::create_symlink(tmp.path() / "real.md", tmp.path() / "top-of-mind.md");
  EXPECT_FALSE(orch::moim_message_file(tmp.path()));
}

}  // namespace
