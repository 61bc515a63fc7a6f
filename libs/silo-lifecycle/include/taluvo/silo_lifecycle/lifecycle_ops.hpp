#pragma once

// What every silo lifecycle operation works on (the context), the error they report, the
// caller key a start holds, and the start and stop of a silo.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "taluvo/app_proxy/cloud_routing_table.hpp"
#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/credentials/keychain_error.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/core/settings/mcp_secrets.hpp"
#include "taluvo/core/settings/sandbox_settings.hpp"
#include "taluvo/mcp_server/caller_keys.hpp"
#include "taluvo/observability/otlp_receiver.hpp"
#include "taluvo/orchestrator/errors.hpp"
#include "taluvo/orchestrator/handle.hpp"
#include "taluvo/orchestrator/inference_path.hpp"

namespace taluvo::silo_lifecycle {

namespace fs = std::filesystem;

inline constexpr std::string_view TARGET = "silo_lifecycle::silo_lifecycle";
inline constexpr std::string_view DEFAULT_OMLX_BASE_URL = "http://127.0.0.1:8000";
inline constexpr std::string_view DEFAULT_OLLAMA_BASE_URL = "http://localhost:11434";
inline constexpr std::string_view DEFAULT_CLOUD_UPSTREAM = "https://api.taluvo.com";

// Addresses, pins and bounds with documented defaults; tests point them at fakes and drive the
// clock.
struct LifecycleSettings {
  std::string ollama_base_url = std::string(DEFAULT_OLLAMA_BASE_URL);
  // The cloud API base used when TALUVO_CLOUD_UPSTREAM is not set.
  std::string cloud_upstream = std::string(DEFAULT_CLOUD_UPSTREAM);
  // Empty: the pin of this build.
  std::string goose_sha256;
  // Empty: the release feed and signing key of this build.
  std::string releases_base_url;
  std::string release_key;
  std::chrono::milliseconds llm_port_wait{10000};
  std::chrono::milliseconds session_export_timeout{15000};
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();

  std::string expected_goose_sha256() const;
};

class SiloScaffolding;

// What the running process of a silo shows about its sandbox: the recorded launch evidence of
// the live process the process record names, no live process, or nothing that settles it.
struct SandboxProcessState {
  enum class Kind { Ready, NotRunning, Unsettled };
  Kind kind = Kind::Unsettled;
  core::sandbox_settings::SandboxEvidence evidence;  // Ready
};
using SandboxProcessLookup = std::function<SandboxProcessState(
    const fs::path& data_dir, const fs::path& silo_folder, std::string_view silo)>;

// The orchestrator's reading of the process record: Ready and NotRunning as it says, every
// other outcome (unconfirmed, stale, unreadable) unsettled. Blocking.
SandboxProcessState recorded_sandbox_process(const fs::path& data_dir, const fs::path& silo_folder,
                                             std::string_view silo);
// The process manager's scaffolding (the creation journal's stages and the direct path).
std::shared_ptr<SiloScaffolding> process_scaffolding();

struct LifecycleContext {
  fs::path workspace_dir;
  fs::path data_dir;
  std::optional<orchestrator::OrchestratorHandle> orchestrator;
  std::shared_ptr<app_proxy::ProxyRegistry> proxy_registry;
  std::shared_ptr<app_proxy::EgressProxyRegistry> egress_proxy_registry;
  std::optional<core::TelemetryWriter> telemetry_tx;
  std::optional<observability::otlp_receiver::SiloTokenRegistry> otlp_registry;
  std::string omlx_base_url = std::string(DEFAULT_OMLX_BASE_URL);
  std::shared_ptr<core::mcp_secrets::McpSecretStore> mcp_secrets;
  std::shared_ptr<core::ProviderKeyStore> provider_keys;
  std::shared_ptr<const LifecycleSettings> settings = std::make_shared<LifecycleSettings>();
  // The scaffolding of new silos; creation is unavailable without it.
  std::shared_ptr<SiloScaffolding> scaffolding = process_scaffolding();
  // The sandbox evidence of a silo's process; without it nothing is settled.
  SandboxProcessLookup sandbox_process = recorded_sandbox_process;
};

class LifecycleError {
 public:
  enum class Kind {
    SetupIncomplete,
    NoRuntime,
    OrchestratorUnavailable,
    Sandbox,
    Orchestrator,
    Keychain,
    Proxy,
    App,
    Config,
    Io,
    Runtime
  };

  static LifecycleError setup_incomplete(std::string silo) {
    return {Kind::SetupIncomplete, std::move(silo)};
  }
  static LifecycleError no_runtime(std::string silo) { return {Kind::NoRuntime, std::move(silo)}; }
  static LifecycleError orchestrator_unavailable() { return {Kind::OrchestratorUnavailable, {}}; }
  static LifecycleError sandbox(std::string message) { return {Kind::Sandbox, std::move(message)}; }
  static LifecycleError orchestrator(orchestrator::OrchestratorError e) {
    LifecycleError out{Kind::Orchestrator, {}};
    out.orchestrator_ = std::move(e);
    return out;
  }
  static LifecycleError keychain(const core::KeychainError& e) {
    return {Kind::Keychain, e.to_string()};
  }
  static LifecycleError proxy(std::string text) { return {Kind::Proxy, std::move(text)}; }
  static LifecycleError app(std::string text) { return {Kind::App, std::move(text)}; }
  static LifecycleError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static LifecycleError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static LifecycleError runtime(std::string text) { return {Kind::Runtime, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  const orchestrator::OrchestratorError* orchestrator_error() const noexcept {
    return orchestrator_ ? &*orchestrator_ : nullptr;
  }
  std::string to_string() const;

 private:
  LifecycleError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;  // the silo for SetupIncomplete and NoRuntime, else the message
  std::optional<orchestrator::OrchestratorError> orchestrator_;
};

template <class T>
using LifecycleResult = std::expected<T, LifecycleError>;

// A silo's caller key while a start runs: a key this holder issued is revoked when it is
// dropped, unless the start succeeded and disarmed it.
class MintedSiloToken {
 public:
  MintedSiloToken(std::string silo, std::string key, bool system, bool minted)
      : silo_(std::move(silo)), key_(std::move(key)), system_(system), minted_(minted) {}
  MintedSiloToken(MintedSiloToken&& o) noexcept
      : silo_(std::move(o.silo_)),
        key_(std::move(o.key_)),
        system_(o.system_),
        minted_(std::exchange(o.minted_, false)) {}
  MintedSiloToken& operator=(MintedSiloToken&&) = delete;
  ~MintedSiloToken();

  static std::optional<MintedSiloToken> live(std::string_view silo);
  static LifecycleResult<MintedSiloToken> keep_live_or_issue(const fs::path& data_dir,
                                                             std::string_view silo);

  const std::string& silo() const noexcept { return silo_; }
  const std::string& key() const noexcept { return key_; }
  bool system() const noexcept { return system_; }
  bool minted() const noexcept { return minted_; }
  void keep() noexcept { minted_ = false; }

 private:
  std::string silo_;
  std::string key_;
  bool system_;
  bool minted_;
};

std::expected<void, mcp_server::CallerKeyError> try_revoke_launch_key(std::string_view silo);
LifecycleError revoke_failed(std::string_view silo, const mcp_server::CallerKeyError& error);

// The stored spelling of a silo that exists in another letter case, else the name as given.
// Blocking.
LifecycleResult<std::string> resolve_runtime_silo_id(const fs::path& workspace,
                                                     std::string_view silo);
// The silo's host gateway token for its reverse proxy; none (with a warning) when absent.
base::Awaitable<std::optional<std::string>> proxy_gateway_token(LifecycleContext ctx,
                                                                std::string silo);
base::Awaitable<void> stop_silo_proxy(LifecycleContext ctx, std::string silo);
base::Awaitable<void> stop_silo_egress_proxy(LifecycleContext ctx, std::string silo);

base::Awaitable<LifecycleResult<void>> start_silo(LifecycleContext ctx, std::string silo);
base::Awaitable<LifecycleResult<void>> launch_silo(LifecycleContext ctx, std::string silo);
// Offers "silo_start_failed" with the error and the tail of the silo's stderr log. Blocking.
void emit_silo_start_failed(const LifecycleContext& ctx, std::string_view silo,
                            const LifecycleError& error);
// The last `max_lines` lines of the file's last 16 KiB, or none.
std::optional<std::string> stderr_tail(const fs::path& path, std::size_t max_lines = 20);

base::Awaitable<LifecycleResult<void>> stop_silo(LifecycleContext ctx, std::string silo);

// `<data>/tokens/<silo>-otlp.token`.
fs::path otlp_token_path(const fs::path& data_dir, std::string_view silo);

}  // namespace taluvo::silo_lifecycle
