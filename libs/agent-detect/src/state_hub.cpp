/*
 * Keeps the latest state record of each terminal and hands it to subscribers through one sender
 * per terminal id. Beside it runs the time since which a terminal has been recognised as idle, and
 * a count of its working and blocked records. state_mutex_ guards the channels and idle starts,
 * busy_mutex_ the counts; no method holds both at once.
 */
#include "taluvo/agent_detect/state_hub.hpp"

#include <limits>

namespace taluvo::agent_detect {

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) noexcept {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A time before the epoch gives 0 instead of wrapping to a huge unsigned number.
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

TerminalStateHub::TerminalStateHub(Clock clock) : clock_(std::move(clock)) {}

// The caller holds state_mutex_ and uses the reference only under it, since remove() may take the
// channel away. A new channel starts without a record.
TerminalStateHub::Sender& TerminalStateHub::channel_locked(std::string_view terminal_id) {
  auto it = channels_.find(terminal_id);
  if (it == channels_.end()) {
    it = channels_.emplace(std::string(terminal_id), Sender(std::nullopt)).first;
  }
  return it->second;
}

bool TerminalStateHub::idle_now_locked(std::string_view terminal_id) const {
  const auto it = channels_.find(terminal_id);
  if (it == channels_.end()) return false;
  const auto value = it->second.get();
  return value && value->state == DetectedAgentState::idle;
}

void TerminalStateHub::publish_with_recognition(TerminalStateRecord record, bool recognised) {
  if (record.state == DetectedAgentState::working || record.state == DetectedAgentState::blocked) {
    // The count rises before the record is sent, so whoever sees this busy record finds it already
    // counted.
    std::lock_guard lock(busy_mutex_);
    auto it = busy_.find(record.terminal_id);
    if (it == busy_.end()) it = busy_.emplace(record.terminal_id, 0).first;
    ++it->second;
  }
  std::lock_guard lock(state_mutex_);
  if (recognised && record.state == DetectedAgentState::idle) {
    if (!idle_since_.contains(record.terminal_id)) {
      idle_since_.emplace(record.terminal_id, clock_());  // an earlier start is kept
    }
  } else if (auto it = idle_since_.find(record.terminal_id); it != idle_since_.end()) {
    // A busy record, or an idle one that is not recognised, ends the idle stretch.
    idle_since_.erase(it);
  }
  // The sender is looked up before the record, which holds the id, is moved away.
  Sender& sender = channel_locked(record.terminal_id);
  sender.send(std::move(record));
}

void TerminalStateHub::set_recognised_idle(std::string_view terminal_id, bool recognised) {
  std::lock_guard lock(state_mutex_);
  const bool idle_now = idle_now_locked(terminal_id);
  const auto start = idle_since_.find(terminal_id);
  if (recognised && idle_now) {
    // The stretch is already running, so its start stays and nobody is woken.
    if (start != idle_since_.end()) return;
    idle_since_.emplace(std::string(terminal_id), clock_());
  } else {
    if (start == idle_since_.end()) return;
    idle_since_.erase(start);
    if (!idle_now) return;
  }
  // Wake the receivers without changing the value: the version moves.
  Sender& sender = channels_.find(terminal_id)->second;
  // Both ways to this point need idle_now, which implies a channel, so the lookup cannot miss.
  sender.send(sender.get());
}

std::optional<std::chrono::steady_clock::duration> TerminalStateHub::recognised_idle_for(
    std::string_view terminal_id) const {
  std::lock_guard lock(state_mutex_);
  const auto start = idle_since_.find(terminal_id);
  if (start == idle_since_.end() || !idle_now_locked(terminal_id)) return std::nullopt;
  const Instant now = clock_();
  // A clock reading before the start gives no duration rather than a negative one.
  if (now < start->second) return std::nullopt;
  return now - start->second;
}

std::optional<TerminalStateRecord> TerminalStateHub::current(std::string_view terminal_id) const {
  std::lock_guard lock(state_mutex_);
  const auto it = channels_.find(terminal_id);
  if (it == channels_.end()) return std::nullopt;
  // Empty also for a terminal that was subscribed to but has had no record yet.
  return it->second.get();
}

std::uint64_t TerminalStateHub::busy_seq(std::string_view terminal_id) const {
  std::lock_guard lock(busy_mutex_);
  const auto it = busy_.find(terminal_id);
  return it == busy_.end() ? 0 : it->second;
}

TerminalStateHub::Receiver TerminalStateHub::subscribe(std::string_view terminal_id) {
  std::lock_guard lock(state_mutex_);
  return channel_locked(terminal_id).subscribe();
}

// The busy count is left in place, so busy_seq() does not fall back to 0 for this id.
void TerminalStateHub::remove(std::string_view terminal_id) {
  std::optional<Sender> dropped;  // closed outside the lock
  {
    std::lock_guard lock(state_mutex_);
    if (auto it = idle_since_.find(terminal_id); it != idle_since_.end()) idle_since_.erase(it);
    if (auto it = channels_.find(terminal_id); it != channels_.end()) {
      dropped.emplace(std::move(it->second));
      channels_.erase(it);
    }
  }
}

}  // namespace taluvo::agent_detect
