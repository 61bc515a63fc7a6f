/*
 * Keeps the current core session name and socket environment together behind a shared mutex, with
 * a version number that goes up when the pair really changes. Readers take a shared lock and leave
 * with copies, so nothing they hold refers to guarded state. The setter compares under the
 * exclusive lock and logs after releasing it.
 */
#include "taluvo/kc_client/core_endpoint.hpp"

#include <fmt/format.h>

#include <mutex>

#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::kc_client {

namespace {
constexpr std::string_view kTarget =
    "management_server::management_server::terminal_relay::endpoint";

// Two absent paths match, and an absent one never matches a present one. The cheap text comparison
// runs first; the element-wise one then still equates spellings such as "/a//b" and "/a/b".
bool same_location(const std::optional<std::filesystem::path>& a,
                   const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->native() == b->native() || *a == *b;
}

}  // namespace

bool same_socket_env(const SocketEnv& a, const SocketEnv& b) {
  return same_location(a.kc_socket, b.kc_socket) &&
         same_location(a.xdg_runtime_dir, b.xdg_runtime_dir) &&
         same_location(a.xdg_state_home, b.xdg_state_home) && same_location(a.home, b.home) &&
         same_location(a.run_user_dir, b.run_user_dir);
}

CoreEndpoint::CoreEndpoint(std::string session, SocketEnv env)
    : session_(std::move(session)), env_(std::move(env)) {}

std::pair<std::string, SocketEnv> CoreEndpoint::get() const {
  std::shared_lock lock(mutex_);
  return {session_, env_};
}

std::uint64_t CoreEndpoint::version() const {
  std::shared_lock lock(mutex_);
  return version_;
}

EndpointSnapshot CoreEndpoint::snapshot() const {
  std::shared_lock lock(mutex_);
  return {session_, env_, version_};
}

void CoreEndpoint::set(std::string session, SocketEnv env) {
  {
    std::unique_lock lock(mutex_);
    // Setting an equal endpoint leaves the version alone and logs nothing, so a caller comparing
    // versions sees no change.
    if (session == session_ && same_socket_env(env, env_)) return;
    // Copied rather than moved, because the log line below still reads session.
    session_ = session;
    env_ = std::move(env);
    ++version_;
  }
  base::log::info(kTarget, "terminal core endpoint is now session {}", session);
}

std::string debug_string(const EnsureCoreOutcome& outcome) {
  switch (outcome.kind) {
    case EnsureCoreOutcome::Kind::Ready:
      return "Ready";
    case EnsureCoreOutcome::Kind::Refused:
      return fmt::format("Refused({})", base::text::debug_quote(outcome.text));
    case EnsureCoreOutcome::Kind::InstallFailure:
      return fmt::format("InstallFailure({})", base::text::debug_quote(outcome.text));
  }
  return "Ready";
}

}  // namespace taluvo::kc_client
