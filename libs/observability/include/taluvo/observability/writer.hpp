#pragma once

// The single ledger writer thread and the channel producers reach it through. Sending never
// waits: a full channel drops the event.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <taluvo/observability/ledger.hpp>
#include <thread>

namespace taluvo::observability {

inline constexpr std::size_t kEventChannelCapacity = 1024;

enum class SendError { full, closed };

namespace detail {
struct EventQueue {
  explicit EventQueue(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ObservabilityEvent> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// A sending handle; copies share the channel, which closes when the last one is gone.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<detail::EventQueue> q);
  EventSender(const EventSender& other);
  EventSender& operator=(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  std::expected<void, SendError> try_send(ObservabilityEvent event) const;
  // Free slots at this moment (a snapshot: other producers may take them).
  std::size_t free_slots() const;
  std::size_t capacity() const;
  // True once the receiver is gone.
  bool closed() const;
  bool valid() const { return queue_ != nullptr; }

 private:
  void release();
  std::shared_ptr<detail::EventQueue> queue_;
};

// The receiving side, owned by the writer thread.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventQueue> q) : queue_(std::move(q)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();
  // Blocks for the next event; nullopt once every sender is gone and the queue is drained.
  std::optional<ObservabilityEvent> recv();
  // Without waiting; nullopt when the queue is empty.
  std::optional<ObservabilityEvent> try_recv();

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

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
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

struct WriterOptions {
  // Period of the retention prune; a test seam.
  std::chrono::seconds prune_interval{21600};
};

// Starts the writer on its own thread; `integrity_changed` makes it re-read the integrity mode
// before the next event.
std::pair<EventSender, WriterHandle> spawn_writer_thread(
    sqlite::Connection conn, std::shared_ptr<std::atomic<bool>> integrity_changed,
    bool read_mode_first, WriterOptions options = {});

}  // namespace taluvo::observability
