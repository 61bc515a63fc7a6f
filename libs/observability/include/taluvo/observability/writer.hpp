#pragma once

// The single ledger writer thread and the channel producers reach it through. Sending never
// waits: a full channel drops the event.

#include <atomic>
#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "taluvo/base/thread_channel.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/observability/ledger.hpp"

namespace taluvo::observability {

inline constexpr std::size_t kEventChannelCapacity = 1024;

using SendError = base::ThreadSendError;

// A sending handle; copies share the channel, which closes when the last one is gone.
using EventSender = base::ThreadSender<ObservabilityEvent>;
// The receiving side, owned by the writer thread.
using EventReceiver = base::ThreadReceiver<ObservabilityEvent>;

std::pair<EventSender, EventReceiver> make_event_channel(
    std::size_t capacity = kEventChannelCapacity);

// The shared handle producers of other subsystems use; empty until start-up fills it.
class ObservabilitySink {
 public:
  void set(EventSender sender);
  // Takes the sender out (shutdown), which lets the writer finish once the queue is drained.
  std::optional<EventSender> take();
  std::expected<void, SendError> send(ObservabilityEvent event) const;

 private:
  mutable std::mutex mutex_;
  std::optional<EventSender> sender_;
};

// Queues the event or drops it; never blocks, never fails.
void try_send_event(const ObservabilitySink& sink, ObservabilityEvent event);

struct WriterHandle {
  std::thread thread;
  // Waits up to `bound` for the writer to finish; false when it did not (then it is detached).
  bool join_for(std::chrono::milliseconds bound);
  // Ready once the writer's loop has returned.
  std::shared_future<void> finished;
};

struct WriterOptions {
  // Period of the retention prune; a test seam.
  std::chrono::seconds prune_interval{21600};
  // What the period is measured on (tests pass a ManualClock).
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
};

// Starts the writer on its own thread; `integrity_changed` makes it re-read the integrity mode
// before the next event.
std::pair<EventSender, WriterHandle> spawn_writer_thread(
    sqlite::Connection conn, std::shared_ptr<std::atomic<bool>> integrity_changed,
    bool read_mode_first, WriterOptions options = {});

}  // namespace taluvo::observability
