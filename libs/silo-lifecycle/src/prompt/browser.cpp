/*
 * Handles the browser's side of a chat turn: it checks the request, words errors for the client,
 * streams live updates and remembers which silos are blocked. A BrowserTurn answers its admission
 * once, by accept or refuse, and then queues events until a limit or an unavailable queue cancels
 * the turn. BrowserRecovery keeps a block flag and a generation per silo, so that a late block
 * from before a confirmed stop has no effect.
 */
#include "taluvo/silo_lifecycle/prompt/browser.hpp"

#include <limits>

#include "taluvo/base/text.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/silo_lifecycle/prompt/sessions.hpp"
#include "taluvo/silo_lifecycle/prompt/turn_bus.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

// A prompt of whitespace alone counts as empty, but the size limit applies to the untrimmed prompt
// and counts bytes, not characters.
std::expected<void, core::ChatError> validate_request(std::string_view silo,
                                                      const core::ChatRequest& request) {
  auto invalid = [](std::string_view text) {
    return std::unexpected(core::ChatError::make(core::ChatErrorKind::Invalid, text));
  };
  if (!core::is_valid_silo_name(silo)) return invalid(INVALID_CHAT_IDENTIFIER);
  if (!is_simple_identifier(request.thread_id, 128) || !is_simple_identifier(request.turn_id, 128))
    return invalid(INVALID_CHAT_IDENTIFIER);
  if (base::text::trim_unicode(request.prompt).empty() ||
      request.prompt.size() > BROWSER_PROMPT_BYTES)
    return invalid(PROMPT_SIZE_TEXT);
  return {};
}

// Kinds not listed in the switch are reported as Infrastructure; the error's own text is kept in
// each case.
core::ChatError admission(const PromptError& error) {
  using K = PromptError::Kind;
  auto kind = core::ChatErrorKind::Infrastructure;
  switch (error.kind()) {
    case K::ContinuationUnavailable:
      kind = core::ChatErrorKind::ContinuationUnavailable;
      break;
    case K::ConversationNotSaved:
      kind = core::ChatErrorKind::Storage;
      break;
    case K::NotRunning:
      kind = core::ChatErrorKind::NotRunning;
      break;
    case K::AlreadyRunning:
    case K::GatewayRulesConflict:
      kind = core::ChatErrorKind::Busy;
      break;
    default:
      break;
  }
  return core::ChatError::make(kind, error.to_string());
}

// "  Notes " becomes "Notes". A blank label yields the fallback as given, and a label that fails
// the identifier check comes back, trimmed, as the error.
std::expected<std::string, std::string> normalize_thread_label(
    std::optional<std::string_view> label, std::string_view fallback) {
  auto trimmed = base::text::trim_unicode(label.value_or(fallback));
  if (trimmed.empty()) return std::string(fallback);
  if (!is_simple_identifier(trimmed, 64)) return std::unexpected(std::string(trimmed));
  return std::string(trimmed);
}

// The accepted event is queued before the reply is sent, so it is already in place when the
// requester learns of the admission. Swapping the reply out under the lock lets just one of accept
// and refuse send it; the send itself happens outside the lock.
void BrowserTurn::accept() {
  (void)events_.try_send(event(core::ChatAccepted{}));
  std::optional<AdmissionReply> reply;
  {
    std::lock_guard lock(mutex_);
    reply.swap(admission_reply_);
  }
  if (reply) reply->send(std::expected<void, core::ChatError>());
}

// Returns false when the admission was already answered; the error is then not delivered and the
// caller has to report it another way.
bool BrowserTurn::refuse(core::ChatError error) {
  std::optional<AdmissionReply> reply;
  {
    std::lock_guard lock(mutex_);
    reply.swap(admission_reply_);
  }
  if (!reply) return false;
  reply->send(std::unexpected(std::move(error)));
  return true;
}

bool BrowserTurn::admission_pending() const {
  std::lock_guard lock(mutex_);
  return admission_reply_.has_value();
}

void BrowserTurn::update(const acp::LiveUpdate& update) {
  auto ev = event(live_event_kind(update));
  // Starts at the maximum so that an event which cannot be serialised counts as too large.
  std::uint64_t size = std::numeric_limits<std::uint64_t>::max();
  try {
    std::string json;
    core::append_chat_event(json, ev);
    size = json.size();
  } catch (...) {
  }
  bool overflow = false;
  {
    std::lock_guard lock(mutex_);
    event_count_ += 1;
    // Saturating add: with 100 bytes counted and a size of the maximum, a plain sum would wrap to
    // 99 and slip under the limit.
    event_bytes_ = size > std::numeric_limits<std::uint64_t>::max() - event_bytes_
                       ? std::numeric_limits<std::uint64_t>::max()
                       : event_bytes_ + size;
    // Once set, overflow sticks, so later updates are not queued even if they are small.
    overflow = overflowed_.load() || size > BROWSER_EVENT_BYTES ||
               event_count_ > BROWSER_TURN_EVENTS || event_bytes_ > BROWSER_TURN_BYTES;
  }
  if (!overflow && events_.try_send(std::move(ev))) return;
  // A full queue means the reader is 64 events behind; a closed one that it left.
  overflowed_.store(true);
  // Cancelled after the flag is set, so code that reacts to the cancel can already see the
  // overflow.
  cancel_.cancel();
}

// An unknown silo gets a default entry here. The caller keeps the returned generation and hands it
// back to block.
std::pair<bool, std::uint64_t> BrowserRecovery::admit(const std::string& silo) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[silo];
  return {!entry.blocked, entry.generation};
}

// A turn admitted at generation 3 that fails after a confirmed stop has raised it to 4 no longer
// matches, so the restarted silo stays unblocked.
void BrowserRecovery::block(const std::string& silo, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[silo];
  if (entry.generation == generation) entry.blocked = true;
}

void BrowserRecovery::confirmed_silo_stop(const std::string& silo) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[silo];
  entry.generation += 1;
  entry.blocked = false;
}

}  // namespace taluvo::silo_lifecycle::silo_prompt
