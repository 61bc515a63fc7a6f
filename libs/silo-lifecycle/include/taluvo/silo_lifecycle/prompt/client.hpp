#pragma once

// The spine of every prompt turn sent to a silo's agent: a prompt from the management API or
// an MCP tool, a browser chat, a chat-channel message. The process-wide client refuses a
// second turn on the same key (silo, caller, thread), equips the turn, drives it with an
// inactivity limit, settles a turn it had to abandon and keeps the remembered session in step
// with how the turn ended.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "taluvo/acp/driver.hpp"
#include "taluvo/acp/mcp.hpp"
#include "taluvo/acp/model_policy.hpp"
#include "taluvo/acp/output.hpp"
#include "taluvo/acp/session_tools.hpp"
#include "taluvo/base/async.hpp"
#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/creation/silo_lifecycle_ops.hpp"
#include "taluvo/core/credentials/gog_auth_check.hpp"
#include "taluvo/core/records/control_plane_contract.hpp"
#include "taluvo/core/records/runtime_types.hpp"
#include "taluvo/core/settings/agent_settings.hpp"
#include "taluvo/silo_lifecycle/prompt/browser.hpp"
#include "taluvo/silo_lifecycle/prompt/cancel_registry.hpp"
#include "taluvo/silo_lifecycle/prompt/errors.hpp"
#include "taluvo/silo_lifecycle/prompt/turn_bus.hpp"
#include "taluvo/silo_lifecycle/prompt/turn_servers.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

namespace fs = std::filesystem;

inline constexpr std::string_view SETTINGS_UNCONFIRMED =
    "Running settings are unconfirmed; restart explicitly before sending a turn";
inline constexpr std::string_view MODEL_MISSING = "Active model is missing";

// How a silo's agent is configured for a turn: a plain folder (no settings, no model policy),
// a runtime without stored settings (its recipe validated), or the settings its running agent
// was confirmed to have been launched with.
struct TurnSettings {
  bool plain = true;
  std::optional<core::agent_settings::SettingsEnvelope> effective;
};

// A turn's MCP servers: HTTP entries and agent-started commands, plus whatever must stay alive
// for the turn (grants, services).
struct TurnServers {
  std::vector<acp::HttpMcpServer> http;
  std::vector<acp::McpCommand> stdio;
  std::shared_ptr<void> hold;
};

// A per-turn grant on the silos MCP endpoint: the entry handed to the agent, and what keeps the
// grant open until the turn ends.
struct SilosGrant {
  acp::HttpMcpServer server;
  std::shared_ptr<void> hold;
};

struct TurnServerRequest {
  fs::path data_dir;
  fs::path silo_folder;
  std::string silo;
  std::string caller;
  std::string thread;
  bool host_tools = false;
  bool gateway = false;
  core::TurnOrigin origin = core::TurnOrigin::Operator;
  std::optional<acp::HttpMcpServer> silos_server;
  // The file grants of a chat-channel conversation (its thread is the turn's thread key).
  std::shared_ptr<ChannelFileGrants> channel_files;
};

// Everything a turn needs from outside the prompt client. The defaults read the silo's files
// and drive the real agent; the parts other services provide (the silos endpoint, the turn's
// server list) are wired at start-up, and tests replace any of them. The gateway-mode lease has
// no default: the modes of all turns live with the host MCP server's key registry, so every
// environment says where its leases come from. Blocking operations are called on the blocking
// pool.
class TurnEnvironment {
 public:
  virtual ~TurnEnvironment() = default;

  // Blocking.
  virtual std::expected<void, std::string> creation_ready(const fs::path& workspace,
                                                          const fs::path& data_dir,
                                                          const std::string& silo);
  virtual std::expected<TurnSettings, std::string> settings(const fs::path& workspace,
                                                            const fs::path& data_dir,
                                                            const std::string& silo);
  virtual bool host_tools(const fs::path& data_dir, const fs::path& silo_folder,
                          std::optional<bool> requested);
  virtual std::expected<bool, PromptError> gateway_mode(const fs::path& data_dir,
                                                        const std::string& silo);
  virtual bool may_delegate(const fs::path& data_dir, const fs::path& silo_folder);
  virtual bool is_goose(const fs::path& data_dir, const fs::path& silo_folder);

  virtual base::Awaitable<std::expected<SilosGrant, PromptError>> silos_grant(std::string silo);
  virtual base::Awaitable<std::expected<TurnServers, PromptError>> turn_servers(
      TurnServerRequest request);
  // A lease holding the silo in one gateway mode for the turn; a refusal when live leases hold
  // it in the other.
  virtual std::expected<std::shared_ptr<void>, PromptError> gateway_lease(const std::string& silo,
                                                                          bool gateway) = 0;
  virtual base::Awaitable<acp::RunReport> drive(acp::HttpTransport transport,
                                                acp::DriverRequest request,
                                                std::vector<base::json::Value> resources,
                                                acp::transport::EventSink sink);
  // The tools the agent offers on a session it keeps.
  virtual base::Awaitable<std::expected<std::vector<acp::ToolListItem>, acp::ListToolsError>>
  list_tools(acp::HttpTransport transport, fs::path working_directory, std::string session_id,
             std::vector<acp::HttpMcpServer> servers);

  // Blocking: the silo's Google Workspace markers (opt-in, account).
  virtual bool google_workspace_opt_in(const fs::path& data_dir, const fs::path& silo_folder);
  virtual std::optional<std::string> google_workspace_account(const fs::path& data_dir,
                                                              const fs::path& silo_folder);
  // The accounts `gog` holds, for the default of silos that name none.
  virtual base::Awaitable<std::expected<std::vector<core::GogAccount>, core::GogAuthCheckError>>
  google_accounts();
  // Blocking: the Google Workspace command, first in the stdio list.
  virtual std::expected<std::vector<acp::McpCommand>, PromptError> google_workspace_servers(
      const std::string& silo, std::optional<std::string> account);

  // Where the default server list takes keys and finance services from.
  TurnServerSources sources = default_turn_server_sources();

  // The clock of the inactivity watchdog and the settle wait.
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
};

struct PromptOptions {
  std::vector<base::json::Value> resources;
  std::optional<std::string> caller_label;
  // None: operator for the caller "host", delegate for anyone else.
  std::optional<core::TurnOrigin> origin;
};

struct PromptDeps {
  fs::path workspace_dir;
  fs::path data_dir;
  std::shared_ptr<core::SharedRouteTable> routes;
  std::shared_ptr<ChannelFileGrants> channel_files;
};

struct PreparedPrompt {
  fs::path silo_folder;
  std::string silo;
  std::string caller;
  std::string thread;
  std::string prompt;
  std::vector<base::json::Value> resources;
  std::uint32_t inactivity_seconds = 300;
  bool host_tools = false;
  core::TurnOrigin origin = core::TurnOrigin::Operator;
  std::optional<std::string> caller_label;
};

class SiloPromptClient;

// Holds a turn key in the client's in-flight set until destroyed.
class TurnClaim {
 public:
  TurnClaim(TurnClaim&& other) noexcept
      : client_(std::exchange(other.client_, nullptr)), key_(std::move(other.key_)) {}
  TurnClaim& operator=(TurnClaim&&) = delete;
  ~TurnClaim();
  const TurnKey& key() const noexcept { return key_; }

 private:
  friend class SiloPromptClient;
  TurnClaim(SiloPromptClient* client, TurnKey key) : client_(client), key_(std::move(key)) {}
  SiloPromptClient* client_;
  TurnKey key_;
};

class SiloPromptClient {
 public:
  explicit SiloPromptClient(std::shared_ptr<TurnEnvironment> env);

  std::expected<TurnClaim, PromptError> claim(std::string silo, std::string caller,
                                              std::string thread);
  CancelRegistry& cancels() noexcept { return cancels_; }
  BrowserRecovery& recovery() noexcept { return recovery_; }
  TurnBusRegistry& bus() noexcept { return *bus_; }
  // The environment a turn starting now uses. Throws std::logic_error when none was installed:
  // the composition root installs it before anything can start a turn.
  std::shared_ptr<TurnEnvironment> environment_ptr() const;
  void set_environment(std::shared_ptr<TurnEnvironment> env);
  // Tests give each client a bus of its own; the default is the process-wide one.
  void set_bus(TurnBusRegistry& bus) noexcept { bus_ = &bus; }

  void confirmed_silo_stop(const std::string& silo) { recovery_.confirmed_silo_stop(silo); }

  // A silo's Google Workspace markers, as they are now.
  bool google_workspace_opted_in(const fs::path& data_dir, const fs::path& silo_folder,
                                 const std::string& silo);
  std::optional<std::string> google_workspace_account_marker(const fs::path& data_dir,
                                                             const fs::path& silo_folder,
                                                             const std::string& silo);
  // The account silos naming none act as: the earliest-authorised one `gog` holds, looked up
  // once per process.
  base::Awaitable<std::optional<std::string>> default_google_account();
  bool cancel_browser_chat(const std::string& silo, const std::string& turn_id) const {
    return cancels_.cancel_browser_turn(silo, turn_id);
  }

 private:
  friend class TurnClaim;
  mutable std::mutex env_mutex_;
  std::shared_ptr<TurnEnvironment> env_;
  std::mutex in_flight_mutex_;
  std::set<TurnKey> in_flight_;
  CancelRegistry cancels_;
  BrowserRecovery recovery_;
  base::AsyncRwLock default_account_lock_;
  std::optional<std::optional<std::string>> default_account_;
  TurnBusRegistry* bus_;
};

// The caller key a request is recorded under, or the refusal.
std::expected<std::string, PromptError> caller_key(std::optional<std::string_view> caller);

// Blocking (reads the host-tools marker).
std::expected<PreparedPrompt, PromptError> prepare_prompt_request(
    TurnEnvironment& env, const fs::path& workspace, const fs::path& data_dir,
    const std::string& silo, const core::SiloPromptRequest& request, const PromptOptions& options);

base::Awaitable<std::expected<acp::RunReport, PromptError>> run_prompt_turn(
    SiloPromptClient& client, PromptDeps deps, PreparedPrompt prompt,
    std::shared_ptr<BrowserTurn> browser);

struct PromptAnswer {
  std::expected<core::SiloPromptOutcome, PromptError> outcome;
  bool agent_unavailable = false;
};

base::Awaitable<PromptAnswer> prompt_with_failure_detail(SiloPromptClient& client, PromptDeps deps,
                                                         std::string silo,
                                                         core::SiloPromptRequest request,
                                                         PromptOptions options);

// A browser chat turn: returns once the runner admitted (or refused) it.
base::Awaitable<std::expected<core::silo_controller::ChatTurnStream, core::ChatError>> start_chat(
    SiloPromptClient& client, PromptDeps deps, std::string silo, core::ChatRequest request);

// The process-wide client, created on first use and never dropped.
SiloPromptClient& prompt_client();

}  // namespace taluvo::silo_lifecycle::silo_prompt
