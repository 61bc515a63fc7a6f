/*
 * Puts the outcomes of a prompt turn into sentences for people: how a cancellation settled, why a
 * prompt was refused or given up, and what a browser chat shows when its turn fails. The
 * inactivity error embeds the sentence of the cancellation that followed it, and that sentence may
 * quote a grace period read from the environment at that moment. Browser text takes a stricter
 * path: a message that looks internal goes to the log, and a fixed recovery text is returned
 * instead.
 */
#include "taluvo/silo_lifecycle/prompt/errors.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

std::string CancelSettle::to_string() const {
  switch (kind) {
    case Kind::Confirmed:
      return fmt::format("the agent confirmed the cancellation and ended the turn as {}", text);
    case Kind::Outran:
      return fmt::format(
          "the turn was not cancelled: it finished normally as {} before the cancellation "
          "landed, so the agent is idle and its conversation is intact",
          text);
    case Kind::Undelivered:
      return fmt::format(
          "the agent could not be asked to stop and may still be running the turn: {}", text);
    case Kind::Failed:
      return fmt::format("the turn failed rather than being confirmed as stopped: {}", text);
    // Leaves the switch so that the final return serves this kind and also any value outside the
    // enum. The seconds are looked up while formatting, not stored with the outcome.
    case Kind::TimedOut:
      break;
  }
  return fmt::format(
      "the agent did not confirm the cancellation within {}s and may still be running the turn",
      cancel_settle_seconds());
}

// The meaning of a_, b_ and c_ depends on kind_. a_ is mostly the silo name, but it holds the
// reason for ConfigInvalid and ConversationNotSaved, and the rejected name for InvalidCaller and
// InvalidThread.
std::string PromptError::to_string() const {
  switch (kind_) {
    case Kind::ConfigInvalid:
      return fmt::format("silo recipe configuration invalid: {}", a_);
    case Kind::ContinuationUnavailable:
      return "conversation cannot be continued; start a new chat";
    case Kind::ConversationNotSaved:
      return fmt::format("conversation could not be saved: {}", a_);
    case Kind::FinanceUnavailable:
      return fmt::format("finance tools for silo '{}' are unavailable: {}", a_, b_);
    case Kind::NotRunning:
      return fmt::format("silo '{}' is not running, so it has no address to prompt", a_);
    case Kind::NoCredential:
      return fmt::format("silo '{}' has no credential recorded, so it cannot be authenticated to",
                         a_);
    // The arguments are out of letter order on purpose: the thread is in c_ and the one the turn
    // runs for is in b_.
    case Kind::AlreadyRunning:
      return fmt::format("silo '{}' is already running a turn on thread '{}' for '{}'", a_, c_, b_);
    case Kind::GatewayRulesConflict:
      return "running under different gateway rules in another room; stop it there first";
    case Kind::WorkingDirectoryMissing:
      return fmt::format("the working directory for silo '{}' does not exist", a_);
    case Kind::RegistryPoisoned:
      return fmt::format("the in-flight turn registry for silo '{}' was poisoned", a_);
    case Kind::InvalidCaller:
      return fmt::format(
          "caller name '{}' cannot be recorded: must be a valid silo name (1-100 UTF-8 bytes, "
          "single path segment, no leading dot or control characters)",
          a_);
    case Kind::InvalidThread:
      return fmt::format(
          "thread name '{}' cannot be recorded: use lowercase letters, digits, dash or underscore",
          a_);
    case Kind::Inactive:
      return fmt::format(
          "the turn against silo '{}' sent no protocol activity for {}s and was abandoned as "
          "inactive: {}",
          a_, seconds_, settle_.to_string());
    case Kind::HostToolsUnresolved:
      return fmt::format(
          "silo '{}' was granted the host tool surface, but {} could not be resolved", a_, b_);
    case Kind::GoogleWorkspaceUnresolved:
      return fmt::format(
          "silo '{}' opted in to Google Workspace access, but its gog-workspace extension could "
          "not be resolved: {}",
          a_, b_);
  }
  return {};
}

// Accepts a whole positive decimal number and otherwise falls back to 30, so a bad setting can't
// stop the program. " +45 " gives 45, while "45s", "-5", "0" and a number too large for 64 bits
// all give 30.
std::uint64_t parse_cancel_settle(const char* value) {
  constexpr std::uint64_t fallback = 30;
  if (value == nullptr) return fallback;
  std::string_view text = base::text::trim_unicode(value);
  // std::from_chars takes no leading plus, so one is dropped here. "++5" still fails, because "+5"
  // remains.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check is what refuses "45s": from_chars reports success with 45 and stops at the "s".
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return fallback;
  return n;
}

std::uint64_t cancel_settle_seconds() {
  return parse_cancel_settle(std::getenv("TALUVO_CANCEL_SETTLE_OVERRIDE"));
}

std::string_view to_string(FailureSource source) noexcept {
  return source == FailureSource::AgentReport ? "AgentReport" : "TransportError";
}

std::string browser_terminal_message(FailureSource source, std::string_view message,
                                     std::string_view silo) {
  // Signs of internal detail: a brace as in dumped data, a field name, or a source position such
  // as "main.rs:42". The test is coarse, so a harmless agent message containing "{" is replaced
  // too.
  bool internal = message.find('{') != std::string_view::npos ||
                  message.find("spawned_at") != std::string_view::npos ||
                  message.find(".rs:") != std::string_view::npos;
  if (source == FailureSource::AgentReport && !internal) return std::string(message);
  // A message that already is the recovery text has no detail worth logging.
  if (message != HOST_RECOVERY_TEXT)
    base::log::warn("silo_lifecycle::silo_prompt::terminal_message",
                    "Browser turn for silo '{}' ended with {}: {}", silo, to_string(source),
                    message);
  return std::string(HOST_RECOVERY_TEXT);
}

}  // namespace taluvo::silo_lifecycle::silo_prompt
