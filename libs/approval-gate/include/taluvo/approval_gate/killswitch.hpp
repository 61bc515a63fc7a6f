#pragma once

// The emergency stop. Raised by the management API (globally or per silo), by the "signal"
// source, or by sentinel files named KILL: one in the data directory for every silo, one in a
// silo's folder for that silo. Stops set through the API are kept in the data directory (which
// agents cannot write) so they survive a restart and an agent cannot lift its own stop.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/approval_gate/approval_log.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::approval_gate {

// The file in the data directory that keeps the stops set through the API.
inline constexpr std::string_view kKillswitchStateFile = "killswitch-api.json";

// Present (file, folder, anything, a dangling link included): true. Absent: false. Any other
// failure to look (permission denied): true.
bool sentinel_check(const std::filesystem::path& path);

class KillSwitch : public std::enable_shared_from_this<KillSwitch> {
 public:
  // Loads the stops kept by the API and starts the sentinel poll (every 500 ms on `clock`).
  static std::shared_ptr<KillSwitch> create(std::filesystem::path data_dir,
                                            std::filesystem::path silos_dir,
                                            std::shared_ptr<ApprovalLog> log,
                                            std::shared_ptr<base::time::Clock> clock,
                                            boost::asio::any_io_executor executor);
  ~KillSwitch();

  bool is_active(std::string_view silo) const;
  // Activations and deactivations take effect, are kept and are recorded one at a time, in
  // the order they were called: the state file always ends with the last call's state.
  base::Awaitable<void> activate(std::string source, std::optional<std::string> silo);
  base::Awaitable<void> deactivate(std::optional<std::string> silo);
  // "api", "signal", "sentinel_global", then "api_silo:{silo}" and "sentinel_silo:{silo}".
  std::vector<std::pair<std::string, bool>> sources_snapshot() const;

  // One sentinel scan now (the poll task runs the same).
  base::Awaitable<void> poll_once();

 private:
  KillSwitch(std::filesystem::path data_dir, std::filesystem::path silos_dir,
             std::shared_ptr<ApprovalLog> log, std::shared_ptr<base::time::Clock> clock);
  void load_persisted();
  base::Awaitable<void> persist();
  base::Awaitable<void> record(std::string source, std::string message);
  static base::Awaitable<void> poll_loop(std::weak_ptr<KillSwitch> self,
                                         std::shared_ptr<base::time::Clock> clock,
                                         base::CancellationToken token);

  std::filesystem::path data_dir_;
  std::filesystem::path silos_dir_;
  std::shared_ptr<ApprovalLog> log_;
  std::shared_ptr<base::time::Clock> clock_;

  mutable std::mutex sentinel_mutex_;
  std::map<std::string, bool, std::less<>> sentinel_per_silo_;
  std::atomic<bool> sentinel_global_{false};
  // Scans can overlap (the poll task and a scan asked for now): only the latest-started scan
  // that has finished counts, so a slow earlier one never brings back what is gone.
  std::atomic<std::uint64_t> scans_started_{0};
  std::uint64_t scan_applied_ = 0;  // under sentinel_mutex_

  mutable std::mutex api_mutex_;
  std::map<std::string, bool, std::less<>> api_per_silo_;
  std::atomic<bool> api_global_{false};
  std::atomic<bool> signal_{false};

  base::AsyncRwLock changes_;  // taken for writing by each activation and deactivation
  base::CancellationToken poll_token_;
};

}  // namespace taluvo::approval_gate
