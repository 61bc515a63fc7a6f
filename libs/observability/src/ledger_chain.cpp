// Recomputing row hashes from stored rows, relinking and verifying the chain, retention pruning.

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "taluvo/observability/ledger.hpp"

namespace taluvo::observability {

namespace {

// Recomputes the hash of a stored event row and uses it to check the integrity chain, and removes
// rows past the retention period. stored_row_hash reads a row back through RowReader, rebuilds the
// event and hands it to row_hash; verify_chain walks the chain in id order, checking the link to
// the entry before and then that recomputed hash. prune_by_policy deletes chain entries, then
// event rows, and passes the removed chain ids to relink_chain, all before one commit. The SQLite
// result code given here matters: SQLITE_DONE from select_row is how verify_chain tells a missing
// row from an unreadable one.
sqlite::SqliteError db_error(std::string message, int code = SQLITE_ERROR) {
  return sqlite::SqliteError{code, code, std::move(message), {}};
}

// Strict column readers: a value of another storage class is an error, as is NULL where the
// column is required.
struct RowReader {
  // Held by reference, so the statement must outlive the reader and stay on its current row while
  // columns are read.
  sqlite::Statement& stmt;
  // Keeps the first failure. The getters return placeholders after an error, so callers read all
  // the columns and then test this once before using the event.
  std::optional<sqlite::SqliteError> error;

  // Must be asked before the column's value is fetched: SQLite leaves the reported type undefined
  // once a getter has converted the value.
  int type(int col) const { return sqlite3_column_type(stmt.handle(), col); }
  void fail(int col, const char* want) {
    if (!error)
      error = db_error(fmt::format("Invalid column type {} at index: {}, name: {}", want, col,
                                   stmt.column_name(col)),
                       SQLITE_MISMATCH);
  }
  // NULL is a legitimate absent value here and records no error. The type test is needed because
  // SQLite's own getters convert silently, so a number stored in a text column would otherwise
  // come back as digits.
  std::optional<std::string> opt_text(int col) {
    if (type(col) == SQLITE_NULL) return std::nullopt;
    if (type(col) != SQLITE_TEXT) {
      fail(col, "Text");
      return std::nullopt;
    }
    return stmt.column_text(col);
  }
  std::string text(int col) {
    if (type(col) == SQLITE_NULL) {
      fail(col, "Null");
      return {};
    }
    // The empty string stands in for a value of the wrong type; opt_text has already recorded the
    // error by then.
    return opt_text(col).value_or("");
  }
  std::optional<std::int64_t> opt_int(int col) {
    if (type(col) == SQLITE_NULL) return std::nullopt;
    if (type(col) != SQLITE_INTEGER) {
      fail(col, "Integer");
      return std::nullopt;
    }
    return stmt.column_int64(col);
  }
  std::int64_t integer(int col) {
    if (type(col) == SQLITE_NULL) {
      fail(col, "Null");
      return 0;
    }
    // As in text, the 0 is a placeholder that goes with a recorded error, not a value to hash.
    return opt_int(col).value_or(0);
  }
};

// Runs a lookup whose single parameter is the row id and returns the statement still standing on
// the row found, so the caller can read columns without stepping again. Stepping or resetting it
// would lose the row.
std::expected<sqlite::Statement, IntegrityError> select_row(sqlite::Connection& conn,
                                                            std::string_view sql, std::int64_t id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(IntegrityError{stmt.error()});
  if (auto b = stmt->bind(1, id); !b) return std::unexpected(IntegrityError{b.error()});
  auto row = stmt->step();
  if (!row) return std::unexpected(IntegrityError{row.error()});
  if (!*row)
    return std::unexpected(IntegrityError{db_error("Query returned no rows", SQLITE_DONE)});
  // Moved out because the statement sits inside the std::expected; the caller becomes its owner.
  return std::move(*stmt);
}

}  // namespace

// The event has to be rebuilt exactly as it was when first hashed, so NULL columns become empty
// optionals, which canonical_json leaves out. The SELECT column order and the indexes below must
// change together.
std::expected<std::string, IntegrityError> stored_row_hash(sqlite::Connection& conn,
                                                           std::string_view table_name,
                                                           std::int64_t id) {
  ObservabilityEvent event;
  // The name is matched against fixed strings and never becomes part of the SQL text.
  if (table_name == "inference_events") {
    auto stmt = select_row(conn,
                           "SELECT timestamp, session_id, silo_name, event_type, model_version, "
                           "prompt_hash, prompt_text, response_text, input_tokens, output_tokens, "
                           "ttft_ms, total_ms, actor_id FROM inference_events WHERE id = ?1",
                           id);
    if (!stmt) return std::unexpected(stmt.error());
    RowReader r{*stmt, std::nullopt};
    InferenceEvent e;
    e.timestamp = r.text(0);
    e.session_id = r.opt_text(1);
    // The next read, of event_type, discards its value because canonical_json does not include it.
    // It still runs so that a NULL or non-text event_type is reported as an error.
    e.silo_name = r.text(2);
    (void)r.text(3);
    e.model_version = r.opt_text(4);
    e.prompt_hash = r.opt_text(5);
    e.prompt_text = r.opt_text(6);
    e.response_text = r.opt_text(7);
    e.input_tokens = r.opt_int(8);
    e.output_tokens = r.opt_int(9);
    e.ttft_ms = r.opt_int(10);
    e.total_ms = r.opt_int(11);
    e.actor_id = r.opt_text(12);
    // Checked before the event is used, since a failed read has left an empty string or 0 in one
    // of the fields.
    if (r.error) return std::unexpected(IntegrityError{*r.error});
    event = std::move(e);
  } else if (table_name == "tool_events") {
    auto stmt = select_row(conn,
                           "SELECT timestamp, session_id, silo_name, tool_name, args_json, "
                           "result_summary, exit_code, execution_ms FROM tool_events WHERE id = ?1",
                           id);
    if (!stmt) return std::unexpected(stmt.error());
    RowReader r{*stmt, std::nullopt};
    ToolExecutionEvent e;
    e.timestamp = r.text(0);
    e.session_id = r.opt_text(1);
    e.silo_name = r.text(2);
    e.tool_name = r.text(3);
    e.args_json = r.opt_text(4);
    e.result_summary = r.opt_text(5);
    e.exit_code = r.opt_int(6);
    // Required here although the table allows NULL: a NULL execution_ms makes the row unreadable
    // instead of hashing as 0.
    e.execution_ms = r.integer(7);
    if (r.error) return std::unexpected(IntegrityError{*r.error});
    event = std::move(e);
  } else if (table_name == "system_snapshots") {
    auto stmt = select_row(
        conn, "SELECT timestamp, cpu_pct, ram_mb, active_silos FROM system_snapshots WHERE id = ?1",
        id);
    if (!stmt) return std::unexpected(stmt.error());
    RowReader r{*stmt, std::nullopt};
    SystemSnapshotEvent e;
    e.timestamp = r.text(0);
    // A NaN reading is stored by SQLite as NULL, so NULL is turned back into NaN; canonical_json
    // then writes 0 for it, as it did for the original. Narrowing to float restores the value that
    // was widened on insert.
    int t = r.type(1);
    if (t == SQLITE_NULL)
      e.cpu_pct = std::numeric_limits<float>::quiet_NaN();
    else if (t == SQLITE_FLOAT || t == SQLITE_INTEGER)
      e.cpu_pct = static_cast<float>(stmt->column_double(1));
    else
      r.fail(1, "Real");
    e.ram_mb = r.integer(2);
    e.active_silos = r.integer(3);
    if (r.error) return std::unexpected(IntegrityError{*r.error});
    event = std::move(e);
  } else {
    // Carries the default SQLITE_ERROR code, so verify_chain reports an unknown table as
    // Unreadable and not as MissingRow.
    return std::unexpected(
        IntegrityError{db_error(fmt::format("unknown event table '{}'", table_name))});
  }
  // Table name and id are part of the hashed text, so identical contents under another id give a
  // different hash.
  return row_hash(event, table_name, id);
}

std::expected<std::string, IntegrityError> inference_row_hash(sqlite::Connection& conn,
                                                              std::int64_t id) {
  return stored_row_hash(conn, "inference_events", id);
}

// Repairs prev_hash after entries were removed, and only next to a removal. With entries 1 to 5
// and 2 and 3 deleted, entry 4 now follows 1, and removed id 2 lies between them, so its prev_hash
// becomes the hash of 1. A mismatch with no removed id in the gap is left alone, so verify_chain
// still finds it. Call it after the chain rows are deleted.
sqlite::SqliteResult<void> relink_chain(sqlite::Connection& conn,
                                        const std::vector<std::int64_t>& deleted_chain_ids) {
  if (deleted_chain_ids.empty()) return {};
  if (auto r = conn.execute(
          "CREATE TEMP TABLE IF NOT EXISTS _pruned_chain_ids (id INTEGER PRIMARY KEY)");
      !r)
    return r;
  // Clears ids left from an earlier call on this connection that returned before the final DROP;
  // they would make unrelated gaps look pruned.
  if (auto r = conn.execute("DELETE FROM _pruned_chain_ids"); !r) return r;
  auto ins = conn.prepare("INSERT INTO _pruned_chain_ids (id) VALUES (?1)");
  if (!ins) return std::unexpected(ins.error());
  // The relink asks only whether some id was removed between two remaining entries, and no
  // entry can remain inside a run of consecutive removed ids: the first id of each run answers
  // for the whole run, so a bulk removal stores a handful of ids instead of millions.
  std::vector<std::int64_t> sorted(deleted_chain_ids);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::int64_t> run_starts;
  // Sorted ids 2, 3, 4, 9 give the starts 2 and 9. A duplicate is not greater than its predecessor
  // plus one, so it is dropped too and cannot violate the primary key.
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (i == 0 || sorted[i] > sorted[i - 1] + 1) run_starts.push_back(sorted[i]);
  for (auto id : run_starts) {
    if (auto r = ins->bind(1, id); !r) return r;
    if (auto r = ins->run(); !r) return r;
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    if (auto r = ins->reset(); !r) return r;
  }
  // LAG is NULL for the first remaining entry, which therefore gets a NULL prev_hash. IS NOT is
  // used because a plain inequality with NULL yields NULL and would skip that entry.
  if (auto r = conn.execute(
          "WITH linked AS ( SELECT id, prev_hash, LAG(row_hash) OVER (ORDER BY id) AS "
          "correct_prev, "
          "LAG(id) OVER (ORDER BY id) AS prev_remaining_id FROM integrity_chain ), fixable AS ( "
          "SELECT l.id, l.correct_prev FROM linked l WHERE l.correct_prev IS NOT l.prev_hash AND ( "
          "l.prev_remaining_id IS NULL OR EXISTS ( SELECT 1 FROM _pruned_chain_ids p WHERE p.id > "
          "l.prev_remaining_id AND p.id < l.id ) ) ) UPDATE integrity_chain SET prev_hash = ( "
          "SELECT correct_prev FROM fixable WHERE fixable.id = integrity_chain.id ) WHERE id IN "
          "(SELECT id FROM fixable);");
      !r)
    return r;
  return conn.execute("DROP TABLE IF EXISTS _pruned_chain_ids");
}

std::string ChainBreak::to_string() const {
  switch (kind) {
    case Kind::RowHash:
      return fmt::format("chain entry {} ({} row {}): row hash does not match the stored row",
                         chain_id, table_name, event_id);
    case Kind::Link:
      return fmt::format("chain entry {} ({} row {}): prev_hash does not match the entry before it",
                         chain_id, table_name, event_id);
    case Kind::Unreadable:
      return fmt::format("chain entry {} ({} row {}): the event row cannot be read: {}", chain_id,
                         table_name, event_id, detail);
    case Kind::MissingRow:
      return fmt::format("chain entry {} ({} row {}): the event row is missing", chain_id,
                         table_name, event_id);
  }
  return {};
}

// A broken chain is a successful result with first_break set; the error return is for failing to
// read the chain itself. The walk stops at the first break, and checked counts the entries that
// passed before it. If the row behind the second of three entries was edited, checked is 1 and the
// break is RowHash at that entry.
std::expected<ChainReport, AppError> verify_chain(sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT id, event_id, table_name, row_hash, prev_hash FROM integrity_chain ORDER BY id");
  if (!stmt)
    return std::unexpected(AppError::runtime("read integrity chain: " + stmt.error().message));
  ChainReport report;
  // Starts empty, so the first entry must have a NULL prev_hash; an empty string there counts as a
  // Link break.
  std::optional<std::string> previous;
  while (true) {
    // This statement stays open during the row lookups below, so in WAL mode they read the same
    // snapshot and a concurrent writer cannot cause a false break.
    auto row = stmt->step();
    if (!row)
      return std::unexpected(AppError::runtime("read integrity chain: " + row.error().message));
    if (!*row) break;
    ChainBreak at;
    at.chain_id = stmt->column_int64(0);
    at.event_id = stmt->column_int64(1);
    at.table_name = stmt->column_text(2);
    std::string stored = stmt->column_text(3);
    auto prev = stmt->column_optional_text(4);
    if (prev != previous) {
      at.kind = ChainBreak::Kind::Link;
      report.first_break = at;
      return report;
    }
    auto recomputed = stored_row_hash(conn, at.table_name, at.event_id);
    if (!recomputed || *recomputed != stored) {
      if (!recomputed) {
        // select_row uses SQLITE_DONE for a lookup that found nothing; other codes mean the row
        // could not be read or rebuilt.
        bool missing = recomputed.error().database.code == SQLITE_DONE;
        at.kind = missing ? ChainBreak::Kind::MissingRow : ChainBreak::Kind::Unreadable;
        if (!missing) at.detail = recomputed.error().to_string();
      } else {
        at.kind = ChainBreak::Kind::RowHash;
      }
      report.first_break = at;
      return report;
    }
    previous = stored;
    ++report.checked;
  }
  return report;
}

// Returns the number of event rows removed; chain entries are not counted.
std::expected<std::uint64_t, AppError> prune_by_policy(sqlite::Connection& conn) {
  auto fail = [](std::string_view what, const sqlite::SqliteError& e) {
    return std::unexpected(AppError::runtime(fmt::format("{}: {}", what, e.message)));
  };
  auto days = get_effective_retention_days(conn);
  if (!days) return fail("retention lookup failed", days.error());
  // A retention of 180 gives "-180 days", a modifier that SQLite's datetime() applies to the
  // current time.
  std::string cutoff = fmt::format("-{} days", *days);

  // It reads before it writes: taken at once, the write lock is waited for (busy timeout)
  // instead of the first write failing after the ledger writer committed in between.
  auto tx = conn.begin(sqlite::TransactionKind::Immediate);
  if (!tx) return fail("begin transaction failed", tx.error());

  // Shared by the SELECT that collects ids and the DELETE, so both use the same condition. The
  // parameter ?1 appears three times but is bound once.
  constexpr std::string_view kChainWhere =
      "(table_name = 'inference_events' AND event_id IN (SELECT id FROM inference_events WHERE "
      "timestamp < datetime('now', ?1))) OR (table_name = 'tool_events' AND event_id IN (SELECT "
      "id FROM tool_events WHERE timestamp < datetime('now', ?1))) OR (table_name = "
      "'system_snapshots' AND event_id IN (SELECT id FROM system_snapshots WHERE timestamp < "
      "datetime('now', ?1)))";

  // Collected before anything is deleted, because relink_chain needs to know which ids are gone
  // and they cannot be queried afterwards.
  std::vector<std::int64_t> chain_ids;
  {
    auto q = conn.prepare(fmt::format("SELECT id FROM integrity_chain WHERE {}", kChainWhere));
    if (!q) return fail("collect prunable chain IDs", q.error());
    if (auto b = q->bind(1, cutoff); !b) return fail("query prunable chain IDs", b.error());
    while (true) {
      auto row = q->step();
      if (!row)
        return fail(chain_ids.empty() ? "query prunable chain IDs" : "gather prunable chain IDs",
                    row.error());
      if (!*row) break;
      chain_ids.push_back(q->column_int64(0));
    }
  }

  auto delete_with_cutoff = [&](std::string sql,
                                std::string_view what) -> std::expected<std::uint64_t, AppError> {
    auto d = conn.prepare(sql);
    if (!d) return fail(what, d.error());
    if (auto b = d->bind(1, cutoff); !b) return fail(what, b.error());
    if (auto r = d->run(); !r) return fail(what, r.error());
    // changes() reports the latest data change on the connection, so it is read straight after the
    // DELETE.
    return static_cast<std::uint64_t>(conn.changes());
  };

  // Chain entries go before event rows: the condition finds them through the event tables, and
  // would match nothing once those rows were deleted.
  auto chain_deleted =
      delete_with_cutoff(fmt::format("DELETE FROM integrity_chain WHERE {}", kChainWhere),
                         "prune integrity_chain failed");
  if (!chain_deleted) return std::unexpected(chain_deleted.error());
  std::uint64_t total = 0;
  // Table names cannot be bound as parameters, so they are formatted in from this fixed list.
  for (auto [table, what] : {std::pair{"inference_events", "prune inference_events failed"},
                             std::pair{"tool_events", "prune tool_events failed"},
                             std::pair{"system_snapshots", "prune system_snapshots failed"}}) {
    auto n = delete_with_cutoff(
        fmt::format("DELETE FROM {} WHERE timestamp < datetime('now', ?1)", table), what);
    if (!n) return std::unexpected(n.error());
    total += *n;
  }
  // Event rows may have no chain entry, so a prune can remove rows and leave the chain as it was.
  if (*chain_deleted > 0) {
    if (auto r = relink_chain(conn, chain_ids); !r)
      return fail("relink integrity_chain", r.error());
  }
  // Committed last, so other connections never see the chain between the deletions and the relink.
  if (auto r = tx->commit(); !r) return fail("commit prune transaction failed", r.error());
  return total;
}

}  // namespace taluvo::observability
