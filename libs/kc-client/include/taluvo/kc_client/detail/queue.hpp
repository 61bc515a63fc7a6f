#pragma once

// Unbounded single-receiver queue with explicit sender and receiver ends: the receiver learns
// when every sender is gone (after the buffered items), a sender learns when the receiver is.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "taluvo/kc_client/detail/wait.hpp"

namespace taluvo::kc_client::detail {

template <class T>
class QueueState {
 public:
  // False when the receiver is gone (the item is dropped).
  bool push(T item) {
    WaitList::Wake w;
    {
      std::lock_guard g(mutex_);
      if (receiver_gone_) return false;
      items_.push_back(std::move(item));
      w = waiters_.pop_front();
    }
    wake(std::move(w));
    return true;
  }
  void close_sender() {
    WaitList::Wake w;
    {
      std::lock_guard g(mutex_);
      sender_gone_ = true;
      w = waiters_.pop_front();
    }
    wake(std::move(w));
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

  static boost::asio::awaitable<Popped> pop(std::shared_ptr<QueueState> self) {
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
      bool ok = co_await park(self, self->mutex_, self->waiters_,
                              [s = self.get()] { return !s->items_.empty() || s->sender_gone_; });
      if (!ok) co_return Popped{PopStatus::Cancelled, std::nullopt};
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  WaitList waiters_;
};

// Sending end; closes the sender side when destroyed.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<QueueState<T>> s) : state_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }
  bool send(T item) const { return state_ && state_->push(std::move(item)); }
  bool receiver_gone() const { return !state_ || state_->receiver_gone(); }
  void reset() {
    if (state_) std::exchange(state_, nullptr)->close_sender();
  }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

// Receiving end; closes the receiver side (and drops what is buffered) when destroyed.
template <class T>
class Receiver {
 public:
  using Popped = typename QueueState<T>::Popped;
  using PopStatus = typename QueueState<T>::PopStatus;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<QueueState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }
  boost::asio::awaitable<Popped> recv() const {
    if (!state_) co_return Popped{PopStatus::Ended, std::nullopt};
    co_return co_await QueueState<T>::pop(state_);
  }
  std::optional<T> try_recv() const { return state_ ? state_->try_pop() : std::nullopt; }
  void reset() {
    if (state_) std::exchange(state_, nullptr)->close_receiver();
  }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto s = std::make_shared<QueueState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace taluvo::kc_client::detail
