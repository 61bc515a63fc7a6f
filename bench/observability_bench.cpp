// Observability figures, each against a peer measured in the same run:
//  1. ledger appends through the writer with the hash chain on, against raw SQLite inserts of
//     the same rows in WAL mode;
//  2. Parquet export of 1 M rows, against DuckDB's COPY ... (FORMAT parquet) when the npm
//     package @duckdb/node-api is installed in tests/interop;
//  3. OTLP ingest: spans per second from the published exporter into the receiver.

#include <benchmark/benchmark.h>
#include <unistd.h>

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

namespace obs = taluvo::observability;
using Clock = std::chrono::steady_clock;

namespace {

std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "obs-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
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

double raw_sqlite_seconds(const std::filesystem::path& dir, int n) {
  auto conn = obs::open_observability_db(dir / "raw.db").value();
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto e = event(i);
    auto stmt = conn.prepare(
        "INSERT INTO inference_events (timestamp, session_id, silo_name, event_type, "
        "model_version, "
        "prompt_hash, prompt_text, response_text, input_tokens, output_tokens, ttft_ms, total_ms, "
        "actor_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    (void)stmt->bind_all(e.timestamp, e.session_id, e.silo_name, "inference", e.model_version,
                         e.prompt_hash, e.prompt_text, e.response_text, e.input_tokens,
                         e.output_tokens, e.ttft_ms, e.total_ms, e.actor_id);
    (void)stmt->run();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void parquet_figure(const std::filesystem::path& dir, const std::string& interop) {
  constexpr int kRows = 1000000;
  auto db = dir / "export.db";
  auto conn = obs::open_observability_db(db).value();
  (void)conn.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
      "INSERT INTO tool_events (timestamp, session_id, silo_name, tool_name, args_json, exit_code, "
      "execution_ms) SELECT '2026-01-01 00:00:00.000', 's' || (i % 100), 'bench', 'tool', "
      "'{\"i\":' || i || '}', i % 2, i FROM n");
  bool duckdb = std::filesystem::exists(interop + "/node_modules/@duckdb/node-api");
  double duck_s = 0;
  if (duckdb) {
    // Same rows, written by DuckDB from the same SQLite file before our export removes them.
    std::string script = dir / "duck.mjs";
    std::ofstream(script)
        << "import path from 'node:path'; import { pathToFileURL } from 'node:url';\n"
           "const [root, db, out] = process.argv.slice(2);\n"
           "const d = await import(pathToFileURL(path.join(root, "
           "'node_modules/@duckdb/node-api/lib/index.js')).href);\n"
           "const inst = await d.DuckDBInstance.create(':memory:'); const c = await "
           "inst.connect();\n"
           "await c.run(`INSTALL sqlite; LOAD sqlite; CREATE TABLE t AS SELECT * FROM "
           "sqlite_scan('${db}', 'tool_events')`);\n"
           "const t0 = process.hrtime.bigint();\n"
           "await c.run(`COPY t TO '${out}' (FORMAT parquet, COMPRESSION uncompressed, "
           "ROW_GROUP_SIZE 5000)`);\n"
           "console.log(Number(process.hrtime.bigint() - t0) / 1e9);\n";
    auto out = run_command("node " + script + " " + interop + " " + db.string() + " " +
                           (dir / "duck.parquet").string());
    duck_s = std::atof(out.c_str());
  }
  auto start = Clock::now();
  auto r = obs::parquet_export::materialize_to_parquet(conn, {dir / "telemetry", true});
  double ours = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r) {
    std::cout << "parquet export failed: " << r.error() << "\n";
    return;
  }
  std::cout << "parquet export, " << r->tool_events << " rows: " << ours << " s";
  if (duckdb && duck_s > 0)
    std::cout << "; DuckDB COPY " << duck_s << " s; ratio ours/DuckDB = " << ours / duck_s << "\n";
  else
    std::cout << "; DuckDB peer not installed (npm @duckdb/node-api in tests/interop)\n";
  (void)kRows;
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
      std::string(TALUVO_SOURCE_DIR) + "/libs/observability/tests/interop/otlp_export.cjs";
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

int main() {
  auto dir = temp_dir();
  std::string interop = std::string(TALUVO_SOURCE_DIR) + "/tests/interop";
  constexpr int kEvents = 20000;
  double chained = ledger_chain_seconds(dir, kEvents);
  double raw = raw_sqlite_seconds(dir, kEvents);
  std::cout << "ledger appends, " << kEvents << " events: hash-chained writer " << kEvents / chained
            << "/s, raw SQLite WAL inserts " << kEvents / raw
            << "/s; ratio chained/raw time = " << chained / raw << "\n";
  parquet_figure(dir, interop);
  otlp_figure(dir, interop);
  std::filesystem::remove_all(dir);
  return 0;
}
