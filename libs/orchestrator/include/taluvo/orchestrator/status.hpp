/*
 * Value types for what state a silo is in. One variant holds the state, and its Paused alternative
 * carries a second variant with the cause and the data belonging to it. The defaulted comparisons
 * chain through both levels, so two statuses are equal only when they hold the same alternatives
 * with equal fields.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace taluvo::orchestrator {

struct PauseReason {
  struct CloudSessionRevoked {
    friend bool operator==(const CloudSessionRevoked&, const CloudSessionRevoked&) = default;
  };
  struct UserRequested {
    friend bool operator==(const UserRequested&, const UserRequested&) = default;
  };
  struct SandboxUnavailable {
    std::string detail;
    friend bool operator==(const SandboxUnavailable&, const SandboxUnavailable&) = default;
  };
  // Both numbers take part in equality: { 3, 300 } and { 4, 300 } are different reasons.
  struct CrashLoop {
    std::uint32_t count = 0;
    std::uint64_t window_seconds = 0;
    friend bool operator==(const CrashLoop&, const CrashLoop&) = default;
  };
  struct OllamaUnavailable {
    friend bool operator==(const OllamaUnavailable&, const OllamaUnavailable&) = default;
  };
  // The first alternative is also the default, so a PauseReason built without a value reads as
  // CloudSessionRevoked.
  std::variant<CloudSessionRevoked, UserRequested, SandboxUnavailable, CrashLoop, OllamaUnavailable>
      value;
  friend bool operator==(const PauseReason&, const PauseReason&) = default;
};

struct SiloStatus {
  struct Running {
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Paused {
    PauseReason reason;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Starting {
    friend bool operator==(const Starting&, const Starting&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  // Order matters here too: a default-constructed SiloStatus is Running, so code that means
  // another state must name it, as boot() does with Stopped.
  std::variant<Running, Paused, Stopped, Starting, Failed, Unknown> value;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const SiloStatus&, const SiloStatus&) = default;
};

// The debug form used in log lines, e.g. Paused { reason: CrashLoop { count: 3,
// window_seconds: 300 } } or Failed("text").
std::string debug_string(const PauseReason& reason);
std::string debug_string(const SiloStatus& status);

}  // namespace taluvo::orchestrator
