#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "taluvo/base/thread_channel.hpp"
#include "taluvo/core/creation/fault_points.hpp"
#include "taluvo/core/creation/records.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/orchestrator/actor.hpp"
#include "taluvo/orchestrator/silo_scan.hpp"
#include "taluvo/platform/secret_store.hpp"
#include "taluvo/process_manager/runtime_binaries.hpp"
#include "taluvo/silo_lifecycle/create.hpp"
#include "taluvo/silo_lifecycle/management_ops.hpp"
#include "taluvo/silo_lifecycle/settings_access.hpp"
#include "taluvo/testing/fake_model_servers.hpp"
#include "taluvo/testing/fake_supervisor.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sl = taluvo::silo_lifecycle;
namespace orch = taluvo::orchestrator;
namespace core = taluvo::core;
namespace base = taluvo::base;
namespace mcp = taluvo::mcp_server;
namespace ap = taluvo::app_proxy;
using core::SiloId;
using taluvo::testing::run;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Records every proxy start and stop.
class FakeProxies final : public ap::ProxyRegistry, public ap::EgressProxyRegistry {
 public:
  std::optional<std::uint16_t> get_port(const std::string& silo) override {
    std::lock_guard lock(mutex);
    auto it = running.find(silo);
    if (it == running.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::uint16_t, core::AppError> start_silo_rt(const ap::SiloProxySpec& spec,
                                                             std::uint16_t) override {
    std::lock_guard lock(mutex);
    events.push_back("proxy start " + spec.silo_name + " " + spec.gateway_token);
    running[spec.silo_name] = 4100;
    return 4100;
  }
  void stop_silo(const std::string& silo) override {
    std::lock_guard lock(mutex);
    events.push_back("proxy stop " + silo);
    running.erase(silo);
  }
  std::expected<ap::EgressProxyStart, core::AppError> start_proxy(
      const std::string& silo, const std::string&, std::shared_ptr<ap::CloudTokenProvider>,
      ap::SessionRevokedCallback) override {
    std::lock_guard lock(mutex);
    events.push_back("egress start " + silo);
    return ap::EgressProxyStart{egress_port, "k"};
  }
  void stop_proxy(const std::string& silo) override {
    std::lock_guard lock(mutex);
    events.push_back("egress stop " + silo);
  }
  bool saw(const std::string& e) {
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::map<std::string, std::uint16_t> running;
  std::uint16_t egress_port = 1;
};

class FakeFinance final : public ap::FinanceService {
 public:
  base::Awaitable<void> shutdown() override {
    stopped = true;
    co_return;
  }
  std::atomic<bool> stopped = false;
};

// Writes what the process manager's scaffolding would for an OpenClaw silo.
class FakeScaffolding final : public sl::SiloScaffolding {
 public:
  std::expected<void, std::string> prepare_creation(
      const fs::path& ws_stage, const fs::path&, const fs::path& md_stage,
      const core::silo_creation::CreationIntent& intent,
      const std::optional<std::string>&) override {
    ++staged;
    fs::create_directories(ws_stage / ".home" / ".openclaw");
    write(md_stage / "engine-type", intent.context.engine);
    write(md_stage / "agent-runtime", intent.context.runtime);
    write(md_stage / "routing-mode", "ollama");
    return {};
  }
  std::expected<void, std::string> create_silo_with_grants(const fs::path& ws, const fs::path& data,
                                                           const DirectRequest& r) override {
    ++direct;
    fs::create_directories(ws / "silos" / r.name / ".home" / ".openclaw");
    write(data / "silo_metadata" / r.name / "agent-runtime", r.runtime.value_or("openclaw"));
    write(data / "silo_metadata" / r.name / "engine-type", "host");
    return {};
  }
  int staged = 0;
  int direct = 0;
};

class Lifecycle : public ::testing::Test {
 protected:
  taluvo::testing::TempDir tmp{"silo-life-"};
  taluvo::testing::StartedRuntime rt{2};
  std::shared_ptr<orch::testing::FakeSupervisor> sup =
      std::make_shared<orch::testing::FakeSupervisor>();
  std::shared_ptr<taluvo::platform::MemorySecretStore> secrets =
      std::make_shared<taluvo::platform::MemorySecretStore>();
  std::shared_ptr<core::SystemProviderKeys> keys =
      std::make_shared<core::SystemProviderKeys>(secrets);
  std::shared_ptr<FakeProxies> proxies = std::make_shared<FakeProxies>();
  std::shared_ptr<sl::OrchestratorSlot> slot = std::make_shared<sl::OrchestratorSlot>();
  std::optional<orch::OrchestratorHandle> handle;
  std::optional<base::ThreadReceiver<core::TelemetryEvent>> telemetry;
  taluvo::observability::otlp_receiver::SiloTokenRegistry otlp;
  std::unique_ptr<sl::ManagementSiloLifecycleOpsImpl> ops;
  std::shared_ptr<FakeScaffolding> scaffolding = std::make_shared<FakeScaffolding>();

  fs::path W() const { return tmp.path(); }
  fs::path D() const { return tmp / ".taluvo"; }

  void SetUp() override {
    core::set_keychain_secret_store(secrets);
    mcp::key_registry().fail_revocations_for_testing(std::nullopt);
    sup->discovered = std::vector<orch::SupervisedInstance>{};
    auto [tx, rx] = base::make_thread_channel<core::TelemetryEvent>(64);
    telemetry.emplace(std::move(rx));
    ops = std::make_unique<sl::ManagementSiloLifecycleOpsImpl>(std::move(
        sl::ManagementSiloLifecycleOpsImpl(context(core::TelemetryWriter(std::move(tx))), slot)
            .with_provider_keys(keys)));
  }
  void TearDown() override {
    if (handle) (void)run(rt, handle->shutdown());
    core::set_keychain_secret_store(nullptr);
  }

  sl::LifecycleContext context(std::optional<core::TelemetryWriter> tx = std::nullopt) {
    sl::LifecycleContext ctx;
    ctx.workspace_dir = W();
    ctx.data_dir = D();
    ctx.proxy_registry = proxies;
    ctx.egress_proxy_registry = proxies;
    ctx.telemetry_tx = std::move(tx);
    ctx.otlp_registry = otlp;
    ctx.scaffolding = scaffolding;
    return ctx;
  }

  // The supervisor reports the agents of these silos alive, so a reconcile marks them Running.
  void alive(std::initializer_list<std::string> silos) {
    std::lock_guard lock(sup->mutex);
    std::vector<orch::SupervisedInstance> list;
    std::uint16_t port = 4200;
    for (const auto& s : silos)
      list.push_back({s, true, std::pair<std::string, std::uint16_t>{"127.0.0.1", port++}, 4242});
    sup->discovered = list;
  }
  void start_orchestrator() {
    orch::OrchestratorState state;
    state.workspace_dir = W();
    state.data_dir = D();
    state.supervisor = sup;
    handle = orch::spawn_orchestrator(rt, std::move(state));
    std::lock_guard lock(slot->mutex);
    slot->handle = handle;
  }

  // An OpenClaw silo as creation leaves it, with its host gateway token.
  void openclaw_silo(const std::string& name) {
    fs::create_directories(W() / "silos" / name / ".home" / ".openclaw");
    write(D() / "silo_metadata" / name / "agent-runtime", "openclaw");
    write(D() / "silo_metadata" / name / "engine-type", "host");
    write(D() / "tokens" / (name + ".token"), "gw-" + name + "\n");
  }

  std::vector<core::LifecycleEvent> lifecycle_events() {
    std::vector<core::LifecycleEvent> out;
    while (auto e = telemetry->try_recv())
      if (auto* l = std::get_if<core::LifecycleEvent>(&*e)) out.push_back(*l);
    return out;
  }
  std::optional<std::string> provider_key(const std::string& silo) {
    auto got = keys->get(silo, core::SupportedProvider::Anthropic);
    return got ? *got : std::nullopt;
  }
  std::optional<orch::SiloRuntime> status(const std::string& name) {
    auto got = run(rt, handle->get_status(name));
    return got ? *got : std::nullopt;
  }
};

TEST_F(Lifecycle, SiloLivesThroughStartStopTrashRestoreRenameAndStartsAgain) {
  openclaw_silo("Alpha");
  start_orchestrator();
  ASSERT_TRUE(keys->store("Alpha", core::SupportedProvider::Anthropic, "sk-ant-1"));
  alive({"Alpha"});

  // A typed name in another case reaches the stored silo.
  auto started = run(rt, [&] { return ops->start_silo(SiloId("alpha")); });
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(status("Alpha")->status.is<orch::SiloStatus::Running>());
  EXPECT_TRUE(mcp::key_registry().silo_key("Alpha"));
  EXPECT_TRUE(proxies->saw("proxy start Alpha gw-Alpha"));

  auto finance = std::make_shared<FakeFinance>();
  ap::registry().insert("Alpha", finance);
  auto stopped = run(rt, [&] { return ops->stop_silo(SiloId("Alpha")); });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(mcp::key_registry().silo_key("Alpha"));
  EXPECT_TRUE(finance->stopped);
  EXPECT_TRUE(proxies->saw("proxy stop Alpha"));
  EXPECT_TRUE(proxies->saw("egress stop Alpha"));

  auto entry = run(rt, [&] { return ops->delete_silo_to_trash(SiloId("Alpha"), {}); });
  ASSERT_TRUE(entry) << entry.error();
  ASSERT_FALSE(entry->empty());
  EXPECT_FALSE(fs::exists(W() / "silos" / "Alpha"));
  EXPECT_FALSE(fs::exists(D() / "tokens" / "Alpha.token"));
  EXPECT_FALSE(provider_key("Alpha"));
  EXPECT_EQ(provider_key(".trash." + *entry), "sk-ant-1");
  EXPECT_FALSE(status("Alpha"));

  auto restored = run(rt, [&] { return ops->restore_silo_from_trash(*entry, "Beta"); });
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->name, "Beta");
  EXPECT_TRUE(fs::is_directory(W() / "silos" / "Beta"));
  EXPECT_EQ(provider_key("Beta"), "sk-ant-1");

  auto renamed = run(rt, [&] { return ops->rename_silo("Beta", "Gamma"); });
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  EXPECT_EQ(provider_key("Gamma"), "sk-ant-1");
  EXPECT_FALSE(provider_key("Beta"));

  write(D() / "tokens" / "Gamma.token", "gw-Gamma");
  alive({"Gamma"});
  auto again = run(rt, [&] { return ops->start_silo(SiloId("Gamma")); });
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(status("Gamma")->status.is<orch::SiloStatus::Running>());
}

TEST_F(Lifecycle, OperationsObjectWithoutKeyStoreRefusesRenameAndKeepsKeys) {
  openclaw_silo("solo");
  ASSERT_TRUE(keys->store("solo", core::SupportedProvider::Anthropic, "sk-ant-2"));
  sl::SiloLifecycleOpsImpl plain(context());
  auto renamed = run(rt, [&] { return plain.rename_silo("solo", "other"); });
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().to_string(),
            "silo rename unavailable: silo lifecycle rename unavailable");
  EXPECT_TRUE(fs::is_directory(W() / "silos" / "solo"));

  auto deleted = run(rt, [&] { return plain.delete_silo(SiloId("solo")); });
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(W() / "silos" / "solo"));
  EXPECT_EQ(provider_key("solo"), "sk-ant-2");
  auto caps = run(rt, [&] { return ops->get_silo_capabilities(SiloId("solo")); });
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error(), "get_silo_capabilities unavailable");
}

TEST_F(Lifecycle, FailedStartRevokesTheKeyItIssuedAndReportsTheStderrTail) {
  openclaw_silo("beta");
  start_orchestrator();
  std::string log;
  for (int i = 1; i <= 25; ++i) log += "line " + std::to_string(i) + "\r\n";
  write(D() / "logs" / "beta" / "stderr.log", log);
  sup->start_error = orch::OrchestratorError::start_failed("agent exited");

  auto failed = run(rt, [&] { return ops->start_silo(SiloId("beta")); });
  ASSERT_FALSE(failed);
  EXPECT_FALSE(mcp::key_registry().silo_key("beta"));
  EXPECT_TRUE(proxies->saw("egress stop beta"));
  auto events = lifecycle_events();
  ASSERT_FALSE(events.empty());
  const auto& e = events.back();
  EXPECT_EQ(e.event_type, "silo_start_failed");
  EXPECT_EQ(e.engine_type, "host");
  auto detail = nlohmann::ordered_json::parse(*e.detail_json);
  EXPECT_EQ(detail["reason"], failed.error());
  std::string tail;
  for (int i = 6; i <= 25; ++i) tail += (i > 6 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(detail["stderr_tail"], tail);

  // A key that was live before the start stays live when the start fails.
  auto live = mcp::key_registry().issue_silo_key("beta", "local");
  ASSERT_TRUE(live);
  (void)run(rt, [&] { return ops->start_silo(SiloId("beta")); });
  EXPECT_EQ(mcp::key_registry().silo_key("beta"), *live);
  mcp::key_registry().revoke_silo_key("beta");
}

TEST_F(Lifecycle, WithoutOrchestratorStartFailsAndStopStillCleansUp) {
  openclaw_silo("gamma");
  auto started = run(rt, [&] { return ops->start_silo(SiloId("gamma")); });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Orchestrator not available");
  auto events = lifecycle_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "silo_start_failed");

  ASSERT_TRUE(mcp::key_registry().issue_silo_key("gamma", "local"));
  auto stopped = run(rt, [&] { return ops->stop_silo(SiloId("gamma")); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Orchestrator not available");
  EXPECT_FALSE(mcp::key_registry().silo_key("gamma"));
  EXPECT_TRUE(proxies->saw("proxy stop gamma"));
}

TEST_F(Lifecycle, ReservedSiloRefusesSecondOperationAtOnce) {
  openclaw_silo("busy");
  start_orchestrator();
  auto ctx = context();
  auto held = sl::reservation(ctx, "busy");
  ASSERT_TRUE(held) << held.error();
  for (auto op : {0, 1, 2}) {
    auto r = run(rt, [&]() -> base::Awaitable<core::silo_controller::Result<void>> {
      if (op == 0) co_return co_await ops->start_silo(SiloId("busy"));
      if (op == 1) co_return co_await ops->stop_silo(SiloId("busy"));
      co_return co_await ops->delete_silo(SiloId("busy"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "conflict: lifecycle_busy") << op;
  }
  EXPECT_TRUE(fs::is_directory(W() / "silos" / "busy"));
}

TEST_F(Lifecycle, DeletionKeepsASiloWhoseAgentCouldNotBeStopped) {
  openclaw_silo("stuck");
  start_orchestrator();
  sup->stop_errors.emplace("stuck", orch::OrchestratorError::runtime("kill failed"));
  ASSERT_TRUE(mcp::key_registry().issue_silo_key("stuck", "local"));
  auto deleted = run(rt, [&] { return ops->delete_silo(SiloId("stuck")); });
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(),
            "failed to move silo to trash: the silo's agent could not be stopped: kill failed");
  EXPECT_TRUE(fs::is_directory(W() / "silos" / "stuck"));
  EXPECT_TRUE(fs::exists(D() / "tokens" / "stuck.token"));
  // The agent still runs, so it keeps what it runs with: its MCP key is still accepted.
  EXPECT_TRUE(mcp::key_registry().silo_key("stuck"));

  // A silo whose agent is simply not running is deleted.
  sup->stop_errors.clear();
  sup->stop_errors.emplace("stuck",
                           orch::OrchestratorError::runtime("no active process found for stuck"));
  auto again = run(rt, [&] { return ops->delete_silo(SiloId("stuck")); });
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(fs::exists(W() / "silos" / "stuck"));
}

TEST_F(Lifecycle, DeletionRefusesProtectedAndUnrevocableSilos) {
  openclaw_silo("kept");
  for (const char* name : {"system", "SYSTEM", "SyStEm"}) {
    auto r = run(rt, [&] { return ops->delete_silo(SiloId(name)); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Cannot delete protected silo '") + name + "'");
  }
  mcp::key_registry().fail_revocations_for_testing("store is read-only");
  auto r = run(rt, [&] { return ops->delete_silo(SiloId("kept")); });
  mcp::key_registry().fail_revocations_for_testing(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the MCP key for 'kept' is still accepted: store is read-only");
  EXPECT_TRUE(fs::is_directory(W() / "silos" / "kept"));
}

TEST_F(Lifecycle, RestoreRefusesTakenNamesAndRepeatsAFinishedRestore) {
  openclaw_silo("one");
  auto entry = run(rt, [&] { return ops->delete_silo_to_trash(SiloId("one"), {}); });
  ASSERT_TRUE(entry && !entry->empty());
  openclaw_silo("taken");
  for (const char* name : {"taken", "TAKEN"}) {
    auto r = run(rt, [&] { return ops->restore_silo_from_trash(*entry, name); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("name_taken: ") + name);
  }
  auto bad = run(rt, [&] { return ops->restore_silo_from_trash("a/b", std::nullopt); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid trash entry id \"a/b\"");

  auto first = run(rt, [&] { return ops->restore_silo_from_trash(*entry, std::nullopt); });
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->name, "one");
  EXPECT_TRUE(fs::is_directory(W() / "silos" / "one"));
  // A finished restore releases its entry.
  auto other = run(rt, [&] { return ops->restore_silo_from_trash(*entry, "elsewhere"); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "not found: " + *entry);
}

// The orchestrator's scan (at its boot, racing a restore the UI sent early) bootstraps the
// metadata of every silo folder it finds. This runs it after each half the restore moves.
struct ScanBetweenMoves {
  static inline fs::path workspace, data;
  static void hook(std::string_view point) {
    if (point == "trash.restore.half_moved")
      (void)orch::scan_silo_directories_with_migrate(workspace, data, false);
  }
};

std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      out[fs::relative(e.path(), dir).string()] = {std::istreambuf_iterator<char>(in), {}};
    }
  return out;
}

TEST_F(Lifecycle, RestoreRacingAScanKeepsTheTrashedMetadata) {
  ScanBetweenMoves::workspace = W();
  ScanBetweenMoves::data = D();
  for (std::optional<std::string> target : {std::optional<std::string>{}, {"Renamed"}}) {
    SCOPED_TRACE(target.value_or("original name"));
    openclaw_silo("Racer");
    write(W() / "silos" / "Racer" / ".home" / ".openclaw" / "openclaw.json",
          R"({"gateway":{"port":18789}})");
    write(D() / "silo_metadata" / "Racer" / "routing-mode", "ollama");
    write(D() / "silo_metadata" / "Racer" / "trusted-port", "18790");
    write(D() / "silo_metadata" / "Racer" / "notes" / "kept.txt", "only the trash has this");
    const auto before = files_under(D() / "silo_metadata" / "Racer");
    auto entry = run(rt, [&] { return ops->delete_silo_to_trash(SiloId("Racer"), {}); });
    ASSERT_TRUE(entry && !entry->empty());

    core::silo_creation::set_fault_hook(&ScanBetweenMoves::hook);
    auto restored = run(rt, [&] { return ops->restore_silo_from_trash(*entry, target); });
    core::silo_creation::set_fault_hook(nullptr);
    ASSERT_TRUE(restored) << restored.error().to_string();
    const std::string name = target.value_or("Racer");
    EXPECT_EQ(restored->name, name);
    auto after = files_under(D() / "silo_metadata" / name);
    for (const auto& [file, text] : before) EXPECT_EQ(after[file], text) << file;
    // Nothing of the silo is left in its entry.
    auto again = run(rt, [&] { return ops->restore_silo_from_trash(*entry, std::nullopt); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "not found: " + *entry);
    fs::remove_all(W() / "silos" / name);
    fs::remove_all(D() / "silo_metadata" / name);
  }
}

// The management route passes the request with an empty context: the runtime it names is the
// silo's, not a bare folder.
TEST_F(Lifecycle, AnIntentWithoutContextGetsTheRuntimeItsRequestNames) {
  start_orchestrator();
  namespace sc = core::silo_creation;
  auto routed = [](std::string name, std::optional<std::string> runtime) {
    sc::CreationIntent intent;
    intent.request.name = std::move(name);
    intent.request.engine = "host";
    intent.request.runtime = std::move(runtime);
    intent.request.creation_id = sc::CreationId::generate();
    intent.authority = sc::CreationAuthority::Operator;
    return intent;
  };
  auto receipt = run(rt, [&] { return ops->create_silo_intent(routed("Claw", "openclaw")); });
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->state, sc::CreationState::Ready);
  EXPECT_EQ(scaffolding->staged, 1);
  EXPECT_EQ(base::files::read_file(D() / "silo_metadata/Claw/agent-runtime").value_or(""),
            "openclaw");
  EXPECT_TRUE(status("Claw"));

  auto unknown = run(rt, [&] { return ops->create_silo_intent(routed("Odd", "cobol")); });
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("invalid: unknown runtime")) << unknown.error();
  EXPECT_EQ(scaffolding->staged, 1);
  EXPECT_FALSE(fs::exists(W() / "silos" / "Odd"));
}

TEST_F(Lifecycle, CreatedSilosAreRegisteredAndAReplayCreatesNothing) {
  start_orchestrator();
  namespace sc = core::silo_creation;
  sc::CreationIntent intent;
  intent.request.name = "Fresh";
  intent.request.engine = "host";
  intent.request.runtime = "openclaw";
  intent.request.creation_id = sc::CreationId::generate();
  intent.authority = sc::CreationAuthority::Legacy;
  intent.context = *sc::CreationContext::resolve("host", "openclaw", core::SiloRoutingMode::Ollama);
  auto receipt = run(rt, [&] { return ops->create_silo_intent(intent); });
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->state, sc::CreationState::Ready);
  EXPECT_TRUE(fs::is_directory(W() / "silos" / "Fresh"));
  EXPECT_TRUE(status("Fresh"));
  auto replay = run(rt, [&] { return ops->create_silo_intent(intent); });
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(replay->state, sc::CreationState::Ready);
  EXPECT_EQ(scaffolding->staged, 1);

  auto direct = run(rt, [&] {
    return ops->create_silo(SiloId("Direct"), "host", "openclaw", std::nullopt, std::nullopt,
                            std::nullopt);
  });
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_TRUE(status("Direct"));
  for (auto grants :
       {std::vector<std::string>{"finance", "finance"}, std::vector<std::string>{"mail"}}) {
    auto refused = run(rt, [&] {
      return ops->create_silo_with_grants(SiloId("Other"), "host", "openclaw", std::nullopt,
                                          std::nullopt, std::nullopt, grants);
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid silo capability grants");
  }
  auto clash = run(rt, [&] {
    return ops->create_silo(SiloId("DIRECT"), "host", "openclaw", std::nullopt, std::nullopt,
                            std::nullopt);
  });
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "Silo 'DIRECT' already exists (conflicts with 'Direct')");
  EXPECT_EQ(scaffolding->direct, 1);
  EXPECT_FALSE(fs::exists(W() / "silos" / "Other"));
}

TEST_F(Lifecycle, ConfigurationChangesNeedAStoppedSiloAndFittingValues) {
  openclaw_silo("cfg");
  start_orchestrator();
  auto set = [&](std::optional<std::string_view> profile, std::optional<std::string_view> route,
                 std::optional<std::string_view> model, std::optional<bool> shell) {
    return run(rt,
               [&] { return ops->set_silo_config(SiloId("CFG"), profile, route, model, shell); });
  };
  struct Case {
    std::optional<std::string_view> profile, route, model;
    std::optional<bool> shell;
    std::string error;
  };
  std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt, true,
       "invalid: developer_shell applies to Goose silos only"},
      {"taluvo", std::nullopt, std::nullopt, std::nullopt,
       "invalid: goose profiles apply to Goose silos only; runtime 'openclaw' cannot use them"},
      {std::nullopt, "unknown", std::nullopt, std::nullopt,
       "invalid: invalid routing_mode 'unknown'"},
      {std::nullopt, "omlx", std::nullopt, std::nullopt,
       "invalid: the omlx inference route is available to Goose silos only; runtime 'openclaw' "
       "cannot use it"},
  };
  for (const auto& c : cases) {
    auto r = set(c.profile, c.route, c.model, c.shell);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto ok = set(std::nullopt, std::nullopt, "qwen3:8b", std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  std::ifstream marker(D() / "silo_metadata" / "cfg" / "inference-model");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "qwen3:8b");

  alive({"cfg"});
  ASSERT_TRUE(run(rt, [&] { return ops->start_silo(SiloId("cfg")); }));
  auto running = set(std::nullopt, "ollama", std::nullopt, std::nullopt);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), "conflict: silo 'cfg' must be stopped; status: Running");
}

TEST_F(Lifecycle, GooseStartWritesAnOwnerOnlyOtlpTokenAndKeepsItWhileRunning) {
  // The reserved silo runs goose with the machine's pinned binary.
  fs::create_directories(W() / "silos" / "system");
  write(D() / "silo_metadata" / "system" / "agent-runtime", "goose");
  write(D() / "runtime" / "goose", "#!/bin/sh\n");
  auto settings = std::make_shared<sl::LifecycleSettings>();
  settings->goose_sha256 = *taluvo::process_manager::file_sha256(D() / "runtime" / "goose");
  auto ctx = context();
  ctx.settings = settings;
  start_orchestrator();
  ctx.orchestrator = handle;
  alive({"system"});
  sl::SiloLifecycleOpsImpl plain(ctx);

  auto started = run(rt, [&] { return plain.start_silo(SiloId("System")); });
  ASSERT_TRUE(started) << started.error();
  auto token_file = D() / "tokens" / "system-otlp.token";
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(token_file);
  std::string token(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(token.size(), 36u);
  EXPECT_EQ(otlp.authenticate(token), "system");
  {
    // The system silo's start carries the system key.
    std::lock_guard lock(sup->mutex);
    ASSERT_FALSE(sup->tokens.empty());
    EXPECT_EQ(sup->tokens.back(), mcp::key_registry().system_key());
  }

  // Started again while it runs, the agent keeps the token it was given.
  ASSERT_TRUE(run(rt, [&] { return plain.start_silo(SiloId("system")); }));
  std::ifstream again(token_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), token);
  EXPECT_EQ(otlp.authenticate(token), "system");

  // A wrong binary that cannot be repaired (no release feed) is refused with both reasons.
  ASSERT_TRUE(run(rt, [&] { return plain.stop_silo(SiloId("system")); }));
  EXPECT_FALSE(mcp::key_registry().system_key());
  fs::remove(D() / "runtime" / "goose");
  settings->releases_base_url = "http://127.0.0.1:9";
  auto refused = run(rt, [&] { return plain.start_silo(SiloId("system")); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(
      "the Goose binary does not match the build this release was published against: the "
      "binary is absent, expected " +
      settings->goose_sha256 + ". Refusing to launch it. Goose repair failed: "))
      << refused.error();
}

TEST_F(Lifecycle, CloudSiloFetchesItsModelsThroughItsEgressProxy) {
  openclaw_silo("cloud");
  write(D() / "silo_metadata" / "cloud" / "routing-mode", "taluvo-cloud");
  auto config = W() / "silos" / "cloud" / ".home" / ".openclaw" / "openclaw.json";
  write(config, R"({"models":{"providers":{"taluvo-cloud":{"api":"openai"}}}})");
  // The egress side of the proxy: the model list as the cloud answers it.
  std::atomic<int> status = 200;
  auto listener = taluvo::net::Listener::bind_loopback(rt.executor(), 0);
  ASSERT_TRUE(listener);
  proxies->egress_port = listener->port();
  taluvo::net::Handler models =
      [&](taluvo::net::Request& req) -> base::Awaitable<taluvo::net::Response> {
    if (req.path != "/v1/models") co_return taluvo::net::Response::empty(404);
    if (status != 200) co_return taluvo::net::Response::empty(status);
    co_return taluvo::net::Response::json(
        200, R"({"object":"list","data":[{"id":"anthropic/b","default":true},{"id":"openai/a"}]})");
  };
  base::CancellationToken stop;
  rt.spawn(taluvo::net::serve(std::move(*listener), models, stop));
  start_orchestrator();
  alive({"cloud"});

  auto started = run(rt, [&] { return ops->start_silo(SiloId("cloud")); });
  ASSERT_TRUE(started) << started.error();
  auto doc = nlohmann::ordered_json::parse(std::ifstream(config));
  EXPECT_EQ(doc["models"]["providers"]["taluvo-cloud"]["baseUrl"],
            "http://127.0.0.1:" + std::to_string(proxies->egress_port) + "/v1");
  EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "taluvo-cloud/anthropic/b");
  ASSERT_TRUE(run(rt, [&] { return ops->stop_silo(SiloId("cloud")); }));

  struct Case {
    int status;
    std::string error;
  };
  for (const Case& c : {Case{401, "taluvo cloud session invalid; reauthenticate"},
                        Case{404, "taluvo cloud routing table fetch rejected: 404"},
                        Case{500, "taluvo cloud routing table fetch failed: 500"}}) {
    status = c.status;
    {
      std::lock_guard lock(proxies->mutex);
      proxies->events.clear();
    }
    auto failed = run(rt, [&] { return ops->start_silo(SiloId("cloud")); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_TRUE(proxies->saw("egress stop cloud")) << c.status;
    EXPECT_FALSE(mcp::key_registry().silo_key("cloud"));
  }
  stop.cancel();
}

TEST_F(Lifecycle, SandboxViewComparesStoredAndRunningPostureAndReadsTakeNoLock) {
  namespace ss = core::sandbox_settings;
  fs::create_directories(W() / "silos" / "system");
  write(D() / "silo_metadata" / "system" / "agent-runtime", "goose");
  openclaw_silo("claw");
  start_orchestrator();
  std::atomic<int> evidence = 0;  // 0 not running, 1 ready with the null strategy
  // What a kernel without abstract-socket scoping records for a silo on the open network.
  const std::vector<ss::RuleEnforcement> missing_scope = {
      {"abstract_unix_sockets_refused", false, {}, "abstract UNIX socket scoping (Landlock ABI 6)"},
      {"process_table_private", true, {"pid_namespace", "private_procfs"}, std::nullopt}};
  write(D() / "runtime" / "goose", "#!/bin/sh\n");
  auto settings = std::make_shared<sl::LifecycleSettings>();
  settings->goose_sha256 = *taluvo::process_manager::file_sha256(D() / "runtime" / "goose");
  auto ctx = context();
  ctx.settings = settings;
  ctx.orchestrator = handle;
  ctx.sandbox_process = [&](const fs::path&, const fs::path&, std::string_view) {
    sl::SandboxProcessState s;
    if (evidence == 0) return s.kind = sl::SandboxProcessState::Kind::NotRunning, s;
    s.kind = sl::SandboxProcessState::Kind::Ready;
    s.evidence = *ss::SandboxEvidence::from_strategy(true, "null");
    s.evidence.rules = missing_scope;
    return s;
  };
  sl::SiloLifecycleOpsImpl plain(ctx);

  // A held reservation (a start in progress) does not make the read fail.
  {
    auto held = sl::reservation(ctx, "system");
    ASSERT_TRUE(held) << held.error();
    auto v = run(rt, [&] { return plain.sandbox_settings(SiloId("system")); });
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->activation, ss::SandboxActivation::NextStart);
    EXPECT_TRUE(v->can_save);
    auto busy = run(rt, [&] {
      return plain.save_sandbox_settings(SiloId("system"),
                                         ss::SandboxUpdate{v->revision, ss::Posture::Off});
    });
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "conflict: lifecycle_busy");
  }
  auto v = run(rt, [&] { return plain.sandbox_settings(SiloId("system")); });
  ASSERT_TRUE(v);
  auto stale = run(rt, [&] {
    return plain.save_sandbox_settings(SiloId("system"), ss::SandboxUpdate{"0", ss::Posture::Off});
  });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "conflict: stale_revision");
  auto saved = run(rt, [&] {
    return plain.save_sandbox_settings(SiloId("system"),
                                       ss::SandboxUpdate{v->revision, ss::Posture::Off});
  });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->desired, ss::Posture::Off);

  alive({"system"});
  auto started = run(rt, [&] { return plain.start_silo(SiloId("system")); });
  ASSERT_TRUE(started) << started.error();
  evidence = 1;
  (void)run(rt, [&] { return handle->reconcile(); });
  auto running = run(rt, [&] { return plain.sandbox_settings(SiloId("system")); });
  ASSERT_TRUE(running) << running.error();
  // The reconcile saw the live process, so its state is confirmed.
  EXPECT_TRUE(running->can_save);
  EXPECT_EQ(running->effective, ss::Posture::Off);
  EXPECT_EQ(running->effective_reason, ss::EffectiveReason::DebugOverride);
  EXPECT_EQ(running->activation, ss::SandboxActivation::Active);
  // The view names what the running sandbox holds and what this kernel could not enforce.
  EXPECT_EQ(running->rules, missing_scope);
  EXPECT_NE(taluvo::base::json::write(*running).find(
                R"x({"rule":"abstract_unix_sockets_refused","enforced":false,"mechanisms":[],)x"
                R"x("missing":"abstract UNIX socket scoping (Landlock ABI 6)"})x"),
            std::string::npos);

  auto claw = run(rt, [&] { return plain.sandbox_settings(SiloId("claw")); });
  ASSERT_TRUE(claw) << claw.error();
  EXPECT_FALSE(claw->supported);
  EXPECT_EQ(claw->refusal, "Sandbox settings require a host Goose silo on macOS or Linux.");
  auto refused = run(rt, [&] {
    return plain.save_sandbox_settings(SiloId("claw"),
                                       ss::SandboxUpdate{claw->revision, ss::Posture::Off});
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid: Sandbox settings require a host Goose silo on macOS or Linux");
}

// The two model servers are asked together: here oMLX answers only once Ollama has been asked.
TEST_F(Lifecycle, AgentSettingsViewAsksBothModelServersTogether) {
  fs::create_directories(W() / "silos" / "system");
  write(D() / "silo_metadata" / "system" / "agent-runtime", "goose");
  write(D() / "silo_metadata" / "system" / "routing-mode", "ollama");
  write(D() / "silo_metadata" / "system" / "inference-model", "qwen3:8b");
  start_orchestrator();
  taluvo::fakes::FakeServer ollama(rt);
  taluvo::fakes::script_ollama(ollama, {"qwen3:8b"});
  ollama.start();
  taluvo::fakes::FakeServer omlx(rt);
  omlx.on("GET", "/v1/models", [&ollama](const taluvo::fakes::Seen&) {
    const bool asked = taluvo::testing::eventually([&] { return !ollama.seen().empty(); },
                                                   std::chrono::milliseconds(3000));
    return asked ? taluvo::net::Response::json(200, R"({"data":[{"id":"taluvo"}]})")
                 : taluvo::net::Response::empty(503);
  });
  omlx.start();
  auto settings = std::make_shared<sl::LifecycleSettings>();
  settings->ollama_base_url = ollama.url();
  auto ctx = context();
  ctx.settings = settings;
  ctx.omlx_base_url = omlx.url();
  ctx.orchestrator = handle;
  sl::SiloLifecycleOpsImpl plain(ctx);
  auto v = run(rt, [&] { return plain.agent_settings(SiloId("system")); });
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->model_errors.contains("omlx")) << v->model_errors["omlx"];
  EXPECT_FALSE(v->model_errors.contains("ollama")) << v->model_errors["ollama"];
}

TEST_F(Lifecycle, AgentSettingsViewAnswersWithUnreachableModelServers) {
  fs::create_directories(W() / "silos" / "system");
  write(D() / "silo_metadata" / "system" / "agent-runtime", "goose");
  write(D() / "silo_metadata" / "system" / "routing-mode", "ollama");
  write(D() / "silo_metadata" / "system" / "inference-model", "qwen3:8b");
  openclaw_silo("claw");
  start_orchestrator();
  auto settings = std::make_shared<sl::LifecycleSettings>();
  settings->ollama_base_url = "http://127.0.0.1:9";
  auto ctx = context();
  ctx.settings = settings;
  ctx.omlx_base_url = "http://127.0.0.1:9";
  ctx.orchestrator = handle;
  sl::SiloLifecycleOpsImpl plain(ctx);

  auto v = run(rt, [&] { return plain.agent_settings(SiloId("SYSTEM")); });
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->silo_name, "system");
  EXPECT_EQ(v->activation, "next_start");
  EXPECT_FALSE(v->effective);
  EXPECT_TRUE(v->models.empty());
  EXPECT_TRUE(v->model_errors.contains("omlx"));
  EXPECT_TRUE(v->model_errors.contains("ollama"));
  EXPECT_TRUE(v->can_save);

  core::agent_settings::SettingsUpdate update;
  update.expected_revision = v->revision;
  update.overrides.route = "ollama";
  update.overrides.model_by_route["ollama"] = "qwen3:8b";
  auto saved = run(rt, [&] { return plain.save_agent_settings(SiloId("system"), update); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "invalid: selected model is unavailable; refresh the model list");

  auto claw = run(rt, [&] { return plain.agent_settings(SiloId("claw")); });
  ASSERT_FALSE(claw);
  EXPECT_EQ(claw.error(), "invalid: agent settings require the host Goose runtime");
  auto nobody = run(rt, [&] { return plain.agent_settings(SiloId("nobody")); });
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "not_found: silo_not_found");
}

TEST_F(Lifecycle, FailedStartStepsStopTheEgressProxyAndKeepOnlyALiveKey) {
  // The egress side answers a valid model list, so every start gets past the routing table.
  auto listener = taluvo::net::Listener::bind_loopback(rt.executor(), 0);
  ASSERT_TRUE(listener);
  proxies->egress_port = listener->port();
  taluvo::net::Handler models =
      [](taluvo::net::Request&) -> base::Awaitable<taluvo::net::Response> {
    co_return taluvo::net::Response::json(
        200, R"({"object":"list","data":[{"id":"anthropic/b","default":true}]})");
  };
  base::CancellationToken stop;
  rt.spawn(taluvo::net::serve(std::move(*listener), models, stop));
  write(D() / "runtime" / "goose", "#!/bin/sh\n");
  auto settings = std::make_shared<sl::LifecycleSettings>();
  settings->goose_sha256 = *taluvo::process_manager::file_sha256(D() / "runtime" / "goose");
  start_orchestrator();
  // Its boot pass is over before the silos below are laid out, so it bootstraps none of their
  // markers half-way.
  (void)run(rt, [&] { return handle->reconcile(); });
  auto ctx = context();
  ctx.settings = settings;
  ctx.orchestrator = handle;
  sl::SiloLifecycleOpsImpl plain(ctx);

  struct Case {
    std::string silo;
    bool goose;
    bool live_key;  // the silo's agent already holds a key from an earlier start
    std::function<void()> fault;
    std::string error;  // its beginning
  };
  const Case cases[] = {
      // The reserved silo is the goose one here.
      {"system", true, false, [&] { write(D() / "tokens", "not a folder"); },
       "resolve_goose_otlp_token: failed to create tokens dir: "},
      {"conf", false, false,
       [&] {
         write(W() / "silos/conf/.home/.openclaw/openclaw.json",
               R"({"models":{"providers":{"taluvo-cloud":{}}},"agents":[]})");
       },
       "resolve_openclaw_config: agents not an object"},
      {"fresh", false, false,
       [&] { sup->start_error = orch::OrchestratorError::start_failed("agent exited"); }, ""},
      {"held", false, true,
       [&] { sup->start_error = orch::OrchestratorError::start_failed("agent exited"); }, ""},
  };
  // The reserved silo's key is the system key, which the registry keeps apart from silo keys.
  auto forget_key = [](const std::string& silo) {
    if (silo == "system")
      mcp::key_registry().revoke_system_key();
    else
      mcp::key_registry().revoke_silo_key(silo);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silo);
    if (c.goose) {
      fs::create_directories(W() / "silos" / c.silo);
      write(D() / "silo_metadata" / c.silo / "agent-runtime", "goose");
    } else {
      openclaw_silo(c.silo);
    }
    write(D() / "silo_metadata" / c.silo / "routing-mode", "taluvo-cloud");
    forget_key(c.silo);  // whatever an earlier case or test left
    std::optional<std::string> held;
    if (c.live_key) held = *mcp::key_registry().issue_silo_key(c.silo, "openclaw");
    c.fault();
    {
      std::lock_guard lock(proxies->mutex);
      proxies->events.clear();
    }
    const SiloId silo(c.silo);  // outlives the operation, which holds it by reference
    auto failed = run(rt, [&] { return plain.start_silo(silo); });
    ASSERT_FALSE(failed);
    if (!c.error.empty()) {
      EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
    }
    EXPECT_TRUE(proxies->saw("egress start " + c.silo));
    EXPECT_TRUE(proxies->saw("egress stop " + c.silo));
    EXPECT_EQ(mcp::key_registry().silo_key(c.silo), held);
    sup->start_error.reset();
    if (fs::is_regular_file(D() / "tokens")) fs::remove(D() / "tokens");
    forget_key(c.silo);
  }
  stop.cancel();
}

TEST(LifecycleError, DisplaysItsDocumentedText) {
  struct Case {
    sl::LifecycleError error;
    std::string text;
  };
  std::vector<Case> cases{
      {sl::LifecycleError::setup_incomplete("Notes"),
       "setup_incomplete: Notes's agent is not fully set up. Remove the agent and add it again "
       "with New agent."},
      {sl::LifecycleError::no_runtime("x"),
       "no_runtime: silo 'x' has no configured agent runtime and cannot be started"},
      {sl::LifecycleError::orchestrator_unavailable(), "Orchestrator not available"},
      {sl::LifecycleError::config("plain text"), "plain text"},
      {sl::LifecycleError::orchestrator(orch::OrchestratorError::runtime("boom")), "boom"},
      {sl::LifecycleError::keychain(core::KeychainError::read("locked")),
       "keychain read failed: locked"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(RuntimeSiloId, ResolvesStoredSpellingAndRefusesAmbiguity) {
  taluvo::testing::TempDir tmp{"silo-id-"};
  fs::create_directories(tmp / "silos" / "Work");
  EXPECT_EQ(sl::resolve_runtime_silo_id(tmp.path(), "work").value(), "Work");
  EXPECT_EQ(sl::resolve_runtime_silo_id(tmp.path(), "nothing").value(), "nothing");
  fs::create_directories(tmp / "silos" / "WORK");
  auto ambiguous = sl::resolve_runtime_silo_id(tmp.path(), "work");
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().to_string().starts_with("conflict: ambiguous silo name 'work'"));
}

TEST(StderrTail, KeepsTheLastLinesOfTheLastBytes) {
  taluvo::testing::TempDir tmp{"tail-"};
  EXPECT_FALSE(sl::stderr_tail(tmp / "missing"));
  write(tmp / "a", "one\r\ntwo\n\xff three\n");
  EXPECT_EQ(sl::stderr_tail(tmp / "a"), "one\ntwo\n\xEF\xBF\xBD three");
  write(tmp / "big", std::string(20000, 'x') + "\nlast\n");
  auto tail = sl::stderr_tail(tmp / "big");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 16384u - 1);  // the trailing line feed ends the last line
}

}  // namespace
