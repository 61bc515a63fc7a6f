#pragma once

// The per-silo proxies and finance services as the rest of the application sees them: the app
// proxy in front of each silo's web application, the cloud egress proxy of cloud-routed silos
// and the finance MCP service. Each proxy runs on a thread of its own with a single-threaded
// runtime; the registries start, stop and drain them.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "taluvo/app_proxy/finance_mcp_service.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"
#include "taluvo/core/records/errors.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/observability/writer.hpp"
#include "taluvo/orchestrator/commands.hpp"

namespace taluvo::app_proxy {

// Fires once a proxy's thread has finished serving; a thread that ends without signalling
// (its promise broken) counts as finished too.
using DrainReceiver = std::future<void>;

// Everything needed to drain the proxies a registry let go of at once.
struct ProxyDrainHandles {
  std::vector<base::CancellationToken> cancel_tokens;
  std::vector<DrainReceiver> drain_receivers;
};

// Cancels every token, then waits for all receivers together until `bound` has passed; true
// when every proxy finished in time.
bool cancel_and_wait(ProxyDrainHandles& handles, std::chrono::milliseconds bound);

// ---- app proxies -----------------------------------------------------------------------------

struct SiloProxySpec {
  std::string silo_name;
  std::string gateway_token;
  std::shared_ptr<core::SharedRouteTable> route_table;
  // When present, the proxy asks for a reconcile when the upstream fails.
  std::optional<base::Sender<orchestrator::OrchestratorCommand>> orchestrator;
};

class ProxyRegistry {
 public:
  // Copies share every proxy; `traces`, when given, receives one record per request.
  explicit ProxyRegistry(std::optional<core::TelemetryWriter> traces = std::nullopt);
  ProxyRegistry(const ProxyRegistry&) = default;
  ProxyRegistry& operator=(const ProxyRegistry&) = default;
  virtual ~ProxyRegistry() = default;

  // Starts the silo's proxy on 127.0.0.1 (port 0: any free port; a busy port falls back to
  // one), replacing a running one. Blocking (up to 2 s for the replaced proxy).
  virtual std::expected<std::uint16_t, core::AppError> start_silo_rt(const SiloProxySpec& spec,
                                                                     std::uint16_t port);
  // Stops and forgets the silo's proxy, waiting at most 2 s for it. Blocking.
  virtual void stop_silo(const std::string& silo);
  virtual std::optional<std::uint16_t> get_port(const std::string& silo);
  virtual std::optional<std::string> get_gateway_token(const std::string& silo);

  // Refuses further starts and hands out every proxy for the caller to drain.
  ProxyDrainHandles shutdown_all();
  // Accepts starts again after shutdown_all.
  void clear_shutdown();
  bool is_shutting_down() const;
  // The traces writer the proxies started from now on record to, for every copy (the writer
  // opens after the registry is made; none: no records).
  void set_traces(std::optional<core::TelemetryWriter> traces);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// ---- cloud egress proxies --------------------------------------------------------------------

using CloudTokenProvider = core::CloudTokenProvider;
using CloudTokenError = core::CloudTokenError;

// The cloud session token from the keychain, cached for a minute; reads and deletions of one
// provider run one at a time.
class KeychainTokenProvider final : public CloudTokenProvider {
 public:
  using Read = std::function<std::expected<std::optional<std::string>, core::KeychainError>()>;
  using Clear = std::function<std::expected<void, core::KeychainError>()>;

  static std::shared_ptr<KeychainTokenProvider> create();
  // With other storage and clock (tests).
  KeychainTokenProvider(Read read, Clear clear, std::shared_ptr<base::time::Clock> clock);

  base::Awaitable<std::expected<std::optional<std::string>, CloudTokenError>> get_token() override;
  base::Awaitable<std::expected<void, CloudTokenError>> clear_token() override;

 private:
  struct Cached {
    std::optional<std::string> token;
    base::time::SteadyTime read_at;
  };
  std::optional<std::optional<std::string>> fresh() const;

  Read read_;
  Clear clear_;
  std::shared_ptr<base::time::Clock> clock_;
  mutable std::shared_mutex cache_mutex_;
  std::optional<Cached> cache_;
  std::shared_ptr<base::AsyncRwLock> refresh_;  // taken for writing only: one at a time
};

// Run by an egress proxy when the cloud rejects the session, with the proxy's executor; it
// returns at once and does its work in a task there.
using SessionRevokedCallback = std::function<void(boost::asio::any_io_executor)>;

// Pauses the silo (reason: cloud session revoked) and records "cloud_session_revoked".
SessionRevokedCallback create_session_revoked_callback(
    std::string silo, base::Sender<orchestrator::OrchestratorCommand> orch_tx,
    core::TelemetryWriter telemetry_tx);

struct EgressProxyStart {
  std::uint16_t port = 0;
  std::string key;  // the proxy token the agent presents as its bearer
};

class EgressProxyRegistry {
 public:
  // `extra_ca_file`: certificate authorities the proxies trust besides the system store (a
  // setting for a private cloud endpoint and a test seam).
  explicit EgressProxyRegistry(std::optional<std::filesystem::path> extra_ca_file = std::nullopt);
  EgressProxyRegistry(const EgressProxyRegistry&) = default;
  EgressProxyRegistry& operator=(const EgressProxyRegistry&) = default;
  virtual ~EgressProxyRegistry() = default;

  // Starts the silo's proxy on an ephemeral loopback port with a fresh token, replacing a
  // running one. Blocking.
  virtual std::expected<EgressProxyStart, core::AppError> start_proxy(
      const std::string& silo, const std::string& upstream,
      std::shared_ptr<CloudTokenProvider> tokens, SessionRevokedCallback on_revoked);
  // Stops the silo's proxy, waiting at most 6 s. Blocking.
  virtual void stop_proxy(const std::string& silo);

  ProxyDrainHandles shutdown_all();
  void clear_shutdown();

  // The ledger every proxy of this registry records to; empty until start-up fills it.
  const std::shared_ptr<observability::ObservabilitySink>& observability() const;
  std::uint64_t in_flight_streams() const;
  // Streamed chat completions relayed by any of its proxies since the registry was made.
  std::uint64_t relayed_completions() const;
  std::uint64_t dropped_events() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// ---- finance services ------------------------------------------------------------------------

// The finance services of all silos; one per process (registry()).
class FinanceRegistry {
 public:
  explicit FinanceRegistry(FinanceTimings timings = {});

  // Installs the sink that services started from now on report their calls to.
  std::expected<void, FinanceError> set_audit(std::optional<FinanceAuditSink> sink);
  void reopen();
  // The silo's two endpoints: the running service's while the fingerprint is unchanged and the
  // service alive, else those of a new one that replaces it.
  base::Awaitable<std::expected<std::vector<FinanceEndpoint>, FinanceError>> ensure(
      std::string silo, std::string fingerprint, FinanceConfig config,
      FinanceAuthorisation authorised);
  // Removes the silo's service and shuts it down; nothing when none runs.
  base::Awaitable<void> stop_silo(std::string silo);
  // Closes the registry (ensure fails until reopen) and shuts every service down.
  base::Awaitable<void> shutdown_all();
  // Closes the registry and takes every service out, for the caller to shut down.
  base::Awaitable<std::vector<std::shared_ptr<FinanceService>>> close_and_take_all();

  // Stores a service as it is (tests of the callers).
  void insert(const std::string& silo, std::shared_ptr<FinanceService> service);
  bool contains(const std::string& silo) const;

 private:
  struct Entry {
    std::string fingerprint;
    std::shared_ptr<FinanceService> service;
  };
  FinanceTimings timings_;
  std::shared_ptr<base::AsyncRwLock> order_ = std::make_shared<base::AsyncRwLock>();
  mutable std::mutex mutex_;  // the map itself, held only for single reads and writes
  std::map<std::string, Entry> services_;
  std::mutex audit_mutex_;
  std::optional<FinanceAuditSink> audit_;
  std::atomic<bool> closed_{false};
};

// The process-wide finance registry, created on first use.
FinanceRegistry& registry();

}  // namespace taluvo::app_proxy
