#pragma once

// The approval gate: every high-risk agent action becomes a proposal that passes at once (low
// risk, graduated, audit-only mode), is refused at once (kill switch, backoff), or waits for the
// user until approved, denied, stopped or timed out. An action runs only when its approval,
// graduation or bypass is on record.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/approval_gate/approval_log.hpp"
#include "taluvo/approval_gate/killswitch.hpp"
#include "taluvo/approval_gate/stopgap.hpp"
#include "taluvo/approval_gate/types.hpp"
#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::approval_gate {

struct PendingApproval {
  std::string silo;
  std::string action_key;
  ActionProposal proposal;
  base::OneShotSender<Verdict> waiter;
  std::optional<base::CancellationToken> timeout_task;
  std::uint32_t wrong_codes = 0;
};

struct BackoffEntry {
  std::chrono::steady_clock::time_point until;
  std::uint32_t count = 0;  // at most 4
};

struct GateOptions {
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  // The process's decision unless a test gives its own.
  Stopgap* stopgap = nullptr;
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

// Wrong number-match codes tolerated per proposal; the next one denies it.
inline constexpr std::uint32_t kMaxWrongCodes = 3;

class ApprovalGate : public std::enable_shared_from_this<ApprovalGate> {
 public:
  using Pair = std::pair<std::shared_ptr<ApprovalGate>, std::shared_ptr<KillSwitch>>;

  // Opens "approval-log.db" in the data directory (on the blocking pool), builds the kill switch
  // watching the data directory and the silos folder, and the gate over both.
  static base::Awaitable<std::expected<Pair, std::string>> create(std::filesystem::path data_dir,
                                                                  std::filesystem::path silos_dir,
                                                                  GateOptions options = {});
  ApprovalGate(std::shared_ptr<ApprovalLog> log, std::shared_ptr<KillSwitch> killswitch,
               GateOptions options, boost::asio::any_io_executor executor);
  ~ApprovalGate();

  const std::shared_ptr<ApprovalLog>& log() const noexcept { return log_; }
  const std::shared_ptr<KillSwitch>& killswitch() const noexcept { return killswitch_; }
  Stopgap& stopgap() const noexcept { return *stopgap_; }
  const std::shared_ptr<base::time::Clock>& clock() const noexcept { return clock_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // The whole admission sequence for one proposal; the verdict decides whether the action runs.
  base::Awaitable<Verdict> admit(ActionProposal proposal);

  // The user's resolutions, for every path (notifications, webview, management API).
  base::Awaitable<std::expected<void, ApprovalGateError>> approve(ActionProposalId id);
  base::Awaitable<std::expected<void, ApprovalGateError>> deny(ActionProposalId id,
                                                               DenyReason reason, RetryHint hint,
                                                               std::optional<std::string> note);
  // Counts one wrong number-match code; the kMaxWrongCodes-th denies the proposal. Returns
  // whether this attempt denied it.
  base::Awaitable<bool> wrong_code(ActionProposalId id);

  // Denies every waiting proposal of the silo, or of all silos.
  base::Awaitable<void> killswitch_resolve_pending(std::optional<std::string> silo);

  std::expected<PendingApproval, ApprovalGateError> take_pending(const ActionProposalId& id);
  bool is_pending(const ActionProposalId& id) const;
  // Wrong codes counted so far for a pending proposal.
  std::optional<std::uint32_t> wrong_codes(const ActionProposalId& id) const;
  std::size_t pending_count() const;
  // Copies of the waiting proposals (the map is locked only to copy).
  std::vector<ActionProposal> pending_proposals() const;

  void emit(ApprovalGateEvent event);
  base::BroadcastReceiver<ApprovalGateEvent> subscribe() const { return events_.subscribe(); }
  // Ends every subscriber's stream (the gate going away).
  void close_events() { events_.close(); }

  std::optional<std::chrono::steady_clock::time_point> backoff_until(const std::string& silo,
                                                                     const std::string& key);
  void reset_backoff(const std::string& silo, const std::string& key);
  void increment_backoff(const std::string& silo, const std::string& key);

  base::Awaitable<LogResult<void>> persist_immediate_verdict(ActionProposal proposal,
                                                             Verdict verdict,
                                                             std::string resolved_by);

 private:
  std::int64_t now_ms() const { return system_time_to_ms(clock_->now()); }
  base::CancellationToken spawn_timeout(const ActionProposalId& id);
  base::Awaitable<Verdict> stopgap_bypass(ActionProposal proposal, StopgapSource source);
  static base::Awaitable<void> timeout_task(std::weak_ptr<ApprovalGate> gate, ActionProposalId id,
                                            std::shared_ptr<base::time::Clock> clock,
                                            std::chrono::milliseconds after,
                                            base::CancellationToken token);

  std::shared_ptr<ApprovalLog> log_;
  std::shared_ptr<KillSwitch> killswitch_;
  mutable std::mutex pending_mutex_;
  std::map<ActionProposalId, PendingApproval> pending_;
  std::mutex backoff_mutex_;
  std::map<std::pair<std::string, std::string>, BackoffEntry> backoff_;
  base::BroadcastSender<ApprovalGateEvent> events_{256};
  std::shared_ptr<base::time::Clock> clock_;
  Stopgap* stopgap_;
  std::chrono::milliseconds timeout_;
  boost::asio::any_io_executor executor_;
};

}  // namespace taluvo::approval_gate
