/*
 * Turns a session name and a set of candidate directories into the paths of the core's socket and
 * the files kept beside it, and builds the shell commands that reach a session. The path functions
 * go through resolve_session_socket, which checks the name first and then takes the first usable
 * location, so the ownership file and the legacy marker land in the socket's own directory.
 * Failures come back as KcResult errors. The only look at the disk is one directory test.
 */
#include "taluvo/kc_client/socket.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "taluvo/base/text.hpp"

namespace taluvo::kc_client {

namespace fs = std::filesystem;

namespace {

// An empty path counts as unset, so the search moves on to the next candidate.
bool present(const std::optional<fs::path>& p) {
  return p && !p->empty();
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_dir_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// The name ends up in file and directory names, so dot entries, separators, wildcards and control
// characters are refused. Blank input means the default session; " work " becomes "work", while
// "a/b" is an error.
KcResult<std::string> validate_session(std::string_view session) {
  std::string_view name = base::text::trim_unicode(session);
  if (name.empty()) return std::string(kDefaultSession);
  if (name == "." || name == "..")
    return std::unexpected(KcError::invalid_session(std::string(name)));
  for (std::size_t i = 0; i < name.size();) {
    const auto [c, len] = base::text::decode_utf8_at(name, i);
    // Stepping by the decoded length keeps c a whole code point. Read byte by byte, "É" (C3 89)
    // would be refused, since 89 falls in the control range tested below.
    i += len;
    bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (!bad) {
      switch (c) {
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
          bad = true;
          break;
        default:
          break;
      }
    }
    if (bad) return std::unexpected(KcError::invalid_session(std::string(name)));
  }
  return std::string(name);
}

KcResult<fs::path> resolve_session_socket(std::string_view session, const SocketEnv& env) {
  auto name = validate_session(session);
  if (!name) return std::unexpected(name.error());
  std::string file = *name + ".sock";
  fs::path socket;
  if (present(env.kc_socket)) {
    // An explicit socket path is used as it stands. The session name was still checked above, but
    // has no part in the result.
    socket = *env.kc_socket;
  } else if (present(env.xdg_runtime_dir)) {
    socket = *env.xdg_runtime_dir / kCoreDirName / file;
  } else if (present(env.run_user_dir) && is_dir_following_links(*env.run_user_dir)) {
    socket = *env.run_user_dir / kCoreDirName / file;
  } else {
    std::optional<fs::path> base;
    if (present(env.xdg_state_home)) {
      base = *env.xdg_state_home;
    } else if (present(env.home)) {
      base = *env.home / ".local" / "state";
    }
    if (!base) {
      return std::unexpected(
          KcError::protocol("no HOME or XDG directory to locate the core socket"));
    }
    // The state directory adds a level per session: for "work" the path ends in work/work.sock.
    socket = *base / kCoreDirName / *name / file;
  }
  // Counts bytes, not characters; a path of exactly kMaxSocketPath passes.
  if (socket.native().size() > kMaxSocketPath) {
    return std::unexpected(KcError(kc_errors::SocketPathTooLong{socket, kMaxSocketPath}));
  }
  return socket;
}

namespace {
KcResult<fs::path> socket_dir(const fs::path& socket) {
  fs::path parent = socket.parent_path();
  // A bare file name such as "core.sock" has no parent, so there is no directory to put neighbours
  // in.
  if (parent.empty()) {
    return std::unexpected(KcError::protocol(
        fmt::format("core socket {} has no parent directory", path_text(socket))));
  }
  return parent;
}
}  // namespace

KcResult<fs::path> resolve_ownership_file(std::string_view session, const SocketEnv& env) {
  auto socket = resolve_session_socket(session, env);
  if (!socket) return std::unexpected(socket.error());
  // The name is needed again because an explicit socket path need not contain it.
  auto name = validate_session(session);
  if (!name) return std::unexpected(name.error());
  auto dir = socket_dir(*socket);
  if (!dir) return std::unexpected(dir.error());
  return *dir / (*name + std::string(kOwnershipSuffix));
}

fs::path holder_socket_path(const fs::path& socket) {
  fs::path q = socket;
  q.replace_extension(kHolderExtension);
  return q;
}

KcResult<fs::path> resolve_core_endpoint(std::string_view session, const SocketEnv& env) {
  auto needed_for = [](const fs::path& p) {
    // The endpoint must leave room for the longer of two paths. With a 90-byte socket, a 92-byte
    // holder path and a headroom of 10, the need is 102.
    return std::max(p.native().size(), holder_socket_path(p).native().size() + kHolderHeadroom);
  };
  auto socket = resolve_session_socket(session, env);
  if (socket) {
    std::size_t needed = needed_for(*socket);
    if (needed <= kMaxSocketPath) return *socket;
    return std::unexpected(KcError(kc_errors::EndpointTooLong{*socket, needed, kMaxSocketPath}));
  }
  // Both length failures reach the caller as EndpointTooLong, with the holder path counted in.
  if (auto* too_long = socket.error().get_if<kc_errors::SocketPathTooLong>()) {
    return std::unexpected(KcError(
        kc_errors::EndpointTooLong{too_long->path, needed_for(too_long->path), too_long->limit}));
  }
  return std::unexpected(socket.error());
}

KcResult<fs::path> legacy_core_migrated_marker(const SocketEnv& env) {
  auto socket = resolve_session_socket(kAppSession, env);
  if (!socket) return std::unexpected(socket.error());
  auto dir = socket_dir(*socket);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kLegacyMarkerName;
}

std::optional<fs::path> process_home() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return std::nullopt;
  return fs::path(h);
}

SocketEnv SocketEnv::taluvo_legacy(const fs::path& home) {
  SocketEnv env;
  env.kc_socket = home / ".local" / "state" / kCoreDirName / kLegacySession /
                  (std::string(kLegacySession) + ".sock");
  env.home = home;
  return env;
}

SocketEnv SocketEnv::taluvo_private(const fs::path& dir, std::optional<fs::path> home) {
  SocketEnv env;
  env.kc_socket = dir / kPrivateSocketName;
  env.home = std::move(home);
  return env;
}

std::string SocketEnv::debug_string() const {
  auto show = [](const std::optional<fs::path>& p) {
    return p ? fmt::format("Some({:?})", path_text(*p)) : std::string("None");
  };
  return fmt::format(
      "SocketEnv {{ kc_socket: {}, xdg_runtime_dir: {}, xdg_state_home: {}, home: {}, "
      "run_user_dir: {} }}",
      show(kc_socket), show(xdg_runtime_dir), show(xdg_state_home), show(home), show(run_user_dir));
}

std::string shell_quote(std::string_view word) {
  bool plain = std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {
std::string hint_session(std::string_view session) {
  std::string_view t = base::text::trim_unicode(session);
  return t.empty() ? std::string(kDefaultSession) : std::string(t);
}
}  // namespace

std::string core_start_command(std::string_view session) {
  return "KC_SESSION=" + shell_quote(hint_session(session)) + " kc ls";
}

std::string core_start_command_at(std::string_view session, const fs::path& socket) {
  std::string name = hint_session(session);
  // Only the app session's command names its socket; other sessions get the plain form.
  if (name != kAppSession) return core_start_command(session);
  return "KC_SESSION=" + shell_quote(name) + " KC_SOCKET=" + shell_quote(path_text(socket)) +
         " kc ls";
}

}  // namespace taluvo::kc_client
