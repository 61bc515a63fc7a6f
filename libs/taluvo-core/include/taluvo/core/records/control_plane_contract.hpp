/*
 * Carries the management API's answers and request bodies between C++ structs and JSON. The
 * structs in taluvo::core hold the data, and the specialisations below them in taluvo::base::json
 * bind members to keys. A new member therefore needs two edits, one in the struct and one in its
 * field list, and its place in that list decides where the key appears. Optional members come in
 * two kinds: those listed with write_null keep their key and write null when empty, while the
 * others drop the key.
 */
#pragma once

// Records of the management API contract: status and preflight answers, silo requests and
// prompt outcomes. Compact JSON with keys in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/core/records/control_plane_contract/silo_capabilities.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/settings/sandbox_types.hpp"

namespace taluvo::core {

// "system" in any letter case: no new silo may take it, and the silo of that name cannot
// be deleted. Neither validates the name.
bool is_reserved_silo_name(std::string_view name);
bool is_delete_protected_silo(std::string_view name);

// --- Status and preflight ---------------------------------------------------------------

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;  // null if none
  std::optional<std::string> date;   // null if none
};

// A default-built answer describes a host where nothing is available: both engine flags are false
// and both statuses say unavailable. Nothing here ties the flags to the statuses, so code that
// fills one has to set the others as well.
struct StatusResponse {
  std::vector<SandboxInfo> sandboxes;
  DaemonStatus engine_status = DaemonStatus::Unavailable;
  bool engine_available = false;
  bool host_engine_available = false;
  // Plain text, unlike engine_status, so the type puts no limit on its values.
  std::string runtime_status = "unavailable";
  std::optional<std::string> runtime_status_detail;  // left out if none
  OllamaStatus ollama;
  // The key stays in the JSON as null when there is no update, while runtime_status_detail,
  // installation_id and approval_gate_mode vanish when empty. A consumer has to cope with both
  // forms.
  std::optional<UpdateInfo> update_available;  // null if none
  std::string workspace_dir;
  std::optional<std::string> installation_id;     // left out if none
  std::optional<std::string> approval_gate_mode;  // left out if none
  std::string app_version;
};

// The JSON texts are listed by hand in the Enum table below, so a new enumerator also needs a row
// there and a larger array size.
enum class ActionablePath : std::uint8_t {
  ProvideProviderKey,
  CloudLogin,
  InstallOllama,
  StartOllama,
  InstallOmlx,
  InstallOmlxModel,
};

// The type does not check that the ready flag, the routes and the preferred route agree; that is
// left to the code that fills them in.
struct PreflightResponse {
  bool ready = false;
  std::vector<SiloRoutingMode> available_routes;
  std::optional<SiloRoutingMode> preferred_route;  // null if none
  std::vector<ActionablePath> actionable_paths;
};

// The preflight's keys written directly into this object, then the oMLX state.
struct PreflightStatusResponse {
  PreflightResponse preflight;
  bool omlx_available = false;
  std::optional<std::string> omlx_url;  // left out if none
};

// The preflight is nested under its own key here, not spread into the object as in
// PreflightStatusResponse.
struct CreateError {
  std::string error;
  std::optional<PreflightResponse> preflight;  // null if none
};

// --- Silo requests and prompt outcomes ----------------------------------------------------

// The body of /api/silo/start, /stop and /delete (creation adds its own keys).
struct SiloRequest {
  std::string name;
  std::optional<std::string> engine;
  // Three states: empty means the request said nothing, which differs from an explicit false.
  // Testing the optional itself is true even when it holds false, so read the value separately.
  std::optional<bool> cloud;
  std::optional<std::string> provider;
  std::optional<std::string> api_key;
  std::optional<std::string> runtime;
  std::optional<bool> host_tools;
};

struct SiloPromptRequest {
  std::string prompt;
  std::optional<std::string> thread_id;
  std::optional<std::string> caller;
  std::optional<bool> host_tools;
  // The same 300 stands in three places: this initialiser serves structs built in C++,
  // default_value in the Record below serves JSON without the key, and routes.hpp has
  // DEFAULT_INACTIVITY_TIMEOUT_SECS. Change them together, or the default depends on how the
  // request was made.
  std::uint32_t inactivity_timeout_seconds = 300;
};

struct TurnConcluded {
  std::string stop_reason;
};
struct TurnFailed {
  std::string message;
};
// How a prompt turn ended; a failed turn is still a successful answer.
struct SiloPromptTerminal : std::variant<TurnConcluded, TurnFailed> {
  using variant::variant;
};

// A default-built outcome holds TurnConcluded with an empty stop_reason, because a variant starts
// with its first alternative. Code that reports a failure must set the terminal explicitly; an
// empty text does not mark one.
struct SiloPromptOutcome {
  std::string text;
  std::string session_id;
  SiloPromptTerminal terminal;
};

// The provider is mandatory here, whereas SiloRequest leaves it optional.
struct ConfigureProviderRequest {
  std::string name;
  std::string provider;
  std::optional<std::string> api_key;
};

}  // namespace taluvo::core

namespace taluvo::base::json {

// A specialisation must be declared before the first use that would instantiate the template for
// that type. Keeping these in the same header as the structs ensures that.
template <>
struct Record<core::UpdateInfo> {
  using R = core::UpdateInfo;
  static constexpr std::string_view expecting = "struct UpdateInfo";
  static constexpr auto fields =
      std::tuple{field("version", &R::version), field("notes", &R::notes, write_null),
                 field("date", &R::date, write_null)};
};

template <>
struct Record<core::StatusResponse> {
  using R = core::StatusResponse;
  static constexpr std::string_view expecting = "struct StatusResponse";
  // Nested values such as sandboxes and ollama are written by the codecs of their own types, so a
  // change to SandboxInfo or OllamaStatus also changes this answer.
  static constexpr auto fields =
      std::tuple{field("sandboxes", &R::sandboxes),
                 field("engine_status", &R::engine_status),
                 field("engine_available", &R::engine_available),
                 field("host_engine_available", &R::host_engine_available),
                 field("runtime_status", &R::runtime_status),
                 field("runtime_status_detail", &R::runtime_status_detail),
                 field("ollama", &R::ollama),
                 field("update_available", &R::update_available, write_null),
                 field("workspace_dir", &R::workspace_dir),
                 field("installation_id", &R::installation_id),
                 field("approval_gate_mode", &R::approval_gate_mode),
                 field("app_version", &R::app_version)};
};

template <>
struct Enum<core::ActionablePath> {
  using E = core::ActionablePath;
  // The texts are separate literals, so renaming an enumerator in C++ leaves the JSON as it was.
  static constexpr std::array<std::pair<E, std::string_view>, 6> variants{
      {{E::ProvideProviderKey, "ProvideProviderKey"},
       {E::CloudLogin, "CloudLogin"},
       {E::InstallOllama, "InstallOllama"},
       {E::StartOllama, "StartOllama"},
       {E::InstallOmlx, "InstallOmlx"},
       {E::InstallOmlxModel, "InstallOmlxModel"}}};
};

template <>
struct Record<core::PreflightResponse> {
  using R = core::PreflightResponse;
  static constexpr std::string_view expecting = "struct PreflightResponse";
  // A default-built value gives
  // {"ready":false,"available_routes":[],"preferred_route":null,"actionable_paths":[]}.
  static constexpr auto fields =
      std::tuple{field("ready", &R::ready), field("available_routes", &R::available_routes),
                 field("preferred_route", &R::preferred_route, write_null),
                 field("actionable_paths", &R::actionable_paths)};
};

// Needs its own codec because a Record puts a member under a key of its own, which would nest the
// preflight. The result starts with "ready" and has no "preflight" key. Both functions must follow
// the key list of PreflightResponse when that changes.
template <>
struct Codec<core::PreflightStatusResponse> {
  static void write(Writer& w, const core::PreflightStatusResponse& p);
  static bool read(Reader& r, core::PreflightStatusResponse& p);
};

template <>
struct Record<core::CreateError> {
  using R = core::CreateError;
  static constexpr std::string_view expecting = "struct CreateError";
  static constexpr auto fields =
      std::tuple{field("error", &R::error), field("preflight", &R::preflight, write_null)};
};

template <>
struct Record<core::SiloRequest> {
  using R = core::SiloRequest;
  static constexpr std::string_view expecting = "struct SiloRequest";
  static constexpr auto fields = std::tuple{field("name", &R::name),
                                            field("engine", &R::engine),
                                            field("cloud", &R::cloud),
                                            field("provider", &R::provider),
                                            field("api_key", &R::api_key),
                                            field("runtime", &R::runtime),
                                            field("host_tools", &R::host_tools)};
};

template <>
struct Record<core::SiloPromptRequest> {
  using R = core::SiloPromptRequest;
  static constexpr std::string_view expecting = "struct SiloPromptRequest";
  // The body {"prompt":"hi"} is enough: the three optionals stay empty and the time-out becomes
  // 300.
  static constexpr auto fields =
      std::tuple{field("prompt", &R::prompt), field("thread_id", &R::thread_id),
                 field("caller", &R::caller), field("host_tools", &R::host_tools),
                 field("inactivity_timeout_seconds", &R::inactivity_timeout_seconds,
                       default_value<std::uint32_t>(300))};
};

template <>
struct Record<core::TurnConcluded> {
  static constexpr std::string_view expecting = "struct variant SiloPromptTerminal::TurnConcluded";
  static constexpr auto fields =
      std::tuple{field("stop_reason", &core::TurnConcluded::stop_reason)};
};
template <>
struct Record<core::TurnFailed> {
  // The text says Failed, like the tag "failed", and not the C++ name TurnFailed.
  static constexpr std::string_view expecting = "struct variant SiloPromptTerminal::Failed";
  static constexpr auto fields = std::tuple{field("message", &core::TurnFailed::message)};
};
// The tag shares one object with the alternative's own keys: TurnFailed with the message "x"
// becomes {"kind":"failed","message":"x"}. An alternative therefore must not have a key called
// "kind" itself.
template <>
struct Sum<core::SiloPromptTerminal> {
  static constexpr std::string_view expecting = "internally tagged enum SiloPromptTerminal";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants = std::tuple{variant<core::TurnConcluded>("turn_concluded"),
                                              variant<core::TurnFailed>("failed")};
};

template <>
struct Record<core::SiloPromptOutcome> {
  using R = core::SiloPromptOutcome;
  static constexpr std::string_view expecting = "struct SiloPromptOutcome";
  static constexpr auto fields =
      std::tuple{field("text", &R::text), field("session_id", &R::session_id),
                 field("terminal", &R::terminal)};
};

template <>
struct Record<core::ConfigureProviderRequest> {
  using R = core::ConfigureProviderRequest;
  static constexpr std::string_view expecting = "struct ConfigureProviderRequest";
  static constexpr auto fields = std::tuple{
      field("name", &R::name), field("provider", &R::provider), field("api_key", &R::api_key)};
};

}  // namespace taluvo::base::json
