#pragma once

// Approval requests as desktop notifications: one per proposal, critical and never expiring,
// with Deny and Approve buttons; withdrawn once the proposal is decided; one summary per
// kill-switch sweep. The buttons follow the last category registration (whether the
// fingerprint check is available); the code line in the body follows availability at sending.

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "taluvo/approval_gate/intent_binding.hpp"
#include "taluvo/approval_gate/notification_channel.hpp"
#include "taluvo/platform/notification_surface.hpp"

namespace taluvo::approval_gate {

inline constexpr std::string_view kCategoryApprovable = "APPROVAL_GATE";
inline constexpr std::string_view kCategoryDenyOnly = "APPROVAL_GATE_DENY_ONLY";

// The buttons of a category, in order.
std::vector<platform::NotificationAction> category_actions(std::string_view category,
                                                           bool biometric_available);

// The sentence that tells the user what happened to an action.
std::string_view humanise(const AgentFacingVerdict& v);
// Title and body of the kill-switch summary.
std::pair<std::string, std::string> humanise_killswitch_activated(std::uint64_t count);

class DesktopNotifier final : public NotificationChannel {
 public:
  DesktopNotifier(std::shared_ptr<platform::NotificationSurface> surface,
                  std::shared_ptr<BiometricBackend> biometric,
                  std::shared_ptr<const NumberMatch> number_match);

  std::string name() const override { return "freedesktop"; }
  base::Awaitable<ChannelResult> send(ActionProposal proposal) override;
  base::Awaitable<ChannelResult> dismiss(ActionProposalId id) override;
  base::Awaitable<ChannelResult> killswitch_activated(std::uint64_t count) override;

  // Success when a notification server answers on the session bus; logs its capabilities.
  base::Awaitable<ChannelResult> assert_available();
  // Which buttons approvable requests get from now on.
  void register_approval_gate_categories(bool biometric_available);
  base::Awaitable<ChannelResult> post_oneshot_notification(std::string title, std::string body);

 private:
  std::shared_ptr<platform::NotificationSurface> surface_;
  std::shared_ptr<BiometricBackend> biometric_;
  std::shared_ptr<const NumberMatch> number_match_;
  std::atomic<bool> biometric_registered_{false};
  std::atomic<bool> logged_server_{false};
};

}  // namespace taluvo::approval_gate
