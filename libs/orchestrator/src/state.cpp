/*
 * Holds the orchestrator's bookkeeping: a map of silo records and a route table that is replaced
 * as a whole whenever a route is removed. Outcomes of starts, stops, pauses and pushed statuses
 * arrive as method calls, which rewrite the record's status and, where the silo may no longer be
 * reached, drop its route. Readiness from the creation journal can override a status with Failed.
 * Accepted starts and successful stops are also reported as telemetry.
 */
#include "taluvo/orchestrator/state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "taluvo/base/log.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/records/silo_inventory.hpp"

namespace taluvo::orchestrator {

namespace fs = std::filesystem;
namespace log = base::log;
namespace journal = core::silo_creation::journal;

namespace {
constexpr std::string_view TARGET = "orchestrator::orchestrator";

// The aggregate is filled by position, status before name, so a change to the field order of
// SiloRuntime has to be matched here. Both optionals start empty.
SiloRuntime fresh(std::string name, SiloStatus status) {
  return SiloRuntime{std::move(status), std::move(name), std::nullopt, false, std::nullopt};
}
}  // namespace

std::string not_set_up_message(std::string_view silo) {
  return fmt::format(
      "{}'s agent is not fully set up. Remove the agent and add it again with New agent.", silo);
}

// Hands out a copy, so the caller's value does not follow later changes to the record.
std::optional<SiloRuntime> OrchestratorState::get_status(const core::SiloId& silo) const {
  auto it = silos.find(silo);
  if (it == silos.end()) return std::nullopt;
  return it->second;
}

// Copy on write: the loaded table is left as it is for readers who hold it, and a new one without
// the silo is stored. Load and store are separate steps, so two writers at once could lose an
// update.
void OrchestratorState::remove_route(std::string_view silo) {
  auto current = route_table->load();
  if (!current->lookup(silo)) return;
  RouteMap copy = current->routes();
  copy.erase(std::string(silo));
  route_table->store(core::RouteTable(std::move(copy)));
}

void OrchestratorState::forget_silo(const core::SiloId& silo) {
  silos.erase(silo);
  remove_route(silo.as_str());
}

// Telemetry is best effort: without a channel nothing happens, and the result of try_send is
// dropped so that a failed send cannot hold up a start or stop.
void OrchestratorState::emit_lifecycle(std::string_view silo, std::string_view engine_type,
                                       std::string_view event) {
  if (!telemetry_tx) return;
  core::LifecycleEvent ev{std::string(silo), std::string(engine_type), std::string(event),
                          std::nullopt};
  (void)telemetry_tx->try_send(core::TelemetryEvent(std::move(ev)));
}

// Applies discovered instances to the records. An instance without a record is skipped, unless its
// silo is on disk but not ready; then a record is created so that the failure becomes visible. Not
// ready wins over live: such a silo ends as Failed even while its process runs. A ready instance
// that is not live is marked discovered and keeps its status.
void OrchestratorState::recover_snapshots(const std::vector<SupervisedInstance>& instances) {
  const auto on_disk = core::silo_names(workspace_dir);
  for (const auto& inst : instances) {
    auto ready = journal::ensure_ready(workspace_dir, data_dir, inst.silo);
    const core::SiloId id(inst.silo);
    if (!ready && std::binary_search(on_disk.begin(), on_disk.end(), inst.silo) &&
        !silos.contains(id))
      silos.emplace(id, fresh(inst.silo, SiloStatus{SiloStatus::Unknown{}}));
    auto it = silos.find(id);
    if (it == silos.end()) continue;
    it->second.discovered = true;
    if (!ready)
      it->second.status = SiloStatus{SiloStatus::Failed{ready.error()}};
    else if (inst.live)
      it->second.status = SiloStatus{SiloStatus::Running{}};
  }
}

void OrchestratorState::resume_paused_silos() {
  for (auto& [id, rt] : silos) {
    auto* p = std::get_if<SiloStatus::Paused>(&rt.status.value);
    // Pauses for other reasons, such as UserRequested, stay in force.
    if (!p || !std::holds_alternative<PauseReason::CloudSessionRevoked>(p->reason.value)) continue;
    rt.status = SiloStatus{SiloStatus::Running{}};
    log::info(TARGET, "resumed silo '{}' after CloudSessionRevoked pause", rt.silo);
  }
}

std::optional<core::SiloRoutingMode> OrchestratorState::read_routing(const fs::path& folder) const {
  return silo_routing_mode(data_dir, folder, settings);
}

// Counterpart of resume_paused_silos, which lifts the pause set here. Neither the route table nor
// the since time is touched.
void OrchestratorState::pause_cloud_routed_silos() {
  for (auto& [id, rt] : silos) {
    // A routing mode cached in the record decides by itself; the folder is consulted just for
    // records without one.
    if (rt.routing) {
      if (*rt.routing != core::SiloRoutingMode::TaluvoCloud) continue;
    } else {
      auto folder = resolve_silo_path(workspace_dir, rt.silo);
      if (!folder) {
        log::warn(TARGET, "pause_cloud_routed: invalid path for '{}': {}", rt.silo,
                  folder.error().to_string());
        continue;
      }
      // read_routing may return nullopt, which compares unequal to TaluvoCloud, so a silo of
      // undetermined routing is left running.
      if (read_routing(*folder) != core::SiloRoutingMode::TaluvoCloud) continue;
    }
    // An existing pause keeps its own reason, and a failure keeps its message; overwriting either
    // would let resume_paused_silos turn it into Running.
    if (rt.status.is<SiloStatus::Paused>() || rt.status.is<SiloStatus::Failed>()) continue;
    rt.status = SiloStatus{SiloStatus::Paused{PauseReason{PauseReason::CloudSessionRevoked{}}}};
    log::info(TARGET, "paused cloud-routed silo '{}' (CloudSessionRevoked)", rt.silo);
  }
}

// Creates a Stopped record if there is none and leaves an existing one untouched, so it can be
// called repeatedly. An invalid path yields a warning and no record; prefix tells the log which
// caller asked.
void OrchestratorState::ensure_record(const core::SiloId& silo, std::string_view prefix) {
  if (silos.contains(silo)) return;
  auto folder = resolve_silo_path(workspace_dir, silo.as_str());
  if (!folder) {
    log::warn(TARGET, "{}: invalid silo path for '{}': {}", prefix, silo.as_str(),
              folder.error().to_string());
    return;
  }
  if (auto boot = bootstrap_silo_metadata_markers(data_dir, *folder); !boot)
    log::warn(TARGET, "failed to bootstrap silo metadata for '{}': {}", silo.as_str(),
              boot.error().to_string());
  SiloRuntime rt = fresh(std::string(silo.as_str()), SiloStatus{SiloStatus::Stopped{}});
  rt.routing = read_routing(*folder);
  silos.emplace(silo, std::move(rt));
}

void OrchestratorState::desired_engine_for_silo(const core::SiloId& silo) {
  ensure_record(silo, "desired_engine");
}

void OrchestratorState::effective_engine_for_silo(const core::SiloId& silo) {
  ensure_record(silo, "effective_engine");
}

void OrchestratorState::enforce_creation_readiness(RouteMap& routes) {
  for (auto& [id, rt] : silos) {
    if (auto ready = journal::ensure_ready(workspace_dir, data_dir, rt.silo); !ready) {
      rt.status = SiloStatus{SiloStatus::Failed{ready.error()}};
      rt.since.reset();
    }
  }
  // Routes are checked by their own key, not through the records, so a route whose silo has no
  // record is removed as well.
  std::erase_if(routes, [&](const auto& entry) {
    return !journal::ensure_ready(workspace_dir, data_dir, entry.first).has_value();
  });
}

// Unlike ensure_record, this replaces an existing record: status returns to Stopped, since and
// discovered are cleared and the routing is read again. On an invalid path the map is not changed.
std::expected<void, OrchestratorError> OrchestratorState::register_silo(const core::SiloId& silo) {
  auto folder = resolve_silo_path(workspace_dir, silo.as_str());
  if (!folder)
    return std::unexpected(OrchestratorError::runtime(
        fmt::format("invalid silo path: {}", folder.error().to_string())));
  SiloRuntime rt = fresh(std::string(silo.as_str()), SiloStatus{SiloStatus::Stopped{}});
  rt.routing = read_routing(*folder);
  silos.insert_or_assign(silo, std::move(rt));
  return {};
}

void OrchestratorState::start_accepted(const core::SiloId& silo, Clock::time_point now) {
  auto [it, inserted] = silos.try_emplace(
      silo, fresh(std::string(silo.as_str()), SiloStatus{SiloStatus::Starting{}}));
  // try_emplace does not alter an existing record, so the status is set again here; the routing
  // kept in that record survives.
  it->second.status = SiloStatus{SiloStatus::Starting{}};
  it->second.since = now;
  // Cleared until recover_snapshots sees the process among the discovered instances.
  it->second.discovered = false;
  emit_lifecycle(silo.as_str(), "HostProcess", "started");
}

// Turns a start error into a status. NoRuntime becomes Failed with the set-up advice instead of
// the error text; a text naming the sandbox becomes a pause that carries the whole text; the rest
// is Failed with the text. The match is on wording, so rephrasing those errors changes the
// outcome.
void OrchestratorState::start_failed(const core::SiloId& silo, const OrchestratorError& error) {
  const std::string text = error.to_string();
  SiloStatus status;
  if (error.is<OrchestratorError::NoRuntime>())
    status = SiloStatus{SiloStatus::Failed{not_set_up_message(silo.as_str())}};
  else if (text.find("sandbox unavailable") != std::string::npos ||
           text.find("sandbox-exec") != std::string::npos)
    status = SiloStatus{SiloStatus::Paused{PauseReason{PauseReason::SandboxUnavailable{text}}}};
  else
    status = SiloStatus{SiloStatus::Failed{text}};
  auto [it, inserted] =
      silos.try_emplace(silo, fresh(std::string(silo.as_str()), SiloStatus{SiloStatus::Stopped{}}));
  it->second.status = std::move(status);
  it->second.since.reset();
}

void OrchestratorState::stop_succeeded(const core::SiloId& silo) {
  if (auto it = silos.find(silo); it != silos.end()) {
    it->second.status = SiloStatus{SiloStatus::Stopped{}};
    it->second.since.reset();
    it->second.discovered = false;
  }
  // Route removal and the event do not depend on a record being present.
  remove_route(silo.as_str());
  emit_lifecycle(silo.as_str(), "HostProcess", "stopped");
}

// Overrides whatever status the record has, Failed included, and withdraws the route even if there
// is no record.
void OrchestratorState::pause_silo(const core::SiloId& silo, PauseReason reason) {
  if (auto it = silos.find(silo); it != silos.end()) {
    it->second.status = SiloStatus{SiloStatus::Paused{std::move(reason)}};
    it->second.since.reset();
  }
  remove_route(silo.as_str());
}

void OrchestratorState::set_silo_status(const core::SiloId& silo, SiloStatus status) {
  // Decided before status is moved from below; afterwards its alternative could no longer be
  // relied on.
  const bool drops_route = status.is<SiloStatus::Stopped>() || status.is<SiloStatus::Failed>();
  if (auto it = silos.find(silo);
      it != silos.end() && !it->second.status.is<SiloStatus::Paused>()) {
    it->second.status = std::move(status);
    it->second.since.reset();
  }
  if (drops_route) remove_route(silo.as_str());
}

}  // namespace taluvo::orchestrator
