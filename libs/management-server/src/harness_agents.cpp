// Shared helpers of the harness agent routes, runtime statuses, program detection, and the
// silo routes' ports over these services.

#include "taluvo/management_server/harness_agents.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/records/state_dir.hpp"
#include "taluvo/kc_client/detect.hpp"
#include "taluvo/kc_client/launch_shell.hpp"
#include "taluvo/management_server/common.hpp"
#include "taluvo/management_server/harness_agent_folder.hpp"
#include "taluvo/management_server/harness_agent_sessions.hpp"
#include "taluvo/management_server/harness_keys.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/orchestrator/handle.hpp"

namespace taluvo::management_server {

namespace fs = std::filesystem;
using core::TerminalProgram;

namespace harness_agents {

constexpr std::string_view kRoutesTarget =
    "management_server::management_server::routes_harness_agents";
namespace {
constexpr std::string_view kTerminalTarget =
    "management_server::management_server::routes_terminal";
// Numbers the pane intents of this process. It starts again at zero with each process, which is
// why pane_intent_id adds the process id.
std::atomic<std::uint64_t> g_pane_intent_sequence{0};

// A missing label gives nothing, which differs from a label that is present but empty.
std::optional<std::string> label(const kc_client::TerminalRecord& t, std::string_view key) {
  auto it = t.labels.find(std::string(key));
  if (it == t.labels.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::string_view program_label(TerminalProgram program) noexcept {
  return kc_client::command_word(cli_program(program));
}

// The number is carried over unchanged, so both enums must give each program the same value.
// Reordering one of them alone would launch and detect the wrong program.
kc_client::AgentCliProgram cli_program(TerminalProgram program) noexcept {
  return static_cast<kc_client::AgentCliProgram>(static_cast<std::uint8_t>(program));
}

// A terminal without the label compares unequal to every name, even to an empty one.
bool has_agent_label(const kc_client::TerminalRecord& terminal, std::string_view name) {
  return label(terminal, "agent") == name;
}

// Both labels must match, so a terminal called "bob" that runs another program does not count for
// this record. Several terminals can match, and they keep the order of the listing.
std::vector<kc_client::TerminalRecord> live_terminals(
    const core::HarnessAgentRecord& record, const std::vector<kc_client::TerminalRecord>& listed) {
  std::vector<kc_client::TerminalRecord> out;
  for (const auto& t : listed)
    if (t.state != "finished" && has_agent_label(t, record.name) &&
        label(t, "program") == program_label(record.harness))
      out.push_back(t);
  return out;
}

kc_client::RunRequest launch_request(const core::HarnessAgentRecord& record,
                                     std::optional<kc_client::InitialSize> size) {
  kc_client::RunRequest r;
  r.cwd = fs::path(record.folder);
  r.name = record.name;
  // has_agent_label looks for this label later, so without it live_terminals would not recognise
  // the terminal as belonging to the agent.
  r.labels = {{"agent", record.name}};
  r.size = size;
  r.outlive_parent = true;
  r.no_notify = false;
  r.program = cli_program(record.harness);
  return r;
}

core::HarnessAgentSummary agent_summary(const core::HarnessAgentRecord& record,
                                        std::optional<std::string> terminal_id,
                                        const fs::path& silos_dir) {
  core::HarnessAgentSummary s;
  s.parent = record.parent;
  s.name = record.name;
  s.harness = record.harness;
  s.kind = core::AgentKind::Harness;
  s.folder = record.folder;
  // The agent is live exactly when the caller passed a terminal id. Nothing is looked up here, so
  // the caller has to find the terminal first, for instance with live_terminals.
  s.live = terminal_id.has_value();
  s.terminal_id = std::move(terminal_id);
  s.created_at_ms = record.created_at_ms;
  s.silo = core::silo_from_folder(silos_dir, record.folder);
  auto gone = folder_gone(own_metadata(folder_target(record, silos_dir).path));
  // Only a definite yes marks the folder as missing. When folder_gone has no answer, the folder is
  // reported as present.
  s.folder_missing = gone && *gone;
  return s;
}

// Names are compared exactly, so "Bob" and "bob" do not collide here. Nothing is returned when the
// name is free among the given records.
std::optional<std::string> name_collision_message(
    const std::vector<core::HarnessAgentRecord>& records, std::string_view name) {
  for (const auto& r : records)
    if (r.name == name)
      return "An agent called " + std::string(name) + " already exists. Choose another name.";
  return std::nullopt;
}

std::string lost_track_message(std::string_view name) {
  return "An agent called " + std::string(name) +
         " is already running, but Taluvo has lost track of it. Quit Taluvo from its menu bar "
         "icon, open it again, then try again.";
}

std::uint64_t now_ms(const base::time::Clock& clock) {
  auto since = clock.now().time_since_epoch();
  // A clock set before 1970 gives zero. Converted to unsigned, -1 ms would turn into
  // 18446744073709551615.
  if (since.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);
}

// The first call in process 4242 at 1700000000000 gives pi-1700000000000-4242-0. The counter
// separates ids made within the same millisecond, the process id those of two processes.
std::string pane_intent_id(std::uint64_t created_at_ms) {
  auto n = g_pane_intent_sequence.fetch_add(1);
  return "pi-" + std::to_string(created_at_ms) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(n);
}

net::Response not_found(std::string_view name) {
  return error_response(404, "agent_not_found", "no harness agent " + std::string(name));
}

// The same error text goes to the log and to the client.
net::Response store_error(const core::IoError& error) {
  base::log::warn(kRoutesTarget, "harness agent store failed: {}", error.to_string());
  return error_response(500, "agent_store_error", error.to_string());
}

// Picks status and code by the prefix of the text, so whoever builds these errors must keep the
// prefixes. "not_found: x" answers 400 invalid_request with the whole text as message, and an
// unknown prefix answers 500.
net::Response join_error(std::string_view text) {
  static constexpr std::pair<std::string_view, std::pair<int, std::string_view>> table[] = {
      {"runtime_exists:", {409, "runtime_exists"}},
      {"creation_conflict:", {409, "creation_in_progress"}},
      {"creation_in_progress:", {409, "creation_in_progress"}},
      {"agent_exists:", {409, "agent_exists"}},
      {"not_found:", {400, "invalid_request"}},
      {"invalid:", {422, "inference_unavailable"}},
  };
  // No prefix in the table begins another one, so the order of the rows does not affect the
  // answer.
  for (const auto& [prefix, answer] : table)
    if (text.starts_with(prefix)) return error_response(answer.first, answer.second, text);
  return error_response(500, "agent_store_error", text);
}

std::string changed_data(std::string_view reason) {
  // Only fixed words are ever sent, so the reason goes in as it is.
  return R"({"type":"changed","reason":")" + std::string(reason) + R"("})";
}

net::SseProducer change_stream(base::BroadcastReceiver<std::string> receiver) {
  // The receiver lives behind a shared pointer, so copies of the returned callable read from one
  // position and do not each need a receiver of their own.
  auto rx = std::make_shared<base::BroadcastReceiver<std::string>>(std::move(receiver));
  return [rx]() -> base::Awaitable<std::optional<net::SseEvent>> {
    auto got = co_await rx->receive();
    // Only a closed channel ends the stream. Any other receive error is sent as a change with the
    // reason "lagged", so the client still hears that something happened when messages were lost.
    if (!got && got.error().kind == base::BroadcastError::Kind::closed) co_return std::nullopt;
    net::SseEvent e;
    e.event = "changed";
    e.data = changed_data(got ? *got : std::string("lagged"));
    co_return e;
  };
}

}  // namespace harness_agents

// ---- Runtime statuses ----------------------------------------------------------------------

base::Awaitable<RuntimeStatuses> RuntimeStatuses::collect(
    std::optional<orchestrator::OrchestratorHandle> handle,
    std::shared_ptr<base::time::Clock> clock) {
  RuntimeStatuses out;
  // Without an orchestrator both collections stay empty, so is_running and live answer false for
  // every silo.
  if (!handle) co_return out;
  auto ask = handle->list_statuses();
  // The wait is bounded so that a slow orchestrator cannot hold up the caller for longer than
  // kStatusWait.
  auto bounded = base::time::with_timeout(*clock, std::move(ask), kStatusWait);
  auto listed = co_await std::move(bounded);
  // The outer result tells whether the wait ran out, the inner one whether the request worked.
  // Either failure leaves the statuses empty, and the routes are still collected below.
  if (!listed)
    base::log::warn(harness_agents::kRoutesTarget, "orchestrator statuses took longer than {} s",
                    kStatusWait.count());
  else if (*listed)
    for (auto& [id, runtime] : **listed) out.statuses.insert_or_assign(id.as_str(), runtime.status);
  if (const auto& table = handle->route_table()) {
    // The table is loaded once and the snapshot kept in a local, so the loop walks a single
    // version of the routes.
    auto snapshot = table->load();
    for (const auto& [name, route] : snapshot->routes()) out.routed.insert(name);
  }
  co_return out;
}

// A route alone is enough, whatever the status says. Without one, Starting counts as well as
// Running, so a silo on its way up is already reported.
bool RuntimeStatuses::is_running(std::string_view silo) const {
  if (routed.contains(std::string(silo))) return true;
  auto it = statuses.find(std::string(silo));
  return it != statuses.end() && (it->second.is<orchestrator::SiloStatus::Running>() ||
                                  it->second.is<orchestrator::SiloStatus::Starting>());
}

// Here the status can overrule a route: a paused silo with a route is running for is_running but
// not live. Without a route only Running counts, so a starting silo is not live yet.
bool RuntimeStatuses::live(std::string_view silo) const {
  auto it = statuses.find(std::string(silo));
  if (routed.contains(std::string(silo))) {
    if (it == statuses.end()) return true;
    return !it->second.is<orchestrator::SiloStatus::Paused>() &&
           !it->second.is<orchestrator::SiloStatus::Failed>();
  }
  return it != statuses.end() && it->second.is<orchestrator::SiloStatus::Running>();
}

// ---- Detection -----------------------------------------------------------------------------

DetectionPathCache::DetectionPathCache(Probe probe, Fallback fallback,
                                       std::shared_ptr<base::time::Clock> clock)
    : probe_(std::move(probe)),
      fallback_(std::move(fallback)),
      clock_(std::move(clock)),
      refresh_lock_(std::make_shared<base::AsyncRwLock>()) {}

// The login shell is asked for its path with a limit of five seconds, and detection_path() steps
// in when it gives none. Nothing is probed until the first refresh.
std::shared_ptr<DetectionPathCache> DetectionPathCache::system(
    std::shared_ptr<base::time::Clock> clock) {
  auto probe = [] {
    return kc_client::probe_login_shell_path_blocking(std::nullopt, std::chrono::seconds(5));
  };
  auto fallback = [] { return kc_client::detection_path(); };
  return std::make_shared<DetectionPathCache>(probe, fallback, std::move(clock));
}

std::optional<DetectionPathCache::Entry> DetectionPathCache::cached() const {
  std::lock_guard g(mutex_);
  if (!entry_) return std::nullopt;
  // The entry holds the path, the time it was stored and its generation. The steady clock measures
  // the age, so changing the system time neither expires an entry nor prolongs it.
  auto age = clock_->steady_now() - std::get<1>(*entry_);
  // An expired entry is hidden but stays in entry_, because refresh still needs its generation to
  // count on.
  if (age >= kTimeToLive) return std::nullopt;
  return Entry{std::get<0>(*entry_), std::get<2>(*entry_), age};
}

// Counts the probes started, including those that ended with the fallback path. Callers who were
// served by another caller's refresh do not add to it.
std::uint64_t DetectionPathCache::probes() const {
  std::lock_guard g(mutex_);
  return probes_;
}

base::Awaitable<DetectionPathCache::Entry> DetectionPathCache::refresh(std::uint64_t seen) {
  // This copy keeps the lock alive until the coroutine ends. It is declared before the guard, so
  // it is also destroyed after it.
  auto lock = refresh_lock_;
  auto guard = co_await lock->write();
  // While this caller waited for the lock, another may have refreshed. If two callers come with
  // generation 3, the first probes and stores 4, and the second finds 4 and returns it without a
  // second probe.
  if (auto now = cached(); now && now->generation != seen) co_return *now;
  {
    // mutex_ is a plain mutex and is held only for this block, not across a co_await. Keeping
    // refreshes apart is the task of refresh_lock_.
    std::lock_guard g(mutex_);
    ++probes_;
  }
  // The job works on copies, so it does not touch the cache object from the blocking thread.
  auto probe = probe_;
  auto fallback = fallback_;
  auto job = [probe, fallback]() -> std::string {
    // An exception becomes an empty path, so the refresh still completes and stores an entry. If
    // the probe itself throws, the fallback is not tried.
    try {
      if (auto p = probe()) return *p;
      return fallback();
    } catch (...) {
      return {};
    }
  };
  std::string path = co_await base::blocking(std::move(job));
  std::lock_guard g(mutex_);
  // Counts on from the old entry even when it has expired. The first generation is 1, which leaves
  // 0 free to mean that the caller has seen none.
  std::uint64_t generation = entry_ ? std::get<2>(*entry_) + 1 : 1;
  entry_.emplace(path, clock_->steady_now(), generation);
  co_return Entry{std::move(path), generation, {}};
}

// Antigravity gets no offer, so when it is not found its detection carries neither a path nor a
// way to install it.
std::optional<core::HarnessInstallOffer> install_offer(TerminalProgram program) {
  // The same script the installer terminal runs.
  if (program == TerminalProgram::ClaudeCode)
    return core::HarnessInstallOffer{
        "Anthropic", kc_client::installer_script(kc_client::InstallHarness::Claude)};
  if (program == TerminalProgram::Codex)
    return core::HarnessInstallOffer{"OpenAI",
                                     kc_client::installer_script(kc_client::InstallHarness::Codex)};
  return std::nullopt;
}

namespace {
// Gives one result per program in this fixed order, found or not. A found program has path and
// version, a missing one the install offer if there is one.
std::vector<core::HarnessDetection> detect_on(const std::string& path) {
  std::vector<core::HarnessDetection> out;
  for (auto program :
       {TerminalProgram::ClaudeCode, TerminalProgram::Codex, TerminalProgram::Antigravity}) {
    core::HarnessDetection d;
    d.harness = program;
    auto found = kc_client::detect_program(harness_agents::cli_program(program), path);
    if (found) {
      d.found = true;
      // Bytes that are not UTF-8 are replaced, so this text is fit for a response but may differ
      // from the real path.
      d.path = base::text::decode_utf8_lossy(found->path.native());
      d.version = found->version;
    } else {
      d.install = install_offer(program);
    }
    out.push_back(std::move(d));
  }
  return out;
}
}  // namespace

// Looks up the programs on the cached path first. Only if that path is older than kRecheckAge and
// some program is missing does it refresh and look again, which catches a program installed since
// the last probe.
base::Awaitable<std::expected<std::vector<core::HarnessDetection>, std::string>> detect_harnesses(
    std::shared_ptr<DetectionPathCache> cache) {
  using Result = std::expected<std::vector<core::HarnessDetection>, std::string>;
  auto entry = cache->cached();
  bool recheck = false;
  if (entry) {
    recheck = entry->age > DetectionPathCache::kRecheckAge;
  } else {
    // No stored generation is 0, so if another caller fills the cache in the meantime, its entry
    // is accepted.
    auto fresh = cache->refresh(0);
    entry = co_await std::move(fresh);
  }
  // The lambda captures nothing and takes the path by value, so the coroutine owns its copy and no
  // reference can dangle while it is suspended.
  auto run = [](std::string path) -> base::Awaitable<Result> {
    auto job = [path]() -> Result {
      try {
        return detect_on(path);
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    };
    co_return co_await base::blocking(std::move(job));
  };
  auto first_run = run(entry->path);
  Result first = co_await std::move(first_run);
  if (!first) co_return first;
  bool missing = std::any_of(first->begin(), first->end(), [](const auto& d) { return !d.found; });
  if (!recheck || !missing) co_return first;
  // Passing the generation that was used lets several rechecks at the same time share one probe.
  auto again = cache->refresh(entry->generation);
  auto fresh = co_await std::move(again);
  auto second_run = run(fresh.path);
  // The second result stands even if programs are still missing, so a request makes at most two
  // passes.
  co_return co_await std::move(second_run);
}

// ---- Ports of the silo routes --------------------------------------------------------------

namespace {

// Passes teardown calls on to the relay, the key registry and the session files. It shares
// ownership of the relay and the registry, so both live at least as long as this object.
class HarnessAgentTeardown final : public AgentTeardown {
 public:
  HarnessAgentTeardown(std::shared_ptr<TerminalRelayBackend> relay,
                       std::shared_ptr<TerminalKeyRegistry> keys, fs::path data_dir)
      : relay_(std::move(relay)), keys_(std::move(keys)), data_dir_(std::move(data_dir)) {}

  base::Awaitable<std::expected<void, TerminalKillError>> kill_terminal(
      std::string terminal_id) override {
    auto kill = relay_->kill_terminal(terminal_id);
    auto killed = co_await std::move(kill);
    if (killed) co_return std::expected<void, TerminalKillError>();
    TerminalKillError e;
    // The code is set only for an Rpc error that carries a kind. For other failures it keeps its
    // default, and only the message tells what went wrong.
    if (const auto* rpc = killed.error().get_if<kc_client::kc_errors::Rpc>(); rpc && rpc->kind)
      e.code = *rpc->kind;
    e.message = killed.error().to_string();
    co_return std::unexpected(std::move(e));
  }

  base::Awaitable<std::expected<void, std::string>> try_revoke(TerminalInfo terminal) override {
    auto revoke = harness_keys::try_revoke_async(keys_, data_dir_, terminal.id);
    co_return co_await std::move(revoke);
  }

  base::Awaitable<void> remove_agent_session_files(core::HarnessAgentRecord record) override {
    // Removing files can block, so it runs off the coroutine's thread with its own copies of
    // directory and name. Failures are logged inside, so the caller gets no result.
    auto job = [data = data_dir_, name = record.name] {
      harness_agent_sessions::remove_agent_session_files(data, name);
    };
    co_await base::blocking(std::move(job));
  }

 private:
  std::shared_ptr<TerminalRelayBackend> relay_;
  std::shared_ptr<TerminalKeyRegistry> keys_;
  fs::path data_dir_;
};

// Each question collects all statuses afresh, so the answer is current but can take up to
// kStatusWait.
class OrchestratorRuntimeStatuses final : public SiloRuntimeStatuses {
 public:
  OrchestratorRuntimeStatuses(std::shared_ptr<SharedRuntimeState> state,
                              std::shared_ptr<base::time::Clock> clock)
      : state_(std::move(state)), clock_(std::move(clock)) {}
  base::Awaitable<bool> runtime_running(std::string silo) override {
    std::optional<orchestrator::OrchestratorHandle> handle;
    if (state_) {
      // The handle is copied under the mutex and the lock is dropped at the end of the block,
      // before the co_await. Otherwise other users of the state would wait as long as the
      // orchestrator takes.
      std::lock_guard g(state_->mutex);
      handle = state_->value.orchestrator;
    }
    auto collect = RuntimeStatuses::collect(std::move(handle), clock_);
    auto statuses = co_await std::move(collect);
    co_return statuses.is_running(silo);
  }

 private:
  std::shared_ptr<SharedRuntimeState> state_;
  std::shared_ptr<base::time::Clock> clock_;
};

}  // namespace

// The class is local to this source file, so callers hold it through the AgentTeardown interface.
// The same goes for the statuses port below.
std::shared_ptr<AgentTeardown> harness_agent_teardown(std::shared_ptr<TerminalRelayBackend> relay,
                                                      std::shared_ptr<TerminalKeyRegistry> keys,
                                                      fs::path data_dir) {
  return std::make_shared<HarnessAgentTeardown>(std::move(relay), std::move(keys),
                                                std::move(data_dir));
}

std::shared_ptr<SiloRuntimeStatuses> orchestrator_runtime_statuses(
    std::shared_ptr<SharedRuntimeState> runtime_state, std::shared_ptr<base::time::Clock> clock) {
  return std::make_shared<OrchestratorRuntimeStatuses>(std::move(runtime_state), std::move(clock));
}

}  // namespace taluvo::management_server
