#pragma once

// What the orchestrator actor believes about every silo it knows. Owned by the actor task
// alone; only the route table and the discovery flag are shared with other tasks.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/core/records/types.hpp"
#include "taluvo/orchestrator/errors.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/orchestrator/status.hpp"
#include "taluvo/orchestrator/supervisor_port.hpp"

namespace taluvo::orchestrator {

using Clock = std::chrono::steady_clock;
using RouteMap = std::unordered_map<std::string, core::SiloRoute>;

struct SiloRuntime {
  SiloStatus status;
  std::string silo;
  std::optional<Clock::time_point> since;  // set by an accepted start: the reconcile grace
  bool discovered = false;
  std::optional<core::SiloRoutingMode> routing;
  friend bool operator==(const SiloRuntime&, const SiloRuntime&) = default;
};

// The text a start failure with NoRuntime leaves on the silo.
std::string not_set_up_message(std::string_view silo);

struct OrchestratorState {
  std::filesystem::path workspace_dir;
  std::filesystem::path data_dir;
  std::shared_ptr<SupervisorPort> supervisor;  // null: the host-process engine is unavailable
  std::shared_ptr<core::SharedRouteTable> route_table = std::make_shared<core::SharedRouteTable>();
  std::map<core::SiloId, SiloRuntime> silos;
  std::shared_ptr<std::atomic<bool>> discovery_in_flight =
      std::make_shared<std::atomic<bool>>(false);
  std::optional<core::TelemetryWriter> telemetry_tx;
  // Where the routing-mode reader gets the running agent's settings.
  SettingsLookup settings = no_active_settings();
  // How long a reconcile pass waits for the host discovery.
  std::chrono::milliseconds discovery_timeout{3000};
  // Moves plain-text API keys of a silo folder into the keychain; returns how many.
  std::function<std::size_t(const std::filesystem::path&, std::string_view)> migrate_keys;

  std::optional<SiloRuntime> get_status(const core::SiloId& silo) const;
  void forget_silo(const core::SiloId& silo);
  void emit_lifecycle(std::string_view silo, std::string_view engine_type, std::string_view event);
  void recover_snapshots(const std::vector<SupervisedInstance>& instances);
  void resume_paused_silos();
  void pause_cloud_routed_silos();
  void desired_engine_for_silo(const core::SiloId& silo);
  void effective_engine_for_silo(const core::SiloId& silo);
  void enforce_creation_readiness(RouteMap& routes);
  // Copy-on-write removal of one route; nothing is published when the silo has none.
  void remove_route(std::string_view silo);

  // Status transitions of the commands.
  std::expected<void, OrchestratorError> register_silo(const core::SiloId& silo);
  void start_accepted(const core::SiloId& silo, Clock::time_point now);
  void start_failed(const core::SiloId& silo, const OrchestratorError& error);
  void stop_succeeded(const core::SiloId& silo);
  void pause_silo(const core::SiloId& silo, PauseReason reason);
  void set_silo_status(const core::SiloId& silo, SiloStatus status);

 private:
  void ensure_record(const core::SiloId& silo, std::string_view prefix);
  std::optional<core::SiloRoutingMode> read_routing(const std::filesystem::path& folder) const;
};

}  // namespace taluvo::orchestrator
