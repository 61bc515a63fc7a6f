/*
 * Runs delegated work in the background and holds each result for the caller that started it.
 * spawn files an entry under caller and task id and starts a detached coroutine, which ends in
 * finish; finish stores the result and bumps a change counter. status only looks, while load waits
 * on that counter and hands the result out once. One mutex guards the task map, and it is released
 * before load suspends.
 */
#include "taluvo/mcp_server/tools/delegate_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "taluvo/base/uuid.hpp"

namespace taluvo::mcp_server::tools {

// Instances must be owned by a shared_ptr, because spawn calls shared_from_this.
std::shared_ptr<TaskRegistry> TaskRegistry::with_limits(std::size_t max_per_caller,
                                                        base::time::Duration retention,
                                                        std::shared_ptr<base::time::Clock> clock) {
  return std::shared_ptr<TaskRegistry>(
      new TaskRegistry(max_per_caller, retention, std::move(clock)));
}

std::shared_ptr<TaskRegistry> TaskRegistry::create() {
  return with_limits(4, std::chrono::seconds(3600));
}

std::shared_ptr<TaskRegistry> TaskRegistry::process_wide() {
  static const std::shared_ptr<TaskRegistry> registry = create();
  return registry;
}

// Call with mutex_ held. Running tasks have no finished_at and are kept; the others expire by
// their finish time, so with 3600 s a task finished at second 100 goes at the first purge from
// second 3700 on. No timer does this, only calls to spawn, status and load.
void TaskRegistry::purge_locked() {
  const auto now = clock_->steady_now();
  std::erase_if(tasks_, [&](const auto& item) {
    const auto& finished = item.second.finished_at;
    return finished && now - *finished >= retention_;
  });
}

std::expected<std::string, std::string> TaskRegistry::spawn(boost::asio::any_io_executor executor,
                                                            std::string caller,
                                                            base::Awaitable<Outcome> work) {
  std::string id = base::Uuid::new_v4().hyphenated();
  Key key{std::move(caller), id};
  {
    std::lock_guard lock(mutex_);
    purge_locked();
    // Finished tasks awaiting collection do not count. Counting and inserting share one lock, so
    // two parallel calls cannot both take the last slot.
    std::size_t running = 0;
    for (const auto& [k, entry] : tasks_)
      if (k.first == key.first && !entry.finished_at) ++running;
    if (running >= max_per_caller_)
      return std::unexpected("At most " + std::to_string(max_per_caller_) +
                             " tasks may run concurrently per caller.");
    tasks_.emplace(key, Entry{std::nullopt, std::nullopt,
                              std::make_shared<base::WatchSender<std::uint64_t>>(0)});
  }
  // Everything is passed as a parameter because parameters are kept in the coroutine frame,
  // whereas captures would vanish with this lambda when spawn returns. `self` keeps the registry
  // alive until the task ends.
  auto runner = [](std::shared_ptr<TaskRegistry> self, Key k,
                   base::Awaitable<Outcome> w) -> base::Awaitable<void> {
    Outcome result = std::unexpected(std::string("Delegated task failed: the task was cancelled"));
    // An exception escaping here would skip finish, leaving the entry to occupy a slot and load to
    // wait on it, so it is turned into a failed result.
    try {
      result = co_await std::move(w);
    } catch (const std::exception& e) {
      result = std::unexpected("Delegated task failed: " + std::string(e.what()));
    } catch (...) {
      result = std::unexpected(std::string("Delegated task failed: unknown exception"));
    }
    self->finish(k, std::move(result));
  };
  boost::asio::co_spawn(executor, runner(shared_from_this(), key, std::move(work)),
                        boost::asio::detached);
  return id;
}

void TaskRegistry::finish(const Key& key, Outcome result) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(key);
  if (it == tasks_.end()) return;
  it->second.result = std::move(result);
  it->second.finished_at = clock_->steady_now();
  // Sent after the result is stored; a woken load must take the same lock and therefore finds it.
  it->second.changes->send(it->second.changes->get() + 1);
}

// An unknown id, another caller's id and a task already loaded or expired all give nullopt.
// "completed" needs an outcome that ended in TurnConcluded; one with a different terminal state
// counts as "failed".
std::optional<std::string> TaskRegistry::status(const std::string& caller,
                                                const std::string& task_id) {
  std::lock_guard lock(mutex_);
  purge_locked();
  auto it = tasks_.find(Key{caller, task_id});
  if (it == tasks_.end()) return std::nullopt;
  const auto& result = it->second.result;
  if (!result) return "running";
  if (result->has_value() && std::holds_alternative<core::TurnConcluded>((*result)->terminal))
    return "completed";
  return "failed";
}

base::Awaitable<std::optional<TaskRegistry::Outcome>> TaskRegistry::load(std::string caller,
                                                                         std::string task_id) {
  const Key key{std::move(caller), std::move(task_id)};
  for (;;) {
    std::optional<base::WatchReceiver<std::uint64_t>> changes;
    {
      std::lock_guard lock(mutex_);
      purge_locked();
      auto it = tasks_.find(key);
      if (it == tasks_.end()) co_return std::nullopt;
      if (it->second.result) {
        // Loading consumes the result: the entry is erased, and a second load of the same task
        // gets nullopt.
        Outcome out = std::move(*it->second.result);
        tasks_.erase(it);
        co_return out;
      }
      // Subscribed under the lock, so the runner's change cannot fall between look-up and wait.
      changes.emplace(it->second.changes->subscribe());
    }
    // After a wake-up the entry is looked up afresh, because another load may have taken the
    // result in the meantime.
    if (!co_await changes->changed()) co_return std::nullopt;
  }
}

}  // namespace taluvo::mcp_server::tools
