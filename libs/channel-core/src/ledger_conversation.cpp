// Conversation generations, context blocks, silo overrides, budgets and notices.

#include <limits>
#include <set>

#include "ledger_decode.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/channel_core/ledger.hpp"

namespace taluvo::channel_core {

namespace sql = base::sqlite;
using Family = ChannelLedger::Family;
using Join = ChannelLedger::Join;

namespace {

// Fits a stored 64-bit value into the unsigned 32-bit result type by saturating: -3 becomes 0 and
// 4294967296 becomes 4294967295. A plain cast would wrap 4294967296 round to 0, which
// conversation_generation also returns for a key without a row.
std::uint32_t clamp_u32(std::int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<std::uint32_t>::max())
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Makes an unsigned limit fit SQLite's signed 64-bit integer. A direct cast of a value above the
// signed maximum would come out negative, and SQLite reads a negative LIMIT as no limit at all.
std::int64_t clamp_limit(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > max ? max : v);
}

// Adds with saturation, since signed overflow would be undefined behaviour. An addition overflows
// only when both operands have the same sign, so the sign of b tells which end was passed: the
// maximum for a positive b, the minimum for a negative one.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Counterpart of sat_add with the ends swapped, because subtracting a positive b can only overflow
// downwards. A window start too early to represent thus becomes the minimum instead of wrapping to
// a time in the far future.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  return r;
}

// Prepares, binds and runs one statement without results.
template <class... Args>
sql::SqliteResult<int> run(sql::Connection& c, std::string_view statement, const Args&... args) {
  auto s = c.prepare(statement);
  if (!s) return std::unexpected(s.error());
  auto b = s->bind_all(args...);
  // The first failure stays in b and skips the step after it, so the statement does not run with
  // parameters missing.
  if (b) b = s->run();
  if (!b) return std::unexpected(b.error());
  // The count belongs to the statement that has just run on this connection, so it is read before
  // anything else executes. The two claim methods compare it with 1 to learn whether their insert
  // took effect.
  return c.changes();
}

// Prepares and binds a query whose first row the caller reads; nullopt when there is none.
template <class... Args>
sql::SqliteResult<std::optional<sql::Statement>> first_row(sql::Connection& c,
                                                           std::string_view statement,
                                                           const Args&... args) {
  auto s = c.prepare(statement);
  if (!s) return std::unexpected(s.error());
  if (auto b = s->bind_all(args...); !b) return std::unexpected(b.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  // No row is a success with an empty optional. Callers therefore test two levels: the outer
  // result for an SQLite failure, the inner optional for a missing row.
  if (!*row) return std::optional<sql::Statement>();
  // The statement moves out still standing on its first row, and the caller reads the columns from
  // it. It stays open until the caller destroys it or runs it to its end.
  return std::optional<sql::Statement>(std::move(*s));
}

// A key without a row counts as generation 0, so the first raise inserts 1 and later ones add 1.
// RETURNING yields the new number from the same statement, without a second read.
constexpr std::string_view kRaiseGeneration =
    "INSERT INTO conversation_generation (key, generation) VALUES (?1, 1) ON CONFLICT(key) DO "
    "UPDATE SET generation = generation + 1 RETURNING generation";
// Replaces the block and leaves the generation of an existing row alone. Both callers raise the
// generation first in the same transaction, so the row is there and the conflict branch applies.
constexpr std::string_view kStoreBlock =
    "INSERT INTO conversation_generation(key, context_block) VALUES (?1, ?2) ON CONFLICT(key) DO "
    "UPDATE SET context_block = excluded.context_block";

// Raises the counter of the key and returns its new value. It opens no transaction of its own:
// both callers already hold an immediate one, so the new generation and the context block stored
// after it take effect together.
sql::SqliteResult<std::int64_t> raise_generation(sql::Connection& c, const std::string& key) {
  auto row = first_row(c, kRaiseGeneration, key);
  if (!row) return std::unexpected(row.error());
  // The number is copied out first, because running the statement to its end below leaves the row
  // it is read from.
  std::int64_t g = *row ? (*row)->column_int64(0) : 0;
  // Finish the statement so that its write is complete before the transaction goes on.
  if (*row)
    if (auto done = (*row)->run(); !done) return std::unexpected(done.error());
  return g;
}

// Whether the command of `message` raised the generation already (an earlier attempt of it).
sql::SqliteResult<bool> already_raised(sql::Connection& c, const std::string& source,
                                       const std::optional<std::string>& message) {
  // Without a message there is nothing to recognise a repeat by, so each such call raises the
  // generation again.
  if (!message) return false;
  auto row = first_row(c,
                       "SELECT generation_raised FROM inbox_entries WHERE source = ?1 AND "
                       "message_resource_name = ?2",
                       source, *message);
  if (!row) return std::unexpected(row.error());
  const bool raised = *row && (*row)->column_int64(0) != 0;
  // This is the reset of the optional, which destroys the SELECT statement. The read is closed
  // before the caller starts to write.
  row->reset();
  return raised;
}

// Sets the flag that already_raised reads. Callers run it in the transaction that raises the
// generation: if the two were committed apart, a stop in between would let a repeated command
// raise it twice. An update that matches no inbox row still counts as success.
sql::SqliteResult<int> mark_raised(sql::Connection& c, const std::string& source,
                                   const std::optional<std::string>& message) {
  if (!message) return 0;
  return run(c,
             "UPDATE inbox_entries SET generation_raised = 1 WHERE source = ?1 AND "
             "message_resource_name = ?2",
             source, *message);
}

// Returns up to `limit` finished prompt and response pairs of the current generation, oldest
// first. Rows whose prompt_generation is NULL or belongs to an earlier generation do not match, so
// raising the generation is enough to hide the old conversation without deleting it.
LedgerResult<std::vector<RecentPair>> select_recent_pairs(sql::Connection& c,
                                                          const std::string& source,
                                                          const std::string& key,
                                                          std::uint64_t limit) {
  // The COALESCE makes a key without a generation row match prompts stored under generation 0. The
  // rowid decides between entries ingested in the same second, which keeps their order stable.
  auto s = c.prepare(
      "SELECT prompt_text, response_text FROM inbox_entries WHERE source = ?1 AND "
      "conversation_key = ?2 AND status = 'completed' AND prompt_text IS NOT NULL AND "
      "response_text IS NOT NULL AND prompt_generation = COALESCE((SELECT generation FROM "
      "conversation_generation WHERE key = ?2), 0) ORDER BY ingested_at DESC, rowid DESC LIMIT "
      "?3");
  if (!s) return std::unexpected(storage_error(s.error().message));
  if (auto b = s->bind_all(source, key, clamp_limit(limit)); !b)
    return std::unexpected(storage_error(b.error().message));
  std::vector<RecentPair> pairs;
  for (;;) {
    auto more = s->step();
    if (!more) return std::unexpected(storage_error(more.error().message));
    if (!*more) break;
    pairs.push_back({s->column_text(0), s->column_text(1)});
  }
  // The query sorts newest first so that LIMIT keeps the latest pairs, and the reversal restores
  // reading order. With entries at 10, 20 and 30 and a limit of 2, the query gives 30, 20 and the
  // caller gets 20, 30.
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

// This helper and the next wrap the same SQLite message in different error families. The methods
// below use the one that matches the Family they pass to call, and the two should be changed
// together.
LedgerError storage(const sql::SqliteError& e) {
  return storage_error(e.message);
}
LedgerError operation(const sql::SqliteError& e) {
  return LedgerError::operation(e.message);
}

}  // namespace

base::Awaitable<LedgerResult<std::uint32_t>> ChannelLedger::conversation_generation(
    std::string key) const {
  // The lambda holds its own copy of the key. This function is not a coroutine, so its parameters
  // are gone once the awaitable has been returned, and a captured reference could dangle. The
  // other methods here capture by value for the same reason.
  auto work = [key](sql::Connection& c, const std::string&) -> LedgerResult<std::uint32_t> {
    auto row = first_row(c, "SELECT generation FROM conversation_generation WHERE key = ?1", key);
    if (!row) return std::unexpected(operation(row.error()));
    if (!*row) return 0u;
    // Text, a real or NULL in this column fails the lookup, whereas an integer outside the 32-bit
    // range is clamped by the line after the check.
    auto g = decode::integer(**row, 0);
    if (!g) return std::unexpected(g.error());
    return clamp_u32(*g);
  };
  return call<std::uint32_t>(Family::Operation, Join::TaskJoin, std::move(work));
}

base::Awaitable<LedgerResult<std::vector<RecentPair>>> ChannelLedger::recent_pairs(
    std::string key, std::uint64_t limit) const {
  auto work = [key, limit](sql::Connection& c, const std::string& source) {
    return select_recent_pairs(c, source, key, limit);
  };
  return call<std::vector<RecentPair>>(Family::Storage, Join::Storage, std::move(work));
}

// Starts a new generation for the key and returns the pairs of the one it ends. Reading the pairs,
// raising the counter, storing the rendered block and marking the command form one transaction, so
// a failure at any step before the commit keeps the old conversation current.
base::Awaitable<LedgerResult<std::vector<RecentPair>>> ChannelLedger::start_new_conversation(
    std::string key, std::uint64_t limit, ContextRenderer render,
    std::optional<std::string> raised_by) const {
  auto work = [key, limit, render, raised_by](
                  sql::Connection& c,
                  const std::string& source) -> LedgerResult<std::vector<RecentPair>> {
    // Immediate mode takes the write lock before the first read. No other writer can then change
    // the flag or the generation between the checks and the updates.
    auto tx = c.begin(sql::TransactionKind::Immediate);
    if (!tx) return std::unexpected(storage(tx.error()));
    auto done = already_raised(c, source, raised_by);
    if (!done) return std::unexpected(storage(done.error()));
    // A repeat of a command that already took effect gets an empty list. Nothing has been written
    // at this point, so there is nothing to commit, and the block stored by the first attempt
    // stays as it is.
    if (*done) return std::vector<RecentPair>();
    // This must come before raise_generation. The query compares against the stored generation,
    // and after the raise the pairs of the ended conversation would no longer match.
    auto pairs = select_recent_pairs(c, source, key, limit);
    if (!pairs) return pairs;
    if (auto g = raise_generation(c, key); !g) return std::unexpected(storage(g.error()));
    // The renderer runs while the transaction is open and the write lock is held, so it should be
    // quick and must not call back into the ledger. With no pairs it is not called.
    auto block = pairs->empty() ? std::string() : render(*pairs);
    if (auto r = run(c, kStoreBlock, key, block); !r) return std::unexpected(storage(r.error()));
    if (auto r = mark_raised(c, source, raised_by); !r) return std::unexpected(storage(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(storage(r.error()));
    return pairs;
  };
  return call<std::vector<RecentPair>>(Family::Storage, Join::Storage, std::move(work));
}

// Hands out the stored context block once: it reads the block and sets it to NULL in the same
// transaction. Of two callers racing for one key, the second finds NULL and gets nullopt.
base::Awaitable<LedgerResult<std::optional<std::string>>> ChannelLedger::take_context_block(
    std::string key) const {
  auto work = [key](sql::Connection& c,
                    const std::string&) -> LedgerResult<std::optional<std::string>> {
    auto tx = c.begin(sql::TransactionKind::Immediate);
    if (!tx) return std::unexpected(storage(tx.error()));
    auto row =
        first_row(c, "SELECT context_block FROM conversation_generation WHERE key = ?1", key);
    if (!row) return std::unexpected(storage(row.error()));
    std::optional<std::string> block = *row ? (*row)->column_optional_text(0) : std::nullopt;
    // Destroys the SELECT before the UPDATE touches the same row. The block was copied out on the
    // line before.
    row->reset();
    if (auto r =
            run(c, "UPDATE conversation_generation SET context_block = NULL WHERE key = ?1", key);
        !r)
      return std::unexpected(storage(r.error()));
    // The block is returned only after a successful commit. Otherwise a caller could use a block
    // that is still stored and would be handed out again.
    if (auto r = tx->commit(); !r) return std::unexpected(storage(r.error()));
    return block;
  };
  return call<std::optional<std::string>>(Family::Storage, Join::Storage, std::move(work));
}

// Looks up the silo override of this source and key. nullopt means that no override is set, and
// choosing a default is left to the caller.
base::Awaitable<LedgerResult<std::optional<std::string>>> ChannelLedger::target_silo(
    std::string key) const {
  auto work = [key](sql::Connection& c,
                    const std::string& source) -> LedgerResult<std::optional<std::string>> {
    auto row =
        first_row(c, "SELECT target_silo FROM conversation_target WHERE source = ?1 AND key = ?2",
                  source, key);
    if (!row) return std::unexpected(storage(row.error()));
    if (!*row) return std::nullopt;
    return (*row)->column_text(0);
  };
  return call<std::optional<std::string>>(Family::Storage, Join::TaskJoin, std::move(work));
}

// Sets the override of the key, or removes it when `silo` is nullopt, and starts a new generation
// with the given context block. The generation rises even when the override keeps its value or
// there was none to delete. Returns the generation in force afterwards.
base::Awaitable<LedgerResult<std::uint32_t>> ChannelLedger::switch_target_silo(
    std::string key, std::optional<std::string> silo, std::string context_block,
    std::optional<std::string> raised_by) const {
  auto work = [key, silo, context_block, raised_by](
                  sql::Connection& c, const std::string& source) -> LedgerResult<std::uint32_t> {
    if (auto r = c.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(storage(r.error()));
    // The steps after BEGIN sit in one lambda so that each error return, including a failed
    // COMMIT, reaches the single ROLLBACK below. The statements are local to it and are closed by
    // then.
    auto body = [&]() -> sql::SqliteResult<std::int64_t> {
      auto done = already_raised(c, source, raised_by);
      if (!done) return std::unexpected(done.error());
      // A repeated command reports the current generation without raising it or touching the
      // override. It still has to commit, because the explicit BEGIN would otherwise leave the
      // shared connection inside a transaction.
      if (*done) {
        auto row =
            first_row(c, "SELECT generation FROM conversation_generation WHERE key = ?1", key);
        if (!row) return std::unexpected(row.error());
        std::int64_t g = *row ? (*row)->column_int64(0) : 0;
        row->reset();
        if (auto r = c.execute("COMMIT"); !r) return std::unexpected(r.error());
        return g;
      }
      sql::SqliteResult<int> changed =
          silo ? run(c,
                     "INSERT INTO conversation_target (source, key, target_silo) VALUES (?1, ?2, "
                     "?3) ON CONFLICT(source, key) DO UPDATE SET target_silo = "
                     "excluded.target_silo",
                     source, key, *silo)
               : run(c, "DELETE FROM conversation_target WHERE source = ?1 AND key = ?2", source,
                     key);
      if (!changed) return std::unexpected(changed.error());
      auto g = raise_generation(c, key);
      if (!g) return g;
      if (auto r = run(c, kStoreBlock, key, context_block); !r) return std::unexpected(r.error());
      // Forgets which silos were reported unavailable for this key, so claim_unavailable_notice
      // can succeed again after the switch.
      if (auto r = run(c, "DELETE FROM target_unavailable_notice WHERE source = ?1 AND key = ?2",
                       source, key);
          !r)
        return std::unexpected(r.error());
      if (auto r = mark_raised(c, source, raised_by); !r) return std::unexpected(r.error());
      if (auto r = c.execute("COMMIT"); !r) return std::unexpected(r.error());
      return g;
    };
    auto g = body();
    if (!g) {
      // A failed rollback is logged together with the error that led to it, while the caller
      // receives the original error.
      if (auto rb = c.execute("ROLLBACK"); !rb)
        base::log::warn("channel_core::ledger::keys",
                        "switch_target_silo rollback failed: {}; original error: {}",
                        rb.error().message, g.error().message);
      return std::unexpected(storage(g.error()));
    }
    return clamp_u32(*g);
  };
  return call<std::uint32_t>(Family::Storage, Join::TaskJoin, std::move(work));
}

// Lists the distinct override silos over all sources, not just the source of this ledger. The
// order is that of first appearance by source and key: rows b, a, b give b, a.
base::Awaitable<LedgerResult<std::vector<std::string>>> ChannelLedger::all_target_silos() const {
  auto work = [](sql::Connection& c, const std::string&) -> LedgerResult<std::vector<std::string>> {
    auto s = c.prepare("SELECT target_silo FROM conversation_target ORDER BY source, key");
    if (!s) return std::unexpected(storage(s.error()));
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (;;) {
      auto more = s->step();
      if (!more) return std::unexpected(storage(more.error()));
      if (!*more) break;
      auto name = s->column_text(0);
      // The set takes a copy of the name, so moving the name into the result afterwards does not
      // disturb it.
      if (seen.insert(name).second) out.push_back(std::move(name));
    }
    return out;
  };
  return call<std::vector<std::string>>(Family::Storage, Join::TaskJoin, std::move(work));
}

// ---------------------------------------------------------------------------------------------
// Budgets and notices.

base::Awaitable<LedgerResult<void>> ChannelLedger::record_send(std::string key, Time at) const {
  auto t = seconds(at);
  auto work = [key, t](sql::Connection& c, const std::string&) -> LedgerResult<void> {
    if (auto r = run(c, "INSERT INTO send_log (budget_key, sent_at) VALUES (?1, ?2)", key, t); !r)
      return std::unexpected(operation(r.error()));
    return {};
  };
  return call<void>(Family::Operation, Join::TaskJoin, std::move(work));
}

namespace {
// Sends of one budget key inside a window. `oldest` is empty when the window holds none.
struct SendCount {
  std::int64_t count = 0;
  std::optional<std::int64_t> oldest;
};

// Counts the sends later than `since`, with that second itself excluded. The log is not split by
// source, so ledgers of different sources that use the same budget key share one budget.
sql::SqliteResult<SendCount> count_sends(sql::Connection& c, const std::string& key,
                                         std::int64_t since) {
  auto row = first_row(c,
                       "SELECT COUNT(*), MIN(sent_at) FROM send_log WHERE budget_key = ?1 AND "
                       "sent_at > ?2",
                       key, since);
  if (!row) return std::unexpected(row.error());
  // An aggregate without GROUP BY yields one row even when nothing matches, with a count of 0 and
  // a NULL minimum. This branch is a fallback.
  if (!*row) return SendCount{};
  return SendCount{(*row)->column_int64(0), (*row)->column_optional_int64(1)};
}
}  // namespace

// Tells whether the window already holds `limit` sends. It reserves nothing, so another send may
// be logged before the caller acts on the answer; reserve_send closes that gap. A limit of 0 is
// exhausted from the start.
base::Awaitable<LedgerResult<bool>> ChannelLedger::send_budget_exhausted(
    std::string key, Time now, std::chrono::seconds window, std::uint32_t limit) const {
  auto since = sat_sub(seconds(now), seconds(window));
  auto work = [key, since, limit](sql::Connection& c, const std::string&) -> LedgerResult<bool> {
    auto n = count_sends(c, key, since);
    if (!n) return std::unexpected(operation(n.error()));
    return n->count >= static_cast<std::int64_t>(limit);
  };
  return call<bool>(Family::Operation, Join::TaskJoin, std::move(work));
}

// Returns nullopt while the budget has room, otherwise how long to wait until the oldest counted
// send has left the window.
base::Awaitable<LedgerResult<std::optional<std::chrono::seconds>>> ChannelLedger::send_budget_wait(
    std::string key, Time now, std::chrono::seconds window, std::uint32_t limit) const {
  auto now_s = seconds(now), window_s = seconds(window);
  auto since = sat_sub(now_s, window_s);
  auto work = [key, since, now_s, window_s, limit](
                  sql::Connection& c,
                  const std::string&) -> LedgerResult<std::optional<std::chrono::seconds>> {
    auto n = count_sends(c, key, since);
    if (!n) return std::unexpected(operation(n.error()));
    if (n->count < static_cast<std::int64_t>(limit)) return std::nullopt;
    // With now 1000, a window of 60 and the oldest send at 950, this gives 950 + 60 + 1 = 1011 and
    // so a wait of 11 seconds. Without an oldest send, as with a limit of 0, the window is counted
    // from now.
    auto t = sat_add(sat_add(n->oldest.value_or(now_s), window_s), 1);
    auto wait = sat_sub(t, now_s);
    return std::chrono::seconds(std::max<std::int64_t>(wait, 1));
  };
  return call<std::optional<std::chrono::seconds>>(Family::Operation, Join::TaskJoin,
                                                   std::move(work));
}

// Checks the budget and logs the send in one immediate transaction, so concurrent callers cannot
// both take the last place. nullopt means the send is reserved; a number means it was refused.
base::Awaitable<LedgerResult<std::optional<std::int64_t>>> ChannelLedger::reserve_send(
    std::string key, Time now, std::chrono::seconds window, std::uint32_t limit) const {
  auto now_s = seconds(now), window_s = seconds(window);
  auto since = sat_sub(now_s, window_s);
  auto work = [key, since, now_s, window_s, limit](
                  sql::Connection& c,
                  const std::string&) -> LedgerResult<std::optional<std::int64_t>> {
    auto tx = c.begin(sql::TransactionKind::Immediate);
    if (!tx) return std::unexpected(storage(tx.error()));
    auto n = count_sends(c, key, since);
    if (!n) return std::unexpected(storage(n.error()));
    std::optional<std::int64_t> result;
    if (n->count < static_cast<std::int64_t>(limit)) {
      if (auto r = run(c, "INSERT INTO send_log (budget_key, sent_at) VALUES (?1, ?2)", key, now_s);
          !r)
        return std::unexpected(storage(r.error()));
    } else {
      // This is a point in time, not a duration as in send_budget_wait. With the oldest send at
      // 950 and a window of 60 it is 1010, when the window starts at 950 and no longer counts that
      // send.
      result = std::max<std::int64_t>(sat_add(n->oldest.value_or(now_s), window_s), 0);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(storage(r.error()));
    return result;
  };
  return call<std::optional<std::int64_t>>(Family::Storage, Join::Storage, std::move(work));
}

// Takes one place in the turn budget of the key, or reports how long it stays exhausted. The count
// and the insert share an immediate transaction, so two turns cannot claim the same place.
base::Awaitable<LedgerResult<TurnBudgetDecision>> ChannelLedger::reserve_turn_attempt(
    std::string key, std::string message, Time now, std::chrono::seconds window,
    std::uint32_t limit) const {
  auto now_s = seconds(now), window_s = seconds(window);
  auto since = sat_sub(now_s, window_s);
  auto work = [key, message, since, now_s, window_s, limit](
                  sql::Connection& c,
                  const std::string& source) -> LedgerResult<TurnBudgetDecision> {
    if (auto r = c.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(operation(r.error()));
    auto body = [&]() -> sql::SqliteResult<TurnBudgetDecision> {
      auto row = first_row(
          c, "SELECT COUNT(*) FROM turn_attempts WHERE budget_key = ?1 AND attempted_at > ?2", key,
          since);
      if (!row) return std::unexpected(row.error());
      std::int64_t count = *row ? (*row)->column_int64(0) : 0;
      row->reset();
      std::optional<TurnBudgetDecision> d;
      if (count < static_cast<std::int64_t>(limit)) {
        // The subquery copies the current attempt number of the inbox entry, which ties this
        // budget row to one claim of the message. It yields NULL when the message has no inbox
        // entry.
        auto r = run(c,
                     "INSERT INTO turn_attempts (budget_key, attempted_at, source, "
                     "message_resource_name, claim_attempt) VALUES (?1, ?2, ?3, ?4, (SELECT "
                     "attempts FROM inbox_entries WHERE source = ?3 AND message_resource_name = "
                     "?4))",
                     key, now_s, source, message);
        if (!r) return std::unexpected(r.error());
        // The count was taken before the insert, hence the extra 1: with a limit of 5 and 2
        // earlier attempts, 2 remain after this one. The branch condition keeps the result from
        // going below 0.
        d = TurnBudgetDecision{TurnBudgetDecision::Allowed{
            static_cast<std::uint32_t>(static_cast<std::int64_t>(limit) - count - 1)}};
      } else {
        auto oldest = first_row(c,
                                "SELECT MIN(attempted_at) FROM turn_attempts WHERE budget_key = ?1 "
                                "AND attempted_at > ?2",
                                key, since);
        if (!oldest) return std::unexpected(oldest.error());
        std::optional<std::int64_t> min =
            *oldest ? (*oldest)->column_optional_int64(0) : std::nullopt;
        // With the oldest attempt at 950, a window of 60 and now 1000, the wait is 10 seconds. A
        // refused turn is not logged, so retrying does not push the end of the wait further out.
        std::int64_t wait = min ? sat_sub(sat_add(*min, window_s), now_s) : 0;
        d = TurnBudgetDecision{
            TurnBudgetDecision::Exhausted{std::chrono::seconds(std::max<std::int64_t>(wait, 0))}};
      }
      if (auto r = c.execute("COMMIT"); !r) return std::unexpected(r.error());
      return *d;
    };
    auto d = body();
    // The original error is the one reported, whatever the outcome of the rollback.
    if (!d) {
      (void)c.execute("ROLLBACK");
      return std::unexpected(operation(d.error()));
    }
    return *d;
  };
  return call<TurnBudgetDecision>(Family::Operation, Join::TaskJoin, std::move(work));
}

// Returns true to the one caller that may send a budget notice for the key in this interval. Check
// and update are a single upsert, so there is no gap between reading the last notice and recording
// the new one.
base::Awaitable<LedgerResult<bool>> ChannelLedger::claim_budget_notice(
    std::string key, Time now, std::chrono::seconds interval) const {
  auto now_s = seconds(now);
  auto before = sat_sub(now_s, seconds(interval));
  auto work = [key, now_s, before](sql::Connection& c, const std::string&) -> LedgerResult<bool> {
    if (auto r = c.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(operation(r.error()));
    // The WHERE turns the update into a no-op while the last notice is too recent. With now 1000
    // and an interval of 300, a notice at 700 is replaced and one at 701 stays, which leaves the
    // change count at 0.
    auto changed = run(c,
                       "INSERT INTO budget_notice (budget_key, notified_at) VALUES (?1, ?2) ON "
                       "CONFLICT(budget_key) DO UPDATE SET notified_at = excluded.notified_at "
                       "WHERE budget_notice.notified_at <= ?3",
                       key, now_s, before);
    if (!changed) {
      (void)c.execute("ROLLBACK");
      return std::unexpected(operation(changed.error()));
    }
    if (auto r = c.execute("COMMIT"); !r) {
      (void)c.execute("ROLLBACK");
      return std::unexpected(operation(r.error()));
    }
    return *changed == 1;
  };
  return call<bool>(Family::Operation, Join::TaskJoin, std::move(work));
}

// Returns true for the first notice about this silo under the key, and false until the record is
// removed. Unlike claim_budget_notice it has no interval, so time alone does not allow a second
// notice.
base::Awaitable<LedgerResult<bool>> ChannelLedger::claim_unavailable_notice(std::string key,
                                                                            std::string silo,
                                                                            Time now) const {
  auto now_s = seconds(now);
  auto work = [key, silo, now_s](sql::Connection& c,
                                 const std::string& source) -> LedgerResult<bool> {
    auto changed = run(c,
                       "INSERT INTO target_unavailable_notice (source, key, silo, notified_at) "
                       "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(source, key, silo) DO NOTHING",
                       source, key, silo, now_s);
    if (!changed) return std::unexpected(storage(changed.error()));
    return *changed == 1;
  };
  return call<bool>(Family::Storage, Join::Storage, std::move(work));
}

// Removes the records of all silos for the key, which makes claim_unavailable_notice return true
// again. Having nothing to delete is a success.
base::Awaitable<LedgerResult<void>> ChannelLedger::clear_unavailable_notices(
    std::string key) const {
  auto work = [key](sql::Connection& c, const std::string& source) -> LedgerResult<void> {
    if (auto r = run(c, "DELETE FROM target_unavailable_notice WHERE source = ?1 AND key = ?2",
                     source, key);
        !r)
      return std::unexpected(storage(r.error()));
    return {};
  };
  return call<void>(Family::Storage, Join::Storage, std::move(work));
}

}  // namespace taluvo::channel_core
