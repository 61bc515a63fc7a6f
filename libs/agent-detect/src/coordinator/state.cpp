/*
 * Keeps the books for messages queued to terminals: which ones wait, which were retained
 * undelivered, and which replies workers still owe. `WaitingCaller::enqueue` and
 * `QueueReservation::reserve` both ask `Inner::admit` for room, and `commit` later turns a
 * reservation into a queued message. `remove_queued` and `purge_exited` take messages out and
 * settle reply bookkeeping through `resolve_reply`. The guard classes lock `Shared::mutex`
 * themselves, while `Inner` methods expect it held; the mutex is not recursive, so a guard must
 * not be used or destroyed under that lock. The free functions at the end read terminal records
 * for programs, liveness and parent links.
 */
#include "coordinator/state.hpp"

#include <fmt/format.h>

#include <limits>

#include "taluvo/base/log.hpp"

namespace taluvo::agent_detect {

namespace detail {

// The prefix alone does not count: "chat/" gives false and "chat/a" gives true.
bool is_chat_address(std::string_view address) {
  return address.size() > kChatPrefix.size() && address.starts_with(kChatPrefix);
}

void SettleNotifier::notify_all() {
  std::vector<std::unique_ptr<base::detail::Waiter>> ws;
  {
    std::lock_guard g(state_->mutex);
    state_->done = true;
    ws = state_->waiters.take_all();
  }
  // Waking comes after the mutex is released, so a resumed waiter does not run into a lock still
  // held here.
  base::detail::wake_all(std::move(ws));
}

Task<void> SettleNotifier::settled() {
  return wait(state_);
}

// Static, with the state passed by value: the coroutine frame owns a share of `State`, so a wait
// can outlast its `SettleNotifier`, and the lambda's reference to `s` stays valid throughout.
Task<void> SettleNotifier::wait(std::shared_ptr<State> s) {
  co_await base::detail::park(s, s->mutex, s->waiters, [&s] { return s->done; });
}

void wake(const Notifiers& notifiers) {
  for (const auto& n : notifiers) {
    if (n) n->notify_all();
  }
}

std::size_t Inner::queue_length(std::string_view terminal) const {
  auto it = pending.find(terminal);
  return it == pending.end() ? 0 : it->second.size();
}

std::optional<std::string> Inner::admit(std::string_view target, std::size_t bytes) const {
  if (bytes > kMessageBytesLimit)
    return fmt::format(
        "cannot queue message for {}: it holds {} bytes, more than the {} a message may hold",
        target, bytes, kMessageBytesLimit);
  // Reserved places count like real messages: 3 retained, 2 reserved and queues of 4 and 1 make 10
  // held.
  std::size_t held = undelivered.size() + reserved;
  std::size_t held_bytes = reserved_bytes;
  for (const auto& m : undelivered) held_bytes += m.text.size();
  for (const auto& [_, q] : pending) {
    held += q.size();
    for (const auto& m : q) held_bytes += m.text.size();
  }
  // The new message is not in `held`, so reaching the limit already refuses it. The byte check
  // below adds the new text first, so filling the limit exactly is accepted: with a limit of 100
  // and 90 held, 10 more bytes pass and 11 do not.
  if (held >= kMessageLimit)
    return fmt::format("cannot queue message for {}: {} undelivered messages are already retained",
                       target, kMessageLimit);
  if (held_bytes + bytes > kQueuedBytesLimit)
    return fmt::format(
        "cannot queue message for {}: undelivered messages already hold {} bytes of the {} "
        "allowed",
        target, held_bytes, kQueuedBytesLimit);
  return std::nullopt;
}

// Call this after a change to the terminal's queue, since `append` and `remove_queued` do not
// publish. The first call creates the watch sender; at a count of 0 the sender stays in the map,
// so its watchers see the queue become empty.
void Inner::publish_pending(std::string_view terminal) {
  auto count = static_cast<std::uint64_t>(queue_length(terminal));
  auto it = pending_counts.find(terminal);
  if (it == pending_counts.end()) {
    pending_counts.emplace(std::string(terminal), base::WatchSender<std::uint64_t>(count));
    return;
  }
  it->second.send(count);
}

void Inner::retain(QueuedTerminalMessage message) {
  undelivered.push_back(std::move(message));
  while (undelivered.size() > kRetainedLimit) {
    // The reference points into the deque, so the warning must be logged before `pop_front`.
    const auto& oldest = undelivered.front();
    base::log::warn(kTarget,
                    "dropping the oldest retained undelivered message {} for {}: at most {} are "
                    "kept",
                    oldest.id, oldest.to_terminal, kRetainedLimit);
    undelivered.pop_front();
  }
}

// Checks no limit: callers get room from `admit` or a reservation first. A missing queue is
// created by the lookup.
void Inner::append(QueuedTerminalMessage message) {
  auto target = message.to_terminal;
  pending[target].push_back(std::move(message));
}

Notifiers Inner::purge_exited(std::string_view terminal, std::string_view reason) {
  std::string t(terminal);
  starting.erase(t);
  dwell_timers.erase(t);
  std::size_t moved = 0;
  if (auto it = pending.find(terminal); it != pending.end()) {
    // The queue is moved out and its entry erased first, so the count published at the end is 0.
    Queue queue = std::move(it->second);
    pending.erase(it);
    for (auto& m : queue) {
      // Not delivered, so the worker that sent this reply has one fewer outstanding but keeps its
      // `awaiting_reply` flag.
      resolve_reply(terminal, m.id, false);
      initial_tasks.erase(m.id);
      // A tracked message has a caller that will read the failure, so only the reason is kept; an
      // untracked one has nobody waiting and is retained whole.
      if (tracked.contains(m.id)) {
        failures[m.id] = std::string(reason);
      } else {
        retain(std::move(m));
        ++moved;
      }
    }
  }
  if (moved > 0) {
    base::log::warn(kTarget, "terminal {} exited with {} undelivered queued message(s): {}",
                    terminal, moved, reason);
  }
  Notifiers wake;
  if (auto it = in_flight.find(t); it != in_flight.end()) {
    if (tracked.contains(it->second.message_id)) {
      // `try_emplace` keeps a failure already recorded for this message, where the loop above
      // overwrites. The `in_flight` entry itself is left in place; only its notifier is handed
      // back.
      failures.try_emplace(it->second.message_id, std::string(reason));
    }
    wake.push_back(it->second.notifier);
  }
  programs.erase(t);
  publish_pending(terminal);
  return wake;
}

void Inner::record_lineage(const std::string& child, const std::string& parent) {
  // Pruning starts only when a new child would enter a full map; updating a known child skips it.
  if (lineage.size() >= kLineageLimit && !lineage.contains(child)) {
    StringSet named;
    auto name = [&](const QueuedTerminalMessage& m) {
      named.insert(m.to_terminal);
      if (m.from_terminal) named.insert(*m.from_terminal);
    };
    for (const auto& [_, q] : pending) {
      for (const auto& m : q) name(m);
    }
    for (const auto& m : undelivered) name(m);
    // Entries whose child still sends or receives a held message survive, because
    // `undelivered_for` needs their parent. If every child is named nothing is dropped, so the
    // limit triggers pruning and is not a hard cap.
    std::erase_if(lineage, [&](const auto& entry) { return !named.contains(entry.first); });
  }
  lineage.insert_or_assign(child, parent);
}

// Returns copies, pending queues first in address order, then retained messages from oldest to
// newest. Without a subject every message is returned.
std::vector<QueuedTerminalMessage> Inner::undelivered_for(const std::optional<std::string>& subject,
                                                          const StringSet& children) const {
  // Dereferences `subject`, so `keep` must rule out an empty one first. Lineage is followed one
  // step: with b under a and c under b, subject a matches b but not c, unless `children` lists c.
  auto concerns = [&](const std::string& terminal) {
    if (terminal == *subject || children.contains(terminal)) return true;
    auto it = lineage.find(terminal);
    return it != lineage.end() && it->second == *subject;
  };
  auto keep = [&](const QueuedTerminalMessage& m) {
    if (!subject) return true;
    return concerns(m.to_terminal) || (m.from_terminal && concerns(*m.from_terminal));
  };
  std::vector<QueuedTerminalMessage> out;
  for (const auto& [_, q] : pending) {
    for (const auto& m : q) {
      if (keep(m)) out.push_back(m);
    }
  }
  for (const auto& m : undelivered) {
    if (keep(m)) out.push_back(m);
  }
  return out;
}

// Settles the reply even when the terminal has no queue left. An emptied queue is erased, so
// `pending` does not collect idle terminals.
void Inner::remove_queued(std::string_view terminal, std::string_view message_id, bool delivered) {
  resolve_reply(terminal, message_id, delivered);
  auto it = pending.find(terminal);
  if (it == pending.end()) return;
  std::erase_if(it->second, [&](const QueuedTerminalMessage& m) { return m.id == message_id; });
  if (it->second.empty()) pending.erase(it);
}

void Inner::arm_reply(std::string_view child) {
  if (auto it = workers.find(std::string(child)); it != workers.end()) {
    it->second.awaiting_reply = true;
  }
}

// Redirects the worker's next expected reply to `target`; messages it sends elsewhere then leave
// `awaiting_reply` set.
void Inner::arm_followup(std::string_view child, std::string target) {
  if (auto it = workers.find(std::string(child)); it != workers.end()) {
    it->second.reply_target = std::move(target);
    it->second.awaiting_reply = true;
  }
}

void Inner::clear_child(std::string_view child) {
  if (auto it = workers.find(std::string(child)); it != workers.end()) {
    it->second.awaiting_reply = false;
  }
}

void Inner::child_task_typed(std::string_view child) {
  if (auto it = workers.find(std::string(child)); it != workers.end()) {
    it->second.task_typed = true;
  }
}

// Only a message to the worker's `reply_target` settles what it owes. A worker without a target
// matches no recipient, since an empty optional differs from any string.
void Inner::child_reply(const std::optional<std::string>& sender, std::string_view recipient) {
  if (!sender) return;
  if (auto it = workers.find(*sender);
      it != workers.end() && it->second.reply_target == recipient) {
    it->second.awaiting_reply = false;
  }
}

// A queued reply is not yet a delivered one: it is counted and tied to its sender, and
// `awaiting_reply` stays set until `resolve_reply` reports delivery.
void Inner::queue_reply(std::string_view message_id, const std::optional<std::string>& sender,
                        std::string_view recipient) {
  if (!sender) return;
  if (auto it = workers.find(*sender);
      it != workers.end() && it->second.reply_target == recipient) {
    ++it->second.outstanding_replies;
    reply_owner[std::string(message_id)] = *sender;
  }
}

// With two replies queued, a delivered one leaves 1 outstanding and clears `awaiting_reply`; a
// failed one also leaves 1 but keeps the flag.
void Inner::resolve_reply(std::string_view recipient, std::string_view message_id, bool delivered) {
  auto owner = reply_owner.find(std::string(message_id));
  if (owner == reply_owner.end()) return;
  std::string worker = std::move(owner->second);
  // Erasing the owner makes a second call for the same message do nothing, so the count drops once
  // per reply.
  reply_owner.erase(owner);
  auto it = workers.find(worker);
  if (it == workers.end()) return;
  if (it->second.outstanding_replies > 0) --it->second.outstanding_replies;
  // The target is compared again because `arm_followup` may have changed it while the reply was
  // queued.
  if (delivered && it->second.reply_target == recipient) it->second.awaiting_reply = false;
}

std::shared_ptr<HarnessAgentDirectory> Shared::get_directory() const {
  std::shared_lock g(slots_mutex);
  return directory;
}
std::shared_ptr<ChatDelivery> Shared::get_chat_delivery() const {
  std::shared_lock g(slots_mutex);
  return chat_delivery;
}
std::shared_ptr<WorkerHooks> Shared::get_worker_hooks() const {
  std::shared_lock g(slots_mutex);
  return worker_hooks;
}

// The sequence keeps ids distinct within one `Shared` even when two share a millisecond or the
// clock steps back: at 5000 ms the first id is "msg-5000-1".
std::string Shared::next_message_id() {
  auto n = message_sequence.fetch_add(1);
  return fmt::format("msg-{}-{}", now(), n);
}

std::pair<bool, bool> Shared::queue_state(std::string_view terminal,
                                          std::string_view message_id) const {
  // Both places are searched under one lock, so a message moving from pending to retained cannot
  // be missed in between. One that was delivered or failed for a tracked caller gives false for
  // both.
  std::lock_guard g(mutex);
  bool pending = false;
  if (auto it = inner.pending.find(terminal); it != inner.pending.end()) {
    for (const auto& m : it->second) pending = pending || m.id == message_id;
  }
  bool retained = false;
  for (const auto& m : inner.undelivered) retained = retained || m.id == message_id;
  return {pending, retained};
}

std::expected<WaitingCaller, std::string> WaitingCaller::enqueue(
    const std::shared_ptr<Shared>& shared, QueuedTerminalMessage message, Extra extra) {
  std::lock_guard g(shared->mutex);
  auto& inner = shared->inner;
  const std::string to = message.to_terminal;
  // Admission comes before any bookkeeping, so a refused message leaves `inner` unchanged.
  if (auto refused = inner.admit(to, message.text.size()))
    return std::unexpected(std::move(*refused));
  switch (extra.form) {
    case Form::send:
      inner.queue_reply(message.id, message.from_terminal, to);
      break;
    case Form::followup:
      if (extra.followup) inner.arm_followup(to, *extra.followup);
      break;
    case Form::reply_channel:
      if (extra.reply_channel) {
        inner.chat_replies.insert_or_assign(message.id, std::move(*extra.reply_channel));
      }
      break;
  }
  // Tracking, queueing and publishing share one lock, so no delivery pass can take the message
  // before its caller is registered.
  inner.tracked.insert(message.id);
  std::string id = message.id;
  inner.append(std::move(message));
  inner.publish_pending(to);
  return WaitingCaller(shared, std::move(id));
}

WaitingCaller::~WaitingCaller() {
  // A moved-from caller has no `shared_`, so only the final owner removes the records.
  if (!shared_) return;
  // Declared before the lock guard and so destroyed after it: the sender is dropped with the mutex
  // released, and whatever that sets off does not run under the lock.
  std::optional<base::OneShotSender<ChatTurnOutcome>> dropped;
  std::lock_guard g(shared_->mutex);
  auto& inner = shared_->inner;
  inner.tracked.erase(id_);
  inner.failures.erase(id_);
  inner.busy_baselines.erase(id_);
  if (auto it = inner.chat_replies.find(id_); it != inner.chat_replies.end()) {
    dropped.emplace(std::move(it->second));
    inner.chat_replies.erase(it);
  }
}

// The place counts against both limits until `commit` or `release`; the destructor releases one
// that was not used.
std::expected<QueueReservation, std::string> QueueReservation::reserve(
    const std::shared_ptr<Shared>& shared, std::string_view target, std::size_t bytes) {
  std::lock_guard g(shared->mutex);
  if (auto refused = shared->inner.admit(target, bytes))
    return std::unexpected(std::move(*refused));
  ++shared->inner.reserved;
  shared->inner.reserved_bytes += bytes;
  return QueueReservation(shared, bytes);
}

void QueueReservation::arm(std::string_view child) {
  if (armed_ || !shared_) return;
  armed_ = true;
  std::lock_guard g(shared_->mutex);
  shared_->inner.arm_reply(child);
}

void QueueReservation::commit(QueuedTerminalMessage message) {
  if (consumed_ || !shared_) return;
  consumed_ = true;
  std::lock_guard g(shared_->mutex);
  auto& inner = shared_->inner;
  // The place is given up and the message appended under the same lock, so no other caller can
  // take the room and no second `admit` is needed.
  --inner.reserved;
  inner.reserved_bytes -= bytes_;
  const std::string to = message.to_terminal;
  // Arming again after an earlier `arm` could undo a reply that arrived in the meantime and
  // cleared the flag.
  if (!armed_) inner.arm_reply(to);
  inner.initial_tasks.insert(message.id);
  inner.append(std::move(message));
  inner.publish_pending(to);
}

void QueueReservation::release() {
  if (consumed_ || !shared_) return;
  consumed_ = true;
  std::lock_guard g(shared_->mutex);
  --shared_->inner.reserved;
  shared_->inner.reserved_bytes -= bytes_;
}

// Disarms first, so the destructor will not withdraw again after an explicit `withdraw`.
void QueuedTask::withdraw_locked(Inner& inner) {
  armed_ = false;
  auto flight = inner.in_flight.find(target_);
  // A message being typed can no longer be taken back, so it stays queued for the delivery in
  // progress to settle.
  if (flight != inner.in_flight.end() && flight->second.message_id == id_) return;
  auto it = inner.pending.find(target_);
  if (it == inner.pending.end()) return;
  bool queued = false;
  for (const auto& m : it->second) queued = queued || m.id == id_;
  if (!queued) return;
  inner.remove_queued(target_, id_, false);
  inner.publish_pending(target_);
}

void QueuedTask::withdraw() {
  std::lock_guard g(shared_->mutex);
  withdraw_locked(shared_->inner);
}

QueuedTask::~QueuedTask() {
  if (!armed_ || !shared_) return;
  std::lock_guard g(shared_->mutex);
  withdraw_locked(shared_->inner);
}

WaiterGuard::~WaiterGuard() {
  if (!shared_) return;
  // Outlives the lock guard below, so the reply sender is let go only after the mutex is released.
  std::shared_ptr<base::OneShotSender<std::string>> dropped;
  std::lock_guard g(shared_->mutex);
  auto it = shared_->inner.handoff_waiters.find(child_);
  if (it != shared_->inner.handoff_waiters.end()) {
    dropped = std::move(it->second.reply);
    shared_->inner.handoff_waiters.erase(it);
  }
}

// Clears the flag whatever the child's `reply_target` is, unlike `child_reply`, which compares it.
void WaiterGuard::complete() {
  std::lock_guard g(shared_->mutex);
  shared_->inner.clear_child(child_);
}

bool capture_reply(Shared& shared, const std::optional<std::string>& sender,
                   std::string_view recipient, const std::string& text) {
  if (!sender) return false;
  std::lock_guard g(shared.mutex);
  auto& inner = shared.inner;
  auto it = inner.handoff_waiters.find(*sender);
  if (it == inner.handoff_waiters.end() || it->second.parent != recipient) return false;
  // With the receiver gone the waiter entry is left for its `WaiterGuard` to remove, and false is
  // returned.
  if (!it->second.reply || it->second.reply->receiver_gone()) return false;
  auto reply = std::move(it->second.reply);
  inner.handoff_waiters.erase(it);
  // The waiter is already removed here, so a failed send still uses it up; the worker's
  // `awaiting_reply` is not touched.
  if (!reply->send(text)) return false;
  inner.child_reply(sender, recipient);
  return true;
}

}  // namespace detail

std::optional<AgentCliProgram> program_of(const TerminalRecord& record) {
  auto it = record.labels.find("program");
  if (it == record.labels.end()) return std::nullopt;
  for (auto p : kc_client::kAllAgentCliPrograms) {
    if (kc_client::command_word(p) == it->second) return p;
  }
  return std::nullopt;
}

// The result points into `records` and is valid only while that vector is unchanged. A terminal
// without the "taluvo" label set to "1" is passed over even if live.
const TerminalRecord* live_in(const std::vector<TerminalRecord>& records,
                              std::string_view terminal) {
  for (const auto& r : records) {
    if (r.address != terminal || r.state != "live") continue;
    auto label = r.labels.find("taluvo");
    if (label != r.labels.end() && label->second == "1") return &r;
  }
  return nullptr;
}

// The record's own parent wins; lineage only fills in when it names none.
std::optional<std::string> effective_parent(const TerminalRecord& record, const Lineage& lineage) {
  if (record.parent) return record.parent;
  if (auto it = lineage.find(record.address); it != lineage.end()) return it->second;
  return std::nullopt;
}

// Finds the parent and child pair a message travels along. If a is the parent of b and c, then a
// to b and b to a both give {a, b}, while b to c gives {a, c}, the target's own link. Without a
// usable link the result is empty.
DeliveryLink delivery_link(const std::vector<TerminalRecord>& records, const Lineage& lineage,
                           const std::optional<std::string>& from, const TerminalRecord& target) {
  auto p = effective_parent(target, lineage);
  auto fallback = [&]() -> DeliveryLink {
    if (p) return {p, target.address};
    return {};
  };
  if (!from) return fallback();
  if (p && *p == *from) return {*from, target.address};
  const TerminalRecord* sender = nullptr;
  for (const auto& r : records) {
    if (r.address == *from) {
      sender = &r;
      break;
    }
  }
  if (sender) {
    if (auto q = effective_parent(*sender, lineage)) {
      if (*q == target.address) return {target.address, *from};
      if (p) return {p, target.address};
      // The target has no parent and is not the sender's parent, so the sender's own link is the
      // only one left.
      return {q, *from};
    }
  }
  return fallback();
}

std::uint64_t now_ms(const base::time::Clock& clock) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  // A time before the epoch becomes 0 instead of wrapping to a huge unsigned value.
  if (ms <= 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

std::string to_json(const QueuedTerminalMessage& m) {
  return base::json::write(m);
}
std::string to_json(const TerminalChildren& c) {
  return base::json::write(c);
}
std::string to_json(const TerminalDeliveryResult& r) {
  return base::json::write(r);
}
std::string to_json(const TerminalDelegationResult& r) {
  return base::json::write(r);
}

std::string_view to_string(ChildPanePlacement placement) noexcept {
  switch (placement) {
    case ChildPanePlacement::right:
      return "right";
    case ChildPanePlacement::below:
      return "below";
    case ChildPanePlacement::tab:
      return "tab";
  }
  // Reached only by a value outside the enumerators, which is treated as "right".
  return "right";
}

}  // namespace taluvo::agent_detect
