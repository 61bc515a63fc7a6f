#pragma once

// Cancelling a turn, whether "session/cancel" reached the agent, and the wait that ends a turn
// on the service's stop, the user's cancel or inactivity.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "taluvo/acp/activity.hpp"
#include "taluvo/base/async.hpp"

namespace taluvo::acp {

struct CancelDelivered {};
struct CancelFailed {
  std::string text;
};
struct CancelNotAttempted {};
using CancelDelivery = std::variant<CancelNotAttempted, CancelDelivered, CancelFailed>;

class TurnCancel {
 public:
  TurnCancel();
  static TurnCancel new_() { return TurnCancel(); }
  const base::CancellationToken& token() const { return token_; }
  void cancel() const { token_.cancel(); }
  // The first recorded outcome stays.
  void record_delivery(std::variant<CancelDelivered, CancelFailed> outcome) const;
  CancelDelivery delivery() const;

 private:
  struct Cell {
    std::mutex mutex;
    std::optional<std::variant<CancelDelivered, CancelFailed>> outcome;
  };
  base::CancellationToken token_;
  std::shared_ptr<Cell> cell_;
};

namespace cancel {
// Completes as soon as `outer` or the turn's token is cancelled or the turn went idle.
base::Awaitable<void> wait_for_cancel_or_inactivity(base::CancellationToken outer,
                                                    TurnCancel cancel, TurnActivity activity,
                                                    std::chrono::steady_clock::duration timeout);
}  // namespace cancel

}  // namespace taluvo::acp
