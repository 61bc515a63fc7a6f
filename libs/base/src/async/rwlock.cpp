/*
 * A reader-writer lock for coroutines that favours writers: while one is waiting, new readers are
 * held back. The counters and wait queues live in a shared state block that guards and waiting
 * coroutines co-own, so it outlasts the lock object. Releasing a guard updates the counters under
 * the mutex, picks the waiters to wake and wakes them once the mutex is free. A woken coroutine
 * owns nothing yet: it has to pass its check again before it gets a guard.
 */
#include <exception>
#include <vector>

#include "taluvo/base/async_rwlock.hpp"

namespace taluvo::base {

struct AsyncRwLock::State {
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  // Counts a writer until it takes the lock or gives up, even after it left write_waiters, so
  // readers cannot slip in before its re-check.
  std::size_t waiting_writers = 0;
  detail::WaitQueue read_waiters;
  detail::WaitQueue write_waiters;

  // With the lock held: who may go on now that the lock's state changed.
  std::vector<std::unique_ptr<detail::Waiter>> grant_locked() {
    std::vector<std::unique_ptr<detail::Waiter>> out;
    if (writer) return out;
    if (waiting_writers > 0) {
      // With two of three readers still inside, nobody is woken; the last one to leave wakes a
      // single writer.
      if (readers == 0) {
        if (auto w = write_waiters.pop_front()) out.push_back(std::move(w));
      }
      return out;
    }
    return read_waiters.take_all();
  }
};

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::release() {
  if (!state_) return;
  // Emptying the guard first makes a second release a no-op, while the local pointer keeps the
  // mutex alive.
  auto s = std::move(state_);
  std::vector<std::unique_ptr<detail::Waiter>> wake;
  {
    std::lock_guard g(s->mutex);
    --s->readers;
    wake = s->grant_locked();
  }
  detail::wake_all(std::move(wake));
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::release() {
  if (!state_) return;
  auto s = std::move(state_);
  std::vector<std::unique_ptr<detail::Waiter>> wake;
  {
    std::lock_guard g(s->mutex);
    s->writer = false;
    wake = s->grant_locked();
  }
  detail::wake_all(std::move(wake));
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  return read_impl(state_);
}
boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  return write_impl(state_);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard g(state_->mutex);
  if (state_->writer || state_->waiting_writers > 0) return std::nullopt;
  ++state_->readers;
  return ReadGuard(state_);
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard g(state_->mutex);
  return state_->readers;
}

std::size_t AsyncRwLock::waiting_writers() const {
  std::lock_guard g(state_->mutex);
  return state_->waiting_writers;
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read_impl(std::shared_ptr<State> s) {
  // A wake-up only says the state changed: each round re-checks under the mutex.
  for (;;) {
    bool granted = false;
    co_await detail::park(s, s->mutex, s->read_waiters, [&] {
      if (s->writer || s->waiting_writers > 0) return false;
      ++s->readers;
      granted = true;
      return true;
    });
    if (granted) co_return ReadGuard(s);
  }
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write_impl(std::shared_ptr<State> s) {
  {
    std::lock_guard g(s->mutex);
    // A newcomer may not overtake writers that already wait.
    if (!s->writer && s->readers == 0 && s->waiting_writers == 0) {
      s->writer = true;
      co_return WriteGuard(s);
    }
    // Counted once, outside the loop, so repeated wake-ups do not count this writer twice.
    ++s->waiting_writers;
  }
  std::exception_ptr failure;
  try {
    for (;;) {
      bool granted = false;
      co_await detail::park(s, s->mutex, s->write_waiters, [&] {
        if (s->writer || s->readers > 0) return false;
        s->writer = true;
        --s->waiting_writers;
        granted = true;
        return true;
      });
      if (granted) co_return WriteGuard(s);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Abandoned: the readers held back for this writer may go (or the next writer).
  std::vector<std::unique_ptr<detail::Waiter>> wake;
  {
    std::lock_guard g(s->mutex);
    --s->waiting_writers;
    wake = s->grant_locked();
  }
  detail::wake_all(std::move(wake));
  std::rethrow_exception(failure);
}

}  // namespace taluvo::base
