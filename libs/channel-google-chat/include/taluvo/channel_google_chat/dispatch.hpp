#pragma once

// One pulled Chat app event turned into at most one answered silo turn: redeliveries are
// recognised through the delivery ledger, /silo commands are answered here, everything else is
// prompted behind a "thinking" placeholder that the answer replaces. The Pub/Sub message is
// acknowledged only when nothing is left to do.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/channel_core/ports.hpp"
#include "taluvo/channel_google_chat/commands.hpp"
#include "taluvo/channel_google_chat/ledger.hpp"
#include "taluvo/channel_google_chat/sender.hpp"
#include "taluvo/channel_google_chat/streaming_pull.hpp"

namespace taluvo::channel_google_chat {

struct ChatUser {
  std::optional<std::string> name;
  std::optional<std::string> display_name;
  friend bool operator==(const ChatUser&, const ChatUser&) = default;
};

struct ChatSpace {
  std::optional<std::string> name;
  std::optional<std::string> type;
  friend bool operator==(const ChatSpace&, const ChatSpace&) = default;
};

struct ChatMessage {
  std::optional<std::string> name;
  std::optional<std::string> text;
  std::optional<std::string> thread_name;
  std::optional<ChatUser> sender;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// A Google Chat app event; a field is absent unless the JSON at its path has the right type.
struct ChatEvent {
  nlohmann::ordered_json raw = nlohmann::ordered_json::object();
  std::optional<std::string> event_type;  // "MESSAGE" when chat.messagePayload is an object
  std::optional<ChatMessage> message;
  std::optional<ChatSpace> space;
  std::optional<ChatUser> user;

  static ChatEvent from_value(const nlohmann::ordered_json& value);
};

// The event, or the JSON parser's message when the bytes are no JSON.
std::expected<ChatEvent, std::string> decode_chat_event(std::string_view payload);

// The shared handles of every binding's dispatch.
struct DispatchContext {
  std::shared_ptr<SharedRegistry> registry;
  std::shared_ptr<Ledger> ledger;
  std::shared_ptr<channel_core::AgentPrompt> prompt;
  std::shared_ptr<OverrideStore> overrides;
  std::shared_ptr<SiloDirectory> silo_directory;
  std::shared_ptr<base::AsyncRwLock> switch_lock;
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
};

// One pulled message as dispatch receives it.
struct DispatchInput {
  std::expected<ChatEvent, std::string> event;
  std::unique_ptr<Acknowledger> ack;
  std::string message_id;
};

struct DispatchOutcome {
  enum class Kind {
    NothingToPrompt,
    NoConversationIdentity,
    Undecodable,
    UnboundSpace,
    AlreadyAcknowledged,
    RepliedAndAcked,
    LedgerUnavailable,
    PromptFailed,
    PromptExhausted,
    SendFailed,
  };
  Kind kind = Kind::NothingToPrompt;
  std::string space;    // UnboundSpace
  std::string reply;    // RepliedAndAcked, PromptExhausted, SendFailed
  std::string message;  // LedgerUnavailable, PromptFailed, SendFailed

  // The variant name with its fields, as logged.
  std::string debug() const;
  friend bool operator==(const DispatchOutcome&, const DispatchOutcome&) = default;
};
std::ostream& operator<<(std::ostream& os, const DispatchOutcome& o);

inline constexpr std::string_view kPlaceholderText = "_Taluvo is thinking..._";
inline constexpr std::string_view kApologyBeforePrompt =
    "I wasn't able to get a reply back to you after several attempts. Please try sending it "
    "again.";
inline constexpr std::string_view kApologyPromptFailed =
    "I wasn't able to process this message after several attempts. Please try sending it again.";
inline constexpr std::string_view kApologyDeliveryFailed =
    "I finished working on this, but couldn't deliver the reply after several attempts. Please "
    "try sending it again.";

base::Awaitable<DispatchOutcome> dispatch(DispatchContext context,
                                          std::shared_ptr<OutboundSender> sender,
                                          DispatchInput input);

// Whether the message's first turn started at least 600 s ago; a failed read answers false.
base::Awaitable<bool> is_old_enough_to_exhaust(std::shared_ptr<Ledger> ledger,
                                               std::shared_ptr<base::time::Clock> clock,
                                               std::string message_id, std::string space);

// Posts the apology (replacing the placeholder when there is one); failures are only logged.
base::Awaitable<void> send_exhaustion_apology(std::shared_ptr<OutboundSender> sender,
                                              std::string space, std::optional<std::string> thread,
                                              std::string message_id, std::string apology,
                                              std::optional<std::string> placeholder);

}  // namespace taluvo::channel_google_chat
