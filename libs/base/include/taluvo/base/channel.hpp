#pragma once

// Channels shared by every library: bounded MPSC, one-shot reply, broadcast with a lag count,
// watch cell and notify-one. All are safe across the runtime's threads; waits resume on the
// waiting coroutine's executor and can be abandoned through Asio cancellation.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "taluvo/base/async_wait.hpp"

namespace taluvo::base {

// ---------------------------------------------------------------------------------------------
// Bounded multi-producer single-consumer queue.

enum class TrySendError { full, closed };

namespace detail {
template <class T>
struct MpscState {
  explicit MpscState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool closed = false;
  WaitQueue send_waiters;
  WaitQueue receive_waiters;

  // Call with the lock held; returns who to wake after unlocking.
  std::vector<std::unique_ptr<Waiter>> close_locked() {
    closed = true;
    auto a = send_waiters.take_all();
    auto b = receive_waiters.take_all();
    for (auto& w : b) a.push_back(std::move(w));
    return a;
  }
};
}  // namespace detail

template <class T>
class Receiver;

// Copies share the queue; the queue closes when the last sender is gone.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) { add_ref(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; false if the channel is closed (the value is dropped).
  boost::asio::awaitable<bool> send(T value) {
    auto s = state_;
    for (;;) {
      std::unique_ptr<detail::Waiter> wake;
      {
        std::unique_lock g(s->mutex);
        if (s->closed) co_return false;
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(value));
          wake = s->receive_waiters.pop_front();
          g.unlock();
          detail::wake(std::move(wake));
          co_return true;
        }
      }
      // Room may have appeared between the check and parking: park re-checks under the lock.
      bool sent = false;
      co_await detail::park(s, s->mutex, s->send_waiters, [&] {
        if (s->closed) return true;
        if (s->items.size() < s->capacity) {  // room appeared meanwhile: take it now
          s->items.push_back(std::move(value));
          sent = true;
          return true;
        }
        return false;
      });
      if (sent) {
        std::unique_ptr<detail::Waiter> w;
        {
          std::lock_guard g(s->mutex);
          w = s->receive_waiters.pop_front();
        }
        detail::wake(std::move(w));
        co_return true;
      }
    }
  }

  // Waits until a value could be queued without waiting; false once the channel is closed.
  // With one producer the room stays until it sends.
  boost::asio::awaitable<bool> ready() {
    auto s = state_;
    co_await detail::park(s, s->mutex, s->send_waiters,
                          [&] { return s->closed || s->items.size() < s->capacity; });
    std::lock_guard g(s->mutex);
    co_return !s->closed;
  }

  // Sends without waiting; `value` is moved from only on success.
  std::expected<void, TrySendError> try_send(T&& value) {
    std::unique_ptr<detail::Waiter> wake;
    {
      std::lock_guard g(state_->mutex);
      if (state_->closed) return std::unexpected(TrySendError::closed);
      if (state_->items.size() >= state_->capacity) return std::unexpected(TrySendError::full);
      state_->items.push_back(std::move(value));
      wake = state_->receive_waiters.pop_front();
    }
    detail::wake(std::move(wake));
    return {};
  }

  // Closes the channel for every sender; queued values stay receivable.
  void close() {
    std::vector<std::unique_ptr<detail::Waiter>> ws;
    {
      std::lock_guard g(state_->mutex);
      ws = state_->close_locked();
    }
    detail::wake_all(std::move(ws));
  }
  bool is_closed() const {
    std::lock_guard g(state_->mutex);
    return state_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) { add_ref(); }
  void add_ref() {
    std::lock_guard g(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::vector<std::unique_ptr<detail::Waiter>> ws;
    {
      std::lock_guard g(state_->mutex);
      if (--state_->senders == 0) ws = state_->close_locked();
    }
    detail::wake_all(std::move(ws));
    state_.reset();
  }
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto s = state_;
    for (;;) {
      if (auto v = try_receive()) co_return v;
      {
        std::lock_guard g(s->mutex);
        if (s->closed && s->items.empty()) co_return std::nullopt;
      }
      co_await detail::park(s, s->mutex, s->receive_waiters,
                            [&] { return !s->items.empty() || s->closed; });
    }
  }

  // Waits until a value can be taken or the channel is closed, taking nothing. A loop that
  // waits for the first of several events waits with this and then takes with try_receive(): a
  // receive() that loses such a race may have taken its value already, and it would be lost.
  boost::asio::awaitable<void> ready() {
    auto s = state_;
    co_await detail::park(s, s->mutex, s->receive_waiters,
                          [&] { return !s->items.empty() || s->closed; });
  }
  // Closed, and nothing is left to take.
  bool drained() const {
    std::lock_guard g(state_->mutex);
    return state_->closed && state_->items.empty();
  }

  std::optional<T> try_receive() {
    std::unique_ptr<detail::Waiter> wake;
    std::optional<T> v;
    {
      std::lock_guard g(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      v.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      wake = state_->send_waiters.pop_front();
    }
    detail::wake(std::move(wake));
    return v;
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!state_) return;
    std::vector<std::unique_ptr<detail::Waiter>> ws;
    {
      std::lock_guard g(state_->mutex);
      if (!state_->closed) ws = state_->close_locked();
    }
    detail::wake_all(std::move(ws));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::MpscState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// One-shot reply: one value from one sender to one receiver.

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitQueue waiters;
};
}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // False if the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    std::vector<std::unique_ptr<detail::Waiter>> ws;
    {
      std::lock_guard g(state_->mutex);
      if (state_->receiver_gone || state_->value || state_->sender_gone) return false;
      state_->value.emplace(std::move(value));
      state_->sender_gone = true;
      ws = state_->waiters.take_all();
    }
    detail::wake_all(std::move(ws));
    return true;
  }
  bool receiver_gone() const {
    std::lock_guard g(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    std::vector<std::unique_ptr<detail::Waiter>> ws;
    {
      std::lock_guard g(state_->mutex);
      state_->sender_gone = true;
      ws = state_->waiters.take_all();
    }
    detail::wake_all(std::move(ws));
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // The value, or nullopt if the sender went away without sending.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto wait = ready();
    co_await std::move(wait);
    co_return take();
  }
  // Completes once the value is sent or the sender is gone, taking nothing: a loop racing this
  // wait against other events takes the value with take() afterwards, where a receive() that
  // lost the race could have taken it already.
  boost::asio::awaitable<void> ready() {
    auto s = state_;
    co_await detail::park(s, s->mutex, s->waiters, [&] { return s->sender_gone; });
  }
  // The value if it was sent and not taken yet.
  std::optional<T> take() {
    std::lock_guard g(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    state_->receiver_gone = true;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Broadcast: every receiver sees every value unless it falls more than `capacity` behind; then
// it learns how many it missed and continues with the oldest value still kept.

struct BroadcastError {
  enum class Kind { lagged, closed, empty };
  Kind kind = Kind::closed;
  std::uint64_t missed = 0;
  std::string to_string() const {
    switch (kind) {
      case Kind::lagged:
        return "channel lagged by " + std::to_string(missed);
      case Kind::empty:
        return "channel empty";
      case Kind::closed:
        break;
    }
    return "channel closed";
  }
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::deque<T> ring;
  std::uint64_t first_seq = 0;  // sequence number of ring.front()
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WaitQueue waiters;
  std::uint64_t next_seq() const { return first_seq + ring.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& o) : state_(o.state_), next_(o.next_) { add_ref(); }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    --state_->receivers;
  }

  boost::asio::awaitable<std::expected<T, BroadcastError>> receive() {
    auto s = state_;
    for (;;) {
      if (auto r = try_receive(); r || r.error().kind != BroadcastError::Kind::empty) co_return r;
      co_await detail::park(s, s->mutex, s->waiters,
                            [&] { return s->closed || next_ < s->next_seq(); });
    }
  }

  // Without waiting: a value, `lagged` with the count missed, `empty`, or `closed` once the
  // senders are gone and everything was received.
  std::expected<T, BroadcastError> try_receive() {
    std::lock_guard g(state_->mutex);
    auto& s = *state_;
    if (next_ < s.first_seq) {
      auto missed = s.first_seq - next_;
      next_ = s.first_seq;
      return std::unexpected(BroadcastError{BroadcastError::Kind::lagged, missed});
    }
    if (next_ >= s.next_seq())
      return std::unexpected(
          BroadcastError{s.closed ? BroadcastError::Kind::closed : BroadcastError::Kind::empty, 0});
    T v = s.ring[next_ - s.first_seq];
    ++next_;
    return v;
  }

 private:
  template <class U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {
    ++state_->receivers;  // called with the lock held
  }
  void add_ref() {
    std::lock_guard g(state_->mutex);
    ++state_->receivers;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

// Copies share the stream; it closes when the last sender is gone or close() is called.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    std::lock_guard g(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::vector<std::unique_ptr<detail::Waiter>> ws;
    {
      std::lock_guard g(state_->mutex);
      if (--state_->senders == 0) {
        state_->closed = true;
        ws = state_->waiters.take_all();
      }
    }
    detail::wake_all(std::move(ws));
  }

  // Returns the number of receivers that will see the value; with none the value is dropped.
  std::size_t send(T value) {
    std::vector<std::unique_ptr<detail::Waiter>> ws;
    std::size_t n = 0;
    {
      std::lock_guard g(state_->mutex);
      if (state_->closed) return 0;
      n = state_->receivers;
      if (n == 0) {
        // Nobody to deliver to: keep sequence numbers moving without storing.
        state_->first_seq += state_->ring.size() + 1;
        state_->ring.clear();
        return 0;
      }
      state_->ring.push_back(std::move(value));
      if (state_->ring.size() > state_->capacity) {
        state_->ring.pop_front();
        ++state_->first_seq;
      }
      ws = state_->waiters.take_all();
    }
    detail::wake_all(std::move(ws));
    return n;
  }

  // A receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard g(state_->mutex);
    return BroadcastReceiver<T>(state_, state_->next_seq());
  }
  std::size_t receiver_count() const {
    std::lock_guard g(state_->mutex);
    return state_->receivers;
  }
  void close() {
    std::vector<std::unique_ptr<detail::Waiter>> ws;
    {
      std::lock_guard g(state_->mutex);
      state_->closed = true;
      ws = state_->waiters.take_all();
    }
    detail::wake_all(std::move(ws));
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// ---------------------------------------------------------------------------------------------
// Watch cell: the latest value; receivers wait for a newer one.

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  bool closed = false;
  WaitQueue waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // The latest value (does not mark it seen).
  T get() const {
    std::lock_guard g(state_->mutex);
    return state_->value;
  }
  // The latest value, marked seen.
  T get_and_mark_seen() {
    std::lock_guard g(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // A value newer than the last one seen is waiting (does not mark it seen).
  bool has_changed() const {
    std::lock_guard g(state_->mutex);
    return state_->version != seen_;
  }
  // The sender is gone.
  bool is_closed() const {
    std::lock_guard g(state_->mutex);
    return state_->closed;
  }
  // Waits for a value newer than the last one seen and marks it seen; false once the sender is
  // gone and nothing newer is left.
  boost::asio::awaitable<bool> changed() {
    auto s = state_;
    co_await detail::park(s, s->mutex, s->waiters,
                          [&] { return s->version != seen_ || s->closed; });
    std::lock_guard g(s->mutex);
    if (s->version == seen_) co_return false;
    seen_ = s->version;
    co_return true;
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {
    state_->senders = 1;
  }
  WatchSender(const WatchSender& o) : state_(o.state_) {
    std::lock_guard g(state_->mutex);
    ++state_->senders;
  }
  WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::vector<std::unique_ptr<detail::Waiter>> ws;
    {
      std::lock_guard g(state_->mutex);
      if (--state_->senders == 0) {
        state_->closed = true;
        ws = state_->waiters.take_all();
      }
    }
    detail::wake_all(std::move(ws));
  }

  void send(T value) {
    std::vector<std::unique_ptr<detail::Waiter>> ws;
    {
      std::lock_guard g(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      ws = state_->waiters.take_all();
    }
    detail::wake_all(std::move(ws));
  }
  T get() const {
    std::lock_guard g(state_->mutex);
    return state_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard g(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

// ---------------------------------------------------------------------------------------------
// Notify-one: wakes one waiter, or stores a single permit for the next one if nobody waits.
// Copies share one state.

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}

  void notify_one() {
    std::unique_ptr<detail::Waiter> w;
    {
      std::lock_guard g(state_->mutex);
      w = state_->waiters.pop_front();
      if (!w) state_->permit = true;
    }
    detail::wake(std::move(w));
  }

  // Independent of this object's lifetime.
  boost::asio::awaitable<void> notified() { return wait(state_); }

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;
    detail::WaitQueue waiters;
  };
  static boost::asio::awaitable<void> wait(std::shared_ptr<State> s) {
    co_await detail::park(s, s->mutex, s->waiters,
                          [&s] { return std::exchange(s->permit, false); });
  }
  std::shared_ptr<State> state_;
};

}  // namespace taluvo::base
