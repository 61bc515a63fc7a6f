/*
 * Decides which korvo-core daemon serves the app's terminals: one that already answers, a claimed
 * legacy session, or a private core installed and started here. configure_terminal_core_lifecycle
 * sets this up once per process, publishing the shared endpoint, building the ensurer and spawning
 * a launch task that reconciles a running core and then recovers listed terminals. ensure_core and
 * reconcile_core_session enter the quit gate and hold its guard while they work; the steps below
 * them, such as core_answers and reconcile_running_core, rely on that and do not enter it. The
 * endpoint is the shared state: claim_legacy switches it and current_endpoint reads it back.
 */
#include "taluvo/silo_lifecycle/terminal_delegation.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/core/credentials/runtime_bundle.hpp"
#include "taluvo/kc_client/core_stop.hpp"
#include "taluvo/kc_client/legacy_claim.hpp"
#include "taluvo/kc_client/ownership.hpp"
#include "taluvo/kc_client/probes.hpp"

namespace taluvo::silo_lifecycle {

namespace fs = std::filesystem;
using kc_client::EnsureCoreOutcome;
using kc_client::SocketEnv;

namespace {

constexpr std::string_view kTarget = "silo_lifecycle::runtime_services::terminal_delegation";

// Doubled braces in the format print as single ones, so pids 12 and 34 come out as core_pid: 12,
// app_pid: 34 inside one pair of braces.
std::string ownership_debug(const kc_client::CoreOwnership& r) {
  return fmt::format("CoreOwnership {{ session: {}, core_pid: {}, app_pid: {} }}",
                     base::text::debug_quote(r.session), r.core_pid, r.app_pid);
}

std::string classification_debug(const kc_client::CoreClassification& c) {
  if (const auto* a = std::get_if<kc_client::CoreClassification::Adopted>(&c.value)) {
    return fmt::format("Adopted({})", ownership_debug(a->record));
  }
  if (const auto* f = std::get_if<kc_client::CoreClassification::ForeignRunning>(&c.value)) {
    return fmt::format("ForeignRunning {{ core_pid: {} }}", f->core_pid);
  }
  // Whatever is neither Adopted nor ForeignRunning prints as NotRunning, so a new alternative
  // needs its own branch above.
  return "NotRunning";
}

// The endpoint handed to configure_terminal_core_lifecycle (a documented process-wide registry).
struct EndpointRegistry {
  std::mutex mutex;
  std::shared_ptr<kc_client::CoreEndpoint> endpoint;
};
EndpointRegistry& registry() {
  static EndpointRegistry r;
  return r;
}

bool default_binary_check(const fs::path& data_dir) {
  auto digest =
      korvo_core_hash_if_satisfied(data_dir / kCoreBinary, core::expected_korvo_core_sha256());
  // Two layers have to hold: the inspection ran without error, and it found a digest that
  // satisfies the pin. A binary that cannot be read therefore counts as not usable, just like an
  // absent one.
  return digest && digest->has_value();
}

}  // namespace

Task<std::expected<fs::path, std::string>> Install::operator()(fs::path data_dir) const {
  auto run = (*fn_)(std::move(data_dir));
  co_return co_await std::move(run);
}

Install Install::pinned() {
  return Install([](fs::path data_dir) -> Task<std::expected<fs::path, std::string>> {
    auto seams = ProvisionSeams::pinned();
    auto run = provision(std::move(data_dir), std::move(seams));
    co_return co_await std::move(run);
  });
}

// Starts with the pinned installer, the process-wide quit gate and the real digest check; the
// with_ methods replace these. They write members without a lock, so call them before the ensurer
// is shared with other tasks.
TaluvoCoreEnsurer::TaluvoCoreEnsurer(fs::path taluvo_dir, std::string session, SocketEnv env,
                                     std::optional<std::string> login_path, std::uint32_t app_pid)
    : taluvo_dir_(std::move(taluvo_dir)),
      session_(std::move(session)),
      env_(std::move(env)),
      login_path_(std::move(login_path)),
      app_pid_(app_pid),
      install_(Install::pinned()),
      quit_gate_(CoreQuitGate::process()),
      binary_check_(default_binary_check) {}

TaluvoCoreEnsurer& TaluvoCoreEnsurer::with_legacy_claim(
    fs::path home, std::shared_ptr<kc_client::CoreEndpoint> endpoint) {
  legacy_ = Legacy{std::move(home), std::move(endpoint)};
  return *this;
}
TaluvoCoreEnsurer& TaluvoCoreEnsurer::with_install(Install install) {
  install_ = std::move(install);
  return *this;
}
TaluvoCoreEnsurer& TaluvoCoreEnsurer::with_quit_gate(std::shared_ptr<CoreQuitGate> gate) {
  quit_gate_ = std::move(gate);
  return *this;
}
TaluvoCoreEnsurer& TaluvoCoreEnsurer::with_binary_check(
    std::function<bool(const fs::path&)> check) {
  binary_check_ = std::move(check);
  return *this;
}

std::string TaluvoCoreEnsurer::debug_string() const {
  std::string legacy = "None";
  if (legacy_) {
    legacy = fmt::format("Some(({}, CoreEndpoint))",
                         base::text::debug_quote(kc_client::path_text(legacy_->home)));
  }
  return fmt::format(
      "TaluvoCoreEnsurer {{ taluvo_dir: {}, session: {}, env: {}, login_path: {}, app_pid: {}, "
      "legacy: {}, install: {}, quit_gate: CoreQuitGate }}",
      base::text::debug_quote(kc_client::path_text(taluvo_dir_)), base::text::debug_quote(session_),
      env_.debug_string(),
      login_path_ ? fmt::format("Some({})", base::text::debug_quote(*login_path_))
                  : std::string("None"),
      app_pid_, legacy, install_.debug_string());
}

fs::path TaluvoCoreEnsurer::binary_path() const {
  return taluvo_dir_ / kCoreBinary;
}

// The shared endpoint wins over the ensurer's own pair. After a legacy claim it names the legacy
// session, while session_ and env_ still describe the private one.
std::pair<std::string, SocketEnv> TaluvoCoreEnsurer::current_endpoint() const {
  if (legacy_ && legacy_->endpoint) return legacy_->endpoint->get();
  return {session_, env_};
}

Task<bool> TaluvoCoreEnsurer::core_binary_ready() {
  // Copies the check and the folder, so the closure run by base::blocking does not touch the
  // ensurer. An empty check or one that throws means "not ready" and does not fail the caller.
  auto check = [c = binary_check_, dir = taluvo_dir_]() -> bool {
    try {
      return c && c(dir);
    } catch (...) {
      return false;
    }
  };
  co_return co_await base::blocking(std::move(check));
}

// Returns true when the legacy session was taken over, false when there is none to take, and an
// error when the claim itself failed. On an error the endpoint keeps its previous value.
Task<std::expected<bool, std::string>> TaluvoCoreEnsurer::claim_legacy(
    std::optional<fs::path> binary) {
  if (!legacy_) co_return false;
  kc_client::StatusSource source = kc_client::SocketFirstStatus{std::move(binary)};
  auto claim = kc_client::claim_legacy_session(env_, legacy_->home, app_pid_, std::move(source));
  auto outcome = co_await std::move(claim);
  if (!outcome) co_return std::unexpected(outcome.error().to_string());
  if (outcome->kind == kc_client::LegacyClaimOutcome::Kind::Claimed) {
    // Built for the log line alone; the endpoint update below is what redirects later calls.
    kc_client::CoreOwnership record{std::string(kc_client::kLegacySession), outcome->pid, app_pid_};
    base::log::info(kTarget, "using the legacy korvo-core session: {}", ownership_debug(record));
    if (legacy_->endpoint) {
      legacy_->endpoint->set(std::string(kc_client::kLegacySession),
                             SocketEnv::taluvo_legacy(legacy_->home));
    }
    co_return true;
  }
  // Not claimed, so point the endpoint back at the private session. Without this an earlier claim
  // would keep callers on a legacy session that is no longer claimed.
  if (legacy_->endpoint) legacy_->endpoint->set(session_, env_);
  co_return false;
}

// Asks the current endpoint, which may be the legacy one, whether its socket accepts. An accepting
// socket is enough for true: a failed reconcile is logged and does not change the answer.
Task<bool> TaluvoCoreEnsurer::core_answers() {
  auto [session, env] = current_endpoint();
  auto socket = kc_client::resolve_session_socket(session, env);
  if (!socket) co_return false;
  auto accepts = kc_client::socket_accepts(*socket);
  if (!co_await std::move(accepts)) co_return false;
  auto reconcile = reconcile_running_core();
  auto r = co_await std::move(reconcile);
  if (!r)
    base::log::warn(kTarget, "classifying the running korvo-core session failed: {}", r.error());
  co_return true;
}

// Brings the records in line with a core that is already up, without installing or starting one.
// The caller must hold the quit gate's guard. Having nothing to reconcile is a success.
Task<std::expected<void, std::string>> TaluvoCoreEnsurer::reconcile_running_core() {
  auto ready = core_binary_ready();
  bool installed = co_await std::move(ready);
  std::optional<fs::path> binary;
  if (installed) binary = binary_path();
  auto claim = claim_legacy(binary);
  auto claimed = co_await std::move(claim);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  // A claimed legacy session needs no classification of the private one, and without a usable
  // binary the command-line fallback below could not run.
  if (*claimed || !binary) co_return std::expected<void, std::string>();

  auto socket = kc_client::resolve_session_socket(session_, env_);
  if (!socket) co_return std::expected<void, std::string>();
  auto accepts = kc_client::socket_accepts(*socket);
  if (!co_await std::move(accepts)) co_return std::expected<void, std::string>();

  auto ownership = kc_client::resolve_ownership_file(session_, env_);
  if (!ownership) co_return std::unexpected(ownership.error().to_string());
  // The daemon that just accepted is asked over its socket first; its command line only when
  // that gives no pid. Without a pid nothing is judged: a live daemon's ownership file must not
  // be taken for a dead one's.
  std::optional<std::uint32_t> pid;
  auto probe = kc_client::probe_live_core(session_, env_);
  auto status = co_await std::move(probe);
  // A failed probe, an absent status, a missing pid and a pid of 0 all leave pid empty and lead to
  // the command-line question.
  if (status && *status && (*status)->pid && *(*status)->pid != 0) pid = (*status)->pid;
  if (!pid) {
    auto cli = kc_client::cli_server_status(*binary, session_, env_);
    auto asked = co_await std::move(cli);
    if (!asked) co_return std::unexpected(asked.error().to_string());
    pid = *asked;
  }
  if (!pid) {
    base::log::info(kTarget,
                    "korvo-core session {}: the running daemon reported no process id; its "
                    "ownership file is kept",
                    session_);
    co_return std::expected<void, std::string>();
  }
  // The closure owns the path and both pids, because it runs through base::blocking and not on
  // this coroutine's executor.
  auto classify = [path = *ownership, pid, app = app_pid_] {
    return kc_client::classify_live_core(path, pid, app);
  };
  auto classification = co_await base::blocking(std::move(classify));
  if (!classification) co_return std::unexpected(classification.error().to_string());
  base::log::info(kTarget, "korvo-core session {}: {}", session_,
                  classification_debug(*classification));
  co_return std::expected<void, std::string>();
}

Task<EnsureCoreOutcome> TaluvoCoreEnsurer::ensure_core() {
  // This local copy keeps the gate alive longer than the guard, which is declared later and so
  // destroyed first.
  auto gate = quit_gate_;
  auto entered = co_await gate->enter();
  if (!entered) co_return EnsureCoreOutcome::refused(std::string(kQuittingText));
  // The guard is held to the end, whatever the outcome.
  auto guard = std::move(*entered);

  // The cheapest route comes first: if the current endpoint accepts connections, nothing is
  // installed or started.
  auto answers = core_answers();
  if (co_await std::move(answers)) co_return EnsureCoreOutcome::ready();
  auto ready = core_binary_ready();
  std::optional<fs::path> binary;
  if (co_await std::move(ready)) binary = binary_path();
  // The check above asked just one endpoint. If that was the private session, a legacy core may
  // still be running, so it is looked for before a second core is considered.
  auto claim = claim_legacy(binary);
  auto claimed = co_await std::move(claim);
  if (!claimed) co_return EnsureCoreOutcome::refused(std::move(claimed.error()));
  if (*claimed) co_return EnsureCoreOutcome::ready();
  // Not a plain repeat: if the endpoint named the legacy session before, claim_legacy has just
  // reset it to the private one, and that socket has not been asked yet.
  auto again = core_answers();
  if (co_await std::move(again)) co_return EnsureCoreOutcome::ready();

  auto install = install_(taluvo_dir_);
  auto installed = co_await std::move(install);
  // An install failure has its own outcome kind, apart from refused, so a caller can tell the two
  // apart.
  if (!installed) co_return EnsureCoreOutcome::install_failure(std::move(installed.error()));
  fs::path program = *installed;

  auto probe = kc_client::probe_live_core(session_, env_);
  auto status = co_await std::move(probe);
  // Stricter than reconcile_running_core: a failed probe or a daemon without a pid ends the
  // attempt, since starting a core beside one of unknown state could leave two on the same
  // session.
  if (!status) co_return EnsureCoreOutcome::refused(status.error().to_string());
  std::optional<std::uint32_t> pid;
  if (*status) {
    if (!(*status)->pid || *(*status)->pid == 0) {
      co_return EnsureCoreOutcome::refused(
          fmt::format("core session {} did not report its process id", session_));
    }
    // If the probe found no daemon, pid stays empty and the classification below is made without
    // one.
    pid = (*status)->pid;
  }
  auto ownership = kc_client::resolve_ownership_file(session_, env_);
  if (!ownership) co_return EnsureCoreOutcome::refused(ownership.error().to_string());
  auto classify = [path = *ownership, pid, app = app_pid_] {
    return kc_client::classify_live_core(path, pid, app);
  };
  auto classification = co_await base::blocking(std::move(classify));
  if (!classification) co_return EnsureCoreOutcome::refused(classification.error().to_string());
  // A foreign core counts as ready too; a new one is started just for NotRunning.
  if (!std::holds_alternative<kc_client::CoreClassification::NotRunning>(classification->value)) {
    co_return EnsureCoreOutcome::ready();
  }
  auto start = kc_client::start_core(program, session_, env_, login_path_, app_pid_);
  auto started = co_await std::move(start);
  if (!started) co_return EnsureCoreOutcome::refused(started.error().to_string());
  co_return EnsureCoreOutcome::ready();
}

// Reduces the outcome to success or text, so an install failure and a refusal look alike to this
// caller.
Task<std::expected<void, std::string>> TaluvoCoreEnsurer::ensure_running() {
  auto ensure = ensure_core();
  auto outcome = co_await std::move(ensure);
  if (outcome.kind == EnsureCoreOutcome::Kind::Ready) co_return std::expected<void, std::string>();
  co_return std::unexpected(std::move(outcome.text));
}

Task<std::expected<void, std::string>> TaluvoCoreEnsurer::claim_on_connect() {
  // Needs the ensurer to be owned by a shared_ptr, as make_shared does in
  // configure_terminal_core_lifecycle; otherwise shared_from_this throws. The extra owner keeps it
  // alive across the awaits.
  auto self = shared_from_this();
  auto run = reconcile_core_session(std::move(self));
  co_return co_await std::move(run);
}

Task<std::expected<void, std::string>> reconcile_core_session(
    std::shared_ptr<TaluvoCoreEnsurer> ensurer) {
  auto gate = ensurer->quit_gate();
  auto entered = co_await gate->enter();
  if (!entered) co_return std::unexpected(std::string(kQuittingText));
  auto guard = std::move(*entered);
  auto reconcile = ensurer->reconcile_running_core();
  co_return co_await std::move(reconcile);
}

Task<void> launch_reconcile_task(std::shared_ptr<TaluvoCoreEnsurer> ensurer,
                                 LaunchRecovery recovery) {
  // Runs on_done from its destructor, so the callback fires on the early returns and on an
  // exception as well as at the normal end. It must not throw, because destructors are noexcept.
  struct Done {
    std::function<void()> f;
    ~Done() {
      if (f) f();
    }
  } done{std::move(recovery.on_done)};
  auto reconcile = reconcile_core_session(ensurer);
  auto r = co_await std::move(reconcile);
  // A failed reconcile does not stop the recovery of terminals below.
  if (!r)
    base::log::warn(kTarget, "reconciling the korvo-core session at launch failed: {}", r.error());
  if (!recovery.list_taluvo_terminals_if_running || !recovery.coordinator) co_return;
  auto list = recovery.list_taluvo_terminals_if_running();
  auto listed = co_await std::move(list);
  if (!listed) {
    base::log::warn(kTarget, "recovering adopted children at launch failed: {}",
                    listed.error().to_string());
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // Safe to hold by reference across awaits because recovery is a by-value parameter and lives in
  // the coroutine frame.
  const auto& coordinator = *recovery.coordinator;
  coordinator.recover_adopted_children(ex, *listed);
  auto directory = coordinator.agent_directory();
  if (!directory) co_return;
  for (const auto& record : *listed) {
    auto taluvo = record.labels.find("taluvo");
    auto agent = record.labels.find("agent");
    // Keeps live top-level terminals labelled taluvo=1 that name an agent. For example, a live
    // record with agent=a7 and no parent goes on, while the same record with a parent is skipped.
    if (record.state != "live" || record.parent || taluvo == record.labels.end() ||
        taluvo->second != "1" || agent == record.labels.end()) {
      continue;
    }
    auto ask_parent = directory->parent_of(agent->second);
    auto parent = co_await std::move(ask_parent);
    // The lookup can fail or find nothing; either way this record is skipped and the loop goes on.
    if (!parent || !*parent) continue;
    auto ask_address = directory->chat_address_of(**parent);
    auto address = co_await std::move(ask_address);
    if (!address || !*address) continue;
    coordinator.recover_chat_child(ex, record, **address);
  }
}

void configure_terminal_core_lifecycle(fs::path data_dir,
                                       std::shared_ptr<kc_client::CoreEndpoint> endpoint,
                                       kc_client::EnsurerSlot set_ensurer,
                                       boost::asio::any_io_executor executor,
                                       LaunchRecovery recovery) {
  static std::atomic<bool> configured{false};
  // The atomic exchange lets the first caller through, even if two race. Later calls return here
  // and their arguments are dropped unused.
  if (configured.exchange(true)) return;
  auto login_path = kc_client::cached_login_shell_path();
  auto home = kc_client::process_home();
  auto env = SocketEnv::taluvo_private(data_dir, home);
  auto app_pid = static_cast<std::uint32_t>(::getpid());
  // An unusable endpoint is logged and setup carries on, so the ensurer still gets registered.
  if (auto checked = kc_client::resolve_core_endpoint(kc_client::kAppSession, env); !checked) {
    base::log::error(kTarget, "the private korvo-core endpoint is unusable: {}",
                     checked.error().to_string());
  }
  // The endpoint holds the private session before it is published in the registry or handed to the
  // ensurer, so readers do not find it unset.
  if (endpoint) endpoint->set(std::string(kc_client::kAppSession), env);
  {
    std::lock_guard g(registry().mutex);
    registry().endpoint = endpoint;
  }
  auto ensurer = std::make_shared<TaluvoCoreEnsurer>(data_dir, std::string(kc_client::kAppSession),
                                                     env, login_path, app_pid);
  // Done before set_ensurer and co_spawn share the ensurer, as the setter takes no lock. Without a
  // home folder or an endpoint, legacy sessions are not looked for.
  if (home && endpoint) ensurer->with_legacy_claim(*home, endpoint);
  if (set_ensurer) set_ensurer(ensurer);
  boost::asio::co_spawn(executor, launch_reconcile_task(ensurer, std::move(recovery)),
                        boost::asio::detached);
}

std::pair<std::string, SocketEnv> taluvo_core_endpoint() {
  std::shared_ptr<kc_client::CoreEndpoint> endpoint;
  {
    std::lock_guard g(registry().mutex);
    // Copy the pointer under the lock and read it afterwards, so the registry mutex is not held
    // during get().
    endpoint = registry().endpoint;
  }
  if (endpoint) return endpoint->get();
  // Reached before configuration, or when it was given a null endpoint.
  return {std::string(kc_client::kAppSession), SocketEnv{}};
}

}  // namespace taluvo::silo_lifecycle
