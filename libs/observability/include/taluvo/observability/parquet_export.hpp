#pragma once

// Moves aged ledger rows into one Parquet file per table and UTC day, pseudonymising the
// free-text and identity columns when a policy asks for it, then deletes them from the ledger
// with their chain entries and relinks the chain.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/observability/ledger.hpp"
#include "taluvo/observability/parquet.hpp"

namespace taluvo::observability::parquet_export {

struct ParquetExportOptions {
  std::filesystem::path output_dir;
  bool force_export_all = false;
  parquet::WriterLimits writer_limits{};
};

struct ParquetExportSummary {
  std::vector<std::filesystem::path> export_paths;
  std::uint64_t inference_events = 0;
  std::uint64_t tool_events = 0;
  std::uint64_t system_snapshots = 0;
};

std::expected<ParquetExportSummary, std::string> materialize_to_parquet(
    sqlite::Connection& conn, const ParquetExportOptions& options);

// Lower-case hex HMAC-SHA256 of the value under the key.
std::string pseudonymize(std::string_view value, std::string_view key);

// The export key (32 bytes), created and stored in parquet_export_keys on first use.
std::expected<std::string, std::string> load_or_create_hmac_key(sqlite::Connection& conn);

// The migration batch of the key table and the per-day paging indexes.
sqlite::SqliteResult<void> ensure_export_schema(sqlite::Connection& conn);

}  // namespace taluvo::observability::parquet_export
