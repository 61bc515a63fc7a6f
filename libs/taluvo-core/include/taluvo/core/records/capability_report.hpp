#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/core/records/runtime_types.hpp"

namespace taluvo::core {

// What a silo's agent can use right now.
struct SiloCapabilityReport {
  std::string silo;
  bool running = false;
  std::optional<std::string> profile;  // null if none
  SandboxPosture sandbox_posture = SandboxPosture::Enforce;
  std::optional<bool> host_tools;  // null if none
  bool developer_shell = false;
  bool may_delegate = false;
  std::optional<std::string> routing_mode;     // marker spelling; null if none
  std::optional<std::string> inference_model;  // null if none
  std::string timestamp;                       // RFC 3339 UTC, whole seconds, "Z"
  // Tool server -> full tool names in the agent's order; keys in ascending byte order.
  std::optional<std::map<std::string, std::vector<std::string>>> tools;  // left out if none
  std::optional<std::string> tools_absent_reason;                        // left out if none
};

// Groups tool names by the part before their first "__" ("other" for names without one).
std::map<std::string, std::vector<std::string>> group_tools(std::span<const std::string> names);

// "2026-12-21T22:19:59Z".
std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point t);

}  // namespace taluvo::core

template <>
struct taluvo::base::json::Record<taluvo::core::SiloCapabilityReport> {
  using R = taluvo::core::SiloCapabilityReport;
  static constexpr std::string_view expecting = "struct SiloCapabilityReport";
  static constexpr auto fields =
      std::tuple{field("silo", &R::silo),
                 field("running", &R::running),
                 field("profile", &R::profile, write_null),
                 field("sandbox_posture", &R::sandbox_posture),
                 field("host_tools", &R::host_tools, write_null),
                 field("developer_shell", &R::developer_shell),
                 field("may_delegate", &R::may_delegate),
                 field("routing_mode", &R::routing_mode, write_null),
                 field("inference_model", &R::inference_model, write_null),
                 field("timestamp", &R::timestamp),
                 field("tools", &R::tools),
                 field("tools_absent_reason", &R::tools_absent_reason)};
};
