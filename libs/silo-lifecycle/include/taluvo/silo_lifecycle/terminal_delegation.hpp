#pragma once

// The life of the application's own terminal core: it is provisioned, started and owned on
// demand, a legacy shared daemon is used instead while one runs, a daemon found at launch is
// classified, and none of this happens once the application is quitting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taluvo/agent_detect/coordinator.hpp"
#include "taluvo/kc_client/core_endpoint.hpp"
#include "taluvo/kc_client/records.hpp"
#include "taluvo/kc_client/socket.hpp"
#include "taluvo/platform/code_signature.hpp"
#include "taluvo/silo_lifecycle/core_quit_gate.hpp"

namespace taluvo::silo_lifecycle {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kCoreBinary = "runtime/korvo-core";
inline constexpr std::string_view kProvisionLock = ".korvo_core_provision.lock";

// How the daemon binary is obtained: data folder -> the path of an installed, pinned binary, or
// a failure text.
class Install {
 public:
  using Fn = std::function<Task<std::expected<std::filesystem::path, std::string>>(
      std::filesystem::path data_dir)>;
  explicit Install(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}
  // The provisioning this application uses.
  static Install pinned();
  Task<std::expected<std::filesystem::path, std::string>> operator()(
      std::filesystem::path data_dir) const;
  std::string debug_string() const { return "Install"; }

 private:
  std::shared_ptr<Fn> fn_;
};

// Whether the installed binary satisfies the pin: the digest when it does, none when it is
// missing, differs or fails its signature check, an error text when it cannot be hashed.
using PinCheck = std::function<std::expected<std::optional<std::string>, std::string>(
    const std::filesystem::path& binary, std::string_view expected_sha256)>;

// Where the daemon binary comes from and what it must be: the release feed, its minisign key,
// the pinned digest and the code-signature layer that checks an installed binary.
struct ReleaseSource {
  std::string base_url;
  std::string signing_key;
  std::string pinned_sha256;
  std::shared_ptr<platform::CodeSignature> signatures;

  // This build's feed, key, pin and platform layer.
  static ReleaseSource built_in();
};

// What provisioning needs from outside: the pin, the check of a binary in place, and the fetch
// (manifest, verified download, install) into the data folder.
struct ProvisionSeams {
  std::string expected_sha256;
  PinCheck hash_if_satisfied;
  std::function<Task<std::expected<void, std::string>>(std::filesystem::path data_dir)> fetch;
  // The installed binary's digest after a fetch.
  std::function<std::expected<std::string, std::string>(const std::filesystem::path&)> file_sha256;

  // This build's pin, code-signature check, release feed and a download client with a 30 s
  // connect and 60 s read limit.
  static ProvisionSeams pinned();
  // The same steps against another source.
  static ProvisionSeams from_release(ReleaseSource source);
};

// The binary at D/runtime/korvo-core satisfying the pin, fetched under a lock that serialises
// every process on the same data folder; or the failure text.
Task<std::expected<std::filesystem::path, std::string>> provision(std::filesystem::path data_dir,
                                                                  ProvisionSeams seams);

// The pin check of a binary in place (regular file, SHA-256 equal to the pin ignoring ASCII
// case, code signature passes).
std::expected<std::optional<std::string>, std::string> korvo_core_hash_if_satisfied(
    const std::filesystem::path& binary, std::string_view expected_sha256,
    platform::CodeSignature& signatures = *platform::default_code_signature());

class TaluvoCoreEnsurer final : public kc_client::CoreSessionEnsurer,
                                public std::enable_shared_from_this<TaluvoCoreEnsurer> {
 public:
  struct Legacy {
    std::filesystem::path home;
    std::shared_ptr<kc_client::CoreEndpoint> endpoint;
  };

  TaluvoCoreEnsurer(std::filesystem::path taluvo_dir, std::string session, kc_client::SocketEnv env,
                    std::optional<std::string> login_path, std::uint32_t app_pid);

  // Seams: the legacy claim, the install step, the gate and the pin check of the installed
  // binary (on the blocking pool: true when nothing needs provisioning).
  TaluvoCoreEnsurer& with_legacy_claim(std::filesystem::path home,
                                       std::shared_ptr<kc_client::CoreEndpoint> endpoint);
  TaluvoCoreEnsurer& with_install(Install install);
  TaluvoCoreEnsurer& with_quit_gate(std::shared_ptr<CoreQuitGate> gate);
  TaluvoCoreEnsurer& with_binary_check(std::function<bool(const std::filesystem::path&)> check);

  std::string debug_string() const override;
  Task<std::expected<void, std::string>> ensure_running() override;
  Task<kc_client::EnsureCoreOutcome> ensure_core() override;
  Task<std::expected<void, std::string>> claim_on_connect() override;

  // The session the relay should use now.
  std::pair<std::string, kc_client::SocketEnv> current_endpoint() const;
  // The legacy step, then the status and classification of the private session. The caller
  // holds the gate.
  Task<std::expected<void, std::string>> reconcile_running_core();
  Task<bool> core_binary_ready();
  Task<bool> core_answers();

  const std::filesystem::path& taluvo_dir() const { return taluvo_dir_; }
  const std::shared_ptr<CoreQuitGate>& quit_gate() const { return quit_gate_; }

 private:
  Task<std::expected<bool, std::string>> claim_legacy(std::optional<std::filesystem::path> binary);
  std::filesystem::path binary_path() const;

  std::filesystem::path taluvo_dir_;
  std::string session_;
  kc_client::SocketEnv env_;
  std::optional<std::string> login_path_;
  std::uint32_t app_pid_;
  std::optional<Legacy> legacy_;
  Install install_;
  std::shared_ptr<CoreQuitGate> quit_gate_;
  std::function<bool(const std::filesystem::path&)> binary_check_;
};

// What the launch reconciliation needs of the relay and the coordinator once the core session
// is settled: the application's terminals when a core already runs (none when it does not),
// and the coordinator to hand them to.
struct LaunchRecovery {
  std::function<Task<kc_client::KcResult<std::vector<kc_client::TerminalRecord>>>()>
      list_taluvo_terminals_if_running;
  std::optional<agent_detect::TerminalDelegationCoordinator> coordinator;
  // Called once the launch reconciliation has ended, whatever its outcome: what it holds (the
  // data folder, the runtime) must outlive it.
  std::function<void()> on_done;
};

// Start-up, once per process: points the shared endpoint at the private session, installs the
// ensurer through `set_ensurer` and spawns the launch reconciliation on `executor`. Later calls
// do nothing. Blocking (it reads the login shell's PATH once, up to 5 seconds): call it from the
// start-up thread, never from an io thread.
void configure_terminal_core_lifecycle(std::filesystem::path data_dir,
                                       std::shared_ptr<kc_client::CoreEndpoint> endpoint,
                                       kc_client::EnsurerSlot set_ensurer,
                                       boost::asio::any_io_executor executor,
                                       LaunchRecovery recovery);

// The launch reconciliation: enters the gate, reconciles, then recovers the delegated
// terminals that survived. Logs its failures.
Task<void> launch_reconcile_task(std::shared_ptr<TaluvoCoreEnsurer> ensurer,
                                 LaunchRecovery recovery);
// Enters the gate and reconciles.
Task<std::expected<void, std::string>> reconcile_core_session(
    std::shared_ptr<TaluvoCoreEnsurer> ensurer);

// The session the relay uses now (the endpoint given to configure_terminal_core_lifecycle).
std::pair<std::string, kc_client::SocketEnv> taluvo_core_endpoint();

}  // namespace taluvo::silo_lifecycle
