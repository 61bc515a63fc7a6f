/*
 * Turns a cancellation token into either a probe to poll or a watch that posts an action to the
 * connection's executor while the watch lives.
 */
#include <atomic>
#include <boost/asio/post.hpp>

#include "client_common.hpp"
#include "taluvo/base/cancellation.hpp"

namespace taluvo::net::detail {

struct CancelWatch::State {
  std::atomic<bool> active{true};
  base::CancellationToken::Registration registration;
};

std::function<bool()> cancel_probe(const base::CancellationToken* token) {
  if (!token) return [] { return false; };
  // Captures the raw pointer, so the token must outlive the returned probe.
  return [token] { return token->is_cancelled(); };
}

CancelWatch::CancelWatch(const base::CancellationToken* token,
                         boost::asio::any_io_executor executor, std::function<void()> on_cancel)
    : state_(std::make_shared<State>()) {
  // Without a token nothing is registered, and on_cancel never runs.
  if (!token) return;
  // The token may fire on any thread; the action runs on the connection's own executor.
  state_->registration =
      token->on_cancel([weak = std::weak_ptr(state_), executor, on_cancel = std::move(on_cancel)] {
        boost::asio::post(executor, [weak, on_cancel] {
          // The watch may be destroyed between the post and this run; the weak pointer then fails
          // to lock and the action is skipped.
          auto s = weak.lock();
          if (s && s->active) on_cancel();
        });
      });
}

CancelWatch::~CancelWatch() {
  state_->active = false;
  state_->registration.reset();
}

bool CancelWatch::is_cancelled(const base::CancellationToken* token) {
  return token && token->is_cancelled();
}

}  // namespace taluvo::net::detail
