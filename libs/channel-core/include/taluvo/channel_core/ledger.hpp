#pragma once

// The channel ledger: one SQLite file holding every chat channel's inbound messages as a durable
// turn queue, the send intents of their replies, conversation generations, context blocks and
// silo overrides, the turn and send budgets, and one-shot notice bookkeeping. A `ChannelLedger`
// is one channel's handle on it: the channel's source name plus a connection shared by every
// holder. Each asynchronous operation runs on the blocking pool under the connection's lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::channel_core {

struct LedgerError {
  enum class Kind {
    Open,
    Operation,
    UnrecognisedState,
    BackwardsMove,
    TaskJoin,
    Storage,
    MessageAbsent,
  };
  Kind kind = Kind::Storage;
  std::string message;   // Open, Operation, TaskJoin, Storage; the row name otherwise
  std::string path;      // Open
  std::string from, to;  // UnrecognisedState (state in `from`), BackwardsMove

  static LedgerError open(std::string path, std::string message);
  static LedgerError operation(std::string message);
  static LedgerError task_join(std::string message);
  static LedgerError storage(std::string message);
  static LedgerError message_absent(std::string name);
  static LedgerError backwards_move(std::string row, std::string from, std::string to);
  static LedgerError unrecognised_state(std::string row, std::string state);

  std::string to_string() const;
  friend bool operator==(const LedgerError&, const LedgerError&) = default;
};

template <class T>
using LedgerResult = std::expected<T, LedgerError>;

// "the ledger's connection lock was poisoned" as a `Storage` error.
LedgerError lock_error();
// Any failure's display text as a `Storage` error.
LedgerError storage_error(std::string_view display_text);

// One SQLite connection behind one mutex, shared by every holder. An operation that throws
// while holding the lock leaves it unusable: later operations fail instead of working on a
// connection in an unknown state (an open transaction, say).
class SharedConnection {
 public:
  explicit SharedConnection(base::sqlite::Connection connection)
      : connection_(std::move(connection)) {}

  // Runs `f(connection)` under the lock; nullopt when the lock is unusable.
  template <class F>
  auto with(F&& f) -> std::optional<decltype(f(std::declval<base::sqlite::Connection&>()))> {
    std::lock_guard g(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      return f(connection_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  // Marks the lock unusable (tests, and callers that found the connection broken).
  void poison() {
    std::lock_guard g(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  base::sqlite::Connection connection_;
  bool poisoned_ = false;
};

// Brings a connection's file to the ledger schema, in one transaction.
base::sqlite::SqliteResult<void> ensure_schema(base::sqlite::Connection& connection);

// ---------------------------------------------------------------------------------------------
// Records.

struct InboxRow {
  std::string message_resource_name;
  std::string account_id;
  std::string space_name;
  std::string payload;  // the channel's raw message record (bytes)
  std::uint64_t ingested_at = 0;
};

struct DropReason {
  enum class Kind {
    UnauthorisedCommand,
    SenderIsBot,
    SelfMessage,
    UnaddressedInGroup,
    TurnBudgetExhausted,
    DuplicateMessage,
    EmptyAgentResponse,
    DisallowedSpace,   // carries a detail
    IgnoredEventType,  // carries a detail
    EchoSuppression,   // carries a detail
    Duplicate,         // carries a detail
  };
  Kind kind = Kind::DuplicateMessage;
  std::string detail;  // only for the four kinds that carry one

  // "unauthorised_command", "sender_is_bot", ...
  std::string_view code() const;
  bool has_detail() const;
  // {"kind":"<code>"} or {"kind":"<code>","detail":"<text>"}
  std::string detail_json() const;
  friend bool operator==(const DropReason&, const DropReason&) = default;
};

struct RetentionReport {
  std::uint64_t inbox_rows = 0;
  std::uint64_t turn_attempts = 0;
  std::uint64_t send_log = 0;
  friend bool operator==(const RetentionReport&, const RetentionReport&) = default;
};

struct ImportReport {
  std::uint64_t inbox_rows = 0;
  std::uint64_t send_intents = 0;
  bool found = false;
  friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

struct RecentPair {
  std::string prompt;
  std::string response;
  friend bool operator==(const RecentPair&, const RecentPair&) = default;
};

struct TurnBudgetDecision {
  struct Allowed {
    std::uint32_t remaining = 0;
    friend bool operator==(const Allowed&, const Allowed&) = default;
  };
  struct Exhausted {
    std::chrono::seconds wait{0};
    friend bool operator==(const Exhausted&, const Exhausted&) = default;
  };
  std::variant<Allowed, Exhausted> value;
  friend bool operator==(const TurnBudgetDecision&, const TurnBudgetDecision&) = default;
};

struct MessageClaim {
  base::time::SystemTime first_attempt_at;
  std::uint32_t attempts = 0;
  bool already_settled = false;
  friend bool operator==(const MessageClaim&, const MessageClaim&) = default;
};

// A row the worker may look at: its name and conversation key (absent when not yet known).
struct QueuedMessage {
  std::string message_resource_name;
  std::optional<std::string> conversation_key;
  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};

// What the channel answered for a posted reply.
struct DeliveryReceipt {
  std::string message_name;
  std::string sent_at;
  friend bool operator==(const DeliveryReceipt&, const DeliveryReceipt&) = default;
};

enum class SendIntentState { Pending, Sending, Posted, Uncertain };
std::string_view to_string(SendIntentState state);

struct SendIntent {
  std::string outbound_message_name;
  SendIntentState state = SendIntentState::Pending;
  friend bool operator==(const SendIntent&, const SendIntent&) = default;
};

struct PromptResource {
  std::string uri;
  std::string name;
  friend bool operator==(const PromptResource&, const PromptResource&) = default;
};

// Turns the last exchanges of a conversation into the context block carried into the next
// prompt of a new generation.
using ContextRenderer = std::string (*)(const std::vector<RecentPair>&);

// ---------------------------------------------------------------------------------------------

class ChannelLedger {
 public:
  using Clock = base::time::Clock;
  using Time = base::time::SystemTime;

  // Opens or creates the file, sets WAL and brings it to the schema.
  static base::Awaitable<LedgerResult<ChannelLedger>> open(
      std::filesystem::path path, std::string source,
      std::shared_ptr<Clock> clock = base::time::system_clock());
  // A handle on a connection another component opened; brings its file to the schema.
  static LedgerResult<ChannelLedger> from_connection(
      std::shared_ptr<SharedConnection> connection, std::string source,
      std::shared_ptr<Clock> clock = base::time::system_clock());

  const std::string& source() const { return source_; }
  const std::shared_ptr<SharedConnection>& connection() const { return connection_; }

  // One data-changing statement for one inbox row of this source: ?1 is the source, ?2 the
  // message, the values follow. No row changed: MessageAbsent.
  using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
  base::Awaitable<LedgerResult<void>> execute_for_message(std::string message_resource_name,
                                                          std::string statement,
                                                          std::vector<Value> values) const;

  // Inbox rows, drops, retention and the legacy import.
  LedgerResult<bool> insert_inbox_with_status(const InboxRow& row, std::string_view status,
                                              std::optional<std::string_view> detail) const;
  LedgerResult<void> record_drop(std::string_view message_resource_name,
                                 const DropReason& reason) const;
  LedgerResult<std::optional<std::string>> inbox_payload(
      std::string_view message_resource_name) const;
  LedgerResult<std::uint64_t> prune_retention(std::int64_t cutoff) const;
  LedgerResult<RetentionReport> apply_retention(Time now, std::chrono::seconds max_age) const;
  base::Awaitable<LedgerResult<ImportReport>> import_legacy(std::filesystem::path legacy) const;

  // Conversation state.
  base::Awaitable<LedgerResult<std::uint32_t>> conversation_generation(std::string key) const;
  base::Awaitable<LedgerResult<std::vector<RecentPair>>> recent_pairs(std::string key,
                                                                      std::uint64_t limit) const;
  // With `raised_by`, the message whose command raises the generation: a retry of that
  // message finds it raised already and changes nothing (no pairs, the current generation).
  base::Awaitable<LedgerResult<std::vector<RecentPair>>> start_new_conversation(
      std::string key, std::uint64_t limit, ContextRenderer render,
      std::optional<std::string> raised_by = std::nullopt) const;
  base::Awaitable<LedgerResult<std::optional<std::string>>> take_context_block(
      std::string key) const;
  base::Awaitable<LedgerResult<std::optional<std::string>>> target_silo(std::string key) const;
  base::Awaitable<LedgerResult<std::uint32_t>> switch_target_silo(
      std::string key, std::optional<std::string> silo, std::string context_block,
      std::optional<std::string> raised_by = std::nullopt) const;
  base::Awaitable<LedgerResult<std::vector<std::string>>> all_target_silos() const;

  // Budgets and notices.
  base::Awaitable<LedgerResult<void>> record_send(std::string budget_key, Time at) const;
  base::Awaitable<LedgerResult<bool>> send_budget_exhausted(std::string budget_key, Time now,
                                                            std::chrono::seconds window,
                                                            std::uint32_t limit) const;
  base::Awaitable<LedgerResult<std::optional<std::chrono::seconds>>> send_budget_wait(
      std::string budget_key, Time now, std::chrono::seconds window, std::uint32_t limit) const;
  base::Awaitable<LedgerResult<std::optional<std::int64_t>>> reserve_send(
      std::string budget_key, Time now, std::chrono::seconds window, std::uint32_t limit) const;
  base::Awaitable<LedgerResult<TurnBudgetDecision>> reserve_turn_attempt(
      std::string budget_key, std::string message_resource_name, Time now,
      std::chrono::seconds window, std::uint32_t limit) const;
  base::Awaitable<LedgerResult<bool>> claim_budget_notice(std::string budget_key, Time now,
                                                          std::chrono::seconds interval) const;
  base::Awaitable<LedgerResult<bool>> claim_unavailable_notice(std::string key, std::string silo,
                                                               Time now) const;
  base::Awaitable<LedgerResult<void>> clear_unavailable_notices(std::string key) const;

  // The turn queue.
  base::Awaitable<LedgerResult<std::vector<QueuedMessage>>> runnable_messages(
      Time now, std::uint64_t limit) const;
  base::Awaitable<LedgerResult<std::vector<QueuedMessage>>> held_back_messages(
      Time now, std::uint64_t limit) const;
  base::Awaitable<LedgerResult<MessageClaim>> claim_message(
      Time now, std::string message_resource_name) const;
  base::Awaitable<LedgerResult<std::optional<Time>>> lease_expiry(
      std::string message_resource_name) const;
  base::Awaitable<LedgerResult<void>> set_message_keys(std::string message_resource_name,
                                                       std::string conversation_key,
                                                       std::string budget_key) const;
  base::Awaitable<LedgerResult<void>> requeue_after(Time now, std::chrono::seconds delay,
                                                    std::string message_resource_name) const;
  base::Awaitable<LedgerResult<void>> complete_message(std::string message_resource_name,
                                                       DeliveryReceipt receipt) const;
  base::Awaitable<LedgerResult<void>> drop_message(std::string message_resource_name,
                                                   DropReason reason) const;
  base::Awaitable<LedgerResult<void>> poison_message(std::string message_resource_name,
                                                     std::string error) const;
  base::Awaitable<LedgerResult<void>> cancel_message(std::string message_resource_name) const;
  base::Awaitable<LedgerResult<std::uint64_t>> cancel_conversation_backlog(
      std::string conversation_key, std::string spare) const;
  base::Awaitable<LedgerResult<bool>> was_cancelled(std::string message_resource_name) const;
  base::Awaitable<LedgerResult<void>> refund_unavailable_turn(
      Time now, std::chrono::seconds delay, std::string message_resource_name,
      std::optional<std::string> wait_prompt) const;

  // Send intents and stored turn texts.
  base::Awaitable<LedgerResult<SendIntent>> record_send_intent(std::string message_resource_name,
                                                               std::string outbound_message_name,
                                                               std::uint64_t chunk) const;
  base::Awaitable<LedgerResult<void>> begin_sending(std::string message_resource_name,
                                                    std::uint64_t chunk) const;
  base::Awaitable<LedgerResult<void>> release_sending(std::string message_resource_name,
                                                      std::uint64_t chunk) const;
  base::Awaitable<LedgerResult<void>> mark_uncertain(std::string message_resource_name,
                                                     std::uint64_t chunk) const;
  base::Awaitable<LedgerResult<void>> mark_posted(std::string message_resource_name,
                                                  std::uint64_t chunk) const;
  base::Awaitable<LedgerResult<void>> set_prompt_text(std::string message_resource_name,
                                                      std::string text) const;
  base::Awaitable<LedgerResult<void>> set_response_text(std::string message_resource_name,
                                                        std::string text) const;
  base::Awaitable<LedgerResult<std::optional<std::string>>> read_response_text(
      std::string message_resource_name) const;
  base::Awaitable<LedgerResult<std::optional<std::string>>> read_wait_prompt_text(
      std::string message_resource_name) const;
  base::Awaitable<LedgerResult<void>> set_prompt_resources(
      std::string message_resource_name, std::vector<PromptResource> resources) const;
  base::Awaitable<LedgerResult<std::optional<std::vector<PromptResource>>>> read_prompt_resources(
      std::string message_resource_name) const;

  // The error families of the blocking work.
  enum class Family { Operation, Storage };
  // What a blocking task that did not complete becomes.
  enum class Join { TaskJoin, Storage };

  // Runs `work(connection, source)` on the blocking pool under the connection lock.
  template <class T, class F>
  base::Awaitable<LedgerResult<T>> call(Family family, Join join, F work) const;

  // Ledger times: whole Unix seconds, 0 before 1970.
  static std::int64_t seconds(Time t);
  static std::int64_t seconds(std::chrono::seconds d);
  static LedgerError family_error(Family family, std::string message);
  static LedgerError lock_failure(Family family);

 private:
  ChannelLedger(std::string source, std::shared_ptr<SharedConnection> connection,
                std::shared_ptr<Clock> clock)
      : source_(std::move(source)), connection_(std::move(connection)), clock_(std::move(clock)) {}

  base::Awaitable<LedgerResult<void>> transition_send_intent(std::string message_resource_name,
                                                             std::uint64_t chunk,
                                                             std::vector<std::string_view> allowed,
                                                             SendIntentState to) const;
  base::Awaitable<LedgerResult<void>> settle(std::string message_resource_name,
                                             std::string_view status, std::string detail) const;
  base::Awaitable<LedgerResult<std::vector<QueuedMessage>>> select_queue(Time now,
                                                                         std::uint64_t limit,
                                                                         bool held_back) const;

  std::string source_;
  std::shared_ptr<SharedConnection> connection_;
  std::shared_ptr<Clock> clock_;
};

template <class T, class F>
base::Awaitable<LedgerResult<T>> ChannelLedger::call(Family family, Join join, F work) const {
  auto job = [connection = connection_, source = source_, family,
              work = std::move(work)]() mutable -> LedgerResult<T> {
    auto r = connection->with(
        [&](base::sqlite::Connection& c) -> LedgerResult<T> { return work(c, source); });
    if (!r) return std::unexpected(lock_failure(family));
    return std::move(*r);
  };
  try {
    co_return co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(join == Join::TaskJoin ? LedgerError::task_join(e.what())
                                                     : LedgerError::storage(e.what()));
  }
}

}  // namespace taluvo::channel_core
