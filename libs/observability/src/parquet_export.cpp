// Export of aged ledger rows to Parquet, the export key store and pseudonymisation.

#include "taluvo/observability/parquet_export.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/encoding.hpp"
#include "taluvo/base/files.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/observability/parquet.hpp"

namespace taluvo::observability::parquet_export {

namespace {

constexpr std::size_t kPageRows = 5000;
constexpr std::size_t kIdChunk = 500;
constexpr std::string_view kKeyTable = "parquet_export_keys";
constexpr std::string_view kKeyName = "telemetry_hmac";

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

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

std::expected<void, std::string> read_value(sqlite::Statement& stmt, int col,
                                            const parquet::ColumnSpec& spec,
                                            parquet::ColumnValues& out) {
  int type = sqlite3_column_type(stmt.handle(), col);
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
    std::visit([](auto& v) { v.emplace_back(std::nullopt); }, out);
    return {};
  }
  switch (spec.type) {
    case ColumnType::Int64:
      if (type != SQLITE_INTEGER) return wrong(got);
      std::get<parquet::Int64Column>(out).emplace_back(stmt.column_int64(col));
      return {};
    case ColumnType::Double:
      if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return wrong(got);
      std::get<parquet::DoubleColumn>(out).emplace_back(stmt.column_double(col));
      return {};
    case ColumnType::String: {
      if (type != SQLITE_TEXT) return wrong(got);
      auto text = stmt.column_text(col);
      if (!valid_utf8(text))
        return std::unexpected(fmt::format("column {} ({}) holds invalid UTF-8", spec.name, col));
      std::get<parquet::StringColumn>(out).emplace_back(std::move(text));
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

std::expected<Page, std::string> read_page(sqlite::Connection& conn, const TableDef& t,
                                           const std::string& filter, const std::string& date,
                                           std::int64_t cursor) {
  auto stmt = conn.prepare(fmt::format(fmt::runtime(t.select), filter, kPageRows));
  if (!stmt)
    return std::unexpected(fmt::format("prepare {} select: {}", t.what, stmt.error().message));
  auto b = stmt->bind_all(date, cursor);
  if (!b) return std::unexpected(fmt::format("query {}: {}", t.plural, b.error().message));
  Page page;
  for (const auto& spec : t.schema) page.columns.push_back(empty_column(spec.type));
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row)
      return std::unexpected(first
                                 ? fmt::format("query {}: {}", t.plural, row.error().message)
                                 : fmt::format("collect {} rows: {}", t.what, row.error().message));
    first = false;
    if (!*row) break;
    for (std::size_t c = 0; c < t.schema.size(); ++c) {
      if (auto r = read_value(*stmt, static_cast<int>(c), t.schema[c], page.columns[c]); !r)
        return std::unexpected(fmt::format("collect {} rows: {}", t.what, r.error()));
    }
    page.ids.push_back(*std::get<parquet::Int64Column>(page.columns[0]).back());
  }
  return page;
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
};

std::expected<void, std::string> export_tables(sqlite::Connection& conn, const std::string& filter,
                                               const std::filesystem::path& output_dir,
                                               bool pseudonymise, const std::string& key,
                                               ExportState& state) {
  for (const auto& t : tables()) {
    auto dates = partition_dates(conn, t.name, filter);
    if (!dates) return std::unexpected(dates.error());
    ExportedTable exported{t.name, {}};
    std::uint64_t table_count = 0;
    for (const auto& date : *dates) {
      // Dates come from SQLite's date(); anything else would be a path component we did not make.
      if (date.find('/') != std::string::npos || date.empty() || date.front() == '.')
        return std::unexpected(
            fmt::format("collect partition dates for {}: unexpected date '{}'", t.name, date));
      auto dir = output_dir / date;
      auto path = dir / fmt::format("{}_{}.parquet", t.name, base::Uuid::new_v4().simple());
      if (auto made = base::files::create_dir_all(dir, 0700); !made)
        return std::unexpected(
            fmt::format("create export dir {}: {}", dir.string(), made.error().to_string()));
      auto writer = parquet::FileWriter::create(path, t.schema, kPageRows);
      if (!writer)
        return std::unexpected(
            fmt::format("create parquet file {}: {}", path.string(), writer.error().message));
      state.summary.export_paths.push_back(path);
      std::int64_t cursor = 0;
      std::uint64_t day_count = 0;
      while (true) {
        auto page = read_page(conn, t, filter, date, cursor);
        if (!page) return std::unexpected(page.error());
        if (page->ids.empty()) break;
        cursor = page->ids.back();
        exported.ids.insert(exported.ids.end(), page->ids.begin(), page->ids.end());
        if (pseudonymise) {
          for (std::size_t c = 0; c < t.schema.size(); ++c) {
            if (!t.pseudonymised[c]) continue;
            for (auto& v : std::get<parquet::StringColumn>(page->columns[c]))
              if (v) v = pseudonymize(*v, key);
          }
        }
        if (auto w = writer->write_batch(page->columns); !w)
          return std::unexpected(fmt::format("write {} batch: {}", t.what, w.error().message));
        day_count += page->ids.size();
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
    if (!exported.ids.empty()) state.exported.push_back(std::move(exported));
  }
  return {};
}

std::string placeholders(std::size_t n, int first) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += fmt::format("?{}", first + static_cast<int>(i));
  }
  return s;
}

std::expected<void, std::string> delete_exported(sqlite::Connection& conn,
                                                 const std::vector<ExportedTable>& exported) {
  std::vector<std::int64_t> chain_ids;
  for (const auto& t : exported) {
    for (std::size_t i = 0; i < t.ids.size(); i += kIdChunk) {
      std::size_t n = std::min(kIdChunk, t.ids.size() - i);
      auto stmt = conn.prepare(
          fmt::format("SELECT id FROM integrity_chain WHERE table_name = ?1 AND event_id IN ({})",
                      placeholders(n, 2)));
      if (!stmt) return std::unexpected("prepare chain id query: " + stmt.error().message);
      auto b = stmt->bind(1, t.table);
      for (std::size_t k = 0; b && k < n; ++k)
        b = stmt->bind(static_cast<int>(k + 2), t.ids[i + k]);
      if (!b)
        return std::unexpected(
            fmt::format("query chain ids for {}: {}", t.table, b.error().message));
      while (true) {
        auto row = stmt->step();
        if (!row)
          return std::unexpected(
              fmt::format("query chain ids for {}: {}", t.table, row.error().message));
        if (!*row) break;
        if (sqlite3_column_type(stmt->handle(), 0) != SQLITE_INTEGER)
          return std::unexpected("read chain id: not an integer");
        chain_ids.push_back(stmt->column_int64(0));
      }
    }
  }
  auto run_chunks = [&](const ExportedTable& t, bool chain) -> std::expected<void, std::string> {
    for (std::size_t i = 0; i < t.ids.size(); i += kIdChunk) {
      std::size_t n = std::min(kIdChunk, t.ids.size() - i);
      auto sql = chain
                     ? fmt::format(
                           "DELETE FROM integrity_chain WHERE table_name = ?1 AND event_id IN ({})",
                           placeholders(n, 2))
                     : fmt::format("DELETE FROM {} WHERE id IN ({})", t.table, placeholders(n, 1));
      auto fail = [&](const sqlite::SqliteError& e) {
        return std::unexpected(
            chain ? fmt::format("delete chain entries for {}: {}", t.table, e.message)
                  : fmt::format("delete from {}: {}", t.table, e.message));
      };
      auto stmt = conn.prepare(sql);
      if (!stmt) return fail(stmt.error());
      int pos = 1;
      sqlite::SqliteResult<void> b;
      if (chain) b = stmt->bind(pos++, t.table);
      for (std::size_t k = 0; b && k < n; ++k) b = stmt->bind(pos++, t.ids[i + k]);
      if (b) b = stmt->run();
      if (!b) return fail(b.error());
    }
    return {};
  };
  if (!chain_ids.empty())
    for (const auto& t : exported)
      if (auto r = run_chunks(t, true); !r) return r;
  for (const auto& t : exported)
    if (auto r = run_chunks(t, false); !r) return r;
  if (!chain_ids.empty())
    if (auto r = relink_chain(conn, chain_ids); !r)
      return std::unexpected("relink integrity chain after export: " + r.error().message);
  return {};
}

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

  ExportState state;
  if (auto r = export_tables(conn, filter, options.output_dir, pseudonymise, key, state); !r) {
    remove_export_files(state.summary.export_paths);
    return std::unexpected(r.error());
  }
  if (state.exported.empty()) return state.summary;

  auto tx = conn.begin(sqlite::TransactionKind::Deferred);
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
