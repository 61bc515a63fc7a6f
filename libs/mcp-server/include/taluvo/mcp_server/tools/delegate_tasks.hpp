#pragma once

// Background delegations: a turn handed to another silo that runs on while its caller goes on,
// kept until its caller loads the result (or for a while after it finished). A task is seen
// only by the caller that started it.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"

namespace taluvo::mcp_server::tools {

class TaskRegistry : public std::enable_shared_from_this<TaskRegistry> {
 public:
  // What a turn yields: its outcome, or the text of why it could not run or was abandoned.
  using Outcome = std::expected<core::SiloPromptOutcome, std::string>;

  static std::shared_ptr<TaskRegistry> with_limits(
      std::size_t max_per_caller, base::time::Duration retention,
      std::shared_ptr<base::time::Clock> clock = base::time::system_clock());
  // Four running tasks per caller, finished tasks kept for an hour.
  static std::shared_ptr<TaskRegistry> create();
  // The one registry of the process, made on first use.
  static std::shared_ptr<TaskRegistry> process_wide();

  // Starts `work` on `executor` as a task owned by `caller`; the new task id, or the refusal
  // when the caller already has its limit of tasks running.
  std::expected<std::string, std::string> spawn(boost::asio::any_io_executor executor,
                                                std::string caller, base::Awaitable<Outcome> work);

  // "running", "completed" or "failed"; none when the caller holds no such task.
  std::optional<std::string> status(const std::string& caller, const std::string& task_id);

  // Waits until the task has finished, then takes its result out. None when the caller holds
  // no such task (or another load took it first).
  base::Awaitable<std::optional<Outcome>> load(std::string caller, std::string task_id);

 private:
  TaskRegistry(std::size_t max_per_caller, base::time::Duration retention,
               std::shared_ptr<base::time::Clock> clock)
      : max_per_caller_(max_per_caller), retention_(retention), clock_(std::move(clock)) {}

  struct Entry {
    std::optional<Outcome> result;  // none while running
    std::optional<base::time::SteadyTime> finished_at;
    std::shared_ptr<base::WatchSender<std::uint64_t>> changes;
  };
  using Key = std::pair<std::string, std::string>;  // (caller, task id)

  // Drops finished tasks past their retention; call with the lock held.
  void purge_locked();
  void finish(const Key& key, Outcome result);

  std::size_t max_per_caller_;
  base::time::Duration retention_;
  std::shared_ptr<base::time::Clock> clock_;
  std::mutex mutex_;
  std::map<Key, Entry> tasks_;
};

}  // namespace taluvo::mcp_server::tools
