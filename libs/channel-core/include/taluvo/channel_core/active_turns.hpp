#pragma once

// The worker's registry of running turns, one per conversation, through which a stop word in
// a conversation finds and stops the turn that runs there.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ports.hpp"

namespace taluvo::channel_core {

// How long a stopped turn may take to settle, and how long the silo's cancel may take.
inline constexpr std::chrono::seconds kSettleBound{30};
inline constexpr std::chrono::seconds kCancelBound{30};

// The conversation as the silo sees it: the second part carries ":g<generation>" once the
// conversation has been started afresh.
ConversationKey silo_conversation(const ConversationKey& key, std::uint32_t generation);

class ActiveTurn {
 public:
  ActiveTurn(std::string message, ConversationKey conversation, std::string silo)
      : message_(std::move(message)),
        conversation_(std::move(conversation)),
        silo_(std::move(silo)) {}

  const std::string& message() const { return message_; }
  const ConversationKey& conversation() const { return conversation_; }
  const std::string& silo() const { return silo_; }
  const base::CancellationToken& cancellation() const { return cancellation_; }

  // Records the first stop's time and triggers the token; later stops keep the first time.
  void stop(base::time::SystemTime now);
  // What is left of the settle bound since the first stop (the whole bound when unstopped).
  std::chrono::nanoseconds settle_remaining(base::time::SystemTime now) const;

 private:
  std::string message_;
  ConversationKey conversation_;
  std::string silo_;
  base::CancellationToken cancellation_;
  mutable std::mutex mutex_;
  std::optional<base::time::SystemTime> stop_requested_at_;
};

class ActiveTurns : public std::enable_shared_from_this<ActiveTurns> {
 public:
  // Takes the entry out when dropped, unless a later registration replaced it.
  class Guard {
   public:
    Guard(std::shared_ptr<ActiveTurns> registry, std::string lane, std::shared_ptr<ActiveTurn> turn)
        : registry_(std::move(registry)), lane_(std::move(lane)), turn_(std::move(turn)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    const std::shared_ptr<ActiveTurn>& turn() const { return turn_; }

   private:
    std::shared_ptr<ActiveTurns> registry_;
    std::string lane_;
    std::shared_ptr<ActiveTurn> turn_;
  };

  static std::shared_ptr<ActiveTurns> create() { return std::make_shared<ActiveTurns>(); }

  Guard register_turn(std::string lane, std::string message, ConversationKey conversation,
                      std::string silo);
  std::shared_ptr<ActiveTurn> get(const std::string& lane) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ActiveTurn>> turns_;
};

}  // namespace taluvo::channel_core
