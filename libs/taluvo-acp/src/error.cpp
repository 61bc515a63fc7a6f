/*
 * Builds the errors a turn can end with and sorts them into failure kinds. A ProtocolError from
 * the connection becomes a TurnError through acp_error, which keeps code and data and lets
 * failure_kind derive a kind from the data. The rvalue-qualified methods then adjust that error in
 * a chain: during_setup overrides the kind, and without_credential removes the token before the
 * error is reported.
 */
#include "taluvo/acp/error.hpp"

#include <fmt/format.h>

#include <vector>

#include "taluvo/acp/transport_http.hpp"

namespace taluvo::acp {

using base::json::Value;

ProtocolError ProtocolError::internal(std::optional<std::string> text) {
  ProtocolError e{codes::internal_error, "Internal error", std::nullopt};
  if (text) e.data = Value(std::move(*text));
  return e;
}

std::string ProtocolError::to_string() const {
  std::string out = message.empty() ? std::to_string(code) : message;
  if (data) {
    out += ": ";
    // The replace handler substitutes invalid UTF-8, where the default would throw. String data
    // keeps its JSON quotes: message "Internal error" with data "x" gives Internal error: "x".
    out += data->dump(2, ' ', false, Value::error_handler_t::replace);
  }
  return out;
}

std::string_view limit_name(AccumulationLimit limit) {
  return limit == AccumulationLimit::Bytes ? "Bytes" : "Notifications";
}

TurnError TurnError::during_setup() && {
  if (!detail) {
    detail = ProtocolDetail{std::nullopt, 0, TurnFailureKind::Setup};
  } else {
    // Only the kind changes; the code and data from the agent stay available.
    detail->kind = TurnFailureKind::Setup;
  }
  return std::move(*this);
}

TurnError TurnError::without_credential(std::string_view credential) && {
  // An empty credential has nothing to match, so the error passes through unchanged.
  if (credential.empty()) return std::move(*this);
  message = transport::http::without_credential(message, credential);
  if (detail && detail->data) {
    // An explicit work list: agent data may nest deeper than the stack allows.
    std::vector<Value*> work{&*detail->data};
    while (!work.empty()) {
      Value* v = work.back();
      work.pop_back();
      if (v->is_string()) {
        auto& s = v->get_ref<std::string&>();
        auto redacted = transport::http::without_credential(s, credential);
        // Assigned only when something was removed, which leaves other strings untouched.
        if (redacted != s) s = std::move(redacted);
      } else if (v->is_array() || v->is_object()) {
        for (auto& child : *v) work.push_back(&child);
      }
    }
  }
  return std::move(*this);
}

namespace error {

TurnFailureKind failure_kind(const std::optional<Value>& data) {
  if (!data) return TurnFailureKind::Other;
  const Value* v = &*data;
  // Peels wrapper objects: while a value has "spawned_at" and also "data", the search moves into
  // "data". Each step goes one level deeper, so the loop ends.
  while (v->is_object() && v->contains("spawned_at")) {
    auto it = v->find("data");
    if (it == v->end()) break;
    v = &*it;
  }
  if (v->is_object()) {
    auto it = v->find("reason");
    if (it != v->end() && it->is_string()) {
      const auto& r = it->get_ref<const std::string&>();
      if (r == "turn_failed" || r == "credits_exhausted") return TurnFailureKind::AgentFailed;
    }
    return TurnFailureKind::Other;
  }
  if (!v->is_string()) return TurnFailureKind::Other;
  std::string_view s = v->get_ref<const std::string&>();
  constexpr std::string_view ended = "SSE stream ended: ";
  // Searched anywhere in the text and before the prefix checks, so "POST: SSE stream ended: reset"
  // counts as StreamEnded, not PostFailed. Only the exact remainder "SSE stream closed" gives
  // StreamClosed.
  if (auto pos = s.find(ended); pos != std::string_view::npos)
    return s.substr(pos + ended.size()) == "SSE stream closed" ? TurnFailureKind::StreamClosed
                                                               : TurnFailureKind::StreamEnded;
  if (s.starts_with("POST: ")) return TurnFailureKind::PostFailed;
  if (s.starts_with("initialize: ") || s.starts_with("send initialize: ") ||
      s == "initialize response channel closed")
    return TurnFailureKind::InitializeFailed;
  return TurnFailureKind::Other;
}

TurnError acp_error(const ProtocolError& e) {
  TurnError t;
  t.message = e.to_string();
  t.detail = ProtocolDetail{e.data, e.code, failure_kind(e.data)};
  return t;
}

ProtocolError lock_error(const std::system_error&) {
  return ProtocolError{codes::internal_error, "Internal error", std::nullopt};
}

TurnError turn_lock_error(const std::system_error& e) {
  return TurnError::new_(fmt::format("client state lock failed: {}", e.what()));
}

TurnError accumulation_limit_error(AccumulationLimit limit, std::uint64_t limit_value,
                                   std::uint64_t observed) {
  // With the Bytes limit at 100 and 120 observed, the text reads "session accumulation Bytes limit
  // exceeded: limit 100, observed 120".
  TurnError t =
      TurnError::new_(fmt::format("session accumulation {} limit exceeded: limit {}, observed {}",
                                  limit_name(limit), limit_value, observed));
  t.limit = limit;
  return t;
}

}  // namespace error
}  // namespace taluvo::acp
