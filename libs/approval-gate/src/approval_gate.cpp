/*
 * Decides whether a proposed action may run: admit goes through a fixed series of checks and, if
 * none settles the matter, parks its caller until the proposal is resolved. Approve, deny, the
 * timeout and the kill switch compete to remove the parked entry under pending_mutex_; the one
 * that removes it writes the verdict, wakes the caller and emits the dismissal, so rivals cannot
 * answer twice. The write comes before the wake-up, and an approval that could not be written
 * reaches the caller as a denial. No lock is held across an await.
 */
#include "taluvo/approval_gate/approval_gate.hpp"

#include <boost/asio/strand.hpp>

#include "taluvo/base/log.hpp"

namespace taluvo::approval_gate {

namespace {

constexpr std::string_view kTarget = "approval_gate::approval_gate";
constexpr std::string_view kKillTarget = "approval_gate::approval_gate::killswitch";
constexpr std::string_view kStopgapTarget = "approval_gate::approval_gate::stopgap";

// Blocks grow from 30 to 60 to 120 seconds, then jump to 2,592,000 seconds, which is 30 days.
// increment_backoff passes 1 to 4; a 0 would also land in the default case and get the longest
// block.
std::chrono::seconds block_for(std::uint32_t count) {
  switch (count) {
    case 1:
      return std::chrono::seconds(30);
    case 2:
      return std::chrono::seconds(60);
    case 3:
      return std::chrono::seconds(120);
    default:
      return std::chrono::seconds(2'592'000);
  }
}

// Stands in for a verdict that could not be written, so that no action runs on an approval missing
// from the log. The transient hint marks the cause as passing.
Verdict persist_failed(const LogError& e) {
  return Verdict::denied(DenyReason::Unknown, RetryHint::Transient,
                         "verdict persist failed: " + e.text);
}

}  // namespace

// A null options.stopgap selects the process-wide one. The gate keeps a plain pointer, so a
// Stopgap handed in must outlive it.
ApprovalGate::ApprovalGate(std::shared_ptr<ApprovalLog> log, std::shared_ptr<KillSwitch> ks,
                           GateOptions options, boost::asio::any_io_executor executor)
    : log_(std::move(log)),
      killswitch_(std::move(ks)),
      clock_(std::move(options.clock)),
      stopgap_(options.stopgap ? options.stopgap : &Stopgap::process()),
      timeout_(options.timeout),
      executor_(std::move(executor)) {}

// Timers hold the gate only weakly, so cancelling merely ends their sleep early. No admission can
// still be waiting here, because each one holds a strong reference to the gate.
ApprovalGate::~ApprovalGate() {
  std::lock_guard lock(pending_mutex_);
  for (auto& [id, entry] : pending_) {
    if (entry.timeout_task) entry.timeout_task->cancel();
  }
}

// The gate adopts the executor of the coroutine that calls this and later starts its timers there.
// An exception while opening the log and an error returned by it both come back as text, the
// former marked "join".
base::Awaitable<std::expected<ApprovalGate::Pair, std::string>> ApprovalGate::create(
    std::filesystem::path data_dir, std::filesystem::path silos_dir, GateOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto open = [path = data_dir / "approval-log.db"] { return ApprovalLog::open(path); };
  LogResult<std::shared_ptr<ApprovalLog>> log;
  try {
    log = co_await base::blocking(std::move(open));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("approval log init failed: join: ") + e.what());
  }
  if (!log) co_return std::unexpected("approval log init failed: " + log.error().text);
  // Must come before the next line, which moves options away together with the clock.
  auto ks = KillSwitch::create(data_dir, silos_dir, *log, options.clock, executor);
  auto gate = std::make_shared<ApprovalGate>(*log, ks, std::move(options), executor);
  co_return Pair{std::move(gate), std::move(ks)};
}

void ApprovalGate::emit(ApprovalGateEvent event) {
  events_.send(std::move(event));
}

// Removing the entry is the claim on the proposal: whoever gets it is the only one who can answer
// the waiter, and must do so. A second caller gets NotFound.
std::expected<PendingApproval, ApprovalGateError> ApprovalGate::take_pending(
    const ActionProposalId& id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::unexpected(ApprovalGateError::not_found(id));
  PendingApproval entry = std::move(it->second);
  pending_.erase(it);
  // The token is still empty if a resolver gets in before admit has armed the timer; admit then
  // cancels the timer itself.
  if (entry.timeout_task) entry.timeout_task->cancel();
  return entry;
}

bool ApprovalGate::is_pending(const ActionProposalId& id) const {
  std::lock_guard lock(pending_mutex_);
  return pending_.contains(id);
}

// No value means the proposal is not pending, which differs from a pending one with 0 wrong codes.
std::optional<std::uint32_t> ApprovalGate::wrong_codes(const ActionProposalId& id) const {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return it->second.wrong_codes;
}

// Returns copies, so an entry may already be resolved by the time the caller looks at it.
std::vector<ActionProposal> ApprovalGate::pending_proposals() const {
  std::lock_guard lock(pending_mutex_);
  std::vector<ActionProposal> out;
  out.reserve(pending_.size());
  for (const auto& [id, entry] : pending_) out.push_back(entry.proposal);
  return out;
}

std::size_t ApprovalGate::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::optional<std::chrono::steady_clock::time_point> ApprovalGate::backoff_until(
    const std::string& silo, const std::string& key) {
  std::lock_guard lock(backoff_mutex_);
  auto it = backoff_.find({silo, key});
  // A block ending exactly now is over. The expired entry stays in the map on purpose of its
  // count: the next denial goes on from there instead of starting again at 30 seconds.
  if (it == backoff_.end() || it->second.until <= clock_->steady_now()) return std::nullopt;
  return it->second.until;
}

// Drops the count as well as the block, so the next denial starts again at 30 seconds.
void ApprovalGate::reset_backoff(const std::string& silo, const std::string& key) {
  std::lock_guard lock(backoff_mutex_);
  backoff_.erase({silo, key});
}

// A new entry starts at 0 and becomes 1 at once. Four denials without an approval between them
// block for 30, 60 and 120 seconds and then 30 days; a fifth stays at 4 and starts another 30
// days. Each block runs from its own denial and is not added to the last.
void ApprovalGate::increment_backoff(const std::string& silo, const std::string& key) {
  std::lock_guard lock(backoff_mutex_);
  const auto now = clock_->steady_now();
  auto [it, fresh] = backoff_.try_emplace({silo, key}, BackoffEntry{now, 0});
  auto& e = it->second;
  e.count = std::min<std::uint32_t>(e.count + 1, 4);
  e.until = now + block_for(e.count);
}

// Writes the proposal row before the verdict that refers to it, and skips the verdict if the first
// write fails. The id is copied first because the proposal is moved away.
base::Awaitable<LogResult<void>> ApprovalGate::persist_immediate_verdict(ActionProposal proposal,
                                                                         Verdict verdict,
                                                                         std::string resolved_by) {
  const auto id = proposal.id;
  auto p = co_await log_->persist_proposal(std::move(proposal));
  if (!p) {
    base::log::warn(kTarget, "approval_gate: immediate persist_proposal failed: {}",
                    p.error().text);
    co_return p;
  }
  auto v = co_await log_->persist_verdict(id, std::move(verdict), std::move(resolved_by), now_ms());
  if (!v)
    base::log::warn(kTarget, "approval_gate: immediate persist_verdict failed: {}", v.error().text);
  co_return v;
}

// The bypass is counted and allowed only after both rows are written. If either write fails the
// action is refused, since audit-only mode may not let anything run unrecorded.
base::Awaitable<Verdict> ApprovalGate::stopgap_bypass(ActionProposal proposal,
                                                      StopgapSource source) {
  const auto id = proposal.id;
  std::optional<LogError> failure;
  auto p = co_await log_->persist_proposal(std::move(proposal));
  if (!p) {
    base::log::warn(kStopgapTarget, "stopgap: bypass persist_proposal failed: {}", p.error().text);
    failure = p.error();
  } else {
    auto v = co_await log_->persist_verdict(id, Verdict::bypassed(source), "stopgap", now_ms(),
                                            stopgap_->engaged_ts());
    if (v) {
      stopgap_->count_bypass();
      co_return Verdict::bypassed(source);
    }
    base::log::warn(kStopgapTarget, "stopgap: bypass persist_verdict failed: {}", v.error().text);
    failure = v.error();
  }
  base::log::warn(kStopgapTarget, "stopgap: failed to persist bypass audit row, failing closed: {}",
                  failure->text);
  auto denial = Verdict::denied(DenyReason::Unknown, RetryHint::Transient,
                                "stopgap audit persist failed: " + failure->text);
  // Tried even when the proposal row itself is missing. If this write fails too it is only logged,
  // and the caller gets the same denial.
  auto d = co_await log_->persist_verdict(id, denial, "stopgap_audit_failure", now_ms());
  if (!d) {
    base::log::warn(kStopgapTarget,
                    "stopgap: deny-after-audit-fail persist_verdict also failed: {}",
                    d.error().text);
  }
  co_return denial;
}

// The order of the checks decides the outcome. Low risk is answered before the kill switch is
// asked. A stopped silo is refused before audit-only mode or graduation could let the action
// through, and graduation comes before backoff, so a graduated key is not held up by a block.
base::Awaitable<Verdict> ApprovalGate::admit(ActionProposal proposal) {
  // The gate outlives every admission in flight, whoever lets go of it meanwhile.
  const auto keep = shared_from_this();
  // 1. Low risk passes without a proposal row.
  if (proposal.risk_level == RiskLevel::Low) {
    co_await log_->record_activity(proposal.silo, proposal.source, proposal.action_type,
                                   "low-risk passthrough", now_ms());
    co_return Verdict::approved();
  }
  // 2. Kill switch.
  if (killswitch_->is_active(proposal.silo)) {
    // The denial stands whether or not it can be recorded, so the result of the write is dropped.
    auto v = Verdict::denied(DenyReason::KillSwitch, RetryHint::Transient);
    (void)co_await persist_immediate_verdict(std::move(proposal), v, "killswitch");
    co_return v;
  }
  // 3. Stop-gap audit mode.
  if (auto [mode, source] = stopgap_->read_mode(); mode == StopgapMode::AuditOnly) {
    // Audit-only mode ends the admission here: graduation and backoff are not consulted and
    // nothing is parked.
    co_return co_await stopgap_bypass(std::move(proposal), source);
  }
  // 4. Graduation; a failed check is "not graduated".
  bool graduated = false;
  try {
    // The closure owns its log reference and key, so it does not depend on this frame while it
    // runs elsewhere.
    auto check = [log = log_, key = proposal.action_key] { return log->is_graduated(key); };
    auto r = co_await base::blocking(std::move(check));
    graduated = r && *r;
  } catch (...) {
    graduated = false;
  }
  if (graduated) {
    co_await log_->record_activity(proposal.silo, proposal.source, proposal.action_type,
                                   "graduated auto-approve", now_ms());
    co_return Verdict::approved();
  }
  // 5. Backoff.
  if (auto until = backoff_until(proposal.silo, proposal.action_key)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*until - clock_->steady_now());
    auto v = Verdict::denied(DenyReason::RateLimit, RetryHint::Transient,
                             "backoff active for " + proposal.action_key + " until " +
                                 std::to_string(left.count()) + "ms-since-startup");
    (void)co_await persist_immediate_verdict(std::move(proposal), v, "rate_limit");
    co_return v;
  }
  // 6. The proposal is on record before anyone can decide it.
  if (auto p = co_await log_->persist_proposal(proposal); !p) {
    base::log::warn(kTarget, "approval_gate: persist_proposal failed: {}", p.error().text);
    // Nothing has been parked or announced yet, so there is nothing to withdraw.
    co_return Verdict::denied(DenyReason::Unknown, RetryHint::Transient,
                              "proposal persist failed: " + p.error().text);
  }
  // 7. Park.
  auto [tx, rx] = base::one_shot<Verdict>();
  const auto id = proposal.id;
  {
    std::lock_guard lock(pending_mutex_);
    // Parked before it is announced, because a subscriber may answer at once and must find the
    // entry. The sender goes into the map while the receiver stays in this frame; the empty token
    // is filled in at step 9.
    pending_.insert_or_assign(
        id, PendingApproval{proposal.silo, proposal.action_key, proposal, std::move(tx), {}, 0});
  }
  // 8. Announce.
  QueuedEvent q{id,
                proposal.silo,
                proposal.source,
                proposal.domain,
                proposal.action_type,
                proposal.action_key,
                proposal.context_payload.value_or(std::vector<std::uint8_t>{}),
                proposal.context_mime};
  emit(std::move(q));
  // 9. Arm the timeout; a resolver may already have taken the entry.
  auto token = spawn_timeout(id);
  {
    std::lock_guard lock(pending_mutex_);
    // If approve took the entry just after the announcement, it found no token to cancel. The
    // timer armed since then has nothing left to time out, so it is cancelled here.
    if (auto it = pending_.find(id); it != pending_.end()) {
      if (it->second.timeout_task) it->second.timeout_task->cancel();
      it->second.timeout_task = token;
    } else {
      token.cancel();
    }
  }
  // 10. Wait.
  auto got = co_await rx.receive();
  // An empty result carries no verdict and reads as timed out, so the action does not run.
  co_return got ? std::move(*got) : Verdict::timed_out();
}

// The returned token and the one given to the task act on the same timer. The task gets the gate
// as a weak reference, so a sleeping timer does not keep it alive.
base::CancellationToken ApprovalGate::spawn_timeout(const ActionProposalId& id) {
  base::CancellationToken token;
  // On a strand: the sleep and the cancellation race, and their completions must not run on two
  // threads at once.
  boost::asio::co_spawn(boost::asio::make_strand(executor_),
                        timeout_task(weak_from_this(), id, clock_, timeout_, token),
                        boost::asio::detached);
  return token;
}

base::Awaitable<void> ApprovalGate::timeout_task(std::weak_ptr<ApprovalGate> weak,
                                                 ActionProposalId id,
                                                 std::shared_ptr<base::time::Clock> clock,
                                                 std::chrono::milliseconds after,
                                                 base::CancellationToken token) {
  // Counted on the steady clock from the moment the task starts, so setting the wall clock does
  // not move the deadline.
  auto nap = clock->sleep_until(clock->steady_now() + after);
  if (!co_await base::until_cancelled(token, std::move(nap))) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  std::optional<PendingApproval> entry;
  {
    std::lock_guard lock(self->pending_mutex_);
    auto it = self->pending_.find(id);
    // The timer may wake just as a resolver takes the entry, too late to be cancelled. A missing
    // entry means another path has the answer in hand.
    if (it == self->pending_.end()) co_return;
    entry.emplace(std::move(it->second));
    self->pending_.erase(it);
  }
  // Neither an error nor an exception from the write may skip the lines below, or the parked
  // caller would not be told. The verdict stays a timeout, which does not let the action run
  // anyway.
  try {
    auto r =
        co_await self->log_->persist_verdict(id, Verdict::timed_out(), "timeout", self->now_ms());
    if (!r)
      base::log::warn(kTarget, "approval_gate: timeout persist_verdict failed: {}", r.error().text);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "approval_gate: timeout persist_verdict failed: join: {}", e.what());
  }
  entry->waiter.send(Verdict::timed_out());
  self->emit(DismissEvent{id, entry->silo, "timed_out"});
}

// Success means this call took the entry, not that the action ran: if the verdict cannot be
// written, the waiter gets a denial and this still returns success.
base::Awaitable<std::expected<void, ApprovalGateError>> ApprovalGate::approve(ActionProposalId id) {
  const auto keep = shared_from_this();
  auto taken = take_pending(id);
  if (!taken) co_return std::unexpected(taken.error());
  auto entry = std::move(*taken);
  reset_backoff(entry.silo, entry.action_key);
  const auto now = now_ms();
  Verdict verdict = Verdict::approved();
  auto written = co_await log_->persist_verdict(id, Verdict::approved(), "api", now);
  if (!written) {
    base::log::warn(kTarget, "approval_gate: approve persist_verdict failed: {}",
                    written.error().text);
    verdict = persist_failed(written.error());
  } else {
    // Counted only once the approval is on record: an approval that was not recorded must not
    // bring the key closer to running unasked.
    auto count = [log = log_, key = entry.action_key, now] {
      // Uses the same time as the verdict row, so the two records agree.
      return log->record_approval(key, graduation_class_for(key), now);
    };
    // A failed count is only logged. The approval is already on record, so the action still runs;
    // the key just comes no closer to graduation.
    try {
      auto r = co_await base::blocking(std::move(count));
      if (!r) base::log::warn(kTarget, "approval_gate: record_approval failed: {}", r.error().text);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "approval_gate: record_approval failed: join: {}", e.what());
    }
  }
  // Read before the next line moves the verdict away.
  const bool ran = verdict.lets_action_run();
  entry.waiter.send(std::move(verdict));
  // What the user sees withdrawn says what really happened to the action.
  emit(DismissEvent{id, entry.silo, ran ? "approved" : "denied"});
  co_return std::expected<void, ApprovalGateError>{};
}

// The backoff and the loss of graduation are dealt with before the waiter hears the verdict, so an
// agent that retries at once already meets the block.
base::Awaitable<std::expected<void, ApprovalGateError>> ApprovalGate::deny(
    ActionProposalId id, DenyReason reason, RetryHint hint, std::optional<std::string> note) {
  const auto keep = shared_from_this();
  auto taken = take_pending(id);
  if (!taken) co_return std::unexpected(taken.error());
  auto entry = std::move(*taken);
  increment_backoff(entry.silo, entry.action_key);
  const auto now = now_ms();
  // Graduation belongs to the action key alone, so one denial revokes it for all silos, while the
  // backoff above covers only this silo and key.
  auto revoke = [log = log_, key = entry.action_key, now] {
    return log->reset_graduation(key, now);
  };
  try {
    auto r = co_await base::blocking(std::move(revoke));
    if (!r) base::log::warn(kTarget, "approval_gate: reset_graduation failed: {}", r.error().text);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "approval_gate: reset_graduation failed: join: {}", e.what());
  }
  Verdict verdict = Verdict::denied(reason, hint, std::move(note));
  auto written = co_await log_->persist_verdict(id, verdict, "api", now);
  if (!written) {
    base::log::warn(kTarget, "approval_gate: deny persist_verdict failed: {}",
                    written.error().text);
    // Still a denial, but the reason and hint change: Operator with no hint, for instance, becomes
    // Unknown with a transient hint.
    verdict = persist_failed(written.error());
  }
  entry.waiter.send(std::move(verdict));
  emit(DismissEvent{id, entry.silo, "denied"});
  co_return std::expected<void, ApprovalGateError>{};
}

// Returns true only when this call's own denial resolved the proposal. If someone else decides it
// after the lock is released, deny finds no entry and the result is false.
base::Awaitable<bool> ApprovalGate::wrong_code(ActionProposalId id) {
  const auto keep = shared_from_this();
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) co_return false;
    // Counts and compares under one lock, so parallel guesses cannot share a number. The lock must
    // be released before deny, which takes the same mutex. The count lives in the entry and goes
    // with it.
    if (++it->second.wrong_codes < kMaxWrongCodes) co_return false;
  }
  // About a hundred codes are possible: guessing must not be free.
  auto r =
      co_await deny(id, DenyReason::Operator, RetryHint::None,
                    "denied after " + std::to_string(kMaxWrongCodes) + " wrong approval codes");
  if (r) {
    base::log::warn(kTarget, "approval_gate: proposal {} denied after {} wrong approval codes",
                    id.to_string(), kMaxWrongCodes);
  }
  co_return r.has_value();
}

// Without a silo it takes everything pending. If three proposals wait and two belong to the given
// silo, those two are removed, the event carries count 2, two dismissals follow and the third
// stays parked.
base::Awaitable<void> ApprovalGate::killswitch_resolve_pending(std::optional<std::string> silo) {
  const auto keep = shared_from_this();
  std::vector<std::pair<ActionProposalId, PendingApproval>> removed;
  {
    std::lock_guard lock(pending_mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!silo || it->second.silo == *silo) {
        if (it->second.timeout_task) it->second.timeout_task->cancel();
        // Moved out before the erase destroys the entry. All matches are claimed under a single
        // lock, so no approval can slip in while the verdicts are written one by one below.
        removed.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (removed.empty()) co_return;
  // Sent ahead of the single dismissals, and not at all when nothing was pending.
  emit(KillswitchActivatedEvent{silo, removed.size()});
  const auto now = now_ms();
  for (auto& [id, entry] : removed) {
    auto denial = Verdict::denied(DenyReason::KillSwitch, RetryHint::Transient);
    auto written = co_await log_->persist_verdict(id, denial, "killswitch", now);
    // A failed write affects only this entry and the loop goes on. Both branches deny; only the
    // reason and the note differ.
    if (!written) {
      base::log::warn(kKillTarget,
                      "approval_gate: killswitch_resolve_pending persist_verdict failed: {}",
                      written.error().text);
      entry.waiter.send(persist_failed(written.error()));
    } else {
      entry.waiter.send(std::move(denial));
    }
    emit(DismissEvent{id, entry.silo, "denied"});
  }
}

}  // namespace taluvo::approval_gate
