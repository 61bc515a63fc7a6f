#pragma once

// The process supervisor: the orchestrator's hand on silo host processes. This header holds the
// supervisor value (paths and shared slots) and the services that need nothing of the
// orchestrator: probe budget, start-record checks, discovery of recorded instances with reaping
// of stale rows and orphaned `.lock` files, and the verdict on leftover agent processes.
//
// The orchestrator's command sender type lives above this library, so the supervisor is a
// template over it: `using ProcessSupervisor = BasicProcessSupervisor<OrchestratorSender>;`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/core/records/errors.hpp"
#include "taluvo/core/records/telemetry.hpp"

namespace taluvo::process_manager {

inline constexpr std::string_view kSupervisorLogTarget =
    "orchestrator::orchestrator::process_supervisor";

// Seconds allowed for proving a started agent alive: TALUVO_PROVE_LIFE_TIMEOUT_OVERRIDE when it
// is a positive decimal number (a leading '+' allowed), else 30.
std::uint64_t probe_budget_secs();
// The same rule applied to a given value (none: unset).
std::uint64_t probe_budget_from(std::optional<std::string_view> value);

// Nothing, or "process record verification failed: {}" / "process record missing after save
// for pid {}".
std::optional<std::string> verify_start_record(const std::filesystem::path& db_path,
                                               std::string_view silo_id, std::uint32_t pid);
// Removes the row of a failed start when it still names `pid`; failures are only logged.
void remove_failed_start_record(const std::filesystem::path& db_path, std::string_view silo_id,
                                std::uint32_t pid);

struct DiscoveredInstance {
  std::optional<std::uint64_t> birth_time;
  std::string silo_id;
  std::optional<std::uint32_t> pid;
  std::optional<std::pair<std::string, std::uint16_t>> addr;  // ("127.0.0.1", port)
  bool healthy = false;
};

// Resolves a silo name to its folder (the silo marker rules); an error text when it cannot.
using SiloPathResolver =
    std::function<std::expected<std::filesystem::path, std::string>(std::string_view silo_id)>;

// `<workspace>/silos/<silo>`, refusing an invalid name or a folder that is a symbolic link.
std::expected<std::filesystem::path, std::string> default_silo_path(
    const std::filesystem::path& workspace, std::string_view silo_id);

enum class OrphanVerdict : std::uint8_t { NotOurs = 0, LeaveAlone = 1, Kill = 2 };

inline constexpr std::string_view kAgentProcessNames[] = {"openclaw", "openclaw-gateway", "goose"};

// The pid in a silo's `.lock`, none when the lock is malformed.
std::optional<std::uint32_t> read_lock_pid(const std::filesystem::path& lock);

std::filesystem::path orphan_reap_footprint_root(const std::filesystem::path& workspace);

OrphanVerdict untracked_orphan_verdict(std::string_view process_name,
                                       std::optional<std::uint32_t> parent_pid,
                                       const std::optional<std::filesystem::path>& working_dir,
                                       const std::filesystem::path& footprint_root);
// As above, with re-parenting to a session's subreaper (a desktop's `systemd --user`) counted
// like re-parenting to init.
OrphanVerdict untracked_orphan_verdict(std::string_view process_name,
                                       std::optional<std::uint32_t> parent_pid,
                                       bool parent_is_subreaper,
                                       const std::optional<std::filesystem::path>& working_dir,
                                       const std::filesystem::path& footprint_root);
// One of the agent process names, or its first 15 bytes as the kernel keeps it.
bool is_agent_process_name(std::string_view name) noexcept;

// Paths shared by the supervisor's services.
struct SupervisorPaths {
  std::filesystem::path db_path;
  std::filesystem::path data_dir;
  std::filesystem::path workspace_dir;
};

// Blocking. Reports the recorded instances in query order; deletes malformed and stale rows
// (never those of `recent_silos`, never one that an exit monitor owns) and then orphan locks.
std::expected<std::vector<DiscoveredInstance>, core::AppError> discover_instances(
    const SupervisorPaths& paths, const std::set<std::string, std::less<>>& recent_silos,
    const SiloPathResolver& resolve = {});

// Blocking. Removes `.lock` files of silos without a row whose pid is dead or unreadable.
std::expected<void, core::AppError> reap_orphan_locks(
    const std::filesystem::path& workspace,
    const std::set<std::string, std::less<>>& silos_with_rows,
    const std::set<std::string, std::less<>>& recent_silos);

template <class OrchTx, class ObservabilitySlot = std::shared_ptr<void>>
class BasicProcessSupervisor {
 public:
  BasicProcessSupervisor(std::filesystem::path data_dir, std::filesystem::path workspace_dir,
                         ObservabilitySlot observability)
      : paths_{data_dir / "processes.db", std::move(data_dir), std::move(workspace_dir)},
        orch_tx_(std::make_shared<Slot<OrchTx>>()),
        observability_(std::move(observability)),
        system_token_(std::make_shared<Slot<std::string>>()) {}

  BasicProcessSupervisor with_telemetry_tx(core::TelemetryWriter tx) && {
    telemetry_ = std::move(tx);
    return std::move(*this);
  }
  BasicProcessSupervisor with_telemetry_tx(core::TelemetryWriter tx) const& {
    auto copy = *this;
    copy.telemetry_ = std::move(tx);
    return copy;
  }

  void set_orch_tx(std::optional<OrchTx> tx) const { orch_tx_->set(std::move(tx)); }
  std::optional<OrchTx> get_orch_tx() const { return orch_tx_->get(); }
  void set_system_token(std::optional<std::string> token) const {
    system_token_->set(std::move(token));
  }
  std::optional<std::string> system_token() const { return system_token_->get(); }

  const std::filesystem::path& db_path() const { return paths_.db_path; }
  const std::filesystem::path& data_dir() const { return paths_.data_dir; }
  const std::filesystem::path& workspace_dir() const { return paths_.workspace_dir; }
  const SupervisorPaths& paths() const { return paths_; }
  const ObservabilitySlot& observability() const { return observability_; }
  const std::optional<core::TelemetryWriter>& telemetry_tx() const { return telemetry_; }

  std::uint64_t probe_budget_secs() const { return process_manager::probe_budget_secs(); }

  std::expected<std::vector<DiscoveredInstance>, core::AppError> discover_instances(
      const std::set<std::string, std::less<>>& recent_silos,
      const SiloPathResolver& resolve = {}) const {
    return process_manager::discover_instances(paths_, recent_silos, resolve);
  }
  std::expected<void, core::AppError> reap_orphan_locks(
      const std::set<std::string, std::less<>>& silos_with_rows,
      const std::set<std::string, std::less<>>& recent_silos) const {
    return process_manager::reap_orphan_locks(paths_.workspace_dir, silos_with_rows, recent_silos);
  }

 private:
  template <class T>
  struct Slot {
    mutable std::mutex mutex;
    std::optional<T> value;
    void set(std::optional<T> v) {
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
    std::optional<T> get() const {
      std::lock_guard lock(mutex);
      return value;
    }
  };

  // Copies share the slots: every clone sees the same sender and token.
  SupervisorPaths paths_;
  std::shared_ptr<Slot<OrchTx>> orch_tx_;
  ObservabilitySlot observability_;
  std::shared_ptr<Slot<std::string>> system_token_;
  std::optional<core::TelemetryWriter> telemetry_;
};

}  // namespace taluvo::process_manager
