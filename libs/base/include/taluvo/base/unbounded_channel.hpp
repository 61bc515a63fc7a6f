#pragma once

// Unbounded single-receiver queue with explicit sender and receiver ends: the receiver learns
// when the sender is gone (after the buffered items), the sender learns when the receiver is.
// Dropping the receiver drops what is buffered at once, so values that own resources (reply
// slots, descriptors) are released with it. An abandoned receive reports Cancelled.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "taluvo/base/async_wait.hpp"

namespace taluvo::base {

template <class T>
class UnboundedQueue {
 public:
  // False when the receiver is gone (the item is dropped).
  bool push(T item) {
    std::unique_ptr<detail::Waiter> w;
    {
      std::lock_guard g(mutex_);
      if (receiver_gone_) return false;
      items_.push_back(std::move(item));
      w = waiters_.pop_front();
    }
    detail::wake(std::move(w));
    return true;
  }
  void close_sender() {
    std::unique_ptr<detail::Waiter> w;
    {
      std::lock_guard g(mutex_);
      sender_gone_ = true;
      w = waiters_.pop_front();
    }
    detail::wake(std::move(w));
  }
  void close_receiver() {
    std::deque<T> drop;
    {
      std::lock_guard g(mutex_);
      receiver_gone_ = true;
      drop.swap(items_);
    }
  }
  bool receiver_gone() const {
    std::lock_guard g(mutex_);
    return receiver_gone_;
  }

  enum class PopStatus { Item, Ended, Cancelled };
  struct Popped {
    PopStatus status = PopStatus::Ended;
    std::optional<T> item;
  };

  std::optional<T> try_pop() {
    std::lock_guard g(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Completes once an item is queued or the sender is gone, taking nothing; false when the
  // wait was abandoned.
  static boost::asio::awaitable<bool> ready(std::shared_ptr<UnboundedQueue> self) {
    auto wait = detail::park_or_cancelled(self, self->mutex_, self->waiters_, [s = self.get()] {
      return !s->items_.empty() || s->sender_gone_;
    });
    co_return co_await std::move(wait);
  }
  // The sender is gone and nothing is left to take.
  bool ended() const {
    std::lock_guard g(mutex_);
    return sender_gone_ && items_.empty();
  }

  static boost::asio::awaitable<Popped> pop(std::shared_ptr<UnboundedQueue> self) {
    for (;;) {
      {
        std::lock_guard g(self->mutex_);
        if (!self->items_.empty()) {
          Popped p{PopStatus::Item, std::move(self->items_.front())};
          self->items_.pop_front();
          co_return p;
        }
        if (self->sender_gone_) co_return Popped{PopStatus::Ended, std::nullopt};
      }
      auto wait = detail::park_or_cancelled(self, self->mutex_, self->waiters_, [s = self.get()] {
        return !s->items_.empty() || s->sender_gone_;
      });
      bool ok = co_await std::move(wait);
      if (!ok) co_return Popped{PopStatus::Cancelled, std::nullopt};
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  detail::WaitQueue waiters_;
};

// Sending end; closes the sender side when destroyed.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(std::shared_ptr<UnboundedQueue<T>> s) : state_(std::move(s)) {}
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~UnboundedSender() { reset(); }
  bool send(T item) const { return state_ && state_->push(std::move(item)); }
  bool receiver_gone() const { return !state_ || state_->receiver_gone(); }
  void reset() {
    if (state_) std::exchange(state_, nullptr)->close_sender();
  }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<UnboundedQueue<T>> state_;
};

// Receiving end; closes the receiver side (and drops what is buffered) when destroyed.
template <class T>
class UnboundedReceiver {
 public:
  using Popped = typename UnboundedQueue<T>::Popped;
  using PopStatus = typename UnboundedQueue<T>::PopStatus;

  UnboundedReceiver() = default;
  explicit UnboundedReceiver(std::shared_ptr<UnboundedQueue<T>> s) : state_(std::move(s)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { reset(); }
  boost::asio::awaitable<Popped> recv() const {
    if (!state_) co_return Popped{PopStatus::Ended, std::nullopt};
    co_return co_await UnboundedQueue<T>::pop(state_);
  }
  std::optional<T> try_recv() const { return state_ ? state_->try_pop() : std::nullopt; }
  // Waits for an item (or the end) without taking it: see Receiver::ready() in channel.hpp.
  boost::asio::awaitable<bool> ready() const {
    if (!state_) co_return true;
    co_return co_await UnboundedQueue<T>::ready(state_);
  }
  bool ended() const { return !state_ || state_->ended(); }
  void reset() {
    if (state_) std::exchange(state_, nullptr)->close_receiver();
  }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<UnboundedQueue<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<UnboundedQueue<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace taluvo::base
