#pragma once

// Fanning the gate's events out to the notification surfaces: one bounded queue and one worker
// per surface, so a slow or failing surface never holds up the gate or the others, and the
// count of proposals waiting, shown in the tray.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/approval_gate/approval_gate.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/platform/notification_shell_port.hpp"

namespace taluvo::approval_gate {

struct ChannelError {
  enum class Kind : std::uint8_t { SendFailed, DismissFailed, NotFound, BackendUnavailable };
  Kind kind = Kind::SendFailed;
  std::string text;
  ActionProposalId id;  // NotFound
  // "send failed: …", "dismiss failed: …", "not found: ActionProposalId(…)",
  // "backend unavailable: …"
  std::string to_string() const;
};
using ChannelResult = std::expected<void, ChannelError>;

class NotificationChannel {
 public:
  virtual ~NotificationChannel() = default;
  virtual std::string name() const = 0;
  virtual base::Awaitable<ChannelResult> send(ActionProposal proposal) = 0;
  virtual base::Awaitable<ChannelResult> dismiss(ActionProposalId id) = 0;
  virtual base::Awaitable<ChannelResult> killswitch_activated(std::uint64_t count) = 0;
};

class NotificationDispatcher {
 public:
  // Subscribes to the gate's events and starts the workers. `shell`, when given, gets the tray
  // text "Approvals: {count} pending".
  static std::unique_ptr<NotificationDispatcher> spawn(
      ApprovalGate& gate, std::vector<std::shared_ptr<NotificationChannel>> channels,
      std::shared_ptr<platform::NotificationShellPort> shell, std::size_t capacity,
      boost::asio::any_io_executor executor);
  ~NotificationDispatcher();  // stops the fan-out and every worker

  std::uint64_t pending_count() const { return count_->load(); }

 private:
  NotificationDispatcher() = default;
  std::shared_ptr<std::atomic<std::uint64_t>> count_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  base::CancellationToken token_;
};

// Holds the running dispatcher; installing a new one stops the old one.
class DispatcherSlot {
 public:
  void install(std::unique_ptr<NotificationDispatcher> d);

 private:
  std::mutex mutex_;
  std::unique_ptr<NotificationDispatcher> current_;
};

}  // namespace taluvo::approval_gate
