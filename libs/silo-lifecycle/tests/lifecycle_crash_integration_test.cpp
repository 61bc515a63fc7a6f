// An application killed in the middle of a lifecycle operation leaves, after the next launch's
// recovery, a silo that starts, its provider keys in place or parked, and no agent of its own.

#include "lifecycle_host.hpp"

namespace {

using namespace taluvo::silo_lifecycle::testing;

// Passes every call to the file store and stops for good at the first write or removal (as
// asked) of a provider key, saying so in a file first.
class StopAtKeyChange final : public taluvo::platform::SecretStore {
 public:
  StopAtKeyChange(std::shared_ptr<taluvo::platform::SecretStore> inner, std::string op,
                  fs::path flag)
      : inner_(std::move(inner)), op_(std::move(op)), flag_(std::move(flag)) {}
  taluvo::platform::SecretResult<std::optional<std::string>> get(std::string_view s,
                                                                 std::string_view a) override {
    return inner_->get(s, a);
  }
  taluvo::platform::SecretResult<void> set(std::string_view s, std::string_view a,
                                           std::string_view v) override {
    if (op_ == "set" && a.starts_with("provider:")) stop();
    return inner_->set(s, a, v);
  }
  taluvo::platform::SecretResult<void> remove(std::string_view s, std::string_view a) override {
    if (op_ == "remove" && a.starts_with("provider:")) stop();
    return inner_->remove(s, a);
  }
  std::string_view backend() const noexcept override { return inner_->backend(); }

 private:
  void stop() {
    std::ofstream(flag_) << "";
    for (;;) ::pause();
  }
  std::shared_ptr<taluvo::platform::SecretStore> inner_;
  std::string op_;
  fs::path flag_;
};

constexpr const char* kCrashDir = "TALUVO_LIFE_CRASH_DIR";

// The application run that is killed: its operation (and where it stops) comes from the files
// the test below leaves in the folder.
TEST(LifecycleCrashChild, DISABLED_Run) {
  const char* dir = std::getenv(kCrashDir);
  ASSERT_NE(dir, nullptr);
  const fs::path root(dir);
  auto op = slurp(root / "op");
  auto file = std::make_shared<taluvo::platform::FileSecretStore>(root / "secrets.json");
  Host app(root / "work",
           std::make_shared<StopAtKeyChange>(file, slurp(root / "stop-at"), root / "stopped"));
  if (op == "start") {
    (void)run(
        app.rt, [&] { return app.ops->start_silo(id("Alpha")); }, 120s);
  } else if (op == "delete") {
    (void)run(
        app.rt, [&] { return app.ops->delete_silo_to_trash(id("Alpha"), {}); }, 120s);
  } else if (op == "restore") {
    const std::string entry = slurp(root / "entry");
    (void)run(
        app.rt, [&] { return app.ops->restore_silo_from_trash(entry, "Beta"); }, 120s);
  } else if (op == "rename") {
    (void)run(
        app.rt, [&] { return app.ops->rename_silo("Alpha", "Beta"); }, 120s);
  }
  std::ofstream(root / "finished") << "";
}

class LifecycleCrash : public ::testing::Test {
 protected:
  taluvo::testing::TempDir tmp{"life-crash-"};
  // Each case runs in a folder of its own: workspace, secrets and the child's instructions.
  fs::path round_dir;
  fs::path W() const { return round_dir / "work"; }
  fs::path D() const { return W() / ".taluvo"; }
  std::shared_ptr<taluvo::platform::FileSecretStore> secrets;

  void SetUp() override { ::setenv("TALUVO_PROVE_LIFE_TIMEOUT_OVERRIDE", "20", 1); }
  void next_round(const std::string& name) {
    round_dir = tmp / name;
    lay_out_runtime(W());
    secrets = std::make_shared<taluvo::platform::FileSecretStore>(round_dir / "secrets.json");
  }
  void TearDown() override {
    if (round_dir.empty()) return;
    if (auto conn = pm::open_process_db(D() / "processes.db"))
      if (auto rows = pm::load_process_records(*conn))
        for (const auto& r : *rows)
          if (pm::is_signalable_pid(r.pid)) ::kill(-static_cast<pid_t>(r.pid), SIGKILL);
    ::unsetenv("TALUVO_PROVE_LIFE_TIMEOUT_OVERRIDE");
  }

  // Runs the operation in a child application and SIGKILLs it once `ready` holds.
  void kill_during(const std::string& op, const std::string& stop_at,
                   const std::function<bool()>& ready) {
    put(round_dir / "op", op);
    put(round_dir / "stop-at", stop_at);
    namespace bp = taluvo::base::process;
    bp::SpawnOptions o;
    o.program = "/proc/self/exe";
    o.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=LifecycleCrashChild.DISABLED_Run"};
    o.env = {{kCrashDir, round_dir.string()},
             {"TALUVO_PROVE_LIFE_TIMEOUT_OVERRIDE", "20"},
             {"PATH", "/usr/bin:/bin"}};
    o.kill_on_drop = true;
    auto child = bp::spawn(o);
    ASSERT_TRUE(child) << child.error().to_string();
    ASSERT_TRUE(taluvo::testing::eventually(ready, 60s));
    ASSERT_FALSE(fs::exists(round_dir / "finished"));
    ASSERT_TRUE(child->send_signal(SIGKILL));
    (void)child->wait();
  }
  bool stopped() const { return fs::exists(round_dir / "stopped"); }

  // The next launch: trash recovery first, as the application's start-up runs it.
  void recover() {
    core::SystemProviderKeys keys(secrets);
    auto recovered = core::silo_trash::recovery::recover_entries(W(), D(), &keys);
    ASSERT_TRUE(recovered) << recovered.error().to_string();
  }
  // Where the silo lives now: its own folder, or the single entry of the trash (restored here
  // under `restore_as` so it can start).
  std::string live_name(Host& app, std::initializer_list<std::string> names,
                        const std::string& restore_as) {
    for (const auto& n : names)
      if (fs::is_directory(W() / "silos" / n)) return n;
    auto listed = core::silo_trash::ops::list_trash(W(), D());
    EXPECT_TRUE(listed && listed->size() == 1u);
    if (!listed || listed->size() != 1u) return {};
    const std::string entry = listed->front().id;
    auto restored = run(
        app.rt, [&] { return app.ops->restore_silo_from_trash(entry, restore_as); }, 60s);
    EXPECT_TRUE(restored) << restored.error().to_string();
    return restore_as;
  }
  void expect_starts(Host& app, const std::string& silo) {
    auto started = run(
        app.rt, [&] { return app.ops->start_silo(id(silo)); }, 120s);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(app.status(silo)->status.is<orch::SiloStatus::Running>());
    auto stopped = run(
        app.rt, [&] { return app.ops->stop_silo(id(silo)); }, 60s);
    EXPECT_TRUE(stopped) << stopped.error();
  }
};

TEST_F(LifecycleCrash, KilledWhileMovingKeysLeavesASiloThatStartsWithItsKeys) {
  if (pm::sandbox::landlock_abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  struct Case {
    const char* op;
    const char* stop_at;
  };
  for (const Case c :
       {Case{"delete", "set"}, Case{"delete", "remove"}, Case{"restore", "set"},
        Case{"restore", "remove"}, Case{"rename", "set"}, Case{"rename", "remove"}}) {
    SCOPED_TRACE(std::string(c.op) + " stopped at " + c.stop_at);
    next_round(std::string(c.op) + "-" + c.stop_at);
    {
      Host app(W(), secrets);
      app.create_openclaw("Alpha");
      ASSERT_TRUE(app.keys->store("Alpha", core::SupportedProvider::Anthropic, "sk-ant-crash"));
      if (std::string_view(c.op) == "restore") {
        auto entry = run(
            app.rt, [&] { return app.ops->delete_silo_to_trash(id("Alpha"), {}); }, 60s);
        ASSERT_TRUE(entry) << entry.error();
        put(round_dir / "entry", *entry);
      }
    }
    kill_during(c.op, c.stop_at, [&] { return stopped(); });

    recover();
    Host app(W(), secrets);
    auto silo = live_name(app, {"Beta", "Alpha"}, "Gamma");
    ASSERT_FALSE(silo.empty());
    expect_starts(app, silo);
    // The key is where the silo is, or still under its old name: never gone.
    auto key = app.key(silo);
    if (!key) key = app.key("Alpha");
    EXPECT_EQ(key, "sk-ant-crash") << slurp(round_dir / "secrets.json");
  }
}

TEST_F(LifecycleCrash, AgentOfAStartCutShortIsReapedAtTheNextLaunch) {
  // Recorded: the start had saved the process row. Untracked: the row never made it.
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "untracked");
    next_round(recorded ? "recorded" : "untracked");
    {
      Host app(W(), secrets);
      app.create_goose("Alpha");
    }
    // The agent never answers, so the start waits in its proof until it is killed.
    put(W() / "silos" / "Alpha" / ".fake-goose.json",
        R"({"listen": false, "exit_after_ms": 600000})");
    auto record_file = W() / "silos" / "Alpha" / ".fake-goose-record.json";
    kill_during("start", "none",
                [&] { return fs::exists(record_file) && record(D(), "Alpha").has_value(); });
    auto agent = nlohmann::json::parse(slurp(record_file))["pid"].get<pid_t>();
    ASSERT_TRUE(pm::process_is_live(agent));
    if (!recorded) fs::remove(D() / "processes.db");

    fs::remove(W() / "silos" / "Alpha" / ".fake-goose.json");
    Host app(W(), secrets);
    EXPECT_TRUE(taluvo::testing::eventually([&] { return !pm::process_is_live(agent); }));
    expect_starts(app, "Alpha");
  }
}

}  // namespace
