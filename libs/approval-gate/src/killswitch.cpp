/*
 * Decides whether agents must stop by combining flags set through the API, a signal flag and KILL
 * files found on disk; any one of them is enough. The API flags are loaded from a state file at
 * creation and written back after each change, while a background loop rescans the disk and
 * refreshes a cached view. Queries read the flags and caches and do not touch the disk. Changes
 * take turns on one async lock, and each of the two per-silo maps has its own mutex.
 */
#include "taluvo/approval_gate/killswitch.hpp"

#include <sys/stat.h>

#include <boost/asio/strand.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "taluvo/base/files.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/records/silo_inventory.hpp"

namespace taluvo::approval_gate {

namespace {

constexpr std::string_view kTarget = "approval_gate::killswitch";
constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr std::size_t kMaxStateBytes = 1024 * 1024;

using PerSilo = std::map<std::string, bool, std::less<>>;

// Returns either the complete map or an error, never a partial map: the caller replaces its cache
// wholesale, and a silo missing from it would read as not stopped.
std::expected<PerSilo, std::string> scan_per_silo(const std::filesystem::path& silos_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(silos_dir, ec);
  if (ec) return std::unexpected(ec.message());
  PerSilo out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = core::silo_name_from_entry(it->path());
    if (!name) continue;
    out[*name] = sentinel_check(it->path() / "KILL");
  }
  // A failing increment sets ec and moves the iterator to the end, so the loop can finish without
  // reaching the check inside it. This test catches that case.
  if (ec) return std::unexpected(ec.message());
  return out;
}

}  // namespace

// Answers true unless the path is plainly absent. An error other than ENOENT, such as a directory
// that may not be searched, counts as present, so a sentinel that cannot be examined still stops
// the agents.
bool sentinel_check(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return true;
  // A link to nowhere is still something someone put there to stop the agents.
  return ::lstat(path.c_str(), &st) == 0;
}

KillSwitch::KillSwitch(std::filesystem::path data_dir, std::filesystem::path silos_dir,
                       std::shared_ptr<ApprovalLog> log, std::shared_ptr<base::time::Clock> clock)
    : data_dir_(std::move(data_dir)),
      silos_dir_(std::move(silos_dir)),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

std::shared_ptr<KillSwitch> KillSwitch::create(std::filesystem::path data_dir,
                                               std::filesystem::path silos_dir,
                                               std::shared_ptr<ApprovalLog> log,
                                               std::shared_ptr<base::time::Clock> clock,
                                               boost::asio::any_io_executor executor) {
  auto ks = std::shared_ptr<KillSwitch>(
      new KillSwitch(std::move(data_dir), std::move(silos_dir), std::move(log), clock));
  // Loaded before the loop starts and before the caller gets the pointer, so nobody sees the
  // switch without its kept stops.
  ks->load_persisted();
  // poll_loop takes a weak pointer, so the loop does not keep the switch alive. Clock and token
  // are passed separately because the loop needs them while it holds no strong reference.
  boost::asio::co_spawn(boost::asio::make_strand(executor), poll_loop(ks, clock, ks->poll_token_),
                        boost::asio::detached);
  return ks;
}

KillSwitch::~KillSwitch() {
  poll_token_.cancel();
}

void KillSwitch::load_persisted() {
  auto text =
      base::files::read_small_file_if_exists(data_dir_ / kKillswitchStateFile, kMaxStateBytes);
  // A missing file is not a failure and leaves the initial flags as they are.
  if (text && !*text) return;
  // A kept stop that cannot be read is a stop: the user lifts it through the API.
  auto fail_closed = [this](const std::string& why) {
    base::log::warn(kTarget, "killswitch state file unreadable, keeping the stop engaged: {}", why);
    api_global_.store(true);
  };
  if (!text) return fail_closed(text.error().to_string());
  auto parsed = base::json::parse(**text);
  if (!parsed) return fail_closed("malformed content");
  const auto& j = *parsed;
  if (!j.is_object() || !j.contains("global") || !j["global"].is_boolean() ||
      !j.contains("silos") || !j["silos"].is_array()) {
    return fail_closed("malformed content");
  }
  api_global_.store(j["global"].get<bool>());
  std::lock_guard lock(api_mutex_);
  for (const auto& s : j["silos"]) {
    // Silos read before the bad entry stay marked; the global stop raised here covers all silos in
    // any case.
    if (!s.is_string()) return fail_closed("malformed content");
    api_per_silo_[s.get<std::string>()] = true;
  }
}

// Saves the API flags, leaving out lifted silos; signal and sentinel state is not saved. Both
// callers hold the changes_ turn, so snapshots reach the file in the order of the changes and an
// older one cannot overwrite a newer one. A failed write is logged and the in-memory state stands.
base::Awaitable<void> KillSwitch::persist() {
  nlohmann::json j;
  j["global"] = api_global_.load();
  j["silos"] = nlohmann::json::array();
  {
    // The lock covers just the copying and is released before co_await, since the coroutine might
    // resume on another thread, which may not unlock it.
    std::lock_guard lock(api_mutex_);
    for (const auto& [silo, on] : api_per_silo_) {
      if (on) j["silos"].push_back(silo);
    }
  }
  auto job = [path = data_dir_ / kKillswitchStateFile, text = j.dump()] {
    return base::files::write_file_atomic(path, text, base::files::secret_file_options());
  };
  auto r = co_await base::blocking(std::move(job));
  if (!r) base::log::warn(kTarget, "killswitch state persist failed: {}", r.error().to_string());
}

bool KillSwitch::is_active(std::string_view silo) const {
  // Relaxed order is enough, since each flag is read on its own and no other data is published
  // through it.
  if (api_global_.load(std::memory_order_relaxed) || signal_.load(std::memory_order_relaxed) ||
      sentinel_global_.load(std::memory_order_relaxed)) {
    return true;
  }
  {
    std::lock_guard lock(api_mutex_);
    if (auto it = api_per_silo_.find(silo); it != api_per_silo_.end() && it->second) return true;
  }
  std::lock_guard lock(sentinel_mutex_);
  auto it = sentinel_per_silo_.find(silo);
  return it != sentinel_per_silo_.end() && it->second;
}

base::Awaitable<void> KillSwitch::record(std::string source, std::string message) {
  if (!log_) co_return;
  auto r = co_await log_->record_killswitch_event(std::move(source), std::move(message),
                                                  system_time_to_ms(clock_->now()));
  if (!r) base::log::warn(kTarget, "killswitch event persist failed: {}", r.error().text);
}

base::Awaitable<void> KillSwitch::activate(std::string source, std::optional<std::string> silo) {
  // Held until the coroutine ends, so the flag, the saved file and the log entry of one change are
  // finished before the next change begins.
  auto turn = co_await changes_.write();
  bool api = false;
  if (source == "signal") {
    signal_.store(true, std::memory_order_relaxed);
  } else if (source == "api") {
    api = true;
    if (!silo) {
      api_global_.store(true, std::memory_order_relaxed);
    } else {
      std::lock_guard lock(api_mutex_);
      api_per_silo_[*silo] = true;
    }
  } else {
    base::log::warn(kTarget, "killswitch.activate: unknown source \"{}\"", source);
  }
  // The flag is already set here, so the stop holds while the file is being written.
  if (api) co_await persist();
  std::string message = silo ? "activated via " + source + " for silo " + *silo
                             : "activated via " + source + " (global)";
  co_await record(std::move(source), std::move(message));
}

// Clears one API flag only. Lifting the global stop leaves per-silo stops in force, and a signal
// or a KILL file still keeps is_active true.
base::Awaitable<void> KillSwitch::deactivate(std::optional<std::string> silo) {
  auto turn = co_await changes_.write();
  std::string message;
  if (!silo) {
    api_global_.store(false, std::memory_order_relaxed);
    message = "deactivated via api (global)";
  } else {
    {
      std::lock_guard lock(api_mutex_);
      api_per_silo_[*silo] = false;
    }
    message = "deactivated via api for silo " + *silo;
  }
  co_await persist();
  co_await record("api", std::move(message));
}

// Lists the three global sources whether on or off, and the per-silo ones only while on. Both maps
// are tried without waiting, so a busy lock costs rows in this result and not time for the caller.
// An absent silo row is therefore no proof that the silo is running.
std::vector<std::pair<std::string, bool>> KillSwitch::sources_snapshot() const {
  std::vector<std::pair<std::string, bool>> out{
      {"api", api_global_.load(std::memory_order_relaxed)},
      {"signal", signal_.load(std::memory_order_relaxed)},
      {"sentinel_global", sentinel_global_.load(std::memory_order_relaxed)}};
  {
    std::unique_lock lock(api_mutex_, std::try_to_lock);
    if (!lock) {
      base::log::warn(
          kTarget, "killswitch sources_snapshot: api_per_silo contended; skipping for this tick");
    } else {
      for (const auto& [silo, on] : api_per_silo_) {
        if (on) out.emplace_back("api_silo:" + silo, true);
      }
    }
  }
  std::unique_lock lock(sentinel_mutex_, std::try_to_lock);
  if (!lock) {
    base::log::warn(
        kTarget,
        "killswitch sources_snapshot: sentinel.per_silo contended; skipping for this tick");
  } else {
    for (const auto& [silo, on] : sentinel_per_silo_) {
      if (on) out.emplace_back("sentinel_silo:" + silo, true);
    }
  }
  return out;
}

base::Awaitable<void> KillSwitch::poll_once() {
  // Numbers the scans in starting order. If passes overlap, one that started earlier but finished
  // later must not overwrite newer findings: with ticket 5 applied, ticket 4 is dropped.
  const auto ticket = ++scans_started_;
  auto job = [global = data_dir_ / "KILL", silos = silos_dir_] {
    return std::make_pair(sentinel_check(global), scan_per_silo(silos));
  };
  std::pair<bool, std::expected<PerSilo, std::string>> result;
  try {
    result = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "killswitch sentinel poll join failed: {}", e.what());
    co_return;
  }
  std::lock_guard lock(sentinel_mutex_);
  if (ticket < scan_applied_) co_return;
  scan_applied_ = ticket;
  sentinel_global_.store(result.first, std::memory_order_relaxed);
  // The global result is applied even when the silo scan failed. The cached map is then kept, so a
  // known per-silo stop does not lapse because a directory could not be read.
  if (result.second) {
    sentinel_per_silo_ = std::move(*result.second);
  } else {
    base::log::warn(
        kTarget, "killswitch silos_dir scan failed; preserving cached per-silo sentinel state: {}",
        result.second.error());
  }
}

base::Awaitable<void> KillSwitch::poll_loop(std::weak_ptr<KillSwitch> weak,
                                            std::shared_ptr<base::time::Clock> clock,
                                            base::CancellationToken token) {
  while (!token.is_cancelled()) {
    {
      // The strong reference lasts for one pass and is dropped before the nap, so the switch can
      // be destroyed between polls.
      auto self = weak.lock();
      if (!self) co_return;
      co_await self->poll_once();
    }
    // The switch may have gone with `self` just now (its destructor cancels the token): a nap
    // begun after that would stay parked on the clock, which this frame keeps alive.
    if (token.is_cancelled()) co_return;
    auto nap = clock->sleep_for(kPollInterval);
    if (!co_await base::until_cancelled(token, std::move(nap))) co_return;
  }
}

}  // namespace taluvo::approval_gate
