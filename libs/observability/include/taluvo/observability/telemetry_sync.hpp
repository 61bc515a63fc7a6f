#pragma once

// Diagnostics upload: exported Parquet files go to the maker's cloud, one gzip PUT each, while
// the user has not switched diagnostics sharing off. Progress is kept in telemetry_sync_log.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/credentials/cloud_token.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/observability/ledger.hpp"

namespace taluvo::observability::telemetry_sync {

inline constexpr std::int64_t MAX_SYNC_ATTEMPTS = 5;
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 10485760;
inline constexpr std::int64_t SYNC_LOG_RETENTION_DAYS = 90;
inline constexpr std::size_t MAX_FILENAME_CHARS = 255;

// The ledger connection the management state shares behind a mutex.
struct SharedLedger {
  explicit SharedLedger(sqlite::Connection c) : conn(std::move(c)) {}
  std::mutex mutex;
  sqlite::Connection conn;
};

struct SyncStatus {
  bool enabled = true;
  std::int64_t total_files = 0;
  std::int64_t synced_files = 0;
  std::int64_t pending_files = 0;
  std::int64_t failed_files = 0;
  std::optional<std::string> last_sync_at;
  // {"enabled":..,"total_files":..,...,"last_sync_at":..} in this order.
  std::string to_json() const;
};

std::expected<void, AppError> ensure_schema(sqlite::Connection& conn);
// Sharing counts as on until switched off; a setting that cannot be read counts as off.
bool is_sync_enabled(sqlite::Connection& conn);
std::expected<void, AppError> set_sync_enabled(sqlite::Connection& conn, bool enabled);
std::expected<SyncStatus, AppError> get_sync_status(sqlite::Connection& conn);
std::expected<void, AppError> register_pending(sqlite::Connection& conn, const std::string& key,
                                               std::uint64_t size);
std::expected<void, AppError> mark_synced(sqlite::Connection& conn, const std::string& key);
std::expected<void, AppError> mark_failed(sqlite::Connection& conn, const std::string& key,
                                          const std::string& message);
std::expected<void, AppError> mark_permanently_failed(sqlite::Connection& conn,
                                                      const std::string& key,
                                                      const std::string& message);
std::expected<std::uint64_t, AppError> prune_sync_log(sqlite::Connection& conn);
std::expected<std::set<std::string>, AppError> build_exclusion_set(sqlite::Connection& conn);

// "<date>/<file>" relative to the telemetry folder, or the whole path outside it.
std::string sync_key(const std::filesystem::path& base, const std::filesystem::path& file);
// *.parquet files one level below the telemetry folder, at least `min_age` old at `now`, not
// excluded. Symbolic links are never followed.
std::vector<std::filesystem::path> collect_pending_parquets(
    const std::set<std::string>& excluded, const std::filesystem::path& telemetry_dir,
    std::chrono::seconds min_age, base::time::SystemTime now);
std::expected<std::string, AppError> compress_file(const std::filesystem::path& path);
using Compressor =
    std::function<std::expected<std::string, AppError>(const std::filesystem::path&)>;

struct SyncOptions {
  // Used when TALUVO_SYNC_ENDPOINT is not set; the host is a deployment setting.
  std::string default_endpoint = "https://api.taluvo.app/api/telemetry/upload";
  std::chrono::seconds interval{21600};
  std::chrono::seconds min_file_age{3600};
  std::chrono::seconds upload_timeout{60};
  std::chrono::seconds schema_retry_unit{5};
  // What file ages are measured against.
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  // Runs on the blocking pool; a test seam.
  Compressor compress = compress_file;
};

std::string resolve_endpoint(const SyncOptions& options);

struct UploadOutcome {
  enum class Kind { Uploaded, Unauthorized, Rejected, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};
UploadOutcome classify_response(unsigned status, const std::string& body);

// One pass over the pending files.
base::Awaitable<void> run_sync_pass(std::filesystem::path data_dir,
                                    std::shared_ptr<SharedLedger> ledger,
                                    std::shared_ptr<net::RemoteClient> client,
                                    std::shared_ptr<core::CloudTokenProvider> tokens,
                                    base::CancellationToken cancel, SyncOptions options = {});

// Creates the tables (three tries), then a pass at once and one every interval until cancelled.
base::Awaitable<void> run_sync_loop(std::filesystem::path data_dir,
                                    std::shared_ptr<SharedLedger> ledger,
                                    std::shared_ptr<net::RemoteClient> client,
                                    std::shared_ptr<core::CloudTokenProvider> tokens,
                                    base::CancellationToken cancel, SyncOptions options = {});

}  // namespace taluvo::observability::telemetry_sync
