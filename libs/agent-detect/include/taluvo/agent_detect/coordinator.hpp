#pragma once

// The delegation coordinator: agents in terminals start workers, hand them tasks, exchange
// messages and collect replies. Messages wait in per-target queues until the target is ready
// for typed input. All of it lives in memory; after a restart what can be is rebuilt from the
// running terminals.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "taluvo/agent_detect/delegation.hpp"
#include "taluvo/agent_detect/state_hub.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::agent_detect {

// Retained, queued and reserved messages together never exceed this.
inline constexpr std::size_t kMessageLimit = 4096;
// The most text one queued message may hold, and all of them together (retained and reserved
// ones included), so that agents cannot fill the host's memory through the queues.
inline constexpr std::size_t kMessageBytesLimit = 1024 * 1024;
inline constexpr std::size_t kQueuedBytesLimit = 64 * 1024 * 1024;
// Retained messages are never retried; past this many the oldest are dropped so that they
// cannot fill the whole message limit for the rest of the process's life.
inline constexpr std::size_t kRetainedLimit = 1024;
// Past this many lineage entries, entries no queued or retained message names are pruned.
inline constexpr std::size_t kLineageLimit = 8256;

struct QueuedTerminalMessage {
  std::optional<std::string> from_label;
  std::string id;
  std::optional<std::string> from_terminal;
  std::string to_terminal;
  std::string text;
  std::uint64_t queued_at_ms = 0;
  friend bool operator==(const QueuedTerminalMessage&, const QueuedTerminalMessage&) = default;
};

struct TerminalChild {
  std::string terminal_id;
  std::optional<std::string> parent_terminal_id;
  std::string program;  // "claude_code", "codex", ...
  std::string state;    // "working", "blocked", "idle", "unknown"
};

struct TerminalChildren {
  std::vector<TerminalChild> children;
  std::uint64_t pending_messages = 0;
  std::vector<QueuedTerminalMessage> undelivered_messages;
  std::optional<std::string> parent_terminal_id;
  std::optional<std::string> child_terminal_id;
};

struct TerminalDeliveryResult {
  std::string terminal_id;
  std::string status;
  bool delivered = false;
  std::uint64_t pending_messages = 0;
  std::optional<std::string> parent_terminal_id;
  std::optional<std::string> child_terminal_id;
};

struct TerminalDelegationResult {
  std::string child_terminal_id;
  std::optional<std::string> parent_terminal_id;
  bool replied = false;
  std::optional<std::string> source;
  std::string status;
  std::string text;
};

// Compact JSON, members in the documented order.
std::string to_json(const QueuedTerminalMessage& m);
std::string to_json(const TerminalChildren& c);
std::string to_json(const TerminalDeliveryResult& r);
std::string to_json(const TerminalDelegationResult& r);

// Who started whom: child terminal -> parent terminal or chat address.
using Lineage = std::map<std::string, std::string, std::less<>>;

// The "program" label compared exactly with the five command words.
std::optional<AgentCliProgram> program_of(const TerminalRecord& record);
// The record of `terminal` when it is live and carries "taluvo" = "1".
const TerminalRecord* live_in(const std::vector<TerminalRecord>& records,
                              std::string_view terminal);
std::optional<std::string> effective_parent(const TerminalRecord& record, const Lineage& lineage);
struct DeliveryLink {
  std::optional<std::string> parent_terminal_id;
  std::optional<std::string> child_terminal_id;
  friend bool operator==(const DeliveryLink&, const DeliveryLink&) = default;
};
DeliveryLink delivery_link(const std::vector<TerminalRecord>& records, const Lineage& lineage,
                           const std::optional<std::string>& from, const TerminalRecord& target);
// Milliseconds since the Unix epoch: 0 before it, saturating at the top.
std::uint64_t now_ms(const base::time::Clock& clock);

// A task for a worker, as the assign and handoff tools prepare it.
struct DelegationRequest {
  // Exactly one: a program to start a new worker with, or a named agent to reach.
  std::optional<AgentCliProgram> program;
  std::optional<std::string> agent;
  std::string prompt;
  std::optional<std::string> cwd;
  std::optional<std::string> name;  // a named child of an agent caller (with `program`)
  std::optional<ChildPanePlacement> placement;
  std::optional<std::string> parent;  // the caller's own address
  std::optional<std::string> label;   // the caller's label
  // An agent caller's own name and its Folder's silo, where a named child is started.
  std::optional<std::string> parent_agent;
  std::optional<std::string> parent_silo;
  std::optional<std::uint64_t> timeout_seconds;  // handoff only
};

// Where a named agent takes a task: its live terminal (and whether it was just marked as
// starting), or a chat agent's address and folder.
struct TerminalTaskTarget {
  TerminalRecord record;
  bool starting = false;
};
struct ChatTaskTarget {
  std::string address;
  std::string folder;
};
using TaskTarget = std::variant<TerminalTaskTarget, ChatTaskTarget>;

// The copilot refusal, none for other programs.
std::optional<std::string> refuse_excluded(AgentCliProgram program);
// The task, with the instruction to report back when a parent is given.
std::string worker_prompt(const std::string& task, const std::optional<std::string>& parent);

namespace detail {
struct Shared;
}

// A cheap handle; copies share one state.
class TerminalDelegationCoordinator {
 public:
  TerminalDelegationCoordinator(
      std::shared_ptr<TerminalDelegationBackend> backend, std::shared_ptr<TerminalStateHub> hub,
      std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

  // "msg-{ms}-{n}", n counting from 1 in this process.
  std::string next_message_id() const;
  // The terminal's pending count, seeded with its queue's length.
  base::WatchReceiver<std::uint64_t> subscribe_pending(std::string_view terminal) const;
  // Purges the chat agent's queue and forgets the workers it started.
  void forget_chat_agent(std::string_view name, std::string_view reason) const;
  // Ends the background work (deliveries, watchers, timers, worker monitors) of every copy, so
  // none stays parked holding the state; call it while the runtime still runs. Later work
  // ends at its first wait.
  void stop() const;

  // Installed collaborators. Installing again replaces; nothing clears a slot.
  void set_agent_directory(std::shared_ptr<HarnessAgentDirectory> directory) const;
  std::shared_ptr<HarnessAgentDirectory> agent_directory() const;
  bool has_agent_directory() const;
  void set_chat_delivery(ChatDelivery delivery) const;
  void set_launch_check(LaunchCheck check) const;
  // None when the launch request names no child agent or no check is installed.
  std::optional<std::string> check_launch(const LaunchSpec& spec,
                                          const std::optional<std::string>& cwd) const;
  void set_worker_hooks(WorkerHooks hooks) const;

  // A person stopped (or is about to stop) the worker's terminal.
  void set_terminal_stopped_by_user(std::string_view terminal, bool value) const;

  // Sends to a terminal or a chat agent: typed now (`immediate`) or queued.
  Task<std::expected<TerminalDeliveryResult, std::string>> send_message(
      std::optional<std::string> from, std::string to, std::string text, bool immediate,
      std::optional<std::string> label) const;
  // One delivery pass over every queue; the first failure text of the pass.
  Task<std::optional<std::string>> deliver_pending() const;
  // Starts the terminal's delivery watcher on `executor` unless it has one.
  void watch(boost::asio::any_io_executor executor, std::string_view terminal) const;

  // A name or terminal id -> an address that can receive a message now.
  Task<std::expected<std::string, std::string>> agent_terminal(std::string name) const;
  Task<std::expected<TerminalChildren, std::string>> children(
      std::optional<std::string> parent) const;
  // As `children`, for a caller: an agent sees only itself and what descends from it; the
  // operator (no caller) sees every parent.
  Task<std::expected<TerminalChildren, std::string>> children_for_caller(
      std::optional<std::string> caller, std::optional<std::string> parent) const;

  // Records the parents named by the records (application terminals only).
  void record_lineage(const std::vector<TerminalRecord>& records) const;

  // After a restart: lineage from the records, and a worker entry and monitor for every live
  // worker with a parent and an "agent" label.
  void recover_adopted_children(boost::asio::any_io_executor executor,
                                const std::vector<TerminalRecord>& records) const;
  // A parentless named agent whose parent agent is a chat agent reports to that address.
  void recover_chat_child(boost::asio::any_io_executor executor, const TerminalRecord& record,
                          const std::string& chat_address) const;

  // Starts a worker terminal (through the directory for a named child).
  Task<std::expected<TerminalRecord, std::string>> launch(LaunchSpec spec) const;
  // Reopens a named agent so that it can take a task from `caller`.
  Task<std::expected<TaskTarget, std::string>> agent_task_target(
      std::string agent, std::optional<std::string> caller) const;
  // Gives a task without waiting for the answer.
  Task<std::expected<TerminalDelegationResult, std::string>> assign(
      DelegationRequest request) const;
  // What a worker that has not reached its input prompt shows.
  Task<TerminalDelegationResult> startup_outcome(TerminalRecord worker, std::string task_id,
                                                 std::optional<std::string> parent,
                                                 bool attention) const;
  // Whether a fresh worker needs a person before its initial task can be typed.
  Task<bool> startup_wait(std::string worker, std::string message_id) const;
  // Gives a task and waits for the answer, the end of the worker's turn or the deadline.
  Task<std::expected<TerminalDelegationResult, std::string>> handoff_to_program(
      DelegationRequest request) const;
  Task<std::expected<TerminalDelegationResult, std::string>> handoff_to_agent(
      DelegationRequest request) const;
  // The worker's screen after it ended without replying.
  Task<std::expected<std::string, std::string>> read_unreplied_screen(
      std::string worker, std::optional<std::string> parent) const;

  const std::shared_ptr<detail::Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace taluvo::agent_detect

namespace taluvo::base::json {
template <>
struct Record<agent_detect::QueuedTerminalMessage> {
  using T = agent_detect::QueuedTerminalMessage;
  static constexpr std::string_view expecting = "struct QueuedTerminalMessage";
  static constexpr auto fields = std::tuple{field("from_label", &T::from_label),
                                            field("id", &T::id),
                                            field("from_terminal", &T::from_terminal, write_null),
                                            field("to_terminal", &T::to_terminal),
                                            field("text", &T::text),
                                            field("queued_at_ms", &T::queued_at_ms)};
};
template <>
struct Record<agent_detect::TerminalChild> {
  using T = agent_detect::TerminalChild;
  static constexpr std::string_view expecting = "struct TerminalChild";
  static constexpr auto fields =
      std::tuple{field("terminal_id", &T::terminal_id),
                 field("parent_terminal_id", &T::parent_terminal_id, write_null),
                 field("program", &T::program), field("state", &T::state)};
};
template <>
struct Record<agent_detect::TerminalChildren> {
  using T = agent_detect::TerminalChildren;
  static constexpr std::string_view expecting = "struct TerminalChildren";
  static constexpr auto fields =
      std::tuple{field("children", &T::children), field("pending_messages", &T::pending_messages),
                 field("undelivered_messages", &T::undelivered_messages),
                 field("parent_terminal_id", &T::parent_terminal_id, write_null),
                 field("child_terminal_id", &T::child_terminal_id, write_null)};
};
template <>
struct Record<agent_detect::TerminalDeliveryResult> {
  using T = agent_detect::TerminalDeliveryResult;
  static constexpr std::string_view expecting = "struct TerminalDeliveryResult";
  static constexpr auto fields =
      std::tuple{field("terminal_id", &T::terminal_id),
                 field("status", &T::status),
                 field("delivered", &T::delivered),
                 field("pending_messages", &T::pending_messages),
                 field("parent_terminal_id", &T::parent_terminal_id, write_null),
                 field("child_terminal_id", &T::child_terminal_id, write_null)};
};
template <>
struct Record<agent_detect::TerminalDelegationResult> {
  using T = agent_detect::TerminalDelegationResult;
  static constexpr std::string_view expecting = "struct TerminalDelegationResult";
  static constexpr auto fields =
      std::tuple{field("child_terminal_id", &T::child_terminal_id),
                 field("parent_terminal_id", &T::parent_terminal_id, write_null),
                 field("replied", &T::replied),
                 field("source", &T::source, write_null),
                 field("status", &T::status),
                 field("text", &T::text)};
};
}  // namespace taluvo::base::json
