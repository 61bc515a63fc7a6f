/*
 * Adds up resident memory per agent in two ways: sample_on groups processes by a terminal id found
 * in their environment, while sample_local walks the process tree below each recorded root
 * process. Both read the process table through a function given at construction; the default
 * constructor supplies the platform's readers. Only sample_on asks that function for environments,
 * and only sample_local needs the boot time, which it uses to recognise stale records.
 */
#include "taluvo/management_server/agent_memory.hpp"

#include <set>

#include "taluvo/base/log.hpp"
#include "taluvo/process_manager/process_db.hpp"

namespace taluvo::management_server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget =
    "management_server::management_server::routes_agent_memory::agent_memory";

// Clamps instead of wrapping: with a = UINT64_MAX - 1 and b = 5 the test holds and the result is
// UINT64_MAX, where plain addition would give 3.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The '=' test right after the name keeps a longer variable with the same prefix from matching. An
// entry with an empty value is passed over and the search goes on, so callers treat empty and
// unset alike.
std::optional<std::string_view> env_value(const std::vector<std::string>& env,
                                          std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      std::string_view v(e);
      v.remove_prefix(name.size() + 1);
      if (!v.empty()) return v;
    }
  }
  return std::nullopt;
}

// Tries the textual comparisons first, so the filesystem is asked only when they differ. canon_b
// is resolved once by the caller; when that failed, only a textual match such as "/run/x/../b"
// with "/run/b" counts.
bool same_path(const fs::path& a, const fs::path& b, const std::optional<fs::path>& canon_b) {
  if (a == b || a.lexically_normal() == b.lexically_normal()) return true;
  if (!canon_b) return false;
  std::error_code ec;
  auto ca = fs::canonical(a, ec);
  return !ec && (ca == *canon_b);
}

core::MemoryPressure to_core(platform::MemoryPressure p) {
  switch (p) {
    case platform::MemoryPressure::normal:
      return core::MemoryPressure::Normal;
    case platform::MemoryPressure::elevated:
      return core::MemoryPressure::Elevated;
    case platform::MemoryPressure::critical:
      return core::MemoryPressure::Critical;
    case platform::MemoryPressure::unknown:
      break;
  }
  return core::MemoryPressure::Unknown;
}

}  // namespace

SystemAgentMemorySource::SystemAgentMemorySource()
    : SystemAgentMemorySource([](bool env) { return platform::read_process_table(env); },
                              [] { return platform::machine_boot_time_secs(); },
                              [] { return platform::read_memory_pressure(); }) {}

SystemAgentMemorySource::SystemAgentMemorySource(Table table,
                                                 std::function<std::uint64_t()> boot_time,
                                                 std::function<platform::MemoryPressure()> pressure)
    : table_(std::move(table)), boot_time_(std::move(boot_time)), pressure_(std::move(pressure)) {}

std::pair<std::map<std::string, std::uint64_t>, core::MemoryPressure>
SystemAgentMemorySource::sample_on(const std::optional<fs::path>& scope) {
  std::map<std::string, std::uint64_t> out;
  std::optional<fs::path> canon;
  if (scope) {
    std::error_code ec;
    auto c = fs::canonical(*scope, ec);
    if (!ec) canon = c;
  }
  for (const auto& p : table_(true)) {
    if (scope) {
      auto sock = env_value(p.environment, "KC_TERMINAL_SOCKET");
      if (!sock || !same_path(fs::path(std::string(*sock)), *scope, canon)) continue;
    }
    auto id = env_value(p.environment, "KC_TERMINAL_ID");
    if (!id) continue;
    // A new entry starts at zero, so processes sharing one terminal id add up in the same slot.
    auto& slot = out[std::string(*id)];
    slot = add_sat(slot, p.resident_bytes);
  }
  return {std::move(out), to_core(pressure_())};
}

std::map<std::string, std::uint64_t> SystemAgentMemorySource::sample_local(
    const fs::path& processes_db) {
  std::map<std::string, std::uint64_t> out;
  auto ids = process_manager::load_process_identities(processes_db);
  if (!ids) {
    base::log::warn(kTarget, "agent memory could not read runtime identities: {}",
                    ids.error().to_string());
    return out;
  }
  if (ids->empty()) return out;
  auto table = table_(false);
  std::uint64_t boot = boot_time_();
  std::map<pid_t, const platform::ProcessEntry*> by_pid;
  std::multimap<pid_t, pid_t> children;
  for (const auto& p : table) {
    by_pid[p.pid] = &p;
    children.emplace(p.ppid, p.pid);
  }
  // A pid may have been reused since the record was saved, so the record counts only if its boot
  // time and its non-zero birth time both match the running process.
  for (const auto& id : *ids) {
    auto root = by_pid.find(static_cast<pid_t>(id.pid));
    if (root == by_pid.end() || id.boot_time != boot || id.birth_time == 0 ||
        id.birth_time != root->second->start_time_secs)
      continue;
    std::uint64_t total = 0;
    std::set<pid_t> seen;
    std::vector<pid_t> stack{root->first};
    while (!stack.empty()) {
      pid_t pid = stack.back();
      stack.pop_back();
      // Counts each process once and ends the walk even if parent links form a loop, as with a
      // process listed as its own parent.
      if (!seen.insert(pid).second) continue;
      total = add_sat(total, by_pid[pid]->resident_bytes);
      auto [a, b] = children.equal_range(pid);
      for (auto it = a; it != b; ++it)
        if (by_pid.contains(it->second)) stack.push_back(it->second);
    }
    // Assigns rather than adds: a later valid record for the same silo replaces the earlier total.
    out[id.silo_id] = total;
  }
  return out;
}

}  // namespace taluvo::management_server
