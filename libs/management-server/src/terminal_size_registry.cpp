/*
 * Decides which viewer's window size a shared terminal takes. Each terminal has a list of viewers
 * and one leader; activity moves the lead, and the others are told the leader's size. Two watches
 * per viewer carry this: follow holds the size to show, reassert asks a leader to send its own
 * size again. The registry itself sends nothing to the terminal: its methods return or publish a
 * size, and apply_viewer_size sends it. All state sits behind one mutex in a shared object, so
 * copies of a registry work on the same terminals.
 */
#include "taluvo/management_server/terminal_size_registry.hpp"

#include <algorithm>

#include "taluvo/management_server/terminal_relay.hpp"

namespace taluvo::management_server {

namespace {

using Sender = base::WatchSender<std::optional<TerminalSize>>;

}  // namespace

TerminalSizeRegistry::TerminalSizeRegistry() : state_(std::make_shared<State>()) {}

AttachRegistration TerminalSizeRegistry::register_viewer(std::string terminal, std::uint16_t cols,
                                                         std::uint16_t rows) {
  // Ids come from one counter across all terminals and only grow, which lets unregister use them
  // to tell the later of two registrations.
  std::uint64_t id = state_->next_viewer_id.fetch_add(1);
  Sender follow(std::nullopt);
  Sender reassert(std::nullopt);
  // The receivers are taken now because both senders are moved into the slot below.
  auto follow_rx = follow.subscribe();
  auto reassert_rx = reassert.subscribe();
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->terminals.find(terminal);
    if (it != state_->terminals.end()) {
      auto& entry = it->second;
      auto active = std::find_if(entry.viewers.begin(), entry.viewers.end(),
                                 [&](const Slot& v) { return v.id == entry.active; });
      if (active != entry.viewers.end()) {
        // The newcomer's attachment may have resized the terminal: the leader sends its size
        // again, and the newcomer shows the leader's size.
        TerminalSize lead{active->cols, active->rows};
        active->reassert.send(lead);
        follow.send(lead);
      }
      // A newcomer joins without taking the lead. Activity 0 ranks it behind any viewer that has
      // been active.
      entry.viewers.push_back(Slot{std::move(follow), std::move(reassert), id, 0, cols, rows});
    } else {
      // The first viewer leads at once with activity 1, and the counter continues at 2.
      Viewers entry;
      entry.viewers.push_back(Slot{std::move(follow), std::move(reassert), id, 1, cols, rows});
      entry.active = id;
      entry.next_activity = 2;
      state_->terminals.emplace(terminal, std::move(entry));
    }
  }
  return AttachRegistration(std::move(terminal), *this, std::move(follow_rx),
                            std::move(reassert_rx), id);
}

// Returns a size only when the lead changes hands, and the caller must then apply it. Say A leads
// with 80x24 and B, registered with 120x40, types: B takes the next activity number and the lead,
// A's follow gets 120x40, and 120x40 is returned. B's next keystroke returns nothing.
std::optional<TerminalSize> TerminalSizeRegistry::on_activity(std::string_view terminal,
                                                              std::uint64_t viewer) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->terminals.find(terminal);
  if (it == state_->terminals.end()) return std::nullopt;
  auto& entry = it->second;
  auto v = std::find_if(entry.viewers.begin(), entry.viewers.end(),
                        [&](const Slot& s) { return s.id == viewer; });
  if (v == entry.viewers.end()) return std::nullopt;
  // Counted for the current leader too, since unregister picks the successor by this number.
  v->last_activity = entry.next_activity++;
  if (entry.active == viewer) return std::nullopt;
  entry.active = viewer;
  TerminalSize size{v->cols, v->rows};
  // The new leader follows nobody, and an older reassert request is void because the caller sends
  // the returned size itself.
  v->follow.send(std::nullopt);
  v->reassert.send(std::nullopt);
  for (auto& w : entry.viewers) {
    if (w.id == viewer) continue;
    w.reassert.send(std::nullopt);
    w.follow.send(size);
  }
  return size;
}

// True means the caller leads and must send the size on; false covers both a passive viewer and an
// unknown one.
bool TerminalSizeRegistry::on_resize(std::string_view terminal, std::uint64_t viewer,
                                     std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->terminals.find(terminal);
  if (it == state_->terminals.end()) return false;
  auto& entry = it->second;
  auto v = std::find_if(entry.viewers.begin(), entry.viewers.end(),
                        [&](const Slot& s) { return s.id == viewer; });
  if (v == entry.viewers.end()) return false;
  v->cols = cols;
  v->rows = rows;
  // A passive viewer's size is only remembered for the time it leads.
  if (entry.active != viewer) return false;
  for (auto& w : entry.viewers)
    if (w.id != viewer) w.follow.send(TerminalSize{cols, rows});
  return true;
}

std::optional<std::uint64_t> TerminalSizeRegistry::active_viewer(std::string_view terminal) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->terminals.find(terminal);
  if (it == state_->terminals.end()) return std::nullopt;
  return it->second.active;
}

// Checks the request again under the lock, because the lead may have moved since it was published.
// The size comes from the viewer's slot as it is now, not from the watch.
std::optional<TerminalSize> TerminalSizeRegistry::take_reassert(std::string_view terminal,
                                                                std::uint64_t viewer,
                                                                bool requested) const {
  if (!requested) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  auto it = state_->terminals.find(terminal);
  if (it == state_->terminals.end() || it->second.active != viewer) return std::nullopt;
  for (const auto& v : it->second.viewers)
    if (v.id == viewer) return TerminalSize{v.cols, v.rows};
  return std::nullopt;
}

void TerminalSizeRegistry::unregister(std::string_view terminal, std::uint64_t viewer) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->terminals.find(terminal);
  if (it == state_->terminals.end()) return;
  auto& entry = it->second;
  auto v = std::find_if(entry.viewers.begin(), entry.viewers.end(),
                        [&](const Slot& s) { return s.id == viewer; });
  if (v == entry.viewers.end()) return;
  entry.viewers.erase(v);
  // Dropping the empty entry makes the next viewer a first viewer again, leading at once.
  if (entry.viewers.empty()) {
    state_->terminals.erase(it);
    return;
  }
  // A passive viewer's departure changes neither leader nor size.
  if (entry.active != viewer) return;
  // The most recently active viewer leads; among equals the most recently registered.
  auto next = std::max_element(entry.viewers.begin(), entry.viewers.end(),
                               [](const Slot& a, const Slot& b) {
                                 // With activities 3 and 0 the viewer with 3 wins; with 0 and 0
                                 // under ids 7 and 9, id 9 does.
                                 if (a.last_activity != b.last_activity)
                                   return a.last_activity < b.last_activity;
                                 return a.id < b.id;
                               });
  entry.active = next->id;
  TerminalSize size{next->cols, next->rows};
  // Nobody calls apply_viewer_size for a lead gained this way, so the reassert watch wakes the new
  // leader's session to send its size.
  next->reassert.send(size);
  for (auto& w : entry.viewers) {
    if (w.id != next->id) w.reassert.send(std::nullopt);
    w.follow.send(size);
  }
}

std::optional<TerminalSize> AttachRegistration::take_reassert() {
  auto value = reassert_.get_and_mark_seen();
  return registry_.take_reassert(terminal_, viewer_, value.has_value());
}

// The flag makes a second call do nothing.
void AttachRegistration::unregister() {
  if (!registered_) return;
  registered_ = false;
  registry_.unregister(terminal_, viewer_);
}

// Sends the size, then checks whether the lead moved during the wait. If it did, this resize may
// have landed after the leader's own, so the current leader is asked to send its size again. The
// send's result is returned either way.
base::Awaitable<kc_client::KcResult<void>> apply_viewer_size(const TerminalSizeRegistry& registry,
                                                             std::string_view terminal,
                                                             TerminalSessionStream& stream,
                                                             std::uint64_t viewer,
                                                             TerminalSize size) {
  std::string id(terminal);
  auto sent = co_await stream.send_resize(size.cols, size.rows);
  {
    auto& st = *registry.state_;
    // Locked only after the send has finished, so the mutex is not held while the coroutine is
    // suspended.
    std::lock_guard lock(st.mutex);
    auto it = st.terminals.find(id);
    if (it != st.terminals.end() && it->second.active != viewer) {
      for (auto& v : it->second.viewers)
        if (v.id == it->second.active) v.reassert.send(TerminalSize{v.cols, v.rows});
    }
  }
  co_return sent;
}

}  // namespace taluvo::management_server
