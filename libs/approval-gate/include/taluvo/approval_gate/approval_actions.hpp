#pragma once

// The user's answers to an approval request, from the notification buttons, the code dialog and
// the webview commands, all resolved by the gate's approve and deny.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "taluvo/approval_gate/approval_gate.hpp"
#include "taluvo/approval_gate/intent_binding.hpp"
#include "taluvo/platform/notification_shell_port.hpp"
#include "taluvo/platform/notification_surface.hpp"

namespace taluvo::approval_gate {

// Without a code: the fingerprint check ("Approve agent action", 30 s). With a code: accepted
// only while the fingerprint check is unavailable; a wrong code counts towards the limit.
// A refused check or a wrong code leaves the proposal pending and is success; so is a proposal
// that is no longer pending. Other gate errors: "approve failed: {gate error}".
base::Awaitable<std::expected<void, std::string>> approve_action(
    std::shared_ptr<ApprovalGate> gate, std::shared_ptr<BiometricBackend> biometric,
    std::shared_ptr<const NumberMatch> number_match, ActionProposalId id,
    std::optional<std::uint8_t> submitted_code);

// Denies with reason operator, hint none, no note; "deny failed: {gate error}".
base::Awaitable<std::expected<void, std::string>> deny_default_action(
    std::shared_ptr<ApprovalGate> gate, ActionProposalId id);

// Reads the arguments of the webview command approval_approve: {"id": uuid, "submittedCode": 0..255
// or null or absent}; the error text says which argument is wrong.
struct ApproveArgs {
  ActionProposalId id;
  std::optional<std::uint8_t> submitted_code;
};
std::expected<ApproveArgs, std::string> parse_approve_args(std::string_view json);
std::expected<ActionProposalId, std::string> parse_deny_args(std::string_view json);

// The webview commands approval_approve and approval_deny_default, given the invocation's JSON
// arguments: an argument error before any gate work, then kGateUnavailable when the states are
// not there (yet), otherwise the action's own result, once the decision is made.
inline constexpr std::string_view kGateUnavailable = "the approval gate is not available";
base::Awaitable<std::expected<void, std::string>> approval_approve_command(
    std::shared_ptr<ApprovalGate> gate, std::shared_ptr<BiometricBackend> biometric,
    std::shared_ptr<const NumberMatch> number_match, std::string args);
base::Awaitable<std::expected<void, std::string>> approval_deny_default_command(
    std::shared_ptr<ApprovalGate> gate, std::string args);

// Turns notification responses into decisions. Freedesktop notifications have no text field, so
// "Approve with code" opens a small dialog whose entry is read as the code.
class NotificationResponder : public std::enable_shared_from_this<NotificationResponder> {
 public:
  NotificationResponder(std::shared_ptr<ApprovalGate> gate,
                        std::shared_ptr<BiometricBackend> biometric,
                        std::shared_ptr<const NumberMatch> number_match,
                        std::shared_ptr<platform::NotificationShellPort> shell);

  // Routes the surface's responses here; each decision runs as a task on the gate's executor.
  void attach(platform::NotificationSurface& surface);

  // One response: "DENY", "APPROVE", "APPROVE_CODE" (with the typed text), "default" (the body
  // was clicked) or "dismiss".
  base::Awaitable<void> handle_response(std::string action, ActionProposalId id,
                                        std::optional<std::string> user_text);

  // Called on the main thread with what the surface reported.
  void on_surface_response(platform::NotificationResponse response);

 private:
  void open_code_dialog(ActionProposalId id);
  void spawn(std::string action, ActionProposalId id, std::optional<std::string> text);

  std::shared_ptr<ApprovalGate> gate_;
  std::shared_ptr<BiometricBackend> biometric_;
  std::shared_ptr<const NumberMatch> number_match_;
  std::shared_ptr<platform::NotificationShellPort> shell_;
};

}  // namespace taluvo::approval_gate
