#pragma once

// processes.db: one row per silo naming the host process that runs its agent (pid + start time +
// boot time), its port and the complete launch recipe, so that an application restart can
// recognise, adopt or reap what it finds. Every call is a short blocking statement.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/base/confine.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/core/records/errors.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/settings/sandbox_settings.hpp"

namespace taluvo::process_manager {

class NetworkJail;

template <class T>
using DbResult = std::expected<T, core::AppError>;

// One environment variable; kept as a list so order and duplicates survive a round trip.
// JSON form: a two-element array [name, value].
struct EnvVar {
  std::string name;
  std::string value;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// The launch recipe of one host process: everything needed to spawn it again.
struct SessionLaunchConfig {
  std::optional<core::sandbox_settings::SandboxEvidence> sandbox_evidence;
  std::filesystem::path binary_path;
  std::vector<std::string> args;
  std::vector<EnvVar> env_vars;
  std::filesystem::path silo_path;
  std::uint16_t port = 0;
  std::string silo_id;
  bool network_blackhole = false;
  std::optional<std::filesystem::path> google_workspace_gog_path;
  bool developer_shell = false;
  core::SupervisorProbe probe_strategy = core::SupervisorProbe::HealthJson;
  // Set by the Landlock strategy: the namespaces, root, Landlock rules and seccomp filter every
  // spawn of this recipe is confined with. It lives only in this process (neither stored nor
  // compared), so a recipe read back from processes.db has none.
  std::shared_ptr<const base::process::Confinement> confinement;
  // Set for a black-holed silo: the network namespace every spawn of this recipe joins, with
  // its port relays. In-process only, like `landlock`.
  std::shared_ptr<const NetworkJail> network;
};

bool operator==(const SessionLaunchConfig& a, const SessionLaunchConfig& b);

// Compact JSON with all eleven keys (absent options as null). Fails with
// "path contains invalid UTF-8 characters" for a path that is not UTF-8.
std::expected<std::string, std::string> session_config_to_json(const SessionLaunchConfig& c);
// Keys in any order, unknown keys ignored, a repeated key refused.
std::expected<SessionLaunchConfig, std::string> session_config_from_json(std::string_view text);

using Timestamp = std::chrono::system_clock::time_point;

struct ProcessRecord {
  std::string silo_id;
  std::uint32_t pid = 0;
  std::uint64_t birth_time = 0;
  std::uint64_t boot_time = 0;
  std::uint16_t port = 0;
  SessionLaunchConfig config;
  Timestamp started_at{};
};

struct ProcessIdentity {
  std::string silo_id;
  std::uint32_t pid = 0;
  std::uint64_t birth_time = 0;
  std::uint64_t boot_time = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// What processes.db stores in place of a secret's value (names ending in _KEY, _TOKEN, _SECRET
// or _PASSWORD, and the OTLP headers).
inline constexpr std::string_view kRedactedEnvValue = "[redacted]";
bool is_secret_env_name(std::string_view name) noexcept;

// RFC 3339 in UTC with "+00:00", fractional seconds only when non-zero (3, 6 or 9 digits).
std::string format_rfc3339(Timestamp t);
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Read-write connection: creates missing folders, applies the pragmas, creates the table and
// adds `boot_time` to databases written before it existed.
DbResult<base::sqlite::Connection> open_process_db(const std::filesystem::path& path);
DbResult<void> save_process_record(base::sqlite::Connection& conn, const ProcessRecord& record);
// The silo's row becomes `record` only while it still names `old_pid`, in one statement; false
// when a stop removed it or a new start replaced it.
DbResult<bool> replace_process_record_for_pid(base::sqlite::Connection& conn, std::uint32_t old_pid,
                                              const ProcessRecord& record);
DbResult<std::vector<ProcessRecord>> load_process_records(base::sqlite::Connection& conn);
// Read-only; an absent file gives an empty list and is never created.
DbResult<std::vector<ProcessIdentity>> load_process_identities(const std::filesystem::path& path);
DbResult<void> remove_process_record(base::sqlite::Connection& conn, std::string_view silo_id);
// Deletes the silo's row only while it still names `pid`; true when a row went.
DbResult<bool> remove_process_record_for_pid(base::sqlite::Connection& conn,
                                             std::string_view silo_id, std::uint32_t pid);

// The process-wide set of (silo, pid) pairs that a live exit monitor watches; the orphan reaper
// leaves them alone.
void mark_process_monitored(std::string_view silo_id, std::uint32_t pid);
void unmark_process_monitored(std::string_view silo_id, std::uint32_t pid);
bool is_process_monitored(std::string_view silo_id, std::uint32_t pid);

}  // namespace taluvo::process_manager

namespace taluvo::base::json {
template <>
struct Codec<process_manager::EnvVar> {
  static bool read(Reader& r, process_manager::EnvVar& out);
  static void write(Writer& w, const process_manager::EnvVar& v);
};
template <>
struct Record<process_manager::SessionLaunchConfig> {
  using T = process_manager::SessionLaunchConfig;
  static constexpr std::string_view expecting = "struct SessionLaunchConfig";
  static constexpr auto fields = std::tuple{
      field("sandbox_evidence", &T::sandbox_evidence, default_init, write_null),
      field("binary_path", &T::binary_path),
      field("args", &T::args),
      field("env_vars", &T::env_vars),
      field("silo_path", &T::silo_path),
      field("port", &T::port),
      field("silo_id", &T::silo_id),
      field("network_blackhole", &T::network_blackhole, default_init),
      field("google_workspace_gog_path", &T::google_workspace_gog_path, default_init, write_null),
      field("developer_shell", &T::developer_shell, default_init),
      field("probe_strategy", &T::probe_strategy, default_init)};
  static constexpr auto unknown = Unknown::ignore;
};
}  // namespace taluvo::base::json
