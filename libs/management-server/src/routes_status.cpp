// GET /api/status: every silo's run state and the application's own health. Every source has
// a fallback, so the answer is always complete.

#include <map>

#include "routes.hpp"
#include "taluvo/base/async_both.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/core/records/chat_installation.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/orchestrator/silo_scan.hpp"
#include "taluvo/process_manager/process_db.hpp"

#ifndef TALUVO_VERSION
// Builds the status answer in layers over a map keyed by silo name. File reads, orchestrator state
// and the Ollama probe are gathered at the same time; scanned folders then enter the map as
// stopped, and live routes and run states are laid over them. Dashboard URLs come next, because
// the capabilities taken from the markers depend on them, and process records last, because they
// apply only to silos found running. A source that fails leaves defaults behind, so the steps
// after it still work.
#define TALUVO_VERSION "0.0.0"
#endif

namespace taluvo::management_server {

namespace json = base::json;
namespace orch = orchestrator;
using core::SandboxInfo;
using core::SandboxStatus;

namespace {

constexpr std::string_view kTarget = "management_server::management_server::routes_status";

// Reasons without a branch give an empty text. A crash loop with a count of 5 and a window of 60
// reads "CrashLoop: 5 restarts in 60s".
std::string pause_text(const orch::PauseReason& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, orch::PauseReason::CloudSessionRevoked>)
          return "CloudSessionRevoked";
        if constexpr (std::is_same_v<T, orch::PauseReason::UserRequested>) return "UserRequested";
        if constexpr (std::is_same_v<T, orch::PauseReason::SandboxUnavailable>)
          return "SandboxUnavailable: " + v.detail;
        if constexpr (std::is_same_v<T, orch::PauseReason::CrashLoop>)
          return "CrashLoop: " + std::to_string(v.count) + " restarts in " +
                 std::to_string(v.window_seconds) + "s";
        if constexpr (std::is_same_v<T, orch::PauseReason::OllamaUnavailable>)
          return "OllamaUnavailable";
        return "";
      },
      r.value);
}

// Gives the state for the response together with a short health word. A state without a branch
// becomes unknown, so a new one still compiles here but shows no detail until it is added.
std::pair<SandboxStatus, std::string> map_status(const orch::SiloStatus& s) {
  return std::visit(
      [](const auto& v) -> std::pair<SandboxStatus, std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, orch::SiloStatus::Running>)
          return {core::SandboxRunning{}, "healthy"};
        if constexpr (std::is_same_v<T, orch::SiloStatus::Paused>)
          return {core::SandboxPaused{pause_text(v.reason)}, "paused"};
        if constexpr (std::is_same_v<T, orch::SiloStatus::Stopped>)
          return {core::SandboxStopped{}, "stopped"};
        if constexpr (std::is_same_v<T, orch::SiloStatus::Starting>)
          return {core::SandboxStarting{}, "starting"};
        if constexpr (std::is_same_v<T, orch::SiloStatus::Failed>)
          return {core::SandboxError{v.message}, "failed"};
        return {core::SandboxUnknown{}, "unknown"};
      },
      s.value);
}

// Sets the defaults that remain if the markers can't be read: a runtime is assumed to exist, and
// deletion is allowed unless the name is reserved.
SandboxInfo new_info(const std::string& name, SandboxStatus status) {
  SandboxInfo i;
  i.name = name;
  i.status = std::move(status);
  i.engine = "host";
  i.capabilities.has_runtime = true;
  i.capabilities.can_delete = !core::is_reserved_silo_name(name);
  return i;
}

struct HostProcess {
  std::uint32_t pid = 0;
  std::uint64_t birth_time = 0;
  process_manager::Timestamp started_at{};
};

// A missing database is normal and gives an empty map silently; one that can't be opened or loaded
// gives the same after a warning. If a silo has several records, the last one loaded wins.
std::map<std::string, HostProcess> host_processes(const std::filesystem::path& db) {
  std::map<std::string, HostProcess> out;
  std::error_code ec;
  if (!std::filesystem::exists(db, ec)) return out;
  auto conn = base::sqlite::Connection::open_read_only(db);
  if (!conn) {
    base::log::warn(kTarget, "Status could not open host process records: {}",
                    conn.error().to_string());
    return out;
  }
  auto records = process_manager::load_process_records(*conn);
  if (!records) {
    base::log::warn(kTarget, "Status could not load host process records: {}",
                    records.error().to_string());
    return out;
  }
  for (const auto& r : *records) out[r.silo_id] = {r.pid, r.birth_time, r.started_at};
  return out;
}

// What a silo's markers say, read off the io threads.
struct SiloMarkers {
  bool goose = false;
  bool has_runtime = false;
  bool developer_shell = false;
};

SiloMarkers read_markers(const std::filesystem::path& data_dir,
                         const std::filesystem::path& base_path, const std::string& name) {
  auto folder = base_path / "silos" / name;
  SiloMarkers m;
  m.goose = orch::read_agent_runtime(data_dir, folder) == core::AgentRuntime::Goose;
  m.has_runtime = orch::silo_has_runtime(data_dir, folder);
  // The developer shell only matters for goose silos on the host engine, which every silo here
  // runs on.
  if (m.goose)
    m.developer_shell =
        orch::read_developer_shell_marker(data_dir, folder, orch::no_active_settings());
  return m;
}

// Everything the route reads from files, in one trip to the blocking pool; each part keeps its
// own fallback.
struct FileReads {
  std::vector<std::string> names;
  // Markers of the silos the scan found; absent when reading them failed.
  std::optional<std::map<std::string, SiloMarkers>> markers;
  std::map<std::string, HostProcess> procs;
  std::optional<std::string> installation_id;
};

// Runs on a blocking thread. Its three parts fail separately: a failed scan leaves no names, but
// the process records and installation id are still read.
FileReads read_files(const std::filesystem::path& base_path,
                     const std::filesystem::path& data_dir) {
  FileReads r;
  try {
    r.names = orch::scan_silo_directories_with_migrate(base_path, data_dir, false);
  } catch (...) {
  }
  try {
    std::map<std::string, SiloMarkers> markers;
    for (const auto& n : r.names) markers.emplace(n, read_markers(data_dir, base_path, n));
    // Set only after all markers have been read, so a failure halfway leaves no partial map. An
    // empty map means there was nothing to read, while an absent one means that reading failed.
    r.markers = std::move(markers);
    r.procs = host_processes(data_dir / "processes.db");
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "Status host process lookup failed: {}", e.what());
    // Markers and process records share one fallback: if the process lookup throws, markers that
    // were already read are dropped too.
    r.markers.reset();
    r.procs.clear();
  }
  try {
    if (auto id = core::read_installation_id(data_dir))
      r.installation_id = *id;
    else
      base::log::error(kTarget, "chat installation identity: {}", id.error().to_string());
  } catch (...) {
  }
  return r;
}

// What the orchestrator knows: run states and the route table.
struct Live {
  bool present = false;
  orch::StatusList statuses;
  std::shared_ptr<const core::RouteTable> table;
};

// Without an orchestrator, present stays false and the caller keeps the scanned silos as stopped.
// A failed status request leaves the list empty, but the route table is still used.
base::Awaitable<Live> live_statuses(ManagementState s) {
  Live live;
  if (auto handle = s.orchestrator()) {
    live.present = true;
    if (auto l = co_await handle->list_statuses()) live.statuses = std::move(*l);
    live.table = handle->route_table() ? handle->route_table()->load() : nullptr;
  }
  co_return live;
}

struct OllamaProbe {
  bool connected = false;
  std::optional<std::string> version;
};

base::Awaitable<OllamaProbe> probe_ollama(ManagementState s) {
  // Trailing slashes are removed so that the joined path has a single one: a base ending in "/" or
  // "//" gives the same URL.
  std::string ollama = s.ollama_base_url;
  while (!ollama.empty() && ollama.back() == '/') ollama.pop_back();
  net::HttpRequest probe("GET", ollama + "/api/version");
  // The status answer waits for this probe, so the timeout limits how long an unresponsive Ollama
  // can hold it up.
  probe.total_timeout = std::chrono::seconds(2);
  OllamaProbe out;
  if (auto res = co_await s.http_client->fetch(std::move(probe), 64 * 1024);
      res && res->head.status >= 200 && res->head.status <= 299) {
    // A 2xx status is enough to count as connected; a body that doesn't parse or has no version
    // text only leaves the version empty.
    out.connected = true;
    if (auto v = json::parse(res->body);
        v && v->is_object() && v->contains("version") && (*v)["version"].is_string())
      out.version = (*v)["version"].get<std::string>();
  }
  co_return out;
}

// Joins two of the three sources into one awaitable, so that the handler can pair it with the file
// reads and all three overlap.
base::Awaitable<std::pair<Live, OllamaProbe>> live_and_ollama(ManagementState s) {
  co_return co_await base::both(live_statuses(s), probe_ollama(s));
}

}  // namespace

namespace routes {

H status(ManagementState s, net::Request&) {
  auto base_path = s.base_path;
  auto data_dir = s.data_dir;
  // The file reads, the orchestrator's answer and the Ollama probe do not depend on each
  // other: they run together, the reads in one blocking trip.
  auto files_job = [base_path, data_dir] { return read_files(base_path, data_dir); };
  auto [files, rest] =
      co_await base::both(base::blocking(std::move(files_job)), live_and_ollama(s));
  auto& [live, ollama] = rest;

  std::map<std::string, SandboxInfo> map;
  for (const auto& n : files.names) map.emplace(n, new_info(n, core::SandboxStopped{}));

  if (live.present) {
    const auto& statuses = live.statuses;
    const auto& table = live.table;
    // Holds pointers into the status list, which therefore must not change while this map is in
    // use.
    std::map<std::string, const orch::SiloRuntime*> by_name;
    for (const auto& [id, rt] : statuses) by_name[id.as_str()] = &rt;
    if (table) {
      for (const auto& [name, route] : table->routes()) {
        // A route alone is enough to list a silo, even if the scan found no folder for it. If it
        // has no run state it is taken as running and healthy.
        auto it = map.try_emplace(name, new_info(name, core::SandboxRunning{})).first;
        if (auto st = by_name.find(name); st != by_name.end()) {
          auto [status, health] = map_status(st->second->status);
          it->second.status = std::move(status);
          it->second.health = health;
        } else {
          it->second.status = core::SandboxRunning{};
          it->second.health = "healthy";
        }
        it->second.engine = "host";
      }
    }
    // Second pass, for silos that have a run state but perhaps no route or folder. Routed ones got
    // their status above and keep it; the others replace the stopped default or enter the map
    // here.
    for (const auto& [id, rt] : statuses) {
      const auto& name = id.as_str();
      bool routed = table && table->lookup(name);
      auto it = map.find(name);
      auto [status, health] = map_status(rt.status);
      if (it == map.end()) {
        map.emplace(name, new_info(name, std::move(status)));
      } else {
        if (!routed) it->second.status = std::move(status);
        it->second.engine = "host";
      }
    }
  }

  if (s.proxy_registry) {
    for (auto& [name, info] : map) {
      if (auto port = s.proxy_registry->get_port(name)) {
        std::string url = "http://127.0.0.1:" + std::to_string(*port);
        if (auto token = s.proxy_registry->get_gateway_token(name)) url += "/?token=" + *token;
        info.dashboard_url = url;
      }
    }
  }

  if (files.markers) {
    // Silos the orchestrator knows without a folder the scan found: their markers take a
    // second trip, which a workspace in order never needs.
    std::vector<std::string> unread;
    for (const auto& [name, info] : map)
      if (!files.markers->contains(name)) unread.push_back(name);
    if (!unread.empty()) {
      auto more_job = [data_dir, base_path, unread] {
        std::map<std::string, SiloMarkers> more;
        for (const auto& n : unread) more.emplace(n, read_markers(data_dir, base_path, n));
        return more;
      };
      try {
        // merge keeps entries that already exist, and unread holds only names missing from the
        // map, so nothing read earlier is replaced.
        files.markers->merge(co_await base::blocking(std::move(more_job)));
      } catch (const std::exception& e) {
        base::log::warn(kTarget, "Status host process lookup failed: {}", e.what());
        // Dropping both takes the same fallback as a failed first read: capabilities keep their
        // defaults, and no silo gets an instance id or uptime.
        files.markers.reset();
        files.procs.clear();
      }
    }
  }
  if (files.markers) {
    for (auto& [name, info] : map) {
      // at() finds each name here, since the first read and the second trip together cover the
      // whole map. Code that adds silos to the map must therefore stay above the marker reads.
      const auto& m = files.markers->at(name);
      info.capabilities.has_runtime = m.has_runtime;
      info.capabilities.can_delete = !core::is_reserved_silo_name(name);
      // Depends on the URL set from the proxy registry above. Goose silos are offered chat in
      // place of the dashboard.
      info.capabilities.can_open_dashboard = info.dashboard_url.has_value() && !m.goose;
      info.capabilities.can_chat = m.goose;
      if (m.goose && info.engine == "host")
        info.developer_shell = m.developer_shell;
      else
        info.developer_shell.reset();
    }
  }

  auto now = s.clock->now();
  for (auto& [name, info] : map) {
    auto it = files.procs.find(name);
    if (it == files.procs.end() || info.engine != "host" ||
        !std::holds_alternative<core::SandboxRunning>(info.status))
      continue;
    // The birth time keeps a reused pid apart from the earlier process: pid 812 with birth time 55
    // gives "host:812:55".
    info.instance_id =
        "host:" + std::to_string(it->second.pid) + ":" + std::to_string(it->second.birth_time);
    auto up = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.started_at).count();
    // A start time later than now gives 0; without the test the negative value would turn into a
    // huge unsigned one.
    info.uptime_secs = up > 0 ? static_cast<std::uint64_t>(up) : 0;
  }

  core::StatusResponse r;
  // The map is ordered by name, so the list is too. The entries are moved out, so the map must not
  // be read after this.
  for (auto& [name, info] : map) r.sandboxes.push_back(std::move(info));

  r.ollama.connected = ollama.connected;
  if (ollama.version) r.ollama.version = std::move(*ollama.version);
  {
    // Status, detail and the host engine flag are copied under one lock, so they belong to the
    // same moment. The block ends the lock before the next one is taken.
    std::lock_guard lock(s.runtime_state->mutex);
    r.runtime_status = s.runtime_state->value.status;
    r.runtime_status_detail = s.runtime_state->value.detail;
    r.host_engine_available = s.runtime_state->value.host_engine_available;
  }
  {
    std::lock_guard lock(s.update_slot->mutex);
    r.update_available = s.update_slot->value;
  }
  r.workspace_dir = s.base_path.string();
  if (s.approval_gate) r.approval_gate_mode = s.approval_gate->current_mode_string();
  // The version compiled in stands in when there is no app handle to ask.
  r.app_version = s.app_handle ? s.app_handle->package_version() : std::string(TALUVO_VERSION);
  if (files.installation_id) r.installation_id = std::move(*files.installation_id);
  co_return json_response(200, r);
}

}  // namespace routes
}  // namespace taluvo::management_server
