/*
 * Lists the silos of a workspace that are ready for use. Each name found on disk goes through the
 * creation journal's readiness check; a failing one is logged and left out, a passing one gets its
 * metadata markers bootstrapped and joins the result. A mutex-guarded map shared by the whole
 * process remembers the last problem logged per silo, which keeps repeated scans quiet.
 */
#include "taluvo/orchestrator/silo_scan.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "taluvo/base/log.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/workspace_layout.hpp"
#include "taluvo/orchestrator/markers.hpp"

namespace taluvo::orchestrator {

namespace fs = std::filesystem;
using Layout = core::WorkspaceLayout;
namespace log = base::log;

namespace {

// Process-wide registry of the last problem logged per silo, so that repeated scans (from
// the orchestrator and the status listings alike) log each distinct problem once.
struct NotReadyRegistry {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> last;
};

// A function-local static is built on first use, and C++ guarantees that concurrent first calls
// construct it once.
NotReadyRegistry& not_ready_registry() {
  static NotReadyRegistry registry;
  return registry;
}

// True when this problem was not the last one logged for the silo.
bool note_not_ready(const std::string& silo, const std::string& problem) {
  auto& reg = not_ready_registry();
  std::lock_guard lock(reg.mutex);
  // try_emplace leaves an existing entry alone, so the old problem is still there to compare.
  // Problems A, A, B, A in turn give true, false, true, true, because the last one alone is
  // remembered.
  auto [it, inserted] = reg.last.try_emplace(silo, problem);
  if (inserted) return true;
  if (it->second == problem) return false;
  it->second = problem;
  return true;
}

// Forgetting the entry means that a silo which recovers and then fails again with the same problem
// is logged again.
void note_ready(const std::string& silo) {
  auto& reg = not_ready_registry();
  std::lock_guard lock(reg.mutex);
  reg.last.erase(silo);
}

}  // namespace

std::vector<std::string> scan_silo_directories_with_migrate(const fs::path& workspace_dir,
                                                            const fs::path& data_dir,
                                                            bool migrate) {
  std::vector<std::string> ready;
  for (const std::string& name : core::silo_names(workspace_dir)) {
    if (auto ok = core::silo_creation::journal::ensure_ready(workspace_dir, data_dir, name); !ok) {
      if (note_not_ready(name, ok.error()))
        log::warn(DISCOVERY_LOG_TARGET, "silo '{}' is not ready: {}", name, ok.error());
      continue;
    }
    note_ready(name);
    const fs::path folder = Layout::silo(workspace_dir, name);
    // A failed bootstrap is logged and does not keep the silo out of the result.
    if (auto boot = bootstrap_silo_metadata_markers(data_dir, folder); !boot)
      log::warn(DISCOVERY_LOG_TARGET, "failed to bootstrap silo metadata for '{}': {}", name,
                boot.error().to_string());
    if (migrate)
      log::debug(DISCOVERY_LOG_TARGET,
                 "skipping host-process chat config migration for real silo path {}",
                 folder.string());
    ready.push_back(name);
  }
  std::sort(ready.begin(), ready.end());
  return ready;
}

}  // namespace taluvo::orchestrator
