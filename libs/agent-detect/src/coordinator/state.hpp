#pragma once

// The coordinator's shared state and its bookkeeping. Every function taking `Inner&` runs with
// `Shared::mutex` held; none of them waits or calls out of the coordinator.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "taluvo/agent_detect/coordinator.hpp"
#include "taluvo/base/async_wait.hpp"
#include "taluvo/base/cancellation.hpp"

namespace taluvo::agent_detect::detail {

inline constexpr std::string_view kTarget = "agent_detect::coordinator";
inline constexpr std::string_view kChatPrefix = "chat/";

bool is_chat_address(std::string_view address);

// Wakes every waiter once settled; a wait that starts after that returns at once, so a waiter
// that took the notifier under the coordinator's lock cannot miss the wake-up.
class SettleNotifier {
 public:
  void notify_all();
  Task<void> settled();

 private:
  struct State {
    std::mutex mutex;
    bool done = false;
    base::detail::WaitQueue waiters;
  };
  static Task<void> wait(std::shared_ptr<State> s);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};
using Notifiers = std::vector<std::shared_ptr<SettleNotifier>>;
void wake(const Notifiers& notifiers);

struct WorkerEntry {
  std::string label;
  std::optional<std::string> reply_target;
  std::uint64_t outstanding_replies = 0;
  bool awaiting_reply = false;
  bool stopped_by_user = false;
  bool task_typed = false;
  bool blocked_noticed = false;
  bool error_noticed = false;
};

struct InFlightDelivery {
  std::string message_id;
  std::shared_ptr<SettleNotifier> notifier;
};

struct HandoffWaiter {
  std::string parent;
  std::shared_ptr<base::OneShotSender<std::string>> reply;
};

using StringSet = std::unordered_set<std::string>;
template <class V>
using StringMap = std::unordered_map<std::string, V>;
using Queue = std::deque<QueuedTerminalMessage>;

struct Inner {
  Queue undelivered;
  StringMap<WorkerEntry> workers;
  StringMap<std::string> reply_owner;
  StringMap<InFlightDelivery> in_flight;
  StringSet chat_turns;
  StringMap<base::OneShotSender<ChatTurnOutcome>> chat_replies;
  StringMap<std::string> failures;
  StringSet tracked;
  StringMap<HandoffWaiter> handoff_waiters;
  StringSet watched;
  StringMap<AgentCliProgram> programs;
  std::map<std::string, base::WatchSender<std::uint64_t>, std::less<>> pending_counts;
  Lineage lineage;
  StringSet startup_retries;
  // The next pause before asking a not-ready chat agent again.
  StringMap<std::chrono::milliseconds> chat_backoff;
  StringSet initial_tasks;
  StringSet dwell_timers;
  StringSet starting;
  StringMap<std::uint64_t> busy_baselines;
  // Failed attempts of messages whose target is still there; bounded so that one message that
  // keeps failing cannot hold its queue's head for ever.
  StringMap<std::uint32_t> failed_attempts;
  std::map<std::string, Queue, std::less<>> pending;
  std::size_t reserved = 0;
  std::size_t reserved_bytes = 0;

  std::size_t queue_length(std::string_view terminal) const;
  // None when a message of `bytes` of text is admitted, else the refusal.
  std::optional<std::string> admit(std::string_view target, std::size_t bytes) const;
  void publish_pending(std::string_view terminal);
  // Moves the terminal's queue to the retained messages (tracked ones fail with `reason`);
  // returns the notifier to wake once the lock is released.
  Notifiers purge_exited(std::string_view terminal, std::string_view reason);
  void record_lineage(const std::string& child, const std::string& parent);
  std::vector<QueuedTerminalMessage> undelivered_for(const std::optional<std::string>& subject,
                                                     const StringSet& children) const;
  void remove_queued(std::string_view terminal, std::string_view message_id, bool delivered);
  // Appends to the retained messages, dropping the oldest past the retention limit.
  void retain(QueuedTerminalMessage message);
  void append(QueuedTerminalMessage message);

  // Reply bookkeeping of workers.
  void arm_reply(std::string_view child);
  void arm_followup(std::string_view child, std::string target);
  void clear_child(std::string_view child);
  void child_task_typed(std::string_view child);
  void child_reply(const std::optional<std::string>& sender, std::string_view recipient);
  void queue_reply(std::string_view message_id, const std::optional<std::string>& sender,
                   std::string_view recipient);
  void resolve_reply(std::string_view recipient, std::string_view message_id, bool delivered);
};

struct Shared {
  Shared(std::shared_ptr<TerminalDelegationBackend> b, std::shared_ptr<TerminalStateHub> h,
         std::shared_ptr<base::time::Clock> c)
      : backend(std::move(b)), hub(std::move(h)), clock(std::move(c)) {}

  std::shared_ptr<TerminalDelegationBackend> backend;
  std::shared_ptr<TerminalStateHub> hub;
  std::shared_ptr<base::time::Clock> clock;

  // The slots: readers copy the installed object and call it with no lock held.
  mutable std::shared_mutex slots_mutex;
  std::shared_ptr<HarnessAgentDirectory> directory;
  std::shared_ptr<ChatDelivery> chat_delivery;
  std::shared_ptr<LaunchCheck> launch_check;
  std::shared_ptr<WorkerHooks> worker_hooks;

  mutable std::mutex mutex;
  Inner inner;
  std::atomic<std::uint64_t> message_sequence{1};
  // Cancelled by stop(): ends every background task.
  base::CancellationToken stopping;

  std::shared_ptr<HarnessAgentDirectory> get_directory() const;
  std::shared_ptr<ChatDelivery> get_chat_delivery() const;
  std::shared_ptr<WorkerHooks> get_worker_hooks() const;

  std::string next_message_id();
  std::uint64_t now() const { return now_ms(*clock); }
  // (still pending, retained)
  std::pair<bool, bool> queue_state(std::string_view terminal, std::string_view message_id) const;
};

// Ties a caller to one queued message: while it lives, a failed delivery of that message is
// recorded for the caller instead of retaining the message silently.
class WaitingCaller {
 public:
  enum class Form { send, followup, reply_channel };
  struct Extra {
    Form form = Form::send;
    std::optional<std::string> followup;                                // followup
    std::optional<base::OneShotSender<ChatTurnOutcome>> reply_channel;  // reply_channel
  };
  static std::expected<WaitingCaller, std::string> enqueue(const std::shared_ptr<Shared>& shared,
                                                           QueuedTerminalMessage message,
                                                           Extra extra);
  WaitingCaller(WaitingCaller&& o) noexcept
      : shared_(std::move(o.shared_)), id_(std::move(o.id_)) {}
  WaitingCaller& operator=(WaitingCaller&&) = delete;
  WaitingCaller(const WaitingCaller&) = delete;
  ~WaitingCaller();
  const std::string& id() const { return id_; }

 private:
  WaitingCaller(std::shared_ptr<Shared> s, std::string id)
      : shared_(std::move(s)), id_(std::move(id)) {}
  std::shared_ptr<Shared> shared_;
  std::string id_;
};

// A place reserved under the message limit before the message exists.
class QueueReservation {
 public:
  // `bytes`: the text the reserved message will hold.
  static std::expected<QueueReservation, std::string> reserve(const std::shared_ptr<Shared>& shared,
                                                              std::string_view target,
                                                              std::size_t bytes);
  QueueReservation(QueueReservation&& o) noexcept
      : shared_(std::move(o.shared_)), bytes_(o.bytes_), consumed_(o.consumed_), armed_(o.armed_) {}
  QueueReservation& operator=(QueueReservation&&) = delete;
  QueueReservation(const QueueReservation&) = delete;
  ~QueueReservation() { release(); }
  // Marks the child worker as awaiting a reply (once).
  void arm(std::string_view child);
  // Queues a worker's initial task in the reserved place.
  void commit(QueuedTerminalMessage message);
  // Gives the place back.
  void release();

 private:
  QueueReservation(std::shared_ptr<Shared> s, std::size_t bytes)
      : shared_(std::move(s)), bytes_(bytes) {}
  std::shared_ptr<Shared> shared_;
  std::size_t bytes_ = 0;
  bool consumed_ = false;
  bool armed_ = false;
};

// A task queued for a named agent: withdrawn when its owner goes away, unless it is already
// being typed or was typed.
class QueuedTask {
 public:
  QueuedTask(std::shared_ptr<Shared> s, std::string target, std::string id)
      : shared_(std::move(s)), target_(std::move(target)), id_(std::move(id)) {}
  QueuedTask(const QueuedTask&) = delete;
  QueuedTask& operator=(const QueuedTask&) = delete;
  ~QueuedTask();
  void disarm() { armed_ = false; }
  void withdraw();

 private:
  void withdraw_locked(Inner& inner);
  std::shared_ptr<Shared> shared_;
  std::string target_;
  std::string id_;
  bool armed_ = true;
};

// A handoff waiting for a child's reply; removes the child's waiter when it goes.
class WaiterGuard {
 public:
  WaiterGuard(std::shared_ptr<Shared> s, std::string child)
      : shared_(std::move(s)), child_(std::move(child)) {}
  WaiterGuard(const WaiterGuard&) = delete;
  WaiterGuard& operator=(const WaiterGuard&) = delete;
  ~WaiterGuard();
  void complete();

 private:
  std::shared_ptr<Shared> shared_;
  std::string child_;
};

// Reply capture for a waiting handoff: true when the text went to the waiting parent.
bool capture_reply(Shared& shared, const std::optional<std::string>& sender,
                   std::string_view recipient, const std::string& text);

using Executor = boost::asio::any_io_executor;

// Attempts of one message on a live target before it is retained instead of retried.
inline constexpr std::uint32_t kDeliveryAttempts = 5;
// How long one terminal.send may go unanswered.
inline constexpr std::chrono::seconds kSendLimit{10};
inline constexpr std::chrono::milliseconds kStartupRetry{150};
inline constexpr std::chrono::milliseconds kResubscribePause{50};
// The longest pause between retries that back off (a busy chat agent, a daemon that fails).
inline constexpr std::chrono::milliseconds kRetryCeiling{5000};

std::string format_typed_text(const std::optional<std::string>& from_label,
                              const std::string& text);
bool is_still_starting(const KcError& error);

Task<std::optional<std::string>> deliver_pending(std::shared_ptr<Shared> shared, Executor ex);
// Runs one pass on its own task and logs its failure at debug level under `target`.
void spawn_background_pass(std::shared_ptr<Shared> shared, Executor ex, std::string_view target);
// Starts a detached task that the coordinator's stop() ends.
void spawn_background(const std::shared_ptr<Shared>& shared, const Executor& ex, Task<void> task);
void watch(const std::shared_ptr<Shared>& shared, Executor ex, std::string_view terminal);
void schedule_startup_retry(const std::shared_ptr<Shared>& shared, Executor ex,
                            std::string_view terminal,
                            std::chrono::milliseconds wait = kStartupRetry);
// The terminal's live record, none, or the listing's error.
Task<KcResult<std::optional<TerminalRecord>>> lookup_live(std::shared_ptr<Shared> shared,
                                                          std::string terminal);
// Startup questions about a fresh worker (Shared's hub and the backend's dwell).
bool needs_person(const Shared& s, const std::string& worker);
bool dwelt(const Shared& s, const std::string& worker);
std::optional<std::chrono::steady_clock::duration> remaining_dwell(const Shared& s,
                                                                   const std::string& worker);
// Queues a worker's initial task in its reservation and watches the worker; the task's id.
std::string queue_task(const std::shared_ptr<Shared>& shared, const Executor& ex,
                       QueueReservation& reservation, const std::string& target,
                       const LaunchSpec& spec, const std::string& text);
Task<std::optional<std::string>> directory_parent_address(std::shared_ptr<Shared> shared,
                                                          std::optional<std::string> caller,
                                                          std::string agent,
                                                          std::optional<std::string> expected);

inline constexpr std::chrono::milliseconds kMonitorInterval{500};
// Watches a worker every 500 ms: notices to its parent, key revocation when it ends.
void watch_worker(const std::shared_ptr<Shared>& shared, Executor ex, std::string terminal);
// A send bounded by kSendLimit on the coordinator's clock.
Task<KcResult<kc_client::SendOutcome>> bounded_send(std::shared_ptr<Shared> shared,
                                                    SendRequest request);

// A worker started for a delegated task, with the queue room its first message was given
// before the start.
struct NewWorker {
  LaunchSpec spec;
  QueueReservation reservation;
  TerminalRecord record;
};

// Reserves the room of the task's first message, then starts a worker of `program` for it.
Task<std::expected<NewWorker, std::string>> launch_new_worker(
    const TerminalDelegationCoordinator& coordinator, const DelegationRequest& request,
    AgentCliProgram program);

}  // namespace taluvo::agent_detect::detail
