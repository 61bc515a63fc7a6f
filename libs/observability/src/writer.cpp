// The ledger writer thread: plain or hash-chained inserts, periodic retention pruning.

#include "taluvo/observability/writer.hpp"

#include <fmt/format.h>

#include "taluvo/base/log.hpp"

namespace taluvo::observability {

namespace {
constexpr std::string_view kTarget = "observability::observability";
}

std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity) {
  return base::make_thread_channel<ObservabilityEvent>(capacity);
}

// Replaces a sender held earlier. The mutex is shared with take and send, so the sender cannot
// change while an event is being queued.
void ObservabilitySink::set(EventSender sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

std::optional<EventSender> ObservabilitySink::take() {
  std::lock_guard lock(mutex_);
  auto s = std::move(sender_);
  // Moving out of an optional leaves it engaged, so without the reset send would pass its check
  // and use a moved-from sender.
  sender_.reset();
  return s;
}

// Holds the lock across try_send, so take cannot remove the sender halfway. With no sender the
// event is dropped and the caller gets closed; a full queue gives SendError::full at once.
std::expected<void, SendError> ObservabilitySink::send(ObservabilityEvent event) const {
  std::lock_guard lock(mutex_);
  if (!sender_) return std::unexpected(SendError::closed);
  return sender_->try_send(std::move(event));
}

void try_send_event(const ObservabilitySink& sink, ObservabilityEvent event) {
  (void)sink.send(std::move(event));
}

bool WriterHandle::join_for(std::chrono::milliseconds bound) {
  if (!thread.joinable()) return true;
  // std::thread has no timed join, so the bound applies to the future. Once that is ready, join
  // waits only for the thread's last steps; a handle without a valid future is joined with no
  // bound.
  if (!finished.valid() || finished.wait_for(bound) == std::future_status::ready) {
    thread.join();
    return true;
  }
  base::log::warn(kTarget, "observability writer join timed out after 3s — abandoning");
  // Destroying a joinable std::thread terminates the process, so a late thread must be let go
  // before the handle dies.
  thread.detach();
  return false;
}

namespace {

// One chained write: the event row and its chain row commit together or not at all.
void write_chained(sqlite::Connection& conn, LedgerStatements& cache,
                   const ObservabilityEvent& event) {
  auto tx = conn.begin(sqlite::TransactionKind::Deferred);
  if (!tx) {
    base::log::warn(kTarget, "observability transaction begin failed: {}", tx.error().message);
    return;
  }
  auto fail = [&](const sqlite::SqliteError& e) {
    (void)tx->rollback();
    base::log::warn(kTarget, "observability write+chain failed (rolled back): {}", e.message);
  };
  // The insert comes first because the hash covers the new row id, and because it takes SQLite's
  // write lock: no other connection can append a chain entry between reading the last hash and
  // linking to it.
  auto row = insert_event(conn, cache, event);
  if (!row) return fail(row.error());
  std::string hash = row_hash(event, row->table_name, row->id);
  std::optional<std::string> prev;
  {
    // A failed read must not write a NULL link in the middle of the chain.
    auto q = cached_statement(conn, cache.last_chain_hash,
                              "SELECT row_hash FROM integrity_chain ORDER BY id DESC LIMIT 1");
    if (!q) return fail(q.error());
    auto step = (*q)->step();
    // No row means an empty chain: prev stays unset and the first entry gets a NULL prev_hash. A
    // step error is reported only after the reset, so the cached statement is reset on both paths.
    if (step && *step) prev = (*q)->column_text(0);
    (void)(*q)->reset();
    if (!step) return fail(step.error());
  }
  auto ins = cached_statement(conn, cache.chain_link,
                              "INSERT INTO integrity_chain (event_id, table_name, row_hash, "
                              "prev_hash, signature) VALUES (?1, ?2, ?3, ?4, NULL)");
  if (!ins) return fail(ins.error());
  if (auto b = (*ins)->bind_all(row->id, row->table_name, hash, prev); !b) return fail(b.error());
  auto linked = (*ins)->run();
  (void)(*ins)->reset();
  if (!linked) return fail(linked.error());
  if (auto c = tx->commit(); !c)
    base::log::warn(kTarget, "observability commit failed (rolled back): {}", c.error().message);
}

void run_writer(sqlite::Connection conn, EventReceiver rx,
                std::shared_ptr<std::atomic<bool>> integrity_changed, bool read_mode_first,
                WriterOptions options) {
  auto last_prune = options.clock->steady_now();
  LedgerStatements cache;
  // Forces a mode lookup at the first event. Without it writes stay unchained until another holder
  // of the flag sets it.
  if (read_mode_first) integrity_changed->store(true);
  bool chained = false;
  while (auto event = rx.recv()) {
    // The flag is cleared before the lookup, not after, so a change signalled during the query
    // survives and causes another lookup at the next event.
    if (integrity_changed->exchange(false)) {
      auto mode = get_effective_integrity_mode(conn);
      if (mode) {
        chained = *mode == "hash_chain";
      } else {
        // Keep the previous decision and ask again at the next event rather than silently
        // dropping out of the chain for good.
        integrity_changed->store(true);
        base::log::warn(kTarget, "observability integrity mode lookup failed: {}",
                        mode.error().message);
      }
    }
    if (chained) {
      write_chained(conn, cache, *event);
    } else if (auto r = insert_event(conn, cache, *event); !r) {
      base::log::warn(kTarget, "observability write failed: {}", r.error().message);
      continue;
    }
    auto now = options.clock->steady_now();
    // Checked only after an event, so an idle writer does not prune. With a six-hour interval, the
    // first event handled six hours or more after the start triggers it.
    if (now - last_prune >= options.prune_interval) {
      auto pruned = prune_by_policy(conn);
      if (!pruned)
        base::log::warn(kTarget, "observability periodic prune failed: {}",
                        pruned.error().to_string());
      else if (*pruned > 0)
        base::log::info(kTarget, "observability periodic prune: removed {} old rows", *pruned);
      // Also moved forward after a failed prune, so the next attempt waits a full interval instead
      // of repeating at each event.
      last_prune = now;
    }
  }
  base::log::info(kTarget, "observability writer shut down");
}

}  // namespace

std::pair<EventSender, WriterHandle> spawn_writer_thread(
    sqlite::Connection conn, std::shared_ptr<std::atomic<bool>> integrity_changed,
    bool read_mode_first, WriterOptions options) {
  auto [tx, rx] = make_event_channel(kEventChannelCapacity);
  WriterHandle handle;
  std::promise<void> finished;
  handle.finished = finished.get_future().share();
  handle.thread =
      std::thread([conn = std::move(conn), rx = std::move(rx), flag = std::move(integrity_changed),
                   read_mode_first, options, finished = std::move(finished)]() mutable {
        run_writer(std::move(conn), std::move(rx), std::move(flag), read_mode_first, options);
        // Runs after run_writer has returned, when the receive loop has ended and the last queued
        // event has been handled.
        finished.set_value();
      });
  return {std::move(tx), std::move(handle)};
}

}  // namespace taluvo::observability
