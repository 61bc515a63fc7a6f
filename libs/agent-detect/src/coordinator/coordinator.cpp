/*
 * Puts a thin front on one shared state object that holds the message queues, the lineage and the
 * replaceable callbacks; delivery and watching are handed to functions in `detail`. Queue and
 * lineage data sit behind `mutex`, the directory and callbacks behind `slots_mutex`, so replacing
 * a callback does not wait for a queue update. The methods can be const because they change only
 * what the shared pointer leads to. Background tasks hold that pointer too, so the state can
 * outlive the coordinator object.
 */
#include <fmt/format.h>

#include "coordinator/state.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::agent_detect {

using detail::Shared;

TerminalDelegationCoordinator::TerminalDelegationCoordinator(
    std::shared_ptr<TerminalDelegationBackend> backend, std::shared_ptr<TerminalStateHub> hub,
    std::shared_ptr<base::time::Clock> clock)
    : shared_(std::make_shared<Shared>(std::move(backend), std::move(hub), std::move(clock))) {}

std::string TerminalDelegationCoordinator::next_message_id() const {
  return shared_->next_message_id();
}

// The sender is created on the first subscription and seeded with the current queue length, so a
// subscriber starts from the real count. Lookup and creation share one lock, so two first
// subscribers end up on the same sender.
base::WatchReceiver<std::uint64_t> TerminalDelegationCoordinator::subscribe_pending(
    std::string_view terminal) const {
  std::lock_guard g(shared_->mutex);
  auto& inner = shared_->inner;
  auto it = inner.pending_counts.find(terminal);
  if (it == inner.pending_counts.end()) {
    it = inner.pending_counts
             .emplace(std::string(terminal),
                      base::WatchSender<std::uint64_t>(inner.queue_length(terminal)))
             .first;
  }
  return it->second.subscribe();
}

// Cancels the token that `spawn_background` races its tasks against. A pass awaited directly
// through `deliver_pending` is not wrapped in that race.
void TerminalDelegationCoordinator::stop() const {
  shared_->stopping.cancel();
}

void TerminalDelegationCoordinator::forget_chat_agent(std::string_view name,
                                                      std::string_view reason) const {
  std::string address = fmt::format("chat/{}", name);
  detail::Notifiers wake;
  {
    std::lock_guard g(shared_->mutex);
    wake = shared_->inner.purge_exited(address, reason);
    std::erase_if(shared_->inner.lineage,
                  [&](const auto& entry) { return entry.second == address; });
  }
  // Woken after the lock is released, since a woken waiter may want the same mutex.
  detail::wake(wake);
}

void TerminalDelegationCoordinator::set_agent_directory(
    std::shared_ptr<HarnessAgentDirectory> directory) const {
  std::unique_lock g(shared_->slots_mutex);
  shared_->directory = std::move(directory);
}

std::shared_ptr<HarnessAgentDirectory> TerminalDelegationCoordinator::agent_directory() const {
  return shared_->get_directory();
}

bool TerminalDelegationCoordinator::has_agent_directory() const {
  return shared_->get_directory() != nullptr;
}

void TerminalDelegationCoordinator::set_chat_delivery(ChatDelivery delivery) const {
  auto d = std::make_shared<ChatDelivery>(std::move(delivery));
  std::unique_lock g(shared_->slots_mutex);
  shared_->chat_delivery = std::move(d);
}

void TerminalDelegationCoordinator::set_launch_check(LaunchCheck check) const {
  auto c = std::make_shared<LaunchCheck>(std::move(check));
  std::unique_lock g(shared_->slots_mutex);
  shared_->launch_check = std::move(c);
}

std::optional<std::string> TerminalDelegationCoordinator::check_launch(
    const LaunchSpec& spec, const std::optional<std::string>& cwd) const {
  if (!spec.child) return std::nullopt;
  std::shared_ptr<LaunchCheck> check;
  {
    std::shared_lock g(shared_->slots_mutex);
    check = shared_->launch_check;
  }
  // The callback was copied out under the lock and runs without it, so a slow check does not hold
  // up the setters, and one replaced in mid-call stays alive through the shared pointer.
  if (!check || !*check) return std::nullopt;
  return (*check)(spec, cwd);
}

void TerminalDelegationCoordinator::set_worker_hooks(WorkerHooks hooks) const {
  auto h = std::make_shared<WorkerHooks>(std::move(hooks));
  std::unique_lock g(shared_->slots_mutex);
  shared_->worker_hooks = std::move(h);
}

void TerminalDelegationCoordinator::set_terminal_stopped_by_user(std::string_view terminal,
                                                                 bool value) const {
  std::lock_guard g(shared_->mutex);
  // A terminal without a worker entry is ignored; no entry is created for it.
  if (auto it = shared_->inner.workers.find(std::string(terminal));
      it != shared_->inner.workers.end()) {
    it->second.stopped_by_user = value;
  }
}

void TerminalDelegationCoordinator::record_lineage(
    const std::vector<TerminalRecord>& records) const {
  std::lock_guard g(shared_->mutex);
  for (const auto& r : records) {
    auto label = r.labels.find("taluvo");
    if (label == r.labels.end() || label->second != "1" || !r.parent) continue;
    shared_->inner.record_lineage(r.address, *r.parent);
  }
}

Task<std::optional<std::string>> TerminalDelegationCoordinator::deliver_pending() const {
  // The caller's own executor also carries the timers and retries that the pass starts.
  auto ex = co_await boost::asio::this_coro::executor;
  auto op1 = detail::deliver_pending(shared_, ex);
  co_return co_await std::move(op1);
}

void TerminalDelegationCoordinator::watch(boost::asio::any_io_executor executor,
                                          std::string_view terminal) const {
  detail::watch(shared_, std::move(executor), terminal);
}

}  // namespace taluvo::agent_detect
