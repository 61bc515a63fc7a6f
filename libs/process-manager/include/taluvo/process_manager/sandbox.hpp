#pragma once

// Sandbox strategies: each takes a launch recipe and returns the recipe that actually gets
// spawned. The Seatbelt profile is generated for every wrap; on Linux the same profile is
// enforced in layers that hold on older kernels too: user, mount, PID and IPC namespaces with a
// root that holds only what the profile grants (protected folders read-only, no runtime or
// socket folders of the desktop, `noexec` wherever the agent may not run programs), a private
// procfs, devpts and /dev/shm, no uid 0 and no capabilities, a fresh keyring, Landlock with
// every right the kernel has, and a seccomp filter. The plan is built here; the spawned child
// carries it out between fork and exec.

#include <linux/filter.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What this kernel offers the sandbox; probed once.
struct KernelFeatures {
  int landlock_abi = 0;
  std::uint64_t landlock_fs = 0;   // file-system rights the kernel accepts
  std::uint64_t landlock_net = 0;  // TCP bind and connect rights
  bool scope_abstract_unix = false;
  bool scope_signal = false;
  bool seccomp = false;
  bool namespaces = false;  // user (or root), mount, PID and IPC namespaces can be made
};
const KernelFeatures& kernel_features();

// Landlock rights this code knows by name.
inline constexpr std::uint64_t kLandlockExecute = 1ULL << 0;
inline constexpr std::uint64_t kLandlockIoctlDev = 1ULL << 15;
inline constexpr std::uint64_t kLandlockResolveUnix = 1ULL << 16;

// Rule by rule, what a confined silo gets on a kernel with `features`: the mechanisms holding
// each rule, or what is missing. `loopback_only` adds the black hole's rule.
std::vector<core::sandbox_settings::RuleEnforcement> describe_enforcement(
    const KernelFeatures& features, bool loopback_only);

// The seccomp program every confined agent runs under: what an unprivileged process has no
// business with (io_uring, perf events, BPF, keyrings, tracing, namespaces and mounts,
// executable memfds, exec of a descriptor, modules and kexec) fails with the errno such a
// process would get.
const std::vector<sock_filter>& agent_seccomp_filter();

// The file the kernel loads to run `program`: its `PT_INTERP`, or for a `#!` script the
// interpreter named there (with that one's `PT_INTERP`). Canonical paths.
std::vector<std::filesystem::path> program_interpreters(const std::filesystem::path& program);

// The silo folders host tools run unsandboxed; the agent sees them read-only.
inline constexpr std::array<std::string_view, 5> kProtectedSiloFolders = {
    ".git", ".vscode", ".cursor", ".idea", ".direnv"};

// The uid and gid a confined agent runs as when the application itself runs as root.
inline constexpr std::uint32_t kRootAgentId = 65534;

// Linux: writes `sandbox-profiles/<silo>.sb` (the same profile, for inspection) and
// `<silo>.landlock` (the confinement plan, for inspection too), and attaches the plan to the
// recipe, so every spawn of it is confined before exec. Supported when the kernel has Landlock
// and lets this process make the namespaces; otherwise the silo does not start.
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
