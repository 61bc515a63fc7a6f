/*
 * Brings up the silos that channel bindings point at, without a user asking for each one. The
 * entry point spawns one coroutine, which polls until the runtime and the lifecycle operations are
 * ready, lists the silo statuses, then gathers names from binding files and two override lookups.
 * bound_silos turns these into one clean, ordered list, and each silo on it that is not already
 * live is started in turn. A failed binding source or a failed start is logged and passed over,
 * while a missing orchestrator, a timeout or a failed listing means nothing is started.
 */
#include <fmt/format.h>

#include <map>

#include "taluvo/app_shell/runtime_services.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/platform/shell.hpp"

namespace taluvo::app_shell::runtime_services {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "silo_lifecycle::runtime_services::launch_autostart";
// The timeout warning below spells this limit out as 10 minutes, so the two have to change
// together.
constexpr std::chrono::seconds kReadyWithin{600};
constexpr std::chrono::milliseconds kPoll{500};

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

// The pair (a, timeout) becomes [("a", "timeout")], and no pairs give [], so the summary line
// keeps its shape when nothing failed.
std::string quoted_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ", ";
    out += "(\"" + pairs[i].first + "\", \"" + pairs[i].second + "\")";
  }
  return out + "]";
}

bool ready(const AppHandle& app, RuntimeState& state) {
  if (!app->shell.state<ManagementTokenText>() ||
      !app->services.management->has_silo_lifecycle_ops())
    return false;
  // The status is compared under the mutex that toggle_to_on holds when it stores the same "ready"
  // text.
  std::lock_guard lock(state.mutex);
  return state.status == "ready";
}

base::Awaitable<void> run_launch_autostart(AppHandle app, std::shared_ptr<RuntimeState> state,
                                           fs::path data_dir,
                                           std::optional<orchestrator::OrchestratorHandle> handle) {
  if (!handle) {
    base::log::info(kTarget, "launch autostart: no orchestrator; skipping launch");
    co_return;
  }
  auto& clock = *app->clock;
  auto deadline = clock.steady_now() + kReadyWithin;
  for (;;) {
    // The deadline is tested before readiness, so a run whose time is up ends even if the runtime
    // has just become ready. With 500 ms between polls that allows roughly 1200 checks.
    if (clock.steady_now() >= deadline) {
      base::log::warn(kTarget,
                      "launch autostart: runtime or lifecycle operations not ready within 10 "
                      "minutes");
      co_return;
    }
    if (ready(app, *state)) break;
    co_await clock.sleep_for(kPoll);
  }

  std::vector<std::string> started, skipped;
  std::vector<std::pair<std::string, std::string>> failed;
  auto listing = handle->list_statuses();
  auto list = co_await std::move(listing);
  if (!list) {
    base::log::warn(kTarget, "launch autostart: could not list silos: {}",
                    list.error().to_string());
  } else {
    std::vector<std::string> known;
    std::map<std::string, bool> live;
    for (const auto& [id, rt] : *list) {
      known.push_back(id.as_str());
      // Starting counts as live too, so a silo already on its way up does not get a second start
      // request.
      live[id.as_str()] = rt.status.is<orchestrator::SiloStatus::Running>() ||
                          rt.status.is<orchestrator::SiloStatus::Starting>();
    }
    auto ports = app->services.channel_bindings;
    auto read = [ports, data_dir, known] { return ports->read_binding_files(data_dir, known); };
    AutostartBindings bindings;
    // If the read throws, the assignment is never reached and bindings stays empty, but the
    // override lookups below still add their names.
    try {
      auto reading = base::blocking(std::move(read));
      bindings = co_await std::move(reading);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "launch autostart: binding file task failed: {}", e.what());
    }
    auto chat = ports->chat_overrides(data_dir);
    if (auto overrides = co_await std::move(chat); overrides)
      bindings.chat_override_silos = std::move(*overrides);
    else
      base::log::warn(kTarget, "launch autostart: Chat overrides unavailable: {}",
                      overrides.error());
    auto lanes = ports->lane_overrides(data_dir);
    if (auto targets = co_await std::move(lanes); targets)
      bindings.lane_override_silos = std::move(*targets);
    else
      base::log::warn(kTarget, "launch autostart: lane overrides unavailable: {}", targets.error());

    for (const auto& name : bound_silos(bindings)) {
      // A bound name missing from the listing is not treated as live, so it still goes to
      // start_silo, which reports the outcome.
      if (auto it = live.find(name); it != live.end() && it->second) {
        base::log::info(kTarget, "launch autostart: skipping live silo {}", name);
        skipped.push_back(name);
        continue;
      }
      auto starting = app->services.management->start_silo(name);
      auto r = co_await std::move(starting);
      if (r) {
        base::log::info(kTarget, "launch autostart: started silo {}", name);
        started.push_back(name);
      } else {
        base::log::warn(kTarget, "launch autostart: silo {} failed to start: {}", name, r.error());
        failed.emplace_back(name, r.error());
      }
    }
  }
  base::log::info(kTarget, "launch autostart: started {} skipped {} failed {}",
                  quoted_list(started), quoted_list(skipped), quoted_pairs(failed));
}

}  // namespace

// The single targets come first, then the three lists, and a name keeps the place where it first
// appears. An ingress target " a " with chat bindings b and a gives a, b.
std::vector<std::string> bound_silos(const AutostartBindings& b) {
  std::vector<std::string> all;
  if (b.ingress_target) all.push_back(*b.ingress_target);
  if (b.whatsapp_silo) all.push_back(*b.whatsapp_silo);
  for (const auto* list : {&b.chat_binding_silos, &b.chat_override_silos, &b.lane_override_silos})
    all.insert(all.end(), list->begin(), list->end());
  std::vector<std::string> out;
  for (auto& n : all) {
    auto first = n.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    auto last = n.find_last_not_of(" \t\r\n");
    // For " ab " first is 1 and last is 2, so the length is 2 - 1 + 1 = 2. Names of blanks alone
    // were dropped above.
    auto name = n.substr(first, last - first + 1);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

void spawn_launch_autostart(const RuntimeServicesContext& ctx,
                            std::optional<orchestrator::OrchestratorHandle> handle) {
  ctx.app->spawn(run_launch_autostart(ctx.app, ctx.runtime_state, ctx.data_dir, std::move(handle)));
}

}  // namespace taluvo::app_shell::runtime_services
