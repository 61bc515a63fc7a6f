#pragma once

// Whether a daemon listens on a session's socket and which process it is; starting one that
// records this application as its owner.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/base/process.hpp"
#include "taluvo/kc_client/client.hpp"
#include "taluvo/kc_client/socket.hpp"

namespace taluvo::kc_client {

inline constexpr std::chrono::seconds kHelloLimit{2};
inline constexpr std::chrono::seconds kStatusLimit{2};
inline constexpr std::chrono::seconds kCliStatusLimit{10};
inline constexpr std::chrono::seconds kStartLimit{30};

// The daemon's command line for `session` in `env` (arguments not yet added): KC_SESSION set,
// KC_SOCKET / XDG_RUNTIME_DIR / XDG_STATE_HOME set from env or removed, HOME set when known,
// the rest of this process's environment inherited; stdin null, stdout and stderr piped.
base::process::SpawnOptions core_command(const std::filesystem::path& program,
                                         std::string_view session, const SocketEnv& env);

// `server status --json` within 10 s: the reported pid, or none (failed, timed out, no pid).
base::Awaitable<KcResult<std::optional<std::uint32_t>>> cli_server_status(
    std::filesystem::path program, std::string session, SocketEnv env);

// None when no daemon listens (no socket file, or refused); otherwise the hello within 2 s.
base::Awaitable<KcResult<std::optional<KcClient>>> hello_in_time(std::string session,
                                                                 std::filesystem::path socket);

// server.status within `limit`; expiry is a timed-out Io error "no {label} reply from {socket} in
// time".
base::Awaitable<KcResult<ServerStatus>> status_in_time(KcClient client, std::string label,
                                                       std::filesystem::path socket,
                                                       std::chrono::milliseconds limit);

// The timed-out error of the probes.
KcError no_reply_in_time(std::string_view label, const std::filesystem::path& socket);

base::Awaitable<KcResult<std::optional<ServerStatus>>> probe_live_core(std::string session,
                                                                       SocketEnv env);

// `server start --json` within 30 s, then the ownership file; yields the daemon's pid.
base::Awaitable<KcResult<std::uint32_t>> start_core(std::filesystem::path program,
                                                    std::string session, SocketEnv env,
                                                    std::optional<std::string> login_path,
                                                    std::uint32_t app_pid);

KcError start_failure(std::string_view session, const SocketEnv& env, std::string_view reason);

// A plain connection to the socket succeeds (it is closed at once).
base::Awaitable<bool> socket_accepts(std::filesystem::path socket);

}  // namespace taluvo::kc_client
