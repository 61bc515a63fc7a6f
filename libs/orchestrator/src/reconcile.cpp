/*
 * Brings the in-memory silo states and the published route table in line with what is actually
 * running and what is on disk. A pass of reconcile copies the routes, asks the supervisor for
 * instances through bounded_discovery, updates statuses and routes from the answer, then prunes
 * silos whose folder is gone and stores the finished table in one step. Discovery and folder reads
 * run as blocking tasks while the coroutine waits, so state can change at each co_await and
 * entries are looked up again afterwards. A failed discovery or folder read is kept apart from an
 * empty result, because an empty result would stop or prune silos.
 */
#include "taluvo/orchestrator/reconcile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "taluvo/base/channel.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/workspace_layout.hpp"

namespace taluvo::orchestrator {

namespace fs = std::filesystem;
using Layout = core::WorkspaceLayout;
namespace log = base::log;

namespace {

constexpr std::string_view TARGET = "orchestrator::orchestrator::discovery";
constexpr std::string_view RECONCILE_TARGET = "orchestrator::orchestrator";

using DiscoveryResult = std::expected<std::vector<SupervisedInstance>, std::string>;
// What the discovery task hands back: its result, or the text of what it threw.
using TaskResult = std::variant<DiscoveryResult, std::string>;

// Truncates to whole seconds, so 4.9 s counts as 4. The tests "<= 4" and "< 5" in reconcile
// therefore draw the same line: both hold until five full seconds have passed.
long long elapsed_seconds(Clock::time_point since, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// The folder's metadata must say "directory"; a missing folder is an error here.
std::expected<void, core::IoError> check_dir(const fs::path& dir) {
  std::error_code ec;
  // Follows symbolic links, so a link that points to a directory is accepted.
  const auto st = fs::status(dir, ec);
  if (ec) return std::unexpected(core::IoError::from_errno(ec.value(), dir.string()));
  if (st.type() == fs::file_type::not_found)
    return std::unexpected(core::IoError::from_errno(ENOENT, dir.string()));
  if (st.type() != fs::file_type::directory)
    return std::unexpected(core::IoError::from_errno(ENOTDIR, dir.string()));
  return {};
}

// Checks the folder before and after listing it. If it disappears midway, the caller gets an error
// instead of a short list, which reconcile would take as proof that silos were deleted.
std::expected<std::vector<std::string>, core::IoError> inventory(const fs::path& workspace) {
  const fs::path dir = Layout::silos(workspace);
  if (auto ok = check_dir(dir); !ok) return std::unexpected(ok.error());
  auto names = core::try_silo_names(workspace);
  if (!names) return names;
  if (auto ok = check_dir(dir); !ok) return std::unexpected(ok.error());
  return names;
}

core::SiloRoute route_of(const std::pair<std::string, std::uint16_t>& addr) {
  return core::SiloRoute{addr.first, addr.second};
}

}  // namespace

// Returns true the first time a pair of error kind and OS code is seen in this process. The path
// is not part of the key, so the same failure on another folder stays quiet. The pair is recorded
// even when warnings are disabled.
bool warn_inventory_error_once(const core::IoError& error) {
  static std::mutex mutex;
  static std::set<std::pair<core::IoErrorKind, int>> seen;
  bool fresh = false;
  {
    std::lock_guard lock(mutex);
    fresh = seen.insert({error.kind(), error.os_code()}).second;
  }
  if (fresh && log::enabled(log::Level::warn, RECONCILE_TARGET))
    log::warn(RECONCILE_TARGET,
              "reconcile: silo inventory unreadable, skipping prune of missing silos: {}",
              error.to_string());
  return fresh;
}

// Runs one discovery off the coroutine and waits at most discovery_timeout for it. With boot set,
// each failure is turned into an empty list so startup can go on; otherwise the caller receives
// the error text or DiscoveryTimedOut. Both state and the characters behind prefix must stay alive
// until the coroutine finishes.
base::Awaitable<DiscoveryOutcome> bounded_discovery(OrchestratorState& state,
                                                    std::set<std::string> recent,
                                                    std::string_view prefix, bool boot) {
  using Instances = std::vector<SupervisedInstance>;
  if (!state.supervisor) {
    if (boot) co_return DiscoveryOutcome{Instances{}};
    co_return DiscoveryOutcome{std::string("ProcessSupervisor not configured")};
  }
  bool expected = false;
  // Claims the single discovery slot atomically. After a timeout the slot stays taken until the
  // old task really returns, so repeated passes against a hung supervisor cannot pile up blocking
  // threads.
  if (!state.discovery_in_flight->compare_exchange_strong(expected, true)) {
    log::warn(TARGET,
              "{}host discovery already in flight — skipping to prevent blocking pool "
              "starvation",
              prefix);
    if (boot) co_return DiscoveryOutcome{Instances{}};
    co_return DiscoveryOutcome{std::string("host discovery already in flight")};
  }

  // The task may outlive the wait; it owns everything it touches and clears the flag itself.
  auto [reply, answer] = base::one_shot<TaskResult>();
  base::detail::submit_blocking([sup = state.supervisor, flag = state.discovery_in_flight,
                                 recent = std::move(recent), reply = std::move(reply)]() mutable {
    TaskResult result;
    try {
      result = TaskResult{std::in_place_index<0>, sup->discover(recent)};
    } catch (const std::exception& e) {
      result = TaskResult{std::in_place_index<1>, std::string(e.what())};
    } catch (...) {
      result = TaskResult{std::in_place_index<1>, std::string("unknown panic")};
    }
    // Cleared before the reply is sent, so a caller that has its answer can start the next
    // discovery without being refused. Exceptions are caught above, so this line is reached after
    // a throw as well.
    flag->store(false);
    reply.send(std::move(result));
  });

  auto receiving = answer.receive();
  auto waited = co_await base::with_timeout(std::move(receiving), state.discovery_timeout);
  if (!waited) {
    if (boot) {
      log::warn(TARGET, "{}host adapter timed out", prefix);
      co_return DiscoveryOutcome{Instances{}};
    }
    co_return DiscoveryOutcome{DiscoveryTimedOut{}};
  }
  if (!*waited) {  // the task ended without an answer
    if (boot) {
      log::warn(TARGET, "{}host discovery task panicked: {}", prefix, "task dropped");
      co_return DiscoveryOutcome{Instances{}};
    }
    co_return DiscoveryOutcome{std::string("host discovery task panicked: task dropped")};
  }
  TaskResult& got = **waited;
  if (auto* panic = std::get_if<1>(&got)) {
    if (boot) {
      log::warn(TARGET, "{}host discovery task panicked: {}", prefix, *panic);
      co_return DiscoveryOutcome{Instances{}};
    }
    co_return DiscoveryOutcome{*panic};
  }
  auto& result = std::get<0>(got);
  if (!result) {
    if (boot) {
      log::warn(TARGET, "{}host adapter error: {}", prefix, result.error());
      co_return DiscoveryOutcome{Instances{}};
    }
    co_return DiscoveryOutcome{result.error()};
  }
  co_return DiscoveryOutcome{std::move(*result)};
}

base::Awaitable<void> reconcile(OrchestratorState& state) {
  const auto now = Clock::now();
  std::vector<core::SiloId> names;
  std::set<std::string> recent;
  // Snapshots the ids because the map may change while discovery is awaited. Silos started less
  // than five seconds ago are passed along as recent.
  for (const auto& [id, rt] : state.silos) {
    names.push_back(id);
    if (rt.since && elapsed_seconds(*rt.since, now) <= 4) recent.insert(rt.silo);
  }
  RouteMap routes = state.route_table->load()->routes();

  // With no known silos discovery is skipped and the empty list stands. Pruning still runs, since
  // routes may hold names of their own.
  DiscoveryOutcome outcome{std::vector<SupervisedInstance>{}};
  if (!names.empty()) {
    auto found = co_await bounded_discovery(state, std::move(recent), "", false);
    outcome = std::move(found);
  }

  if (auto* list = std::get_if<std::vector<SupervisedInstance>>(&outcome)) {
    std::map<std::string, const SupervisedInstance*> discovered;
    // Stores pointers into the list inside outcome, which must stay unchanged while this map is
    // used. If a silo is listed twice, emplace keeps the first instance.
    for (const auto& inst : *list) discovered.emplace(inst.silo, &inst);
    // Read again because discovery takes time: a silo that was 2 s old at the start is 6 s old
    // after a 4 s discovery, and its grace period is over.
    const auto after = Clock::now();
    for (const auto& id : names) {
      auto it = state.silos.find(id);
      if (it == state.silos.end()) continue;
      SiloRuntime& rt = it->second;
      const std::string name(id.as_str());
      auto hit = discovered.find(name);
      if (hit == discovered.end()) {
        // Paused and Failed explain a missing process, so the status is kept and only the route
        // goes.
        if (rt.status.is<SiloStatus::Paused>() || rt.status.is<SiloStatus::Failed>()) {
          routes.erase(name);
        } else if (rt.since && elapsed_seconds(*rt.since, after) < 5) {
          // just started: the process may not be visible yet
        } else {
          rt.status = SiloStatus{SiloStatus::Stopped{}};
          rt.since.reset();
          routes.erase(name);
        }
        continue;
      }
      if (rt.status.is<SiloStatus::Paused>()) continue;
      const SupervisedInstance& inst = *hit->second;
      rt.discovered = true;
      // A found but not yet live instance stays Starting during the grace period. A live one
      // becomes Running at once.
      const bool keep_starting = rt.since && elapsed_seconds(*rt.since, after) <= 4 &&
                                 rt.status.is<SiloStatus::Starting>() && !inst.live;
      if (!keep_starting) {
        rt.status =
            inst.live ? SiloStatus{SiloStatus::Running{}} : SiloStatus{SiloStatus::Unknown{}};
        // Ends the grace period: if the next pass does not find the silo, it is marked Stopped
        // without delay.
        rt.since.reset();
      }
      if (inst.addr)
        routes.insert_or_assign(name, route_of(*inst.addr));
      else
        routes.erase(name);
    }
  } else {
    // Without an answer nothing is known about any process, so statuses become Unknown while
    // routes and start times are kept.
    for (const auto& id : names)
      if (auto it = state.silos.find(id); it != state.silos.end())
        it->second.status = SiloStatus{SiloStatus::Unknown{}};
  }

  // Prune silos whose folder is gone.
  auto read = [ws = state.workspace_dir] { return inventory(ws); };
  auto on_disk = co_await base::blocking(std::move(read));
  if (!on_disk) {
    warn_inventory_error_once(on_disk.error());
  } else {
    // Names are collected first because the loop below forgets silos and suspends, which would
    // break iteration over the live containers. Routes without a runtime entry count as well.
    std::set<std::string> missing;
    const std::set<std::string> present(on_disk->begin(), on_disk->end());
    for (const auto& [id, rt] : state.silos)
      if (!present.contains(std::string(id.as_str()))) missing.insert(std::string(id.as_str()));
    for (const auto& [name, route] : routes)
      if (!present.contains(name)) missing.insert(name);
    for (const auto& name : missing) {
      const core::SiloId id(name);
      if (!state.supervisor) {
        state.forget_silo(id);
        routes.erase(name);
        continue;
      }
      // The process is stopped before its entry is forgotten; otherwise a failed stop would leave
      // it running with nothing left to trigger a retry.
      auto stopping = state.supervisor->stop_async(name);
      auto stopped = co_await std::move(stopping);
      if (stopped) {
        state.emit_lifecycle(name, "HostProcess", "stopped");
        state.forget_silo(id);
        routes.erase(name);
        continue;
      }
      const std::string text = stopped.error().to_string();
      if (stopped.error().is_no_active_process()) {
        state.forget_silo(id);
        routes.erase(name);
        continue;
      }
      log::warn(RECONCILE_TARGET, "reconcile: could not stop missing silo '{}', will retry: {}",
                name, text);
      // After a failed stop, a silo with a runtime entry loses its route, as the entry is enough
      // for the next pass to find it. A name known only from the routes keeps its route, or the
      // retry would never happen.
      if (state.silos.contains(id)) routes.erase(name);
    }
  }

  state.enforce_creation_readiness(routes);
  state.route_table->store(core::RouteTable(std::move(routes)));
}

}  // namespace taluvo::orchestrator
