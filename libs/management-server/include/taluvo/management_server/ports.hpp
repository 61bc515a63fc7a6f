#pragma once

// What the management server needs of services that live elsewhere, as small interfaces with
// exactly the operations its routes call. The application wires the real services; tests fake
// them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/control_plane_contract/terminals.hpp"
#include "taluvo/core/records/deny_reason.hpp"

namespace taluvo::management_server {

// ---- Application shell -------------------------------------------------------------------

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual std::string package_version() const = 0;
  // The per-user data folder of the application; resolving it can fail.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
};

// ---- Cloud login session (keychain) --------------------------------------------------------

// Blocking; callers run it on the blocking pool. Errors carry the keychain's finished message.
class CloudSessionStore {
 public:
  virtual ~CloudSessionStore() = default;
  virtual std::expected<std::optional<std::string>, std::string> get_token() = 0;
  virtual std::expected<std::optional<std::string>, std::string> get_do_name() = 0;
  virtual std::expected<void, std::string> store_token(std::string_view token) = 0;
  virtual std::expected<void, std::string> store_do_name(std::string_view do_name) = 0;
  virtual std::expected<void, std::string> clear_token() = 0;
  virtual std::expected<void, std::string> clear_do_name() = 0;
};

// The session in the system keychain.
std::shared_ptr<CloudSessionStore> keychain_cloud_session_store();

// ---- Local proxies ---------------------------------------------------------------------

class ProxyRegistry {
 public:
  virtual ~ProxyRegistry() = default;
  virtual std::optional<std::uint16_t> get_port(std::string_view silo) const = 0;
  virtual std::optional<std::string> get_gateway_token(std::string_view silo) const = 0;
};

// Inference events the cloud egress proxies could not queue for the ledger; read without lock.
class EgressProxyRegistry {
 public:
  virtual ~EgressProxyRegistry() = default;
  virtual std::uint64_t dropped_events() const = 0;
};

// ---- Approval gate and kill switch ----------------------------------------------------------

struct ActionProposal {
  std::string id;  // hyphenated UUID
  std::string silo;
  std::string source;
  std::string domain;
  std::string action_key;
  std::string action_type;
  std::string risk_level;  // "low" or "high"
  std::optional<std::vector<std::uint8_t>> context_payload;
  std::optional<std::string> context_mime;
  std::uint64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;
};

// What the waiting action is told.
struct ApprovalAnswer {
  bool approved = false;
  core::DenyReason reason = core::DenyReason::Unknown;
  core::RetryHint hint = core::RetryHint::None;
  std::optional<std::string> note;
};

struct PendingApproval {
  ActionProposal proposal;
  // Answers the waiter; an answer to a waiter that went away is dropped.
  std::function<void(ApprovalAnswer)> reply;
};

struct VerdictRecord {
  enum class Kind { Approved, Denied };
  Kind kind = Kind::Approved;
  core::DenyReason reason = core::DenyReason::Unknown;
  core::RetryHint hint = core::RetryHint::None;
  std::optional<std::string> note;
  std::string resolved_by;
  std::int64_t at_ms = 0;
};

struct ApprovalHistoryRow {
  std::string proposal_id;
  std::string silo;
  std::string source;
  std::string domain;
  std::string action_key;
  std::string action_type;
  std::string risk_level;
  std::string verdict;
  std::optional<std::string> deny_reason;
  std::optional<std::string> retry_hint;
  std::optional<std::string> operator_note;
  std::int64_t resolved_at_ms = 0;
  std::string resolved_by;
};

// The kill switch: its flags and per-silo switches.
class KillSwitch {
 public:
  virtual ~KillSwitch() = default;
  // Done once the switch has changed and its state is kept.
  virtual base::Awaitable<void> activate(std::string source, std::optional<std::string> silo) = 0;
  virtual base::Awaitable<void> deactivate(std::optional<std::string> silo) = 0;

  struct Sources {
    bool api = false;
    bool signal = false;
    bool sentinel_global = false;
    std::set<std::string> api_silos;       // silos switched on through the API
    std::set<std::string> sentinel_silos;  // silos whose sentinel file was present
  };
  // A copy taken under the switch's own locks (held only to copy).
  virtual Sources sources() const = 0;
};

class ApprovalGate {
 public:
  virtual ~ApprovalGate() = default;
  // Copies of the waiting proposals (the map is locked only to copy).
  virtual std::vector<ActionProposal> pending() const = 0;
  // Removes and returns the entry; nothing when no proposal with that id waits.
  virtual base::Awaitable<std::expected<std::optional<PendingApproval>, std::string>> take_pending(
      std::string_view id) = 0;
  virtual void reset_backoff(std::string_view silo, std::string_view action_key) = 0;
  virtual void increment_backoff(std::string_view silo, std::string_view action_key) = 0;
  virtual void emit(std::string_view id, std::string_view silo, std::string_view verdict) = 0;
  virtual base::Awaitable<void> killswitch_resolve_pending(std::optional<std::string> silo) = 0;
  virtual std::shared_ptr<KillSwitch> killswitch() const = 0;
  virtual std::string current_mode_string() const = 0;

  // The approval log; blocking, run on the blocking pool.
  virtual std::string graduation_class_for(std::string_view action_key) const = 0;
  virtual std::expected<void, std::string> record_approval(std::string_view action_key,
                                                           std::string_view graduation_class,
                                                           std::int64_t at_ms) = 0;
  virtual std::expected<void, std::string> reset_graduation(std::string_view action_key,
                                                            std::int64_t at_ms) = 0;
  virtual std::expected<void, std::string> persist_verdict(std::string_view id,
                                                           const VerdictRecord& verdict) = 0;
  virtual std::expected<std::vector<ApprovalHistoryRow>, std::string> read_approval_history(
      std::string_view silo, std::uint32_t limit) = 0;
};

// ---- Terminals and detected terminal states ------------------------------------------------

struct TerminalInfo {
  std::string id;
  std::string state;  // "live", "finished", ...
  std::string cwd;
  std::string program;
  std::map<std::string, std::string> labels;  // "agent": the owning agent's name
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

class TerminalBackend {
 public:
  virtual ~TerminalBackend() = default;
  virtual base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>>
  list_taluvo_terminals() = 0;
  virtual base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>>
  list_taluvo_terminals_if_running() = 0;
  virtual std::optional<std::filesystem::path> core_socket() = 0;
};

// Hidden observers of terminal screens.
class TerminalStateObserver {
 public:
  virtual ~TerminalStateObserver() = default;
  struct NotFound {};
  // A subscription that yields state changes and closes when observation ends; not found when
  // the listing succeeds without the id; a failed listing returns its text.
  virtual base::Awaitable<
      std::expected<base::Receiver<core::TerminalStateEvent>, std::variant<NotFound, std::string>>>
  subscribe_terminal(std::string_view terminal_id) = 0;
  virtual void observe_terminal(const TerminalInfo& terminal) = 0;
  // How long the terminal has been recognised idle, when it has.
  virtual std::optional<std::chrono::steady_clock::duration> recognised_idle_for(
      std::string_view terminal_id) = 0;
};

// ---- Terminal delegation -----------------------------------------------------------------

// What the delegation coordinator's launch check reads of a launch request.
struct LaunchRequest {
  std::string program_kind;  // "claude", "codex", "agy", "goose", or another such as "copilot"
  bool names_agent = false;
  std::string folder_name;  // the silo folder the worker runs in
};
// A refusal text, or nothing to let the launch go ahead.
using LaunchCheck = std::function<std::optional<std::string>(
    const LaunchRequest&, const std::optional<std::filesystem::path>& working_folder)>;

class TerminalDelegationCoordinator {
 public:
  virtual ~TerminalDelegationCoordinator() = default;
  // Replaces any earlier check.
  virtual void set_launch_check(LaunchCheck check) = 0;
};

// Taking down a deleted silo's agents: their terminals, their MCP keys, their session files.
struct TerminalKillError {
  std::string code;  // "not_found", "terminal_not_found", ...
  std::string message;
};
class AgentTeardown {
 public:
  virtual ~AgentTeardown() = default;
  virtual base::Awaitable<std::expected<void, TerminalKillError>> kill_terminal(
      std::string terminal_id) = 0;
  // Removes the terminal's key file and mode file and withdraws the key from the caller-key
  // registry; the text of the first step that failed.
  virtual base::Awaitable<std::expected<void, std::string>> try_revoke(TerminalInfo terminal) = 0;
  virtual base::Awaitable<void> remove_agent_session_files(core::HarnessAgentRecord record) = 0;
};
// Whether a silo's runtime is running, as the collected runtime statuses say.
class SiloRuntimeStatuses {
 public:
  virtual ~SiloRuntimeStatuses() = default;
  virtual base::Awaitable<bool> runtime_running(std::string silo) = 0;
};

// The outside-session keys of the host MCP server's caller-key registry.
class OutsideSessionKeys {
 public:
  virtual ~OutsideSessionKeys() = default;
  // The names that hold a key, sorted.
  virtual std::vector<std::string> outside_sessions_snapshot() = 0;
  // A fresh plain key replacing any earlier one; "invalid agent name: {}" or "gateway key
  // reload failed: {}" (then nothing changed).
  virtual std::expected<std::string, std::string> issue_outside_key(std::string_view name) = 0;
  // Removes the key; its own failure is only logged.
  virtual void revoke_outside_key(std::string_view name) = 0;
  // Removes the key; a name without one is no error. The text when the gateway could not be
  // told (the key may still be accepted).
  virtual std::expected<void, std::string> try_revoke_outside_key(std::string_view name) = 0;
};

// Kills nothing and revokes nothing (no terminal-session daemon wired).
std::shared_ptr<AgentTeardown> no_agent_teardown();

// A backend that knows no terminals (no terminal-session daemon wired).
std::shared_ptr<TerminalBackend> no_terminal_backend();
std::shared_ptr<TerminalStateObserver> no_terminal_observer();

}  // namespace taluvo::management_server
