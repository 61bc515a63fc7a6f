/*
 * Tracks the running turn of each lane so that it can be found and stopped. Registering a turn
 * returns a guard, and the entry stays until that guard is destroyed or another turn takes the
 * lane. A stop records its time before it cancels, and the remaining settle time is counted from
 * that moment.
 */
#include "taluvo/channel_core/active_turns.hpp"

namespace taluvo::channel_core {

ConversationKey silo_conversation(const ConversationKey& key, std::uint32_t generation) {
  // Generation 3 turns "chat" into "chat:g3".
  if (generation == 0) return key;
  return {key.first, key.second + ":g" + std::to_string(generation)};
}

void ActiveTurn::stop(base::time::SystemTime now) {
  {
    std::lock_guard g(mutex_);
    // Only the first stop sets the time, so repeated stops can't prolong the settle window.
    if (!stop_requested_at_) stop_requested_at_ = now;
  }
  cancellation_.cancel();
}

std::chrono::nanoseconds ActiveTurn::settle_remaining(base::time::SystemTime now) const {
  std::lock_guard g(mutex_);
  if (!stop_requested_at_ || now <= *stop_requested_at_) return kSettleBound;
  auto passed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *stop_requested_at_);
  return passed >= kSettleBound ? std::chrono::nanoseconds(0) : kSettleBound - passed;
}

ActiveTurns::Guard::~Guard() {
  if (!registry_) return;
  std::lock_guard g(registry_->mutex_);
  auto it = registry_->turns_.find(lane_);
  // A later turn may have replaced this one in the lane, and its entry must survive.
  if (it != registry_->turns_.end() && it->second == turn_) registry_->turns_.erase(it);
}

ActiveTurns::Guard ActiveTurns::register_turn(std::string lane, std::string message,
                                              ConversationKey conversation, std::string silo) {
  auto turn =
      std::make_shared<ActiveTurn>(std::move(message), std::move(conversation), std::move(silo));
  {
    std::lock_guard g(mutex_);
    turns_[lane] = turn;
  }
  return Guard(shared_from_this(), std::move(lane), std::move(turn));
}

std::shared_ptr<ActiveTurn> ActiveTurns::get(const std::string& lane) const {
  std::lock_guard g(mutex_);
  auto it = turns_.find(lane);
  return it == turns_.end() ? nullptr : it->second;
}

}  // namespace taluvo::channel_core
