/*
 * Maps the runtime enums to and from the spellings used in markers, messages and audit records,
 * and looks up silo routes. Parsing gives an empty optional for unknown text, leaving the caller
 * to choose a default or refuse.
 */
#include "taluvo/core/records/runtime_types.hpp"

#include "core_detail.hpp"

namespace taluvo::core {

// The enum value is used as an index, so the names table must list the modes in enum order and
// cover each one; silo_routing_mode_from_name relies on the same order in reverse.
std::string_view to_string(SiloRoutingMode mode) noexcept {
  return SILO_ROUTING_MODE_NAMES[static_cast<std::size_t>(mode)];
}

std::string_view marker_spelling(SiloRoutingMode mode) noexcept {
  // Also indexed by the enum value. A new mode needs its spelling at the matching position here as
  // well as in the names table.
  static constexpr std::array<std::string_view, 8> spellings = {
      "taluvo-cloud",      "direct-anthropic", "direct-openai", "direct-google",
      "direct-openrouter", "ollama",           "omlx",          "unknown"};
  return spellings[static_cast<std::size_t>(mode)];
}

std::optional<SiloRoutingMode> silo_routing_mode_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < SILO_ROUTING_MODE_NAMES.size(); ++i)
    if (SILO_ROUTING_MODE_NAMES[i] == name) return static_cast<SiloRoutingMode>(i);
  return std::nullopt;
}

// Any runtime other than Goose is spelled "openclaw", so adding a third one means changing this
// and debug_spelling.
std::string_view marker_spelling(AgentRuntime runtime) noexcept {
  return runtime == AgentRuntime::Goose ? "goose" : "openclaw";
}

std::string_view debug_spelling(AgentRuntime runtime) noexcept {
  return runtime == AgentRuntime::Goose ? "Goose" : "OpenClaw";
}

std::optional<AgentRuntime> agent_runtime_from_marker(std::string_view text) noexcept {
  // Surrounding whitespace, such as a trailing newline in the marker file, is ignored, but case is
  // not: "Goose" is rejected.
  auto t = base::text::trim_unicode(text);
  if (t == "goose") return AgentRuntime::Goose;
  if (t == "openclaw") return AgentRuntime::OpenClaw;
  return std::nullopt;
}

std::string_view debug_spelling(EngineType) noexcept {
  return "HostProcess";
}

std::optional<CallerOrigin> caller_origin_parse(std::string_view text) noexcept {
  if (text == "silo") return CallerOrigin::Silo;
  if (text == "terminal") return CallerOrigin::Terminal;
  if (text == "outside") return CallerOrigin::Outside;
  if (text == "system") return CallerOrigin::System;
  return std::nullopt;
}

// Picks the name by how the caller is known. An operator and a stamped terminal both appear as
// "host", and a stamped silo appears under its silo name.
std::string McpCaller::audit_name() const {
  struct V {
    std::string operator()(const Operator&) const { return "host"; }
    std::string operator()(const Named& n) const { return n.name; }
    std::string operator()(const Stamped& s) const {
      switch (s.origin) {
        case CallerOrigin::Silo:
          return s.silo;
        case CallerOrigin::Terminal:
          return "host";
        case CallerOrigin::Outside:
          return "outside";
        case CallerOrigin::System:
          return "system";
      }
      // Reached only if origin holds a value outside the listed cases.
      return "host";
    }
  };
  return std::visit(V{}, who);
}

std::string AdapterError::to_string() const {
  switch (kind) {
    case Kind::ConnectionFailed:
      return "connection failed: " + text;
    case Kind::Timeout:
      return "adapter timeout";
    case Kind::Internal:
      return "internal error: " + text;
  }
  return {};
}

std::string omlx_runtime_refusal(AgentRuntime runtime) {
  return "the omlx inference route is available to Goose silos only; runtime '" +
         std::string(marker_spelling(runtime)) + "' cannot use it";
}

// The pointer refers to the entry inside the table, so it must not be kept beyond the table's life
// or the entry's removal. Null means the silo has no route.
const SiloRoute* RouteTable::lookup(std::string_view silo) const {
  auto it = routes_.find(std::string(silo));
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace taluvo::core
