#pragma once

// Every way a prompt turn fails, and how a turn that had to be abandoned really ended. The
// display texts reach HTTP bodies, tool results, browser chats and channel replies as they are.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace taluvo::silo_lifecycle::silo_prompt {

inline constexpr std::string_view PROMPT_TARGET = "silo_lifecycle::silo_prompt";

// How a stopped turn ended within the settle time (or that it did not).
struct CancelSettle {
  enum class Kind { Confirmed, Outran, Undelivered, Failed, TimedOut };
  Kind kind = Kind::TimedOut;
  // The stop-reason token (Confirmed, Outran), the delivery error (Undelivered) or the failure
  // message (Failed).
  std::string text;

  static CancelSettle confirmed(std::string token) { return {Kind::Confirmed, std::move(token)}; }
  static CancelSettle outran(std::string token) { return {Kind::Outran, std::move(token)}; }
  static CancelSettle undelivered(std::string e) { return {Kind::Undelivered, std::move(e)}; }
  static CancelSettle failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  static CancelSettle timed_out() { return {Kind::TimedOut, {}}; }
  // TimedOut names the settle seconds in force when the text is made.
  std::string to_string() const;
};

class PromptError {
 public:
  enum class Kind {
    ConfigInvalid,
    ContinuationUnavailable,
    ConversationNotSaved,
    FinanceUnavailable,
    NotRunning,
    NoCredential,
    AlreadyRunning,
    GatewayRulesConflict,
    WorkingDirectoryMissing,
    RegistryPoisoned,
    InvalidCaller,
    InvalidThread,
    Inactive,
    HostToolsUnresolved,
    GoogleWorkspaceUnresolved,
  };

  static PromptError config_invalid(std::string text) {
    return {Kind::ConfigInvalid, std::move(text)};
  }
  static PromptError continuation_unavailable() { return {Kind::ContinuationUnavailable, {}}; }
  static PromptError conversation_not_saved(std::string text) {
    return {Kind::ConversationNotSaved, std::move(text)};
  }
  static PromptError finance_unavailable(std::string silo, std::string reason) {
    return {Kind::FinanceUnavailable, std::move(silo), std::move(reason)};
  }
  static PromptError not_running(std::string silo) { return {Kind::NotRunning, std::move(silo)}; }
  static PromptError no_credential(std::string silo) {
    return {Kind::NoCredential, std::move(silo)};
  }
  static PromptError already_running(std::string silo, std::string caller, std::string thread) {
    return {Kind::AlreadyRunning, std::move(silo), std::move(caller), std::move(thread)};
  }
  static PromptError gateway_rules_conflict(std::string silo) {
    return {Kind::GatewayRulesConflict, std::move(silo)};
  }
  static PromptError working_directory_missing(std::string silo) {
    return {Kind::WorkingDirectoryMissing, std::move(silo)};
  }
  static PromptError registry_poisoned(std::string silo) {
    return {Kind::RegistryPoisoned, std::move(silo)};
  }
  static PromptError invalid_caller(std::string caller) {
    return {Kind::InvalidCaller, std::move(caller)};
  }
  static PromptError invalid_thread(std::string thread) {
    return {Kind::InvalidThread, std::move(thread)};
  }
  static PromptError inactive(std::string silo, std::uint32_t seconds, CancelSettle settle) {
    PromptError e{Kind::Inactive, std::move(silo)};
    e.seconds_ = seconds;
    e.settle_ = std::move(settle);
    return e;
  }
  static PromptError host_tools_unresolved(std::string silo, std::string what) {
    return {Kind::HostToolsUnresolved, std::move(silo), std::move(what)};
  }
  static PromptError google_workspace_unresolved(std::string silo, std::string text) {
    return {Kind::GoogleWorkspaceUnresolved, std::move(silo), std::move(text)};
  }

  Kind kind() const noexcept { return kind_; }
  // The settle outcome of an Inactive error.
  const CancelSettle* settle() const noexcept {
    return kind_ == Kind::Inactive ? &settle_ : nullptr;
  }
  std::string to_string() const;

 private:
  PromptError(Kind kind, std::string a, std::string b = {}, std::string c = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}
  Kind kind_;
  std::string a_, b_, c_;
  std::uint32_t seconds_ = 0;
  CancelSettle settle_;
};

// The settle time in seconds: TALUVO_CANCEL_SETTLE_OVERRIDE (decimal, an optional '+', not 0),
// read on every call; 30 otherwise.
std::uint64_t cancel_settle_seconds();
// The same rule on a given value (nullptr: the variable is absent).
std::uint64_t parse_cancel_settle(const char* value);

enum class FailureSource { AgentReport, TransportError };
std::string_view to_string(FailureSource source) noexcept;

inline constexpr std::string_view HOST_RECOVERY_TEXT =
    "The agent stopped before the turn completed. Host recovery is required.";

// The final message of a browser chat: an agent's own plain sentence as it is, anything that
// shows internal detail (or any host-side failure) as the generic recovery text.
std::string browser_terminal_message(FailureSource source, std::string_view message,
                                     std::string_view silo);

}  // namespace taluvo::silo_lifecycle::silo_prompt
