#pragma once

// The application's side of a test run over the real orchestrator, process supervisor and
// scaffolding, with the fake goose and OpenClaw programs as agents and a loopback Ollama.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "taluvo/base/process.hpp"
#include "taluvo/core/creation/records.hpp"
#include "taluvo/core/creation/silo_trash.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"
#include "taluvo/mcp_server/caller_keys.hpp"
#include "taluvo/orchestrator/actor.hpp"
#include "taluvo/orchestrator/process_supervisor.hpp"
#include "taluvo/platform/secret_store.hpp"
#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/process_manager/process_identity.hpp"
#include "taluvo/process_manager/runtime_binaries.hpp"
#include "taluvo/process_manager/sandbox.hpp"
#include "taluvo/silo_lifecycle/management_ops.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/fake_model_servers.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::silo_lifecycle::testing {

namespace fs = std::filesystem;
namespace sl = taluvo::silo_lifecycle;
namespace orch = taluvo::orchestrator;
namespace pm = taluvo::process_manager;
namespace core = taluvo::core;
namespace mcp = taluvo::mcp_server;
using core::SiloId;
using taluvo::testing::run;
using namespace std::chrono_literals;

const fs::path kFakes = fs::path(taluvo::testing::source_dir()) / "tests" / "fakes";

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The operations take the silo by reference and run after the call that made them returns, so
// the ids they are given must outlive the call: these live as long as the test program.
inline const SiloId& id(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<SiloId>, std::less<>> ids;
  std::lock_guard lock(mutex);
  auto& slot = ids[std::string(name)];
  if (!slot) slot = std::make_unique<SiloId>(name);
  return *slot;
}

// The application's side of a run: runtime, supervisor, orchestrator and operations over one
// workspace. Its orchestrator's boot reaps what an earlier run left behind.
struct Host {
  Host(const fs::path& work, std::shared_ptr<taluvo::platform::SecretStore> secrets)
      : W(work), D(work / ".taluvo") {
    core::set_keychain_secret_store(secrets);
    ollama.on_json("GET", "/api/tags", 200, R"({"models":[{"name":"llama3:8b"}]})");
    auto pin = *pm::file_sha256(D / "runtime" / "goose");
    auto settings = std::make_shared<sl::LifecycleSettings>();
    settings->ollama_base_url = ollama.start();
    settings->goose_sha256 = pin;
    orch::SupervisorOptions options;
    options.goose_sha256 = pin;
    sup = orch::ProcessSupervisor::create(rt.executor(), D, W, {}, options);
    handle = orch::spawn_orchestrator(rt, sup, W, D, std::nullopt);
    {
      std::lock_guard lock(slot->mutex);
      slot->handle = handle;
    }
    // The boot's own passes end before any operation: a reconcile that scans while a restore
    // moves a silo back in bootstraps the metadata folder the restore is about to move (a race
    // of its own, not what these tests are about).
    (void)run(rt, handle->reconcile(), 60s);
    sl::LifecycleContext ctx;
    ctx.workspace_dir = W;
    ctx.data_dir = D;
    ctx.otlp_registry = otlp;
    ctx.settings = settings;
    ctx.omlx_base_url = "http://127.0.0.1:9";
    keys = std::make_shared<core::SystemProviderKeys>(std::move(secrets));
    ops = std::make_unique<sl::ManagementSiloLifecycleOpsImpl>(std::move(
        sl::ManagementSiloLifecycleOpsImpl(std::move(ctx), slot).with_provider_keys(keys)));
  }
  ~Host() {
    (void)run(rt, handle->shutdown(), 60s);
    core::set_keychain_secret_store(nullptr);
  }

  std::optional<orch::SiloRuntime> status(const std::string& silo) {
    auto got = run(rt, handle->get_status(silo));
    return got ? *got : std::nullopt;
  }
  std::optional<std::string> key(const std::string& silo) {
    auto got = keys->get(silo, core::SupportedProvider::Anthropic);
    return got ? *got : std::nullopt;
  }
  // A goose silo through the creation journal, run unsandboxed (the fake's WebSocket is not the
  // subject here).
  void create_goose(const std::string& silo) {
    namespace sc = core::silo_creation;
    sc::CreationIntent intent;
    intent.request.name = silo;
    intent.request.engine = "host";
    intent.request.runtime = "goose";
    intent.request.creation_id = sc::CreationId::generate();
    intent.authority = sc::CreationAuthority::Legacy;
    intent.context = *sc::CreationContext::resolve("host", "goose", core::SiloRoutingMode::Ollama);
    auto receipt = run(
        rt, [&] { return ops->create_silo_intent(intent); }, 120s);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(receipt->state, sc::CreationState::Ready);
    put(D / "silo_metadata" / silo / "sandbox-posture", "off");
  }

  // An OpenClaw silo through the direct path.
  void create_openclaw(const std::string& silo) {
    auto made = run(
        rt,
        [&] {
          return ops->create_silo(id(silo), "host", "openclaw", core::SiloRoutingMode::Ollama,
                                  std::nullopt, std::nullopt);
        },
        120s);
    ASSERT_TRUE(made) << made.error();
  }

  fs::path W, D;
  taluvo::testing::StartedRuntime rt{4};
  taluvo::fakes::FakeServer ollama{rt};
  std::shared_ptr<orch::ProcessSupervisor> sup;
  std::optional<orch::OrchestratorHandle> handle;
  std::shared_ptr<sl::OrchestratorSlot> slot = std::make_shared<sl::OrchestratorSlot>();
  taluvo::observability::otlp_receiver::SiloTokenRegistry otlp;
  std::shared_ptr<core::SystemProviderKeys> keys;
  std::unique_ptr<sl::ManagementSiloLifecycleOpsImpl> ops;
};

inline std::optional<pm::ProcessRecord> record(const fs::path& data, const std::string& silo) {
  auto conn = pm::open_process_db(data / "processes.db");
  if (!conn) return std::nullopt;
  auto rows = pm::load_process_records(*conn);
  if (!rows) return std::nullopt;
  for (auto& r : *rows)
    if (r.silo_id == silo) return r;
  return std::nullopt;
}

// Lays out the runtime (node, the OpenClaw and goose fakes) in a fresh workspace.
inline void lay_out_runtime(const fs::path& work) {
  auto bin = work / ".taluvo" / "runtime" / "node_modules" / ".bin";
  fs::create_directories(work / "silos");
  fs::create_directories(bin);
  fs::copy_file(fs::canonical("/usr/bin/node"), work / ".taluvo" / "runtime" / "node");
  fs::copy_file(kFakes / "openclaw" / "openclaw", bin / "openclaw");
  fs::copy_file(kFakes / "goose" / "goose", work / ".taluvo" / "runtime" / "goose");
}

}  // namespace taluvo::silo_lifecycle::testing
