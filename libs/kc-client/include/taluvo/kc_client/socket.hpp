#pragma once

// Where a terminal-core session's socket lives, the files kept beside it, and the hint shown
// when no daemon runs. Pure path logic: only process_home reads the environment and only the
// run-user rule asks the file system whether a folder exists.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/kc_client/error.hpp"

namespace taluvo::kc_client {

inline constexpr std::string_view kDefaultSession = "default";
inline constexpr std::string_view kAppSession = "taluvo-app";
inline constexpr std::string_view kLegacySession = "taluvo";
inline constexpr std::string_view kCoreDirName = "korvo-core";
inline constexpr std::string_view kPrivateSocketName = "kc.sock";
inline constexpr std::string_view kOwnershipSuffix = ".taluvo-owner.json";
inline constexpr std::string_view kLegacyMarkerName = "legacy-core-migrated";
inline constexpr std::string_view kHolderExtension = "holder.sock";
// One less than the 104-byte socket address field of the platforms the daemon was first built
// for (which needs a terminating NUL). Linux allows 107, but the daemon and its holder socket
// must work under the same rule everywhere.
inline constexpr std::size_t kMaxSocketPath = 103;
inline constexpr std::size_t kHolderHeadroom = 9;

// The locations from which a session's socket is derived. An empty path counts as absent.
struct SocketEnv {
  std::optional<std::filesystem::path> kc_socket;
  std::optional<std::filesystem::path> xdg_runtime_dir;
  std::optional<std::filesystem::path> xdg_state_home;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> run_user_dir;

  // kc_socket = H/.local/state/korvo-core/taluvo/taluvo.sock, home = H.
  static SocketEnv taluvo_legacy(const std::filesystem::path& home);
  // kc_socket = D/kc.sock, home as given.
  static SocketEnv taluvo_private(const std::filesystem::path& dir,
                                  std::optional<std::filesystem::path> home);

  // "SocketEnv { kc_socket: ..., ... }" for logs.
  std::string debug_string() const;

  friend bool operator==(const SocketEnv&, const SocketEnv&) = default;
};

// Trims Unicode white space; empty becomes "default"; refuses ".", ".." and names holding a
// control character or one of / \ : * ? " < > |.
KcResult<std::string> validate_session(std::string_view session);

KcResult<std::filesystem::path> resolve_session_socket(std::string_view session,
                                                       const SocketEnv& env);
KcResult<std::filesystem::path> resolve_ownership_file(std::string_view session,
                                                       const SocketEnv& env);
// The socket path, accepted only when its holder socket also fits with headroom.
KcResult<std::filesystem::path> resolve_core_endpoint(std::string_view session,
                                                      const SocketEnv& env);
// The holder socket beside a socket: kc.sock -> kc.holder.sock.
std::filesystem::path holder_socket_path(const std::filesystem::path& socket);

KcResult<std::filesystem::path> legacy_core_migrated_marker(const SocketEnv& env);

// HOME of this process; unset or empty gives none.
std::optional<std::filesystem::path> process_home();

// "KC_SESSION=<session> kc ls".
std::string core_start_command(std::string_view session);
// For the app-private session, the socket is named as well.
std::string core_start_command_at(std::string_view session, const std::filesystem::path& socket);

// Words of [A-Za-z0-9._-] (and the empty word) unchanged; otherwise single-quoted.
std::string shell_quote(std::string_view word);

}  // namespace taluvo::kc_client
