#pragma once

// Confirming that the user is at the machine, in place of a platform biometric prompt: the
// fingerprint service (fprintd, net.reactivated.Fprint on the system bus) with a prompt showing
// the reason and a Cancel button. Available only with a reader and fingers enrolled for this
// user; without fprintd, or without a display, it is unavailable and approval codes serve.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "taluvo/platform/notification_shell_port.hpp"

namespace taluvo::platform {

enum class PresenceOutcome {
  Verified,     // a finger matched
  NoMatch,      // a finger was read and did not match
  Cancelled,    // the user pressed Cancel
  Unavailable,  // no service, reader or enrolled finger; or the device is busy
  Failed,       // anything else; see detail
};

struct PresenceResult {
  PresenceOutcome outcome = PresenceOutcome::Failed;
  std::string detail;
};

// One verification in progress; stop() ends it (releasing the reader) without a result.
class PresenceCheck {
 public:
  virtual ~PresenceCheck() = default;
  virtual void stop() = 0;
};

class UserPresence {
 public:
  virtual ~UserPresence() = default;
  virtual bool is_available() = 0;
  // Starts a verification; `done` runs once, on the main thread, unless stop() came first.
  virtual std::shared_ptr<PresenceCheck> verify(std::string reason,
                                                std::function<void(PresenceResult)> done) = 0;
};

// fprintd through GDBus; `user` is whose fingers count (the login name).
std::shared_ptr<UserPresence> make_fprintd_presence(std::shared_ptr<NotificationShellPort> shell,
                                                    std::string user);

// The user's login name (for fprintd), empty when unknown.
std::string current_user_name();

// A double for tests: availability and the answer are set by the test.
class ScriptedUserPresence final : public UserPresence {
 public:
  bool is_available() override;
  std::shared_ptr<PresenceCheck> verify(std::string reason,
                                        std::function<void(PresenceResult)> done) override;

  void set_available(bool a);
  // Answers the verification in progress (false when there is none).
  bool answer(PresenceResult r);
  std::optional<std::string> last_reason() const;
  int started() const;
  int stopped() const;

 private:
  struct Check;
  mutable std::mutex mutex_;
  bool available_ = false;
  std::function<void(PresenceResult)> pending_;
  std::optional<std::string> reason_;
  int started_ = 0, stopped_ = 0;
};

}  // namespace taluvo::platform
