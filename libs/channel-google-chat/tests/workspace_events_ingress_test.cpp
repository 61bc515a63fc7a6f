/*
 * Feeds Pub/Sub deliveries to the ingress pipeline and checks what it writes to the inbox and
 * whether the delivery may be acknowledged. An event ends as a queued row, a duplicate, a recorded
 * drop, a poison row, or a transient failure when the ledger cannot be written. MemoryInbox stands
 * in for the ledger and can be switched to fail, while the manual clock fixes the time of
 * ingestion.
 */
#include <gtest/gtest.h>

#include <map>

#include "taluvo/channel_google_chat/workspace_events/ingress.hpp"

namespace gc = taluvo::channel_google_chat;
namespace ws = taluvo::channel_google_chat::workspace_events;
using Kind = ws::IngestOutcome::Kind;

namespace {

// Keeps rows and drops in maps that tests read directly, with the same duplicate rule that the
// pipeline relies on.
struct MemoryInbox : gc::InboxStore {
  std::map<std::string, gc::InboxRow> rows;
  std::map<std::string, gc::IngressDropReason> drops;
  // While set, inserts and recorded drops both fail with the same ledger error and store nothing.
  bool down = false;
  gc::LedgerResult<bool> insert_inbox_if_not_exists(const gc::InboxRow& row) override {
    if (down) return std::unexpected(gc::LedgerError::operation("database is locked"));
    // emplace leaves an existing row untouched and returns false, which the pipeline reports as
    // Deduped.
    return rows.emplace(row.message_resource_name, row).second;
  }
  gc::LedgerResult<void> record_drop(std::string_view name,
                                     const gc::IngressDropReason& reason) override {
    if (down) return std::unexpected(gc::LedgerError::operation("database is locked"));
    // Unlike a row, a drop recorded again under the same name replaces the earlier reason.
    drops.insert_or_assign(std::string(name), reason);
    return {};
  }
  gc::LedgerResult<std::uint64_t> prune_retention(std::int64_t) override { return 0; }
};

constexpr auto kCreated = "google.workspace.chat.message.v1.created";
constexpr auto kSubject = "//chat.googleapis.com/spaces/S";

// Builds a delivery with a fixed message id, "pubsub-1", which shows up as the row key when an
// event has no id of its own. It serves structured events too, since the content-type attribute
// decides how the data is read.
ws::ReceivedMessage binary(std::string data, std::map<std::string, std::string> attrs) {
  return {"ack", "pubsub-1", std::move(data), std::move(attrs), std::nullopt};
}

struct WorkspaceEventsIngress : ::testing::Test {
  std::shared_ptr<MemoryInbox> inbox = std::make_shared<MemoryInbox>();
  std::shared_ptr<taluvo::base::time::ManualClock> clock =
      std::make_shared<taluvo::base::time::ManualClock>();
  // Shares inbox and clock with the fixture, so tests see the pipeline's writes and can make them
  // fail.
  ws::WorkspaceEventsIngressPipeline pipeline{"acct", inbox, clock};
};

TEST_F(WorkspaceEventsIngress, NewChatMessageBecomesAQueuedRowOnceOnly) {
  const std::string data = R"({"message":{"name":"spaces/S/messages/M","text":"hi"}})";
  auto m = binary(data, {{"ce-type", kCreated}, {"ce-subject", kSubject}, {"ce-id", "ev1"}});
  auto first = pipeline.ingest(m);
  EXPECT_EQ(first, (ws::IngestOutcome{Kind::Committed, "spaces/S/messages/M", {}, {}}));
  EXPECT_EQ(first.debug(), "Committed { message_resource_name: \"spaces/S/messages/M\" }");
  // The row is keyed by the resource name in the payload, not by the event id "ev1" or the Pub/Sub
  // id, so the same chat message is recognised in another delivery.
  const auto& row = inbox->rows.at("spaces/S/messages/M");
  EXPECT_EQ(row.state.kind, gc::InboxRowState::Kind::Queued);
  EXPECT_EQ(row.account_id, "acct");
  EXPECT_EQ(row.space_name, "spaces/S");
  EXPECT_EQ(row.payload, data);
  // This is the time of the manual clock, which the test does not move.
  EXPECT_EQ(row.ingested_at, 1'700'000'000u);
  EXPECT_EQ(row.source, gc::IngressSource::WorkspaceEvents);

  // The duplicate is still acknowledged; otherwise a message that is already stored would keep
  // coming back.
  auto again = pipeline.ingest(m);
  EXPECT_EQ(again.kind, Kind::Deduped);
  EXPECT_TRUE(again.acknowledge());
}

TEST_F(WorkspaceEventsIngress, StructuredEventsCarryTheirOwnIdAndSubject) {
  const std::string doc =
      R"({"id":"ev-structured","type":"google.workspace.chat.message.v1.created",
    "subject":"spaces/plain","data":{"message":{"name":"spaces/plain/messages/1"}}})";
  // The document has a subject of its own, which wins over the ce-subject attribute.
  auto m = binary(doc, {{"content-type", "application/cloudevents+json"},
                        {"ce-subject", "//chat.googleapis.com/spaces/ignored"}});
  EXPECT_EQ(pipeline.ingest(m).kind, Kind::Committed);
  const auto& row = inbox->rows.at("spaces/plain/messages/1");
  EXPECT_EQ(row.space_name, "spaces/plain");  // a subject without the prefix is kept whole
  EXPECT_EQ(row.payload, doc);

  // This document has no id, so the ce-id attribute names the drop.
  auto other = binary(R"({"type":"google.workspace.chat.message.v1.deleted"})",
                      {{"content-type", "application/cloudevents+json"}, {"ce-id", "attr-id"}});
  auto dropped = pipeline.ingest(other);
  EXPECT_EQ(dropped.kind, Kind::Dropped);
  EXPECT_EQ(inbox->drops.at("attr-id"),
            (gc::IngressDropReason{gc::IngressDropReason::Kind::IgnoredEventType,
                                   "google.workspace.chat.message.v1.deleted"}));
}

TEST_F(WorkspaceEventsIngress, UnreadableEventsBecomePoisonRowsThatAreAcknowledged) {
  // row is the key under which the poison row is expected: the event's own id if it has one,
  // otherwise the Pub/Sub message id.
  struct Case {
    std::string data;
    std::map<std::string, std::string> attrs;
    std::string row;
    std::string space;
    std::string error;  // prefix
  };
  const std::map<std::string, std::string> created{{"ce-type", kCreated}, {"ce-subject", kSubject}};
  // The second row has a charset parameter in its content type and is read as a binary event,
  // hence the complaint about ce-type. The space is empty where the event fails before its subject
  // is read, and "spaces/S" where only the payload is bad.
  const std::vector<Case> cases{
      {"{}", {}, "pubsub-1", "", "binary CloudEvent carries no ce-type attribute"},
      {"{}",
       {{"content-type", "application/cloudevents+json; charset=utf-8"}},
       "pubsub-1",
       "",
       "binary CloudEvent carries no ce-type attribute"},
      {"not json",
       {{"content-type", "application/cloudevents+json"}},
       "pubsub-1",
       "",
       "structured CloudEvent is not valid JSON: "},
      {R"({"id":"e2"})",
       {{"content-type", "application/cloudevents+json"}},
       "e2",
       "",
       "structured CloudEvent carries no type"},
      {"{}",
       {{"ce-type", kCreated}},
       "pubsub-1",
       "",
       "message event carries no CloudEvents subject"},
      {"[1,", created, "pubsub-1", "spaces/S", "message payload is not valid JSON: "},
      {R"({"message":null})", created, "pubsub-1", "spaces/S",
       "message payload carries no message.name resource"},
      {"{}", created, "pubsub-1", "spaces/S", "message payload carries no message.name resource"},
      {R"({"message":{"name":""}})", created, "pubsub-1", "spaces/S",
       "message payload carries no message.name resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Most cases share the key "pubsub-1" and an insert does not overwrite, so a row left from the
    // case before would hide the new one.
    inbox->rows.clear();
    auto out = pipeline.ingest(binary(c.data, c.attrs));
    EXPECT_EQ(out.kind, Kind::PoisonAcked);
    EXPECT_TRUE(out.error.starts_with(c.error)) << out.error;
    ASSERT_EQ(inbox->rows.count(c.row), 1u);
    const auto& row = inbox->rows.at(c.row);
    EXPECT_EQ(row.state.kind, gc::InboxRowState::Kind::Poison);
    // The stored row keeps the full error text that the outcome reports, while the table checks
    // only its beginning.
    EXPECT_EQ(row.state.error, out.error);
    EXPECT_EQ(row.space_name, c.space);
  }
}

TEST_F(WorkspaceEventsIngress, LedgerFailureLeavesTheDeliveryUnacknowledged) {
  inbox->down = true;
  const std::map<std::string, std::string> created{{"ce-type", kCreated}, {"ce-subject", kSubject}};
  // The three deliveries reach different writes: a queued row, a recorded drop and a poison row.
  // Each must report the ledger's failure and not its usual outcome.
  for (const auto& m : {binary(R"({"message":{"name":"spaces/S/messages/M"}})", created),
                        binary("{}", {{"ce-type", "other"}}), binary("{}", {})}) {
    auto out = pipeline.ingest(m);
    EXPECT_EQ(out.kind, Kind::TransientFailure);
    EXPECT_EQ(out.error, "ledger operation failed: database is locked");
    // Unacknowledged, the delivery can come again once the ledger works; acknowledging it here
    // would lose an event that was never stored.
    EXPECT_FALSE(out.acknowledge());
  }
}

}  // namespace
