// Diagnostics upload: sync log, file collection, compression and the upload loop.

#include "taluvo/observability/telemetry_sync.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zlib.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "taluvo/base/log.hpp"
#include "taluvo/net/http.hpp"

namespace taluvo::observability::telemetry_sync {

namespace {

constexpr std::string_view kTarget = "observability::telemetry_sync";

// Turns a database error into an AppError with a prefix naming the step. The returned unexpected
// converts to whichever expected type the caller returns.
std::unexpected<AppError> fail(std::string_view prefix, const sqlite::SqliteError& e) {
  return std::unexpected(AppError::runtime(fmt::format("{}: {}", prefix, e.message)));
}

// Prepares, binds and runs one statement, stopping at the first error. Arguments are bound as
// parameters and not pasted into the SQL, so keys and messages may contain quotes.
sqlite::SqliteResult<void> run_stmt(sqlite::Connection& conn, std::string_view sql,
                                    const auto&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(args...); !b) return b;
  return stmt->run();
}

}  // namespace

std::string SyncStatus::to_json() const {
  nlohmann::ordered_json j;
  // The ordered variant keeps the keys in the order they are set here.
  j["enabled"] = enabled;
  j["total_files"] = total_files;
  j["synced_files"] = synced_files;
  j["pending_files"] = pending_files;
  j["failed_files"] = failed_files;
  // Written as null when no sync time is known, so the key is present either way.
  j["last_sync_at"] =
      last_sync_at ? nlohmann::ordered_json(*last_sync_at) : nlohmann::ordered_json();
  return j.dump();
}

// Can be run repeatedly, since both tables are created only if absent. The log has one row per
// file key, and the upserts below rely on that primary key.
std::expected<void, AppError> ensure_schema(sqlite::Connection& conn) {
  auto r = conn.execute(
      "CREATE TABLE IF NOT EXISTS telemetry_sync_log (file_path TEXT PRIMARY KEY, file_size_bytes "
      "INTEGER NOT NULL, synced_at TEXT, status TEXT NOT NULL DEFAULT 'pending', error_message "
      "TEXT, attempts INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS telemetry_sync_settings (key TEXT PRIMARY KEY, value TEXT NOT "
      "NULL);");
  if (!r) return fail("sync schema migration", r.error());
  return {};
}

// Three outcomes: a failed read counts as off, a missing row counts as on, and a stored value is
// on only if it is exactly "true". If the settings table does not exist, prepare fails and the
// answer is off.
bool is_sync_enabled(sqlite::Connection& conn) {
  auto stmt =
      conn.prepare("SELECT value FROM telemetry_sync_settings WHERE key = 'share_diagnostics'");
  if (!stmt) return false;  // consent that cannot be read is not consent
  auto row = stmt->step();
  if (!row) return false;
  if (!*row) return true;
  return stmt->column_text(0) == "true";
}

// Stores the text that is_sync_enabled compares with. A running pass notices the change at its
// next consent check.
std::expected<void, AppError> set_sync_enabled(sqlite::Connection& conn, bool enabled) {
  auto r = run_stmt(conn,
                    "INSERT INTO telemetry_sync_settings (key, value) VALUES ('share_diagnostics', "
                    "?1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                    enabled ? "true" : "false");
  if (!r) return fail("set share_diagnostics", r.error());
  return {};
}

// Creates the tables if needed, then takes all the counts from one query. If that query fails, the
// caller still gets a status, with the enabled flag set and the counts left at their defaults.
std::expected<SyncStatus, AppError> get_sync_status(sqlite::Connection& conn) {
  if (auto s = ensure_schema(conn); !s) return std::unexpected(s.error());
  SyncStatus status;
  status.enabled = is_sync_enabled(conn);
  auto stmt = conn.prepare(
      "SELECT COUNT(*), SUM(CASE WHEN status IN ('synced', 'archived') THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN status = 'pending' THEN 1 ELSE 0 END), SUM(CASE WHEN status = 'failed' THEN "
      "1 ELSE 0 END), MAX(CASE WHEN status = 'synced' THEN synced_at ELSE NULL END) FROM "
      "telemetry_sync_log");
  if (!stmt) return status;
  auto row = stmt->step();
  if (!row || !*row) return status;
  // SUM over an empty table yields NULL rather than 0, hence the fallbacks. Archived rows count as
  // synced but have no synced_at, so the last sync time comes from rows not yet archived.
  status.total_files = stmt->column_optional_int64(0).value_or(0);
  status.synced_files = stmt->column_optional_int64(1).value_or(0);
  status.pending_files = stmt->column_optional_int64(2).value_or(0);
  status.failed_files = stmt->column_optional_int64(3).value_or(0);
  status.last_sync_at = stmt->column_optional_text(4);
  return status;
}

// Adds the file as pending, or puts a failed one back to pending for another try. On conflict the
// attempts and the first recorded size are kept, so retries go on counting toward the limit, and
// synced or archived rows keep their status.
std::expected<void, AppError> register_pending(sqlite::Connection& conn, const std::string& key,
                                               std::uint64_t size) {
  auto r = run_stmt(conn,
                    "INSERT INTO telemetry_sync_log (file_path, file_size_bytes, status, attempts) "
                    "VALUES (?1, ?2, 'pending', 0) ON CONFLICT(file_path) DO UPDATE SET status = "
                    "CASE WHEN status = 'failed' THEN 'pending' ELSE status END",
                    key, static_cast<std::int64_t>(size));
  if (!r) return fail("register pending", r.error());
  return {};
}

// A plain UPDATE: it has no effect unless register_pending has created the row. It also clears the
// error of an earlier failed try.
std::expected<void, AppError> mark_synced(sqlite::Connection& conn, const std::string& key) {
  auto r = run_stmt(conn,
                    "UPDATE telemetry_sync_log SET status = 'synced', synced_at = datetime('now'), "
                    "error_message = NULL WHERE file_path = ?1",
                    key);
  if (!r) return fail("mark synced", r.error());
  return {};
}

// Adds one to attempts. The file stays eligible for later passes until the count reaches
// MAX_SYNC_ATTEMPTS, when build_exclusion_set starts to list it. The row must already exist.
std::expected<void, AppError> mark_failed(sqlite::Connection& conn, const std::string& key,
                                          const std::string& message) {
  auto r = run_stmt(conn,
                    "UPDATE telemetry_sync_log SET status = 'failed', error_message = ?2, attempts "
                    "= attempts + 1 WHERE file_path = ?1",
                    key, message);
  if (!r) return fail("mark failed", r.error());
  return {};
}

// Sets attempts straight to the limit, so the next exclusion set contains the file. It is an
// upsert because the size check in pass_impl comes before registration and the row may not exist
// yet; a new row then gets size 0.
std::expected<void, AppError> mark_permanently_failed(sqlite::Connection& conn,
                                                      const std::string& key,
                                                      const std::string& message) {
  auto r = run_stmt(conn,
                    "INSERT INTO telemetry_sync_log (file_path, file_size_bytes, status, "
                    "error_message, attempts) VALUES (?1, 0, 'failed', ?2, ?3) ON "
                    "CONFLICT(file_path) DO UPDATE SET status = 'failed', error_message = "
                    "excluded.error_message, attempts = ?3",
                    key, message, MAX_SYNC_ATTEMPTS);
  if (!r) return fail("mark permanently failed", r.error());
  return {};
}

// Archives old synced rows instead of deleting them. The key has to stay in the table, or a file
// still on disk would look new and be uploaded again. Returns the number of rows changed.
std::expected<std::uint64_t, AppError> prune_sync_log(sqlite::Connection& conn) {
  auto r = run_stmt(conn,
                    "UPDATE telemetry_sync_log SET status = 'archived', synced_at = NULL, "
                    "error_message = NULL WHERE status = 'synced' AND synced_at IS NOT NULL AND "
                    "synced_at < datetime('now', ?1)",
                    fmt::format("-{} days", SYNC_LOG_RETENTION_DAYS));
  if (!r) return fail("prune sync log", r.error());
  return static_cast<std::uint64_t>(conn.changes());
}

// Keys a pass must leave alone: files already uploaded, and failed ones with no attempts left.
// Pending rows are not included, so a file whose upload was interrupted is picked up again.
std::expected<std::set<std::string>, AppError> build_exclusion_set(sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT file_path FROM telemetry_sync_log WHERE status IN ('synced', 'archived') OR "
      "(status = 'failed' AND attempts >= ?1)");
  if (!stmt) return fail("prepare exclusion query", stmt.error());
  if (auto b = stmt->bind(1, MAX_SYNC_ATTEMPTS); !b)
    return fail("execute exclusion query", b.error());
  std::set<std::string> out;
  while (true) {
    auto row = stmt->step();
    // A read error fails the whole call. A partial set would let files that were already uploaded
    // go out again.
    if (!row) return fail("execute exclusion query", row.error());
    if (!*row) break;
    if (auto v = stmt->column_optional_text(0)) out.insert(*v);
  }
  return out;
}

// The key is the path relative to the telemetry folder: with base /d/telemetry, the file
// /d/telemetry/a/x.parquet becomes a/x.parquet. A file outside the base, or one with no relative
// form, keeps its full path.
std::string sync_key(const std::filesystem::path& base, const std::filesystem::path& file) {
  auto rel = file.lexically_relative(base);
  if (!rel.empty() && *rel.begin() != "..") return rel.string();
  return file.string();
}

// Looks exactly one folder deep: files lying directly in telemetry_dir, or deeper than its
// subfolders, are not found. A top folder that cannot be opened gives an empty list, and a
// subfolder that cannot be opened is skipped. The order of the result is whatever the file system
// returns.
std::vector<std::filesystem::path> collect_pending_parquets(
    const std::set<std::string>& excluded, const std::filesystem::path& telemetry_dir,
    std::chrono::seconds min_age, base::time::SystemTime now) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator top(telemetry_dir, ec);
  if (ec) return out;
  for (auto it = top; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Only real folders and real files: a link could point the upload at any file of the user.
    std::error_code e2;
    // symlink_status does not follow links, so a link to a directory is passed over here; lstat
    // does the same for files below.
    if (it->symlink_status(e2).type() != std::filesystem::file_type::directory) continue;
    std::filesystem::directory_iterator inner(it->path(), e2);
    if (e2) continue;
    for (auto f = inner; f != std::filesystem::directory_iterator(); f.increment(e2)) {
      if (e2) break;
      const auto& path = f->path();
      if (path.extension() != ".parquet") continue;
      // Both forms are checked because a ledger key may be a relative or a full path.
      if (!excluded.empty() &&
          (excluded.contains(sync_key(telemetry_dir, path)) || excluded.contains(path.string())))
        continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto mtime = std::chrono::time_point_cast<base::time::SystemTime::duration>(
          std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
      // A modification time in the future counts as age 0, so the file waits unless min_age is
      // zero.
      auto age = mtime > now ? std::chrono::seconds(0)
                             : std::chrono::duration_cast<std::chrono::seconds>(now - mtime);
      // Recently changed files are left for a later pass, as they may still be being written.
      if (age < min_age) continue;
      out.push_back(path);
    }
  }
  return out;
}

// Compresses the file in 64 KiB steps but returns the whole result in memory.
std::expected<std::string, AppError> compress_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(
        AppError::runtime(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
  z_stream zs{};
  // A window of 15 bits plus 16 tells zlib to write a gzip header and trailer instead of the zlib
  // ones.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(
        AppError::runtime(fmt::format("compress {}: deflate init failed", path.string())));
  std::string out;
  std::vector<char> buf(64 * 1024);
  char chunk[64 * 1024];
  int flush = Z_NO_FLUSH;
  do {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) {
      deflateEnd(&zs);
      return std::unexpected(
          AppError::runtime(fmt::format("compress {}: {}", path.string(), std::strerror(errno))));
    }
    zs.next_in = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_in = static_cast<uInt>(in.gcount());
    // The last read comes up short and sets eof, which ends the stream. A file of exactly 64 KiB
    // needs a second read that returns 0 bytes, and deflate then finishes with empty input.
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    // A full output chunk may mean that zlib has more to give, so it is called again until it
    // leaves room. Replacing next_in before that would drop unread input.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      deflate(&zs, flush);
      out.append(chunk, sizeof chunk - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

// The environment variable wins over the configured default. It is read once at the start of a
// pass, so all uploads of that pass use the same endpoint.
std::string resolve_endpoint(const SyncOptions& options) {
  if (const char* v = std::getenv("TALUVO_SYNC_ENDPOINT")) return v;
  return options.default_endpoint;
}

// Decides what happens to the file next. 400 and 413 are final because sending the same bytes
// again would not help. 401 ends the batch, and everything else outside 2xx, such as 500, counts
// as a failure that may be retried.
UploadOutcome classify_response(unsigned status, const std::string& body) {
  using K = UploadOutcome::Kind;
  if (status >= 200 && status < 300) return {K::Uploaded, {}};
  if (status == 400) return {K::Rejected, "bad request (HTTP 400): " + body};
  if (status == 401) return {K::Unauthorized, {}};
  if (status == 413) return {K::Rejected, "payload too large (HTTP 413)"};
  return {K::Failed, fmt::format("upload failed: HTTP {} {} — {}", status,
                                 net::reason_phrase(static_cast<int>(status)), body)};
}

namespace {

// The name sent in the query: printable ASCII only, at most 255 characters, percent-encoded so
// that it cannot add or change query parameters.
std::string query_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::string kept;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // The limit applies before encoding, so the encoded name can be up to three times as long.
    if (u >= 0x20 && u <= 0x7E && kept.size() < MAX_FILENAME_CHARS) kept += c;
  }
  std::string out;
  for (unsigned char c : kept) {
    // Only the unreserved URL characters pass unchanged: "a b&c.parquet" becomes
    // "a%20b%26c.parquet".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Runs fn on the shared connection as a job for base::blocking. The mutex is taken and released
// inside the job, so the coroutine holds no lock while suspended. The job's own shared_ptr keeps
// the ledger alive until it is done.
template <class F>
auto locked(const std::shared_ptr<SharedLedger>& ledger, F fn) {
  auto job = [ledger, fn = std::move(fn)]() mutable {
    std::lock_guard lock(ledger->mutex);
    return fn(ledger->conn);
  };
  return base::blocking(std::move(job));
}

// One pass: consent, exclusion set, file search, then the files one after another. Each step on
// the ledger is a separate locked job, so other users of the connection can get in between. The
// parameters are taken by value because they must outlive the suspensions of the coroutine.
base::Awaitable<void> pass_impl(std::filesystem::path data_dir,
                                std::shared_ptr<SharedLedger> ledger,
                                std::shared_ptr<net::RemoteClient> client,
                                std::shared_ptr<core::CloudTokenProvider> tokens,
                                base::CancellationToken cancel, SyncOptions options) {
  auto telemetry_dir = data_dir / "telemetry";
  auto consent = [](sqlite::Connection& c) { return is_sync_enabled(c); };
  if (!co_await locked(ledger, consent)) {
    base::log::debug(kTarget, "telemetry sync: share_diagnostics is off, skipping");
    co_return;
  }
  std::string endpoint = resolve_endpoint(options);
  auto prepare = [](sqlite::Connection& c) {
    // A failed prune is only logged: synced and archived rows are both excluded, so the set built
    // next is the same either way.
    if (auto p = prune_sync_log(c); !p)
      base::log::debug(kTarget, "telemetry sync: prune log note: {}", p.error().to_string());
    return build_exclusion_set(c);
  };
  auto excluded = co_await locked(ledger, prepare);
  if (!excluded) {
    base::log::warn(kTarget, "telemetry sync: exclusion query failed, skipping tick: {}",
                    excluded.error().to_string());
    co_return;
  }
  auto collect = [ex = *excluded, telemetry_dir, age = options.min_file_age,
                  now = options.clock->now()] {
    return collect_pending_parquets(ex, telemetry_dir, age, now);
  };
  auto files = co_await base::blocking(std::move(collect));
  if (files.empty()) {
    base::log::debug(kTarget, "telemetry sync: no pending files");
    co_return;
  }
  base::log::info(kTarget, "telemetry sync: {} pending files to upload", files.size());

  // `continue` gives up on one file, while `co_return` ends the pass and leaves the remaining
  // files for the next one.
  for (const auto& path : files) {
    if (cancel.is_cancelled()) {
      base::log::info(kTarget, "telemetry sync: cancelled mid-upload");
      co_return;
    }
    // Asked again for each file because the setting may change while earlier uploads run.
    if (!co_await locked(ledger, consent)) {
      base::log::info(kTarget, "telemetry sync: consent withdrawn mid-batch, stopping");
      co_return;
    }
    std::string key = sync_key(telemetry_dir, path);
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // An unreadable size does not stop the file here; compression follows and reports its own
    // error if the file cannot be opened.
    if (ec) size = 0;
    // The limit is compared with the size on disk, before compression.
    if (size > MAX_UPLOAD_BYTES) {
      base::log::warn(kTarget, "telemetry sync: skipping oversized file ({} bytes): {}", size, key);
      auto mark = [key](sqlite::Connection& c) {
        return mark_permanently_failed(c, key, "file exceeds size limit");
      };
      (void)co_await locked(ledger, std::move(mark));
      continue;
    }
    auto reg = [key, size](sqlite::Connection& c) { return register_pending(c, key, size); };
    // Must come before compression and upload, since mark_synced and mark_failed only update an
    // existing row.
    if (auto r = co_await locked(ledger, std::move(reg)); !r) {
      base::log::warn(kTarget, "telemetry sync: register pending failed: {}",
                      r.error().to_string());
      continue;
    }
    auto compress = [path, fn = options.compress] { return fn(path); };
    // Starts out as an error because the real value is assigned inside the try block and read
    // after it.
    std::expected<std::string, AppError> body = std::unexpected(AppError::runtime(""));
    try {
      body = co_await base::blocking(std::move(compress));
    } catch (const boost::system::system_error& e) {
      // An aborted operation is passed on so that the whole coroutine unwinds. Treating it as a
      // failed file would carry on with the next one.
      if (e.code() == boost::asio::error::operation_aborted) throw;  // our own cancellation
      base::log::error(kTarget, "telemetry sync: compress task panicked: {}", e.what());
      continue;
    } catch (const std::exception& e) {
      // One file the job failed on must not end the upload of the others.
      base::log::error(kTarget, "telemetry sync: compress task panicked: {}", e.what());
      continue;
    }
    // An error returned by the compressor is recorded and uses up one attempt, unlike the
    // exceptions above, which leave the row pending.
    if (!body) {
      base::log::warn(kTarget, "telemetry sync: compress failed: {}", body.error().to_string());
      auto mark = [key, msg = body.error().to_string()](sqlite::Connection& c) {
        return mark_failed(c, key, msg);
      };
      (void)co_await locked(ledger, std::move(mark));
      continue;
    }
    // Compression can take a while, so consent is checked once more before anything is sent.
    if (!co_await locked(ledger, consent)) {
      base::log::info(kTarget, "telemetry sync: consent withdrawn during compression, stopping");
      co_return;
    }
    // Fetched anew for each file, as a batch may outlast a token. If the fetch fails or yields no
    // token, the pass ends with the row still pending and no attempt counted.
    auto token = co_await tokens->get_token();
    if (!token) {
      base::log::warn(kTarget, "telemetry sync: token fetch error: {}, deferring batch",
                      token.error().to_string());
      co_return;
    }
    if (!*token) {
      base::log::info(kTarget, "telemetry sync: no auth token available, deferring batch");
      co_return;
    }
    net::RemoteRequest req("PUT", endpoint + "?filename=" + query_file_name(path));
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    // The first dereference opens the expected, the second the optional inside it; both were
    // checked above.
    req.headers.emplace_back("Authorization", "Bearer " + **token);
    req.body = std::move(*body);
    req.total_timeout = options.upload_timeout;
    auto response = co_await client->request(std::move(req));
    // A request that got no HTTP response is treated like a retryable failure.
    UploadOutcome outcome = response
                                ? classify_response(response->status, response->body)
                                : UploadOutcome{UploadOutcome::Kind::Failed,
                                                "upload request: " + response.error().to_string()};
    switch (outcome.kind) {
      case UploadOutcome::Kind::Uploaded: {
        auto mark = [key](sqlite::Connection& c) { return mark_synced(c, key); };
        // If this update fails, the row stays pending and a later pass uploads the same file
        // again.
        if (auto r = co_await locked(ledger, std::move(mark)); r)
          base::log::info(kTarget, "telemetry sync: uploaded {}", key);
        else
          base::log::error(kTarget, "telemetry sync: mark synced failed: {}",
                           r.error().to_string());
        break;
      }
      case UploadOutcome::Kind::Unauthorized: {
        // The user's cloud session belongs to the session owner: an upload 401 defers the batch
        // but does not delete the stored session.
        base::log::warn(kTarget, "telemetry sync: 401 unauthorized, deferring batch");
        auto mark = [key](sqlite::Connection& c) {
          return mark_failed(c, key, "unauthorized (401)");
        };
        (void)co_await locked(ledger, std::move(mark));
        co_return;
      }
      case UploadOutcome::Kind::Rejected: {
        base::log::warn(kTarget, "telemetry sync: permanently rejected: {}", outcome.message);
        // Sets the attempts to the limit, so later passes skip the file; this pass goes on with
        // the next one.
        auto mark = [key, msg = outcome.message](sqlite::Connection& c) {
          return mark_permanently_failed(c, key, msg);
        };
        (void)co_await locked(ledger, std::move(mark));
        break;
      }
      case UploadOutcome::Kind::Failed: {
        base::log::warn(kTarget, "telemetry sync: upload failed: {}", outcome.message);
        // Uses up one attempt. The next pass turns the row back to pending, until the attempts run
        // out.
        auto mark = [key, msg = outcome.message](sqlite::Connection& c) {
          return mark_failed(c, key, msg);
        };
        (void)co_await locked(ledger, std::move(mark));
        break;
      }
    }
  }
}

// Waits `d` or until cancelled; false when cancelled.
base::Awaitable<bool> wait_or_cancel(base::CancellationToken cancel, std::chrono::seconds d) {
  auto sleeper = base::sleep(d);
  co_return co_await base::until_cancelled(cancel, std::move(sleeper));
}

// Prepares the tables first, then alternates passes and waits until cancelled. If the tables
// cannot be created, the loop ends for good and is not restarted from here.
base::Awaitable<void> loop_impl(std::filesystem::path data_dir,
                                std::shared_ptr<SharedLedger> ledger,
                                std::shared_ptr<net::RemoteClient> client,
                                std::shared_ptr<core::CloudTokenProvider> tokens,
                                base::CancellationToken cancel, SyncOptions options) {
  bool ready = false;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto schema = [](sqlite::Connection& c) { return ensure_schema(c); };
    if (co_await locked(ledger, schema)) {
      ready = true;
      break;
    }
    if (attempt == 3) break;
    base::log::warn(kTarget, "telemetry_sync schema init attempt {} failed, retrying", attempt);
    // The wait grows with the attempt: one unit after the first failure, two after the second.
    // After the third there is no wait, as the loop has already been left.
    if (!co_await wait_or_cancel(cancel, options.schema_retry_unit * attempt)) co_return;
  }
  if (!ready) {
    base::log::error(kTarget,
                     "telemetry_sync: schema init failed after 3 attempts, disabling sync worker");
    co_return;
  }
  while (true) {
    if (cancel.is_cancelled()) break;
    // The arguments are copied, not moved, because the next round needs them again.
    auto pass = pass_impl(data_dir, ledger, client, tokens, cancel, options);
    co_await std::move(pass);
    // The interval starts when the pass has ended, so passes of one loop do not overlap.
    // Cancelling during the wait ends the loop without waiting out the interval.
    if (!co_await wait_or_cancel(cancel, options.interval)) break;
  }
  base::log::info(kTarget, "telemetry sync loop shutting down");
}

}  // namespace

// Runs a single pass without creating the tables. If the settings table is missing, the consent
// check reads as off and the pass ends at once, so ensure_schema must have run before.
base::Awaitable<void> run_sync_pass(std::filesystem::path data_dir,
                                    std::shared_ptr<SharedLedger> ledger,
                                    std::shared_ptr<net::RemoteClient> client,
                                    std::shared_ptr<core::CloudTokenProvider> tokens,
                                    base::CancellationToken cancel, SyncOptions options) {
  return pass_impl(std::move(data_dir), std::move(ledger), std::move(client), std::move(tokens),
                   std::move(cancel), std::move(options));
}

// Unlike run_sync_pass, this creates the tables itself and keeps going until the token is
// cancelled.
base::Awaitable<void> run_sync_loop(std::filesystem::path data_dir,
                                    std::shared_ptr<SharedLedger> ledger,
                                    std::shared_ptr<net::RemoteClient> client,
                                    std::shared_ptr<core::CloudTokenProvider> tokens,
                                    base::CancellationToken cancel, SyncOptions options) {
  return loop_impl(std::move(data_dir), std::move(ledger), std::move(client), std::move(tokens),
                   std::move(cancel), std::move(options));
}

}  // namespace taluvo::observability::telemetry_sync
