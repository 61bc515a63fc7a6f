/*
 * Finds where a silo's settings live and hands out the objects that guard writing them. Most
 * lookups resolve the folder runtime and pass it to settings_dir_of, whose empty answer means that
 * the folder has no runtime. marker_dir turns that answer into an error, whereas
 * read_stored_settings treats it as nothing stored.
 */
#include "taluvo/silo_lifecycle/settings_access.hpp"

#include <map>

#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/orchestrator/markers.hpp"

namespace taluvo::silo_lifecycle {

// Returns the lock without taking it. Equal arguments get the same object for the life of the
// process, because the registry keeps a reference and drops no entry.
std::shared_ptr<ScopeLock> settings_write_lock(const fs::path& data_dir, ScopeKind kind,
                                               std::string_view name) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<ScopeLock>, std::less<>> registry;
  std::string key = data_dir.string();
  // Paths and kinds hold no NUL, so it separates the parts cleanly and two different scopes cannot
  // run together into one key.
  key.push_back('\0');
  key += kind == ScopeKind::Silo ? "silo" : "profile";
  key.push_back('\0');
  key += name;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_shared<ScopeLock>();
  return slot;
}

std::optional<fs::path> settings_dir_of(const core::FolderRuntime& runtime) {
  return std::visit(
      [](const auto& v) -> std::optional<fs::path> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, core::FolderRuntime::Local>)
          return v.state_dir;
        else if constexpr (std::is_same_v<T, core::FolderRuntime::Folder>)
          return std::nullopt;
        else
          return v.metadata_dir;
      },
      runtime.value);
}

// The name is validated before any path is built from it. The caller must keep the returned
// reservation for as long as its checks and its commit need it.
std::expected<core::agent_settings::SettingsReservation, std::string> reservation(
    const LifecycleContext& ctx, std::string_view silo) {
  if (auto v = core::validate_silo_name(silo); !v) return std::unexpected(v.error().to_string());
  auto meta = core::folder_metadata_dir(ctx.data_dir, silo);
  if (!meta) return std::unexpected(meta.error().to_string());
  auto runtime = core::resolve_folder_runtime(ctx.data_dir, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  return core::agent_settings::reserve_with_agent(*meta, settings_dir_of(*runtime));
}

std::expected<fs::path, std::string> marker_dir(const LifecycleContext& ctx,
                                                std::string_view silo) {
  auto runtime = core::resolve_folder_runtime(ctx.data_dir, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  auto dir = settings_dir_of(*runtime);
  if (!dir) return std::unexpected(std::string("invalid: Folder has no runtime"));
  return *dir;
}

// Cannot report failure: an ambiguous or invalid name comes back as typed, just like an unknown
// one, so later steps have to reject it.
std::string canonical_silo_name(const LifecycleContext& ctx, std::string_view typed) {
  auto resolved = core::resolve_silo_name(ctx.workspace_dir, typed);
  if (resolved) return *resolved;
  return std::string(typed);
}

std::expected<std::optional<core::agent_settings::SettingsEnvelope>, std::string>
read_stored_settings(const core::FolderRuntime& runtime) {
  auto dir = settings_dir_of(runtime);
  if (!dir) return std::nullopt;
  return core::agent_settings::read_optional(*dir);
}

// An override wins over the default even when it is empty, in which case the result is no mode and
// the default is not consulted.
std::optional<core::SiloRoutingMode> envelope_routing_mode(
    const std::optional<core::agent_settings::SettingsEnvelope>& envelope) {
  if (!envelope) return std::nullopt;
  const std::string& route =
      envelope->overrides.route ? *envelope->overrides.route : envelope->default_route;
  if (route.empty()) return std::nullopt;
  return orchestrator::parse_routing_mode_marker(route);
}

// An absent name and an empty one mean the same default.
std::string profile_name_or_default(std::optional<std::string_view> profile) {
  if (!profile || profile->empty()) return "taluvo";
  return std::string(*profile);
}

}  // namespace taluvo::silo_lifecycle
