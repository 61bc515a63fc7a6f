#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "taluvo/base/json.hpp"

namespace taluvo::core {

// A silo's model route. The names are the serialised spellings (files and the API).
enum class SiloRoutingMode : std::uint8_t {
  TaluvoCloud,
  DirectAnthropic,
  DirectOpenAI,
  DirectGoogle,
  DirectOpenRouter,
  Ollama,
  Omlx,
  Unknown,
};
inline constexpr std::array<std::string_view, 8> SILO_ROUTING_MODE_NAMES = {
    "TaluvoCloud",      "DirectAnthropic", "DirectOpenAI", "DirectGoogle",
    "DirectOpenRouter", "Ollama",          "Omlx",         "Unknown"};
std::string_view to_string(SiloRoutingMode mode) noexcept;
// The marker spelling: "taluvo-cloud", "direct-anthropic", "direct-openai", "direct-google",
// "direct-openrouter", "ollama", "omlx", "unknown".
std::string_view marker_spelling(SiloRoutingMode mode) noexcept;
// Exact, case-sensitive serialised name.
std::optional<SiloRoutingMode> silo_routing_mode_from_name(std::string_view name) noexcept;

// Which agent program a silo runs.
enum class AgentRuntime : std::uint8_t { OpenClaw, Goose };
// "openclaw" / "goose": the marker and API spelling.
std::string_view marker_spelling(AgentRuntime runtime) noexcept;
// "OpenClaw" / "Goose": the debug and log spelling.
std::string_view debug_spelling(AgentRuntime runtime) noexcept;
// The text of an `agent-runtime` marker, trimmed of Unicode white space; exact match only.
std::optional<AgentRuntime> agent_runtime_from_marker(std::string_view text) noexcept;

// The process chassis: every silo runs as a host process ("Docker" is read as one too).
enum class EngineType : std::uint8_t { HostProcess };
std::string_view debug_spelling(EngineType) noexcept;  // "HostProcess"
inline constexpr std::array<std::string_view, 2> ENGINE_TYPE_NAMES = {"Docker", "HostProcess"};

// The sandbox posture reported in a silo's capability report.
enum class SandboxPosture : std::uint8_t { Enforce, Off };
inline constexpr std::array<std::string_view, 2> SANDBOX_POSTURE_NAMES = {"Enforce", "Off"};

// How the process manager proves a supervised agent process is up.
enum class SupervisorProbe : std::uint8_t { HealthJson, AcpIdentity };
inline constexpr std::array<std::string_view, 2> SUPERVISOR_PROBE_NAMES = {"HealthJson",
                                                                           "AcpIdentity"};

// Where a stamped MCP caller comes from.
enum class CallerOrigin : std::uint8_t { Silo, Terminal, Outside, System };
// Exact, case-sensitive, untrimmed: "silo", "terminal", "outside", "system".
std::optional<CallerOrigin> caller_origin_parse(std::string_view text) noexcept;

// The identity of a caller of the host MCP endpoints.
struct McpCaller {
  struct Operator {
    friend bool operator==(const Operator&, const Operator&) = default;
  };
  struct Named {
    std::string name;
    friend bool operator==(const Named&, const Named&) = default;
  };
  struct Stamped {
    std::string agent;
    std::string silo;
    CallerOrigin origin;
    friend bool operator==(const Stamped&, const Stamped&) = default;
  };
  std::variant<Operator, Named, Stamped> who;

  static McpCaller operator_on_host() { return {Operator{}}; }
  static McpCaller named(std::string name) { return {Named{std::move(name)}}; }
  static McpCaller stamped(std::string agent, std::string silo, CallerOrigin origin) {
    return {Stamped{std::move(agent), std::move(silo), origin}};
  }

  // The name the caller's actions are audited under.
  std::string audit_name() const;
  friend bool operator==(const McpCaller&, const McpCaller&) = default;
};

// The error of a runtime adapter.
struct AdapterError {
  enum class Kind { ConnectionFailed, Timeout, Internal };
  Kind kind;
  std::string text;

  static AdapterError connection_failed(std::string t) {
    return {Kind::ConnectionFailed, std::move(t)};
  }
  static AdapterError timeout() { return {Kind::Timeout, {}}; }
  static AdapterError internal(std::string t) { return {Kind::Internal, std::move(t)}; }
  std::string to_string() const;
};

// "the omlx inference route is available to Goose silos only; runtime '{}' cannot use it"
std::string omlx_runtime_refusal(AgentRuntime runtime);

// Where a silo's agent server listens.
struct SiloRoute {
  std::string ip;  // IPv4 or IPv6 address text
  std::uint16_t port = 0;
  // When set, the app proxy presents "127.0.0.1:{origin_port}" as the upstream in the Origin it
  // sends instead of the address above (an application served apart from its agent's port).
  // The orchestrator publishes none: each silo runs one engine on one port.
  std::optional<std::uint16_t> origin_port;
  friend bool operator==(const SiloRoute&, const SiloRoute&) = default;
};

// Silo name (byte for byte) -> route. Published tables are immutable; a change is a new
// table swapped in whole.
class RouteTable {
 public:
  RouteTable() = default;
  explicit RouteTable(std::unordered_map<std::string, SiloRoute> routes)
      : routes_(std::move(routes)) {}

  const SiloRoute* lookup(std::string_view silo) const;
  const std::unordered_map<std::string, SiloRoute>& routes() const noexcept { return routes_; }

 private:
  std::unordered_map<std::string, SiloRoute> routes_;
};

// The current table: the orchestrator stores, readers load a snapshot without locking.
class SharedRouteTable {
 public:
  SharedRouteTable() : current_(std::make_shared<const RouteTable>()) {}
  std::shared_ptr<const RouteTable> load() const { return current_.load(); }
  void store(RouteTable table) {
    current_.store(std::make_shared<const RouteTable>(std::move(table)));
  }

 private:
  std::atomic<std::shared_ptr<const RouteTable>> current_;
};

}  // namespace taluvo::core

namespace taluvo::base::json {

template <>
struct Enum<core::SiloRoutingMode> {
  using E = core::SiloRoutingMode;
  static constexpr std::array<std::pair<E, std::string_view>, 8> variants{
      {{E::TaluvoCloud, "TaluvoCloud"},
       {E::DirectAnthropic, "DirectAnthropic"},
       {E::DirectOpenAI, "DirectOpenAI"},
       {E::DirectGoogle, "DirectGoogle"},
       {E::DirectOpenRouter, "DirectOpenRouter"},
       {E::Ollama, "Ollama"},
       {E::Omlx, "Omlx"},
       {E::Unknown, "Unknown"}}};
};
template <>
struct Enum<core::SandboxPosture> {
  using E = core::SandboxPosture;
  static constexpr std::array<std::pair<E, std::string_view>, 2> variants{
      {{E::Enforce, "Enforce"}, {E::Off, "Off"}}};
};
template <>
struct Enum<core::SupervisorProbe> {
  using E = core::SupervisorProbe;
  static constexpr std::array<std::pair<E, std::string_view>, 2> variants{
      {{E::HealthJson, "HealthJson"}, {E::AcpIdentity, "AcpIdentity"}}};
};

namespace detail {
// The engine words as read: the legacy "Docker" is read as a host process too.
enum class EngineWord : std::uint8_t { Docker, HostProcess };
}  // namespace detail
template <>
struct Enum<detail::EngineWord> {
  using E = detail::EngineWord;
  static constexpr std::array<std::pair<E, std::string_view>, 2> variants{
      {{E::Docker, "Docker"}, {E::HostProcess, "HostProcess"}}};
};
template <>
struct Codec<core::EngineType> {
  static bool read(Reader& r, core::EngineType& out) {
    detail::EngineWord w{};
    if (!Codec<detail::EngineWord>::read(r, w)) return false;
    out = core::EngineType::HostProcess;
    return true;
  }
  static void write(Writer& w, core::EngineType) { w.string("HostProcess"); }
};

}  // namespace taluvo::base::json
