#pragma once

// The event ledger observability.db: schema and compliance policies, the event record and the
// text helpers producers use, row hashes and the hash chain, retention pruning and actor
// erasure. Everything here is blocking; asynchronous callers run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taluvo/base/sqlite.hpp"
#include "taluvo/core/records/errors.hpp"

namespace taluvo::observability {

namespace sqlite = base::sqlite;
using core::AppError;

// ---------------------------------------------------------------- database and policies

// Opens (creating when missing) the ledger with its schema and seeded policies. The file is
// created 0600 and missing folders 0700: the ledger holds prompts and pseudonymisation keys.
std::expected<sqlite::Connection, std::string> open_observability_db(
    const std::filesystem::path& path);

struct CompliancePolicy {
  std::string framework;
  bool enabled = false;
  std::int64_t retention_days = 0;
  std::string pii_mode;        // "raw" or "pseudonymize"
  std::string integrity_mode;  // "append_only" or "hash_chain"
  bool operator==(const CompliancePolicy&) const = default;
};

sqlite::SqliteResult<std::vector<CompliancePolicy>> get_all_compliance_policies(
    sqlite::Connection& conn);
sqlite::SqliteResult<std::string> get_effective_pii_mode(sqlite::Connection& conn);
sqlite::SqliteResult<std::string> get_effective_integrity_mode(sqlite::Connection& conn);
sqlite::SqliteResult<std::uint32_t> get_effective_retention_days(sqlite::Connection& conn);
// Changes only `enabled`; opens no transaction (callers batch several updates in theirs).
std::expected<void, AppError> update_compliance_framework(sqlite::Connection& conn,
                                                          std::string_view framework, bool enabled);

// ---------------------------------------------------------------- events

struct InferenceEvent {
  std::string timestamp;
  std::optional<std::string> session_id;
  std::string silo_name;
  std::optional<std::string> model_version;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt_text;
  std::optional<std::string> response_text;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> ttft_ms;
  std::optional<std::int64_t> total_ms;
  std::optional<std::string> actor_id;
  bool operator==(const InferenceEvent&) const = default;
};

struct ToolExecutionEvent {
  std::string timestamp;
  std::optional<std::string> session_id;
  std::string silo_name;
  std::string tool_name;
  std::optional<std::string> args_json;
  std::optional<std::string> result_summary;
  std::optional<std::int64_t> exit_code;
  std::int64_t execution_ms = 0;
  bool operator==(const ToolExecutionEvent&) const = default;
};

struct SystemSnapshotEvent {
  std::string timestamp;
  float cpu_pct = 0;
  std::int64_t ram_mb = 0;
  std::int64_t active_silos = 0;
  bool operator==(const SystemSnapshotEvent&) const = default;
};

using ObservabilityEvent = std::variant<InferenceEvent, ToolExecutionEvent, SystemSnapshotEvent>;

// Current UTC time as "YYYY-MM-DD HH:MM:SS.mmm".
std::string now_utc();
// Replaces secret-looking substrings (API keys, bearer tokens, key=value secrets) with
// "[REDACTED]".
std::string redact_secrets(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a UTF-8 character boundary.
std::string truncate_to(std::string_view text, std::size_t max_bytes);

struct InsertedRow {
  std::string table_name;
  std::int64_t id = 0;
};
sqlite::SqliteResult<InsertedRow> insert_event(sqlite::Connection& conn,
                                               const ObservabilityEvent& event);

// The writer's statements, prepared on first use and kept for the connection's lifetime:
// preparing them again for every event costs about as much as the insert itself.
struct LedgerStatements {
  std::optional<sqlite::Statement> inference;
  std::optional<sqlite::Statement> tool;
  std::optional<sqlite::Statement> snapshot;
  std::optional<sqlite::Statement> last_chain_hash;
  std::optional<sqlite::Statement> chain_link;
};
// Same as above through statements kept in `cache`, which must belong to `conn`.
sqlite::SqliteResult<InsertedRow> insert_event(sqlite::Connection& conn, LedgerStatements& cache,
                                               const ObservabilityEvent& event);
// A kept statement, prepared when missing and otherwise reset with its bindings cleared.
sqlite::SqliteResult<sqlite::Statement*> cached_statement(sqlite::Connection& conn,
                                                          std::optional<sqlite::Statement>& slot,
                                                          std::string_view sql);

// ---------------------------------------------------------------- row hash and chain

// The canonical JSON the row hash covers: members sorted by name, absent fields left out.
std::string canonical_json(const ObservabilityEvent& event, std::string_view table_name,
                           std::int64_t event_id);
// Lower-case hex SHA-256 of canonical_json.
std::string row_hash(const ObservabilityEvent& event, std::string_view table_name,
                     std::int64_t event_id);

struct IntegrityError {
  sqlite::SqliteError database;
  std::string to_string() const { return "Database error: " + database.message; }
};

// Recomputes the hash of a stored row from its columns.
std::expected<std::string, IntegrityError> inference_row_hash(sqlite::Connection& conn,
                                                              std::int64_t id);
// Same for any of the three event tables.
std::expected<std::string, IntegrityError> stored_row_hash(sqlite::Connection& conn,
                                                           std::string_view table_name,
                                                           std::int64_t id);

// Repairs the prev_hash links across the gaps left by the deleted chain ids; a link broken
// without a deletion next to it stays broken. Runs inside the caller's transaction.
sqlite::SqliteResult<void> relink_chain(sqlite::Connection& conn,
                                        const std::vector<std::int64_t>& deleted_chain_ids);

// The first fault a walk over the chain found.
struct ChainBreak {
  enum class Kind { RowHash, Link, MissingRow, Unreadable };
  Kind kind = Kind::RowHash;
  std::int64_t chain_id = 0;
  std::string table_name;
  std::int64_t event_id = 0;
  std::string detail;  // why an unreadable row could not be read
  std::string to_string() const;
};

struct ChainReport {
  std::uint64_t checked = 0;  // chain rows checked before the first break (or all of them)
  std::optional<ChainBreak> first_break;
  bool ok() const { return !first_break; }
};

// Walks integrity_chain in id order: every row hash is recomputed from its event row and every
// prev_hash must equal the row_hash before it (NULL for the first row).
std::expected<ChainReport, AppError> verify_chain(sqlite::Connection& conn);

// ---------------------------------------------------------------- retention and erasure

// Deletes event rows older than the effective retention with their chain rows, relinks the
// chain, all in one transaction. Returns the number of event rows deleted.
std::expected<std::uint64_t, AppError> prune_by_policy(sqlite::Connection& conn);

// Replaces one actor's id in inference_events by its pseudonym, drops its pii_mappings row and
// rewrites the chain; refused when the chain entries involved do not verify.
std::expected<std::uint64_t, AppError> erase_actor(sqlite::Connection& conn,
                                                   std::string_view actor_id);

}  // namespace taluvo::observability
