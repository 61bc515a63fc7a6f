#include "taluvo/kc_client/records.hpp"

#include <algorithm>

namespace taluvo::kc_client {

using json_read::Object;

#define KC_TRY(var, expr)                                \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

bool HelloInfo::has_feature(std::string_view name) const {
  return std::find(features.begin(), features.end(), name) != features.end();
}

KcResult<HelloInfo> decode_hello_info(const Json& value) {
  KC_TRY(o, Object::of(value, "struct HelloInfo"));
  HelloInfo h;
  KC_TRY(generation, o.u32("generation"));
  KC_TRY(version, o.text("version"));
  KC_TRY(framed, o.boolean("framed"));
  KC_TRY(methods, o.opt_text_list("methods"));
  KC_TRY(features, o.opt_text_list("features"));
  h.generation = generation;
  h.version = std::move(version);
  h.framed = framed;
  h.methods = methods.value_or(std::vector<std::string>{});
  h.features = features.value_or(std::vector<std::string>{});
  return h;
}

KcResult<ServerStatus> decode_server_status(const Json& value) {
  KC_TRY(o, Object::of(value, "struct ServerStatus"));
  KC_TRY(pid, o.opt_u32("pid"));
  KC_TRY(version, o.opt_text("version"));
  KC_TRY(live, o.opt_u64("live"));
  return ServerStatus{pid, version.value_or(""), live.value_or(0)};
}

KcResult<StopResult> decode_stop_result(const Json& value) {
  KC_TRY(o, Object::of(value, "struct StopResult"));
  KC_TRY(stopped, o.boolean("stopped"));
  return StopResult{stopped};
}

KcResult<TerminalRecord> decode_terminal_record(const Json& value) {
  KC_TRY(o, Object::of(value, "struct TerminalRecord"));
  TerminalRecord t;
  KC_TRY(address, o.text("address"));
  KC_TRY(name, o.opt_text("name"));
  KC_TRY(argv, o.text_list("argv"));
  KC_TRY(cwd, o.text("cwd"));
  KC_TRY(state, o.text("state"));
  KC_TRY(labels, o.opt_text_map("labels"));
  KC_TRY(cols, o.u16("cols"));
  KC_TRY(rows, o.u16("rows"));
  KC_TRY(title, o.opt_text("title"));
  KC_TRY(parent, o.opt_text("parent"));
  KC_TRY(exit_code, o.opt_i32("exit_code"));
  KC_TRY(reason, o.opt_text("reason"));
  KC_TRY(status, o.opt_any("status"));
  KC_TRY(turn, o.opt_u64("turn"));
  t.address = std::move(address);
  t.name = std::move(name);
  t.argv = std::move(argv);
  t.cwd = std::move(cwd);
  t.state = std::move(state);
  t.labels = labels.value_or(std::map<std::string, std::string>{});
  t.cols = cols;
  t.rows = rows;
  t.title = title.value_or("");
  t.parent = std::move(parent);
  t.exit_code = exit_code;
  t.reason = std::move(reason);
  t.status = std::move(status);
  t.turn = turn;
  return t;
}

KcResult<ListReply> decode_list_reply(const Json& value) {
  KC_TRY(o, Object::of(value, "struct ListReply"));
  const Json* list = o.find("terminals");
  if (list == nullptr) return std::unexpected(KcError::json("missing field `terminals`"));
  if (!list->is_array()) {
    return std::unexpected(
        KcError::json("invalid type: expected a sequence for field `terminals`"));
  }
  ListReply reply;
  for (const auto& item : *list) {
    KC_TRY(t, decode_terminal_record(item));
    reply.terminals.push_back(std::move(t));
  }
  return reply;
}

KcResult<ReadOutput> decode_read_output(const Json& value) {
  KC_TRY(o, Object::of(value, "struct ReadOutput"));
  KC_TRY(text, o.text("text"));
  KC_TRY(complete, o.boolean("complete"));
  KC_TRY(how, o.text("how"));
  KC_TRY(why, o.opt_text("why"));
  return ReadOutput{std::move(text), complete, std::move(how), std::move(why)};
}

KcResult<SendOutcome> decode_send_outcome(const Json& value) {
  KC_TRY(o, Object::of(value, "struct SendOutcome"));
  KC_TRY(turn, o.u64("turn"));
  KC_TRY(started, o.opt_boolean("started"));
  KC_TRY(status, o.opt_text("status"));
  KC_TRY(wait, o.opt_any("wait"));
  return SendOutcome{turn, started, std::move(status), std::move(wait)};
}

KcResult<DocGetResult> decode_doc_get_result(const Json& value) {
  KC_TRY(o, Object::of(value, "struct DocGetResult"));
  KC_TRY(v, o.any("value"));
  KC_TRY(version, o.u64("version"));
  return DocGetResult{std::move(v), version};
}

KcResult<DocSetResult> decode_doc_set_result(const Json& value) {
  KC_TRY(o, Object::of(value, "struct DocSetResult"));
  KC_TRY(version, o.u64("version"));
  return DocSetResult{version};
}

KcResult<RpcErrorBody> decode_rpc_error_body(const Json& value) {
  KC_TRY(o, Object::of(value, "struct RpcErrorBody"));
  KC_TRY(code, o.i64("code"));
  KC_TRY(message, o.text("message"));
  RpcErrorBody body{code, std::move(message), std::nullopt};
  const Json* data = o.find("data");
  if (data != nullptr && !data->is_null()) {
    KC_TRY(d, Object::of(*data, "struct RpcErrorData"));
    KC_TRY(kind, d.opt_text("kind"));
    KC_TRY(hint, d.opt_text("hint"));
    body.data = RpcErrorData{std::move(kind), std::move(hint)};
  }
  return body;
}

KcResult<AttachConfirmation> decode_attach_confirmation(const Json& value) {
  KC_TRY(o, Object::of(value, "struct AttachConfirmation"));
  KC_TRY(channel, o.u32("channel"));
  const Json* terminal = o.find("terminal");
  if (terminal == nullptr) return std::unexpected(KcError::json("missing field `terminal`"));
  KC_TRY(record, decode_terminal_record(*terminal));
  KC_TRY(resize, o.opt_boolean("resize_notifications"));
  KC_TRY(automatic, o.opt_boolean("automatic_input"));
  return AttachConfirmation{channel, std::move(record), resize.value_or(false),
                            automatic.value_or(false)};
}

}  // namespace taluvo::kc_client
