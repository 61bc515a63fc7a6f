#pragma once

// Stopping the daemon this application owns: only when the ownership file names the process
// that actually answers on the socket.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "taluvo/base/time.hpp"
#include "taluvo/kc_client/client.hpp"
#include "taluvo/kc_client/socket.hpp"

namespace taluvo::kc_client {

inline constexpr std::chrono::seconds kStopReplyLimit{38};
inline constexpr std::chrono::milliseconds kExitPollInterval{50};

KcError stop_failed(std::string_view session, std::string message);
KcError no_pid(std::string_view session);
// "500 ms", "1 second", "5 seconds" (fractions of seconds dropped).
std::string exit_wait_text(std::chrono::milliseconds wait);

// True when a daemon was stopped and its ownership file removed; false when nothing was. The
// stop reply's limit and the wait for the exit run on `clock`.
base::Awaitable<KcResult<bool>> stop_owned_core(
    std::string session, SocketEnv env, std::chrono::milliseconds exit_wait,
    std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

}  // namespace taluvo::kc_client
