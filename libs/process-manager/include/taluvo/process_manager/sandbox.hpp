#pragma once

// Sandbox strategies: each takes a launch recipe and returns the recipe that actually gets
// spawned. The Seatbelt profile is generated for every wrap; on Linux the same confinement
// (writes to the silo folder, reads of runtime and system folders) is enforced with Landlock: the
// ruleset is built here and the spawned child restricts itself with it right before exec.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "taluvo/base/files.hpp"
#include "taluvo/core/settings/sandbox_settings.hpp"
#include "taluvo/process_manager/process_db.hpp"

namespace taluvo::process_manager::sandbox {

struct SandboxError {
  enum class Kind { Unavailable, Io };
  Kind kind = Kind::Unavailable;
  std::string detail;
  // "sandbox unavailable: {}" or "sandbox io error: {}"
  std::string to_string() const;
};

class SandboxStrategy {
 public:
  virtual ~SandboxStrategy() = default;
  virtual std::expected<SessionLaunchConfig, SandboxError> wrap(
      const SessionLaunchConfig& config, const std::filesystem::path& data_dir) const = 0;
  virtual std::string name() const = 0;
  virtual bool is_supported() const = 0;
};

inline constexpr std::string_view kSandboxExecPath = "/usr/bin/sandbox-exec";

// Writes `sandbox-profiles/<silo>.sb` and runs the agent under sandbox-exec.
class SeatbeltStrategy final : public SandboxStrategy {
 public:
  explicit SeatbeltStrategy(std::filesystem::path sandbox_exec = std::string(kSandboxExecPath))
      : sandbox_exec_(std::move(sandbox_exec)) {}
  std::expected<SessionLaunchConfig, SandboxError> wrap(
      const SessionLaunchConfig& config, const std::filesystem::path& data_dir) const override;
  std::string name() const override { return "seatbelt"; }
  bool is_supported() const override;

 private:
  std::filesystem::path sandbox_exec_;
};

// Leaves the command unchanged, with a warning. Never reports support, so it is chosen only
// for posture "off".
class NullStrategy final : public SandboxStrategy {
 public:
  std::expected<SessionLaunchConfig, SandboxError> wrap(
      const SessionLaunchConfig& config, const std::filesystem::path& data_dir) const override;
  std::string name() const override { return "null"; }
  bool is_supported() const override { return false; }
};

// Whether this machine lets an unprivileged process make a user and network namespace (tried
// once). Without it a black-holed silo is refused rather than started with its network open.
bool network_namespace_available() noexcept;

// The Landlock ABI version of the running kernel; 0 when Landlock is absent or disabled.
int landlock_abi_version() noexcept;

// A Landlock ruleset, owned. One ruleset may confine any number of children.
class LandlockRuleset {
 public:
  explicit LandlockRuleset(base::UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  int fd() const noexcept { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// Linux: writes `sandbox-profiles/<silo>.sb` (the same profile, for inspection) and
// `<silo>.landlock` (the file-system policy, for inspection too), builds the Landlock ruleset of
// that policy and attaches it to the recipe, so every spawn of it restricts the child before
// exec. Supported when the kernel has Landlock.
class LandlockStrategy final : public SandboxStrategy {
 public:
  // `relay_executor` runs the port relays of black-holed silos; without one such a silo is
  // refused.
  explicit LandlockStrategy(std::optional<boost::asio::any_io_executor> relay_executor = {})
      : relay_executor_(std::move(relay_executor)) {}
  std::expected<SessionLaunchConfig, SandboxError> wrap(
      const SessionLaunchConfig& config, const std::filesystem::path& data_dir) const override;
  // The name the settings evidence accepts for this strategy (it serialises as "landlock_only").
  std::string name() const override { return "landlock-only"; }
  bool is_supported() const override;

 private:
  std::optional<boost::asio::any_io_executor> relay_executor_;
};

struct StrategyOptions {
  std::filesystem::path sandbox_exec = std::string(kSandboxExecPath);
  // Whether Landlock takes part in the choice.
  bool landlock = false;
  // Where the network relays of black-holed silos run.
  std::optional<boost::asio::any_io_executor> relay_executor;
};

// Posture off: the null strategy (with a loud warning). Enforce: the first supported of
// Seatbelt, Landlock, null — and since null never is, Unavailable rather than unsandboxed.
std::expected<std::shared_ptr<const SandboxStrategy>, SandboxError> select_strategy(
    core::sandbox_settings::Posture posture, const StrategyOptions& options = {});

struct GoogleWorkspaceAccess {
  std::filesystem::path gog_binary;
  std::filesystem::path home;
};

std::string generate_seatbelt_profile(const std::filesystem::path& silo_dir,
                                      const std::filesystem::path& program,
                                      const std::filesystem::path& entry_script,
                                      const std::filesystem::path& data_dir, bool loopback_only,
                                      const std::optional<GoogleWorkspaceAccess>& google_workspace,
                                      bool developer_shell);

// Every backslash doubled, every double quote preceded by a backslash.
std::string sbpl_escape(std::string_view text);

}  // namespace taluvo::process_manager::sandbox

namespace taluvo::process_manager::host_prerequisites {
// The canonical absolute path (links followed), or the path unchanged with a warning.
std::filesystem::path canonical_or_given(const std::filesystem::path& path);
}  // namespace taluvo::process_manager::host_prerequisites
