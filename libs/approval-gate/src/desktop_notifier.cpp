/*
 * Shows approval requests and notices as desktop notifications, and turns verdicts into plain
 * sentences for the user. Each sending or closing method first awaits assert_available and returns
 * its error if no notification server answers. An approval request is keyed by its proposal id,
 * which lets dismiss() close it later. Its buttons follow the flag stored by
 * register_approval_gate_categories, while the code hint in its text follows a fresh probe made in
 * send().
 */
#include "taluvo/approval_gate/desktop_notifier.hpp"

#include "taluvo/approval_gate/notification_text.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::approval_gate {

namespace {

constexpr std::string_view kTarget = "notification_ffi::notification_channel::freedesktop";
constexpr std::string_view kCategoriesTarget =
    "notification_ffi::notification_channel::un_categories";
// Used both in the error given to callers and in the logged warning, so the two carry the same
// wording.
constexpr std::string_view kUnavailable =
    "notification surface unavailable: no notification server on the session bus";

ChannelError unavailable() {
  return ChannelError{ChannelError::Kind::BackendUnavailable, std::string(kUnavailable), {}};
}

}  // namespace

// Deny is present in each category and comes first. An approvable request has three buttons with
// biometrics (DENY, APPROVE, APPROVE_CODE) and two without; the counts logged in
// register_approval_gate_categories must match this.
std::vector<platform::NotificationAction> category_actions(std::string_view category,
                                                           bool biometric_available) {
  std::vector<platform::NotificationAction> out{{"DENY", "Deny"}};
  if (category == kCategoryDenyOnly) return out;
  if (biometric_available) out.push_back({"APPROVE", "Approve (Touch ID)"});
  out.push_back({"APPROVE_CODE", "Approve with code"});
  return out;
}

// A denial leaves the first switch and is worded by its reason in the second. Neither switch has a
// default label, so compilers can warn when a new enumerator is not handled. Unknown reasons reach
// the general sentence at the end.
std::string_view humanise(const AgentFacingVerdict& v) {
  switch (v.kind) {
    case AgentFacingVerdict::Kind::Approved:
      return "Approved by you.";
    case AgentFacingVerdict::Kind::TimedOut:
      return "You didn't respond in time, so the action was cancelled.";
    case AgentFacingVerdict::Kind::Denied:
      break;
  }
  switch (v.reason) {
    case DenyReason::Operator:
      return "You denied this request.";
    case DenyReason::RateLimit:
      return "Too many similar requests too fast. Pausing briefly.";
    case DenyReason::PolicyBlocked:
      return "Blocked by a rule you've set. Update your rules to allow.";
    case DenyReason::KillSwitch:
      return "Emergency stop is on. Restart it when you're ready.";
    case DenyReason::DnsRebinding:
      return "Blocked: that website's network address looks suspicious.";
    case DenyReason::ToolNotAllowed:
      return "That tool isn't on the agent's allowlist.";
    case DenyReason::PayloadSealFailed:
      return "Blocked: the request was modified mid-flight (safety check).";
    case DenyReason::Unknown:
      break;
  }
  return "Something went wrong on our side. Try again in a moment.";
}

std::pair<std::string, std::string> humanise_killswitch_activated(std::uint64_t count) {
  return {"Emergency stop activated", "All agent actions are paused. " + std::to_string(count) +
                                          " pending actions were cancelled."};
}

DesktopNotifier::DesktopNotifier(std::shared_ptr<platform::NotificationSurface> surface,
                                 std::shared_ptr<BiometricBackend> biometric,
                                 std::shared_ptr<const NumberMatch> number_match)
    : surface_(std::move(surface)),
      biometric_(std::move(biometric)),
      number_match_(std::move(number_match)) {}

// Asks the server anew on each call, so a server that starts or stops later is noticed. A failure
// is logged each time; the server's details are logged only once.
base::Awaitable<ChannelResult> DesktopNotifier::assert_available() {
  auto ask = [s = surface_] { return s->server_info(); };
  auto info = co_await base::blocking(std::move(ask));
  if (!info) {
    base::log::warn(kTarget, "{} ({}); approvals remain possible through the dashboard and the API",
                    kUnavailable, info.error());
    co_return std::unexpected(unavailable());
  }
  // exchange returns the old value, so of several calls at the same time just one sees false and
  // writes the line.
  if (!logged_server_.exchange(true)) {
    std::string caps;
    for (const auto& c : info->capabilities) caps += (caps.empty() ? "" : ",") + c;
    base::log::info(kTarget, "notification server {} {} ({}), protocol {}, capabilities {}",
                    info->name, info->version, info->vendor, info->spec_version, caps);
  }
  co_return ChannelResult{};
}

// Only stores the flag; notifications sent afterwards read it for their buttons, and those already
// on screen are not changed.
void DesktopNotifier::register_approval_gate_categories(bool biometric_available) {
  biometric_registered_.store(biometric_available);
  base::log::info(kCategoriesTarget,
                  "register_approval_gate_categories: biometric_available={} (primary "
                  "APPROVAL_GATE has {} actions; secondary APPROVAL_GATE_DENY_ONLY has 1)",
                  biometric_available, biometric_available ? 3 : 2);
}

// A proposal whose body is not approvable skips the probe and gets neither a code hint nor an
// approve button.
base::Awaitable<ChannelResult> DesktopNotifier::send(ActionProposal proposal) {
  if (auto a = co_await assert_available(); !a) co_return a;
  base::log::info(kTarget, "MacOsNotifier::send entering id={} action={} silo={}",
                  proposal.id.to_string(), proposal.action_type, proposal.silo);
  const auto title = build_notification_title(proposal);
  auto body = build_notification_body(proposal);
  const auto category = body.approvable ? kCategoryApprovable : kCategoryDenyOnly;
  std::string shown = body.text;
  if (body.approvable) {
    // The probe goes through base::blocking, and its job copies the shared pointer to keep the
    // backend alive meanwhile. biometric_ must not be null here, whereas number_match_ may be,
    // which simply leaves out the code.
    auto probe = [b = biometric_] { return b->is_available(); };
    const bool biometric = co_await base::blocking(std::move(probe));
    if (!biometric && number_match_) {
      // The code is derived from the proposal's id, so it belongs to this one request.
      shown += "\n(Type " + format_code(number_match_->derive(proposal.id)) + " to approve)";
    }
  }
  platform::NotificationRequest req{proposal.id.to_string(), title, shown,
                                    category_actions(category, biometric_registered_.load()), true};
  // Logged before the call below because show() is handed req by move, after which req.key can no
  // longer be relied on.
  base::log::info(kTarget,
                  "MacOsNotifier::send calling addNotificationRequest id={} category={} title={}",
                  req.key, category, title);
  if (auto r = surface_->show(std::move(req)); !r) {
    co_return std::unexpected(ChannelError{ChannelError::Kind::SendFailed, r.error(), {}});
  }
  co_return ChannelResult{};
}

// The id must be that of a proposal given to send(), as its text form is the key used there.
base::Awaitable<ChannelResult> DesktopNotifier::dismiss(ActionProposalId id) {
  if (auto a = co_await assert_available(); !a) co_return a;
  if (auto r = surface_->close(id.to_string()); !r) {
    co_return std::unexpected(ChannelError{ChannelError::Kind::DismissFailed, r.error(), {}});
  }
  base::log::info(kTarget, "MacOsNotifier::dismiss removed id={}", id.to_string());
  co_return ChannelResult{};
}

base::Awaitable<ChannelResult> DesktopNotifier::killswitch_activated(std::uint64_t count) {
  if (auto a = co_await assert_available(); !a) co_return a;
  base::log::info(kTarget, "MacOsNotifier::killswitch_activated entering pending_count={}", count);
  auto [title, body] = humanise_killswitch_activated(count);
  // A random key keeps this notice apart from the approval requests and from earlier notices. The
  // key is not returned, so dismiss() has no id with which to close it.
  const auto key = base::Uuid::new_v4().hyphenated();
  base::log::info(
      kTarget, "MacOsNotifier::killswitch_activated calling addNotificationRequest id={} title={}",
      key, title);
  if (auto r = surface_->show({key, title, body, {}, false}); !r) {
    co_return std::unexpected(ChannelError{ChannelError::Kind::SendFailed, r.error(), {}});
  }
  co_return ChannelResult{};
}

// For notices that need no answer: it has no buttons and, as in killswitch_activated, a new random
// key, so two notices with the same text do not share a key.
base::Awaitable<ChannelResult> DesktopNotifier::post_oneshot_notification(std::string title,
                                                                          std::string body) {
  if (auto a = co_await assert_available(); !a) co_return a;
  if (auto r = surface_->show(
          {base::Uuid::new_v4().hyphenated(), std::move(title), std::move(body), {}, false});
      !r) {
    co_return std::unexpected(ChannelError{ChannelError::Kind::SendFailed, r.error(), {}});
  }
  co_return ChannelResult{};
}

}  // namespace taluvo::approval_gate
