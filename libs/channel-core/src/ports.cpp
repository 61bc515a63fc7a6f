/*
 * Puts the errors and outcomes of a turn into words, translates errors between layers, and
 * supplies the default behaviour of the source, prompt and outbound ports. Errors nest: a delivery
 * error wraps a ledger or reply error, from_delivery carries the wrapped one over into a worker
 * error, and the outer to_string calls the inner one. Errors from the agent prompt pass through
 * to_prompt_error, which both the default prompt_silo and cancel_turn use. Defaults for steering,
 * documents and file sending return an error, so a caller learns that nothing was done.
 */
#include "taluvo/channel_core/ports.hpp"

#include <system_error>

#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/active_turns.hpp"

namespace taluvo::channel_core {

// text is shown for Api errors and for a kind the switch does not list; the other kinds have fixed
// wording and ignore it.
std::string ReplyError::to_string() const {
  switch (kind) {
    case Kind::OutcomeUnknown:
      return "outcome of the outbound post is unknown";
    case Kind::RateLimited:
      // With retry_after_secs at 30 this reads "Rate limit exceeded: retry after 30s"; without a
      // value it promises no time.
      return retry_after_secs
                 ? "Rate limit exceeded: retry after " + std::to_string(*retry_after_secs) + "s"
                 : "Rate limit exceeded: retry later";
    case Kind::AlreadyExists:
      return "a message with this client-assigned ID already exists";
    case Kind::Api:
      return "Outbound API error: " + text;
  }
  return text;
}

// The kind tells which wrapped error to read. If that one is not set, the text ends after its
// prefix instead of dereferencing nothing.
std::string DeliveryError::to_string() const {
  switch (kind) {
    case Kind::Ledger:
      return "delivery ledger failure: " + (ledger ? ledger->to_string() : std::string());
    case Kind::Reply:
      return "delivery reply failure: " + (reply ? reply->to_string() : std::string());
    case Kind::Cancelled:
      return "delivery cancelled";
  }
  return "delivery cancelled";
}

// size is read for TooLarge alone and is printed as a bare number, with no unit.
std::string StoreError::to_string() const {
  switch (kind) {
    case Kind::TooLarge:
      return "document size " + std::to_string(size) + " exceeds limit";
    case Kind::InsufficientSpace:
      return "insufficient free disk space";
    case Kind::Failed:
      return "attachment storage failed";
  }
  return "attachment storage failed";
}

std::string FetchError::to_string() const {
  switch (kind) {
    case Kind::NotFound:
      return "message not found: " + text;
    case Kind::Transient:
      return "transient fetch failure: " + text;
    case Kind::Permanent:
      return "permanent fetch failure: " + text;
  }
  return text;
}

// Unsupported ignores text, which to_prompt_error leaves empty for that kind.
std::string PromptError::to_string() const {
  switch (kind) {
    case Kind::TargetUnavailable:
      return "Target silo is unavailable: " + text;
    case Kind::Unsupported:
      return "conversation operation is unsupported";
    case Kind::TargetNotRunning:
      return "Target silo is not running or route absent: " + text;
    case Kind::Execution:
      return "Turn execution failed: " + text;
    case Kind::Transient:
      return "Transient prompt failure: " + text;
  }
  return text;
}

// For Unsupported, detail holds the name of the operation: the default steer() yields "'steer' is
// not supported by this AgentPrompt".
std::string AgentPromptError::to_string() const {
  switch (kind) {
    case Kind::Unavailable:
      return "silo '" + silo + "' is unavailable: " + detail;
    case Kind::Failed:
      return "prompting silo '" + silo + "' failed: " + detail;
    case Kind::Unsupported:
      return "'" + detail + "' is not supported by this AgentPrompt";
  }
  return detail;
}

// Converts an agent error for callers that work with PromptError. Kinds without a counterpart here
// become Execution and keep their full wording, so the silo and detail stay in the text.
PromptError to_prompt_error(const AgentPromptError& e, bool keep_unsupported) {
  switch (e.kind) {
    case AgentPromptError::Kind::Unavailable:
      // Passes just the silo name, since PromptError adds its own wording: silo "a" reads "Target
      // silo is unavailable: a". The detail is dropped.
      return {PromptError::Kind::TargetUnavailable, e.silo};
    case AgentPromptError::Kind::Failed:
      return {PromptError::Kind::Execution, e.to_string()};
    case AgentPromptError::Kind::Unsupported:
      // cancel_turn sets this flag from cancel_keeps_unsupported(), so an adapter can tell a
      // missing cancel operation from one that failed.
      if (keep_unsupported) return {PromptError::Kind::Unsupported, {}};
      return {PromptError::Kind::Execution, e.to_string()};
  }
  return {PromptError::Kind::Execution, e.to_string()};
}

// message appears in the Prompt, Reply and Cancelled texts; Fetch and Ledger texts hold the inner
// error without naming the message.
std::string TurnWorkerError::to_string() const {
  switch (kind) {
    case Kind::Fetch:
      return "failed to fetch message: " + (fetch ? fetch->to_string() : std::string());
    case Kind::Ledger:
      return "turn ledger failure: " + (ledger ? ledger->to_string() : std::string());
    case Kind::Prompt:
      return "prompt for '" + message +
             "' failed: " + (prompt ? prompt->to_string() : std::string());
    case Kind::Reply:
      return "reply for '" + message + "' failed: " + (reply ? reply->to_string() : std::string());
    case Kind::Cancelled:
      return "worker cancelled before processing '" + message + "' could continue";
  }
  return message;
}

// Carries a delivery error over to the worker's kinds and copies the one wrapped error that fits.
// message is whatever the caller wants named; post_notice passes its notice key.
TurnWorkerError TurnWorkerError::from_delivery(std::string message, const DeliveryError& e) {
  TurnWorkerError w;
  w.message = std::move(message);
  switch (e.kind) {
    case DeliveryError::Kind::Ledger:
      w.kind = Kind::Ledger;
      w.ledger = e.ledger;
      break;
    case DeliveryError::Kind::Reply:
      w.kind = Kind::Reply;
      w.reply = e.reply;
      break;
    case DeliveryError::Kind::Cancelled:
      w.kind = Kind::Cancelled;
      break;
  }
  return w;
}

base::Awaitable<std::expected<void, AgentPromptError>> AgentPrompt::steer() {
  co_return std::unexpected(AgentPromptError{AgentPromptError::Kind::Unsupported, {}, "steer"});
}

// Deletes the staging file if its path is still set when the reservation goes away. The error_code
// overload keeps the destructor from throwing, and a file that is already gone does not count as
// an error.
Reservation::~Reservation() {
  if (staging_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(staging_, ec);
}

// A drop carries its reason code after the colon, so code that compares labels must expect
// "dropped:" as a prefix and not as the whole label.
std::string OutcomeKind::label() const {
  switch (kind) {
    case Kind::Replied:
      return "replied";
    case Kind::Dropped:
      return "dropped:" + std::string(reason.code());
    case Kind::DeadLetter:
      return "dead_letter";
    case Kind::TurnDeadline:
      return "turn_deadline";
    case Kind::RetryScheduled:
      return "retry_scheduled";
    case Kind::Cancelled:
      return "cancelled";
  }
  return "replied";
}

// Derives the outcome from a turn's result. An error other than Cancelled counts as a scheduled
// retry. TurnDeadline is not produced here, so whoever needs it must set the kind itself.
OutcomeKind OutcomeKind::of(const ProcessResult& r) {
  if (r) {
    switch (r->kind) {
      case ProcessOutcome::Kind::Replied:
        return {Kind::Replied, {}};
      case ProcessOutcome::Kind::Dropped:
        return {Kind::Dropped, r->reason};
      case ProcessOutcome::Kind::DeadLettered:
        return {Kind::DeadLetter, {}};
    }
  }
  if (!r && r.error().kind == TurnWorkerError::Kind::Cancelled) return {Kind::Cancelled, {}};
  return {Kind::RetryScheduled, {}};
}

// By default a source knows no other place to send a reply.
std::optional<ReplyTarget> SourceAdapter::fallback_target(const std::string&) {
  return std::nullopt;
}

base::Awaitable<std::expected<std::optional<std::uint64_t>, MediaError>>
SourceAdapter::document_info(const FetchedMessage&, const Attachment&) {
  co_return std::unexpected(MediaError{});
}

base::Awaitable<std::expected<void, MediaError>> SourceAdapter::download_document(
    const FetchedMessage&, const Attachment&, std::shared_ptr<Reservation>, std::uint64_t) {
  co_return std::unexpected(MediaError{});
}

// Races the prompt's cancel call against a timer of length bound, so a silo that does not answer
// cannot hold the caller for longer. turn stays in this frame while its silo and conversation are
// in use.
base::Awaitable<CancelOutcome> SourceAdapter::cancel_turn(std::shared_ptr<AgentPrompt> prompt,
                                                          std::shared_ptr<ActiveTurn> turn,
                                                          std::chrono::nanoseconds bound,
                                                          std::shared_ptr<SleepPort> sleep) {
  auto cancel =
      prompt->cancel(turn->silo(), turn->conversation().first, turn->conversation().second);
  auto timer = sleep->sleep(bound);
  auto r_op = base::detail::race(std::move(cancel), std::move(timer));
  auto r = co_await std::move(r_op);
  // The result has two layers: an empty outer one means the timer won, and an inner error means
  // the cancel call itself failed.
  if (!r) co_return CancelOutcome{CancelOutcome::Kind::BoundReached, {}};
  if (!*r)
    co_return CancelOutcome{CancelOutcome::Kind::Failed,
                            to_prompt_error(r->error(), cancel_keeps_unsupported())};
  co_return CancelOutcome{};
}

// The default sends the conversation and the message text alone; an adapter that wants to pass on
// other parts of the input must override it.
base::Awaitable<std::expected<std::string, PromptError>> SourceAdapter::prompt_silo(
    std::shared_ptr<AgentPrompt> prompt, std::string silo, PromptInput input) {
  auto r_op = prompt->prompt(std::move(silo), input.message.conversation.first,
                             input.message.conversation.second, input.message.text);
  auto r = co_await std::move(r_op);
  if (!r) co_return std::unexpected(to_prompt_error(r.error()));
  co_return std::move(*r);
}

// The Api kind makes this read "Outbound API error: file sending is unsupported", which
// prompt_with_files hands back to the silo as a failed send.
base::Awaitable<std::expected<void, ReplyError>> OutboundPort::send_file(ReplyTarget,
                                                                         std::filesystem::path,
                                                                         std::string) {
  co_return std::unexpected(ReplyError{ReplyError::Kind::Api, {}, "file sending is unsupported"});
}

}  // namespace taluvo::channel_core
