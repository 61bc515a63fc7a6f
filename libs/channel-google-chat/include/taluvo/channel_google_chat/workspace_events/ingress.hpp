#pragma once

// Turns each pulled Workspace Events delivery into exactly one durable ledger record: a queued
// inbox row for a new Chat message, a dropped record for another event type, or a poison row
// for an event that cannot be understood. The outcome tells the pull loop whether the delivery
// may be acknowledged: only a failed ledger write leaves it for Pub/Sub to redeliver.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "taluvo/base/time.hpp"
#include "taluvo/channel_google_chat/ledger.hpp"
#include "taluvo/channel_google_chat/workspace_events/pull.hpp"

namespace taluvo::channel_google_chat::workspace_events {

inline constexpr std::string_view kChatResourcePrefix = "//chat.googleapis.com/";
inline constexpr std::string_view kStructuredContentType = "application/cloudevents+json";

struct EventContext {
  std::string event_type;
  std::string event_id;
  std::optional<std::string> subject;
  // Binary mode reads the name from the message data later; structured mode has it already.
  bool name_from_data = true;
  std::optional<std::string> message_name;
};

struct IngestOutcome {
  enum class Kind { Committed, Dropped, Deduped, PoisonAcked, TransientFailure };
  Kind kind = Kind::Committed;
  std::string message_resource_name;  // Committed, Deduped
  IngressDropReason reason;           // Dropped
  std::string error;                  // PoisonAcked, TransientFailure

  bool acknowledge() const { return kind != Kind::TransientFailure; }
  // "Committed { message_resource_name: \"spaces/S/messages/M\" }" and so on.
  std::string debug() const;
  friend bool operator==(const IngestOutcome&, const IngestOutcome&) = default;
};

class WorkspaceEventsIngressPipeline {
 public:
  WorkspaceEventsIngressPipeline(
      std::string account_id, std::shared_ptr<InboxStore> store,
      std::shared_ptr<base::time::Clock> clock = base::time::system_clock())
      : account_id_(std::move(account_id)), store_(std::move(store)), clock_(std::move(clock)) {}

  // Blocking: the inbox store writes the ledger on the calling thread.
  IngestOutcome ingest(const ReceivedMessage& message) const;
  std::variant<EventContext, IngestOutcome> extract_context(const ReceivedMessage& message) const;
  IngestOutcome poison(const ReceivedMessage& message, std::string row_name, std::string space,
                       std::string error) const;
  IngestOutcome drop_as(const std::string& event_id, IngressDropReason reason) const;
  // Whole seconds since the epoch, 0 before it.
  std::uint64_t now_unix_seconds() const;

 private:
  std::string account_id_;
  std::shared_ptr<InboxStore> store_;
  std::shared_ptr<base::time::Clock> clock_;
};

}  // namespace taluvo::channel_google_chat::workspace_events
