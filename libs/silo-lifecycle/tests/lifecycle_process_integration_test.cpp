// Lifecycle operations over the real orchestrator, process supervisor and scaffolding, with the
// fake goose and OpenClaw programs as the agents and a loopback Ollama for the model.

#include "lifecycle_host.hpp"
#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/testing/build_paths.hpp"

namespace {

using namespace taluvo::silo_lifecycle::testing;

// The sandbox grants the temporary folders, so a workspace there would hide a write outside the
// silo: these workspaces live outside them where the machine has such a place.
const fs::path kOutsideTemp = taluvo::testing::outside_granted_temp(taluvo::testing::binary_dir());

class LifecycleProcesses : public ::testing::Test {
 protected:
  taluvo::testing::TempDir tmp{"life-proc-",
                               kOutsideTemp.empty() ? fs::temp_directory_path() : kOutsideTemp};
  std::optional<Host> host;

  fs::path W() const { return tmp / "work"; }
  fs::path D() const { return W() / ".taluvo"; }
  fs::path folder(const std::string& silo) const { return W() / "silos" / silo; }
  fs::path bin() const { return D() / "runtime" / "node_modules" / ".bin"; }

  void SetUp() override {
    ::setenv("TALUVO_PROVE_LIFE_TIMEOUT_OVERRIDE", "20", 1);
    lay_out_runtime(W());
    host.emplace(W(), std::make_shared<taluvo::platform::MemorySecretStore>());
  }
  void TearDown() override {
    host.reset();
    // Whatever a case left running goes with its group.
    if (auto conn = pm::open_process_db(D() / "processes.db"))
      if (auto rows = pm::load_process_records(*conn))
        for (const auto& r : *rows)
          if (pm::is_signalable_pid(r.pid)) ::kill(-static_cast<pid_t>(r.pid), SIGKILL);
    ::unsetenv("TALUVO_PROVE_LIFE_TIMEOUT_OVERRIDE");
  }
  std::optional<pm::ProcessRecord> record(const std::string& silo) {
    return taluvo::silo_lifecycle::testing::record(D(), silo);
  }
  std::optional<orch::SiloRuntime> status(const std::string& silo) { return host->status(silo); }
};

// The app runs the install itself (the agent's sandbox would keep it from the machine's package
// client), with nothing of its own environment but the silo's home and the fixed PATH.
TEST_F(LifecycleProcesses, PluginInstallRunsWithOnlyTheSiloHomeAndPathWhateverItsOutcome) {
  struct Case {
    const char* silo;
    const char* exit_code;
    bool installed;
  };
  for (const Case c : {Case{"claw", "0", true}, Case{"broken", "1", false}}) {
    SCOPED_TRACE(c.silo);
    put(bin() / "openclaw-install-exit", c.exit_code);
    auto made = run(
        host->rt,
        [&] {
          return host->ops->create_silo(id(c.silo), "host", "openclaw",
                                        core::SiloRoutingMode::Ollama, std::nullopt, std::nullopt);
        },
        120s);
    // A failed plug-in install never fails the creation.
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(status(c.silo));

    auto call = nlohmann::json::parse(slurp(folder(c.silo) / ".fake-openclaw-install.json"));
    EXPECT_EQ(call["argv"][0], "plugins");
    EXPECT_EQ(call["argv"][1], "install");
    EXPECT_EQ(call["argv"][2], "@openclaw/diagnostics-otel@" + core::bundled_openclaw_version());
    EXPECT_EQ(call["cwd"], folder(c.silo).string());
    // Beside the home and PATH, a temporary folder of its own, which the installer may close
    // to others as it likes: the machine's /tmp is not it.
    const std::string tmp = call["env"].value("TMPDIR", "");
    EXPECT_TRUE(tmp.starts_with((D() / "tmp" / "plugin-install-").string())) << tmp;
    EXPECT_FALSE(fs::exists(tmp)) << "left behind";
    call["env"].erase("TMPDIR");
    EXPECT_EQ(call["env"], (nlohmann::json{{"HOME", (folder(c.silo) / ".home").string()},
                                           {"PATH", "/usr/bin:/usr/local/bin"}}));
    EXPECT_EQ(fs::exists(folder(c.silo) / ".home/.openclaw/extensions/diagnostics-otel"),
              c.installed);
  }
}

TEST_F(LifecycleProcesses, OpenClawSiloStartsRunsWithItsKeyAndStopsWithout) {
  if (pm::sandbox::landlock_abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  auto made = run(
      host->rt,
      [&] {
        return host->ops->create_silo(id("Claw"), "host", "openclaw", core::SiloRoutingMode::Ollama,
                                      std::nullopt, std::nullopt);
      },
      120s);
  ASSERT_TRUE(made) << made.error();

  auto started = run(
      host->rt, [&] { return host->ops->start_silo(id("claw")); }, 120s);
  ASSERT_TRUE(started) << started.error() << "\n" << slurp(D() / "logs" / "Claw" / "stderr.log");
  EXPECT_TRUE(status("Claw")->status.is<orch::SiloStatus::Running>());
  EXPECT_TRUE(mcp::key_registry().silo_key("Claw"));
  auto rec = record("Claw");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(pm::process_is_live(rec->pid));
  const auto* route = host->handle->route_table()->load()->lookup("Claw");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->port, rec->port);
  struct stat st {};
  ASSERT_EQ(::stat((folder("Claw") / ".home/.openclaw/openclaw.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // the gateway's document carries its keys

  auto stopped = run(
      host->rt, [&] { return host->ops->stop_silo(id("Claw")); }, 60s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(mcp::key_registry().silo_key("Claw"));
  EXPECT_FALSE(record("Claw"));
  EXPECT_TRUE(taluvo::testing::eventually([&] { return !pm::process_is_live(rec->pid); }));
}

TEST_F(LifecycleProcesses, SettingsViewsReadWhatTheRunningGooseWasLaunchedWith) {
  namespace sc = core::silo_creation;
  namespace ss = core::sandbox_settings;
  sc::CreationIntent intent;
  intent.request.name = "Goose";
  intent.request.engine = "host";
  intent.request.runtime = "goose";
  intent.request.creation_id = sc::CreationId::generate();
  intent.authority = sc::CreationAuthority::Legacy;
  intent.context = *sc::CreationContext::resolve("host", "goose", core::SiloRoutingMode::Ollama);
  auto receipt = run(
      host->rt, [&] { return host->ops->create_silo_intent(intent); }, 120s);
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_EQ(receipt->state, sc::CreationState::Ready);

  // A stored selection, so the launch records what it ran with.
  auto agent_view = run(host->rt, [&] { return host->ops->agent_settings(id("Goose")); });
  ASSERT_TRUE(agent_view) << agent_view.error();
  ASSERT_EQ(agent_view->models["ollama"], std::vector<std::string>{"llama3:8b"});
  core::agent_settings::SettingsUpdate update;
  update.expected_revision = agent_view->revision;
  update.overrides.route = "ollama";
  update.overrides.model_by_route["ollama"] = "llama3:8b";
  auto chosen = run(host->rt, [&] { return host->ops->save_agent_settings(id("Goose"), update); });
  ASSERT_TRUE(chosen) << chosen.error();

  // Saved as unsandboxed, so the running process's evidence can be compared with it.
  auto sandbox = run(host->rt, [&] { return host->ops->sandbox_settings(id("Goose")); });
  ASSERT_TRUE(sandbox) << sandbox.error();
  EXPECT_EQ(sandbox->activation, ss::SandboxActivation::NextStart);
  auto saved = run(host->rt, [&] {
    return host->ops->save_sandbox_settings(id("Goose"),
                                            ss::SandboxUpdate{sandbox->revision, ss::Posture::Off});
  });
  ASSERT_TRUE(saved) << saved.error();

  auto started = run(
      host->rt, [&] { return host->ops->start_silo(id("Goose")); }, 120s);
  ASSERT_TRUE(started) << started.error();
  (void)run(host->rt, host->handle->reconcile());

  auto running = run(host->rt, [&] { return host->ops->sandbox_settings(id("Goose")); });
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->effective, ss::Posture::Off);
  EXPECT_EQ(running->activation, ss::SandboxActivation::Active);
  auto agent = run(host->rt, [&] { return host->ops->agent_settings(id("Goose")); });
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_TRUE(agent->effective);
  EXPECT_EQ(agent->activation, "active");
  struct stat st {};
  ASSERT_EQ(::stat(sl::otlp_token_path(D(), "Goose").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto stopped = run(
      host->rt, [&] { return host->ops->stop_silo(id("Goose")); }, 60s);
  ASSERT_TRUE(stopped) << stopped.error();
  auto after = run(host->rt, [&] { return host->ops->agent_settings(id("Goose")); });
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(after->effective);
  auto idle = run(host->rt, [&] { return host->ops->sandbox_settings(id("Goose")); });
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(idle->activation, ss::SandboxActivation::NextStart);
}

TEST_F(LifecycleProcesses, GooseSiloStartsUnderItsNewNameAfterRenameAndRestore) {
  host->create_goose("Alpha");
  auto starts_and_stops = [&](const std::string& silo) {
    auto started = run(
        host->rt, [&] { return host->ops->start_silo(id(silo)); }, 120s);
    ASSERT_TRUE(started) << silo << ": " << started.error();
    EXPECT_TRUE(status(silo)->status.is<orch::SiloStatus::Running>());
    auto stopped = run(
        host->rt, [&] { return host->ops->stop_silo(id(silo)); }, 60s);
    ASSERT_TRUE(stopped) << silo << ": " << stopped.error();
  };

  auto renamed = run(
      host->rt, [&] { return host->ops->rename_silo("Alpha", "Beta"); }, 60s);
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  starts_and_stops("Beta");

  // A new silo takes the old name while the renamed one sits in the trash: the restore under a
  // third name takes only its own agent along.
  auto entry = run(
      host->rt, [&] { return host->ops->delete_silo_to_trash(id("Beta"), {}); }, 60s);
  ASSERT_TRUE(entry) << entry.error();
  host->create_goose("Beta");
  auto restored = run(
      host->rt, [&] { return host->ops->restore_silo_from_trash(*entry, "Gamma"); }, 60s);
  ASSERT_TRUE(restored) << restored.error().to_string();
  starts_and_stops("Gamma");
  starts_and_stops("Beta");
}

}  // namespace
