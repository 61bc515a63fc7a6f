#pragma once

// What the lifecycle operations of one silo share about its settings: the in-process write
// locks of settings scopes, the per-silo reservation (a non-blocking file lock), where the
// silo's settings live and the stored envelope's route. Blocking.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/core/settings/settings_lock.hpp"
#include "taluvo/silo_lifecycle/lifecycle_ops.hpp"

namespace taluvo::silo_lifecycle {

enum class ScopeKind { Silo, Profile };

// A lock that may be released by another thread than the one that took it, so a writer can
// hold it across the awaits of one operation. Blocking; BasicLockable.
class ScopeLock {
 public:
  void lock() { sem_.acquire(); }
  void unlock() { sem_.release(); }

 private:
  std::binary_semaphore sem_{1};
};

// The process-wide lock of one settings scope; a second writer of the same scope waits.
std::shared_ptr<ScopeLock> settings_write_lock(const fs::path& data_dir, ScopeKind kind,
                                               std::string_view name);

// The silo's settings reservation; "conflict: lifecycle_busy" while another operation holds it.
std::expected<core::agent_settings::SettingsReservation, std::string> reservation(
    const LifecycleContext& ctx, std::string_view silo);
std::expected<fs::path, std::string> marker_dir(const LifecycleContext& ctx, std::string_view silo);
// The stored spelling when the name resolves, else the name as typed.
std::string canonical_silo_name(const LifecycleContext& ctx, std::string_view typed);

// The settings directory of a runtime, if it has one.
std::optional<fs::path> settings_dir_of(const core::FolderRuntime& runtime);
std::expected<std::optional<core::agent_settings::SettingsEnvelope>, std::string>
read_stored_settings(const core::FolderRuntime& runtime);
// The route in force of the envelope, read as a routing-mode marker.
std::optional<core::SiloRoutingMode> envelope_routing_mode(
    const std::optional<core::agent_settings::SettingsEnvelope>& envelope);
std::string profile_name_or_default(std::optional<std::string_view> profile);

}  // namespace taluvo::silo_lifecycle
