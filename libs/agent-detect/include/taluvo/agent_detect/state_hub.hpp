#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "taluvo/agent_detect/state.hpp"
#include "taluvo/base/channel.hpp"

namespace taluvo::agent_detect {

// What the hub announces for one terminal.
struct TerminalStateRecord {
  std::string terminal_id;
  std::uint64_t observed_at_ms = 0;  // wall clock, ms since the Unix epoch
  DetectedAgentState state = DetectedAgentState::unknown;
  TerminalProgram program = TerminalProgram::claude_code;

  friend bool operator==(const TerminalStateRecord&, const TerminalStateRecord&) = default;
};

// Milliseconds since the Unix epoch: 0 before the epoch, saturating at the top.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t) noexcept;

// The latest detected state of every observed terminal, its busy counter and how long it has
// been idle at its real prompt. One per application, shared; any thread may call anything. The
// busy lock and the state lock are never held together, and nothing waits under either.
class TerminalStateHub {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;
  using Receiver = base::WatchReceiver<std::optional<TerminalStateRecord>>;

  // `clock` is the monotonic clock used for the recognised-idle marks (a test clock in tests).
  explicit TerminalStateHub(Clock clock = [] { return std::chrono::steady_clock::now(); });

  void publish_with_recognition(TerminalStateRecord record, bool recognised);
  void set_recognised_idle(std::string_view terminal_id, bool recognised);
  std::optional<std::chrono::steady_clock::duration> recognised_idle_for(
      std::string_view terminal_id) const;
  std::optional<TerminalStateRecord> current(std::string_view terminal_id) const;
  // Publications in state working or blocked; never reset, kept after remove.
  std::uint64_t busy_seq(std::string_view terminal_id) const;
  // The terminal's channel, created (value none) when missing; the present value counts as seen.
  Receiver subscribe(std::string_view terminal_id);
  // Forgets the terminal; its receivers observe the channel closed.
  void remove(std::string_view terminal_id);

 private:
  using Sender = base::WatchSender<std::optional<TerminalStateRecord>>;
  Sender& channel_locked(std::string_view terminal_id);
  bool idle_now_locked(std::string_view terminal_id) const;

  Clock clock_;
  mutable std::mutex busy_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> busy_;
  mutable std::mutex state_mutex_;
  std::map<std::string, Sender, std::less<>> channels_;
  std::map<std::string, Instant, std::less<>> idle_since_;
};

}  // namespace taluvo::agent_detect
