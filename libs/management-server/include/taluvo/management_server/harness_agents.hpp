#pragma once

// Harness agents: what their routes share (summaries, launch requests, live terminals,
// error answers), the runtime statuses the list reads, the installers and the detection of the
// agent programs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "taluvo/base/async.hpp"
#include "taluvo/base/async_rwlock.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/control_plane_contract/terminals.hpp"
#include "taluvo/core/records/io_error.hpp"
#include "taluvo/kc_client/client.hpp"
#include "taluvo/kc_client/error.hpp"
#include "taluvo/kc_client/install.hpp"
#include "taluvo/kc_client/params.hpp"
#include "taluvo/kc_client/records.hpp"
#include "taluvo/management_server/state.hpp"
#include "taluvo/net/http.hpp"
#include "taluvo/net/sse.hpp"
#include "taluvo/orchestrator/status.hpp"

namespace taluvo::management_server {

namespace harness_agents {

extern const std::string_view kRoutesTarget;

// "claude", "codex", "agy", "goose", "copilot": the "program" label of an agent's terminals.
std::string_view program_label(core::TerminalProgram program) noexcept;
kc_client::AgentCliProgram cli_program(core::TerminalProgram program) noexcept;

bool has_agent_label(const kc_client::TerminalRecord& terminal, std::string_view name);
// Not finished, labelled with the record's name and program, in listing order.
std::vector<kc_client::TerminalRecord> live_terminals(
    const core::HarnessAgentRecord& record, const std::vector<kc_client::TerminalRecord>& listed);
kc_client::RunRequest launch_request(const core::HarnessAgentRecord& record,
                                     std::optional<kc_client::InitialSize> size);
// Blocking: probes the Folder for `folder_missing`.
core::HarnessAgentSummary agent_summary(const core::HarnessAgentRecord& record,
                                        std::optional<std::string> terminal_id,
                                        const std::filesystem::path& silos_dir);
std::optional<std::string> name_collision_message(
    const std::vector<core::HarnessAgentRecord>& records, std::string_view name);
std::string lost_track_message(std::string_view name);
std::uint64_t now_ms(const base::time::Clock& clock);
std::string pane_intent_id(std::uint64_t created_at_ms);

net::Response not_found(std::string_view name);
net::Response store_error(const core::IoError& error);
net::Response join_error(std::string_view text);
// The data of a "changed" event: {"type":"changed","reason":"<reason>"}.
std::string changed_data(std::string_view reason);
// One "changed" event per announced reason, one with "lagged" after missed ones; ends when the
// announcing side is gone.
net::SseProducer change_stream(base::BroadcastReceiver<std::string> receiver);

}  // namespace harness_agents

// The orchestrator's statuses and route table at one moment.
struct RuntimeStatuses {
  std::set<std::string> routed;
  std::map<std::string, orchestrator::SiloStatus> statuses;

  // A listing slower than kStatusWait counts as no statuses, so a stuck orchestrator cannot
  // hold up the agent routes.
  static base::Awaitable<RuntimeStatuses> collect(std::optional<orchestrator::OrchestratorHandle> h,
                                                  std::shared_ptr<base::time::Clock> clock);
  static constexpr std::chrono::seconds kStatusWait{10};
  bool is_running(std::string_view silo) const;
  bool live(std::string_view silo) const;
};

// Installers of the agent programs, run in terminals of the terminal core.
class HarnessInstaller {
 public:
  virtual ~HarnessInstaller() = default;
  virtual base::Awaitable<kc_client::KcResult<void>> start_install(
      kc_client::InstallHarness harness) = 0;
  virtual base::Awaitable<kc_client::KcResult<core::HarnessInstallStatusResponse>> install_status(
      kc_client::InstallHarness harness) = 0;
  virtual base::Awaitable<kc_client::KcResult<void>> stop_install(
      kc_client::InstallHarness harness) = 0;
};

// The search path detection looks on, from the login shell, kept for a minute.
class DetectionPathCache {
 public:
  using Probe = std::function<std::optional<std::string>()>;  // blocking
  using Fallback = std::function<std::string()>;              // blocking
  DetectionPathCache(Probe probe, Fallback fallback, std::shared_ptr<base::time::Clock> clock);
  // The login shell's PATH (5 s), else this process's PATH with the installer folder.
  static std::shared_ptr<DetectionPathCache> system(std::shared_ptr<base::time::Clock> clock);

  struct Entry {
    std::string path;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::duration age{};
  };
  std::optional<Entry> cached() const;
  base::Awaitable<Entry> refresh(std::uint64_t generation_seen);
  std::uint64_t probes() const;

  static constexpr std::chrono::seconds kTimeToLive{60};
  static constexpr std::chrono::seconds kRecheckAge{3};

 private:
  Probe probe_;
  Fallback fallback_;
  std::shared_ptr<base::time::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<std::tuple<std::string, base::time::SteadyTime, std::uint64_t>> entry_;
  std::shared_ptr<base::AsyncRwLock> refresh_lock_;  // its write side: one refresh at a time
  std::uint64_t probes_ = 0;
};

// claude_code, codex, antigravity in this order; a failed worker is its text.
base::Awaitable<std::expected<std::vector<core::HarnessDetection>, std::string>> detect_harnesses(
    std::shared_ptr<DetectionPathCache> cache);
std::optional<core::HarnessInstallOffer> install_offer(core::TerminalProgram program);

// The silo-route ports over the harness agent services.
std::shared_ptr<AgentTeardown> harness_agent_teardown(std::shared_ptr<TerminalRelayBackend> relay,
                                                      std::shared_ptr<TerminalKeyRegistry> keys,
                                                      std::filesystem::path data_dir);
std::shared_ptr<SiloRuntimeStatuses> orchestrator_runtime_statuses(
    std::shared_ptr<SharedRuntimeState> runtime_state, std::shared_ptr<base::time::Clock> clock);

}  // namespace taluvo::management_server
