/*
 * Covers how a silo's files come into being: staging a new silo, creating one from start to
 * finish, and moving and filling the system silo. The staging tests write into two sibling
 * directories, one for the workspace and one for metadata, while the final path is passed along
 * just to be named in the documents. The system tests start from a legacy folder inside the data
 * directory and end in silos/system. Results are read back from disk, often byte for byte, so
 * formatting is part of what is checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "taluvo/base/process.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/process_manager/scaffold.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace pm = taluvo::process_manager;
namespace sc = taluvo::core::silo_creation;
namespace fs = std::filesystem;
using taluvo::core::SiloRoutingMode;
using taluvo::testing::TempDir;

namespace {

// A file that can't be opened reads as an empty string. Comparing with a non-empty text therefore
// also proves that the file exists; where absence is expected, the tests ask fs::exists instead.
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

sc::CreationIntent intent(std::string runtime, std::optional<SiloRoutingMode> route) {
  sc::CreationIntent i;
  i.request.name = "alpha";
  // Must come before the next line, which moves runtime away. An empty runtime also means an empty
  // engine: a plain folder.
  i.context.engine = runtime.empty() ? "" : "host";
  i.context.runtime = std::move(runtime);
  i.context.routing_mode = route;
  return i;
}

class Scaffold : public ::testing::Test {
 protected:
  TempDir tmp{"pm-scaffold"};
  fs::path ws() const { return tmp.path() / "ws-stage"; }
  fs::path md() const { return tmp.path() / "md-stage"; }
  // Nothing in this fixture creates this directory. It differs from ws() so that a test can tell
  // whether a document names the place where the silo will live or the stage it is written in.
  fs::path final_ws() const { return tmp.path() / "work" / "silos" / "alpha"; }
  std::expected<void, std::string> prepare(const sc::CreationIntent& i,
                                           std::optional<std::string> model = {}) {
    fs::create_directories(ws());
    return pm::prepare_creation(ws(), final_ws(), md(), i, model);
  }
};

TEST_F(Scaffold, OpenClawOnOllamaGetsGatewayDocumentAndMarkers) {
  auto i = intent("openclaw", SiloRoutingMode::Ollama);
  i.request.host_tools = false;
  // An account made of blanks still counts as opting in: the google-workspace marker says true,
  // but no account file is written.
  i.google_workspace = taluvo::core::GoogleWorkspaceOptIn{std::string("  ")};
  i.grants = {"finance"};
  ASSERT_TRUE(prepare(i, "qwen3:8b"));

  EXPECT_EQ(slurp(ws() / "openclaw.json"), "{\n  \"engine\": \"host\"\n}");
  const auto gateway = nlohmann::ordered_json::parse(slurp(ws() / ".home/.openclaw/openclaw.json"));
  // The port is picked at run time, so the expected JSON is built around the marker's text. That
  // text goes in as it is, which means a trailing newline in the marker would break the
  // comparison.
  const std::string port = slurp(md() / "trusted-port");
  EXPECT_EQ(std::to_string(gateway["gateway"]["port"].get<int>()), port);
  EXPECT_EQ(gateway["gateway"].dump(),
            R"({"mode":"local","bind":"loopback","port":)" + port +
                R"(,"http":{"endpoints":{"chatCompletions":{"enabled":true}}}})");
  // The workspace has to be the final path. The stage's own path would be wrong once the silo is
  // in its place.
  EXPECT_EQ(
      gateway["agents"]["defaults"].dump(),
      R"({"workspace":")" + final_ws().string() + R"(","model":{"primary":"ollama/qwen3:8b"}})");
  EXPECT_EQ(
      gateway["models"].dump(),
      R"({"providers":{"ollama":{"baseUrl":"http://localhost:11434","models":[{"id":"qwen3:8b","name":"qwen3:8b"}]}}})");

  EXPECT_EQ(slurp(md() / "engine-type"), "host");
  EXPECT_EQ(slurp(md() / "routing-mode"), "ollama");
  EXPECT_EQ(slurp(md() / "agent-runtime"), "openclaw");
  EXPECT_EQ(slurp(md() / "inference-model"), "qwen3:8b");
  EXPECT_EQ(slurp(md() / "host-tools"), "false");
  EXPECT_EQ(slurp(md() / "google-workspace"), "true");
  EXPECT_FALSE(fs::exists(md() / "google-workspace-account"));  // blank account
  EXPECT_EQ(slurp(md() / "grants"), R"(["finance"])");
  for (const auto& e : fs::directory_iterator(ws()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(Scaffold, RoutesAndRuntimesShapeWhatIsWritten) {
  struct Case {
    const char* runtime;
    std::optional<SiloRoutingMode> route;
    std::optional<std::string> model;
    std::string error;  // empty: success
    const char* routing_marker;
  };
  const Case cases[] = {
      {"openclaw", std::nullopt, std::nullopt, "", "unknown"},
      {"openclaw", SiloRoutingMode::TaluvoCloud, std::nullopt, "", "taluvo-cloud"},
      {"openclaw", SiloRoutingMode::DirectAnthropic, std::nullopt, "", "direct-anthropic"},
      {"openclaw", SiloRoutingMode::Ollama, std::nullopt,
       "cannot create an Ollama-routed silo without a model: no installed Ollama model was "
       "resolved",
       nullptr},
      {"openclaw", SiloRoutingMode::Omlx, std::string("m"),
       "the omlx inference route is available to Goose silos only; runtime 'openclaw' cannot use "
       "it",
       nullptr},
      {"goose", SiloRoutingMode::Omlx, std::string("m"), "", "omlx"},
      {"docker", std::nullopt, std::nullopt, "invalid: unknown runtime", nullptr},
  };
  for (const auto& c : cases) {
    // Both stages are emptied before each case, since the fs::exists checks below would otherwise
    // see files from an earlier one.
    fs::remove_all(ws());
    fs::remove_all(md());
    auto done = prepare(intent(c.runtime, c.route), c.model);
    // A refused case has a null routing_marker, and adding a null pointer to a std::string is
    // undefined, hence the substitute word.
    SCOPED_TRACE(std::string(c.runtime) + " " + (c.routing_marker ? c.routing_marker : "refused"));
    if (!c.error.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(slurp(md() / "routing-mode"), c.routing_marker);
    const bool openclaw = std::string_view(c.runtime) == "openclaw";
    EXPECT_EQ(fs::exists(md() / "trusted-port"), openclaw);
    EXPECT_EQ(fs::exists(ws() / ".home/.openclaw"), openclaw);
    EXPECT_EQ(fs::exists(ws() / ".goose"), !openclaw);
    if (openclaw) {
      const auto gateway =
          nlohmann::ordered_json::parse(slurp(ws() / ".home/.openclaw/openclaw.json"));
      // An empty optional compares unequal to a mode, so the case without a route expects no
      // models section. An Ollama route with a model does get one, as the test above shows, but
      // here the Ollama case is refused for want of a model and never gets this far.
      EXPECT_EQ(gateway.contains("models"), c.route == SiloRoutingMode::TaluvoCloud);
    }
  }
}

TEST_F(Scaffold, FolderOnlyWritesNothing) {
  ASSERT_TRUE(prepare(intent("", std::nullopt)));
  EXPECT_TRUE(fs::is_empty(ws()));
  EXPECT_FALSE(fs::exists(md()));
}

TEST(ScaffoldCreate, GooseAndOpenClawSilosThroughTheJournal) {
  TempDir tmp("pm-create");
  const fs::path work = tmp.path() / "work";
  const fs::path data = work / ".taluvo";
  fs::create_directories(work / "silos");

  // The name is checked before anything is written: after the refusal even the data directory is
  // still absent.
  pm::CreateSiloArgs bad{.name = "SYSTEM"};
  auto reserved = pm::create_silo_with_grants(work, data, bad);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().to_string(), "Silo name 'SYSTEM' is reserved");
  EXPECT_FALSE(fs::exists(data));

  pm::CreateSiloArgs claw{.name = "claw",
                          .engine = "host",
                          .runtime = "openclaw",
                          .routing_mode = SiloRoutingMode::Ollama,
                          .model = "llama3"};
  ASSERT_TRUE(pm::create_silo_with_grants(work, data, claw));
  EXPECT_TRUE(fs::exists(work / "silos/claw/.home/.openclaw/openclaw.json"));
  EXPECT_EQ(slurp(data / "silo_metadata/claw/agent-runtime"), "openclaw");

  pm::CreateSiloArgs goose{.name = "goosey",
                           .engine = "host",
                           .runtime = "goose",
                           .routing_mode = SiloRoutingMode::Ollama,
                           .model = "llama3"};
  auto made = pm::create_silo_with_grants(work, data, goose);
  ASSERT_TRUE(made) << made.error().to_string();
  // Reads the new metadata through the resolver, so the markers must be in a form the core library
  // accepts.
  auto runtime = taluvo::core::resolve_folder_runtime(data, "goosey");
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(std::holds_alternative<taluvo::core::FolderRuntime::Local>(runtime->value));

  auto again = pm::create_silo_with_grants(work, data, claw);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), pm::SandboxError::Kind::InvalidRequest);
}

TEST(ScaffoldPort, EphemeralPortIsFreeToBind) {
  auto port = pm::allocate_ephemeral_port();
  ASSERT_TRUE(port);
  // Port 0 is what a caller binds to when asking the kernel for a free port, so getting 0 back
  // would mean the assigned number was never read.
  EXPECT_GT(*port, 0);
}

// ---- the system silo ----------------------------------------------------------------------

class SystemAgent : public ::testing::Test {
 protected:
  TempDir tmp{"pm-system"};
  fs::path work() const { return tmp.path() / "work"; }
  fs::path data() const { return work() / ".taluvo"; }
  fs::path legacy() const { return data() / "system"; }
  fs::path dest() const { return work() / "silos" / "system"; }
  void legacy_silo() {
    put(legacy() / "openclaw.json", R"({"engine":"host"})");
    put(legacy() / "memory" / "notes.md", "remember");
  }
};

// Takes the place of rename and fails the way it does between two file systems. Source and
// destination share one temp directory here, so a real rename would work and the copying route
// would stay untested.
int cross_device(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(SystemAgent, MovesTheLegacyFolderOnceEvenAcrossFileSystems) {
  legacy_silo();
  put(legacy() / ".lock", "not-a-pid\n");  // stale: removed before the move
  ASSERT_TRUE(pm::migrate_system_agent(work(), data(), &cross_device));
  EXPECT_EQ(slurp(dest() / "memory" / "notes.md"), "remember");
  EXPECT_FALSE(fs::exists(dest() / ".lock"));
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_FALSE(fs::exists(work() / "silos" / ".system-migrating"));
  // This call uses the default move function. With the legacy folder gone it has to succeed
  // without doing anything, so migration can be repeated.
  ASSERT_TRUE(pm::migrate_system_agent(work(), data()));  // nothing left to move
}

TEST_F(SystemAgent, RefusesWhatCouldHurtALiveAgent) {
  legacy_silo();
  // The link itself is refused, whatever it points to. The failing rename sends the migration down
  // the copying route, and the checks below show that the source is left whole and no half-made
  // copy stays behind.
  fs::create_symlink("/etc/hostname", legacy() / "link");
  auto copied = pm::migrate_system_agent(work(), data(), &cross_device);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().to_string(), "Migration aborted: source contains symlink at " +
                                            (legacy() / "link").string() +
                                            ". Resolve or remove symlinks before migrating.");
  EXPECT_TRUE(fs::exists(legacy() / "memory" / "notes.md"));
  EXPECT_FALSE(fs::exists(work() / "silos" / ".system-migrating"));
  fs::remove(legacy() / "link");

  // A live process whose command line names openclaw holds the lock.
  taluvo::base::process::SpawnOptions o;
  o.program = "/bin/sh";
  // With sh -c, the word after the script becomes $0. That puts the openclaw name on the command
  // line of a shell that just sleeps.
  o.args = {"-c", "sleep 30", "openclaw-gateway"};
  o.kill_on_drop = true;
  auto child = taluvo::base::process::spawn(o);
  ASSERT_TRUE(child);
  put(legacy() / ".lock", std::to_string(child->pid()) + "\n");
  auto refused = pm::migrate_system_agent(work(), data());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), pm::SandboxError::Kind::SystemAgent);
  EXPECT_TRUE(fs::exists(legacy() / ".lock"));
  EXPECT_FALSE(fs::exists(dest()));

  // Both places present: the destination wins, the source stays for the user.
  fs::create_directories(dest());
  // The live child still holds the lock, yet this call succeeds. An existing destination must
  // therefore be noticed before the lock is looked at, otherwise the answer would be the same
  // refusal as above.
  EXPECT_TRUE(pm::migrate_system_agent(work(), data()));
  EXPECT_TRUE(fs::exists(legacy()));
}

TEST_F(SystemAgent, ProvisioningFillsTheSiloAndKeepsWhatIsThere) {
  ASSERT_TRUE(pm::provision_system_agent(work(), data()));
  EXPECT_EQ(slurp(dest() / "openclaw.json"), R"({"engine":"host"})");
  EXPECT_TRUE(slurp(dest() / "skills/taluvo-mcp/SKILL.md").starts_with("---\nname: taluvo-mcp\n"));
  EXPECT_NE(slurp(dest() / "skills/taluvo-mcp/call.js").find("http://127.0.0.1:8080/mcp"),
            std::string::npos);
  EXPECT_EQ(slurp(data() / "silo_metadata/system/engine-type"), "host");

  put(dest() / "openclaw.json", R"({"name":"kept"})");
  put(dest() / ".home/.openclaw/openclaw.json", R"({"gateway": {"bind": "lan"}})");
  put(dest() / "skills/taluvo-mcp/SKILL.md", "mine");
  ASSERT_TRUE(pm::provision_system_agent(work(), data()));
  // The missing engine key is added after the user's own and the document is written out again
  // with an indent of two, whereas the file made from nothing above is compact.
  EXPECT_EQ(slurp(dest() / "openclaw.json"), "{\n  \"name\": \"kept\",\n  \"engine\": \"host\"\n}");
  EXPECT_EQ(slurp(dest() / "skills/taluvo-mcp/SKILL.md"), "mine");
  // The lan-bound gateway configuration gives way to the loopback one a start needs; a
  // configuration of the user's own is kept.
  auto gateway = nlohmann::json::parse(slurp(dest() / ".home/.openclaw/openclaw.json"));
  EXPECT_EQ(gateway["gateway"]["bind"], "loopback");
  EXPECT_EQ(gateway["agents"]["defaults"]["workspace"], dest().string());
  EXPECT_GT(gateway["gateway"]["port"].get<int>(), 0);
  put(dest() / ".home/.openclaw/openclaw.json", R"({"gateway": {"port": 4242}})");
  ASSERT_TRUE(pm::provision_system_agent(work(), data()));
  // Without a lan bind the document is left alone down to its spacing. Parsing it and writing it
  // back would change the bytes and fail here.
  EXPECT_EQ(slurp(dest() / ".home/.openclaw/openclaw.json"), R"({"gateway": {"port": 4242}})");

  // An engine that is already set is not overruled, and a document that isn't an object has no
  // place for the key. Both stay byte for byte.
  for (const char* doc : {R"({"engine":"docker"})", "[1,2]"}) {
    put(dest() / "openclaw.json", doc);
    ASSERT_TRUE(pm::provision_system_agent(work(), data()));
    EXPECT_EQ(slurp(dest() / "openclaw.json"), doc);
  }
}

}  // namespace
