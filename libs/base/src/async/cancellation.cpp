/*
 * Cancels a shared state once, waking its parked waiters and then running its callbacks, and links
 * child tokens by registering such a callback on the parent.
 */
#include "taluvo/base/cancellation.hpp"

namespace taluvo::base {

void CancellationToken::Registration::reset() {
  if (auto s = state_.lock()) {
    std::lock_guard g(s->mutex);
    std::erase_if(s->callbacks, [this](const auto& c) { return c.first == id_; });
  }
  state_.reset();
}

void CancellationToken::cancel() const {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::vector<std::unique_ptr<detail::Waiter>> waiters;
  {
    std::lock_guard g(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Taken out under the lock but run after it, so a callback may use this token again without
    // deadlock.
    callbacks.swap(state_->callbacks);
    waiters = state_->waiters.take_all();
  }
  detail::wake_all(std::move(waiters));
  for (auto& [id, fn] : callbacks) fn();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard g(state_->mutex);
  return state_->cancelled;
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    // Checking and adding under one lock means a concurrent cancel() either finds the callback in
    // the list or is noticed here, and fn runs at once.
    std::lock_guard g(state_->mutex);
    if (!state_->cancelled) {
      auto id = ++state_->next_id;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  std::weak_ptr<State> weak = c.state_;
  auto link = on_cancel([weak] {
    if (auto s = weak.lock()) {
      CancellationToken t;
      t.state_ = s;
      t.cancel();
    }
  });
  // Locked only now: with the parent already cancelled, on_cancel() has just run the callback,
  // which takes this same mutex.
  std::lock_guard g(c.state_->mutex);
  c.state_->parent = std::move(link);
  return c;
}

}  // namespace taluvo::base
