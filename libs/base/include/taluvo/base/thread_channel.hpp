#pragma once

// A bounded queue from any thread to one dedicated consumer thread that blocks on it. try_send
// never waits: a full queue or a gone receiver refuses the value; a coroutine that must not
// drop the value co_awaits send(), which parks (never blocking its thread) until there is room.
// The stream ends for the receiver once the last sender is gone and the queue is drained.
// Unlike channel.hpp the receiving end needs no executor, so a plain std::thread can own it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "taluvo/base/async_wait.hpp"

namespace taluvo::base {

enum class ThreadSendError { full, closed };

namespace detail {
template <class T>
struct ThreadChannelState {
  explicit ThreadChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitQueue room;  // coroutines in send() waiting for a free slot
};
}  // namespace detail

template <class T>
class ThreadSender;
template <class T>
class ThreadReceiver;
template <class T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> make_thread_channel(std::size_t capacity);

// Copies share the queue; a default-constructed sender is permanently closed.
template <class T>
class ThreadSender {
 public:
  ThreadSender() = default;
  ThreadSender(const ThreadSender& other) : state_(other.state_) { add_ref(); }
  ThreadSender(ThreadSender&& other) noexcept : state_(std::move(other.state_)) {}
  ThreadSender& operator=(const ThreadSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  ThreadSender& operator=(ThreadSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ThreadSender() { release(); }

  std::expected<void, ThreadSendError> try_send(T value) const { return push(value); }

  // Queues all of `values` or none of them: `full` unless every one fits with `keep_free` slots
  // still free afterwards (room left for other producers). Moves from `values` only when they
  // were queued.
  std::expected<void, ThreadSendError> try_send_all(std::vector<T>& values,
                                                    std::size_t keep_free = 0) const {
    if (!state_) return std::unexpected(ThreadSendError::closed);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(ThreadSendError::closed);
      std::size_t room = state_->capacity - state_->items.size();
      if (keep_free > room || values.size() > room - keep_free)
        return std::unexpected(ThreadSendError::full);
      for (auto& v : values) state_->items.push_back(std::move(v));
    }
    state_->ready.notify_one();
    return {};
  }

  // Queues the value once there is room, waiting on the receiver without blocking the thread;
  // `closed` once the receiver is gone. A cancelled wait ends in operation_aborted and queues
  // nothing.
  boost::asio::awaitable<std::expected<void, ThreadSendError>> send(T value) const {
    auto state = state_;
    if (!state) co_return std::unexpected(ThreadSendError::closed);
    for (;;) {
      auto pushed = push(value);
      if (pushed || pushed.error() == ThreadSendError::closed) co_return pushed;
      co_await detail::park(state, state->mutex, state->room, [&] {
        return !state->receiver_alive || state->items.size() < state->capacity;
      });
    }
  }
  // Free slots at this moment (a snapshot: other producers may take them).
  std::size_t free_slots() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return 0;
    return state_->capacity - state_->items.size();
  }
  std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  // True once the receiver is gone.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }
  bool valid() const { return state_ != nullptr; }

 private:
  // Moves from `value` only when it was queued.
  std::expected<void, ThreadSendError> push(T& value) const {
    if (!state_) return std::unexpected(ThreadSendError::closed);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(ThreadSendError::closed);
      if (state_->items.size() >= state_->capacity) return std::unexpected(ThreadSendError::full);
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return {};
  }
  friend std::pair<ThreadSender, ThreadReceiver<T>> make_thread_channel<T>(std::size_t);
  explicit ThreadSender(std::shared_ptr<detail::ThreadChannelState<T>> s) : state_(std::move(s)) {
    add_ref();
  }
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    // The receiver may be waiting for exactly this: the end of the stream.
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ThreadChannelState<T>> state_;
};

// Owned by the consumer thread. Dropping it refuses later sends and discards what is queued.
template <class T>
class ThreadReceiver {
 public:
  ThreadReceiver(ThreadReceiver&&) noexcept = default;
  ThreadReceiver& operator=(ThreadReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ThreadReceiver(const ThreadReceiver&) = delete;
  ThreadReceiver& operator=(const ThreadReceiver&) = delete;
  ~ThreadReceiver() { close(); }

  // Blocks for the next value; nullopt once every sender is gone and the queue is drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    auto v = pop_locked();
    auto waiting = state_->room.take_all();
    lock.unlock();
    detail::wake_all(std::move(waiting));
    return v;
  }
  // Without waiting; nullopt when the queue is empty.
  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    auto v = pop_locked();
    auto waiting = state_->room.take_all();
    lock.unlock();
    detail::wake_all(std::move(waiting));
    return v;
  }

 private:
  friend std::pair<ThreadSender<T>, ThreadReceiver> make_thread_channel<T>(std::size_t);
  explicit ThreadReceiver(std::shared_ptr<detail::ThreadChannelState<T>> s)
      : state_(std::move(s)) {}
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    return v;
  }
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    auto waiting = state_->room.take_all();
    lock.unlock();
    detail::wake_all(std::move(waiting));
  }
  std::shared_ptr<detail::ThreadChannelState<T>> state_;
};

// A capacity of 0 is taken as 1 so that a channel can always carry something.
template <class T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> make_thread_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ThreadChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {ThreadSender<T>(state), ThreadReceiver<T>(state)};
}

}  // namespace taluvo::base
