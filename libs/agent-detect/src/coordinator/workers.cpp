// Workers owe their parent a reply: their entries, their monitors and the notices a parent gets
// when a worker is blocked, reports an error or ends.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "coordinator/state.hpp"
#include "taluvo/base/log.hpp"

namespace taluvo::agent_detect {

namespace detail {

namespace {

// Returns a copy, so the result does not depend on the record. A label that is present but empty
// gives an empty string, not nullopt.
std::optional<std::string> label_of(const TerminalRecord& r, std::string_view name) {
  auto it = r.labels.find(std::string(name));
  if (it == r.labels.end()) return std::nullopt;
  return it->second;
}

// The shape is checked before the value is read: a missing status, one that is no object, or a
// `state` that is no string counts as no error.
bool status_reports_error(const TerminalRecord& r) {
  if (!r.status || !r.status->is_object()) return false;
  auto it = r.status->find("state");
  return it != r.status->end() && it->is_string() && it->get<std::string>() == "error";
}

// Finds where the parent can be reached, queues the notice there and runs a delivery pass. The
// arguments are taken by value because the coroutine still uses them after its awaits. Without a
// directory or a known parent the notice is dropped.
Task<void> notify_parent(std::shared_ptr<Shared> shared, Executor ex, std::string worker,
                         WorkerEntry entry, std::vector<TerminalRecord> records,
                         std::string notice) {
  auto directory = shared->get_directory();
  if (!directory) co_return;
  auto ask_parent = directory->parent_of(entry.label);
  auto parent = co_await std::move(ask_parent);
  if (!parent || !*parent) co_return;
  auto ask_live = directory->live_terminal(**parent);
  auto live = co_await std::move(ask_live);

  // `terminal` and `chat` are queued and delivered now, `retained` is only stored, `none` drops
  // the notice.
  enum class Path { terminal, chat, retained, none } path = Path::none;
  std::string target;
  std::optional<TerminalRecord> target_record;
  switch (live.kind) {
    case LiveAgent::Kind::Chat:
      path = Path::chat;
      target = fmt::format("chat/{}", **parent);
      break;
    case LiveAgent::Kind::Terminal: {
      target = live.text;
      // `records` was listed before the two awaits above, so a terminal missing from it may be
      // newer; one fresh listing settles that. The record is copied because `again` ends with its
      // block.
      if (const auto* r = live_in(records, target)) {
        target_record = *r;
      } else {
        auto relist = shared->backend->list_terminals();
        auto again = co_await std::move(relist);
        if (again) {
          if (const auto* r2 = live_in(*again, target)) target_record = *r2;
        }
      }
      if (target_record) {
        path = Path::terminal;
      } else if (entry.reply_target) {
        // No listing shows the directory's terminal as live, so the notice is kept for the entry's
        // own reply target instead.
        path = Path::retained;
        target = *entry.reply_target;
      }
      break;
    }
    case LiveAgent::Kind::NotRunning:
      if (entry.reply_target) {
        path = Path::retained;
        target = *entry.reply_target;
      }
      break;
    case LiveAgent::Kind::Unknown:
      // The reply target is used only if the caller's listing shows it live; nothing is retained
      // in this case.
      if (entry.reply_target) {
        if (const auto* r = live_in(records, *entry.reply_target)) {
          path = Path::terminal;
          target = *entry.reply_target;
          target_record = *r;
        }
      }
      break;
    case LiveAgent::Kind::Failed:
      break;
  }
  if (path == Path::none) co_return;

  QueuedTerminalMessage m;
  m.id = shared->next_message_id();
  m.from_terminal = worker;
  m.to_terminal = target;
  m.text = std::move(notice);
  m.queued_at_ms = shared->now();
  {
    std::lock_guard g(shared->mutex);
    auto& inner = shared->inner;
    // Admission and queueing happen under one lock, so no other holder of the mutex can fill the
    // queue between them.
    if (auto refused = inner.admit(target, m.text.size())) {
      base::log::warn(kTarget, "{}", *refused);
      co_return;
    }
    if (path == Path::retained) {
      inner.retain(std::move(m));
      co_return;
    }
    if (path == Path::terminal) {
      if (auto p = program_of(*target_record)) inner.programs[target] = *p;
    }
    inner.append(std::move(m));
    inner.publish_pending(target);
  }
  // From here on the mutex is free: the delivery pass is awaited, and a coroutine must not suspend
  // while holding it.
  if (path == Path::terminal) {
    shared->backend->observe_terminal(*target_record);
    if (program_of(*target_record) != AgentCliProgram::Goose) watch(shared, ex, target);
  }
  auto pass = deliver_pending(shared, ex);
  auto failure = co_await std::move(pass);
  if (failure) base::log::debug(kTarget, "{}", *failure);
}

// Polls one worker until it ends. Only a weak reference is held during the sleep, so a monitor
// does not keep the shared state alive and stops at its next wake-up once that is gone.
Task<void> monitor(std::weak_ptr<Shared> weak, std::shared_ptr<base::time::Clock> clock,
                   std::shared_ptr<WorkerHooks> hooks, Executor ex, std::string worker) {
  for (;;) {
    co_await clock->sleep_for(kMonitorInterval);
    auto shared = weak.lock();
    if (!shared) co_return;
    auto list = shared->backend->list_terminals();
    auto listed = co_await std::move(list);
    // A failed listing says nothing about the worker; taking it for an ending would revoke and
    // report one that may still run.
    if (!listed) continue;
    if (const auto* record = live_in(*listed, worker)) {
      auto current = shared->hub->current(worker);
      bool blocked = current && current->state == DetectedAgentState::blocked;
      bool error = status_reports_error(*record);
      bool newly_blocked = false;
      bool newly_error = false;
      WorkerEntry entry;
      {
        std::lock_guard g(shared->mutex);
        auto it = shared->inner.workers.find(worker);
        // Until the task is typed the flags stay untouched, so a worker blocked before that is
        // reported on the first pass afterwards if it is still blocked.
        if (it != shared->inner.workers.end() && it->second.task_typed) {
          newly_blocked = blocked && !it->second.blocked_noticed;
          newly_error = error && !it->second.error_noticed;
          // Storing the current state re-arms the notice: blocked over five passes as no, yes,
          // yes, no, yes gives notices on the second and the fifth.
          it->second.blocked_noticed = blocked;
          it->second.error_noticed = error;
          // Copied because the notices below are awaited without the lock.
          entry = it->second;
        }
      }
      if (newly_blocked) {
        auto n = notify_parent(
            shared, ex, worker, entry, *listed,
            fmt::format("From Taluvo: {} is blocked and waiting for input", entry.label));
        co_await std::move(n);
      }
      if (newly_error) {
        auto n = notify_parent(shared, ex, worker, entry, *listed,
                               fmt::format("From Taluvo: {} reported an error", entry.label));
        co_await std::move(n);
      }
      continue;
    }
    // Ended, or no longer a live terminal of this application.
    if (hooks && hooks->revoke) {
      auto revoke = hooks->revoke(worker);
      co_await std::move(revoke);
    }
    WorkerEntry entry;
    {
      std::lock_guard g(shared->mutex);
      auto& inner = shared->inner;
      auto it = inner.workers.find(worker);
      if (it == inner.workers.end()) co_return;
      entry = std::move(it->second);
      inner.workers.erase(it);
      auto waiter = inner.handoff_waiters.find(worker);
      // Only a handoff waiting for the same parent silences this notice; the entry is already
      // erased either way.
      if (waiter != inner.handoff_waiters.end() && entry.reply_target == waiter->second.parent) {
        co_return;  // the waiting handoff reports the ending itself
      }
    }
    std::string notice = entry.stopped_by_user
                             ? fmt::format("From Taluvo: {} was stopped by the user", entry.label)
                             : fmt::format("From Taluvo: {} ended", entry.label);
    // A worker labelled `fix` that still owed its answer gives `From Taluvo: fix ended (no
    // reply)`.
    if (entry.awaiting_reply && entry.outstanding_replies == 0) notice += " (no reply)";
    auto n = notify_parent(shared, ex, worker, entry, *listed, std::move(notice));
    co_await std::move(n);
    co_return;
  }
}

}  // namespace

void watch_worker(const std::shared_ptr<Shared>& shared, Executor ex, std::string terminal) {
  auto hooks = shared->get_worker_hooks();
  spawn_background(shared, ex,
                   monitor(std::weak_ptr<Shared>(shared), shared->clock, std::move(hooks), ex,
                           std::move(terminal)));
}

}  // namespace detail

void TerminalDelegationCoordinator::recover_adopted_children(
    boost::asio::any_io_executor executor, const std::vector<TerminalRecord>& records) const {
  record_lineage(records);
  std::vector<const TerminalRecord*> adopted;
  {
    std::lock_guard g(shared_->mutex);
    for (const auto& r : records) {
      auto taluvo = detail::label_of(r, "taluvo");
      auto agent = detail::label_of(r, "agent");
      // A missing `taluvo` label also compares unequal to "1", so such terminals are skipped too.
      if (taluvo != "1" || !r.parent || r.state != "live" || !agent) continue;
      if (shared_->inner.workers.contains(r.address)) continue;
      detail::WorkerEntry entry;
      entry.label = *agent;
      entry.reply_target = r.parent;
      // Without this the monitor would ignore the worker's blocked and error states.
      entry.task_typed = true;
      shared_->inner.workers.emplace(r.address, std::move(entry));
      // Points into `records`, which outlives the loop below; observing and watching wait until
      // the lock is released.
      adopted.push_back(&r);
    }
  }
  for (const auto* r : adopted) {
    shared_->backend->observe_terminal(*r);
    detail::watch_worker(shared_, executor, r->address);
  }
}

// The caller's chat address serves as parent and reply target, in place of the record's own
// parent. An entry that already exists is kept as it is.
void TerminalDelegationCoordinator::recover_chat_child(boost::asio::any_io_executor executor,
                                                       const TerminalRecord& record,
                                                       const std::string& chat_address) const {
  auto agent = detail::label_of(record, "agent");
  if (!agent) return;
  {
    std::lock_guard g(shared_->mutex);
    shared_->inner.record_lineage(record.address, chat_address);
    if (!shared_->inner.workers.contains(record.address)) {
      detail::WorkerEntry entry;
      entry.label = *agent;
      entry.reply_target = chat_address;
      entry.task_typed = true;
      shared_->inner.workers.emplace(record.address, std::move(entry));
    }
  }
  shared_->backend->observe_terminal(record);
  detail::watch_worker(shared_, std::move(executor), record.address);
}

}  // namespace taluvo::agent_detect
