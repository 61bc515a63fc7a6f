/*
 * Turns a person's answer, arriving as a JSON command or as a notification response, into an
 * approve or deny call on the gate. Both routes meet in approve_action and deny_default_action, so
 * the same presence check applies whichever way the answer came. The command route hands errors
 * back to its caller; the notification route returns nothing and logs them. The responder gives
 * surfaces and dialogs weak references and holds itself strongly only while one response is being
 * handled.
 */
#include "taluvo/approval_gate/approval_actions.hpp"

#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::approval_gate {

namespace {

constexpr std::string_view kCommandsTarget = "notification_ffi::notification_channel::commands";
constexpr std::string_view kDelegateTarget = "notification_ffi::notification_channel::un_delegate";

// NotFound counts as success: the proposal may have been decided, timed out or stopped before this
// answer arrived, and a late tap is no error. A verdict that could not be written does not show
// here either, because the gate puts that failure into the waiter's verdict and still returns
// success.
std::expected<void, std::string> map_outcome(const std::expected<void, ApprovalGateError>& r,
                                             std::string_view prefix) {
  if (r || r.error().kind == ApprovalGateError::Kind::NotFound) return {};
  return std::unexpected(std::string(prefix) + r.error().to_string());
}

// Keeps missing text (None) apart from empty text (Some("")), and JSON quoting turns a typed
// newline into \n so the log entry stays on one line.
std::string debug_text(const std::optional<std::string>& t) {
  if (!t) return "None";
  return "Some(" + nlohmann::json(*t).dump() + ")";
}

}  // namespace

// Success does not mean approved: a refused check also returns success and leaves the proposal to
// its timeout or a later answer. Gate and biometric must not be null; number_match may be.
base::Awaitable<std::expected<void, std::string>> approve_action(
    std::shared_ptr<ApprovalGate> gate, std::shared_ptr<BiometricBackend> biometric,
    std::shared_ptr<const NumberMatch> number_match, ActionProposalId id,
    std::optional<std::uint8_t> submitted_code) {
  if (!submitted_code) {
    auto r =
        co_await biometric->evaluate_touch_id("Approve agent action", std::chrono::seconds(30));
    if (!r) {
      base::log::debug(kCommandsTarget,
                       "approve_action: biometric refused ({}) — proposal stays pending",
                       r.error().to_string());
      co_return std::expected<void, std::string>{};
    }
  } else {
    auto probe = [biometric] { return biometric->is_available(); };
    // The code is a fallback for machines without biometrics. While they are available a submitted
    // code is refused unread, so sending one cannot sidestep the prompt, and it is not counted as
    // wrong.
    if (co_await base::blocking(std::move(probe))) {
      base::log::debug(kCommandsTarget,
                       "approve_action: number-match path refused while biometric is available");
      co_return std::expected<void, std::string>{};
    }
    // Without a matcher each code counts as wrong, so a missing matcher can never approve.
    if (!number_match || !number_match->verify(id, *submitted_code)) {
      // Wrong codes are limited: about a hundred values can otherwise be tried in turn.
      (void)co_await gate->wrong_code(id);
      co_return std::expected<void, std::string>{};
    }
  }
  // The timeout keeps running during the check, so the proposal may be gone by now; map_outcome
  // then reports success.
  auto r = co_await gate->approve(id);
  co_return map_outcome(r, "approve failed: ");
}

// Needs no presence check because a denial lets nothing run. It still has lasting effects: the
// gate's deny starts a backoff and resets the key's graduation.
base::Awaitable<std::expected<void, std::string>> deny_default_action(
    std::shared_ptr<ApprovalGate> gate, ActionProposalId id) {
  auto r = co_await gate->deny(id, DenyReason::Operator, RetryHint::None, std::nullopt);
  co_return map_outcome(r, "deny failed: ");
}

namespace {
std::expected<ActionProposalId, std::string> read_id(const base::json::Value& j) {
  if (!j.contains("id") || !j["id"].is_string())
    return std::unexpected(std::string("invalid args `id`: expected a UUID string"));
  auto u = base::Uuid::parse(j["id"].get<std::string>());
  if (!u) return std::unexpected("invalid args `id`: " + u.error().message);
  return ActionProposalId{*u};
}
}  // namespace

// An absent or null submittedCode means no code, which later selects the biometric path. Other
// keys are ignored.
std::expected<ApproveArgs, std::string> parse_approve_args(std::string_view json) {
  auto parsed = base::json::parse(json);
  if (!parsed || !parsed->is_object())
    return std::unexpected(std::string("invalid args: expected an object"));
  const auto& j = *parsed;
  auto id = read_id(j);
  if (!id) return std::unexpected(id.error());
  ApproveArgs out{*id, std::nullopt};
  if (j.contains("submittedCode") && !j["submittedCode"].is_null()) {
    const auto& c = j["submittedCode"];
    // The range is tested at full width before narrowing; otherwise 298 would wrap to 42 and could
    // pass as a real code. A negative number, a fraction or the string "42" fails the type test.
    if (!c.is_number_unsigned() || c.get<std::uint64_t>() > 255) {
      return std::unexpected(
          std::string("invalid args `submittedCode`: expected an integer from 0 to 255"));
    }
    out.submitted_code = static_cast<std::uint8_t>(c.get<std::uint64_t>());
  }
  return out;
}

std::expected<ActionProposalId, std::string> parse_deny_args(std::string_view json) {
  auto parsed = base::json::parse(json);
  if (!parsed || !parsed->is_object())
    return std::unexpected(std::string("invalid args: expected an object"));
  const auto& j = *parsed;
  return read_id(j);
}

// The arguments are taken by value because the coroutine body starts only when awaited, when a
// view might already dangle. They are parsed first, so bad input is reported even when the gate is
// unavailable.
base::Awaitable<std::expected<void, std::string>> approval_approve_command(
    std::shared_ptr<ApprovalGate> gate, std::shared_ptr<BiometricBackend> biometric,
    std::shared_ptr<const NumberMatch> number_match, std::string args) {
  auto parsed = parse_approve_args(args);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (!gate || !biometric || !number_match)
    co_return std::unexpected(std::string(kGateUnavailable));
  co_return co_await approve_action(std::move(gate), std::move(biometric), std::move(number_match),
                                    parsed->id, parsed->submitted_code);
}

base::Awaitable<std::expected<void, std::string>> approval_deny_default_command(
    std::shared_ptr<ApprovalGate> gate, std::string args) {
  auto id = parse_deny_args(args);
  if (!id) co_return std::unexpected(id.error());
  if (!gate) co_return std::unexpected(std::string(kGateUnavailable));
  co_return co_await deny_default_action(std::move(gate), *id);
}

// The shell may be null, which only disables the code dialog; the gate and the biometric backend
// are used unchecked.
NotificationResponder::NotificationResponder(std::shared_ptr<ApprovalGate> gate,
                                             std::shared_ptr<BiometricBackend> biometric,
                                             std::shared_ptr<const NumberMatch> number_match,
                                             std::shared_ptr<platform::NotificationShellPort> shell)
    : gate_(std::move(gate)),
      biometric_(std::move(biometric)),
      number_match_(std::move(number_match)),
      shell_(std::move(shell)) {}

// The responder must already be owned by a shared_ptr. Otherwise the weak reference is empty and
// each response is silently dropped.
void NotificationResponder::attach(platform::NotificationSurface& surface) {
  std::weak_ptr<NotificationResponder> weak = weak_from_this();
  surface.set_response_handler([weak](platform::NotificationResponse r) {
    if (auto self = weak.lock()) self->on_surface_response(std::move(r));
  });
}

// The captured self keeps the responder alive until the response is handled. Each response has its
// own strand, so two answers to one proposal may overlap; the gate lets only one of them take the
// entry.
void NotificationResponder::spawn(std::string action, ActionProposalId id,
                                  std::optional<std::string> text) {
  auto self = shared_from_this();
  boost::asio::co_spawn(
      boost::asio::make_strand(gate_->executor()),
      [self, action = std::move(action), id, text = std::move(text)]() -> base::Awaitable<void> {
        co_await self->handle_response(action, id, text);
      },
      boost::asio::detached);
}

// The notification's key must be the proposal's UUID. APPROVE_CODE is held back here because the
// code has yet to be typed.
void NotificationResponder::on_surface_response(platform::NotificationResponse response) {
  auto parsed = base::Uuid::parse(response.key);
  if (!parsed) {
    base::log::warn(kDelegateTarget, "un_delegate: unparseable notification identifier {}: {}",
                    response.key, parsed.error().message);
    return;
  }
  const ActionProposalId id{*parsed};
  if (response.action == "APPROVE_CODE") {
    open_code_dialog(id);
    return;
  }
  spawn(std::move(response.action), id, std::nullopt);
}

void NotificationResponder::open_code_dialog(ActionProposalId id) {
  if (!shell_ || !shell_->has_display()) {
    base::log::info(kDelegateTarget, "un_delegate APPROVE_CODE: no display for the code dialog");
    return;
  }
  std::weak_ptr<NotificationResponder> weak = weak_from_this();
  platform::DialogSpec spec{"Taluvo OS",
                            "Type the two-digit code shown in the notification.",
                            "Enter approval code",
                            {"Cancel", "Submit code"}};
  (void)shell_->show_dialog(std::move(spec), [weak, id](platform::DialogAnswer a) {
    auto self = weak.lock();
    // The index follows the button labels above: 0 is Cancel, 1 is Submit code. Reordering the
    // labels means changing this test. Any other answer leaves the proposal pending.
    if (!self || a.button != std::size_t{1}) return;
    self->spawn("APPROVE_CODE", id, std::move(a.text));
  });
}

base::Awaitable<void> NotificationResponder::handle_response(std::string action,
                                                             ActionProposalId id,
                                                             std::optional<std::string> user_text) {
  if (action == "DENY") {
    auto r = co_await deny_default_action(gate_, id);
    if (!r)
      base::log::warn(kDelegateTarget, "un_delegate DENY: deny_default_action failed: {}",
                      r.error());
  } else if (action == "APPROVE") {
    auto r = co_await approve_action(gate_, biometric_, number_match_, id, std::nullopt);
    if (!r)
      base::log::warn(kDelegateTarget, "un_delegate APPROVE: approve_action failed: {}", r.error());
  } else if (action == "APPROVE_CODE") {
    auto code = user_text ? parse_submitted_code(*user_text) : std::nullopt;
    // Stops here because passing an empty code on would select the biometric path. Text that is no
    // code is not counted as a wrong one.
    if (!code) {
      base::log::debug(kDelegateTarget, "un_delegate APPROVE_CODE: unparseable user_text {}",
                       debug_text(user_text));
      co_return;
    }
    auto r = co_await approve_action(gate_, biometric_, number_match_, id, code);
    if (!r)
      base::log::warn(kDelegateTarget, "un_delegate APPROVE_CODE: approve_action failed: {}",
                      r.error());
  } else if (action == "default") {
    // Neither a tap on the body nor a swipe is a decision, so the proposal stays pending.
    base::log::debug(kDelegateTarget,
                     "un_delegate: default action (body tap) — focus app no-op (v1)");
  } else if (action == "dismiss") {
    base::log::debug(kDelegateTarget, "un_delegate: dismiss action (swipe) — no verdict");
  } else {
    base::log::warn(kDelegateTarget, "un_delegate: unknown action identifier {}",
                    nlohmann::json(action).dump());
  }
}

}  // namespace taluvo::approval_gate
