#pragma once

// CancellationToken: a shared flag that services watch to know when to stop. Copies share one
// state; a child token is cancelled with its parent (never the other way round). Safe to use
// from any thread.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "taluvo/base/async_wait.hpp"

namespace taluvo::base {

class CancellationToken {
  struct State;

 public:
  // Unregisters its callback when destroyed; keep it as long as the callback must run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
      }
      return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancellationToken;
    Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancellationToken() : state_(std::make_shared<State>()) {}

  // Cancels this token and every child; callbacks run once, on the cancelling thread.
  void cancel() const;
  bool is_cancelled() const;

  // A new token cancelled together with this one (immediately if this one already is).
  CancellationToken child() const;

  // Runs `fn` on cancellation (at once, on this thread, if already cancelled).
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  // Completes when the token is cancelled. Independent of this object's lifetime.
  boost::asio::awaitable<void> cancelled() const { return wait_cancelled(state_); }

 private:
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    detail::WaitQueue waiters;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    std::uint64_t next_id = 0;
    Registration parent;  // the link that cancels this token with its parent
  };
  static boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<State> s) {
    co_await detail::park(s, s->mutex, s->waiters, [&s] { return s->cancelled; });
  }
  std::shared_ptr<State> state_;
};

}  // namespace taluvo::base
