// Observability figures, each against a peer measured in the same run:
//  1. ledger appends through the writer with the hash chain on, against raw SQLite doing the
//     same chain work (statements prepared once, WAL, synchronous=NORMAL), medians of 3 rounds;
//  2. Parquet export of 1 M rows, its read-and-write phase alone and whole (which deletes the
//     rows exported, without and with a chain entry per row), against DuckDB reading the same
//     rows from its memory and writing them with COPY (npm @duckdb/node-api in tests/interop),
//     medians of 3 rounds, beside the SQLite decoding floor: the time to step through the same
//     rows and read every column, which any export from the ledger spends before writing, and
//     the secure delete floor: SQLite emptying the same table in one statement;
//  3. OTLP ingest: spans per second from the published exporter into the receiver.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "taluvo/observability/otlp_receiver.hpp"
#include "taluvo/observability/parquet_export.hpp"
#include "taluvo/observability/writer.hpp"
#include "taluvo/testing/build_paths.hpp"
#include "taluvo/testing/command.hpp"

namespace obs = taluvo::observability;
using Clock = std::chrono::steady_clock;

namespace {

using taluvo::testing::run_command;

std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "obs-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

obs::InferenceEvent event(int i) {
  obs::InferenceEvent e;
  e.timestamp = "2026-01-01 00:00:00.000";
  e.silo_name = "bench";
  e.model_version = "model-x";
  e.prompt_text = "prompt " + std::to_string(i);
  e.input_tokens = i;
  e.output_tokens = i * 2;
  return e;
}

double ledger_chain_seconds(const std::filesystem::path& dir, int n) {
  auto db = dir / "chain.db";
  auto conn = obs::open_observability_db(db).value();
  (void)obs::update_compliance_framework(conn, "SOC_2", true);
  auto [tx, handle] = obs::spawn_writer_thread(obs::open_observability_db(db).value(),
                                               std::make_shared<std::atomic<bool>>(false), true);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    while (!tx.try_send(event(i))) std::this_thread::yield();
  tx = obs::EventSender();
  handle.join_for(std::chrono::minutes(10));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same work as the chained writer, done by hand the way a careful user of SQLite would:
// statements prepared once, one transaction per event holding the event row and its chain
// row, the previous link read back from the table and the same row hash.
double raw_sqlite_seconds(const std::filesystem::path& dir, int n) {
  auto conn = obs::open_observability_db(dir / "raw.db").value();
  auto insert = conn.prepare(
                        "INSERT INTO inference_events (timestamp, session_id, silo_name, "
                        "event_type, model_version, prompt_hash, prompt_text, response_text, "
                        "input_tokens, output_tokens, ttft_ms, total_ms, actor_id) VALUES (?1, "
                        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)")
                    .value();
  auto last = conn.prepare("SELECT row_hash FROM integrity_chain ORDER BY id DESC LIMIT 1").value();
  auto link = conn.prepare(
                      "INSERT INTO integrity_chain (event_id, table_name, row_hash, prev_hash, "
                      "signature) VALUES (?1, ?2, ?3, ?4, NULL)")
                  .value();
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    obs::ObservabilityEvent ev = event(i);
    const auto& e = std::get<obs::InferenceEvent>(ev);
    auto tx = conn.begin().value();
    (void)insert.reset();
    (void)insert.bind_all(e.timestamp, e.session_id, e.silo_name, "inference", e.model_version,
                          e.prompt_hash, e.prompt_text, e.response_text, e.input_tokens,
                          e.output_tokens, e.ttft_ms, e.total_ms, e.actor_id);
    (void)insert.run();
    auto id = conn.last_insert_rowid();
    auto hash = obs::row_hash(ev, "inference_events", id);
    std::optional<std::string> prev;
    (void)last.reset();
    if (last.step().value_or(false)) prev = last.column_text(0);
    (void)last.reset();
    (void)link.reset();
    (void)link.bind_all(id, "inference_events", hash, prev);
    (void)link.run();
    (void)tx.commit();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 1 M tool rows on one day in a database made the way stored ones are after their first export
// (which adds the paging indexes); with `chained`, each row also has its hash-chain entry, as
// under a hash-chain policy.
std::filesystem::path export_db(const std::filesystem::path& dir, int rows, bool chained) {
  auto db = dir / (chained ? "export-chained.db" : "export.db");
  std::filesystem::remove(db);
  auto conn = obs::open_observability_db(db).value();
  (void)conn.execute(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO tool_events (timestamp, session_id, silo_name, tool_name, args_json, exit_code, "
      "execution_ms) SELECT '2026-01-01 00:00:00.000', 's' || (i % 100), 'bench', 'tool', "
      "'{{\"i\":' || i || '}}', i % 2, i FROM n",
      rows));
  if (chained)
    (void)conn.execute(
        "INSERT INTO integrity_chain (event_id, table_name, row_hash, prev_hash) SELECT id, "
        "'tool_events', lower(hex(randomblob(32))), NULL FROM tool_events ORDER BY id");
  (void)obs::parquet_export::ensure_export_schema(conn);
  return db;
}

// DuckDB builds the same rows (same columns, types and values) in its own memory, so nothing
// has to be fetched; the timed phase reads that table and writes the Parquet file with the same
// row groups and no compression, as our export does. 0 when the peer is missing or failed.
double duckdb_seconds(const std::filesystem::path& dir, const std::string& interop, int rows) {
  if (!std::filesystem::exists(interop + "/node_modules/@duckdb/node-api")) return 0;
  std::string script = dir / "duck.mjs";
  std::ofstream(script)
      << "import path from 'node:path'; import { pathToFileURL } from 'node:url';\n"
         "const [root, out, rows] = process.argv.slice(2);\n"
         "const d = await import(pathToFileURL(path.join(root, "
         "'node_modules/@duckdb/node-api/lib/index.js')).href);\n"
         "const inst = await d.DuckDBInstance.create(':memory:'); const c = await "
         "inst.connect();\n"
         "await c.run(`CREATE TABLE t AS SELECT i::BIGINT AS id, '2026-01-01 00:00:00.000' AS "
         "timestamp, 's' || (i % 100) AS session_id, 'bench' AS silo_name, 'tool_execution' AS "
         "event_type, 'tool' AS tool_name, '{\"i\":' || i || '}' AS args_json, NULL::VARCHAR AS "
         "result_summary, (i % 2)::BIGINT AS exit_code, i::BIGINT AS execution_ms FROM "
         "range(1, ${Number(rows) + 1}) r(i)`);\n"
         "const t0 = process.hrtime.bigint();\n"
         "await c.run(`COPY t TO '${out}' (FORMAT parquet, COMPRESSION uncompressed, "
         "ROW_GROUP_SIZE 5000)`);\n"
         "console.log(Number(process.hrtime.bigint() - t0) / 1e9);\n";
  auto out = run_command("node " + script + " " + interop + " " + (dir / "duck.parquet").string() +
                         " " + std::to_string(rows));
  return std::atof(out.c_str());
}

double export_seconds(const std::filesystem::path& db, const std::filesystem::path& out) {
  auto conn = obs::open_observability_db(db).value();
  auto start = Clock::now();
  auto r = obs::parquet_export::materialize_to_parquet(conn, {out, true});
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r || r->tool_events == 0) {
    std::cout << "parquet export failed: " << (r ? "no rows" : r.error()) << "\n";
    return 0;
  }
  std::filesystem::remove_all(out);
  return s;
}

// The same export up to the delete, the phase DuckDB is timed on: on a read-only connection the
// export reads the rows and writes its files, then fails to begin the delete transaction (and
// removes its files).
double read_write_seconds(const std::filesystem::path& db, const std::filesystem::path& out) {
  auto conn = taluvo::base::sqlite::Connection::open_read_only(db).value();
  auto start = Clock::now();
  auto r = obs::parquet_export::materialize_to_parquet(conn, {out, true});
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (r || !r.error().starts_with("begin delete transaction")) {
    std::cout << "parquet read-and-write run did not stop at the delete: "
              << (r ? "it succeeded" : r.error()) << "\n";
    return 0;
  }
  std::filesystem::remove_all(out);
  return s;
}

// Steps through the rows the export reads, in its order, and reads each of their columns
// without copying them: no exporter reading the ledger through SQLite can do less.
double decoding_floor_seconds(const std::filesystem::path& db) {
  auto conn = taluvo::base::sqlite::Connection::open_read_only(db).value();
  auto select = conn.prepare(
                        "SELECT id, timestamp, session_id, silo_name, event_type, tool_name, "
                        "args_json, result_summary, exit_code, execution_ms FROM tool_events "
                        "ORDER BY id")
                    .value();
  sqlite3_stmt* st = select.handle();
  std::size_t bytes = 0;
  auto start = Clock::now();
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < 10; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_INTEGER) {
        bytes += static_cast<std::size_t>(sqlite3_column_int64(st, c) & 1);
      } else {
        (void)sqlite3_column_text(st, c);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
      }
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  benchmark::DoNotOptimize(bytes);
  return s;
}

// Empties the exported table in one statement with the connection's secure delete on, as
// SQLite is built here, and commits; the commit's checkpoint writes the zeroed pages into the
// file. SQLite frees the table and its indexes page by page without visiting a row, so no
// export that deletes its rows from the ledger spends less on the delete.
double delete_floor_seconds(const std::filesystem::path& db) {
  auto conn = obs::open_observability_db(db).value();
  auto start = Clock::now();
  auto r = conn.execute("BEGIN IMMEDIATE; DELETE FROM tool_events; COMMIT;");
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  auto secure = conn.prepare("PRAGMA secure_delete").value();
  if (!r || !secure.step().value_or(false) || secure.column_int64(0) != 1) {
    std::cout << "delete floor not measured: "
              << (r ? "secure delete is off" : r.error().to_string()) << "\n";
    return 0;
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct ParquetFigures {
  double read_write = 0;    // ours/DuckDB, the read-and-write phase alone
  double plain = 0;         // ours/DuckDB, rows without chain entries
  double chained = 0;       // ours/DuckDB, every row with its chain entry
  double floor = 0;         // the SQLite decoding floor/DuckDB
  double delete_floor = 0;  // SQLite emptying the table with secure delete on/DuckDB
};

ParquetFigures parquet_figures(const std::filesystem::path& dir, const std::string& interop,
                               int rounds) {
  constexpr int kRows = 1000000;
  std::vector<double> duck, read_write, plain, chained, floor, delete_floor;
  for (int round = 0; round < rounds; ++round) {
    // Each round exports from fresh databases; DuckDB runs between our two exports so a
    // burst of load elsewhere on the machine hits both sides alike.
    auto plain_db = export_db(dir, kRows, false);
    auto chained_db = export_db(dir, kRows, true);
    floor.push_back(decoding_floor_seconds(plain_db));
    read_write.push_back(read_write_seconds(plain_db, dir / "telemetry"));
    plain.push_back(export_seconds(plain_db, dir / "telemetry"));
    duck.push_back(duckdb_seconds(dir, interop, kRows));
    chained.push_back(export_seconds(chained_db, dir / "telemetry"));
    delete_floor.push_back(delete_floor_seconds(export_db(dir, kRows, false)));
    std::cout << "parquet export of " << kRows << " tool rows, round " << round + 1
              << ": ours read-and-write " << read_write.back() << " s, whole export "
              << plain.back() << " s, with a chain entry per row " << chained.back()
              << " s, SQLite decoding floor " << floor.back() << " s, SQLite secure delete floor "
              << delete_floor.back() << " s, DuckDB read-and-write "
              << (duck.back() > 0 ? std::to_string(duck.back()) + " s"
                                  : std::string("not run (npm @duckdb/node-api in tests/interop)"))
              << "\n";
  }
  ParquetFigures f;
  double d = median(duck);
  if (d <= 0 || median(read_write) <= 0 || median(plain) <= 0 || median(chained) <= 0) return f;
  f.read_write = median(read_write) / d;
  f.plain = median(plain) / d;
  f.chained = median(chained) / d;
  f.floor = median(floor) / d;
  f.delete_floor = median(delete_floor) / d;
  return f;
}

void otlp_figure(const std::filesystem::path& dir, const std::string& interop) {
  auto db = dir / "otlp.db";
  auto [sender, writer] = obs::spawn_writer_thread(
      obs::open_observability_db(db).value(), std::make_shared<std::atomic<bool>>(false), true);
  obs::otlp_receiver::SiloTokenRegistry registry;
  registry.register_token("bench-token", "bench");
  taluvo::base::Runtime rt(2);
  rt.start();
  taluvo::base::CancellationToken stop;
  std::promise<void> ended;
  auto task = obs::otlp_receiver::run_otlp_receiver(dir, registry, sender, stop);
  boost::asio::co_spawn(rt.context(), std::move(task),
                        [&](std::exception_ptr) { ended.set_value(); });
  sender = obs::EventSender();
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "otlp-port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string port;
  std::ifstream(dir / "otlp-port") >> port;
  std::string script =
      taluvo::testing::source_dir() + "/libs/observability/tests/interop/otlp_export.cjs";
  double total_spans = 0, total_ns = 0;
  for (int round = 0; round < 5; ++round) {
    auto out = run_command("node " + script + " " + interop + " http://127.0.0.1:" + port +
                           "/v1/traces bench-token 1000");
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || j["code"] != 0) {
      std::cout << "otlp export failed: " << out << "\n";
      break;
    }
    total_spans += j["spans"].get<double>();
    total_ns += j["ns"].get<double>();
  }
  stop.cancel();
  ended.get_future().wait_for(std::chrono::seconds(20));
  writer.join_for(std::chrono::seconds(30));
  if (total_ns > 0)
    std::cout << "OTLP ingest from the published exporter: " << total_spans / (total_ns / 1e9)
              << " spans/s (batches of 1000)\n";
}

}  // namespace

// Arguments pick figures (ledger, parquet, otlp); none runs them all.
int main(int argc, char** argv) {
  auto wanted = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (name == argv[i]) return true;
    return false;
  };
  auto dir = temp_dir();
  std::string interop = taluvo::testing::source_dir() + "/tests/interop";
  constexpr int kEvents = 20000;
  constexpr int kRounds = 3;
  // Rounds alternate the sides so a burst of load elsewhere on the machine hits both alike;
  // each round starts from empty databases.
  std::vector<double> chained, raw;
  for (int round = 0; wanted("ledger") && round < kRounds; ++round) {
    auto d = dir / ("ledger-" + std::to_string(round));
    std::filesystem::create_directories(d);
    chained.push_back(ledger_chain_seconds(d, kEvents));
    raw.push_back(raw_sqlite_seconds(d, kEvents));
    std::cout << "ledger appends, " << kEvents << " events, round " << round + 1
              << ": hash-chained writer " << kEvents / chained.back()
              << "/s, raw SQLite doing the same chain work " << kEvents / raw.back() << "/s\n";
  }
  ParquetFigures parquet;
  if (wanted("parquet")) parquet = parquet_figures(dir, interop, kRounds);
  if (wanted("otlp")) otlp_figure(dir, interop);
  std::filesystem::remove_all(dir);
  if (!chained.empty())
    std::printf("ledger append time, writer/raw SQLite (median of %d): %.2f (lower is better)\n",
                kRounds, median(chained) / median(raw));
  if (parquet.read_write > 0)
    std::printf(
        "parquet read-and-write phase time, ours/DuckDB (median of %d): %.2f (lower is better)\n",
        kRounds, parquet.read_write);
  if (parquet.floor > 0)
    std::printf(
        "parquet SQLite decoding floor, floor/DuckDB read-and-write (median of %d): %.2f (the "
        "least any export reading the ledger spends; lower is better)\n",
        kRounds, parquet.floor);
  if (parquet.delete_floor > 0)
    std::printf(
        "parquet SQLite secure delete floor, emptying the table/DuckDB read-and-write (median of "
        "%d): %.2f (the least any export deleting its rows from the ledger spends; lower is "
        "better)\n",
        kRounds, parquet.delete_floor);
  if (parquet.plain > 0)
    std::printf(
        "parquet export time, ours/DuckDB read-and-write (median of %d): %.2f (lower is "
        "better)\n",
        kRounds, parquet.plain);
  if (parquet.chained > 0)
    std::printf(
        "parquet export time with a chain entry per row, ours/DuckDB read-and-write (median of "
        "%d): %.2f (lower is better)\n",
        kRounds, parquet.chained);
  return 0;
}
