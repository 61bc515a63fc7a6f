// GET /api/agent-memory: memory per running agent, idle time of terminal agents and the
// machine's memory pressure, computed at most once per 5 seconds.

#include <set>

#include "routes.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/management_server/agent_memory.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/harness_agents.hpp"
#include "taluvo/orchestrator/markers.hpp"

namespace taluvo::management_server::routes {

namespace {

// Joins agent records, silo statuses, open terminals and memory samples into one sorted list of
// entries. A request first takes the cache's single permit and then either answers from the stored
// result or rebuilds it. The rebuild gathers rows while it holds the store lock, drops that lock,
// and only then adds OpenClaw silos, idle times and memory figures. Slow reads run as blocking
// jobs that own copies of what they need. The finished list goes into the cache before the permit
// is given back.
constexpr std::string_view kTarget = "management_server::management_server::routes_agent_memory";
namespace orch = orchestrator;

// One line of the answer before memory is known. Exactly one of silo and terminal is set, and the
// final loop relies on that: without a silo it dereferences terminal unchecked.
struct Row {
  std::string name;
  std::optional<std::string> silo;
  std::optional<TerminalInfo> terminal;
};

struct CachedAnswer {
  base::time::SteadyTime at;
  std::vector<core::AgentMemoryEntry> agents;
  core::MemoryPressure pressure = core::MemoryPressure::Unknown;
};

// One computation at a time; later requests wait for it and share its result.
}  // namespace

struct AgentMemoryCache {
  AgentMemoryCache() {
    // The one-slot channel serves as a lock that a coroutine can wait for without blocking its
    // thread: sending fills the slot, receiving frees it.
    auto [tx, rx] = base::channel<int>(1);
    permit_tx.emplace(std::move(tx));
    permit_rx.emplace(std::move(rx));
  }
  std::optional<base::Sender<int>> permit_tx;
  std::optional<base::Receiver<int>> permit_rx;
  // Guards value only and is held for short blocks without a co_await; the permit, not this mutex,
  // spans the whole computation.
  std::mutex mutex;
  std::optional<CachedAnswer> value;
};

std::shared_ptr<AgentMemoryCache> make_agent_memory_cache() {
  return std::make_shared<AgentMemoryCache>();
}

namespace {

net::Response answer(const std::vector<core::AgentMemoryEntry>& agents,
                     core::MemoryPressure pressure) {
  core::AgentMemoryResponse r;
  r.pressure = pressure;
  r.agents = agents;
  return json_response(200, r);
}

bool has_agent_label(const TerminalInfo& t, const std::string& agent) {
  auto it = t.labels.find("agent");
  return it != t.labels.end() && it->second == agent;
}

}  // namespace

H agent_memory(ManagementState s, std::shared_ptr<AgentMemoryCache> cache, net::Request&) {
  // Waits while another request holds the slot. The cache is checked after this wait, so a request
  // that queued behind a computation finds its fresh result.
  co_await cache->permit_tx->send(0);
  // Frees the slot on every way out, early returns and exceptions included; without it the next
  // request would wait forever. It shares ownership of the cache, so the channel outlives the
  // handler.
  struct Release {
    std::shared_ptr<AgentMemoryCache> c;
    ~Release() { c->permit_rx->try_receive(); }
  } release{cache};
  {
    std::lock_guard lock(cache->mutex);
    if (cache->value && s.clock->steady_now() - cache->value->at < std::chrono::seconds(5))
      co_return answer(cache->value->agents, cache->value->pressure);
  }

  // Held from reading the records until the rows are built, so that the list matches one state of
  // the store.
  auto guard = co_await core::store_lock().lock();
  auto records = co_await core::list_records(s.data_dir);
  if (!records) {
    guard.release();
    base::log::warn(kTarget, "agent memory could not read the agent store: {}",
                    records.error().to_string());
    co_return error_response(500, "agent_store_error", records.error().to_string());
  }
  // Bounded: a slow orchestrator must not keep the store lock from the other agent routes.
  auto statuses = co_await RuntimeStatuses::collect(s.orchestrator(), s.clock);
  auto data_dir = s.data_dir;
  auto silos_dir = s.base_path / "silos";
  auto kinds_job = [data_dir, silos_dir, recs = *records] {
    // Runs parallel to the records by index. An empty entry means the kind could not be read, and
    // such an agent is then looked up among the terminals.
    std::vector<std::optional<bool>> kinds;
    for (const auto& r : recs) {
      auto k = core::agent_kind(data_dir, silos_dir, r);
      kinds.push_back(k ? std::optional<bool>(*k) : std::nullopt);
    }
    return kinds;
  };
  auto kinds = co_await base::blocking(std::move(kinds_job));
  std::vector<TerminalInfo> terminals;
  // With no records, or only silo agents, this is false and the terminal backend is not asked at
  // all.
  bool any_terminal_agent =
      std::any_of(kinds.begin(), kinds.end(), [](const auto& k) { return !k || !*k; });
  if (any_terminal_agent) {
    auto listed = co_await s.terminal_backend->list_taluvo_terminals_if_running();
    if (listed)
      terminals = std::move(*listed);
    else
      base::log::warn(kTarget, "agent memory could not read terminals: {}", listed.error());
  }
  std::vector<Row> rows;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const auto& r = (*records)[i];
    if (kinds[i] && *kinds[i]) {
      auto silo = core::silo_from_folder(silos_dir, r.folder);
      // Agents whose silo is unknown or not live get no row, so they are absent from the answer
      // rather than shown with no memory.
      if (!silo || !statuses.live(*silo)) continue;
      rows.push_back({r.name, *silo, std::nullopt});
    } else {
      for (const auto& t : terminals) {
        if (t.state == "live" && has_agent_label(t, r.name)) {
          rows.push_back({r.name, std::nullopt, t});
          // The first live terminal with the agent's label wins, which keeps it to one row per
          // record.
          break;
        }
      }
    }
  }
  guard.release();

  // Taken again now that the lock is free, so the OpenClaw rows rest on a newer snapshot than the
  // rows above.
  statuses = co_await RuntimeStatuses::collect(s.orchestrator(), s.clock);
  auto ws = s.base_path;
  auto openclaw_job = [ws, data_dir] {
    std::vector<std::string> out;
    for (const auto& name : core::silo_names(ws))
      if (orch::read_agent_runtime(data_dir, ws / "silos" / name) == core::AgentRuntime::OpenClaw)
        out.push_back(name);
    return out;
  };
  for (const auto& silo : co_await base::blocking(std::move(openclaw_job)))
    if (statuses.live(silo)) rows.push_back({"Local \u00b7 " + silo, silo, std::nullopt});
  // Must come before the idle times, which are stored by row position. Rows with equal names keep
  // the order in which they were added.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.name < b.name; });

  std::vector<std::optional<std::uint64_t>> idle(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].terminal || rows[i].terminal->program == "goose") continue;
    // The observer is shown the terminal's current state first, then asked how long it has been
    // idle; no answer leaves idle empty.
    s.terminal_state_observer->observe_terminal(*rows[i].terminal);
    if (auto d = s.terminal_state_observer->recognised_idle_for(rows[i].terminal->id))
      idle[i] = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
  }
  auto scope = s.terminal_backend->core_socket();
  bool any_silo =
      std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.silo.has_value(); });
  auto source = s.agent_memory;
  auto sample_job = [source, scope, any_silo, db = data_dir / "processes.db"] {
    auto [terms, pressure] = source->sample_on(scope);
    std::map<std::string, std::uint64_t> local;
    if (any_silo) local = source->sample_local(db);
    return std::tuple(std::move(terms), pressure, std::move(local));
  };
  std::map<std::string, std::uint64_t> term_mem, silo_mem;
  core::MemoryPressure pressure = core::MemoryPressure::Unknown;
  // A failed sample does not fail the request: the maps stay empty and the pressure Unknown, and
  // the rows go out without memory figures. That result is cached like any other.
  try {
    auto [t, p, l] = co_await base::blocking(std::move(sample_job));
    term_mem = std::move(t);
    pressure = p;
    silo_mem = std::move(l);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "agent memory sample failed: {}", e.what());
  }
  std::vector<core::AgentMemoryEntry> entries;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    core::AgentMemoryEntry e;
    e.name = rows[i].name;
    if (rows[i].silo) {
      e.silo = rows[i].silo;
      if (auto it = silo_mem.find(*rows[i].silo); it != silo_mem.end()) e.memory_bytes = it->second;
    } else if (auto it = term_mem.find(rows[i].terminal->id); it != term_mem.end()) {
      e.memory_bytes = it->second;
    }
    e.idle_ms = idle[i];
    entries.push_back(std::move(e));
  }
  {
    std::lock_guard lock(cache->mutex);
    // The age counts from the end of the computation: one finished at second 10 is served until
    // just before second 15.
    cache->value = CachedAnswer{s.clock->steady_now(), entries, pressure};
  }
  co_return answer(entries, pressure);
}

}  // namespace taluvo::management_server::routes
