#pragma once

// The launch recipe of a silo's agent: which binary runs, with which arguments and (cleared
// first) environment, on which loopback port, proven alive how. Computing it starts nothing; it
// writes only small files (the per-silo secret, the orphan watchdog, goose isolation folders and
// the goose `trusted-port` marker). Every call is blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/core/credentials/gogcli_path.hpp"
#include "taluvo/core/credentials/provider_keys.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/orchestrator/errors.hpp"
#include "taluvo/orchestrator/inference_path.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/process_manager/process_db.hpp"

namespace taluvo::orchestrator {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// What the recipe takes from outside the silo's own files; tests replace each.
struct LaunchSeams {
  // Homebrew's stable link to gog, resolved into its Cellar folder for opted-in silos.
  std::filesystem::path gog_path = std::string(core::kDefaultGogPath);
  // Provider keys of OpenClaw silos; null: the keychain.
  std::shared_ptr<core::ProviderKeyStore> provider_keys;
  // The running agent's settings, for the routing-mode reader.
  SettingsLookup settings = no_active_settings();
};

inline constexpr std::string_view kWatchdogFile = "orphan-watchdog.cjs";
inline constexpr std::string_view kFixedPath =
    "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin";

// `<data>/tokens/<silo>.token`.
std::filesystem::path silo_secret_path(const std::filesystem::path& data_dir,
                                       std::string_view silo);
// The per-silo secret: read back, or created as a fresh lowercase UUID (0600, written
// atomically). A path that exists but cannot be trusted, an empty secret or one that cannot be
// saved refuses the launch: an empty `X-Secret-Key` would admit anyone.
std::expected<std::string, OrchestratorError> ensure_silo_secret(
    const std::filesystem::path& data_dir, std::string_view silo);

// The script the node runtime preloads so an OpenClaw gateway exits once it is re-parented.
std::string_view orphan_watchdog_script() noexcept;

std::expected<process_manager::SessionLaunchConfig, OrchestratorError>
build_host_launch_config_with_token(std::string_view silo, const std::filesystem::path& silo_path,
                                    const std::filesystem::path& data_dir,
                                    const InferencePath& inference,
                                    const std::optional<std::string>& system_token,
                                    const LaunchSeams& seams = {});

std::expected<process_manager::SessionLaunchConfig, OrchestratorError> build_goose_launch_config(
    std::string_view silo, const std::filesystem::path& silo_path,
    const std::filesystem::path& data_dir, std::uint16_t trusted_port, std::string_view secret,
    const InferencePath& inference, const LaunchSeams& seams = {});

std::expected<EnvList, OrchestratorError> goose_inference_env(
    std::string_view silo, core::SiloRoutingMode routing, const std::optional<std::string>& model,
    const InferencePath& inference);
EnvList goose_otel_env(std::string_view silo, const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> moim_message_file(const std::filesystem::path& marker_dir);

// Gives every goose silo a `trusted-port` marker (a free port, written once) and returns the
// silo's agent marker directory.
std::expected<std::filesystem::path, OrchestratorError> prepare_runtime_markers(
    const std::filesystem::path& data_dir, std::string_view silo);

}  // namespace taluvo::orchestrator
