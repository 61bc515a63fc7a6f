// Dispatch of one pulled Chat app event.

#include "taluvo/channel_google_chat/dispatch.hpp"

#include <algorithm>

#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::channel_google_chat {

namespace {

// Takes one pulled Chat event from decoding to an acknowledged reply, using the ledger to keep
// redeliveries from being answered twice. dispatch looks the message up, routes its space to a
// silo, starts a counted turn, and then either runs a /silo command or prompts the silo behind a
// placeholder message. The result goes out through deliver. Acknowledging ends the message, while
// releasing the handle brings it back for another turn, until both its turn count and its age
// allow giving up with an apology.
constexpr std::string_view kTarget = "channel_google_chat::dispatch";
constexpr std::string_view kSupportTarget = "channel_google_chat::dispatch::command_support";
// Giving up needs both an age of at least this many seconds and a turn count at one of the two
// limits below. The count alone could be used up within moments by quick redeliveries.
constexpr std::int64_t kExhaustAfterSecs = 600;
// One higher than the limit after a failure. If turn 12 fails while the message is still too
// young, turn 13 can give up without prompting once the age is reached.
constexpr std::uint32_t kExhaustBeforePrompt = 13;
constexpr std::uint32_t kExhaustAfterFailure = 12;
constexpr IngressSource kSource = IngressSource::BindingBridge;

using Json = nlohmann::ordered_json;

// A missing key, a value of another type and a parent that is not an object all give nullopt, so
// an odd event shape reads as absent data and does not throw.
std::optional<std::string> text_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer refers into the given document and is valid only as long as that document lives
// unchanged.
const Json* object_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

ChatUser user_of(const Json& o) {
  return ChatUser{text_at(o, "name"), text_at(o, "displayName")};
}

bool is_rejected_404(const OutboundError& e) {
  return e.kind == OutboundError::Kind::Rejected && e.status == 404;
}

DispatchOutcome outcome(DispatchOutcome::Kind kind) {
  DispatchOutcome o;
  o.kind = kind;
  return o;
}

// Clearing the handle afterwards makes a second ack, or a later release, do nothing.
void ack(DispatchInput& input) {
  if (input.ack) std::move(*input.ack).ack();
  input.ack.reset();
}

// Dropping the handle gives the message back, so Pub/Sub delivers it again.
void release(DispatchInput& input) {
  input.ack.reset();
}

// Posts `text`, replacing the placeholder when there is one (a vanished placeholder falls back
// to a new message).
base::Awaitable<std::expected<void, OutboundError>> deliver(
    std::shared_ptr<OutboundSender> sender, std::string space, std::optional<std::string> thread,
    std::string text, std::optional<std::string> placeholder) {
  if (placeholder) {
    auto updated = co_await sender->update(*placeholder, text);
    // Only a rejected 404 falls through to a new message. After another failure the placeholder
    // may still be there, so the error goes back to the caller instead of a second message being
    // posted.
    if (updated || !is_rejected_404(updated.error())) co_return updated;
  }
  auto sent = co_await sender->send(std::move(space), std::move(text), std::move(thread));
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::expected<void, OutboundError>{};
}

// Acknowledges first and treats a failed ledger mark as a warning only, since the message is
// already settled by then. The warning is a runtime format string that receives the message id and
// then the error text.
base::Awaitable<void> acknowledge_and_mark(const DispatchContext& context, DispatchInput& input,
                                           const std::string& space, std::string_view warning) {
  ack(input);
  auto marked = co_await context.ledger->mark_acknowledged(kSource, input.message_id, space);
  if (!marked)
    base::log::warn(kTarget, fmt::runtime(warning), input.message_id, marked.error().to_string());
}

}  // namespace

// Does not report problems: parts that are missing or oddly typed are left empty, and dispatch
// decides what that means. event_type, message and space are filled only when chat.messagePayload
// is an object.
ChatEvent ChatEvent::from_value(const Json& value) {
  ChatEvent e;
  if (value.is_object()) e.raw = value;
  const Json* chat = object_at(value, "chat");
  if (!chat) return e;
  if (const Json* payload = object_at(*chat, "messagePayload")) {
    e.event_type = "MESSAGE";
    if (const Json* m = object_at(*payload, "message")) {
      ChatMessage msg;
      msg.name = text_at(*m, "name");
      msg.text = text_at(*m, "text");
      if (const Json* thread = object_at(*m, "thread")) msg.thread_name = text_at(*thread, "name");
      if (const Json* sender = object_at(*m, "sender")) msg.sender = user_of(*sender);
      e.message = std::move(msg);
    }
    if (const Json* s = object_at(*payload, "space"))
      e.space = ChatSpace{text_at(*s, "name"), text_at(*s, "type")};
  }
  if (const Json* u = object_at(*chat, "user")) e.user = user_of(*u);
  return e;
}

// Fails only for text that is not JSON. Valid JSON of another shape, such as [], decodes to an
// event without a space, which dispatch settles as NothingToPrompt instead of Undecodable.
std::expected<ChatEvent, std::string> decode_chat_event(std::string_view payload) {
  try {
    return ChatEvent::from_value(Json::parse(payload));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string DispatchOutcome::debug() const {
  using K = Kind;
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  switch (kind) {
    case K::NothingToPrompt:
      return "NothingToPrompt";
    case K::NoConversationIdentity:
      return "NoConversationIdentity";
    case K::Undecodable:
      return "Undecodable";
    case K::UnboundSpace:
      return "UnboundSpace { space: " + q(space) + " }";
    case K::AlreadyAcknowledged:
      return "AlreadyAcknowledged";
    case K::RepliedAndAcked:
      return "RepliedAndAcked { reply: " + q(reply) + " }";
    case K::LedgerUnavailable:
      return "LedgerUnavailable { message: " + q(message) + " }";
    case K::PromptFailed:
      return "PromptFailed { message: " + q(message) + " }";
    case K::PromptExhausted:
      return "PromptExhausted { reply: " + q(reply) + " }";
    case K::SendFailed:
      return "SendFailed { reply: " + q(reply) + ", message: " + q(message) + " }";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const DispatchOutcome& o) {
  return os << o.debug();
}

// Answers false whenever the age is unknown, be it a failed read, no entry or no first_seen_at, so
// doubt leads to another attempt and not to giving up.
base::Awaitable<bool> is_old_enough_to_exhaust(std::shared_ptr<Ledger> ledger,
                                               std::shared_ptr<base::time::Clock> clock,
                                               std::string message_id, std::string space) {
  auto meta = co_await ledger->retry_metadata(kSource, message_id, space);
  if (!meta) {
    base::log::warn(kSupportTarget,
                    "ledger: failed to read retry metadata for '{}', treating as not yet old "
                    "enough to exhaust: {}",
                    message_id, meta.error().to_string());
    co_return false;
  }
  if (!*meta || !(*meta)->first_seen_at) co_return false;
  auto now = std::max<std::int64_t>(0, base::time::unix_seconds(clock->now()));
  auto first = *(*meta)->first_seen_at;
  // A first_seen_at in the future counts as age 0. With first seen at 1000, the answer turns true
  // at 1600 (age 600) and is still false at 1599.
  auto age = now > first ? now - first : 0;
  co_return age >= kExhaustAfterSecs;
}

// A failed apology is only logged, and callers go on to acknowledge the message either way;
// otherwise it would keep coming back after being given up.
base::Awaitable<void> send_exhaustion_apology(std::shared_ptr<OutboundSender> sender,
                                              std::string space, std::optional<std::string> thread,
                                              std::string message_id, std::string apology,
                                              std::optional<std::string> placeholder) {
  auto r = co_await deliver(std::move(sender), std::move(space), std::move(thread),
                            std::move(apology), std::move(placeholder));
  if (!r)
    base::log::warn(kSupportTarget, "outbound: failed to send the exhaustion apology for '{}': {}",
                    message_id, r.error().to_string());
}

// Each path settles the message before returning. The outcomes LedgerUnavailable, PromptFailed and
// SendFailed release it for redelivery; the others acknowledge it. A new early return must do one
// or the other and choose by whether another delivery could end differently.
base::Awaitable<DispatchOutcome> dispatch(DispatchContext context,
                                          std::shared_ptr<OutboundSender> sender,
                                          DispatchInput input) {
  using K = DispatchOutcome::Kind;
  const std::string id = input.message_id;

  // 1-2. Decoding and the space.
  if (!input.event) {
    ack(input);
    co_return outcome(K::Undecodable);
  }
  const ChatEvent& event = *input.event;
  if (!event.space || !event.space->name) {
    ack(input);
    co_return outcome(K::NothingToPrompt);
  }
  const std::string space = *event.space->name;

  // 3. Redeliveries.
  auto state = co_await context.ledger->lookup(kSource, id, space);
  // Without the ledger there is no telling whether a reply already went out, so nothing is posted
  // and the message goes back.
  if (!state) {
    release(input);
    DispatchOutcome o = outcome(K::LedgerUnavailable);
    o.message = state.error().to_string();
    co_return o;
  }
  if (state->kind == LedgerState::Kind::Acknowledged) {
    ack(input);
    co_return outcome(K::AlreadyAcknowledged);
  }
  // A reply is already on record, so only the acknowledgement is made up for; prompting again
  // would answer twice.
  if (state->kind == LedgerState::Kind::ReplySent) {
    co_await acknowledge_and_mark(
        context, input, space,
        "ledger: failed to mark '{}' acknowledged after a ReplySent redelivery: {}");
    DispatchOutcome o = outcome(K::RepliedAndAcked);
    o.reply = state->reply_text.value_or("");
    co_return o;
  }

  // 4. Routing follows the space named in the event.
  auto registry = context.registry->load();
  auto silo = registry->resolve(space);
  if (!silo) {
    ack(input);
    DispatchOutcome o = outcome(K::UnboundSpace);
    o.space = space;
    co_return o;
  }

  // 5-7. Text, sender, thread and conversation.
  if (!event.message || !event.message->text || event.message->text->empty()) {
    ack(input);
    co_return outcome(K::NothingToPrompt);
  }
  const ChatMessage& message = *event.message;
  if (!message.sender || !message.sender->name) {
    ack(input);
    co_return outcome(K::NoConversationIdentity);
  }
  const std::string sender_name = *message.sender->name;
  const std::string text = *message.text;
  std::optional<std::string> thread;
  // A blank thread name counts as none; otherwise it would become the conversation key and the
  // reply target.
  if (message.thread_name && !base::text::trim_unicode(*message.thread_name).empty())
    thread = message.thread_name;
  const std::string type = event.space->type.value_or("");
  const bool direct =
      type == "DM" || type == "GROUP_DM" || type == "GROUP_CHAT" || type == "DIRECT_MESSAGE";
  // In a direct space all threads share one conversation keyed by the space. Elsewhere a message
  // in "spaces/A/threads/T" has that thread as its conversation, and one without a thread falls
  // back to "spaces/A". The reply still goes to the thread in both cases.
  const std::string conversation = direct ? space : thread.value_or(space);

  // 8. The turn starts.
  auto started = co_await context.ledger->mark_turn_started(kSource, id, space);
  if (!started) {
    release(input);
    DispatchOutcome o = outcome(K::LedgerUnavailable);
    o.message = started.error().to_string();
    co_return o;
  }
  const std::uint32_t n = *started;

  std::string reply;
  std::optional<std::string> placeholder;
  bool is_command = false;
  bool old_enough = false;

  // 9. Commands.
  auto command = silo_command::parse(text);
  if (command.kind != SiloCommand::Kind::NotACommand) {
    is_command = true;
    CommandContext commands{context.registry, context.overrides, context.silo_directory,
                            context.switch_lock};
    auto handled = co_await handle_silo_command(command, sender_name, space, registry, commands);
    reply = handled.text;
    if (handled.switched) {
      // Recorded before delivery, so a redelivery never runs the switch again.
      auto early = co_await context.ledger->mark_reply_sent(kSource, id, space, reply);
      if (!early)
        base::log::warn(kTarget,
                        "ledger: failed to record reply_sent early for a /silo switch on '{}': {}",
                        id, early.error().to_string());
    }
  } else {
    // 10. Given up before prompting.
    old_enough = co_await is_old_enough_to_exhaust(context.ledger, context.clock, id, space);
    if (n >= kExhaustBeforePrompt && old_enough) {
      std::string apology(kApologyBeforePrompt);
      // No placeholder has been posted in this turn, so the apology goes out as a new message.
      std::optional<std::string> none;
      co_await send_exhaustion_apology(sender, space, thread, id, apology, none);
      co_await acknowledge_and_mark(
          context, input, space,
          "ledger: failed to mark '{}' acknowledged after an already-exhausted redelivery: {}");
      DispatchOutcome o = outcome(K::PromptExhausted);
      o.reply = apology;
      co_return o;
    }

    // 11. Placeholder.
    std::string thinking(kPlaceholderText);
    // The placeholder is a courtesy: if posting it fails, the prompt still runs and deliver sends
    // the reply as a new message.
    auto posted = co_await sender->send(space, thinking, thread);
    if (posted)
      placeholder = *posted;
    else
      base::log::warn(kTarget, "outbound: failed to send thinking placeholder for '{}': {}", id,
                      posted.error().to_string());

    // 12. The prompt.
    auto answer = co_await context.prompt->prompt(*silo, sender_name, conversation, text);
    if (!answer) {
      const std::string why = answer.error().to_string();
      // The failure is written down before choosing between giving up and retrying. If even that
      // fails, the message is released as LedgerUnavailable and no apology is sent.
      auto recorded = co_await context.ledger->record_failure(kSource, id, space, why);
      if (!recorded) {
        release(input);
        DispatchOutcome o = outcome(K::LedgerUnavailable);
        o.message = recorded.error().to_string();
        co_return o;
      }
      if (n >= kExhaustAfterFailure && old_enough) {
        std::string apology(kApologyPromptFailed);
        // The apology replaces the placeholder, so the user is not left with a message that still
        // looks busy.
        co_await send_exhaustion_apology(sender, space, thread, id, apology, placeholder);
        co_await acknowledge_and_mark(
            context, input, space,
            "ledger: failed to mark '{}' acknowledged after prompt exhaustion: {}");
        DispatchOutcome o = outcome(K::PromptExhausted);
        o.reply = apology;
        co_return o;
      }
      // The redelivered message will post a placeholder of its own, so this one is removed to keep
      // them from piling up turn after turn.
      if (placeholder) {
        auto deleted = co_await sender->delete_message(*placeholder);
        if (!deleted)
          base::log::warn(
              kTarget,
              "outbound: failed to delete thinking placeholder for '{}' after a failed prompt: {}",
              id, deleted.error().to_string());
      }
      release(input);
      DispatchOutcome o = outcome(K::PromptFailed);
      o.message = why;
      co_return o;
    }
    reply = std::move(*answer);
  }

  // 13. Delivery.
  auto delivered = co_await deliver(sender, space, thread, reply, placeholder);
  if (delivered) {
    // 14.
    auto marked = co_await context.ledger->mark_reply_sent(kSource, id, space, reply);
    if (!marked)
      base::log::warn(kTarget, "ledger: failed to record reply_sent for '{}': {}", id,
                      marked.error().to_string());
    co_await acknowledge_and_mark(context, input, space,
                                  "ledger: failed to mark '{}' acknowledged: {}");
    DispatchOutcome o = outcome(K::RepliedAndAcked);
    o.reply = reply;
    co_return o;
  }

  // 15. Not delivered.
  const std::string why = delivered.error().to_string();
  auto recorded = co_await context.ledger->record_failure(kSource, id, space, why);
  if (!recorded) {
    release(input);
    DispatchOutcome o = outcome(K::LedgerUnavailable);
    o.message = recorded.error().to_string();
    co_return o;
  }
  // Commands are never given up here, however many turns they take. The age is read afresh, unlike
  // after a failed prompt, so the time spent on the prompt and the delivery counts this time.
  if (!is_command && n >= kExhaustAfterFailure &&
      co_await is_old_enough_to_exhaust(context.ledger, context.clock, id, space)) {
    std::string apology(kApologyDeliveryFailed);
    // The apology is posted as a new message, because updating the placeholder may be the very
    // step that just failed.
    std::optional<std::string> none;
    co_await send_exhaustion_apology(sender, space, thread, id, apology, none);
    co_await acknowledge_and_mark(
        context, input, space,
        "ledger: failed to mark '{}' acknowledged after send exhaustion: {}");
    DispatchOutcome o = outcome(K::PromptExhausted);
    o.reply = apology;
    co_return o;
  }
  // Below the limits the message goes back to Pub/Sub, and the outcome carries both the
  // undelivered reply and the reason.
  release(input);
  DispatchOutcome o = outcome(K::SendFailed);
  o.reply = reply;
  o.message = why;
  co_return o;
}

}  // namespace taluvo::channel_google_chat
