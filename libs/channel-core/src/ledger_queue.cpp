// The inbox rows as a durable turn queue; send intents and the stored texts of a turn.

#include <limits>
#include <map>

#include "ledger_decode.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/channel_core/ledger.hpp"

namespace taluvo::channel_core {

namespace sql = base::sqlite;
using Family = ChannelLedger::Family;
using Join = ChannelLedger::Join;

namespace {

// Length of a lease in seconds. claim_message adds it to the claim time and stores the sum in
// retry_at, so a message claimed at 1000 can be claimed again from 1600. retry_at therefore has
// two meanings: the lease deadline while a row is 'leased', and the earliest next run while it is
// 'queued'.
constexpr std::int64_t kLeaseSeconds = 600;

// SQLite integers are signed 64-bit, so larger values are capped at the maximum. A plain cast
// could turn a huge limit negative, and SQLite reads a negative LIMIT as no limit at all. Chunk
// numbers pass through here too before they are bound.
std::int64_t clamp_limit(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > max ? max : v);
}

// A sum that overflows becomes the largest integer, so an enormous delay means "practically never"
// instead of wrapping to a past time that would make the row due at once.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::int64_t>::max();
  return r;
}

// Used by work that runs under Family::Storage; operation() below is its counterpart for
// Family::Operation. Keep the wrapper and the family passed to call() in step when adding a
// method.
LedgerError storage(const sql::SqliteError& e) {
  return storage_error(e.message);
}
LedgerError operation(const sql::SqliteError& e) {
  return LedgerError::operation(e.message);
}

// Arguments bind by position: the first fills ?1, the second ?2, and so on, so their order must
// follow the numbering in the SQL and not the order in which the placeholders appear. A failed
// prepare and a failed bind come back through the same error.
template <class... Args>
sql::SqliteResult<sql::Statement> prepared(sql::Connection& c, std::string_view statement,
                                           const Args&... args) {
  auto s = c.prepare(statement);
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind_all(args...); !b) return std::unexpected(b.error());
  return std::move(*s);
}

std::string_view state_text(SendIntentState s) {
  return to_string(s);
}

// Inverse of to_string. Text outside the four known states gives nullopt, which record_send_intent
// and mark_posted turn into an error instead of guessing a state.
std::optional<SendIntentState> parse_state(std::string_view s) {
  if (s == "pending") return SendIntentState::Pending;
  if (s == "sending") return SendIntentState::Sending;
  if (s == "posted") return SendIntentState::Posted;
  if (s == "uncertain") return SendIntentState::Uncertain;
  return std::nullopt;
}

std::string unrecognised(std::string_view state, std::string_view name, std::uint64_t chunk) {
  return "unrecognised send intent state '" + std::string(state) + "' for '" + std::string(name) +
         "' chunk " + std::to_string(chunk);
}

std::string no_intent(std::string_view name, std::uint64_t chunk) {
  return "no send intent recorded for '" + std::string(name) + "' chunk " + std::to_string(chunk);
}

}  // namespace

// These words are what the state column stores and what the SQL compares against, so changing one
// would leave existing rows unreadable to parse_state. A new state needs an entry in both
// functions.
std::string_view to_string(SendIntentState state) {
  switch (state) {
    case SendIntentState::Pending:
      return "pending";
    case SendIntentState::Sending:
      return "sending";
    case SendIntentState::Posted:
      return "posted";
    case SendIntentState::Uncertain:
      return "uncertain";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, so a compiler
  // can still warn when a new enumerator is left out.
  return "pending";
}

// Both queue views share one due test: a queued row whose retry_at is empty or reached, or a
// leased row whose lease has run out. They differ in whether an older message of the same
// conversation is still waiting for its retry. Say now is 100, A was ingested at 10 and retries at
// 160, and B was ingested at 20 with no retry time. A is not due, and B is held back, not
// runnable, until 160.
base::Awaitable<LedgerResult<std::vector<QueuedMessage>>> ChannelLedger::select_queue(
    Time now, std::uint64_t limit, bool held_back) const {
  std::string statement =
      "SELECT message_resource_name, conversation_key FROM inbox_entries WHERE source = ?1 AND "
      "((status = ?2 AND (retry_at IS NULL OR retry_at <= ?4)) OR (status = ?3 AND retry_at IS "
      "NOT NULL AND retry_at <= ?4)) AND ";
  // The only difference between the two views, so a due row falls into exactly one of them. Only
  // this fixed keyword is spliced into the text; all values are bound.
  statement += held_back ? "EXISTS" : "NOT EXISTS";
  // Age is compared as the pair (ingested_at, rowid), so rows ingested in the same second still
  // have a strict order, and the final ORDER BY uses the same pair. Only a queued older row with a
  // future retry_at blocks; a leased one does not. A row with a NULL conversation_key is never
  // held back, because NULL equals nothing in SQL.
  statement +=
      " (SELECT 1 FROM inbox_entries AS older WHERE older.source = inbox_entries.source AND "
      "older.conversation_key = inbox_entries.conversation_key AND older.status = ?2 AND "
      "older.retry_at IS NOT NULL AND older.retry_at > ?4 AND (older.ingested_at, older.rowid) < "
      "(inbox_entries.ingested_at, inbox_entries.rowid)) ORDER BY ingested_at ASC, rowid ASC "
      "LIMIT ?5";
  auto now_s = seconds(now);
  auto lim = clamp_limit(limit);
  // The work owns copies of everything it needs. This function returns the awaitable without
  // awaiting it, so its locals may be gone by the time the work runs; capturing them by reference
  // would dangle.
  auto work = [statement, now_s, lim](
                  sql::Connection& c,
                  const std::string& source) -> LedgerResult<std::vector<QueuedMessage>> {
    auto s = prepared(c, statement, source, "queued", "leased", now_s, lim);
    if (!s) return std::unexpected(operation(s.error()));
    std::vector<QueuedMessage> out;
    for (;;) {
      auto more = s->step();
      if (!more) return std::unexpected(operation(more.error()));
      if (!*more) break;
      out.push_back({s->column_text(0), s->column_optional_text(1)});
    }
    return out;
  };
  return call<std::vector<QueuedMessage>>(Family::Operation, Join::TaskJoin, std::move(work));
}

base::Awaitable<LedgerResult<std::vector<QueuedMessage>>> ChannelLedger::runnable_messages(
    Time now, std::uint64_t limit) const {
  return select_queue(now, limit, false);
}

base::Awaitable<LedgerResult<std::vector<QueuedMessage>>> ChannelLedger::held_back_messages(
    Time now, std::uint64_t limit) const {
  return select_queue(now, limit, true);
}

// Takes the lease with one conditional UPDATE, then reads the row back to explain the outcome. At
// 1000 a fresh row goes to attempts 1, first_attempt_at 1000 and retry_at 1600. A second claim at
// 1200 matches nothing and fails; one at 1600 succeeds with attempts 2, while COALESCE keeps
// first_attempt_at at 1000. A queued row is claimed whatever its retry_at, since the due time is
// tested only in select_queue.
base::Awaitable<LedgerResult<MessageClaim>> ChannelLedger::claim_message(Time now,
                                                                         std::string name) const {
  auto now_s = seconds(now);
  auto work = [name, now_s](sql::Connection& c,
                            const std::string& source) -> LedgerResult<MessageClaim> {
    auto update =
        prepared(c,
                 "UPDATE inbox_entries SET attempts = attempts + 1, first_attempt_at = "
                 "COALESCE(first_attempt_at, ?3), status = ?4, status_detail = NULL, "
                 "retry_at = ?5 WHERE source = ?1 AND message_resource_name = ?2 AND "
                 "(status = ?6 OR (status = ?4 AND (retry_at IS NULL OR retry_at <= ?3)))",
                 source, name, now_s, "leased", sat_add(now_s, kLeaseSeconds), "queued");
    if (!update) return std::unexpected(storage(update.error()));
    if (auto r = update->run(); !r) return std::unexpected(storage(r.error()));
    // The test and the write are one statement, so two workers cannot both win the same lease. The
    // SELECT below runs in either case: a winner needs the new attempt count, and a loser needs to
    // know whether the row is missing, settled or leased elsewhere.
    bool claimed = c.changes() > 0;
    auto row = prepared(c,
                        "SELECT status, attempts, first_attempt_at FROM inbox_entries WHERE source "
                        "= ?1 AND message_resource_name = ?2",
                        source, name);
    if (!row) return std::unexpected(storage(row.error()));
    auto found = row->step();
    if (!found) return std::unexpected(storage(found.error()));
    if (!*found) return std::unexpected(LedgerError::message_absent(name));
    auto status_r = decode::text(*row, 0);
    if (!status_r) return std::unexpected(status_r.error());
    auto status = std::move(*status_r);
    auto attempts_r = decode::small_count(*row, 1);
    if (!attempts_r) return std::unexpected(attempts_r.error());
    std::uint32_t attempts = *attempts_r;
    auto first_r = decode::optional_integer(*row, 2);
    if (!first_r) return std::unexpected(first_r.error());
    // A claimed row has this column set by the UPDATE above. It can still be empty on a row that
    // was settled before its first claim, and then the current time stands in.
    auto first = first_r->value_or(now_s);
    MessageClaim claim;
    claim.first_attempt_at = Time(std::chrono::seconds(first < 0 ? 0 : first));
    if (claimed) {
      claim.attempts = attempts;
      return claim;
    }
    // A settled row is a successful answer, not an error, but it gives the caller no lease:
    // already_settled must be checked before doing any work. A message cancelled before its first
    // claim has attempts 0 and is reported as 1.
    if (status == "completed" || status == "cancelled" || status == "dropped" ||
        status == "poison") {
      claim.attempts = std::max<std::uint32_t>(attempts, 1);
      claim.already_settled = true;
      return claim;
    }
    return std::unexpected(
        storage_error("'" + name + "' is claimed by another worker; its lease has not lapsed"));
  };
  return call<MessageClaim>(Family::Storage, Join::Storage, std::move(work));
}

// Empty when the row is missing, is not leased, or is leased without a deadline. A lease that has
// already run out is still reported, with its time in the past, so the caller has to compare it
// with the clock.
base::Awaitable<LedgerResult<std::optional<ChannelLedger::Time>>> ChannelLedger::lease_expiry(
    std::string name) const {
  auto work = [name](sql::Connection& c,
                     const std::string& source) -> LedgerResult<std::optional<Time>> {
    auto row = prepared(c,
                        "SELECT status, retry_at FROM inbox_entries WHERE source = ?1 AND "
                        "message_resource_name = ?2",
                        source, name);
    if (!row) return std::unexpected(storage(row.error()));
    auto found = row->step();
    if (!found) return std::unexpected(storage(found.error()));
    if (!*found) return std::nullopt;
    auto status = decode::text(*row, 0);
    if (!status) return std::unexpected(status.error());
    auto retry_at = decode::optional_integer(*row, 1);
    if (!retry_at) return std::unexpected(retry_at.error());
    // The status has to be tested as well, because on a queued row the same column holds a retry
    // time and not a lease deadline.
    if (*status != "leased" || !*retry_at) return std::nullopt;
    auto at = **retry_at;
    return Time(std::chrono::seconds(at < 0 ? 0 : at));
  };
  return call<std::optional<Time>>(Family::Storage, Join::Storage, std::move(work));
}

// The conversation key stored here is what select_queue uses to hold messages back, what
// cancel_conversation_backlog matches on, and what set_prompt_text uses to look up the generation.
// The listed values fill the placeholders from ?3 on.
base::Awaitable<LedgerResult<void>> ChannelLedger::set_message_keys(std::string name,
                                                                    std::string conversation_key,
                                                                    std::string budget_key) const {
  return execute_for_message(
      std::move(name),
      "UPDATE inbox_entries SET conversation_key = ?3, budget_key = ?4 WHERE source = ?1 AND "
      "message_resource_name = ?2",
      {std::move(conversation_key), std::move(budget_key)});
}

// Gives up the lease and sets the next run: now 1000 with a delay of 60 stores 1060. Until then
// the message is not due, and younger messages of its conversation are held back with it. The
// attempt stays counted, unlike in refund_unavailable_turn.
base::Awaitable<LedgerResult<void>> ChannelLedger::requeue_after(Time now,
                                                                 std::chrono::seconds delay,
                                                                 std::string name) const {
  return execute_for_message(
      std::move(name),
      "UPDATE inbox_entries SET status = ?3, status_detail = NULL, retry_at = ?4 WHERE source = "
      "?1 AND message_resource_name = ?2",
      {std::string("queued"), sat_add(seconds(now), seconds(delay))});
}

// Common last step for completed, dropped and poisoned messages. These statuses match neither the
// due test in select_queue nor the claim condition, so the row leaves the queue for good. The
// current status is not checked, so a later settle replaces an earlier one.
base::Awaitable<LedgerResult<void>> ChannelLedger::settle(std::string name, std::string_view status,
                                                          std::string detail) const {
  return execute_for_message(std::move(name),
                             "UPDATE inbox_entries SET status = ?3, status_detail = ?4, retry_at "
                             "= NULL WHERE source = ?1 AND message_resource_name = ?2",
                             {std::string(status), std::move(detail)});
}

// The receipt is kept as a small JSON object in status_detail; quote() escapes the values, so
// quotation marks inside them cannot break the object.
base::Awaitable<LedgerResult<void>> ChannelLedger::complete_message(std::string name,
                                                                    DeliveryReceipt receipt) const {
  auto detail = "{\"message_name\":" + base::json::quote(receipt.message_name) +
                ",\"sent_at\":" + base::json::quote(receipt.sent_at) + "}";
  return settle(std::move(name), "completed", std::move(detail));
}

base::Awaitable<LedgerResult<void>> ChannelLedger::drop_message(std::string name,
                                                                DropReason reason) const {
  // Only the code: the worker's own drops carry no detail text.
  auto detail = "{\"kind\":" + base::json::quote(reason.code()) + "}";
  return settle(std::move(name), "dropped", std::move(detail));
}

base::Awaitable<LedgerResult<void>> ChannelLedger::poison_message(std::string name,
                                                                  std::string error) const {
  return settle(std::move(name), "poison", "{\"error\":" + base::json::quote(error) + "}");
}

// Only a queued or leased message changes. One that is already settled keeps its status and the
// call still succeeds, so cancelling twice is harmless; only a missing row is an error. A worker
// that holds the lease is not interrupted and can learn of the cancellation through was_cancelled.
base::Awaitable<LedgerResult<void>> ChannelLedger::cancel_message(std::string name) const {
  auto work = [name](sql::Connection& c, const std::string& source) -> LedgerResult<void> {
    auto update = prepared(c,
                           "UPDATE inbox_entries SET status = ?3, status_detail = NULL, retry_at "
                           "= NULL WHERE source = ?1 AND message_resource_name = ?2 AND status IN "
                           "(?4, ?5)",
                           source, name, "cancelled", "queued", "leased");
    if (!update) return std::unexpected(operation(update.error()));
    if (auto r = update->run(); !r) return std::unexpected(operation(r.error()));
    if (c.changes() > 0) return {};
    // No row was changed, which means either already settled or not there at all. This lookup
    // tells the two apart.
    auto row =
        prepared(c, "SELECT 1 FROM inbox_entries WHERE source = ?1 AND message_resource_name = ?2",
                 source, name);
    if (!row) return std::unexpected(operation(row.error()));
    auto found = row->step();
    if (!found) return std::unexpected(operation(found.error()));
    if (!*found) return std::unexpected(LedgerError::message_absent(name));
    return {};
  };
  return call<void>(Family::Operation, Join::TaskJoin, std::move(work));
}

// Cancels the waiting and leased messages of one conversation except the one named by spare, and
// returns how many changed. With A queued, B leased, C completed and D spared, the result is 2.
// Zero is a normal result, not an error.
base::Awaitable<LedgerResult<std::uint64_t>> ChannelLedger::cancel_conversation_backlog(
    std::string key, std::string spare) const {
  auto work = [key, spare](sql::Connection& c,
                           const std::string& source) -> LedgerResult<std::uint64_t> {
    auto update = prepared(c,
                           "UPDATE inbox_entries SET status = 'cancelled', retry_at = NULL WHERE "
                           "source = ?1 AND conversation_key = ?2 AND message_resource_name != ?3 "
                           "AND status IN ('queued', 'leased')",
                           source, key, spare);
    if (!update) return std::unexpected(storage(update.error()));
    if (auto r = update->run(); !r) return std::unexpected(storage(r.error()));
    return static_cast<std::uint64_t>(c.changes());
  };
  return call<std::uint64_t>(Family::Storage, Join::Storage, std::move(work));
}

// A missing row answers false here, whereas cancel_message reports it as an error.
base::Awaitable<LedgerResult<bool>> ChannelLedger::was_cancelled(std::string name) const {
  auto work = [name](sql::Connection& c, const std::string& source) -> LedgerResult<bool> {
    auto row = prepared(
        c, "SELECT status FROM inbox_entries WHERE source = ?1 AND message_resource_name = ?2",
        source, name);
    if (!row) return std::unexpected(storage(row.error()));
    auto found = row->step();
    if (!found) return std::unexpected(storage(found.error()));
    if (!*found) return false;
    auto status = decode::text(*row, 0);
    if (!status) return std::unexpected(status.error());
    return *status == "cancelled";
  };
  return call<bool>(Family::Storage, Join::Storage, std::move(work));
}

// Undoes a claim, so that a turn that could not run costs neither an attempt nor a budget entry,
// and queues the message again after the delay. With attempts at 3, the turn_attempts row for
// claim 3 is deleted and attempts drops to 2, so the next claim is number 3 again.
// first_attempt_at is left alone.
base::Awaitable<LedgerResult<void>> ChannelLedger::refund_unavailable_turn(
    Time now, std::chrono::seconds delay, std::string name,
    std::optional<std::string> wait_prompt) const {
  auto retry = sat_add(seconds(now), seconds(delay));
  auto work = [name, retry, wait_prompt](sql::Connection& c,
                                         const std::string& source) -> LedgerResult<void> {
    // Immediate takes the write lock at the start, so no other connection can change the row
    // between the DELETE and the UPDATE, and both take effect together or not at all.
    auto tx = c.begin(sql::TransactionKind::Immediate);
    if (!tx) return std::unexpected(storage(tx.error()));
    // Has to run before the UPDATE: the subquery finds the entry through the current attempts
    // value and the 'leased' status, and the UPDATE changes both. If the row is not leased the
    // subquery is NULL and nothing is deleted.
    auto del = prepared(c,
                        "DELETE FROM turn_attempts WHERE source = ?1 AND message_resource_name = "
                        "?2 AND claim_attempt = (SELECT attempts FROM inbox_entries WHERE source "
                        "= ?1 AND message_resource_name = ?2 AND status = ?3)",
                        source, name, "leased");
    if (!del) return std::unexpected(storage(del.error()));
    if (auto r = del->run(); !r) return std::unexpected(storage(r.error()));
    // MAX keeps the count from going below zero. Without a prompt, ?6 is NULL, which sets
    // wait_prompt to 0 and clears any text left from an earlier refund.
    auto update = prepared(c,
                           "UPDATE inbox_entries SET attempts = MAX(attempts - 1, 0), status = "
                           "?3, status_detail = NULL, retry_at = ?4, wait_prompt = (?6 IS NOT "
                           "NULL), wait_prompt_text = ?6 WHERE source = ?1 AND "
                           "message_resource_name = ?2 AND status = ?5",
                           source, name, "queued", retry, "leased", wait_prompt);
    if (!update) return std::unexpected(storage(update.error()));
    if (auto r = update->run(); !r) return std::unexpected(storage(r.error()));
    if (c.changes() != 1)
      // The transaction rolls back as it goes out of scope: the budget entry stays.
      return std::unexpected(
          storage_error("cannot refund unavailable turn for unleased message '" + name + "'"));
    if (auto r = tx->commit(); !r) return std::unexpected(storage(r.error()));
    return {};
  };
  return call<void>(Family::Storage, Join::Storage, std::move(work));
}

// ---------------------------------------------------------------------------------------------
// Send intents.

base::Awaitable<LedgerResult<SendIntent>> ChannelLedger::record_send_intent(
    std::string name, std::string outbound, std::uint64_t chunk) const {
  // The capped index goes into the SQL, while the original chunk number is kept for error
  // messages.
  auto index = clamp_limit(chunk);
  auto work = [name, outbound, index, chunk](
                  sql::Connection& c, const std::string& source) -> LedgerResult<SendIntent> {
    // Recording the same chunk twice is harmless: the conflict clause leaves the first row
    // untouched and the SELECT returns what is stored. If a retry passes a new outbound name for a
    // chunk already 'posted' under an older name, the caller gets the older name and 'posted', and
    // should go by those and not by its own argument.
    auto insert = prepared(c,
                           "INSERT INTO inbox_send_intents (source, message_resource_name, "
                           "chunk_index, outbound_message_name, state) VALUES (?1, ?2, ?3, ?4, ?5) "
                           "ON CONFLICT(source, message_resource_name, chunk_index) DO NOTHING",
                           source, name, index, outbound, "pending");
    if (!insert) return std::unexpected(storage(insert.error()));
    if (auto r = insert->run(); !r) return std::unexpected(storage(r.error()));
    auto row = prepared(c,
                        "SELECT outbound_message_name, state FROM inbox_send_intents WHERE source "
                        "= ?1 AND message_resource_name = ?2 AND chunk_index = ?3",
                        source, name, index);
    if (!row) return std::unexpected(storage(row.error()));
    auto found = row->step();
    if (!found) return std::unexpected(storage(found.error()));
    if (!*found) return std::unexpected(storage_error("query returned no rows"));
    auto state_text = row->column_text(1);
    auto state = parse_state(state_text);
    if (!state) return std::unexpected(storage_error(unrecognised(state_text, name, chunk)));
    return SendIntent{row->column_text(0), *state};
  };
  return call<SendIntent>(Family::Storage, Join::Storage, std::move(work));
}

// Moves one intent to a new state only if its present state is in the allowed list. Test and write
// are a single UPDATE, so nothing can change the state between them. No caller in this file lists
// 'posted' as a starting state, which makes it final.
base::Awaitable<LedgerResult<void>> ChannelLedger::transition_send_intent(
    std::string name, std::uint64_t chunk, std::vector<std::string_view> allowed,
    SendIntentState to) const {
  // The allowed states travel as one JSON array, such as ["pending","uncertain"], which json_each
  // expands into rows. That lets a list of any length fit a single placeholder.
  std::string allowed_json = "[";
  for (std::size_t i = 0; i < allowed.size(); ++i)
    allowed_json += (i ? "," : "") + base::json::quote(allowed[i]);
  allowed_json += "]";
  auto index = clamp_limit(chunk);
  std::string target(state_text(to));
  auto work = [name, chunk, index, allowed_json, target](
                  sql::Connection& c, const std::string& source) -> LedgerResult<void> {
    auto update = prepared(c,
                           "UPDATE inbox_send_intents SET state = ?4 WHERE source = ?1 AND "
                           "message_resource_name = ?2 AND chunk_index = ?3 AND state IN (SELECT "
                           "value FROM json_each(?5))",
                           source, name, index, target, allowed_json);
    if (!update) return std::unexpected(operation(update.error()));
    if (auto r = update->run(); !r) return std::unexpected(operation(r.error()));
    if (c.changes() == 1) return {};
    // Nothing changed, so either the intent was never recorded or it is in a state that may not
    // make this move. The stored state goes into the error for the second case.
    auto row = prepared(c,
                        "SELECT state FROM inbox_send_intents WHERE source = ?1 AND "
                        "message_resource_name = ?2 AND chunk_index = ?3",
                        source, name, index);
    if (!row) return std::unexpected(operation(row.error()));
    auto found = row->step();
    if (!found) return std::unexpected(operation(found.error()));
    if (!*found) return std::unexpected(storage_error(no_intent(name, chunk)));
    return std::unexpected(LedgerError::backwards_move(name, row->column_text(0), target));
  };
  return call<void>(Family::Operation, Join::TaskJoin, std::move(work));
}

// An uncertain chunk may be sent again, as may a pending one. A chunk already in 'sending' is
// refused, so a second begin without a release or an uncertain mark in between fails.
base::Awaitable<LedgerResult<void>> ChannelLedger::begin_sending(std::string name,
                                                                 std::uint64_t chunk) const {
  return transition_send_intent(std::move(name), chunk, {"pending", "uncertain"},
                                SendIntentState::Sending);
}

// Puts the chunk back to 'pending', as if sending had not begun; mark_uncertain is the other way
// out of 'sending' that allows a new try.
base::Awaitable<LedgerResult<void>> ChannelLedger::release_sending(std::string name,
                                                                   std::uint64_t chunk) const {
  return transition_send_intent(std::move(name), chunk, {"sending"}, SendIntentState::Pending);
}

base::Awaitable<LedgerResult<void>> ChannelLedger::mark_uncertain(std::string name,
                                                                  std::uint64_t chunk) const {
  return transition_send_intent(std::move(name), chunk, {"sending"}, SendIntentState::Uncertain);
}

// Accepts every known state as a starting point, so it does not go through transition_send_intent
// with its allowed list. Marking a posted chunk again succeeds without a write.
base::Awaitable<LedgerResult<void>> ChannelLedger::mark_posted(std::string name,
                                                               std::uint64_t chunk) const {
  auto index = clamp_limit(chunk);
  auto work = [name, chunk, index](sql::Connection& c,
                                   const std::string& source) -> LedgerResult<void> {
    auto row = prepared(c,
                        "SELECT state FROM inbox_send_intents WHERE source = ?1 AND "
                        "message_resource_name = ?2 AND chunk_index = ?3",
                        source, name, index);
    if (!row) return std::unexpected(storage(row.error()));
    auto found = row->step();
    if (!found) return std::unexpected(storage(found.error()));
    if (!*found) return std::unexpected(storage_error(no_intent(name, chunk)));
    auto state_text = row->column_text(0);
    // Text that is not a known state is reported and left in place, not overwritten with 'posted'.
    auto state = parse_state(state_text);
    if (!state) return std::unexpected(storage_error(unrecognised(state_text, name, chunk)));
    if (*state == SendIntentState::Posted) return {};
    auto update = prepared(c,
                           "UPDATE inbox_send_intents SET state = ?4 WHERE source = ?1 AND "
                           "message_resource_name = ?2 AND chunk_index = ?3",
                           source, name, index, "posted");
    if (!update) return std::unexpected(storage(update.error()));
    if (auto r = update->run(); !r) return std::unexpected(storage(r.error()));
    return {};
  };
  return call<void>(Family::Storage, Join::Storage, std::move(work));
}

// Stores the prompt together with the conversation's generation at that moment. The generation is
// found through the row's own conversation_key, so set_message_keys has to come first; with no
// key, or no generation row for it, 0 is stored.
base::Awaitable<LedgerResult<void>> ChannelLedger::set_prompt_text(std::string name,
                                                                   std::string text) const {
  return execute_for_message(
      std::move(name),
      "UPDATE inbox_entries SET prompt_text = ?3, prompt_generation = COALESCE((SELECT generation "
      "FROM conversation_generation WHERE key = inbox_entries.conversation_key), 0) WHERE source "
      "= ?1 AND message_resource_name = ?2",
      {std::move(text)});
}

base::Awaitable<LedgerResult<void>> ChannelLedger::set_response_text(std::string name,
                                                                     std::string text) const {
  return execute_for_message(
      std::move(name),
      "UPDATE inbox_entries SET response_text = ?3 WHERE source = ?1 AND message_resource_name = "
      "?2",
      {std::move(text)});
}

namespace {
// Reads one optional text column of a row; MessageAbsent without a row.
LedgerResult<std::optional<std::string>> read_text(sql::Connection& c, const std::string& source,
                                                   const std::string& name,
                                                   std::string_view statement) {
  auto row = prepared(c, statement, source, name);
  if (!row) return std::unexpected(storage(row.error()));
  auto found = row->step();
  if (!found) return std::unexpected(storage(found.error()));
  if (!*found) return std::unexpected(LedgerError::message_absent(name));
  // A NULL column is a success with an empty optional, so callers can tell "nothing stored yet"
  // from a message that does not exist.
  return row->column_optional_text(0);
}
}  // namespace

base::Awaitable<LedgerResult<std::optional<std::string>>> ChannelLedger::read_response_text(
    std::string name) const {
  auto work = [name](sql::Connection& c, const std::string& source) {
    return read_text(c, source, name,
                     "SELECT response_text FROM inbox_entries WHERE source = ?1 AND "
                     "message_resource_name = ?2");
  };
  return call<std::optional<std::string>>(Family::Storage, Join::Storage, std::move(work));
}

// The CASE has no ELSE, so the result is NULL, and thus an empty optional, unless the wait_prompt
// flag is 1. refund_unavailable_turn sets the flag and the text together.
base::Awaitable<LedgerResult<std::optional<std::string>>> ChannelLedger::read_wait_prompt_text(
    std::string name) const {
  auto work = [name](sql::Connection& c, const std::string& source) {
    return read_text(c, source, name,
                     "SELECT CASE WHEN wait_prompt = 1 THEN wait_prompt_text END FROM "
                     "inbox_entries WHERE source = ?1 AND message_resource_name = ?2");
  };
  return call<std::optional<std::string>>(Family::Storage, Join::Storage, std::move(work));
}

// Writes the whole list as one JSON array of objects with uri and name, replacing any earlier
// list. The first element goes without a leading comma. An empty vector is stored as [], which
// reads back as an empty list and not as "never set".
base::Awaitable<LedgerResult<void>> ChannelLedger::set_prompt_resources(
    std::string name, std::vector<PromptResource> resources) const {
  std::string text = "[";
  for (std::size_t i = 0; i < resources.size(); ++i)
    text += (i ? ",{\"uri\":" : "{\"uri\":") + base::json::quote(resources[i].uri) +
            ",\"name\":" + base::json::quote(resources[i].name) + "}";
  text += "]";
  return execute_for_message(
      std::move(name),
      "UPDATE inbox_entries SET prompt_resources = ?3 WHERE source = ?1 AND message_resource_name "
      "= ?2",
      {std::move(text)});
}

// There are three outcomes besides a database failure: a missing message is an error, a NULL
// column gives an empty optional, and stored text gives the list in its original order.
base::Awaitable<LedgerResult<std::optional<std::vector<PromptResource>>>>
ChannelLedger::read_prompt_resources(std::string name) const {
  auto work = [name](sql::Connection& c, const std::string& source)
      -> LedgerResult<std::optional<std::vector<PromptResource>>> {
    auto text = read_text(c, source, name,
                          "SELECT prompt_resources FROM inbox_entries WHERE source = ?1 AND "
                          "message_resource_name = ?2");
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::nullopt;
    // Each element is read as a map from string to string, so the reader depends on
    // set_prompt_resources writing only string values. Text that does not parse comes back as a
    // storage error.
    auto objects = base::json::read<std::vector<std::map<std::string, std::string>>>(**text);
    if (!objects) return std::unexpected(storage_error(objects.error().to_string()));
    std::vector<PromptResource> out;
    for (auto& o : *objects) {
      auto uri = o.find("uri"), nm = o.find("name");
      // One element without uri or name fails the whole read, so the caller never gets a partial
      // list.
      if (uri == o.end() || nm == o.end())
        return std::unexpected(storage_error("invalid prompt resource link"));
      out.push_back({std::move(uri->second), std::move(nm->second)});
    }
    return out;
  };
  return call<std::optional<std::vector<PromptResource>>>(Family::Storage, Join::Storage,
                                                          std::move(work));
}

}  // namespace taluvo::channel_core
