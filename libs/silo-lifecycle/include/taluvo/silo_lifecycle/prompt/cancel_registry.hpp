#pragma once

// Running turns by turn key, so a cancel from outside the turn (the chat's cancel button, a
// channel's cancel) can trip the turn's token. A registration lasts as long as its guard.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "taluvo/acp/cancel.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

struct TurnKey {
  std::string silo;
  std::string caller;
  std::string thread;
  friend auto operator<=>(const TurnKey&, const TurnKey&) = default;
};

class CancelRegistry;

class RegistryGuard {
 public:
  RegistryGuard(RegistryGuard&& other) noexcept = default;
  RegistryGuard& operator=(RegistryGuard&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~RegistryGuard() { release(); }

 private:
  friend class CancelRegistry;
  struct State;
  void release() noexcept;
  explicit RegistryGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancelRegistry {
 public:
  CancelRegistry();
  // Replaces (without cancelling) an earlier registration under the same key.
  RegistryGuard register_(std::string silo, std::string caller, std::string thread,
                          acp::TurnCancel cancel);
  // Nothing when a turn of the same silo and caller already holds `turn_id`.
  std::optional<RegistryGuard> register_turn(std::string silo, std::string caller,
                                             std::string thread, acp::TurnCancel cancel,
                                             std::string turn_id);
  bool cancel_turn_by_key(const std::string& silo, const std::string& caller,
                          const std::string& thread) const;
  // Only browser-chat registrations match.
  bool cancel_browser_turn(const std::string& silo, const std::string& turn_id) const;

 private:
  friend class RegistryGuard;
  struct Entry {
    std::shared_ptr<acp::TurnCancel> cancel;
    std::optional<std::string> turn_id;
  };
  struct Shared {
    std::mutex mutex;
    std::map<TurnKey, Entry> entries;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace taluvo::silo_lifecycle::silo_prompt
