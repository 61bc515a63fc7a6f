#pragma once

// The management server's only way to the terminal core: one cached daemon connection for the
// current core endpoint, started or claimed on demand through the installed ensurer, reconnected
// once when it turns out to be lost, and handing out only this application's terminals.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/kc_client/client.hpp"
#include "taluvo/kc_client/core_endpoint.hpp"
#include "taluvo/kc_client/params.hpp"
#include "taluvo/kc_client/socket.hpp"
#include "taluvo/management_server/ports.hpp"

namespace taluvo::management_server {

using kc_client::KcError;
using kc_client::KcResult;
template <class T>
using KcTask = base::Awaitable<KcResult<T>>;

// ---- Attached terminal streams -------------------------------------------------------------

// A two-way channel to one attached terminal. One owner drives it from one task.
class TerminalSessionStream {
 public:
  virtual ~TerminalSessionStream() = default;
  virtual std::string debug_string() const = 0;
  // None once the stream is over.
  virtual base::Awaitable<std::optional<kc_client::AttachEvent>> next_event() = 0;
  // For loops that wait for the first of several events (see kc_client::AttachStream): ready()
  // takes nothing, poll_event() takes without waiting (none: nothing yet; an empty event: over).
  virtual base::Awaitable<void> ready() = 0;
  virtual std::optional<std::optional<kc_client::AttachEvent>> poll_event() = 0;
  virtual KcTask<void> send_input(std::string bytes) = 0;
  virtual KcTask<void> send_automatic_input(std::string bytes) = 0;
  virtual KcTask<void> send_credit(std::uint32_t credit) = 0;
  virtual KcTask<void> send_resize(std::uint16_t cols, std::uint16_t rows) = 0;
  virtual KcTask<void> send_focus(bool focused) = 0;
  // The close handshake, without a time limit of its own.
  virtual KcTask<void> detach() = 0;
  virtual KcTask<void> send_display(kc_client::TerminalDisplay display) = 0;
};

class KcSessionStream final : public TerminalSessionStream {
 public:
  explicit KcSessionStream(kc_client::AttachStream stream) : stream_(std::move(stream)) {}
  std::string debug_string() const override;
  base::Awaitable<std::optional<kc_client::AttachEvent>> next_event() override;
  base::Awaitable<void> ready() override;
  std::optional<std::optional<kc_client::AttachEvent>> poll_event() override;
  KcTask<void> send_input(std::string bytes) override;
  KcTask<void> send_automatic_input(std::string bytes) override;
  KcTask<void> send_credit(std::uint32_t credit) override;
  KcTask<void> send_resize(std::uint16_t cols, std::uint16_t rows) override;
  KcTask<void> send_focus(bool focused) override;
  KcTask<void> detach() override;
  KcTask<void> send_display(kc_client::TerminalDisplay display) override;

 private:
  kc_client::AttachStream stream_;
};

struct TerminalAttachment {
  kc_client::AttachConfirmation confirmation;
  std::unique_ptr<TerminalSessionStream> stream;
  // Granted by the attach reply and offered by the daemon's hello.
  bool automatic_input = false;
};

// ---- Connection cache ----------------------------------------------------------------------

// The one cached connection, tagged with the endpoint version it was made for. Guarded by the
// backend's cache lock.
class ClientCache {
 public:
  // The cached connection and its generation when it was made for `version`; a connection made
  // for another version is dropped.
  std::optional<std::pair<kc_client::KcClient, std::uint64_t>> reuse(std::uint64_t version);
  // Replaces the cached connection; returns the new generation.
  std::pair<std::uint64_t, kc_client::KcClient> store(kc_client::KcClient connection,
                                                      std::uint64_t version);
  // Drops the cached connection when it still is the one of `generation`.
  void forget(std::uint64_t generation);

  std::uint64_t entry_generation() const noexcept { return entry_generation_; }
  std::uint64_t generation_counter() const noexcept { return counter_; }
  std::uint64_t version() const noexcept { return version_; }
  bool has_connection() const noexcept { return connection_.has_value(); }

 private:
  std::uint64_t entry_generation_ = 0;
  std::optional<kc_client::KcClient> connection_;
  std::uint64_t counter_ = 0;
  std::uint64_t version_ = 0;
};

// ---- Relay backend -------------------------------------------------------------------------

struct ClientHandle {
  kc_client::KcClient client;
  std::uint64_t generation = 0;
};

class TerminalRelayBackend {
 public:
  virtual ~TerminalRelayBackend() = default;
  virtual std::string debug_string() const = 0;
  virtual KcTask<kc_client::TerminalRecord> run_shell_terminal(
      std::string folder, std::optional<kc_client::InitialSize> size) = 0;
  virtual KcTask<kc_client::DocGetResult> doc_get(std::string name) = 0;
  virtual KcTask<kc_client::DocSetResult> doc_set(std::string name, base::json::Value value,
                                                  std::uint64_t version) = 0;
  virtual std::optional<std::filesystem::path> core_socket() = 0;
  virtual KcTask<kc_client::TerminalRecord> run_terminal(kc_client::RunRequest request) = 0;
  virtual KcTask<kc_client::TerminalRecord> launch_agent(kc_client::RunRequest request,
                                                         std::optional<std::string> resume_id,
                                                         std::vector<std::string> extra_args) = 0;
  virtual KcTask<std::vector<kc_client::TerminalRecord>> list_taluvo_terminals() = 0;
  virtual KcTask<std::vector<kc_client::TerminalRecord>> list_taluvo_terminals_if_running() = 0;
  virtual KcTask<kc_client::TerminalRecord> kill_terminal(std::string terminal) = 0;
  virtual KcTask<TerminalAttachment> attach_terminal(kc_client::AttachRequest request) = 0;
  virtual KcTask<TerminalAttachment> attach_terminal_with_display(
      kc_client::AttachRequest request, std::optional<kc_client::TerminalDisplay> display) = 0;
};

// The relay over the terminal-core client.
class KcTerminalBackend final : public TerminalRelayBackend,
                                public std::enable_shared_from_this<KcTerminalBackend> {
 public:
  static std::shared_ptr<KcTerminalBackend> create(
      std::string session, kc_client::SocketEnv env,
      std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

  const std::shared_ptr<kc_client::CoreEndpoint>& endpoint() const noexcept { return endpoint_; }
  // Fills the ensurer slot once; later calls change nothing.
  void set_ensurer(std::shared_ptr<kc_client::CoreSessionEnsurer> ensurer);
  // set_ensurer as the slot the core lifecycle service fills.
  kc_client::EnsurerSlot ensurer_slot();
  bool claim_started() const noexcept { return claim_started_.load(); }

  // Acquisitions: starting, probed, non-starting (none when no core runs).
  KcTask<ClientHandle> acquire_client();
  KcTask<ClientHandle> acquire_client_no_start();
  KcTask<ClientHandle> live_client();
  KcTask<std::optional<ClientHandle>> running_client();
  base::Awaitable<void> forget_client(std::uint64_t generation);
  // The connect step: a new connection and the endpoint version it was made for.
  KcTask<std::pair<kc_client::KcClient, std::uint64_t>> connect_current_endpoint();
  // Starts the claim task at most once per backend, on `executor`.
  void claim_once(boost::asio::any_io_executor executor);

  // TerminalRelayBackend
  std::string debug_string() const override;
  KcTask<kc_client::TerminalRecord> run_shell_terminal(
      std::string folder, std::optional<kc_client::InitialSize> size) override;
  KcTask<kc_client::DocGetResult> doc_get(std::string name) override;
  KcTask<kc_client::DocSetResult> doc_set(std::string name, base::json::Value value,
                                          std::uint64_t version) override;
  std::optional<std::filesystem::path> core_socket() override;
  KcTask<kc_client::TerminalRecord> run_terminal(kc_client::RunRequest request) override;
  KcTask<kc_client::TerminalRecord> launch_agent(kc_client::RunRequest request,
                                                 std::optional<std::string> resume_id,
                                                 std::vector<std::string> extra_args) override;
  KcTask<std::vector<kc_client::TerminalRecord>> list_taluvo_terminals() override;
  KcTask<std::vector<kc_client::TerminalRecord>> list_taluvo_terminals_if_running() override;
  KcTask<kc_client::TerminalRecord> kill_terminal(std::string terminal) override;
  KcTask<TerminalAttachment> attach_terminal(kc_client::AttachRequest request) override;
  KcTask<TerminalAttachment> attach_terminal_with_display(
      kc_client::AttachRequest request, std::optional<kc_client::TerminalDisplay> display) override;

 private:
  KcTerminalBackend(std::string session, kc_client::SocketEnv env,
                    std::shared_ptr<base::time::Clock> clock);
  KcTask<ClientHandle> acquire(bool may_start);
  // Runs `call` on an acquired connection; a lost connection is forgotten and the call made once
  // more on a new one.
  template <class T, class Call>
  KcTask<T> retry_once(bool may_start, std::string_view log_target, Call call);
  // Runs `call` once on a probed connection; a lost connection is forgotten, never repeated.
  template <class T, class Call>
  KcTask<T> once_after_probe(Call call);

  std::shared_ptr<kc_client::CoreEndpoint> endpoint_;
  std::shared_ptr<base::time::Clock> clock_;
  base::AsyncRwLock cache_lock_;  // its write side is the cache mutex
  ClientCache cache_;
  mutable std::mutex ensurer_mutex_;
  std::shared_ptr<kc_client::CoreSessionEnsurer> ensurer_;
  std::atomic<bool> claim_started_{false};
};

// ---- Free functions ------------------------------------------------------------------------

// ConnectionClosed, or an I/O error of kind reset, aborted, not connected or broken pipe.
bool connection_lost(const KcError& error);
// Labels hold "taluvo" with the value exactly "1".
bool has_taluvo_label(const kc_client::TerminalRecord& record);
// The taluvo label and no "install" label.
bool is_taluvo_agent_terminal(const kc_client::TerminalRecord& record);
TerminalInfo terminal_info(const kc_client::TerminalRecord& record);
// The management server's narrow terminal port over the relay: listings as `TerminalInfo`,
// errors as their display text.
std::shared_ptr<TerminalBackend> terminal_port(std::shared_ptr<TerminalRelayBackend> relay);

kc_client::TerminalDisplay agent_display();
kc_client::RunOptions agent_run_options(kc_client::AgentCliProgram program);
namespace resume {
// The session-identifier rule: 1 to 128 bytes of ASCII letters, digits and '-', the first a
// letter or digit.
bool valid_session_id(std::string_view id);
std::optional<std::vector<std::string>> resume_by_id_args(kc_client::AgentCliProgram program,
                                                          std::string_view id);
kc_client::RunOptions agent_launch_options(
    kc_client::AgentCliProgram program, const std::vector<std::string>& extra_args,
    const std::optional<std::vector<std::string>>& resume_args);
}  // namespace resume

}  // namespace taluvo::management_server
