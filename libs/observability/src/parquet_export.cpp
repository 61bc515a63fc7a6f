// Export of aged ledger rows to Parquet, the export key store and pseudonymisation.

#include "taluvo/observability/parquet_export.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <span>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/observability/parquet.hpp"

namespace taluvo::observability::parquet_export {

namespace {

constexpr std::size_t kPageRows = 5000;
constexpr std::size_t kIdChunk = 500;
constexpr std::string_view kKeyTable = "parquet_export_keys";
constexpr std::string_view kKeyName = "telemetry_hmac";

struct TableDef {
  std::string_view name;
  std::vector<parquet::ColumnSpec> schema;
  std::vector<bool> pseudonymised;  // per column
  std::string_view select;          // page query with {} for the filter and the limit
  std::string_view what;            // "inference", "tool", "snapshot"
  std::string_view plural;          // "inference", "tools", "snapshots" in query texts
};

using parquet::ColumnType;

const std::vector<TableDef>& tables() {
  static const std::vector<TableDef> defs = [] {
    auto col = [](const char* n, ColumnType t, bool opt) { return parquet::ColumnSpec{n, t, opt}; };
    std::vector<TableDef> d;
    d.push_back(
        {"inference_events",
         {col("id", ColumnType::Int64, false), col("timestamp", ColumnType::String, false),
          col("session_id", ColumnType::String, true), col("silo_name", ColumnType::String, false),
          col("event_type", ColumnType::String, true),
          col("model_version", ColumnType::String, true),
          col("prompt_hash", ColumnType::String, true),
          col("prompt_text", ColumnType::String, true),
          col("response_text", ColumnType::String, true),
          col("input_tokens", ColumnType::Int64, true),
          col("output_tokens", ColumnType::Int64, true), col("ttft_ms", ColumnType::Int64, true),
          col("total_ms", ColumnType::Int64, true), col("actor_id", ColumnType::String, true)},
         {false, false, false, false, false, false, false, true, true, false, false, false, false,
          true},
         "SELECT id, timestamp, session_id, silo_name, event_type, model_version, prompt_hash, "
         "prompt_text, response_text, input_tokens, output_tokens, ttft_ms, total_ms, actor_id "
         "FROM inference_events WHERE ({}) AND date(timestamp) = ?1 AND id > ?2 ORDER BY id LIMIT "
         "{}",
         "inference",
         "inference"});
    d.push_back(
        {"tool_events",
         {col("id", ColumnType::Int64, false), col("timestamp", ColumnType::String, false),
          col("session_id", ColumnType::String, true), col("silo_name", ColumnType::String, false),
          col("event_type", ColumnType::String, true), col("tool_name", ColumnType::String, false),
          col("args_json", ColumnType::String, true),
          col("result_summary", ColumnType::String, true),
          col("exit_code", ColumnType::Int64, true), col("execution_ms", ColumnType::Int64, true)},
         {false, false, false, false, false, false, true, true, false, false},
         "SELECT id, timestamp, session_id, silo_name, event_type, tool_name, args_json, "
         "result_summary, exit_code, execution_ms FROM tool_events WHERE ({}) AND "
         "date(timestamp) = ?1 AND id > ?2 ORDER BY id LIMIT {}",
         "tool",
         "tools"});
    d.push_back(
        {"system_snapshots",
         {col("id", ColumnType::Int64, false), col("timestamp", ColumnType::String, false),
          col("cpu_pct", ColumnType::Double, true), col("ram_mb", ColumnType::Int64, true),
          col("active_silos", ColumnType::Int64, true)},
         {false, false, false, false, false},
         "SELECT id, timestamp, cpu_pct, ram_mb, active_silos FROM system_snapshots WHERE ({}) "
         "AND date(timestamp) = ?1 AND id > ?2 ORDER BY id LIMIT {}",
         "snapshot",
         "snapshots"});
    return d;
  }();
  return defs;
}

struct ExportedTable {
  std::string_view table;
  std::vector<std::int64_t> ids;
};

struct Page {
  std::vector<parquet::ColumnValues> columns;
  std::vector<std::int64_t> ids;
};

// Stores `v` at `row` of the column, over what an earlier page left there.
template <class Column, class... Args>
void put(parquet::ColumnValues& out, std::size_t row, Args&&... v) {
  auto& column = std::get<Column>(out);
  if (row < column.size()) {
    auto& slot = column[row];
    if constexpr (sizeof...(Args) == 0) {
      slot.reset();
    } else if (slot) {
      if constexpr (std::is_same_v<Column, parquet::StringColumn>)
        slot->assign(std::forward<Args>(v)...);  // keeps the string's storage
      else
        *slot = (std::forward<Args>(v), ...);
    } else {
      slot.emplace(std::forward<Args>(v)...);
    }
  } else {
    if constexpr (sizeof...(Args) == 0)
      column.emplace_back(std::nullopt);
    else
      column.emplace_back(std::in_place, std::forward<Args>(v)...);
  }
}

// One column of the current row, read through its value: one call that takes the connection's
// mutex per column instead of one per question asked of it.
std::expected<void, std::string> read_value(sqlite::Statement& stmt, int col,
                                            const parquet::ColumnSpec& spec, std::size_t row,
                                            parquet::ColumnValues& out) {
  sqlite3_value* value = sqlite3_column_value(stmt.handle(), col);
  int type = sqlite3_value_type(value);
  auto wrong = [&](const char* got) {
    return std::unexpected(fmt::format("column {} ({}) holds {}", spec.name, col, got));
  };
  const char* got = type == SQLITE_INTEGER ? "an integer"
                    : type == SQLITE_FLOAT ? "a real"
                    : type == SQLITE_TEXT  ? "text"
                    : type == SQLITE_BLOB  ? "a blob"
                                           : "null";
  if (type == SQLITE_NULL) {
    if (!spec.optional) return wrong(got);
    std::visit([&]<class Column>(Column&) { put<Column>(out, row); }, out);
    return {};
  }
  switch (spec.type) {
    case ColumnType::Int64:
      if (type != SQLITE_INTEGER) return wrong(got);
      put<parquet::Int64Column>(out, row, std::int64_t{sqlite3_value_int64(value)});
      return {};
    case ColumnType::Double:
      if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return wrong(got);
      put<parquet::DoubleColumn>(out, row, sqlite3_value_double(value));
      return {};
    case ColumnType::String: {
      if (type != SQLITE_TEXT) return wrong(got);
      const auto* p = sqlite3_value_text(value);
      std::string_view text(reinterpret_cast<const char*>(p),
                            static_cast<std::size_t>(sqlite3_value_bytes(value)));
      if (!base::text::is_valid_utf8(text))
        return std::unexpected(fmt::format("column {} ({}) holds invalid UTF-8", spec.name, col));
      put<parquet::StringColumn>(out, row, text);
      return {};
    }
  }
  return {};
}

parquet::ColumnValues empty_column(ColumnType t) {
  switch (t) {
    case ColumnType::Int64:
      return parquet::Int64Column{};
    case ColumnType::Double:
      return parquet::DoubleColumn{};
    case ColumnType::String:
      return parquet::StringColumn{};
  }
  return parquet::Int64Column{};
}

// The page statement of a table, prepared once per run and rebound for every page.
std::expected<sqlite::Statement, std::string> prepare_page(sqlite::Connection& conn,
                                                           const TableDef& t,
                                                           const std::string& filter) {
  auto stmt = conn.prepare(fmt::format(fmt::runtime(t.select), filter, kPageRows));
  if (!stmt)
    return std::unexpected(fmt::format("prepare {} select: {}", t.what, stmt.error().message));
  return std::move(*stmt);
}

// Reads the next page into `page`, whose columns keep their storage from one page to the next.
std::expected<void, std::string> read_page(const sqlite::Connection& conn, sqlite::Statement& stmt,
                                           const TableDef& t, const std::string& date,
                                           std::int64_t cursor, Page& page) {
  auto b = stmt.reset();
  if (b) b = stmt.bind_all(date, cursor);
  if (!b) return std::unexpected(fmt::format("query {}: {}", t.plural, b.error().message));
  if (page.columns.empty()) {
    for (const auto& spec : t.schema) {
      page.columns.push_back(empty_column(spec.type));
      std::visit([](auto& v) { v.reserve(kPageRows); }, page.columns.back());
    }
    page.ids.reserve(kPageRows);
  }
  page.ids.clear();
  // Each row costs a call per column, each of which takes the connection's mutex.
  auto held = conn.hold();
  bool first = true;
  while (true) {
    auto row = stmt.step();
    if (!row)
      return std::unexpected(first
                                 ? fmt::format("query {}: {}", t.plural, row.error().message)
                                 : fmt::format("collect {} rows: {}", t.what, row.error().message));
    first = false;
    if (!*row) break;
    const std::size_t n = page.ids.size();
    for (std::size_t c = 0; c < t.schema.size(); ++c) {
      if (auto r = read_value(stmt, static_cast<int>(c), t.schema[c], n, page.columns[c]); !r)
        return std::unexpected(fmt::format("collect {} rows: {}", t.what, r.error()));
    }
    page.ids.push_back(*std::get<parquet::Int64Column>(page.columns[0])[n]);
  }
  for (auto& column : page.columns)
    std::visit([&](auto& v) { v.resize(std::min(v.size(), page.ids.size())); }, column);
  return {};
}

void remove_export_files(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
}

std::expected<std::vector<std::string>, std::string> partition_dates(sqlite::Connection& conn,
                                                                     std::string_view table,
                                                                     const std::string& filter) {
  auto stmt = conn.prepare(fmt::format(
      "SELECT DISTINCT date(timestamp) FROM {} WHERE {} AND date(timestamp) IS NOT NULL ORDER BY "
      "date(timestamp)",
      table, filter));
  if (!stmt)
    return std::unexpected(
        fmt::format("prepare partition dates for {}: {}", table, stmt.error().message));
  std::vector<std::string> dates;
  while (true) {
    auto row = stmt->step();
    if (!row)
      return std::unexpected(
          dates.empty()
              ? fmt::format("query partition dates for {}: {}", table, row.error().message)
              : fmt::format("collect partition dates for {}: {}", table, row.error().message));
    if (!*row) break;
    dates.push_back(stmt->column_text(0));
  }
  return dates;
}

struct ExportState {
  ParquetExportSummary summary;
  std::vector<ExportedTable> exported;
  // Folders this export made (the export folder, its missing parents, date folders): each one's
  // entry lives in its parent, which must be flushed too.
  std::set<std::filesystem::path> created_dirs;
};

// Adds `dir` and its ancestors that do not exist yet to `out`.
void note_missing_dirs(const std::filesystem::path& dir, std::set<std::filesystem::path>& out) {
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    out.insert(p);
    if (p == p.parent_path()) break;
  }
}

std::expected<void, std::string> export_tables(sqlite::Connection& conn, const std::string& filter,
                                               const std::filesystem::path& output_dir,
                                               bool pseudonymise, const std::string& key,
                                               parquet::WriterLimits limits, ExportState& state) {
  for (const auto& t : tables()) {
    auto dates = partition_dates(conn, t.name, filter);
    if (!dates) return std::unexpected(dates.error());
    ExportedTable exported{t.name, {}};
    std::uint64_t table_count = 0;
    std::optional<sqlite::Statement> select;
    Page page;
    for (const auto& date : *dates) {
      // Dates come from SQLite's date(); anything else would be a path component we did not make.
      if (date.find('/') != std::string::npos || date.empty() || date.front() == '.')
        return std::unexpected(
            fmt::format("collect partition dates for {}: unexpected date '{}'", t.name, date));
      auto dir = output_dir / date;
      auto path = dir / fmt::format("{}_{}.parquet", t.name, base::Uuid::new_v4().simple());
      note_missing_dirs(dir, state.created_dirs);
      if (auto made = base::files::create_dir_all(dir, 0700); !made)
        return std::unexpected(
            fmt::format("create export dir {}: {}", dir.string(), made.error().to_string()));
      auto writer = parquet::FileWriter::create(path, t.schema, limits);
      if (!writer)
        return std::unexpected(
            fmt::format("create parquet file {}: {}", path.string(), writer.error().message));
      state.summary.export_paths.push_back(path);
      if (!select) {
        auto stmt = prepare_page(conn, t, filter);
        if (!stmt) return std::unexpected(stmt.error());
        select.emplace(std::move(*stmt));
      }
      std::int64_t cursor = 0;
      std::uint64_t day_count = 0;
      while (true) {
        if (auto r = read_page(conn, *select, t, date, cursor, page); !r)
          return std::unexpected(r.error());
        if (page.ids.empty()) break;
        cursor = page.ids.back();
        exported.ids.insert(exported.ids.end(), page.ids.begin(), page.ids.end());
        if (pseudonymise) {
          for (std::size_t c = 0; c < t.schema.size(); ++c) {
            if (!t.pseudonymised[c]) continue;
            for (auto& v : std::get<parquet::StringColumn>(page.columns[c]))
              if (v) v = pseudonymize(*v, key);
          }
        }
        if (auto w = writer->write_batch(page.columns); !w)
          return std::unexpected(fmt::format("write {} batch: {}", t.what, w.error().message));
        day_count += page.ids.size();
      }
      if (day_count > 0) {
        if (auto c = writer->close(); !c)
          return std::unexpected(fmt::format("close {} writer: {}", t.what, c.error().message));
        table_count += day_count;
      } else {
        writer = std::unexpected(parquet::ParquetError{});  // abandon
        std::error_code ec;
        std::filesystem::remove(path, ec);
        state.summary.export_paths.pop_back();
      }
    }
    if (t.name == "inference_events") state.summary.inference_events = table_count;
    if (t.name == "tool_events") state.summary.tool_events = table_count;
    if (t.name == "system_snapshots") state.summary.system_snapshots = table_count;
    // Ascending, as the delete walks them alongside the tables.
    std::sort(exported.ids.begin(), exported.ids.end());
    if (!exported.ids.empty()) state.exported.push_back(std::move(exported));
  }
  return {};
}

std::string placeholders(std::size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

struct ChunkFailure {
  enum class Stage { Prepare, Run, Row } stage = Stage::Run;
  sqlite::SqliteError error;  // none for Row
};

// Runs `head` followed by "(?,?,...)" once for every chunk of at most kIdChunk ids, binding
// `table` first when given. Every full chunk reuses one prepared statement: preparing a
// statement of 500 parameters costs more than running it. `row` sees each result row and
// returns false to stop.
template <class Row>
std::expected<void, ChunkFailure> run_id_chunks(sqlite::Connection& conn, std::string_view head,
                                                std::optional<std::string_view> table,
                                                std::span<const std::int64_t> ids, Row&& row) {
  std::optional<sqlite::Statement> full;
  for (std::size_t i = 0; i < ids.size(); i += kIdChunk) {
    std::size_t n = std::min(kIdChunk, ids.size() - i);
    std::optional<sqlite::Statement> tail;
    auto& slot = n == kIdChunk ? full : tail;
    sqlite::SqliteResult<void> b;
    if (slot) {
      b = slot->reset();
    } else {
      auto stmt = conn.prepare(fmt::format("{}({})", head, placeholders(n)));
      if (!stmt) return std::unexpected(ChunkFailure{ChunkFailure::Stage::Prepare, stmt.error()});
      slot.emplace(std::move(*stmt));
    }
    int pos = 1;
    if (b && table) b = slot->bind(pos++, *table);
    for (std::size_t k = 0; b && k < n; ++k) b = slot->bind(pos++, ids[i + k]);
    if (!b) return std::unexpected(ChunkFailure{ChunkFailure::Stage::Run, b.error()});
    while (true) {
      auto step = slot->step();
      if (!step) return std::unexpected(ChunkFailure{ChunkFailure::Stage::Run, step.error()});
      if (!*step) break;
      if (!row(*slot)) return std::unexpected(ChunkFailure{ChunkFailure::Stage::Row, {}});
    }
  }
  return {};
}

constexpr auto kNoRows = [](sqlite::Statement&) { return true; };

sqlite::SqliteResult<std::int64_t> count_rows(sqlite::Connection& conn, std::string_view table) {
  auto count = conn.prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
  if (!count) return std::unexpected(count.error());
  auto row = count->step();
  if (!row) return std::unexpected(row.error());
  return *row ? count->column_int64(0) : 0;
}

// Steps `stmt` to its end, holding the connection's mutex, and hands every row to `row`.
template <class Row>
sqlite::SqliteResult<void> each_row(const sqlite::Connection& conn, sqlite::Statement& stmt,
                                    Row&& row) {
  auto held = conn.hold();
  while (true) {
    auto step = stmt.step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return {};
    row(stmt);
  }
}

sqlite::SqliteResult<void> delete_by_ids(sqlite::Connection& conn, std::string_view table,
                                         std::span<const std::int64_t> ids) {
  auto r = run_id_chunks(conn, fmt::format("DELETE FROM {} WHERE id IN ", table), std::nullopt, ids,
                         kNoRows);
  if (!r) return std::unexpected(r.error().error);
  return {};
}

// Deleting a row costs a b-tree delete in its table and in every index of it. When at least
// half of a large table goes, the table's indexes are dropped and built again over the rows
// kept, and a table without triggers is not deleted from row by row: the rows kept are copied
// aside, the table is emptied at once (SQLite frees its pages without visiting the rows), and
// they are copied back. When only a few rows are kept, the indexes stay: emptying the table
// empties them in the same go, and the few rows put back cost less to index again than
// dropping and creating every index. All of it happens inside the delete transaction, so a
// failure or a crash leaves the table and its indexes as they were.
class BulkDelete {
 public:
  static constexpr std::int64_t kMinRows = 10000;
  // Kept rows up to this part of the table are indexed again one by one.
  static constexpr std::int64_t kFewKeptPart = 8;

  // Deletes the rows of `table` whose ids are listed, ascending and each once.
  static sqlite::SqliteResult<void> remove(sqlite::Connection& conn, std::string_view table,
                                           std::span<const std::int64_t> ids) {
    if (static_cast<std::int64_t>(ids.size()) < kMinRows) return delete_by_ids(conn, table, ids);
    auto rows = count_rows(conn, table);
    if (!rows) return std::unexpected(rows.error());
    auto deleting = static_cast<std::int64_t>(ids.size());
    if (*rows - deleting > deleting) return delete_by_ids(conn, table, ids);
    auto triggers = has_triggers(conn, table);
    if (!triggers) return std::unexpected(triggers.error());
    if (!*triggers && (*rows - deleting) * kFewKeptPart <= *rows)
      return empty_keeping(conn, table, ids, *rows);
    BulkDelete bulk;
    if (auto r = bulk.drop_indexes(conn, table); !r) return r;
    auto r = *triggers ? delete_by_ids(conn, table, ids) : empty_keeping(conn, table, ids, *rows);
    if (!r) return r;
    return bulk.rebuild_indexes(conn);
  }

 private:
  static sqlite::SqliteResult<bool> has_triggers(sqlite::Connection& conn, std::string_view table) {
    auto stmt = conn.prepare(
        "SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 UNION ALL SELECT 1 "
        "FROM sqlite_temp_schema WHERE type = 'trigger' AND tbl_name = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, table); !b) return std::unexpected(b.error());
    return stmt->step();
  }

  sqlite::SqliteResult<void> drop_indexes(sqlite::Connection& conn, std::string_view table) {
    std::vector<std::string> names;
    // A schema statement fails while another statement is reading, so the list is read whole
    // (and its statement finished) before any index is dropped.
    {
      // Indexes SQLite made itself (for UNIQUE constraints) have no SQL and cannot be dropped.
      auto list = conn.prepare(
          "SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND tbl_name = ?1 AND sql "
          "IS NOT NULL ORDER BY name");
      if (!list) return std::unexpected(list.error());
      if (auto b = list->bind(1, table); !b) return std::unexpected(b.error());
      auto r = each_row(conn, *list, [&](sqlite::Statement& row) {
        names.push_back(row.column_text(0));
        definitions_.push_back(row.column_text(1));
      });
      if (!r) return r;
    }
    for (const auto& name : names)
      if (auto r = conn.execute("DROP INDEX " + sqlite::quote_identifier(name)); !r) return r;
    return {};
  }

  sqlite::SqliteResult<void> rebuild_indexes(sqlite::Connection& conn) {
    for (const auto& sql : definitions_)
      if (auto r = conn.execute(sql); !r) return r;
    definitions_.clear();
    return {};
  }

  // Sets aside the rows of `table` that are not listed (ids ascending, each once), empties the
  // table and puts them back. No row can be kept between two listed ids that follow each other,
  // so only the gaps between runs of listed ids are copied, each a range of the rowid; when the
  // gaps are many next to the table's `rows`, one walk of the table finds the rows kept for
  // less than a seek per gap.
  static sqlite::SqliteResult<void> empty_keeping(sqlite::Connection& conn, std::string_view table,
                                                  std::span<const std::int64_t> ids,
                                                  std::int64_t rows) {
    constexpr std::int64_t kRowsPerSeek = 32;
    constexpr auto kLowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto kHighest = std::numeric_limits<std::int64_t>::max();
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;  // inclusive bounds
    if (ids.front() > kLowest) gaps.emplace_back(kLowest, ids.front() - 1);
    for (std::size_t i = 1; i < ids.size(); ++i)
      if (ids[i] > ids[i - 1] + 1) gaps.emplace_back(ids[i - 1] + 1, ids[i] - 1);
    if (ids.back() < kHighest) gaps.emplace_back(ids.back() + 1, kHighest);

    constexpr std::string_view kAside = "temp._export_kept";
    if (auto r = conn.execute(fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} AS SELECT "
                                          "* FROM {1} WHERE 0",
                                          kAside, table));
        !r)
      return r;
    if (static_cast<std::int64_t>(gaps.size()) * kRowsPerSeek <= rows) {
      auto copy = conn.prepare(fmt::format(
          "INSERT INTO {} SELECT * FROM {} WHERE id BETWEEN ?1 AND ?2 ORDER BY id", kAside, table));
      if (!copy) return std::unexpected(copy.error());
      for (auto [low, high] : gaps) {
        auto r = copy->reset();
        if (r) r = copy->bind_all(low, high);
        if (r) r = copy->run();
        if (!r) return r;
      }
    } else {
      std::vector<std::int64_t> kept;
      {
        auto scan = conn.prepare(fmt::format("SELECT id FROM {} ORDER BY id", table));
        if (!scan) return std::unexpected(scan.error());
        std::size_t next = 0;
        auto r = each_row(conn, *scan, [&](sqlite::Statement& row) {
          auto id = row.column_int64(0);
          while (next < ids.size() && ids[next] < id) ++next;
          if (next == ids.size() || ids[next] != id) kept.push_back(id);
        });
        if (!r) return r;
      }
      if (!kept.empty()) {
        auto r = run_id_chunks(
            conn, fmt::format("INSERT INTO {} SELECT * FROM {} WHERE id IN ", kAside, table),
            std::nullopt, kept, kNoRows);
        if (!r) return std::unexpected(r.error().error);
      }
    }
    // Without a WHERE clause (and without triggers) SQLite empties the table in one go.
    if (auto r = conn.execute(fmt::format("DELETE FROM {}", table)); !r) return r;
    if (auto r =
            conn.execute(fmt::format("INSERT INTO {} SELECT * FROM {} ORDER BY id", table, kAside));
        !r)
      return r;
    return conn.execute(fmt::format("DROP TABLE {}", kAside));
  }

  std::vector<std::string> definitions_;
};

// The chain entries of each exported table. A large export walks the table's entries in event
// order through the (table, event) index alongside its ids; a small one looks its ids up in
// that index.
std::expected<std::vector<std::vector<std::int64_t>>, std::string> chain_entries(
    sqlite::Connection& conn, const std::vector<ExportedTable>& exported) {
  std::vector<std::vector<std::int64_t>> chain_ids(exported.size());
  std::size_t exporting = 0;
  for (const auto& t : exported) exporting += t.ids.size();
  bool walk = false;
  if (static_cast<std::int64_t>(exporting) >= BulkDelete::kMinRows) {
    auto entries = count_rows(conn, "integrity_chain");
    if (!entries)
      return std::unexpected(fmt::format("query chain ids for {}: {}", exported.front().table,
                                         entries.error().message));
    walk = static_cast<std::int64_t>(exporting) * 4 >= *entries;
  }
  for (std::size_t t = 0; t < exported.size(); ++t) {
    const auto& ids = exported[t].ids;
    auto& into = chain_ids[t];
    bool not_integer = false;
    auto take = [&](sqlite::Statement& stmt, int col) {
      if (sqlite3_column_type(stmt.handle(), col) != SQLITE_INTEGER) {
        not_integer = true;
        return false;
      }
      into.push_back(stmt.column_int64(col));
      return true;
    };
    if (walk) {
      auto stmt = conn.prepare(
          "SELECT event_id, id FROM integrity_chain WHERE table_name = ?1 ORDER BY event_id");
      if (!stmt) return std::unexpected("prepare chain id query: " + stmt.error().message);
      auto r = stmt->bind(1, exported[t].table);
      std::size_t next = 0;
      if (r)
        r = each_row(conn, *stmt, [&](sqlite::Statement& row) {
          auto event = row.column_int64(0);
          while (next < ids.size() && ids[next] < event) ++next;
          if (next < ids.size() && ids[next] == event) take(row, 1);
        });
      if (not_integer) return std::unexpected("read chain id: not an integer");
      if (!r)
        return std::unexpected(
            fmt::format("query chain ids for {}: {}", exported[t].table, r.error().message));
      continue;
    }
    auto r = run_id_chunks(
        conn, "SELECT id FROM integrity_chain WHERE table_name = ?1 AND event_id IN ",
        exported[t].table, ids, [&](sqlite::Statement& stmt) { return take(stmt, 0); });
    if (!r) {
      switch (r.error().stage) {
        case ChunkFailure::Stage::Prepare:
          return std::unexpected("prepare chain id query: " + r.error().error.message);
        case ChunkFailure::Stage::Row:
          return std::unexpected("read chain id: not an integer");
        case ChunkFailure::Stage::Run:
          break;
      }
      return std::unexpected(
          fmt::format("query chain ids for {}: {}", exported[t].table, r.error().error.message));
    }
  }
  return chain_ids;
}

std::expected<void, std::string> sync_export_folders(
    const std::filesystem::path& output_dir, const std::vector<std::filesystem::path>& paths,
    const std::set<std::filesystem::path>& created_dirs) {
  std::set<std::filesystem::path> folders;
  for (const auto& p : paths) folders.insert(p.parent_path());
  folders.insert(output_dir);
  for (const auto& d : created_dirs) folders.insert(d.parent_path());
  for (const auto& dir : folders) {
    if (auto r = base::files::sync_directory(dir); !r)
      return std::unexpected(
          fmt::format("flush export folder {}: {}", dir.string(), r.error().to_string()));
  }
  return {};
}

std::expected<void, std::string> delete_exported(sqlite::Connection& conn,
                                                 const std::vector<ExportedTable>& exported) {
  auto chain_ids = chain_entries(conn, exported);
  if (!chain_ids) return std::unexpected(chain_ids.error());
  // The entries were found in this transaction, so deleting them by their own ids removes
  // exactly the rows the (table, event) match found, and needs no index when the chain's
  // index is dropped for a bulk delete.
  std::vector<std::int64_t> chain;
  for (const auto& ids : *chain_ids) chain.insert(chain.end(), ids.begin(), ids.end());
  std::sort(chain.begin(), chain.end());
  if (!chain.empty()) {
    if (auto r = BulkDelete::remove(conn, "integrity_chain", chain); !r)
      return std::unexpected(fmt::format("delete chain entries for {}: {}", exported.front().table,
                                         r.error().message));
  }
  for (const auto& t : exported) {
    if (auto r = BulkDelete::remove(conn, t.table, t.ids); !r)
      return std::unexpected(fmt::format("delete from {}: {}", t.table, r.error().message));
  }
  if (!chain.empty()) {
    if (auto r = relink_chain(conn, chain); !r)
      return std::unexpected("relink integrity chain after export: " + r.error().message);
  }
  return {};
}

constexpr std::int64_t kExportCacheKib = 64 * 1024;

class CacheSize {
 public:
  CacheSize(sqlite::Connection& conn, std::int64_t kib) : conn_(conn) {
    auto get = conn.prepare("PRAGMA cache_size");
    if (!get || !get->step().value_or(false)) return;
    previous_ = get->column_int64(0);
    // A negative size counts KiB; a larger one already set is kept.
    restore_ = previous_ >= 0 || -previous_ < kib;
    if (restore_) (void)conn.execute(fmt::format("PRAGMA cache_size = -{}", kib));
  }
  ~CacheSize() {
    if (restore_) (void)conn_.execute(fmt::format("PRAGMA cache_size = {}", previous_));
  }
  CacheSize(const CacheSize&) = delete;
  CacheSize& operator=(const CacheSize&) = delete;

 private:
  sqlite::Connection& conn_;
  std::int64_t previous_ = 0;
  bool restore_ = false;
};

std::optional<std::string> read_key(sqlite::Connection& conn, std::string* error) {
  auto stmt = conn.prepare(fmt::format("SELECT key_hex FROM {} WHERE key_name = ?1", kKeyTable));
  if (!stmt) {
    if (error) *error = stmt.error().message;
    return std::nullopt;
  }
  auto b = stmt->bind(1, kKeyName);
  auto row = b ? stmt->step() : std::unexpected(b.error());
  if (!row) {
    if (error) *error = row.error().message;
    return std::nullopt;
  }
  if (!*row) {
    if (error) *error = "Query returned no rows";
    return std::nullopt;
  }
  return stmt->column_text(0);
}

}  // namespace

std::string pseudonymize(std::string_view value, std::string_view key) {
  return base::crypto::to_hex(base::crypto::hmac_sha256(key, value));
}

sqlite::SqliteResult<void> ensure_export_schema(sqlite::Connection& conn) {
  return conn.execute(
      "CREATE TABLE IF NOT EXISTS parquet_export_keys (key_name TEXT PRIMARY KEY, key_hex TEXT "
      "NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
      "CREATE INDEX IF NOT EXISTS idx_inf_date_id ON inference_events(date(timestamp), id);"
      "CREATE INDEX IF NOT EXISTS idx_tool_date_id ON tool_events(date(timestamp), id);"
      "CREATE INDEX IF NOT EXISTS idx_snap_date_id ON system_snapshots(date(timestamp), id);");
}

std::expected<std::string, std::string> load_or_create_hmac_key(sqlite::Connection& conn) {
  if (auto hex = read_key(conn, nullptr)) {
    auto bytes = base::encoding::hex_decode(*hex);
    if (!bytes) return std::unexpected("decode hmac key: " + bytes.error().to_string());
    return *bytes;
  }
  // The key mixes the clock, the pid and 16 CSPRNG bytes; the random part alone carries the
  // secrecy.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  base::crypto::Sha256 h;
  h.update(fmt::format("{}.{:09}", secs.count(), nanos.count()));
  auto pid = static_cast<std::uint32_t>(::getpid());
  h.update(std::string_view(reinterpret_cast<const char*>(&pid), sizeof pid));
  auto uuid = base::Uuid::new_v4().bytes();
  h.update(std::string_view(reinterpret_cast<const char*>(uuid.data()), uuid.size()));
  auto hex = base::crypto::to_hex(h.finish());
  auto ins = conn.prepare(
      fmt::format("INSERT OR IGNORE INTO {} (key_name, key_hex) VALUES (?1, ?2)", kKeyTable));
  sqlite::SqliteResult<void> r = ins ? ins->bind_all(kKeyName, hex) : std::unexpected(ins.error());
  if (r) r = ins->run();
  if (!r) return std::unexpected("persist hmac key: " + r.error().message);
  std::string err;
  auto stored = read_key(conn, &err);
  if (!stored) return std::unexpected("re-read hmac key after insert: " + err);
  auto bytes = base::encoding::hex_decode(*stored);
  if (!bytes) return std::unexpected("decode persisted hmac key: " + bytes.error().to_string());
  return *bytes;
}

std::expected<ParquetExportSummary, std::string> materialize_to_parquet(
    sqlite::Connection& conn, const ParquetExportOptions& options) {
  if (auto r = ensure_export_schema(conn); !r)
    return std::unexpected("migrate export keys table: " + r.error().message);
  auto days = get_effective_retention_days(conn);
  if (!days) return std::unexpected("retention lookup: " + days.error().message);
  auto mode = get_effective_pii_mode(conn);
  if (!mode) return std::unexpected("pii_mode lookup: " + mode.error().message);
  std::string key;
  bool pseudonymise = *mode == "pseudonymize";
  if (pseudonymise) {
    auto k = load_or_create_hmac_key(conn);
    if (!k) return std::unexpected(k.error());
    key = std::move(*k);
  }
  std::string filter = options.force_export_all
                           ? "1=1"
                           : fmt::format("timestamp < datetime('now', '-{} days')",
                                         std::max<std::uint32_t>(*days / 2, 1));

  // Deleting a large export walks many more pages than the connection's default cache holds;
  // a larger cache for the run saves reading them again. The caller's size comes back after.
  CacheSize cache(conn, kExportCacheKib);
  ExportState state;
  auto limits = options.writer_limits;
  limits.row_group_rows = kPageRows;
  if (auto r = export_tables(conn, filter, options.output_dir, pseudonymise, key, limits, state);
      !r) {
    remove_export_files(state.summary.export_paths);
    return std::unexpected(r.error());
  }
  if (state.exported.empty()) return state.summary;
  // Each file was flushed as it closed; its name (and each new folder's) is flushed here, so
  // no crash after the rows are deleted can leave them in neither place.
  if (auto r =
          sync_export_folders(options.output_dir, state.summary.export_paths, state.created_dirs);
      !r) {
    remove_export_files(state.summary.export_paths);
    return std::unexpected(r.error());
  }

  // It reads before it writes: taken at once, the write lock is waited for (busy timeout)
  // instead of the first write failing after the ledger writer committed in between.
  auto tx = conn.begin(sqlite::TransactionKind::Immediate);
  if (!tx) {
    remove_export_files(state.summary.export_paths);
    return std::unexpected("begin delete transaction: " + tx.error().message);
  }
  auto done = delete_exported(conn, state.exported);
  if (done) {
    if (auto c = tx->commit(); !c)
      done = std::unexpected("commit delete transaction: " + c.error().message);
  }
  if (!done) {
    (void)tx->rollback();
    remove_export_files(state.summary.export_paths);
    return std::unexpected(done.error());
  }
  return state.summary;
}

}  // namespace taluvo::observability::parquet_export
