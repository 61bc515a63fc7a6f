/*
 * Turns the gate's value types into the words and JSON shapes used outside it. Proposals become
 * ordered objects, enums become fixed lower-case words, and verdicts are reduced to a narrower
 * form for agents before being serialised. The functions keep no state, and an unrecognised source
 * word comes back as nullopt.
 */
#include "taluvo/approval_gate/types.hpp"

namespace taluvo::approval_gate {

std::string_view risk_text(RiskLevel r) noexcept {
  return r == RiskLevel::Low ? "low" : "high";
}

// Insertion order is the output order. Absent optional fields are written as null, so the keys are
// present in every proposal.
nlohmann::ordered_json to_json(const ActionProposal& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id.to_string();
  j["silo"] = p.silo;
  j["source"] = p.source;
  j["domain"] = p.domain;
  j["action_key"] = p.action_key;
  j["action_type"] = p.action_type;
  j["risk_level"] = risk_text(p.risk_level);
  if (p.context_payload) {
    j["context_payload"] = *p.context_payload;
  } else {
    j["context_payload"] = nullptr;
  }
  if (p.context_mime) {
    j["context_mime"] = *p.context_mime;
  } else {
    j["context_mime"] = nullptr;
  }
  const auto since = p.timestamp.time_since_epoch();
  // Floor keeps the remainder non-negative: 1.5 s splits into 1 and 500000000 ns. A time before
  // the epoch, such as -0.5 s, floors to -1 and is written as zero in both fields.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  nlohmann::ordered_json ts;
  ts["secs_since_epoch"] = secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
  ts["nanos_since_epoch"] =
      secs.count() < 0
          ? 0
          : static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  j["timestamp"] = std::move(ts);
  return j;
}

std::string_view stopgap_source_word(StopgapSource s) noexcept {
  switch (s) {
    case StopgapSource::File:
      return "file";
    case StopgapSource::Env:
      return "env";
    case StopgapSource::Default:
      break;
  }
  return "default";
}

// Inverse of stopgap_source_word(); the match is exact and case-sensitive.
std::optional<StopgapSource> parse_stopgap_source(std::string_view word) noexcept {
  if (word == "file") return StopgapSource::File;
  if (word == "env") return StopgapSource::Env;
  if (word == "default") return StopgapSource::Default;
  return std::nullopt;
}

std::string_view Verdict::word() const noexcept {
  switch (kind) {
    case Kind::Approved:
      return "approved";
    case Kind::Denied:
      return "denied";
    case Kind::TimedOut:
      return "timed_out";
    case Kind::BypassedViaStopgap:
      break;
  }
  return "bypassed_via_stopgap";
}

// A bypass is shown to the agent as a plain Approved, and a denial loses its note. A kind added to
// Verdict would also come out as Approved unless it gets its own case.
AgentFacingVerdict AgentFacingVerdict::from(const Verdict& v) {
  switch (v.kind) {
    case Verdict::Kind::Denied:
      return {Kind::Denied, v.reason, v.hint};
    case Verdict::Kind::TimedOut:
      return {Kind::TimedOut};
    default:
      return {Kind::Approved};
  }
}

// Approved and TimedOut are bare strings, while a denial is an object with one key:
// {"Denied":{"reason":...,"hint":...}}.
nlohmann::ordered_json AgentFacingVerdict::to_json() const {
  switch (kind) {
    case Kind::Approved:
      return "Approved";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::Denied:
      break;
  }
  nlohmann::ordered_json inner;
  inner["reason"] = core::wire_word(reason);
  inner["hint"] = core::wire_word(hint);
  nlohmann::ordered_json j;
  j["Denied"] = std::move(inner);
  return j;
}

// NotFound is described by the id; the other kinds carry their detail in text.
std::string ApprovalGateError::to_string() const {
  switch (kind) {
    case Kind::Storage:
      return "storage error: " + text;
    case Kind::NotFound:
      return "proposal not found: " + id.debug();
    case Kind::Internal:
      break;
  }
  return "internal error: " + text;
}

}  // namespace taluvo::approval_gate
