#pragma once

// The network policy of launched processes (`trust-config.json`, read only) and the cloud
// switch (`TALUVO_CLOUD_ENABLED`).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace taluvo::core::trust_config {

inline constexpr std::string_view kFileName = "trust-config.json";

struct TrustConfig {
  std::uint32_t schema_version = 1;
  bool network_blackhole = false;
};

// The stored policy. A missing file gives the defaults (1, false). An unusable file (unreadable,
// malformed, repeated member, 65536 bytes or more) is logged and fails closed: the network
// stays blackholed, since a damaged policy must not silently open the network.
TrustConfig load_or_default(const std::filesystem::path& data_dir);

// The policy of one silo: `silo_metadata/<silo>/trust-config.json` in the data directory,
// which neither the silo's agent nor its folder can reach; while a silo has none, the
// machine-wide file above still holds for it.
TrustConfig load_for_silo(const std::filesystem::path& data_dir, std::string_view silo);

}  // namespace taluvo::core::trust_config

namespace taluvo::core::cloud_switch {

// True only for "1" or "true" in any ASCII case, after trimming white space.
bool cloud_enabled_from_env(std::optional<std::string_view> value) noexcept;
// The switch as this process's TALUVO_CLOUD_ENABLED sets it.
bool cloud_enabled_from_process_env() noexcept;

}  // namespace taluvo::core::cloud_switch
