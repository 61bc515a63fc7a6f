#pragma once

// The Google Chat delivery ledger: how far the handling of each Pub/Sub delivery got (a turn was
// started, the reply was posted, the message was acknowledged), how often it was retried, its
// last failure and its reply text. It makes the binding bridge idempotent across redeliveries.
// The same file and connection also carry the channel core's tables; through `InboxStore` the
// ledger writes the Workspace Events ingress rows into them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ledger.hpp"

namespace taluvo::channel_google_chat {

struct LedgerError {
  enum class Kind { Open, Operation, UnrecognisedState, Backwards, TaskJoin };
  Kind kind = Kind::Operation;
  std::string message;    // Open, Operation, TaskJoin
  std::string path;       // Open
  std::string key;        // UnrecognisedState, Backwards
  std::string current;    // UnrecognisedState (the stored word), Backwards
  std::string requested;  // Backwards

  static LedgerError open(std::string path, std::string message);
  static LedgerError operation(std::string message);
  static LedgerError task_join(std::string message);
  static LedgerError unrecognised_state(std::string key, std::string state);
  static LedgerError backwards(std::string key, std::string current, std::string requested);
  // The channel core's error of the same kind; its other kinds become `Operation` with their
  // display text.
  static LedgerError from_channel(const channel_core::LedgerError& e);

  std::string to_string() const;
  friend bool operator==(const LedgerError&, const LedgerError&) = default;
};

template <class T>
using LedgerResult = std::expected<T, LedgerError>;

// Which ingress a message came through.
enum class IngressSource { BindingBridge, WorkspaceEvents };
// The `message_id` stored for (source, id): the id itself for the binding bridge,
// "workspace-events:" + id for the Workspace Events ingress.
std::string ledger_key(IngressSource source, std::string_view id);

struct LedgerState {
  enum class Kind { Absent, TurnStarted, ReplySent, Acknowledged };
  Kind kind = Kind::Absent;
  // ReplySent: the stored text ("" when none); Acknowledged: the stored text if any.
  std::optional<std::string> reply_text;
  friend bool operator==(const LedgerState&, const LedgerState&) = default;
};

struct RetryMetadata {
  std::uint32_t attempt_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> first_seen_at;
  std::int64_t updated_at = 0;
  friend bool operator==(const RetryMetadata&, const RetryMetadata&) = default;
};

struct DeliveryRow {
  std::string message_id;
  std::string binding_id;
  std::string state;
  std::optional<std::string> reply_text;
  std::int64_t updated_at = 0;
  std::uint32_t attempt_count = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const DeliveryRow&, const DeliveryRow&) = default;
};

// ---------------------------------------------------------------------------------------------
// The inbox port of the Workspace Events ingress.

// Why the ingress records an event as dropped; each reason carries a text.
struct IngressDropReason {
  enum class Kind { IgnoredEventType, DisallowedSpace, EchoSuppression, Duplicate };
  Kind kind = Kind::IgnoredEventType;
  std::string detail;
  // "ignored_event_type", "disallowed_space", "echo_suppression", "duplicate"
  std::string_view word() const;
  friend bool operator==(const IngressDropReason&, const IngressDropReason&) = default;
};

// The state an inbox row is written in.
struct InboxRowState {
  enum class Kind { Queued, Leased, Completed, Dropped, Poison };
  Kind kind = Kind::Queued;
  std::string worker_id;          // Leased
  std::uint64_t lease_until = 0;  // Leased
  IngressDropReason reason;       // Dropped
  std::string error;              // Poison

  // The channel ledger's status word.
  std::string_view status_word() const;
  // The status detail as compact JSON, none for Queued and Completed.
  std::optional<std::string> detail() const;
  friend bool operator==(const InboxRowState&, const InboxRowState&) = default;
};

struct InboxRow {
  InboxRowState state;
  std::string message_resource_name;
  std::string account_id;
  std::string space_name;
  std::string payload;  // bytes, unchanged
  std::uint64_t ingested_at = 0;
  IngressSource source = IngressSource::WorkspaceEvents;
  friend bool operator==(const InboxRow&, const InboxRow&) = default;
};

// Synchronous: the ingress calls it on a thread where blocking is allowed.
class InboxStore {
 public:
  virtual ~InboxStore() = default;
  // True when a row was inserted, false when one with this name already existed.
  virtual LedgerResult<bool> insert_inbox_if_not_exists(const InboxRow& row) = 0;
  virtual LedgerResult<void> record_drop(std::string_view message_resource_name,
                                         const IngressDropReason& reason) = 0;
  // Number of finished rows removed that were ingested before `cutoff` (Unix seconds).
  virtual LedgerResult<std::uint64_t> prune_retention(std::int64_t cutoff) = 0;
};

// ---------------------------------------------------------------------------------------------

class Ledger final : public InboxStore {
 public:
  // Opens or creates the file, brings `ledger_entries` up to date and builds the channel
  // ledger of the source "workspace-events" on the same connection.
  static base::Awaitable<LedgerResult<std::shared_ptr<Ledger>>> open(
      std::filesystem::path path,
      std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

  base::Awaitable<LedgerResult<LedgerState>> lookup(IngressSource source, std::string id,
                                                    std::string binding_id) const;
  // The row's attempt count after the write: 0 on the first turn, one more on each retry.
  base::Awaitable<LedgerResult<std::uint32_t>> mark_turn_started(IngressSource source,
                                                                 std::string id,
                                                                 std::string binding_id) const;
  base::Awaitable<LedgerResult<void>> mark_reply_sent(IngressSource source, std::string id,
                                                      std::string binding_id,
                                                      std::string reply_text) const;
  base::Awaitable<LedgerResult<void>> mark_acknowledged(IngressSource source, std::string id,
                                                        std::string binding_id) const;
  base::Awaitable<LedgerResult<void>> record_failure(IngressSource source, std::string id,
                                                     std::string binding_id,
                                                     std::string error_text) const;
  base::Awaitable<LedgerResult<std::optional<RetryMetadata>>> retry_metadata(
      IngressSource source, std::string id, std::string binding_id) const;

  // Blocking: the caller runs it on a blocking thread. Most recently updated first, within the
  // half-open window [since, until).
  LedgerResult<std::vector<DeliveryRow>> delivery_history(std::string_view binding_id,
                                                          std::optional<std::int64_t> since,
                                                          std::optional<std::int64_t> until,
                                                          std::uint32_t limit) const;

  LedgerResult<bool> insert_inbox_if_not_exists(const InboxRow& row) override;
  LedgerResult<void> record_drop(std::string_view message_resource_name,
                                 const IngressDropReason& reason) override;
  LedgerResult<std::uint64_t> prune_retention(std::int64_t cutoff) override;

  // The channel ledger of the source "workspace-events" on this ledger's connection.
  const channel_core::ChannelLedger& channel_ledger() const { return channel_; }
  const std::shared_ptr<channel_core::SharedConnection>& connection() const { return connection_; }

  Ledger(std::shared_ptr<channel_core::SharedConnection> connection,
         channel_core::ChannelLedger channel, std::shared_ptr<base::time::Clock> clock)
      : connection_(std::move(connection)),
        channel_(std::move(channel)),
        clock_(std::move(clock)) {}

 private:
  std::int64_t now_unix() const;
  base::Awaitable<LedgerResult<void>> advance(IngressSource source, std::string id,
                                              std::string binding_id, std::string_view state,
                                              std::optional<std::string> reply_text) const;

  std::shared_ptr<channel_core::SharedConnection> connection_;
  channel_core::ChannelLedger channel_;
  std::shared_ptr<base::time::Clock> clock_;
};

// Rank of a stored state word: turn_started 1, reply_sent 2, acknowledged 3, anything else 0.
int state_rank(std::string_view state);

}  // namespace taluvo::channel_google_chat
