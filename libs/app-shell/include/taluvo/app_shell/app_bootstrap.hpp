#pragma once
// Start-up: where the workspace and the data live, whether the agent runtime must be
// downloaded or unpacked, the set-up hook that takes the tray-only or the full road, and the
// full start that assembles the shared state and starts the services.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/app_shell/app.hpp"
#include "taluvo/platform/system_sampler.hpp"

namespace taluvo::app_shell::app_bootstrap {

inline constexpr std::string_view kBundleIdentifier = "com.taluvoos.app";

struct SetupPaths {
  std::filesystem::path workspace_dir;
  std::filesystem::path data_dir;  // always a folder named .taluvo
  std::filesystem::path traces_db;
  friend bool operator==(const SetupPaths&, const SetupPaths&) = default;
};

enum class AiState { On, Off, Transitioning };
std::string_view ai_state_name(AiState s);

struct SystemState {
  std::mutex mutex;  // held only for checks and writes, never across a transition
  AiState state = AiState::On;
};

struct RuntimeBootstrap {
  std::optional<std::filesystem::path> cached_bundle;
  std::string initial_status;  // "ready", "extracting", "downloading"
  bool runtime_work_pending = false;
};

// What the path rules look at; `from_process` reads the environment and the current folder.
struct SetupEnv {
  std::filesystem::path cwd;                      // empty when unreadable
  std::optional<std::string> workspace_override;  // TALUVO_WORKSPACE_DIR
  std::optional<std::filesystem::path> app_data;  // $XDG_DATA_HOME/com.taluvoos.app
  std::optional<std::filesystem::path> home;

  static SetupEnv from_process();
};

// The application data directory by the rule start-up looks for `workspace-path.json` with:
// $XDG_DATA_HOME/com.taluvoos.app when XDG_DATA_HOME is absolute (a relative one is ignored, as
// the base-directory rules say), else ~/.local/share/com.taluvoos.app; none without a home.
std::optional<std::filesystem::path> app_data_dir_from_env();

// "TALUVO_WORKSPACE_DIR set but unusable: {error}" is the only error.
std::expected<SetupPaths, std::string> resolve_setup_paths(const SetupEnv& env);
std::expected<SetupPaths, std::string> resolve_setup_paths();

RuntimeBootstrap determine_runtime_bootstrap(const std::filesystem::path& data_dir);

// The cached runtime bundle, only when its kept signature still verifies against the release
// key (or another of `signing_keys`, the one the signature names); anything else is discarded
// (with its signature) so that it is downloaded again.
std::optional<std::filesystem::path> verified_cached_bundle(
    const std::filesystem::path& data_dir, const std::vector<std::string>& signing_keys);
std::optional<std::filesystem::path> verified_cached_bundle(const std::filesystem::path& data_dir,
                                                            std::string_view signing_key);

// The set-up hook's body, on the main thread: tray, paths, toggle, then the full start or the
// tray-only road.
std::expected<void, std::string> setup_app(const AppHandle& app);

// Everything that runs while the intelligence is on. Once per process completes.
std::expected<void, std::string> setup_full(const AppHandle& app);

// A new management server with a new token in the slot.
void spawn_management_server(const AppHandle& app, ManagementServeContext ctx);
// The context of a later start, from the state the full start registered (none before it).
std::optional<ManagementServeContext> management_context(const AppHandle& app);

// While the approval gate runs audit-only: a warning every hour with where the mode comes from,
// since when and how many actions passed unasked. Runs for the life of the process.
inline constexpr std::chrono::seconds kStopgapReminderPeriod{3600};
base::Awaitable<void> remind_stopgap_active(std::shared_ptr<base::time::Clock> clock,
                                            std::string source, std::string since,
                                            std::function<std::uint64_t()> bypassed);

// Every 5 s, while chat completions have been relayed (`relayed` not 0), the machine's CPU use
// and used memory as a snapshot event of the ledger; dropped when the ledger cannot take it.
// Ends when `token` is cancelled.
inline constexpr std::chrono::seconds kSnapshotPeriod{5};
base::Awaitable<void> poll_system_snapshots(std::shared_ptr<base::time::Clock> clock,
                                            base::CancellationToken token,
                                            std::function<std::uint64_t()> relayed,
                                            std::shared_ptr<observability::ObservabilitySink> sink,
                                            std::shared_ptr<platform::SystemSampler> sampler);

// The shared runtime state, telling the management server of each change.
std::shared_ptr<RuntimeState> new_runtime_state(const AppHandle& app);

// Whether the full start has completed in this process (the management token is registered).
bool full_start_done(const AppHandle& app);

// The folder the management server serves the web UI from.
std::filesystem::path resolve_dist_dir(const std::optional<std::filesystem::path>& resource,
                                       const std::filesystem::path& workspace_dir);

// Turns SIGTERM (and SIGINT) into an exit with code 0; later signals are logged and ignored,
// so a second one cannot cut the shutdown short. Registered before the shell's loop starts, so
// a signal in any phase of the start leads to the normal exit.
void spawn_signal_watcher(const AppHandle& app);

}  // namespace taluvo::app_shell::app_bootstrap
