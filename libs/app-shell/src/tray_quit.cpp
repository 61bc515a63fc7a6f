/*
 * Stops the korvo-core session when the app quits, and can tell beforehand whether a terminal
 * agent is still at work. The stop_owned_core_on_quit overloads build on one another: those that
 * take an ExitReason decide whether a stop is needed, close the quit gate, and then hand over to
 * the one that stops and logs. The gate must close before the stop starts.
 */
#include "taluvo/app_shell/tray_quit.hpp"

#include <fmt/format.h>

#include "taluvo/base/log.hpp"
#include "taluvo/kc_client/core_stop.hpp"
#include "taluvo/silo_lifecycle/terminal_delegation.hpp"

namespace taluvo::app_shell {

namespace {
constexpr std::string_view kTarget = "silo_lifecycle::tray_quit";
}

std::string ExitReason::debug_string() const {
  switch (kind) {
    case Kind::TrayQuit:
      return fmt::format("TrayQuit {{ stop_failed: {} }}", stop_failed);
    case Kind::Requested:
      return fmt::format("Requested {{ code: {} }}", code);
    case Kind::Terminated:
      return "Terminated";
  }
  return "Terminated";
}

// A result of false is a success with nothing to stop; only an error means that the core may still
// run.
boost::asio::awaitable<kc_client::KcResult<bool>> stop_owned_core_on_quit(
    std::string session, kc_client::SocketEnv env) {
  auto stop = kc_client::stop_owned_core(session, std::move(env), kQuitExitWait);
  auto stopped = co_await std::move(stop);
  if (!stopped) {
    base::log::warn(kTarget, "failed to stop korvo-core session {} on Quit: {}", session,
                    stopped.error().to_string());
  } else if (*stopped) {
    base::log::info(kTarget, "stopped owned korvo-core session {} on Quit", session);
  } else {
    base::log::info(kTarget, "no owned korvo-core session {} to stop on Quit", session);
  }
  co_return stopped;
}

boost::asio::awaitable<void> stop_owned_core_on_quit(ExitReason reason, CoreQuitGate& gate,
                                                     std::string session,
                                                     kc_client::SocketEnv env) {
  // A tray quit needs a stop here only when its earlier attempt failed, while a termination always
  // needs one. A Requested exit leaves the core alone.
  const bool needed = (reason.kind == ExitReason::Kind::TrayQuit && reason.stop_failed) ||
                      reason.kind == ExitReason::Kind::Terminated;
  if (!needed) co_return;
  co_await gate.close();
  auto stop = stop_owned_core_on_quit(std::move(session), std::move(env));
  (void)co_await std::move(stop);
}

boost::asio::awaitable<void> stop_owned_core_on_quit(ExitReason reason) {
  const bool needed = (reason.kind == ExitReason::Kind::TrayQuit && reason.stop_failed) ||
                      reason.kind == ExitReason::Kind::Terminated;
  if (!needed) co_return;
  auto gate = CoreQuitGate::process();
  co_await gate->close();
  // Read after the gate closed: a legacy switch made by a claim in flight is seen.
  auto [session, env] = silo_lifecycle::taluvo_core_endpoint();
  auto stop = stop_owned_core_on_quit(std::move(session), std::move(env));
  (void)co_await std::move(stop);
}

// Blanks and then trailing dots are cut, because the message adds its own dot: " timed out.. "
// becomes "timed out".
std::string quit_stop_failed_message(std::string_view error) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = error.find_first_not_of(kSpace);
  error = b == std::string_view::npos ? std::string_view() : error.substr(b);
  // For an empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the result stays
  // empty.
  error = error.substr(0, error.find_last_not_of(kSpace) + 1);
  while (!error.empty() && error.back() == '.') error.remove_suffix(1);
  return fmt::format("Could not stop the terminal agents: {}. They may still be running.", error);
}

// No socket, a timeout, a failed listing and an unknown terminal state all count as not working,
// so false does not prove that the agents are idle.
base::Awaitable<bool> terminal_agents_working(std::string session, kc_client::SocketEnv env,
                                              TerminalListing list,
                                              std::shared_ptr<agent_detect::TerminalStateHub> hub,
                                              std::shared_ptr<base::time::Clock> clock) {
  constexpr std::string_view target = "silo_lifecycle::tray_quit";
  auto socket = kc_client::resolve_session_socket(session, env);
  if (!socket) co_return false;
  std::error_code ec;
  // symlink_status does not follow a link, and after an error exists() reads its status as absent.
  // In both cases of absence list is not called.
  if (!std::filesystem::exists(std::filesystem::symlink_status(*socket, ec))) co_return false;
  auto listing = list();
  auto listed = co_await base::time::with_timeout(*clock, std::move(listing), kQuitListingTimeout);
  if (!listed) {
    base::log::debug(target, "quit: listing terminals timed out");
    co_return false;
  }
  // The outer optional stands for the timeout, the inner result for the listing itself.
  if (!*listed) {
    base::log::debug(target, "quit: could not list terminals: {}", listed->error().to_string());
    co_return false;
  }
  for (const auto& terminal : **listed) {
    auto state = hub->current(terminal.address);
    if (state && state->state == agent_detect::DetectedAgentState::working) co_return true;
  }
  co_return false;
}

}  // namespace taluvo::app_shell
