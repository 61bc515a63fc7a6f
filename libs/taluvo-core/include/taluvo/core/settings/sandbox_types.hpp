/*
 * Holds the run state of silos and of their engine as plain values and fixes how they appear in
 * JSON. SandboxStatus is a variant with one small struct per state, so a pause reason or an error
 * message exists only in the state it belongs to. SandboxInfo joins that status with optional
 * details and the capabilities of one silo. The second half describes these types to the JSON
 * codec and has to be kept in step with the structs by hand.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "taluvo/base/json.hpp"
#include "taluvo/core/records/control_plane_contract/silo_capabilities.hpp"

namespace taluvo::core {

// A silo's run state. Data-less states are written as their name; Paused as
// {"Paused":{"reason":...}} and Error as {"Error":"message"}.
struct SandboxNotCreated {};
struct SandboxCreated {};
struct SandboxRunning {};
struct SandboxStarting {};
struct SandboxStopped {};
struct SandboxPaused {
  std::string reason;
};
struct SandboxUnknown {};
struct SandboxError {
  std::string message;
};
struct SandboxDaemonUnavailable {};

// A class of its own rather than an alias, which gives the JSON description a distinct type to
// attach to. The inherited constructors let status = SandboxRunning{} work: the value is converted
// to a SandboxStatus, then move-assigned. A default-constructed status is SandboxNotCreated, the
// first alternative, so reordering the list changes that default.
struct SandboxStatus : std::variant<SandboxNotCreated, SandboxCreated, SandboxRunning,
                                    SandboxStarting, SandboxStopped, SandboxPaused, SandboxUnknown,
                                    SandboxError, SandboxDaemonUnavailable> {
  using variant::variant;
};

// The state of the silo engine: only these two are ever written.
enum class DaemonStatus : std::uint8_t { Running, Unavailable };

struct OllamaStatus {
  bool connected = false;
  std::optional<std::string> version;  // null if none
};

// One silo row of the status answer.
struct SandboxInfo {
  std::string name;
  SandboxStatus status;
  std::optional<std::string> instance_id;    // null if none
  std::optional<std::string> health;         // null if none
  // Empty is not the same as 0, which is a known uptime of less than a second.
  std::optional<std::uint64_t> uptime_secs;  // null if none
  std::optional<std::string> dashboard_url;  // null if none
  std::optional<std::string> engine;         // null if none; only "host" is written
  std::optional<bool> developer_shell;       // left out if unknown
  SiloCapabilities capabilities;
};

}  // namespace taluvo::core

namespace taluvo::base::json {

// Describes a state without data. The macro adds core:: to T itself, so pass the bare type name,
// and use it directly inside taluvo::base::json, where Record can be specialized.
#define TALUVO_CORE_UNIT_RECORD(T, NAME)                \
  template <>                                           \
  struct Record<core::T> {                              \
    static constexpr std::string_view expecting = NAME; \
    static constexpr auto fields = std::tuple{};        \
  };
TALUVO_CORE_UNIT_RECORD(SandboxNotCreated, "unit variant SandboxStatus::NotCreated")
TALUVO_CORE_UNIT_RECORD(SandboxCreated, "unit variant SandboxStatus::Created")
TALUVO_CORE_UNIT_RECORD(SandboxRunning, "unit variant SandboxStatus::Running")
TALUVO_CORE_UNIT_RECORD(SandboxStarting, "unit variant SandboxStatus::Starting")
TALUVO_CORE_UNIT_RECORD(SandboxStopped, "unit variant SandboxStatus::Stopped")
TALUVO_CORE_UNIT_RECORD(SandboxUnknown, "unit variant SandboxStatus::Unknown")
TALUVO_CORE_UNIT_RECORD(SandboxDaemonUnavailable, "unit variant SandboxStatus::DaemonUnavailable")
#undef TALUVO_CORE_UNIT_RECORD

template <>
struct Record<core::SandboxPaused> {
  static constexpr std::string_view expecting = "struct variant SandboxStatus::Paused";
  static constexpr auto fields = std::tuple{field("reason", &core::SandboxPaused::reason)};
};
// A newtype variant: the message itself.
template <>
struct Codec<core::SandboxError> {
  // Handles the bare string only; the key "Error" comes from the Sum below. A failed string read
  // is passed on as false.
  static bool read(Reader& r, core::SandboxError& e) { return r.read_string(e.message); }
  static void write(Writer& w, const core::SandboxError& e) { w.string(e.message); }
};
template <>
struct Sum<core::SandboxStatus> {
  static constexpr std::string_view expecting = "enum SandboxStatus";
  // There is no tag member here, unlike the sums in mcp_servers.hpp, so the name itself leads to
  // the payload: a pause for "update" is {"Paused":{"reason":"update"}}. A state added to
  // SandboxStatus needs its entry here as well.
  static constexpr auto variants =
      std::tuple{variant<core::SandboxNotCreated>("NotCreated"),
                 variant<core::SandboxCreated>("Created"),
                 variant<core::SandboxRunning>("Running"),
                 variant<core::SandboxStarting>("Starting"),
                 variant<core::SandboxStopped>("Stopped"),
                 variant<core::SandboxPaused>("Paused"),
                 variant<core::SandboxUnknown>("Unknown"),
                 variant<core::SandboxError>("Error"),
                 variant<core::SandboxDaemonUnavailable>("DaemonUnavailable")};
};

template <>
struct Enum<core::DaemonStatus> {
  using E = core::DaemonStatus;
  // Raise the array size together with the entries. A size of 3 with two entries still compiles
  // and leaves a third pair of Running and an empty name.
  static constexpr std::array<std::pair<E, std::string_view>, 2> variants{
      {{E::Running, "Running"}, {E::Unavailable, "Unavailable"}}};
};

template <>
struct Record<core::OllamaStatus> {
  using R = core::OllamaStatus;
  static constexpr std::string_view expecting = "struct OllamaStatus";
  static constexpr auto fields =
      std::tuple{field("connected", &R::connected), field("version", &R::version, write_null)};
};

template <>
struct Record<core::SandboxInfo> {
  using R = core::SandboxInfo;
  static constexpr std::string_view expecting = "struct SandboxInfo";
  // Only developer_shell is an optional without write_null, so a reader must take its absence as
  // unknown, not as false.
  static constexpr auto fields = std::tuple{field("name", &R::name),
                                            field("status", &R::status),
                                            field("instance_id", &R::instance_id, write_null),
                                            field("health", &R::health, write_null),
                                            field("uptime_secs", &R::uptime_secs, write_null),
                                            field("dashboard_url", &R::dashboard_url, write_null),
                                            field("engine", &R::engine, write_null),
                                            field("developer_shell", &R::developer_shell),
                                            field("capabilities", &R::capabilities)};
};

}  // namespace taluvo::base::json
