/*
 * Defines plain data structs and, further down, the JSON mappings that go with them. An Enum
 * specialisation pairs enumerators with wire words, and a Record lists a struct's keys; a nested
 * member, such as the terminal inside an open reply, is mapped by the specialisation for its own
 * type. HarnessAgentSummary differs: its keys depend on its values, so it has a hand-written
 * Codec. Absence has two forms: an optional listed with write_null is written as null, and a
 * reply's optional listed without it is left out. The comments on the struct members and the field
 * lists both record this choice and must agree.
 */
#pragma once

// Records of the terminal, layout-document and harness-agent routes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/core/creation/types.hpp"
#include "taluvo/core/records/control_plane_contract/terminal_program.hpp"

namespace taluvo::core {

enum class TerminalLifecycleState : std::uint8_t { Live, Finished, Unknown };
// The daemon's state text: exactly "live" or "finished"; anything else is Unknown.
TerminalLifecycleState terminal_lifecycle_state_from(std::string_view text) noexcept;

enum class AgentKind : std::uint8_t { Harness, Local };
enum class AgentView : std::uint8_t { Terminal, Chat };
enum class MemoryPressure : std::uint8_t { Normal, Elevated, Critical, Unknown };
enum class HarnessInstallState : std::uint8_t { None, Running, Succeeded, Failed };
// Tells the client how an open request was met. Started and StartedFresh are separate outcomes
// with separate wire words, so code that handles one has to consider the other.
enum class HarnessAgentOpenOutcome : std::uint8_t { Started, Reattached, Resumed, StartedFresh };

// The detected state of a terminal agent, as screen detection reports it.
enum class DetectedAgentState : std::uint8_t { Working, Blocked, Idle, Unknown };
// Gives the word to put in TerminalStateEvent::state, which is a plain string. The Enum
// specialisation for DetectedAgentState spells the same states for JSON, so the two must stay in
// step.
std::string_view wire_word(DetectedAgentState s) noexcept;

struct TerminalSummary {
  std::string id;
  std::optional<std::string> name;         // null if none
  std::optional<TerminalProgram> program;  // null if none
  std::vector<std::string> argv;
  std::string cwd;
  // Starts as Unknown, so a summary that was never given a state does not claim that the terminal
  // is live or finished.
  TerminalLifecycleState state = TerminalLifecycleState::Unknown;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string title;
  std::optional<std::string> parent;      // null if none
  // Null keeps "no exit code" apart from a real exit code of 0.
  std::optional<std::int32_t> exit_code;  // null if none
};

// The optional members keep "not given" apart from a given value: cols without a value is not the
// same as cols of 0, so test for presence before using them.
struct CreateTerminalRequest {
  TerminalProgram program = TerminalProgram::ClaudeCode;
  std::optional<std::string> cwd;
  std::optional<std::string> name;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

struct CreateShellRequest {
  std::string silo;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

struct TerminalTicketResponse {
  std::string ticket;
  std::string terminal_id;
  std::string ws_path;  // "/ws/terminals/{id}"
  // A duration counted from the reply, not a clock time, so the client needs no clock in step with
  // the server's.
  std::uint64_t expires_in_secs = 0;
};

struct TerminalStateEvent {
  std::optional<std::string> title;  // left out if none
  std::uint8_t version = 1;
  std::string terminal_id;
  // Being a string, it is not checked by the compiler; take the text from
  // wire_word(DetectedAgentState) rather than typing it in.
  std::string state;  // a DetectedAgentState word
  std::uint64_t pending_messages = 0;
};

struct OperatorTerminalSendRequest {
  std::string text;
  // Has three states: not given, false and true. Testing only whether the optional holds a value
  // would treat an explicit false as a yes.
  std::optional<bool> immediate;
};

struct OperatorTerminalSendResponse {
  std::string terminal_id;
  std::string status;  // "delivered" or "queued"
  // Nothing in the struct ties this flag to status, so the code that fills the reply has to set
  // both, and set them to agree.
  bool delivered = false;
  std::uint64_t pending_messages = 0;
};

struct TerminalEndingResponse {
  std::string terminal_id;
  // Null and left out differ within this one reply: exit_code keeps its key when there is no
  // value, while reason loses its key.
  std::optional<std::int32_t> exit_code;  // null if none
  std::optional<std::string> reason;      // left out if none
  std::string output;
};

struct TerminalErrorResponse {
  std::string error;
  std::string message;
  std::optional<std::string> start_command;  // left out if none
  std::optional<std::string> session;        // left out if none
};

// The value is free-form JSON that this layer does not interpret; the version travels beside it,
// not inside it. The put request, the put reply and the conflict reply use the same version type,
// so a number can be passed from one to another without conversion.
struct LayoutDocResponse {
  base::json::Value value;
  std::uint64_t version = 0;
};
struct LayoutDocPutRequest {
  base::json::Value value;
  std::uint64_t version = 0;
};
struct LayoutDocPutResponse {
  std::uint64_t version = 0;
};
// Carries a value and a version besides the error text, the same pair as LayoutDocResponse, so a
// client can take up the document from the refusal itself without a second read.
struct LayoutDocConflictResponse {
  std::string error = "conflict";
  std::string message;
  base::json::Value value;
  std::uint64_t version = 0;
};

struct HarnessInstallOffer {
  std::string vendor;
  std::string command;
};

struct HarnessDetection {
  // The initialiser is a real program, not a "none" value, so a detection whose harness was never
  // set would be reported as Claude Code. Set it for each program examined.
  TerminalProgram harness = TerminalProgram::ClaudeCode;
  bool found = false;
  std::optional<std::string> path;             // null if none
  std::optional<std::string> version;          // null if none
  // An offer is a vendor and a command together; making the whole struct optional prevents a reply
  // with only one of the two keys.
  std::optional<HarnessInstallOffer> install;  // left out if none
};

struct HarnessInstallStatusResponse {
  TerminalProgram harness = TerminalProgram::ClaudeCode;
  HarnessInstallState state = HarnessInstallState::None;
  std::optional<std::int32_t> exit_code;  // null if none
  std::string output;
};

// Has no Record, because two of its keys are written only for certain values and a fixed field
// list does not express that. A new member therefore has to be added by hand to the Codec and to
// to_value, which must produce the same object.
struct HarnessAgentSummary {
  std::optional<std::string> parent;  // left out if none
  std::string name;
  std::optional<TerminalProgram> harness;  // left out if none
  // Harness is the unwritten default: a summary without a kind key describes a Harness agent.
  // Changing this initialiser would change the meaning of such objects.
  AgentKind kind = AgentKind::Harness;     // written only when Local
  std::string folder;
  std::optional<std::string> terminal_id;  // null if none
  std::uint64_t created_at_ms = 0;
  bool live = false;
  std::optional<std::string> silo;  // left out if none
  bool folder_missing = false;      // written only when true
};
// The same object as an in-memory value.
base::json::Value to_value(const HarnessAgentSummary& s);

struct CreateHarnessAgentRequest {
  AgentView view = AgentView::Terminal;
  // A plain string rather than an optional, so after reading, a missing name, a null name and an
  // empty one look alike. The route needs only the empty test to decide whether to choose a name.
  std::string name;  // absent or null: empty, the route chooses
  TerminalProgram harness = TerminalProgram::ClaudeCode;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<std::string> silo;
  bool create_folder = false;
};

struct RenameHarnessAgentRequest {
  std::string name;
};
struct RepointHarnessAgentRequest {
  std::string silo;
};

// Bundles the agent with the terminal that was opened for it. The terminal is optional, so check
// that it is there before reading its id; the agent's own terminal_id is a separate optional.
struct HarnessAgentOpenResponse {
  HarnessAgentSummary agent;
  std::optional<TerminalSummary> terminal;  // left out if none
  HarnessAgentOpenOutcome outcome = HarnessAgentOpenOutcome::Started;
  std::optional<std::string> note;  // left out if none
};

struct AgentMemoryEntry {
  std::string name;
  std::optional<std::string> silo;            // left out if none
  // Null means that there is no figure, which differs from a measured 0; a sum or a sort over the
  // agents has to handle the two separately.
  std::optional<std::uint64_t> memory_bytes;  // null if none
  std::optional<std::uint64_t> idle_ms;       // null if none
};

struct AgentMemoryResponse {
  // Unknown by default, so a reply built without a reading does not pass for Normal pressure.
  MemoryPressure pressure = MemoryPressure::Unknown;
  std::vector<AgentMemoryEntry> agents;
};

}  // namespace taluvo::core

namespace taluvo::base::json {

// Pairs each state with its word by name, so reordering the enum does not alter the JSON. The
// array length is written out: a new enumerator needs a new pair and a higher count.
// terminal_lifecycle_state_from tests only for "live" and "finished", yet the text "unknown" still
// ends as Unknown there, through its fallback.
template <>
struct Enum<core::TerminalLifecycleState> {
  using E = core::TerminalLifecycleState;
  static constexpr std::array<std::pair<E, std::string_view>, 3> variants{
      {{E::Live, "live"}, {E::Finished, "finished"}, {E::Unknown, "unknown"}}};
};
template <>
struct Enum<core::AgentKind> {
  using E = core::AgentKind;
  static constexpr std::array<std::pair<E, std::string_view>, 2> variants{
      {{E::Harness, "harness"}, {E::Local, "local"}}};
};
template <>
struct Enum<core::AgentView> {
  using E = core::AgentView;
  static constexpr std::array<std::pair<E, std::string_view>, 2> variants{
      {{E::Terminal, "terminal"}, {E::Chat, "chat"}}};
};
template <>
struct Enum<core::MemoryPressure> {
  using E = core::MemoryPressure;
  static constexpr std::array<std::pair<E, std::string_view>, 4> variants{
      {{E::Normal, "normal"},
       {E::Elevated, "elevated"},
       {E::Critical, "critical"},
       {E::Unknown, "unknown"}}};
};
template <>
struct Enum<core::HarnessInstallState> {
  using E = core::HarnessInstallState;
  static constexpr std::array<std::pair<E, std::string_view>, 4> variants{
      {{E::None, "none"},
       {E::Running, "running"},
       {E::Succeeded, "succeeded"},
       {E::Failed, "failed"}}};
};
// The words are spelled out and not derived from the enumerator names: StartedFresh becomes
// "started_fresh", with an underscore.
template <>
struct Enum<core::HarnessAgentOpenOutcome> {
  using E = core::HarnessAgentOpenOutcome;
  static constexpr std::array<std::pair<E, std::string_view>, 4> variants{
      {{E::Started, "started"},
       {E::Reattached, "reattached"},
       {E::Resumed, "resumed"},
       {E::StartedFresh, "started_fresh"}}};
};
// Used when a DetectedAgentState is itself a JSON value. TerminalStateEvent does not pass through
// here, since its state is already text.
template <>
struct Enum<core::DetectedAgentState> {
  using E = core::DetectedAgentState;
  static constexpr std::array<std::pair<E, std::string_view>, 4> variants{
      {{E::Working, "working"},
       {E::Blocked, "blocked"},
       {E::Idle, "idle"},
       {E::Unknown, "unknown"}}};
};

template <>
struct Record<core::TerminalSummary> {
  using R = core::TerminalSummary;
  static constexpr std::string_view expecting = "struct TerminalSummary";
  // The four optionals carry write_null, so their keys stay in the object: an unnamed terminal
  // that has no exit code is written with "name":null and "exit_code":null.
  static constexpr auto fields = std::tuple{field("id", &R::id),
                                            field("name", &R::name, write_null),
                                            field("program", &R::program, write_null),
                                            field("argv", &R::argv),
                                            field("cwd", &R::cwd),
                                            field("state", &R::state),
                                            field("cols", &R::cols),
                                            field("rows", &R::rows),
                                            field("title", &R::title),
                                            field("parent", &R::parent, write_null),
                                            field("exit_code", &R::exit_code, write_null)};
};
template <>
struct Record<core::CreateTerminalRequest> {
  using R = core::CreateTerminalRequest;
  static constexpr std::string_view expecting = "struct CreateTerminalRequest";
  static constexpr auto fields =
      std::tuple{field("program", &R::program), field("cwd", &R::cwd), field("name", &R::name),
                 field("cols", &R::cols), field("rows", &R::rows)};
};
template <>
struct Record<core::CreateShellRequest> {
  using R = core::CreateShellRequest;
  static constexpr std::string_view expecting = "struct CreateShellRequest";
  static constexpr auto fields =
      std::tuple{field("silo", &R::silo), field("cols", &R::cols), field("rows", &R::rows)};
};
template <>
struct Record<core::TerminalTicketResponse> {
  using R = core::TerminalTicketResponse;
  static constexpr std::string_view expecting = "struct TerminalTicketResponse";
  static constexpr auto fields =
      std::tuple{field("ticket", &R::ticket), field("terminal_id", &R::terminal_id),
                 field("ws_path", &R::ws_path), field("expires_in_secs", &R::expires_in_secs)};
};
template <>
struct Record<core::TerminalStateEvent> {
  using R = core::TerminalStateEvent;
  static constexpr std::string_view expecting = "struct TerminalStateEvent";
  // The title has no write_null, so an event without one has no title key at all. A client should
  // read that as "no title in this event", not as an empty title.
  static constexpr auto fields =
      std::tuple{field("title", &R::title), field("version", &R::version),
                 field("terminal_id", &R::terminal_id), field("state", &R::state),
                 field("pending_messages", &R::pending_messages)};
};
template <>
struct Record<core::OperatorTerminalSendRequest> {
  using R = core::OperatorTerminalSendRequest;
  static constexpr std::string_view expecting = "struct OperatorTerminalSendRequest";
  static constexpr auto fields =
      std::tuple{field("text", &R::text), field("immediate", &R::immediate)};
};
template <>
struct Record<core::OperatorTerminalSendResponse> {
  using R = core::OperatorTerminalSendResponse;
  static constexpr std::string_view expecting = "struct OperatorTerminalSendResponse";
  static constexpr auto fields = std::tuple{
      field("terminal_id", &R::terminal_id), field("status", &R::status),
      field("delivered", &R::delivered), field("pending_messages", &R::pending_messages)};
};
template <>
struct Record<core::TerminalEndingResponse> {
  using R = core::TerminalEndingResponse;
  static constexpr std::string_view expecting = "struct TerminalEndingResponse";
  // With neither optional set, the reply has the keys terminal_id, exit_code (as null) and output,
  // and no reason.
  static constexpr auto fields = std::tuple{
      field("terminal_id", &R::terminal_id), field("exit_code", &R::exit_code, write_null),
      field("reason", &R::reason), field("output", &R::output)};
};
template <>
struct Record<core::TerminalErrorResponse> {
  using R = core::TerminalErrorResponse;
  static constexpr std::string_view expecting = "struct TerminalErrorResponse";
  static constexpr auto fields =
      std::tuple{field("error", &R::error), field("message", &R::message),
                 field("start_command", &R::start_command), field("session", &R::session)};
};
template <>
struct Record<core::LayoutDocResponse> {
  using R = core::LayoutDocResponse;
  static constexpr std::string_view expecting = "struct LayoutDocResponse";
  // Here and in the conflict reply, value carries default_init; in LayoutDocPutRequest it does
  // not. Keep that difference when copying a field list from one to another.
  static constexpr auto fields =
      std::tuple{field("value", &R::value, default_init), field("version", &R::version)};
};
template <>
struct Record<core::LayoutDocPutRequest> {
  using R = core::LayoutDocPutRequest;
  static constexpr std::string_view expecting = "struct LayoutDocPutRequest";
  static constexpr auto fields =
      std::tuple{field("value", &R::value), field("version", &R::version)};
};
template <>
struct Record<core::LayoutDocPutResponse> {
  static constexpr std::string_view expecting = "struct LayoutDocPutResponse";
  static constexpr auto fields = std::tuple{field("version", &core::LayoutDocPutResponse::version)};
};
template <>
struct Record<core::LayoutDocConflictResponse> {
  using R = core::LayoutDocConflictResponse;
  static constexpr std::string_view expecting = "struct LayoutDocConflictResponse";
  static constexpr auto fields =
      std::tuple{field("error", &R::error), field("message", &R::message),
                 field("value", &R::value, default_init), field("version", &R::version)};
};
template <>
struct Record<core::HarnessInstallOffer> {
  using R = core::HarnessInstallOffer;
  static constexpr std::string_view expecting = "struct HarnessInstallOffer";
  static constexpr auto fields =
      std::tuple{field("vendor", &R::vendor), field("command", &R::command)};
};
template <>
struct Record<core::HarnessDetection> {
  using R = core::HarnessDetection;
  static constexpr std::string_view expecting = "struct HarnessDetection";
  // For Codex not found and with no offer, the object is "harness":"codex", "found":false,
  // "path":null, "version":null, and install does not appear.
  static constexpr auto fields = std::tuple{
      field("harness", &R::harness), field("found", &R::found), field("path", &R::path, write_null),
      field("version", &R::version, write_null), field("install", &R::install)};
};
template <>
struct Record<core::HarnessInstallStatusResponse> {
  using R = core::HarnessInstallStatusResponse;
  static constexpr std::string_view expecting = "struct HarnessInstallStatusResponse";
  static constexpr auto fields =
      std::tuple{field("harness", &R::harness), field("state", &R::state),
                 field("exit_code", &R::exit_code, write_null), field("output", &R::output)};
};

// kind only when Local, folder_missing only when true.
template <>
struct Codec<core::HarnessAgentSummary> {
  // Leaves out kind for a Harness agent and folder_missing when it is false, so the common object
  // stays short; parent, harness and silo are left out when empty, but terminal_id is written as
  // null.
  static void write(Writer& w, const core::HarnessAgentSummary& s);
  // Has to accept what write produces, including objects without kind or folder_missing. For
  // those, the values meant are the struct's initialisers, Harness and false.
  static bool read(Reader& r, core::HarnessAgentSummary& s);
};

template <>
struct Record<core::CreateHarnessAgentRequest> {
  using R = core::CreateHarnessAgentRequest;
  static constexpr std::string_view expecting = "struct CreateHarnessAgentRequest";
  // The defaults for view and create_folder repeat the struct's initialisers; change both places
  // together. For name, {} and {"name":null} both give an empty string. The harness field has no
  // such marker, so do not count on its ClaudeCode initialiser to stand in for a missing key.
  static constexpr auto fields =
      std::tuple{field("view", &R::view, default_value(core::AgentView::Terminal)),
                 core::deserialize_null_default("name", &R::name),
                 field("harness", &R::harness),
                 field("cols", &R::cols),
                 field("rows", &R::rows),
                 field("silo", &R::silo),
                 field("create_folder", &R::create_folder, default_value(false))};
};

template <>
struct Record<core::RenameHarnessAgentRequest> {
  static constexpr std::string_view expecting = "struct RenameHarnessAgentRequest";
  static constexpr auto fields = std::tuple{field("name", &core::RenameHarnessAgentRequest::name)};
};
template <>
struct Record<core::RepointHarnessAgentRequest> {
  static constexpr std::string_view expecting = "struct RepointHarnessAgentRequest";
  static constexpr auto fields = std::tuple{field("silo", &core::RepointHarnessAgentRequest::silo)};
};
template <>
struct Record<core::HarnessAgentOpenResponse> {
  using R = core::HarnessAgentOpenResponse;
  static constexpr std::string_view expecting = "struct HarnessAgentOpenResponse";
  // The agent goes through its hand-written Codec and the terminal through
  // Record<TerminalSummary>. An absent terminal drops the whole key, whereas a present one still
  // shows null for its own empty optionals.
  static constexpr auto fields =
      std::tuple{field("agent", &R::agent), field("terminal", &R::terminal),
                 field("outcome", &R::outcome), field("note", &R::note)};
};
template <>
struct Record<core::AgentMemoryEntry> {
  using R = core::AgentMemoryEntry;
  static constexpr std::string_view expecting = "struct AgentMemoryEntry";
  // An agent with no silo and no figures is written with its name, "memory_bytes":null and
  // "idle_ms":null, and without a silo key.
  static constexpr auto fields = std::tuple{field("name", &R::name), field("silo", &R::silo),
                                            field("memory_bytes", &R::memory_bytes, write_null),
                                            field("idle_ms", &R::idle_ms, write_null)};
};
template <>
struct Record<core::AgentMemoryResponse> {
  using R = core::AgentMemoryResponse;
  static constexpr std::string_view expecting = "struct AgentMemoryResponse";
  static constexpr auto fields =
      std::tuple{field("pressure", &R::pressure), field("agents", &R::agents)};
};

}  // namespace taluvo::base::json
