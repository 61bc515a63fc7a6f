/*
 * Builds the argument, result and error texts for a tool's audit record and sends the finished
 * record to the ledger. Terminal tools get their arguments and results shrunk in stages, each
 * stage dropping more until the JSON fits a byte limit. A session target found while a request
 * runs can be left in a slot on that request, from which it is taken once and merged into the
 * argument text. ToolAudit::record then fills an event from its own fields and the measured time.
 */
#include "taluvo/mcp_server/audit.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "taluvo/base/text.hpp"
#include "taluvo/observability/ledger.hpp"
#include "taluvo/observability/writer.hpp"

namespace taluvo::mcp_server {
namespace {

using base::json::Value;

constexpr std::string_view kMarker = "\xE2\x80\xA6[truncated]";
constexpr std::size_t kAuditLimit = 1024;
constexpr std::string_view kResultTruncated = "{\"result_truncated\":true}";

std::string compact(const Value& v) {
  return v.dump();
}

std::optional<Value> parse_json(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void cut_text_member(Value& object, std::string_view key, std::size_t limit) {
  auto it = object.find(std::string(key));
  if (it != object.end() && it->is_string())
    *it = truncate_with_marker(it->get<std::string>(), limit);
}

// The text, cut with the marker until its JSON string form fits `max` bytes.
std::string cap_json_string(const std::string& text, std::size_t max) {
  if (compact(Value(text)).size() <= max) return text;
  // The JSON size is measured, not the text size, because escapes make the quoted form longer.
  // With 300 ASCII letters, max 256 and a dump that writes the marker unescaped, the first try is
  // 300 + 14 + 2 = 316 bytes, 60 too many, so keep falls to 240 and the second try is exactly 256.
  std::size_t keep = text.size();
  while (true) {
    std::string candidate(base::text::truncate_utf8(text, keep));
    candidate += kMarker;
    const auto size = compact(Value(candidate)).size();
    // keep shrinks on every pass, so the loop ends; at 0 the marker alone is returned even if it
    // is longer than max.
    if (size <= max || keep == 0) return candidate;
    const auto over = size - max;
    keep = over >= keep ? 0 : keep - over;
    keep = base::text::truncate_utf8(text, keep).size();
  }
}

Value check_object(const std::string& label) {
  Value check = Value::object();
  check["target"] = label;
  check["verdict"] = "allow";
  return check;
}

}  // namespace

std::string SessionTarget::audit_label() const {
  switch (kind) {
    case Kind::silo:
      return "silo:" + text;
    case Kind::terminal_program:
      return "terminal_program:" + text;
    case Kind::terminal_agent:
      return "terminal_agent:" + text;
    case Kind::terminal:
      return "terminal:" + text;
  }
  return text;
}

// Const because it writes through the shared state, which lets it work on the const slot a request
// hands out. A second store before a take replaces the first target.
void OwnFolderAuditSlot::store(SessionTarget target) const {
  std::lock_guard lock(state_->mutex);
  state_->target = std::move(target);
}

// Empties the slot while holding the lock, so a stored target is handed out once and a later take
// gets nullopt until the next store.
std::optional<SessionTarget> OwnFolderAuditSlot::take() const {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->target, std::nullopt);
}

void record_own_folder_target(const net::Request& context, SessionTarget target) {
  if (const auto* slot = context.extensions.get<OwnFolderAuditSlot>())
    slot->store(std::move(target));
}

// The limit covers the kept text only: the marker adds 14 bytes, so a cut at 512 can return up to
// 526.
std::string truncate_with_marker(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(base::text::truncate_utf8(text, limit));
  out += kMarker;
  return out;
}

bool is_terminal_delegation_tool(std::string_view name) {
  return name == "terminal_send" || name == "terminal_assign" || name == "terminal_handoff" ||
         name == "terminal_children";
}

// Terminal tools log just the error code as JSON and their error text is left out; other tools log
// the text unchanged.
std::string audit_error(bool terminal_tool, std::string_view code, std::string_view text) {
  if (!terminal_tool) return std::string(text);
  Value v = Value::object();
  v["error"] = std::string(code);
  return compact(v);
}

std::string terminal_audit_args(std::string_view tool, const Value* arguments,
                                const std::optional<std::string>& caller_terminal_id) {
  Value args = arguments && arguments->is_object() ? *arguments : Value::object();
  cut_text_member(args, "prompt", 512);
  cut_text_member(args, "message", 512);
  const Value caller = caller_terminal_id ? Value(*caller_terminal_id) : Value(nullptr);
  bool parent_set = tool == "terminal_assign" || tool == "terminal_handoff";
  if (tool == "terminal_children") {
    auto it = args.find("parent_terminal_id");
    // For terminal_children a non-blank parent id from the arguments is kept; a missing,
    // non-string or blank one is replaced by the caller.
    parent_set = it == args.end() || !it->is_string() ||
                 base::text::trim_unicode(it->get<std::string>()).empty();
  }
  if (parent_set) args["parent_terminal_id"] = caller;
  // Set after the arguments are copied, so an argument of the same name cannot stand in for the
  // caller passed in.
  args["caller_terminal_id"] = caller;
  auto text = observability::redact_secrets(compact(args));
  // Redaction edits the serialized text and could leave it malformed, so it is parsed again before
  // use.
  if (text.size() <= kAuditLimit && parse_json(text)) return text;
  Value fallback = Value::object();
  fallback["caller_terminal_id"] = caller;
  fallback["arguments_truncated"] = true;
  if (parent_set) fallback["parent_terminal_id"] = caller;
  return compact(fallback);
}

std::string terminal_audit_result(std::string_view redacted_result) {
  auto parsed = parse_json(redacted_result);
  if (!parsed) {
    Value v = Value::object();
    // Escaping can still push 512 bytes past the limit: a control character such as 0x01 takes six
    // bytes in JSON, so 512 of them need 3072.
    v["error"] = truncate_with_marker(redacted_result, 512);
    auto text = compact(v);
    return text.size() > kAuditLimit ? std::string(kResultTruncated) : text;
  }
  // Valid JSON that fits is returned byte for byte; the cuts below run only on larger objects.
  if (redacted_result.size() <= kAuditLimit) return std::string(redacted_result);
  if (!parsed->is_object()) return std::string(kResultTruncated);
  Value v = std::move(*parsed);
  cut_text_member(v, "text", 256);
  if (auto it = v.find("undelivered_messages"); it != v.end() && it->is_array()) {
    Value kept = Value::array();
    for (std::size_t i = 0; i < it->size() && i < 3; ++i) {
      Value element = (*it)[i];
      if (element.is_object()) cut_text_member(element, "text", 64);
      kept.push_back(std::move(element));
    }
    *it = std::move(kept);
  }
  if (auto it = v.find("children"); it != v.end() && it->is_array() && it->size() > 8) {
    Value kept = Value::array();
    for (std::size_t i = 0; i < 8; ++i) kept.push_back((*it)[i]);
    *it = std::move(kept);
  }
  if (auto text = compact(v); text.size() <= kAuditLimit) return text;
  // Last stage before the fixed text: only these members survive, and the size is checked again
  // because their values can be long.
  static constexpr std::array<std::string_view, 9> kKeep{
      "child_terminal_id", "parent_terminal_id", "replied",   "source",          "status",
      "terminal_id",       "caller_terminal_id", "delivered", "pending_messages"};
  Value slim = Value::object();
  for (auto& [key, value] : v.items())
    if (std::ranges::find(kKeep, key) != kKeep.end()) slim[key] = value;
  auto text = compact(slim);
  return text.size() > kAuditLimit ? std::string(kResultTruncated) : text;
}

std::string merge_own_folder_audit_args(const std::optional<std::string>& args,
                                        const std::optional<SessionTarget>& target,
                                        std::size_t limit) {
  if (!target) return args.value_or(std::string());
  // Redacted before it is capped, so the cut cannot split a secret and hide it from redaction.
  const std::string label =
      cap_json_string(observability::redact_secrets(target->audit_label()), 256);
  std::optional<Value> parsed;
  if (args) {
    if (auto p = parse_json(*args); p && p->is_object()) parsed = std::move(*p);
  }
  if (parsed) {
    // A copy, so parsed stays intact for the slim form below.
    Value merged = *parsed;
    merged["own_folder_check"] = check_object(label);
    if (auto text = compact(merged); text.size() <= limit) return text;
    cut_text_member(merged, "prompt", 256);
    cut_text_member(merged, "message", 256);
    if (auto text = compact(merged); text.size() <= limit) return text;
  }
  Value slim = Value::object();
  if (parsed) {
    for (std::string_view key : {"caller_terminal_id", "parent_terminal_id"}) {
      auto it = parsed->find(std::string(key));
      if (it == parsed->end()) continue;
      if (it->is_null()) {
        slim[std::string(key)] = nullptr;
      } else {
        const std::string text = it->is_string() ? it->get<std::string>() : compact(*it);
        slim[std::string(key)] = cap_json_string(text, 256);
      }
    }
  }
  if (args) slim["arguments_truncated"] = true;
  slim["own_folder_check"] = check_object(label);
  if (auto text = compact(slim); text.size() <= limit) return text;
  // Only the label left to shorten.
  Value last = Value::object();
  last["arguments_truncated"] = true;
  last["own_folder_check"] = check_object("");
  // The frame is 77 bytes when the dump has no spaces, so a limit of 200 leaves 123 for the quoted
  // label.
  const auto frame = compact(last).size() - 2;  // the label's empty JSON string is 2 bytes
  last["own_folder_check"] =
      check_object(cap_json_string(label, limit > frame ? limit - frame : 2));
  return compact(last);
}

void ToolAudit::record(const observability::ObservabilitySink* sink,
                       std::optional<std::int64_t> exit_code,
                       std::optional<std::string> summary) const {
  if (!sink) return;
  // The steady clock keeps the duration free of wall clock changes. Time runs until this call, so
  // record must follow the tool's work.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  observability::ToolExecutionEvent event;
  event.timestamp = observability::now_utc();
  event.session_id = session;
  event.silo_name = actor;
  event.tool_name = tool_name;
  event.args_json = args;
  event.result_summary = std::move(summary);
  event.exit_code = exit_code;
  event.execution_ms = elapsed.count();
  observability::try_send_event(*sink, std::move(event));
}

}  // namespace taluvo::mcp_server
