#pragma once

// A hidden viewer on every agent and shell terminal of the application: it attaches invisibly,
// feeds the output to a detector and publishes what the detector concludes. Agent states go to
// the terminal state hub; shell snapshots to a per-terminal channel. When an agent terminal ends,
// its MCP key is withdrawn and the end is announced to the harness-agent event stream.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "taluvo/agent_detect/coordinator.hpp"
#include "taluvo/agent_detect/shell_detector.hpp"
#include "taluvo/agent_detect/state_hub.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/management_server/ports.hpp"
#include "taluvo/management_server/state.hpp"
#include "taluvo/management_server/terminal_relay.hpp"

namespace taluvo::management_server {

inline constexpr std::string_view kObserverTarget =
    "management_server::management_server::terminal_observer";
inline constexpr std::string_view kObserverCaller = "taluvo-detect";

// A shell terminal's detector, shared between its observer task and callers.
class ShellObservation {
 public:
  ShellObservation(std::uint16_t rows, std::uint16_t cols);
  // Runs f on the detector under its lock; a snapshot it answers replaces the channel's value.
  void update(const std::function<std::optional<agent_detect::ShellSignalSnapshot>(
                  agent_detect::ShellSignalDetector&, std::chrono::steady_clock::time_point)>& f,
              std::chrono::steady_clock::time_point now);
  template <class F>
  auto with_detector(F f) {
    std::lock_guard lock(mutex_);
    return f(detector_);
  }
  base::WatchReceiver<agent_detect::ShellSignalSnapshot> subscribe() const {
    return sender_.subscribe();
  }

 private:
  std::mutex mutex_;
  agent_detect::ShellSignalDetector detector_;
  base::WatchSender<agent_detect::ShellSignalSnapshot> sender_;
};

// A terminal's observed state: from the hub (agents) or from a shell observation.
class StateReceiver {
 public:
  explicit StateReceiver(agent_detect::TerminalStateHub::Receiver hub) : value_(std::move(hub)) {}
  StateReceiver(std::shared_ptr<ShellObservation> shell,
                base::WatchReceiver<agent_detect::ShellSignalSnapshot> rx)
      : value_(Shell{std::move(shell), std::move(rx)}) {}
  // (state, title), marked seen.
  std::pair<agent_detect::DetectedAgentState, std::optional<std::string>> current();
  // False once the channel is closed.
  base::Awaitable<bool> changed();
  bool is_shell() const { return std::holds_alternative<Shell>(value_); }

 private:
  struct Shell {
    std::shared_ptr<ShellObservation> observation;
    base::WatchReceiver<agent_detect::ShellSignalSnapshot> rx;
  };
  std::variant<agent_detect::TerminalStateHub::Receiver, Shell> value_;
};

// State events of one terminal: a new one whenever the state, title or pending count changes,
// starting with the current one; over when the state channel closes.
class TerminalStateStream {
 public:
  TerminalStateStream(std::string terminal, StateReceiver state,
                      std::optional<base::WatchReceiver<std::uint64_t>> pending)
      : terminal_(std::move(terminal)), state_(std::move(state)), pending_(std::move(pending)) {}
  base::Awaitable<std::optional<core::TerminalStateEvent>> next_change();

 private:
  std::string terminal_;
  StateReceiver state_;
  std::optional<base::WatchReceiver<std::uint64_t>> pending_;
  std::optional<std::tuple<std::string, std::uint64_t, std::optional<std::string>>> last_;
};

// "terminal {id} parser panic contained; parser reset", once per task.
std::optional<std::string> parser_panic_warning(std::string_view terminal, bool reset,
                                                bool& warned);

class HostTerminalObserver final : public TerminalStateObserver,
                                   public std::enable_shared_from_this<HostTerminalObserver> {
 public:
  static std::shared_ptr<HostTerminalObserver> create(
      std::shared_ptr<TerminalRelayBackend> backend,
      std::shared_ptr<agent_detect::TerminalStateHub> hub, boost::asio::any_io_executor executor,
      std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

  // Where pending counts come from, when the application has a delegation coordinator. Only
  // looked up, never owned: the coordinator reaches this observer through its backend, so a
  // strong reference back would keep both, and the daemon connection, alive for ever.
  void set_coordinator(std::shared_ptr<agent_detect::TerminalDelegationCoordinator> coordinator);
  // Withdraws a key (files and registry) of a terminal that ended while the observer's stream
  // was lost; without it only the registry's entry is withdrawn.
  void set_key_teardown(std::shared_ptr<AgentTeardown> teardown);
  const std::shared_ptr<HarnessAgentEvents>& events() const noexcept { return events_; }
  const std::shared_ptr<agent_detect::TerminalStateHub>& hub() const noexcept { return hub_; }

  StateReceiver observe_record(const kc_client::TerminalRecord& record);
  struct Subscription {
    StateReceiver state;
    std::optional<base::WatchReceiver<std::uint64_t>> pending;
  };
  base::Awaitable<std::expected<Subscription, std::variant<NotFound, KcError>>> subscribe(
      std::string terminal);
  void note_input(std::string_view terminal);
  // Terminals with a running observer task.
  bool is_observed(std::string_view terminal) const;
  // Whether any observer task runs.
  bool observing() const;
  // Ends every observer task at its next wait, without the end-of-terminal work, and starts no
  // new one; call it while the runtime still runs, so no task stays parked holding the daemon
  // connection and the observer.
  void stop();

  // TerminalStateObserver
  base::Awaitable<
      std::expected<base::Receiver<core::TerminalStateEvent>, std::variant<NotFound, std::string>>>
  subscribe_terminal(std::string_view terminal_id) override;
  void observe_terminal(const TerminalInfo& terminal) override;
  std::optional<std::chrono::steady_clock::duration> recognised_idle_for(
      std::string_view terminal_id) override;

 private:
  HostTerminalObserver(std::shared_ptr<TerminalRelayBackend> backend,
                       std::shared_ptr<agent_detect::TerminalStateHub> hub,
                       boost::asio::any_io_executor executor,
                       std::shared_ptr<base::time::Clock> clock);
  struct Observed {
    std::string id;
    std::map<std::string, std::string> labels;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
  };
  StateReceiver observe(Observed terminal);
  base::Awaitable<void> run(Observed terminal, std::optional<agent_detect::TerminalProgram> program,
                            std::shared_ptr<ShellObservation> shell);
  base::Awaitable<void> withdraw_after_loss(Observed terminal);
  void finished(const std::string& id, bool agent);

  std::shared_ptr<TerminalRelayBackend> backend_;
  std::shared_ptr<agent_detect::TerminalStateHub> hub_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<base::time::Clock> clock_;
  std::shared_ptr<HarnessAgentEvents> events_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<ShellObservation>, std::less<>> observations_;
  base::CancellationToken stop_;
  mutable std::mutex wiring_mutex_;
  std::weak_ptr<agent_detect::TerminalDelegationCoordinator> coordinator_;
  std::shared_ptr<AgentTeardown> teardown_;
};

}  // namespace taluvo::management_server
