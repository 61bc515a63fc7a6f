#pragma once

// What the delegation coordinator needs of the rest of the application: the terminal
// operations (over the terminal core), the named agents of the agent store, and the closures
// other parts install after the coordinator exists (chat delivery, launch check, worker hooks).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "taluvo/base/channel.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/kc_client/error.hpp"
#include "taluvo/kc_client/params.hpp"
#include "taluvo/kc_client/records.hpp"

namespace taluvo::agent_detect {

template <class T>
using Task = boost::asio::awaitable<T>;

using kc_client::AgentCliProgram;
using kc_client::KcError;
using kc_client::KcResult;
using kc_client::TerminalRecord;

enum class ChildPanePlacement : std::uint8_t { right, below, tab };
std::string_view to_string(ChildPanePlacement placement) noexcept;

// The chat agent's reply text, or an error text.
using ChatTurnOutcome = std::expected<std::string, std::string>;

// A chat delivery that started a turn hands back the turn's outcome; one that could not start
// one yet says so (try again later).
struct ChatDeliveryAck {
  std::optional<base::OneShotReceiver<ChatTurnOutcome>> started;  // none: not ready
  static ChatDeliveryAck not_ready() { return {}; }
};

// What the agent directory knows of a name.
struct LiveAgent {
  enum class Kind : std::uint8_t { Unknown, NotRunning, Terminal, Chat, Failed };
  Kind kind = Kind::Unknown;
  std::string text;  // the terminal id (Terminal) or the failure (Failed)

  static LiveAgent unknown() { return {Kind::Unknown, {}}; }
  static LiveAgent not_running() { return {Kind::NotRunning, {}}; }
  static LiveAgent terminal(std::string id) { return {Kind::Terminal, std::move(id)}; }
  static LiveAgent chat() { return {Kind::Chat, {}}; }
  static LiveAgent failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

// A named child agent started for a task: its name and what the directory needs to open it.
struct ChildAgent {
  std::string name;
  std::optional<ChildPanePlacement> placement;
  std::string label;  // the label its task is sent under
  // The delegating agent and its Folder's silo: a child works in its parent's Folder.
  std::string parent_agent;
  std::string silo;
};

struct LaunchSpec {
  AgentCliProgram program = AgentCliProgram::ClaudeCode;
  std::optional<ChildAgent> child;
  std::optional<std::string> fallback_label;
  std::optional<std::string> folder;
  std::optional<std::string> parent;
};

struct SendRequest {
  std::string terminal;
  std::string text;
};

struct ReadRequest {
  std::string terminal;
  std::optional<std::uint32_t> lines;  // history lines; none leaves it to the daemon
  std::optional<std::string> caller;
};

// The terminal operations the coordinator uses. Implementations accept concurrent calls.
class TerminalDelegationBackend {
 public:
  virtual ~TerminalDelegationBackend() = default;
  virtual std::string debug_string() const = 0;
  virtual Task<KcResult<TerminalRecord>> run_terminal(kc_client::RunRequest request) = 0;
  // Types the text as input; any success counts as delivered.
  virtual Task<KcResult<kc_client::SendOutcome>> send_terminal(SendRequest request) = 0;
  virtual Task<KcResult<kc_client::ReadOutput>> read_terminal(ReadRequest request) = 0;
  virtual Task<KcResult<std::vector<TerminalRecord>>> list_terminals() = 0;
  // Starts (or keeps) screen observation so the state hub publishes the terminal's state.
  virtual void observe_terminal(const TerminalRecord& record) = 0;
  virtual bool tracks_startup() const = 0;
  virtual std::chrono::milliseconds startup_attention_timeout() const = 0;
  virtual std::chrono::milliseconds assign_startup_probe_timeout() const = 0;
  virtual std::chrono::milliseconds startup_idle_dwell() const = 0;
};

// reopen_for_task's answer: the agent's live terminal (and whether it was started just now), or
// for a chat agent its folder.
struct ReopenedTerminal {
  TerminalRecord record;
  bool fresh = false;
};
struct ChatAgentFolder {
  std::string folder;
};
using TaskReopen = std::variant<ReopenedTerminal, ChatAgentFolder>;

// Receives a Folder's agents (stored records, name order) and deletes the Folder.
using FolderDeletion =
    std::function<Task<std::expected<void, std::string>>(std::vector<base::json::Value> agents)>;

// Named agents: harness agents and chat agents of the agent store.
class HarnessAgentDirectory {
 public:
  virtual ~HarnessAgentDirectory() = default;
  virtual std::string debug_string() const = 0;
  virtual Task<std::expected<TaskReopen, std::string>> reopen_for_task(std::string name) = 0;
  virtual Task<std::expected<std::optional<std::string>, std::string>> chat_address_of(
      std::string name) = 0;
  virtual Task<std::expected<std::optional<std::string>, std::string>> parent_of(
      std::string name) = 0;
  virtual Task<std::expected<TerminalRecord, std::string>> start_child(
      AgentCliProgram program, ChildAgent child, std::optional<std::string> parent) = 0;
  virtual Task<std::expected<TerminalRecord, std::string>> reopen(std::string name) = 0;
  virtual Task<LiveAgent> live_terminal(std::string name) = 0;
  virtual Task<std::expected<std::vector<std::string>, std::string>> agents_in_folder(
      std::filesystem::path folder) = 0;
  virtual Task<std::expected<void, std::string>> delete_folder_with_agents(
      std::filesystem::path folder, FolderDeletion deletion) = 0;
};

// (address "chat/{name}", typed text) -> whether a turn started.
using ChatDelivery = std::function<Task<std::expected<ChatDeliveryAck, std::string>>(
    std::string address, std::string text)>;

// (launch request, cwd) -> a refusal text, or none.
using LaunchCheck = std::function<std::optional<std::string>(
    const LaunchSpec& spec, const std::optional<std::string>& cwd)>;

struct WorkerHooks {
  // (worker record, program, parent terminal) -> whether the worker got a key of its own.
  std::function<Task<bool>(TerminalRecord record, AgentCliProgram program,
                           std::optional<std::string> parent)>
      issue;
  // Safe for a terminal that never had a key.
  std::function<Task<void>(std::string terminal)> revoke;
};

}  // namespace taluvo::agent_detect
