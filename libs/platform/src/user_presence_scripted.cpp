/*
 * Plays a presence check whose outcome the caller supplies: verify stores the callback and answer
 * later hands it a result. One callback is held at a time, so a second verify replaces the first.
 */
#include "taluvo/platform/user_presence.hpp"

namespace taluvo::platform {

// Holds a bare pointer, so the owner must outlive each check on which stop is called.
struct ScriptedUserPresence::Check final : PresenceCheck {
  explicit Check(ScriptedUserPresence* owner) : owner(owner) {}
  void stop() override {
    std::lock_guard lock(owner->mutex_);
    owner->pending_ = nullptr;
    ++owner->stopped_;
  }
  ScriptedUserPresence* owner;
};

bool ScriptedUserPresence::is_available() {
  std::lock_guard lock(mutex_);
  return available_;
}

std::shared_ptr<PresenceCheck> ScriptedUserPresence::verify(
    std::string reason, std::function<void(PresenceResult)> done) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(done);
  reason_ = std::move(reason);
  ++started_;
  return std::make_shared<Check>(this);
}

void ScriptedUserPresence::set_available(bool a) {
  std::lock_guard lock(mutex_);
  available_ = a;
}

bool ScriptedUserPresence::answer(PresenceResult r) {
  // Moved out under the lock but called after its release, so the callback may use this object
  // again without deadlock.
  std::function<void(PresenceResult)> done;
  {
    std::lock_guard lock(mutex_);
    done = std::move(pending_);
    pending_ = nullptr;
  }
  if (!done) return false;
  done(std::move(r));
  return true;
}

std::optional<std::string> ScriptedUserPresence::last_reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

int ScriptedUserPresence::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

int ScriptedUserPresence::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace taluvo::platform
