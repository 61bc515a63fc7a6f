#pragma once

// Running commands through the user's login shell, so terminals see the PATH and start files of
// the user's own terminal, and reading that PATH with a marked probe.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taluvo::kc_client {

inline constexpr std::string_view kPosixExecScript = "exec \"$@\"";
inline constexpr std::string_view kFishExecScript = "exec $argv[2] $argv[3..]";
inline constexpr std::string_view kLaunchCwdScript =
    "_TALUVO_LAUNCH_CWD=$(/bin/pwd; printf /); _TALUVO_LAUNCH_CWD=${_TALUVO_LAUNCH_CWD%?/}; "
    "export _TALUVO_LAUNCH_CWD; exec \"$@\"";
inline constexpr std::string_view kPathStartMarker = "__TALUVO_PATH_START__";
inline constexpr std::string_view kPathEndMarker = "__TALUVO_PATH_END__";

// The exec script for shells known by file name (sh, bash, dash, zsh, ksh, fish).
std::optional<std::string_view> exec_script_for(std::string_view shell);

std::vector<std::string> wrap_in_login_shell(std::string_view shell, std::string_view inner_script,
                                             const std::vector<std::string>& argv);
std::vector<std::string> probe_argv(std::string_view shell, std::string_view probe_script);

// The middle line of the last start-marker / value / end-marker triple.
std::optional<std::string> extract_marked_path(std::string_view bytes);

// Kills a whole process group when destroyed while armed.
class ProcessGroupGuard {
 public:
  explicit ProcessGroupGuard(std::uint32_t group) : group_(group) {}
  ProcessGroupGuard(const ProcessGroupGuard&) = delete;
  ProcessGroupGuard& operator=(const ProcessGroupGuard&) = delete;
  ~ProcessGroupGuard();
  void disarm() noexcept { armed_ = false; }

 private:
  bool armed_ = true;
  std::uint32_t group_;
};

// PATH as the login shell (given, or login_shell()) prints it between markers; none after a log
// line when anything fails or the limit passes (the probe's process group is then killed).
boost::asio::awaitable<std::optional<std::string>> probe_login_shell_path(
    std::optional<std::string> shell, std::chrono::milliseconds limit);
// The same for code already on a blocking thread.
std::optional<std::string> probe_login_shell_path_blocking(std::optional<std::string> shell,
                                                           std::chrono::milliseconds limit);

}  // namespace taluvo::kc_client
