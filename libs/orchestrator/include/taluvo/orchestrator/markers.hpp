#pragma once

// The small marker files that say how a silo's agent is run. They live in the data
// directory (never in the silo folder). Every reader is fail-closed: a marker that is
// missing, not a plain regular file, too large, unreadable, not UTF-8 or of unknown value
// yields the safe fallback. Readers never fail and never write. All calls are blocking.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/orchestrator/errors.hpp"

namespace taluvo::orchestrator {

inline constexpr std::string_view DISCOVERY_LOG_TARGET = "orchestrator::orchestrator::discovery";
inline constexpr std::size_t MARKER_LIMIT = 128;
inline constexpr std::size_t GATEWAY_CONFIG_LIMIT = 1048576;
// The API host of the system's own cloud service, compared when deriving a route from an
// OpenClaw configuration.
inline constexpr std::string_view DEFAULT_CLOUD_API_HOST = "api.taluvo.com";

// Regular file (never a symbolic link, FIFO or device) of at most `limit` bytes of UTF-8;
// none on any failure.
std::optional<std::string> read_regular_file_limited(const std::filesystem::path& path,
                                                     std::size_t limit);

// The active agent settings that the silo's running agent was launched with; none when
// there are none, an error text when they cannot be told.
using SettingsLookup =
    std::function<std::expected<std::optional<core::agent_settings::ActiveSettings>, std::string>(
        const std::filesystem::path& data_dir, std::string_view silo)>;
// A lookup that always answers "no settings".
SettingsLookup no_active_settings();

enum class HostToolsMarkerState : std::uint8_t { Absent, Enabled, Disabled, Invalid };

// Readers: (data directory, silo folder). The silo name is the folder's last component.
core::AgentRuntime read_agent_runtime(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& silo_folder);
std::optional<core::EngineType> read_silo_engine_type(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& silo_folder);
std::optional<core::SiloRoutingMode> read_routing_mode_marker(
    const std::filesystem::path& data_dir, const std::filesystem::path& silo_folder);
// The accepted spellings of a routing mode (JSON variant name or normalised marker text).
std::optional<core::SiloRoutingMode> parse_routing_mode_marker(std::string_view text);
// Never absent: settings, then the marker, then the OpenClaw configuration; else Unknown.
core::SiloRoutingMode silo_routing_mode(const std::filesystem::path& data_dir,
                                        const std::filesystem::path& silo_folder,
                                        const SettingsLookup& settings,
                                        std::string_view cloud_api_host = DEFAULT_CLOUD_API_HOST);
// Priority of a route when several providers compete.
int route_priority(core::SiloRoutingMode mode) noexcept;
core::SandboxPosture read_sandbox_posture(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& silo_folder);
bool read_may_delegate_marker(const std::filesystem::path& data_dir,
                              const std::filesystem::path& silo_folder,
                              const SettingsLookup& settings);
bool read_developer_shell_marker(const std::filesystem::path& data_dir,
                                 const std::filesystem::path& silo_folder,
                                 const SettingsLookup& settings);
std::optional<std::string> read_inference_model_marker(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& silo_folder,
                                                       const SettingsLookup& settings);
std::optional<bool> read_host_tools_marker(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& silo_folder);
HostToolsMarkerState read_host_tools_marker_state(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& silo_folder);
std::optional<bool> read_google_workspace_marker(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& silo_folder);
std::optional<std::string> read_google_workspace_account_marker(
    const std::filesystem::path& data_dir, const std::filesystem::path& silo_folder);
std::optional<std::uint16_t> read_trusted_port_marker(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& silo_folder);
// The text of a `trusted-port` marker as a port: digits with an optional '+', 1 to 65535.
std::optional<std::uint16_t> parse_trusted_port(std::string_view text);
bool silo_has_runtime(const std::filesystem::path& data_dir,
                      const std::filesystem::path& silo_folder);
bool has_agent_marker_dir(const std::filesystem::path& data_dir,
                          const std::filesystem::path& silo_folder);

// OpenClaw gateway configuration of a silo folder.
std::filesystem::path gateway_config_path(const std::filesystem::path& silo_folder);
std::optional<std::filesystem::path> host_process_gateway_config_path(
    const std::filesystem::path& silo_folder);
std::optional<std::uint16_t> read_gateway_port(const std::filesystem::path& silo_folder);

// Writers. Seeding never replaces a non-empty marker or a non-regular file.
void ensure_agent_runtime_marker(const std::filesystem::path& data_dir,
                                 const std::filesystem::path& silo_folder);
void ensure_sandbox_posture_marker(const std::filesystem::path& data_dir,
                                   const std::filesystem::path& silo_folder);
// Brings a silo with missing markers up to the full set.
std::expected<void, OrchestratorError> bootstrap_silo_metadata_markers(
    const std::filesystem::path& data_dir, const std::filesystem::path& silo_folder);

// <workspace>/silos/<silo>, refusing invalid names, symbolic links and escapes.
std::expected<std::filesystem::path, OrchestratorError> resolve_silo_path(
    const std::filesystem::path& workspace_dir, std::string_view silo);

}  // namespace taluvo::orchestrator
