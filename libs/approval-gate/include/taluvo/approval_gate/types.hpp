#pragma once

// The gate's records: proposals, verdicts, the events it broadcasts and its errors.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taluvo/base/uuid.hpp"
#include "taluvo/core/records/deny_reason.hpp"

namespace taluvo::approval_gate {

using core::DenyReason;
using core::RetryHint;

// Identity of one proposal: a random (version 4) UUID.
struct ActionProposalId {
  base::Uuid value;

  static ActionProposalId new_v4() { return {base::Uuid::new_v4()}; }
  std::string to_string() const { return value.hyphenated(); }
  // "ActionProposalId(67e55044-10b1-426f-9247-bb680e5fe0c8)"
  std::string debug() const { return "ActionProposalId(" + value.hyphenated() + ")"; }
  friend auto operator<=>(const ActionProposalId&, const ActionProposalId&) = default;
};

enum class RiskLevel : std::uint8_t { Low, High };
std::string_view risk_text(RiskLevel r) noexcept;  // "low", "high"

// One gated action; the caller fills every field.
struct ActionProposal {
  ActionProposalId id;
  std::string silo;
  std::string source;
  std::string domain;
  std::string action_key;
  std::string action_type;
  RiskLevel risk_level = RiskLevel::High;
  std::optional<std::vector<std::uint8_t>> context_payload;
  std::optional<std::string> context_mime;
  std::chrono::system_clock::time_point timestamp;
};

// The serialised form the management API and the notification layer read.
nlohmann::ordered_json to_json(const ActionProposal& p);

enum class StopgapSource : std::uint8_t { File, Env, Default };
std::string_view stopgap_source_word(StopgapSource s) noexcept;  // "file", "env", "default"
std::optional<StopgapSource> parse_stopgap_source(std::string_view word) noexcept;

// The outcome of one proposal.
struct Verdict {
  enum class Kind : std::uint8_t { Approved, Denied, TimedOut, BypassedViaStopgap };
  Kind kind = Kind::TimedOut;
  // Denied only.
  DenyReason reason = DenyReason::Unknown;
  RetryHint hint = RetryHint::None;
  std::optional<std::string> note;
  // BypassedViaStopgap only.
  StopgapSource source = StopgapSource::Default;

  static Verdict approved() { return {Kind::Approved}; }
  static Verdict timed_out() { return {Kind::TimedOut}; }
  static Verdict denied(DenyReason r, RetryHint h, std::optional<std::string> note = {}) {
    return {Kind::Denied, r, h, std::move(note)};
  }
  static Verdict bypassed(StopgapSource s) {
    Verdict v{Kind::BypassedViaStopgap};
    v.source = s;
    return v;
  }
  // Approved and BypassedViaStopgap let the action run.
  bool lets_action_run() const noexcept {
    return kind == Kind::Approved || kind == Kind::BypassedViaStopgap;
  }
  // "approved", "denied", "timed_out", "bypassed_via_stopgap"
  std::string_view word() const noexcept;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// What a refused agent is told.
struct AgentFacingVerdict {
  enum class Kind : std::uint8_t { Approved, Denied, TimedOut };
  Kind kind = Kind::Approved;
  DenyReason reason = DenyReason::Unknown;
  RetryHint hint = RetryHint::None;

  // Denied keeps its reason and hint, TimedOut stays TimedOut; the rest reads as Approved.
  static AgentFacingVerdict from(const Verdict& v);
  // "Approved", "TimedOut" or {"Denied": {"reason": "...", "hint": "..."}}
  nlohmann::ordered_json to_json() const;
};

struct ApprovalGateError {
  enum class Kind : std::uint8_t { Storage, NotFound, Internal };
  Kind kind = Kind::Internal;
  std::string text;     // Storage, Internal
  ActionProposalId id;  // NotFound

  static ApprovalGateError storage(std::string t) { return {Kind::Storage, std::move(t), {}}; }
  static ApprovalGateError not_found(ActionProposalId id) { return {Kind::NotFound, {}, id}; }
  static ApprovalGateError internal(std::string t) { return {Kind::Internal, std::move(t), {}}; }
  // "storage error: {text}", "proposal not found: ActionProposalId(...)", "internal error: {text}"
  std::string to_string() const;
};

// Events on the gate's broadcast channel.
struct QueuedEvent {
  ActionProposalId id;
  std::string silo;
  std::string source;
  std::string domain;
  std::string action_type;
  std::string action_key;
  std::vector<std::uint8_t> context_payload;  // empty when the proposal has none
  std::optional<std::string> context_mime;
};
struct DismissEvent {
  ActionProposalId id;
  std::string silo;
  std::string reason;  // "approved", "denied" or "timed_out"
};
struct KillswitchActivatedEvent {
  std::optional<std::string> silo;  // none: the kill switch acted globally
  std::uint64_t count = 0;
};
using ApprovalGateEvent = std::variant<QueuedEvent, DismissEvent, KillswitchActivatedEvent>;

}  // namespace taluvo::approval_gate
