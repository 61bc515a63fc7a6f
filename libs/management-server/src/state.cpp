#include "taluvo/management_server/state.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "taluvo/base/crypto.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/mcp_clients.hpp"
#include "taluvo/management_server/agent_memory.hpp"
#include "taluvo/management_server/harness_agent_directory.hpp"
#include "taluvo/management_server/layout_doc_store.hpp"
#include "taluvo/management_server/routes_chat.hpp"
#include "taluvo/management_server/terminal_relay.hpp"

namespace taluvo::management_server {

// ---- tickets -------------------------------------------------------------------------------

TicketStore::TicketStore(std::shared_ptr<base::time::Clock> clock, std::chrono::seconds lifetime)
    : clock_(std::move(clock)), lifetime_(lifetime) {}

// The caller must hold mutex_. A ticket is already dead at its expiry instant: one minted at 100 s
// with a 30 s lifetime is removed at 130 s.
void TicketStore::prune_locked() {
  auto now = clock_->steady_now();
  std::erase_if(entries_, [&](const Entry& e) { return e.expires <= now; });
}

// Issues a ticket bound to id: 32 random bytes written as 64 hex characters. Expired entries go
// first, then the oldest ones until 1023 remain, so the store holds at most 1024 after the push.
// Under heavy minting an unexpired ticket can therefore be dropped early.
std::string TicketStore::mint(std::string_view id) {
  std::array<std::uint8_t, 32> bytes{};
  base::crypto::fill_random(bytes);
  std::string ticket = base::crypto::to_hex(bytes);
  std::lock_guard lock(mutex_);
  prune_locked();
  while (entries_.size() > 1023) entries_.pop_front();
  entries_.push_back({std::string(id), ticket, clock_->steady_now() + lifetime_});
  return ticket;
}

// Redeems a ticket once. Pruning first means that an expired ticket cannot match, and erasing the
// match under the same lock means that of two concurrent calls with one ticket a single call
// succeeds.
bool TicketStore::consume(std::string_view id, std::string_view ticket) {
  std::lock_guard lock(mutex_);
  prune_locked();
  // Every stored ticket is compared, so the time taken tells nothing about a near miss.
  auto match = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    bool same = base::crypto::constant_time_equals(it->ticket, ticket);
    // The ticket must belong to this id. Presenting it under another id fails and leaves it stored
    // for its owner.
    if (same && it->id == id && match == entries_.end()) match = it;
  }
  if (match == entries_.end()) return false;
  entries_.erase(match);
  return true;
}

// Counts stored entries without pruning, so expired tickets are included until the next mint or
// consume.
std::size_t TicketStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- terminals without a daemon ------------------------------------------------------------

namespace {

// Reports an empty list as a success, so callers treat a missing daemon as having no terminals and
// not as an error. The absent socket path tells them that there is nothing to connect to.
class NoTerminalBackend final : public TerminalBackend {
 public:
  base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>> list_taluvo_terminals()
      override {
    co_return std::vector<TerminalInfo>{};
  }
  base::Awaitable<std::expected<std::vector<TerminalInfo>, std::string>>
  list_taluvo_terminals_if_running() override {
    co_return std::vector<TerminalInfo>{};
  }
  std::optional<std::filesystem::path> core_socket() override { return std::nullopt; }
};

// Every subscription ends in NotFound and observations are dropped. The idle query returns
// nullopt, meaning no known idle time, which differs from an idle time of zero.
class NoTerminalObserver final : public TerminalStateObserver {
 public:
  base::Awaitable<
      std::expected<base::Receiver<core::TerminalStateEvent>, std::variant<NotFound, std::string>>>
  subscribe_terminal(std::string_view) override {
    co_return std::unexpected(std::variant<NotFound, std::string>(NotFound{}));
  }
  void observe_terminal(const TerminalInfo&) override {}
  std::optional<std::chrono::steady_clock::duration> recognised_idle_for(
      std::string_view) override {
    return std::nullopt;
  }
};

// Adapts the static keychain calls to the store interface by turning KeychainError into text. A
// successful get may still hold nullopt, meaning that nothing is stored. The calls run on the
// calling thread, which is why the session routes send them to a pool.
class KeychainCloudSession final : public CloudSessionStore {
  template <class T>
  static std::expected<T, std::string> text(std::expected<T, core::KeychainError> r) {
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
  }
  // Separate from text because an expected of void has no value to move out.
  static std::expected<void, std::string> done(std::expected<void, core::KeychainError> r) {
    if (!r) return std::unexpected(r.error().to_string());
    return {};
  }

 public:
  std::expected<std::optional<std::string>, std::string> get_token() override {
    return text(core::KeychainStorage::get_token());
  }
  std::expected<std::optional<std::string>, std::string> get_do_name() override {
    return text(core::KeychainStorage::get_do_name());
  }
  std::expected<void, std::string> store_token(std::string_view t) override {
    return done(core::KeychainStorage::store_token(t));
  }
  std::expected<void, std::string> store_do_name(std::string_view d) override {
    return done(core::KeychainStorage::store_do_name(d));
  }
  std::expected<void, std::string> clear_token() override {
    return done(core::KeychainStorage::clear_token());
  }
  std::expected<void, std::string> clear_do_name() override {
    return done(core::KeychainStorage::clear_do_name());
  }
};

}  // namespace

std::shared_ptr<TerminalBackend> no_terminal_backend() {
  return std::make_shared<NoTerminalBackend>();
}
// Teardown with no daemon: killing a terminal reports not_found, while revoking and removing
// session files succeed without doing anything, so those two steps do not hold up removal of an
// agent.
std::shared_ptr<AgentTeardown> no_agent_teardown() {
  struct None : AgentTeardown {
    base::Awaitable<std::expected<void, TerminalKillError>> kill_terminal(std::string) override {
      co_return std::unexpected(TerminalKillError{"not_found", "no terminal daemon"});
    }
    base::Awaitable<std::expected<void, std::string>> try_revoke(TerminalInfo) override {
      co_return std::expected<void, std::string>();
    }
    base::Awaitable<void> remove_agent_session_files(core::HarnessAgentRecord) override {
      co_return;
    }
  };
  return std::make_shared<None>();
}
std::shared_ptr<TerminalStateObserver> no_terminal_observer() {
  return std::make_shared<NoTerminalObserver>();
}
std::shared_ptr<CloudSessionStore> keychain_cloud_session_store() {
  return std::make_shared<KeychainCloudSession>();
}

// ---- state ---------------------------------------------------------------------------------

std::optional<orchestrator::OrchestratorHandle> ManagementState::orchestrator() const {
  if (!runtime_state) return std::nullopt;
  // The handle is copied out under the lock, so callers can await calls on it without holding the
  // mutex. An empty result means that no orchestrator is available and the caller skips that step.
  std::lock_guard lock(runtime_state->mutex);
  return runtime_state->value.orchestrator;
}

// Builds the check run before a program is launched: nullopt allows the launch, text refuses it
// and is the reason. Both paths are captured by value, so the check can outlive this call.
LaunchCheck mcp_connection_launch_check(std::filesystem::path base_path,
                                        std::filesystem::path home) {
  return [base_path = std::move(base_path), home = std::move(home)](
             const LaunchRequest& req,
             const std::optional<std::filesystem::path>& working) -> std::optional<std::string> {
    using core::mcp_clients::McpClient;
    std::optional<McpClient> client;
    if (req.program_kind == "claude") client = McpClient::ClaudeCode;
    if (req.program_kind == "codex") client = McpClient::Codex;
    if (req.program_kind == "agy") client = McpClient::Antigravity;
    if (req.program_kind == "goose") client = McpClient::Goose;
    // Programs other than these four are allowed without inspection.
    if (!client) return std::nullopt;
    std::filesystem::path folder;
    if (req.names_agent) {
      // The folder name comes with the request: a name with "/" or ".." must not choose which
      // configuration is inspected.
      if (auto v = core::validate_silo_name(req.folder_name); !v) return v.error().to_string();
      folder = base_path / "silos" / req.folder_name;
    } else {
      // With no agent named, the working folder decides which configuration is looked up, or the
      // home folder if none was given.
      folder = working ? *working : home;
    }
    if (core::mcp_clients::connected::is_connected(*client, home, folder)) return std::nullopt;
    return req.program_kind +
           " is not connected to Taluvo, so it would start without the Taluvo tools; delegate to a "
           "connected program instead";
  };
}

// An empty HOME counts as unset, so the lookup falls through to the password database entry for
// the real user id. The result is nullopt if that gives no directory either.
std::optional<std::filesystem::path> platform_home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// Fills in what has a usable default. The required terminal, event and update parts stay unset so
// that build can detect their absence.
ManagementStateBuilder::ManagementStateBuilder() {
  state_.clock = base::time::system_clock();
  state_.agent_memory = std::make_shared<SystemAgentMemorySource>();
  // Placeholder with empty paths; build replaces it once the data directory and home are known.
  state_.layout_store =
      std::make_shared<LayoutDocStore>(std::filesystem::path{}, std::filesystem::path{});
  state_.active_folders = std::make_shared<ActiveFolders>();
  state_.bound_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  state_.runtime_state = std::make_shared<SharedRuntimeState>();
  state_.preflight_cache = std::make_shared<PreflightCache>();
  state_.cloud_session = keychain_cloud_session_store();
}

// Consumes the builder. Checks run in a fixed order and the first gap is the one reported: with
// both data_dir and token absent, the error names data_dir. No member is moved until the last
// check has passed.
std::expected<ManagementState, ManagementError> ManagementStateBuilder::build() && {
  auto missing = [](std::string_view name) {
    return std::unexpected(
        ManagementError::internal("management state missing required field: " + std::string(name)));
  };
  if (!data_dir_) return missing("data_dir");
  // An explicit home directory wins over the platform lookup. It is settled early because the
  // default legacy layout path is derived from it.
  std::optional<std::filesystem::path> home = home_dir_ ? home_dir_ : platform_home_dir();
  if (!home) return std::unexpected(ManagementError::internal("home directory unavailable"));
  std::filesystem::path legacy =
      korvo_docs_path_ ? *korvo_docs_path_ : default_korvo_docs_path(*home);
  auto layout = std::make_shared<LayoutDocStore>(*data_dir_ / "layout-doc.json", legacy);
  if (!token_) return missing("token");
  if (!bootstrap_code_) return missing("bootstrap_code");
  if (!http_client_) return missing("http_client");
  if (!base_path_) return missing("base_path");
  if (!dist_dir_) return missing("dist_dir");
  // Made by the application and shared with the writer and the checker: a fresh one here
  // would let a compliance change or a staged update go unseen.
  if (!state_.integrity_changed) return missing("integrity_changed");
  if (!state_.update_slot) return missing("update_slot");
  // The terminal parts are the application's one relay, observer and broadcaster: a state with
  // its own would watch other terminals than the observer announces, and its change stream
  // would miss the observer's "terminal_ended".
  if (!state_.harness_agent_events) return missing("harness_agent_events");
  if (!state_.terminal_relay) return missing("terminal_relay");
  if (!state_.terminal_backend) return missing("terminal_backend");
  if (!state_.terminal_state_observer) return missing("terminal_state_observer");
  if (!state_.agent_teardown) return missing("agent_teardown");

  // From here on nothing returns an error, so the members can be moved out of the builder.
  ManagementState s = std::move(state_);
  s.layout_store = std::move(layout);
  s.token = std::move(*token_);
  s.base_path = std::move(*base_path_);
  s.dist_dir = std::move(*dist_dir_);
  s.data_dir = std::move(*data_dir_);
  s.home_dir = std::move(*home);
  s.ollama_base_url = ollama_base_url_.value_or("http://localhost:11434");
  s.omlx_base_url = omlx_base_url_.value_or("http://127.0.0.1:8000");
  s.bootstrap_code = std::make_shared<BootstrapCode>();
  s.bootstrap_code->value = std::move(*bootstrap_code_);
  s.http_client = std::move(http_client_);
  s.cloud_enabled = cloud_enabled_;
  // The remote client is optional, unlike http_client, and a default one is made when none was
  // supplied.
  if (!s.remote_client) s.remote_client = std::make_shared<net::RemoteClient>();
  // Has to follow the moves above, since the check copies base_path and home_dir out of s. Without
  // a coordinator there is nothing to install it on.
  if (install_launch_check_ && s.terminal_coordinator)
    s.terminal_coordinator->set_launch_check(mcp_connection_launch_check(s.base_path, s.home_dir));
  // Two separate stores, so a terminal ticket cannot be redeemed for page events or the other way
  // round. Both use the state's clock, which lets a substituted clock drive expiry.
  s.terminal_tickets = std::make_shared<TicketStore>(s.clock);
  s.page_event_tickets = std::make_shared<TicketStore>(s.clock);
  s.chat_watch_hub = std::make_shared<ChatWatchHub>();
  // Runs last so that it receives a state whose other fields are already filled.
  install_agent_directory(s);
  return s;
}

// Supplies the five terminal-related parts that build insists on, replacing any set before. The
// remaining required fields, such as token and update_slot, are still the caller's to provide.
ManagementStateBuilder without_terminal_daemon(ManagementStateBuilder builder) {
  return std::move(builder)
      .harness_agent_events(std::make_shared<HarnessAgentEvents>())
      .terminal_relay(KcTerminalBackend::create("taluvo-app", {}))
      .terminal_backend(no_terminal_backend())
      .terminal_state_observer(no_terminal_observer())
      .agent_teardown(no_agent_teardown());
}

}  // namespace taluvo::management_server
