/*
 * Records and checks the proof that a silo's process runs under the sandbox and settings it was
 * launched with. wrap_sandbox builds the launch config with evidence that names no process yet,
 * and record_sandbox_readiness later writes the confirmed process into that evidence and into the
 * stored record. The two query functions read those records back and compare them with the live
 * system. Since the system can reuse a pid, a process is identified by pid, birth time and boot
 * time together.
 */
#include "taluvo/orchestrator/sandbox_evidence.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "taluvo/base/sqlite.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/records/workspace_layout.hpp"
#include "taluvo/process_manager/process_identity.hpp"

namespace taluvo::orchestrator {

namespace fs = std::filesystem;
using Layout = core::WorkspaceLayout;
namespace pm = process_manager;
namespace ss = core::sandbox_settings;

namespace {

// Runtime kinds outside these three have no marker folder; effective_agent_settings then reports
// no active settings instead of an error.
std::optional<fs::path> marker_dir_of(const core::FolderRuntime& rt) {
  if (auto* s = std::get_if<core::FolderRuntime::System>(&rt.value)) return s->metadata_dir;
  if (auto* s = std::get_if<core::FolderRuntime::OpenClaw>(&rt.value)) return s->metadata_dir;
  if (auto* s = std::get_if<core::FolderRuntime::Local>(&rt.value)) return s->state_dir;
  return std::nullopt;
}

// Returns the first match as a pointer into c, valid only while its env_vars are left unchanged,
// or null if the name is absent.
const pm::EnvVar* find_env(const pm::SessionLaunchConfig& c, std::string_view name) {
  for (const auto& v : c.env_vars)
    if (v.name == name) return &v;
  return nullptr;
}

}  // namespace

// Any failure here becomes a start_failed error, so a silo whose sandbox cannot be set up is
// refused and not launched unwrapped.
std::expected<pm::SessionLaunchConfig, OrchestratorError> wrap_sandbox(
    pm::SessionLaunchConfig config, core::SandboxPosture posture, const fs::path& data_dir,
    std::string_view silo, const pm::sandbox::StrategyOptions& options) {
  // Each posture other than Off is treated as Enforce.
  const auto wanted =
      posture == core::SandboxPosture::Off ? ss::Posture::Off : ss::Posture::Enforce;
  auto strategy = pm::sandbox::select_strategy(wanted, options);
  if (!strategy) {
    if (strategy.error().kind == pm::sandbox::SandboxError::Kind::Unavailable)
      return std::unexpected(OrchestratorError::start_failed(
          fmt::format("sandbox unavailable for silo '{}': {}", silo, strategy.error().detail)));
    return std::unexpected(OrchestratorError::start_failed(fmt::format(
        "sandbox strategy error for silo '{}': {}", silo, strategy.error().to_string())));
  }
  auto wrapped = (*strategy)->wrap(config, data_dir);
  if (!wrapped)
    return std::unexpected(OrchestratorError::start_failed(
        fmt::format("sandbox wrap failed for silo '{}': {}", silo, wrapped.error().to_string())));
  auto evidence =
      ss::SandboxEvidence::from_strategy(wanted == ss::Posture::Enforce, (*strategy)->name());
  if (!evidence) return std::unexpected(OrchestratorError::start_failed(evidence.error()));
  // No process exists at this point, so readiness must start out empty until
  // record_sandbox_readiness fills it in.
  evidence->ready_process.reset();
  // What the strategy found it can enforce here, rule by rule.
  if (wrapped->sandbox_evidence) evidence->rules = wrapped->sandbox_evidence->rules;
  // Replaces the strategy's whole evidence object, which is why its rules are copied out first.
  wrapped->sandbox_evidence = *evidence;
  return std::move(*wrapped);
}

// Updates the stored record that matches both silo and pid; if the silo has been restarted under
// another pid, nothing is written and an error comes back. The caller's config is changed too, and
// keeps the new ready_process even when the save fails.
std::expected<void, std::string> record_sandbox_readiness(const fs::path& db_path,
                                                          pm::SessionLaunchConfig& config,
                                                          std::uint32_t pid,
                                                          std::uint64_t birth_time) {
  auto conn = pm::open_process_db(db_path);
  if (!conn) return std::unexpected(conn.error().to_string());
  auto records = pm::load_process_records(*conn);
  if (!records) return std::unexpected(records.error().to_string());
  auto it = std::find_if(records->begin(), records->end(), [&](const pm::ProcessRecord& r) {
    return r.silo_id == config.silo_id && r.pid == pid;
  });
  if (it == records->end()) return std::unexpected("sandbox readiness process record changed");
  // Boot time comes from the stored record, so sandbox_process can later compare all three values
  // with that same record.
  if (config.sandbox_evidence)
    config.sandbox_evidence->ready_process = ss::ReadyProcess{pid, birth_time, it->boot_time};
  pm::ProcessRecord updated = *it;
  updated.config = config;
  if (auto saved = pm::save_process_record(*conn, updated); !saved)
    return std::unexpected(saved.error().to_string());
  return {};
}

// Returns the settings a running process was really launched with, not merely those last written.
// An empty optional means no such process was confirmed; an error means the evidence could not be
// read.
std::expected<std::optional<core::agent_settings::ActiveSettings>, std::string>
effective_agent_settings(const fs::path& data_dir, std::string_view silo) {
  if (auto ok = core::validate_silo_name(silo); !ok)
    return std::unexpected(fmt::format("invalid: {}", ok.error().to_string()));
  auto runtime = core::resolve_folder_runtime(data_dir, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  auto dir = marker_dir_of(*runtime);
  if (!dir) return std::nullopt;
  auto active = core::agent_settings::read_active(*dir);
  if (!active) return std::unexpected(active.error());
  if (!*active) return std::nullopt;
  const fs::path db = data_dir / "processes.db";
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) return std::nullopt;
  auto conn = pm::open_process_db(db);
  if (!conn) return std::unexpected(conn.error().to_string());
  auto records = pm::load_process_records(*conn);
  if (!records) return std::unexpected(records.error().to_string());
  const std::uint64_t boot = pm::boot_time_secs();
  for (const auto& r : *records) {
    // Skips records from an earlier boot and pids that now belong to a different process.
    if (r.silo_id != silo || r.boot_time != boot || !pm::verify_process(r.pid, r.birth_time))
      continue;
    // The digest in the process's launch environment must equal the marker's. If the marker says
    // "b" but the process was started with "a", the new settings are not in effect yet and the
    // result stays empty.
    const auto* revision = find_env(r.config, "TALUVO_AGENT_SETTINGS_REVISION");
    if (revision && revision->value == (*active)->launch_digest) return *active;
  }
  return std::nullopt;
}

// Classifies the sandbox state of a silo without changing the database. The checks run from cheap
// to specific: name, folder, database file, record, live process, then readiness.
SandboxProcessState sandbox_process(const fs::path& data_dir, const fs::path& silo_folder,
                                    std::string_view silo) {
  using S = SandboxProcessState;
  if (auto ok = core::validate_silo_name(silo); !ok)
    return S{S::Error{fmt::format("invalid: {}", ok.error().to_string())}};
  fs::path folder = silo_folder;
  // Only a folder directly under the silos directory has its name resolved. If resolution finds
  // nothing, the path given by the caller is kept; other failures are reported.
  if (silo_folder.parent_path().filename() == Layout::kSilos) {
    const fs::path workspace = silo_folder.parent_path().parent_path();
    auto resolved = core::resolve_silo_name(workspace, silo);
    if (resolved)
      folder = Layout::silo(workspace, *resolved);
    else if (resolved.error().kind != core::SiloResolveError::Kind::NotFound)
      return S{S::Error{resolved.error().to_string()}};
  }
  const fs::path db = data_dir / "processes.db";
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the database is an error. A
  // missing file simply means nothing was ever recorded, hence NotRunning.
  if (::lstat(db.c_str(), &st) != 0) {
    if (errno == ENOENT) return S{S::NotRunning{}};
    return S{S::Error{"cannot inspect process evidence"}};
  }
  if (!S_ISREG(st.st_mode)) return S{S::Error{"cannot inspect process evidence"}};

  base::sqlite::OpenOptions options;
  options.read_only = true;
  options.wal = false;
  options.foreign_keys = false;
  auto conn = base::sqlite::Connection::open_read_only(db, options);
  if (!conn) return S{S::Error{"cannot read process evidence"}};
  auto records = pm::load_process_records(*conn);
  if (!records) return S{S::Error{"cannot read process evidence"}};
  auto it = std::find_if(records->begin(), records->end(),
                         [&](const pm::ProcessRecord& r) { return r.silo_id == silo; });
  if (it == records->end()) return S{S::NotRunning{}};
  // Paths are compared as written, without asking the file system, so a record made for another
  // folder counts as Stale.
  if (it->config.silo_id != silo || it->config.silo_path != folder) return S{S::Stale{}};
  if (!pm::process_is_live(it->pid)) return S{S::NotRunning{}};
  // The pid is alive, but it may have been reused: if the record says pid 4120 was born at 900 and
  // the present pid 4120 was born at 1500, the record is Stale.
  if (it->boot_time != pm::boot_time_secs() || !pm::verify_process(it->pid, it->birth_time))
    return S{S::Stale{}};
  if (it->config.sandbox_evidence) {
    const auto& ready = it->config.sandbox_evidence->ready_process;
    // Evidence copied along from an earlier launch must not count. If it names pid 812 while the
    // record holds pid 830, the result is Unconfirmed.
    if (ready && ready->pid == it->pid && ready->birth_time == it->birth_time &&
        ready->boot_time == it->boot_time)
      return S{S::Ready{*it->config.sandbox_evidence}};
  }
  return S{S::Unconfirmed{}};
}

}  // namespace taluvo::orchestrator
