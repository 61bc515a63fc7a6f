/*
 * Keeps the process-wide list of toggle-off hooks, updates the runtime status under its lock and
 * maps silo names to their known spelling.
 */
#include "taluvo/silo_lifecycle/app_services.hpp"

#include "taluvo/core/records/silo_name.hpp"

namespace taluvo::silo_lifecycle {
namespace {

std::mutex hooks_mutex;
std::vector<std::shared_ptr<WorkspaceEventsToggleHook>>& hooks() {
  static std::vector<std::shared_ptr<WorkspaceEventsToggleHook>> list;
  return list;
}

}  // namespace

void set_runtime_status(RuntimeState& state, std::string status,
                        std::optional<std::string> detail) {
  std::lock_guard lock(state.mutex);
  state.status = std::move(status);
  state.detail = std::move(detail);
  state.changed();
}

void register_toggle_off_hook(std::shared_ptr<WorkspaceEventsToggleHook> hook) {
  std::lock_guard lock(hooks_mutex);
  hooks().push_back(std::move(hook));
}

// Returns a copy, so a caller can run the hooks without holding hooks_mutex; the shared pointers
// keep them alive meanwhile.
std::vector<std::shared_ptr<WorkspaceEventsToggleHook>> toggle_off_hooks() {
  std::lock_guard lock(hooks_mutex);
  return hooks();
}

// A name that does not resolve comes back as given.
std::string canonical_silo_name(const std::vector<std::string>& known, std::string_view name) {
  auto r = core::resolve_silo_from_names(known, name);
  return r ? *r : std::string(name);
}

}  // namespace taluvo::silo_lifecycle
