/*
 * Plain structs for the messages exchanged with the daemon, followed by Record specialisations
 * that tie JSON member names to struct fields. The KcClient methods name the result type they
 * want, and decode<T> uses that type's fields tuple to fill it from the reply. The structs hold
 * values and no connection, so they can be kept after the client is gone. A field added to a
 * decoded struct also needs an entry in its tuple, or it stays at its initial value. InitialSize
 * and TerminalDisplay have no specialisation here.
 */
#pragma once

// Records the daemon sends back, and the launch and display records the program sends.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/kc_client/json.hpp"

namespace taluvo::kc_client {

// KcClient::connect decodes this from the hello reply and refuses the connection when framed is
// false. After that the Connection owns it, and KcClient::hello() hands out a reference to it.
struct HelloInfo {
  std::uint32_t generation = 0;
  std::string version;
  bool framed = false;
  std::vector<std::string> methods;
  // May be absent from the reply, which reads as an empty list, so a feature has to be named here
  // before the client relies on it.
  std::vector<std::string> features;

  // AttachStream::supports_automatic_input asks this before it picks the frame kind for automatic
  // input.
  bool has_feature(std::string_view name) const;
};

// The pid is optional and the other two members fall back to an empty version and zero, so an
// empty version means the daemon did not name one.
struct ServerStatus {
  std::optional<std::uint32_t> pid;
  std::string version;
  std::uint64_t live = 0;
};

struct StopResult {
  bool stopped = false;
};

// One terminal as the daemon describes it. The run and kill calls return it directly, a list reply
// holds a vector of them, and an attach confirmation embeds one, so a change here affects how four
// kinds of reply are read.
struct TerminalRecord {
  std::string address;
  std::optional<std::string> name;
  std::vector<std::string> argv;
  std::string cwd;
  std::string state;
  std::map<std::string, std::string> labels;
  // Sixteen bits wide, the same width as the two sizes in a Resize frame.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string title;
  std::optional<std::string> parent;
  // Signed and optional, so that an exit code of 0 stays distinct from no exit code at all.
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> reason;
  // Kept as raw JSON, so its inner shape is not checked when the record is decoded.
  std::optional<base::json::Value> status;
  std::optional<std::uint64_t> turn;
};

struct ListReply {
  std::vector<TerminalRecord> terminals;
};

struct ReadOutput {
  std::string text;
  bool complete = false;
  std::string how;
  std::optional<std::string> why;
};

// The turn is a required number here but optional in TerminalRecord. The wait member stays raw
// JSON, so a caller has to inspect its shape before using it.
struct SendOutcome {
  std::uint64_t turn = 0;
  std::optional<bool> started;
  std::optional<std::string> status;
  std::optional<base::json::Value> wait;
};

// The value is raw JSON of whatever shape the document has. KcClient::doc_set takes a value and a
// version of these same types.
struct DocGetResult {
  base::json::Value value;
  std::uint64_t version = 0;
};

struct DocSetResult {
  std::uint64_t version = 0;
};

struct RpcErrorData {
  std::optional<std::string> kind;
  std::optional<std::string> hint;
};

// The code is signed because the reserved JSON-RPC error codes are negative, for instance -32601
// for an unknown method.
struct RpcErrorBody {
  std::int64_t code = 0;
  std::string message;
  std::optional<RpcErrorData> data;
};

struct InitialSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// Display facts of a terminal's viewer: colours "#rrggbb" and the cell size.
struct TerminalDisplay {
  // Each colour is optional on its own, so a viewer can report a background without a foreground.
  std::optional<std::string> fg;
  std::optional<std::string> bg;
  std::optional<std::string> cursor;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cell;
};

// The reply to terminal.attach. AttachStream keeps it for its whole life, because the channel is
// needed for each frame it sends and for closing.
struct AttachConfirmation {
  // Channel 0 is reserved: KcClient::attach refuses a reply that carries it, so an attached stream
  // has a non-zero channel.
  std::uint32_t channel = 0;
  TerminalRecord terminal;
  bool resize_notifications = false;
  // True here is not enough to send AutomaticInput frames: the hello reply must list the feature
  // too.
  bool automatic_input = false;
};

}  // namespace taluvo::kc_client

// How the daemon's records are read (decode<T>, json.hpp): unknown members are ignored,
// members it may leave out or send as null read as their empty value, and no record is read
// from an array.
namespace taluvo::base::json {

template <>
struct Record<kc_client::HelloInfo> {
  static constexpr std::string_view expecting = "struct HelloInfo";
  // The two lists carry markers that turn a missing or null member into an empty list. The first
  // three members carry none, since connect cannot judge the daemon without them.
  static constexpr auto fields =
      std::tuple{field("generation", &kc_client::HelloInfo::generation),
                 field("version", &kc_client::HelloInfo::version),
                 field("framed", &kc_client::HelloInfo::framed),
                 field("methods", &kc_client::HelloInfo::methods, default_init, null_as_default),
                 field("features", &kc_client::HelloInfo::features, default_init, null_as_default)};
  // Refuses the array form, in which members would be matched by their position; order in the
  // tuple therefore carries no meaning on the wire.
  static constexpr bool positional = false;
};

template <>
struct Record<kc_client::ServerStatus> {
  static constexpr std::string_view expecting = "struct ServerStatus";
  static constexpr auto fields =
      std::tuple{field("pid", &kc_client::ServerStatus::pid),
                 field("version", &kc_client::ServerStatus::version, default_init, null_as_default),
                 field("live", &kc_client::ServerStatus::live, default_init, null_as_default)};
  static constexpr bool positional = false;
};

template <>
struct Record<kc_client::StopResult> {
  static constexpr std::string_view expecting = "struct StopResult";
  static constexpr auto fields = std::tuple{field("stopped", &kc_client::StopResult::stopped)};
  static constexpr bool positional = false;
};

template <>
struct Record<kc_client::TerminalRecord> {
  static constexpr std::string_view expecting = "struct TerminalRecord";
  // Only labels and title carry the default markers. The optional members need none, as an empty
  // optional already expresses a missing value.
  static constexpr auto fields =
      std::tuple{field("address", &kc_client::TerminalRecord::address),
                 field("name", &kc_client::TerminalRecord::name),
                 field("argv", &kc_client::TerminalRecord::argv),
                 field("cwd", &kc_client::TerminalRecord::cwd),
                 field("state", &kc_client::TerminalRecord::state),
                 field("labels", &kc_client::TerminalRecord::labels, default_init, null_as_default),
                 field("cols", &kc_client::TerminalRecord::cols),
                 field("rows", &kc_client::TerminalRecord::rows),
                 field("title", &kc_client::TerminalRecord::title, default_init, null_as_default),
                 field("parent", &kc_client::TerminalRecord::parent),
                 field("exit_code", &kc_client::TerminalRecord::exit_code),
                 field("reason", &kc_client::TerminalRecord::reason),
                 field("status", &kc_client::TerminalRecord::status),
                 field("turn", &kc_client::TerminalRecord::turn)};
  static constexpr bool positional = false;
};

template <>
struct Record<kc_client::ListReply> {
  static constexpr std::string_view expecting = "struct ListReply";
  static constexpr auto fields = std::tuple{field("terminals", &kc_client::ListReply::terminals)};
  static constexpr bool positional = false;
};

template <>
struct Record<kc_client::ReadOutput> {
  static constexpr std::string_view expecting = "struct ReadOutput";
  static constexpr auto fields = std::tuple{field("text", &kc_client::ReadOutput::text),
                                            field("complete", &kc_client::ReadOutput::complete),
                                            field("how", &kc_client::ReadOutput::how),
                                            field("why", &kc_client::ReadOutput::why)};
  static constexpr bool positional = false;
};

template <>
struct Record<kc_client::SendOutcome> {
  static constexpr std::string_view expecting = "struct SendOutcome";
  // The string passed to field is the wire name and the member pointer is the destination, so a
  // C++ field can be renamed without changing the protocol as long as the string stays.
  static constexpr auto fields = std::tuple{field("turn", &kc_client::SendOutcome::turn),
                                            field("started", &kc_client::SendOutcome::started),
                                            field("status", &kc_client::SendOutcome::status),
                                            field("wait", &kc_client::SendOutcome::wait)};
  static constexpr bool positional = false;
};

template <>
struct Record<kc_client::DocGetResult> {
  static constexpr std::string_view expecting = "struct DocGetResult";
  static constexpr auto fields = std::tuple{field("value", &kc_client::DocGetResult::value),
                                            field("version", &kc_client::DocGetResult::version)};
  static constexpr bool positional = false;
};

template <>
struct Record<kc_client::DocSetResult> {
  static constexpr std::string_view expecting = "struct DocSetResult";
  static constexpr auto fields = std::tuple{field("version", &kc_client::DocSetResult::version)};
  static constexpr bool positional = false;
};

template <>
struct Record<kc_client::RpcErrorData> {
  static constexpr std::string_view expecting = "struct RpcErrorData";
  static constexpr auto fields = std::tuple{field("kind", &kc_client::RpcErrorData::kind),
                                            field("hint", &kc_client::RpcErrorData::hint)};
  static constexpr bool positional = false;
};

template <>
struct Record<kc_client::RpcErrorBody> {
  static constexpr std::string_view expecting = "struct RpcErrorBody";
  static constexpr auto fields = std::tuple{field("code", &kc_client::RpcErrorBody::code),
                                            field("message", &kc_client::RpcErrorBody::message),
                                            field("data", &kc_client::RpcErrorBody::data)};
  static constexpr bool positional = false;
};

template <>
struct Record<kc_client::AttachConfirmation> {
  static constexpr std::string_view expecting = "struct AttachConfirmation";
  // The two flags default to false, so a daemon that does not mention a capability is treated as
  // not having it.
  static constexpr auto fields =
      std::tuple{field("channel", &kc_client::AttachConfirmation::channel),
                 field("terminal", &kc_client::AttachConfirmation::terminal),
                 field("resize_notifications", &kc_client::AttachConfirmation::resize_notifications,
                       default_init, null_as_default),
                 field("automatic_input", &kc_client::AttachConfirmation::automatic_input,
                       default_init, null_as_default)};
  static constexpr bool positional = false;
};

}  // namespace taluvo::base::json
