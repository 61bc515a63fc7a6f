#pragma once

// The delegation coordinator's terminal operations, over the application's relay backend and
// terminal state observer, with the start-up timing the coordinator applies to worker terminals.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "taluvo/agent_detect/delegation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/management_server/ports.hpp"
#include "taluvo/management_server/terminal_relay.hpp"

namespace taluvo::management_server {

// Typed text whose send the daemon has not answered within this long is given up, so one
// unanswered send cannot hold its target's delivery queue for good. It is never sent again.
inline constexpr std::chrono::seconds kTerminalSendLimit{10};

class HostDelegationBackend final : public agent_detect::TerminalDelegationBackend {
 public:
  HostDelegationBackend(std::shared_ptr<KcTerminalBackend> core,
                        std::shared_ptr<TerminalStateObserver> observer,
                        std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

  std::string debug_string() const override;
  KcTask<kc_client::TerminalRecord> run_terminal(kc_client::RunRequest request) override;
  KcTask<kc_client::SendOutcome> send_terminal(agent_detect::SendRequest request) override;
  KcTask<kc_client::ReadOutput> read_terminal(agent_detect::ReadRequest request) override;
  KcTask<std::vector<kc_client::TerminalRecord>> list_terminals() override;
  void observe_terminal(const kc_client::TerminalRecord& record) override;
  bool tracks_startup() const override { return true; }
  std::chrono::milliseconds startup_attention_timeout() const override {
    return std::chrono::seconds(12);
  }
  std::chrono::milliseconds assign_startup_probe_timeout() const override {
    return std::chrono::seconds(6);
  }
  std::chrono::milliseconds startup_idle_dwell() const override {
    return std::chrono::milliseconds(600);
  }

 private:
  std::shared_ptr<KcTerminalBackend> core_;
  std::shared_ptr<TerminalStateObserver> observer_;
  std::shared_ptr<base::time::Clock> clock_;
};

}  // namespace taluvo::management_server
