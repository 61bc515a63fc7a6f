/*
 * Copies messages that the user sent in their own-number chat from wacli's SQLite database into
 * the ledger's inbox. run repeats pass, which asks wacli where its store is and hands the database
 * path to pass_blocking on a blocking worker, and locked_pass does the reading and inserting.
 * Progress is a cursor made of a rowid and the msg_id found at that rowid, kept in whatsapp_meta;
 * the pair lets a pass notice that the database was replaced. Rows go into the ledger before the
 * cursor moves past them, so a pass that fails midway reads them again next time.
 */
#include "taluvo/channel_whatsapp/reconcile.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/channel_whatsapp/message.hpp"

namespace taluvo::channel_whatsapp {
namespace {

namespace sqlite = base::sqlite;
constexpr std::string_view kTarget = "channel_whatsapp::reconcile";

// ?1 is the cursor (exclusive) and ?2 the highest rowid seen at the start of the pass (inclusive).
// read_row reads the columns by position, so a change to their order must be made in both places.
// msg_id has no COALESCE because read_row rejects a NULL there.
constexpr std::string_view kSelect =
    "SELECT rowid, msg_id, ts, COALESCE(text, ''), COALESCE(sender_jid, chat_jid),\n"
    "  COALESCE(chat_name, ''), COALESCE(media_type, ''), COALESCE(media_caption, ''),\n"
    "  COALESCE(filename, ''), COALESCE(mime_type, ''), COALESCE(file_length, 0)\n"
    "FROM messages WHERE rowid > ?1 AND rowid <= ?2 AND chat_jid = ?3\n"
    "  AND from_me = 1 AND revoked = 0 AND deleted_at IS NULL\n"
    "  AND deleted_for_me = 0 AND payload_purged_at IS NULL\n"
    "ORDER BY rowid LIMIT ?4";

// The years RFC 3339 can write: 0000-01-01T00:00:00 to 9999-12-31T23:59:59.
constexpr std::int64_t kMinTs = -62'167'219'200;
constexpr std::int64_t kMaxTs = 253'402'300'799;

// rowid and ts stay beside the message because the cursor needs the first and the staleness test
// needs the second as a number, while message.timestamp is already text.
struct Row {
  std::int64_t rowid = 0;
  std::int64_t ts = 0;
  WacliMessage message;
};

std::string sql_text(const sqlite::SqliteError& e) {
  return e.message;
}

// The outer error is a database failure; an empty optional means that no row has this rowid. On an
// empty table the end is 0, so the result is empty, which seed_cursor accepts for rowid 0.
std::expected<std::optional<std::string>, std::string> msg_id_at(sqlite::Connection& db,
                                                                 std::int64_t rowid) {
  auto s = db.prepare("SELECT msg_id FROM messages WHERE rowid = ?1");
  if (!s) return std::unexpected(sql_text(s.error()));
  if (auto b = s->bind(1, rowid); !b) return std::unexpected(sql_text(b.error()));
  auto row = s->step();
  if (!row) return std::unexpected(sql_text(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(s->column_text(0));
}

// Runs a query for one integer. bind must be true exactly when the SQL has a ?1, and a query that
// yields no row counts as 0.
std::expected<std::int64_t, std::string> scalar(sqlite::Connection& db, std::string_view sql,
                                                std::int64_t arg, bool bind) {
  auto s = db.prepare(sql);
  if (!s) return std::unexpected(sql_text(s.error()));
  if (bind) {
    if (auto b = s->bind(1, arg); !b) return std::unexpected(sql_text(b.error()));
  }
  auto row = s->step();
  if (!row) return std::unexpected(sql_text(row.error()));
  return *row ? s->column_int64(0) : 0;
}

// Turns the current row of kSelect into a message. An error here ends the pass before any row of
// the current batch is inserted, so the cursor stays in front of that batch.
std::expected<Row, std::string> read_row(const sqlite::Statement& s, const std::string& owner) {
  Row r;
  r.rowid = s.column_int64(0);
  if (s.column_is_null(1))
    return std::unexpected("msg_id of row " + std::to_string(r.rowid) + " is NULL");
  r.ts = s.column_int64(2);
  if (r.ts < kMinTs || r.ts > kMaxTs)
    return std::unexpected("timestamp of row " + std::to_string(r.rowid) + " is out of range");
  const std::int64_t length = s.column_int64(10);
  // The length is later cast to an unsigned type, where -1 would become 18446744073709551615.
  if (length < 0)
    return std::unexpected("file_length of row " + std::to_string(r.rowid) + " is negative");
  auto& m = r.message;
  // The query matched chat_jid against this same owner, so the chat need not be selected.
  m.chat = owner;
  m.id = s.column_text(1);
  m.sender_jid = s.column_text(4);
  m.timestamp =
      base::time::format_rfc3339(base::time::SystemTime(std::chrono::seconds(r.ts)),
                                 base::time::Rfc3339Format{base::time::Fraction::none, false});
  m.from_me = true;
  m.text = s.column_text(3);
  m.chat_name = s.column_text(5);
  std::string media_type = s.column_text(6);
  // media_type alone decides whether the message has media; a caption or filename without a type
  // is dropped.
  if (!media_type.empty())
    m.media = WacliMedia{std::move(media_type), s.column_text(7), s.column_text(8),
                         s.column_text(9), static_cast<std::uint64_t>(length)};
  return r;
}

}  // namespace

// Stores the cursor as two keys in one transaction, so a reader never meets a new rowid with an
// old msg_id. A positive rowid must come with a non-empty msg_id, since later passes compare it
// with the database. Rowid 0 means no row has been passed yet.
std::expected<void, std::string> seed_cursor(const WhatsAppStore& store, std::int64_t rowid,
                                             std::optional<std::string_view> msg_id) {
  if (rowid < 0 || (rowid > 0 && (!msg_id || msg_id->empty())))
    return std::unexpected("a positive cursor requires a message identity");
  auto r =
      store.connection()->with([&](sqlite::Connection& db) -> std::expected<void, std::string> {
        auto fail = [](const sqlite::SqliteError& e) {
          return std::unexpected(StoreError::storage(e.message).to_string());
        };
        // An immediate transaction takes the write lock at the start, not at the first write.
        auto tx = db.begin(sqlite::TransactionKind::Immediate);
        if (!tx) return fail(tx.error());
        auto upsert = db.prepare(
            "INSERT INTO whatsapp_meta (key, value) VALUES (?1, ?2) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        if (!upsert) return fail(upsert.error());
        if (auto b = upsert->bind_all(kCursorRowid, std::to_string(rowid)); !b)
          return fail(b.error());
        if (auto x = upsert->run(); !x) return fail(x.error());
        if (rowid > 0) {
          // The same prepared upsert serves both keys and has to be reset before it can be bound
          // again.
          if (auto x = upsert->reset(); !x) return fail(x.error());
          if (auto b = upsert->bind_all(kCursorMsgId, *msg_id); !b) return fail(b.error());
          if (auto x = upsert->run(); !x) return fail(x.error());
        } else {
          // At rowid 0 no message stands behind the cursor, so an identity left from an earlier
          // cursor is deleted.
          auto del = db.prepare("DELETE FROM whatsapp_meta WHERE key = ?1");
          if (!del) return fail(del.error());
          if (auto b = del->bind(1, kCursorMsgId); !b) return fail(b.error());
          if (auto x = del->run(); !x) return fail(x.error());
        }
        if (auto c = tx->commit(); !c) return fail(c.error());
        return {};
      });
  // This outer failure means the connection could not be used at all; failures of the SQL itself
  // are in the inner result returned below.
  if (!r) return std::unexpected(StoreError::storage(std::string(kStoreLockPoisoned)).to_string());
  return *r;
}

// The pass lock sits behind a shared pointer, so copies of a Reconciler, such as the one pass
// hands to the worker, still exclude each other.
Reconciler::Reconciler(WhatsAppStore store, channel_core::ChannelLedger ledger,
                       std::string owner_jid, std::string account)
    : owner_jid_(std::move(owner_jid)),
      account_(std::move(account)),
      store_(std::move(store)),
      ledger_(std::move(ledger)),
      pass_lock_(std::make_shared<PassLock>()) {}

// Lets one pass run at a time. An exception marks the lock as poisoned and each later pass then
// fails at once, while an ordinary error result leaves the lock usable.
std::expected<ReconcileOutcome, std::string> Reconciler::pass_blocking(
    const std::filesystem::path& path, base::time::SystemTime now) const {
  std::unique_lock lock(pass_lock_->mutex);
  if (pass_lock_->poisoned) return std::unexpected("pass lock poisoned");
  try {
    return locked_pass(path, now);
  } catch (...) {
    pass_lock_->poisoned = true;
    throw;
  }
}

std::expected<ReconcileOutcome, std::string> Reconciler::locked_pass(
    const std::filesystem::path& path, base::time::SystemTime now) const {
  auto pass_time = unix_seconds_checked(now);
  if (!pass_time) return std::unexpected(pass_time.error());

  sqlite::OpenOptions options;
  options.busy_timeout = std::chrono::seconds(2);
  auto db = sqlite::Connection::open_read_only(path, options);
  if (!db) return std::unexpected(sql_text(db.error()));
  // One snapshot for the whole pass; never committed, rolled back when the pass ends.
  auto snapshot = db->begin(sqlite::TransactionKind::Deferred);
  if (!snapshot) return std::unexpected(sql_text(snapshot.error()));

  // The end is fixed here, inside the snapshot. Rows that arrive during the pass get their turn in
  // the next one.
  auto end = scalar(*db, "SELECT COALESCE(MAX(rowid), 0) FROM messages", 0, false);
  if (!end) return std::unexpected(end.error());
  auto end_id = msg_id_at(*db, *end);
  if (!end_id) return std::unexpected(end_id.error());

  auto stored = store_.meta_get(kCursorRowid);
  if (!stored) return std::unexpected(stored.error().to_string());
  // With no stored cursor, the first pass only records the current end. Messages already in the
  // database are not inserted, so old history is not answered.
  if (!*stored) {
    if (auto s = seed_cursor(store_, *end, *end_id); !s) return std::unexpected(s.error());
    return ReconcileOutcome{0, 0, *end, false};
  }
  std::int64_t cursor = 0;
  {
    // The texts and the accepted forms (one leading sign, "+" included) of the integer parser
    // the stored cursor has always been read with.
    std::string_view t = **stored;
    if (t.empty()) return std::unexpected("cannot parse integer from empty string");
    // from_chars does not accept a leading plus, so "+5" is cut to "5". A lone "+" is kept and
    // fails below as an invalid digit.
    if (t.size() > 1 && t.front() == '+') t.remove_prefix(1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), cursor);
    // On overflow from_chars still moves p past all the digits. "99999999999999999999" therefore
    // ends at the end of the text and is reported as too large, while the same digits followed by
    // "x" are reported as an invalid digit.
    if (ec == std::errc::result_out_of_range && p == t.data() + t.size())
      return std::unexpected(t.front() == '-' ? "number too small to fit in target type"
                                              : "number too large to fit in target type");
    if (ec != std::errc() || p != t.data() + t.size())
      return std::unexpected("invalid digit found in string");
  }
  auto stored_id = store_.meta_get(kCursorMsgId);
  if (!stored_id) return std::unexpected(stored_id.error().to_string());

  // A cursor past the end, say 120 when the highest rowid is 80, cannot belong to this database. A
  // nonzero cursor without a msg_id cannot be checked, so it is treated the same way.
  bool replaced = cursor > *end || (cursor != 0 && !*stored_id);
  if (!replaced && cursor != 0) {
    // The row at the cursor must still exist and carry the remembered msg_id. A missing row counts
    // as a replaced database too.
    auto at = msg_id_at(*db, cursor);
    if (!at) return std::unexpected(at.error());
    replaced = !*at || **at != **stored_id;
  }
  if (replaced) {
    // Used only for the log line. It counts the rows of every chat up to the end, not just those
    // the select would have taken.
    auto count = scalar(*db, "SELECT COUNT(*) FROM messages WHERE rowid <= ?1", *end, true);
    if (!count) return std::unexpected(count.error());
    if (auto s = seed_cursor(store_, *end, *end_id); !s) return std::unexpected(s.error());
    base::log::warn(kTarget,
                    "wacli store identity changed; cursor reset without replay: old_cursor={} "
                    "new_cursor={} skipped_rows={}",
                    cursor, *end, *count);
    return ReconcileOutcome{0, 0, *end, true};
  }

  ReconcileOutcome outcome{0, 0, cursor, false};
  // A row stamped exactly at the cutoff is still taken; one second older is stale.
  const std::int64_t cutoff =
      std::min<std::int64_t>(*pass_time, std::numeric_limits<std::int64_t>::max()) -
      kStaleAfterSecs;
  auto select = db->prepare(kSelect);
  if (!select) return std::unexpected(sql_text(select.error()));
  for (;;) {
    std::vector<Row> batch;
    if (auto r = select->reset(); !r) return std::unexpected(sql_text(r.error()));
    // The window starts after the cursor of the previous round, so each round continues where the
    // last full batch ended.
    if (auto b = select->bind_all(outcome.cursor, *end, owner_jid_, kReconcileBatch); !b)
      return std::unexpected(sql_text(b.error()));
    for (;;) {
      auto step = select->step();
      if (!step) return std::unexpected(sql_text(step.error()));
      if (!*step) break;
      auto row = read_row(*select, owner_jid_);
      if (!row) return std::unexpected(row.error());
      batch.push_back(std::move(*row));
    }
    // The batch is now held in memory, so the statement need not stay open while the ledger is
    // written.
    if (auto r = select->reset(); !r) return std::unexpected(sql_text(r.error()));

    for (const auto& row : batch) {
      if (row.ts < cutoff) {
        // Stale rows are counted but not queued, and the cursor still moves past them, so they are
        // not looked at again.
        ++outcome.skipped_stale;
        continue;
      }
      // Messages that the prefilter turns down appear in neither counter.
      if (!prefilter(row.message, owner_jid_)) continue;
      channel_core::InboxRow inbox{row_key(row.message), account_, owner_jid_,
                                   write_payload(row.message),
                                   static_cast<std::uint64_t>(*pass_time)};
      auto inserted = ledger_.insert_inbox_with_status(inbox, "queued", std::nullopt);
      if (!inserted) return std::unexpected(inserted.error().to_string());
      if (*inserted) ++outcome.inserted;
    }
    // A full batch may have more rows behind it, so progress is saved at its last row. If the rows
    // end exactly there, one more round reads an empty batch and finishes below.
    if (static_cast<std::int64_t>(batch.size()) == kReconcileBatch) {
      const auto& last = batch.back();
      if (auto s = seed_cursor(store_, last.rowid, last.message.id); !s)
        return std::unexpected(s.error());
      outcome.cursor = last.rowid;
      continue;
    }
    // A short batch means nothing more matches up to the end. The cursor goes to the end and not
    // to the last matching row, so trailing rows of other chats are not scanned again.
    if (auto s = seed_cursor(store_, *end, *end_id); !s) return std::unexpected(s.error());
    outcome.cursor = *end;
    return outcome;
  }
}

// Both references are used after the coroutine suspends, so the caller must keep the objects alive
// until it finishes, as run does with its own copies.
base::Awaitable<std::expected<ReconcileOutcome, std::string>> Reconciler::pass(
    const WacliRunner& runner, const Reconciler& reconciler) {
  using Fail = std::unexpected<std::string>;
  std::vector<std::string> args = {"accounts", "show", runner.account(), "--json"};
  auto ran = co_await runner.run(std::move(args), kInspectionDeadline);
  if (!ran) co_return Fail("account inspection failed or exceeded its deadline");
  if (!ran->exited || ran->code != 0) co_return Fail("account inspection exited unsuccessfully");
  auto v = base::json::parse(ran->stdout_text);
  if (!v) co_return Fail(v.error().to_string());
  if (v->is_object()) {
    auto s = v->find("success");
    // Only a literal false stops the pass; a missing or non-boolean success field is let through
    // to the store_dir check.
    if (s != v->end() && s->is_boolean() && !s->get<bool>())
      co_return Fail("account inspection returned a failure");
  }
  std::string store_dir;
  if (v->is_object()) {
    auto d = v->find("data");
    if (d != v->end() && d->is_object()) {
      auto dir = d->find("store_dir");
      if (dir != d->end() && dir->is_string()) store_dir = dir->get<std::string>();
    }
  }
  // A missing field, a value that is not a string and a blank string all end up here.
  if (base::text::trim_unicode(store_dir).empty())
    co_return Fail("account inspection omitted data.store_dir");
  const auto db_path = std::filesystem::path(store_dir) / "wacli.db";
  const auto now = runner.clock()->now();
  // The closure owns copies of all it needs, so it does not depend on this coroutine's frame while
  // it runs on the worker.
  auto work = [reconciler, db_path, now] { return reconciler.pass_blocking(db_path, now); };
  try {
    co_return co_await base::blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return Fail(e.what());
  }
}

// The first pass starts at once and the pause comes after it. A failed pass is logged and tried
// again after the interval; only cancellation ends the loop.
base::Awaitable<void> Reconciler::run(WacliRunner runner, Reconciler reconciler,
                                      base::CancellationToken cancel) {
  for (;;) {
    if (cancel.is_cancelled()) co_return;
    auto one = pass(runner, reconciler);
    auto race = base::until_cancelled(cancel, std::move(one));
    auto result = co_await std::move(race);
    // An empty outer result means cancellation won the race. The inner result, checked next, is
    // the pass's own success or error.
    if (!result) co_return;
    if (!*result)
      base::log::warn(kTarget, "wacli reconciliation failed; retrying at the next interval");
    auto pause = runner.clock()->sleep_for(kReconcileInterval);
    auto pause_race = base::until_cancelled(cancel, std::move(pause));
    if (!co_await std::move(pause_race)) co_return;
  }
}

}  // namespace taluvo::channel_whatsapp
