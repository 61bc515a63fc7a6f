#pragma once

// Which terminal-core session the relay talks to right now, and the interface through which the
// relay asks for a daemon to be made available. The session can change while the application
// runs (a claimed legacy daemon and back), so every change bumps a version that cached
// connections are tagged with.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "taluvo/kc_client/client.hpp"
#include "taluvo/kc_client/socket.hpp"

namespace taluvo::kc_client {

struct EndpointSnapshot {
  std::string session;
  SocketEnv env;
  std::uint64_t version = 0;
};

// Shared by the relay and the core lifecycle service. A blocking read-write lock: it is never
// held across a suspension.
class CoreEndpoint {
 public:
  CoreEndpoint(std::string session, SocketEnv env);

  std::pair<std::string, SocketEnv> get() const;
  std::uint64_t version() const;
  EndpointSnapshot snapshot() const;
  // An unchanged endpoint (same session bytes, every location equal as a path) changes nothing;
  // otherwise the endpoint is replaced, the version grows by one and the switch is logged.
  void set(std::string session, SocketEnv env);

 private:
  mutable std::shared_mutex mutex_;
  std::string session_;
  SocketEnv env_;
  std::uint64_t version_ = 0;
};

// Both absent, or both present and equal as paths (component by component).
bool same_socket_env(const SocketEnv& a, const SocketEnv& b);

// What asking for a running daemon came to.
struct EnsureCoreOutcome {
  enum class Kind : std::uint8_t { InstallFailure, Refused, Ready };
  Kind kind = Kind::Ready;
  std::string text;  // the install failure's message or the refusal's reason

  static EnsureCoreOutcome ready() { return {Kind::Ready, {}}; }
  static EnsureCoreOutcome refused(std::string reason) {
    return {Kind::Refused, std::move(reason)};
  }
  static EnsureCoreOutcome install_failure(std::string message) {
    return {Kind::InstallFailure, std::move(message)};
  }
  friend bool operator==(const EnsureCoreOutcome&, const EnsureCoreOutcome&) = default;
};

// "Ready", "Refused(\"...\")", "InstallFailure(\"...\")".
std::string debug_string(const EnsureCoreOutcome& outcome);

// How the relay makes a daemon available. Shared, callable from any thread.
class CoreSessionEnsurer {
 public:
  virtual ~CoreSessionEnsurer() = default;
  virtual std::string debug_string() const = 0;
  // Ready gives success; an install failure or a refusal gives its text.
  virtual base::Awaitable<std::expected<void, std::string>> ensure_running() = 0;
  virtual base::Awaitable<EnsureCoreOutcome> ensure_core() = 0;
  // Run once after the relay's first connection: decides whose the daemon it reached is.
  virtual base::Awaitable<std::expected<void, std::string>> claim_on_connect() = 0;
};

// Where the relay keeps its ensurer: the first one installed stays.
using EnsurerSlot = std::function<void(std::shared_ptr<CoreSessionEnsurer>)>;

}  // namespace taluvo::kc_client
