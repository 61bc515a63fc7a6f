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

struct HelloInfo {
  std::uint32_t generation = 0;
  std::string version;
  bool framed = false;
  std::vector<std::string> methods;
  std::vector<std::string> features;

  bool has_feature(std::string_view name) const;
};

struct ServerStatus {
  std::optional<std::uint32_t> pid;
  std::string version;
  std::uint64_t live = 0;
};

struct StopResult {
  bool stopped = false;
};

struct TerminalRecord {
  std::string address;
  std::optional<std::string> name;
  std::vector<std::string> argv;
  std::string cwd;
  std::string state;
  std::map<std::string, std::string> labels;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string title;
  std::optional<std::string> parent;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> reason;
  std::optional<Json> status;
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

struct SendOutcome {
  std::uint64_t turn = 0;
  std::optional<bool> started;
  std::optional<std::string> status;
  std::optional<Json> wait;
};

struct DocGetResult {
  Json value;
  std::uint64_t version = 0;
};

struct DocSetResult {
  std::uint64_t version = 0;
};

struct RpcErrorData {
  std::optional<std::string> kind;
  std::optional<std::string> hint;
};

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
  std::optional<std::string> fg;
  std::optional<std::string> bg;
  std::optional<std::string> cursor;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cell;
};

struct AttachConfirmation {
  std::uint32_t channel = 0;
  TerminalRecord terminal;
  bool resize_notifications = false;
  bool automatic_input = false;
};

// Decoders: unknown keys are ignored, a missing required key or a wrong type is KcError::Json.
KcResult<HelloInfo> decode_hello_info(const Json& value);
KcResult<ServerStatus> decode_server_status(const Json& value);
KcResult<StopResult> decode_stop_result(const Json& value);
KcResult<TerminalRecord> decode_terminal_record(const Json& value);
KcResult<ListReply> decode_list_reply(const Json& value);
KcResult<ReadOutput> decode_read_output(const Json& value);
KcResult<SendOutcome> decode_send_outcome(const Json& value);
KcResult<DocGetResult> decode_doc_get_result(const Json& value);
KcResult<DocSetResult> decode_doc_set_result(const Json& value);
KcResult<RpcErrorBody> decode_rpc_error_body(const Json& value);
KcResult<AttachConfirmation> decode_attach_confirmation(const Json& value);

}  // namespace taluvo::kc_client
