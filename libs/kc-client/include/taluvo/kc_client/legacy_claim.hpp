#pragma once

// While a daemon of the legacy shared session runs, the application uses and owns it instead of
// starting its own; once it is gone a marker makes that check a thing of the past.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "taluvo/kc_client/client.hpp"
#include "taluvo/kc_client/socket.hpp"

namespace taluvo::kc_client {

inline constexpr std::string_view kLegacyMarkerText =
    "the legacy taluvo korvo-core session has ended\n";

// How the legacy daemon's pid is learnt.
struct CliOnlyStatus {
  std::filesystem::path program;
};
struct SocketFirstStatus {
  std::optional<std::filesystem::path> program;
};
using StatusSource = std::variant<CliOnlyStatus, SocketFirstStatus>;

struct LegacyClaimOutcome {
  enum class Kind { Skipped, LegacyEnded, NotClaimed, Claimed };
  Kind kind = Kind::Skipped;
  std::uint32_t pid = 0;  // with Claimed
  friend bool operator==(const LegacyClaimOutcome&, const LegacyClaimOutcome&) = default;
};

base::Awaitable<KcResult<ServerStatus>> probe_legacy_core(std::string session,
                                                          std::filesystem::path socket);
KcResult<void> write_marker(const std::filesystem::path& path);

base::Awaitable<KcResult<LegacyClaimOutcome>> claim_legacy_session(SocketEnv private_env,
                                                                   std::filesystem::path home,
                                                                   std::uint32_t app_pid,
                                                                   StatusSource status_source);

}  // namespace taluvo::kc_client
