#pragma once

// Stopping the terminal core this application owns when it quits: from the tray's Quit and
// update commands (which close the gate and stop the core themselves) and from the shutdown,
// which repeats the stop only when the tray's stop failed or the process was terminated.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/agent_detect/state_hub.hpp"
#include "taluvo/app_shell/app.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/kc_client/error.hpp"
#include "taluvo/kc_client/records.hpp"
#include "taluvo/kc_client/socket.hpp"

namespace taluvo::app_shell {

inline constexpr std::chrono::seconds kQuitExitWait{5};

// How the application ends: the tray's Quit (and whether its core stop failed), an exit asked
// for with a code (the SIGTERM watcher asks for 0), or an end without a request of ours. The
// shutdown stops the owned core for a failed tray stop and for the last.
struct ExitReason {
  enum class Kind : std::uint8_t { TrayQuit, Requested, Terminated };
  Kind kind = Kind::Requested;
  bool stop_failed = false;  // TrayQuit
  std::int32_t code = 0;     // Requested

  static ExitReason tray_quit(bool stop_failed) { return {Kind::TrayQuit, stop_failed, 0}; }
  static ExitReason requested(std::int32_t code) { return {Kind::Requested, false, code}; }
  static ExitReason terminated() { return {Kind::Terminated, false, 0}; }
  // "TrayQuit { stop_failed: true }", "Requested { code: 0 }", "Terminated".
  std::string debug_string() const;
};

// Stops the owned session with a 5-second exit wait and logs how it went: true when a daemon
// was stopped, false when none was owned.
boost::asio::awaitable<kc_client::KcResult<bool>> stop_owned_core_on_quit(std::string session,
                                                                          kc_client::SocketEnv env);

// The shutdown's stop: only for a failed tray stop or a termination; closes the gate first and
// stops the session the relay currently uses. Never fails; its outcome is logged.
boost::asio::awaitable<void> stop_owned_core_on_quit(ExitReason reason);
// The same with the gate and the endpoint given (tests, and a shell that holds them).
boost::asio::awaitable<void> stop_owned_core_on_quit(ExitReason reason, CoreQuitGate& gate,
                                                     std::string session, kc_client::SocketEnv env);

// The terminal half of the Quit busy check: whether one of this application's terminals on the
// core is detected working. Nothing is asked of the core when its socket file is missing; a
// listing that fails or takes over 2 seconds counts as no terminals (logged at debug level).
// `blocked`, `idle`, `unknown` and terminals without a known state do not count.
using TerminalListing =
    std::function<base::Awaitable<kc_client::KcResult<std::vector<kc_client::TerminalRecord>>>()>;
inline constexpr std::chrono::seconds kQuitListingTimeout{2};
base::Awaitable<bool> terminal_agents_working(std::string session, kc_client::SocketEnv env,
                                              TerminalListing list,
                                              std::shared_ptr<agent_detect::TerminalStateHub> hub,
                                              std::shared_ptr<base::time::Clock> clock);

// "Could not stop the terminal agents: {}. They may still be running." (the error without its
// surrounding white space and trailing full stops).
std::string quit_stop_failed_message(std::string_view error);

}  // namespace taluvo::app_shell
