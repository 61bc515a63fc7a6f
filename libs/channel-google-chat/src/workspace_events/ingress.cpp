/*
 * Turns a received message carrying a CloudEvent into an inbox row or a recorded drop, and reports
 * the result as an IngestOutcome. The ingest method first calls extract_context, which brings
 * structured and binary events into one EventContext or returns a finished outcome if the event is
 * unusable. Unusable events are stored as poison rows, event types other than message creation are
 * recorded as drops, and the rest are queued. If the store fails, the outcome becomes
 * TransientFailure.
 */
#include "taluvo/channel_google_chat/workspace_events/ingress.hpp"

#include <fmt/format.h>

#include "taluvo/base/json.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/channel_google_chat/workspace_events/renewal.hpp"

namespace json = taluvo::base::json;

namespace {
struct EventMessage {
  std::optional<std::string> name;
};
struct EventData {
  std::optional<EventMessage> message;
};
// The fields are optional so that a missing one survives decoding and extract_context or ingest
// can report exactly what was absent.
struct StructuredCloudEvent {
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string> subject;
  std::optional<EventData> data;
};
}  // namespace

template <>
struct json::Record<EventMessage> {
  static constexpr std::string_view expecting = "struct ChatMessageRef";
  static constexpr auto fields = std::tuple{field("name", &EventMessage::name)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<EventData> {
  static constexpr std::string_view expecting = "struct ChatMessageEventData";
  static constexpr auto fields = std::tuple{field("message", &EventData::message)};
  static constexpr auto unknown = Unknown::ignore;
};
template <>
struct json::Record<StructuredCloudEvent> {
  static constexpr std::string_view expecting = "struct StructuredCloudEvent";
  static constexpr auto fields = std::tuple{
      field("id", &StructuredCloudEvent::id), field("type", &StructuredCloudEvent::type),
      field("subject", &StructuredCloudEvent::subject), field("data", &StructuredCloudEvent::data)};
  static constexpr auto unknown = Unknown::ignore;
};

namespace taluvo::channel_google_chat::workspace_events {

namespace {
// An empty result means the attribute is absent; one that is present but empty comes back as an
// empty string.
std::optional<std::string> attribute(const ReceivedMessage& m, const std::string& name) {
  auto it = m.attributes.find(name);
  if (it == m.attributes.end()) return std::nullopt;
  return it->second;
}

// A subject made of the prefix followed by spaces/A gives spaces/A. A subject without the prefix
// is returned unchanged, not rejected.
std::string space_of_subject(const std::string& subject) {
  if (subject.size() >= kChatResourcePrefix.size() && subject.starts_with(kChatResourcePrefix))
    return subject.substr(kChatResourcePrefix.size());
  return subject;
}

std::string_view reason_variant(IngressDropReason::Kind k) {
  switch (k) {
    case IngressDropReason::Kind::IgnoredEventType:
      return "IgnoredEventType";
    case IngressDropReason::Kind::DisallowedSpace:
      return "DisallowedSpace";
    case IngressDropReason::Kind::EchoSuppression:
      return "EchoSuppression";
    case IngressDropReason::Kind::Duplicate:
      return "Duplicate";
  }
  return "IgnoredEventType";
}
}  // namespace

std::string IngestOutcome::debug() const {
  // Details are quoted, and the doubled braces in the formats below print as single ones, giving
  // for example Dropped { reason: Duplicate("x") }.
  const auto q = [](const std::string& s) { return base::text::debug_quote(s); };
  switch (kind) {
    case Kind::Committed:
      return fmt::format("Committed {{ message_resource_name: {} }}", q(message_resource_name));
    case Kind::Dropped:
      return fmt::format("Dropped {{ reason: {}({}) }}", reason_variant(reason.kind),
                         q(reason.detail));
    case Kind::Deduped:
      return fmt::format("Deduped {{ message_resource_name: {} }}", q(message_resource_name));
    case Kind::PoisonAcked:
      return fmt::format("PoisonAcked {{ error: {} }}", q(error));
    case Kind::TransientFailure:
      return fmt::format("TransientFailure {{ error: {} }}", q(error));
  }
  return {};
}

// Times before 1970 are clamped to 0, because casting -1 to unsigned would give
// 18446744073709551615.
std::uint64_t WorkspaceEventsIngressPipeline::now_unix_seconds() const {
  const auto s = base::time::unix_seconds(clock_->now());
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Stores an unusable message with its raw payload and error. The callers here pass the event id as
// row_name, since no usable message name is known at that point.
IngestOutcome WorkspaceEventsIngressPipeline::poison(const ReceivedMessage& message,
                                                     std::string row_name, std::string space,
                                                     std::string error) const {
  InboxRow row;
  row.state.kind = InboxRowState::Kind::Poison;
  row.state.error = error;
  row.message_resource_name = std::move(row_name);
  row.account_id = account_id_;
  row.space_name = std::move(space);
  row.payload = message.data;
  row.ingested_at = now_unix_seconds();
  row.source = IngressSource::WorkspaceEvents;
  // Only a store error matters here. If the row already exists, the result is still PoisonAcked,
  // so a redelivered bad message gets the same answer.
  auto r = store_->insert_inbox_if_not_exists(row);
  if (!r) return {IngestOutcome::Kind::TransientFailure, {}, {}, r.error().to_string()};
  return {IngestOutcome::Kind::PoisonAcked, {}, {}, std::move(error)};
}

// The drop is reported only once the store has recorded it. The reason is moved out last because
// record_drop needs it first.
IngestOutcome WorkspaceEventsIngressPipeline::drop_as(const std::string& event_id,
                                                      IngressDropReason reason) const {
  auto r = store_->record_drop(event_id, reason);
  if (!r) return {IngestOutcome::Kind::TransientFailure, {}, {}, r.error().to_string()};
  return {IngestOutcome::Kind::Dropped, {}, std::move(reason), {}};
}

std::variant<EventContext, IngestOutcome> WorkspaceEventsIngressPipeline::extract_context(
    const ReceivedMessage& message) const {
  EventContext ctx;
  // The transport's message id stands in when there is no ce-id, so poison rows and drops have an
  // identifier even for incomplete events.
  ctx.event_id = attribute(message, "ce-id").value_or(message.message_id);
  // Only an exact match selects the structured form. An absent or different content type is
  // handled as binary, with metadata read from the ce- attributes.
  if (attribute(message, "content-type") == kStructuredContentType) {
    auto event = json::read<StructuredCloudEvent>(message.data);
    if (!event)
      return poison(message, ctx.event_id, {},
                    "structured CloudEvent is not valid JSON: " + event.error().to_string());
    // The id inside the envelope overrides the attribute. A decoding failure above can only use
    // the attribute or message id.
    if (event->id) ctx.event_id = *event->id;
    if (!event->type)
      return poison(message, ctx.event_id, {}, "structured CloudEvent carries no type");
    ctx.event_type = *event->type;
    ctx.subject = event->subject;
    // In structured form the payload is the whole envelope and the message sits under its data
    // key, so ingest must not decode the payload again as EventData.
    ctx.name_from_data = false;
    // A missing name is not an error yet: ingest checks the event type first and can drop
    // irrelevant events that have none.
    if (event->data && event->data->message) ctx.message_name = event->data->message->name;
    return ctx;
  }
  auto type = attribute(message, "ce-type");
  if (!type)
    return poison(message, ctx.event_id, {}, "binary CloudEvent carries no ce-type attribute");
  ctx.event_type = *type;
  ctx.subject = attribute(message, "ce-subject");
  return ctx;
}

IngestOutcome WorkspaceEventsIngressPipeline::ingest(const ReceivedMessage& message) const {
  auto read = extract_context(message);
  if (auto* outcome = std::get_if<IngestOutcome>(&read)) return std::move(*outcome);
  auto& ctx = std::get<EventContext>(read);
  // The type is checked before the subject and name, so an unrelated event lacking either is
  // dropped and not stored as poison.
  if (ctx.event_type != kMessageCreatedEvent)
    return drop_as(ctx.event_id,
                   IngressDropReason{IngressDropReason::Kind::IgnoredEventType, ctx.event_type});
  if (!ctx.subject)
    return poison(message, ctx.event_id, {}, "message event carries no CloudEvents subject");
  const std::string space = space_of_subject(*ctx.subject);
  std::optional<std::string> name = ctx.message_name;
  if (ctx.name_from_data) {
    auto data = json::read<EventData>(message.data);
    if (!data)
      return poison(message, ctx.event_id, space,
                    "message payload is not valid JSON: " + data.error().to_string());
    // If the payload has no message object, name stays empty and the next check poisons the event.
    if (data->message) name = data->message->name;
  }
  if (!name || name->empty())
    return poison(message, ctx.event_id, space, "message payload carries no message.name resource");
  InboxRow row;
  row.state.kind = InboxRowState::Kind::Queued;
  // Queued rows are named after the Chat message, not the event, so two events for the same
  // message carry the same row name.
  row.message_resource_name = *name;
  row.account_id = account_id_;
  row.space_name = space;
  row.payload = message.data;
  row.ingested_at = now_unix_seconds();
  row.source = IngressSource::WorkspaceEvents;
  auto inserted = store_->insert_inbox_if_not_exists(row);
  if (!inserted)
    return {IngestOutcome::Kind::TransientFailure, {}, {}, inserted.error().to_string()};
  // The store returns true for a new row, giving Committed, and false when it already existed,
  // giving Deduped. Both outcomes carry the message name.
  return {*inserted ? IngestOutcome::Kind::Committed : IngestOutcome::Kind::Deduped, *name, {}, {}};
}

}  // namespace taluvo::channel_google_chat::workspace_events
