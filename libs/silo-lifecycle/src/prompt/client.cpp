/*
 * Runs one prompt turn against a silo's agent over loopback HTTP and settles what follows from it:
 * the stored session, the events on the bus and the answer to the caller. prepare_prompt_request
 * turns a request into normalized keys, and run_prompt_turn checks, claims and equips the turn
 * before spawning drive_into on its own task. The two share a DriveSlot: the driver leaves its
 * report there while the runner races it against inactivity or a browser's stop. Prompt callers
 * enter through prompt_with_failure_detail and browser chats through start_chat, which returns
 * once the turn is admitted or refused. Everything read from outside goes through TurnEnvironment,
 * so the client needs one set before its first turn.
 */
#include "taluvo/silo_lifecycle/prompt/client.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "taluvo/acp/cancel.hpp"
#include "taluvo/acp/transport_http.hpp"
#include "taluvo/base/crypto.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/creation/inspection.hpp"
#include "taluvo/core/records/resolver.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/core/settings/gateway_setting.hpp"
#include "taluvo/core/settings/goose_config.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/orchestrator/sandbox_evidence.hpp"
#include "taluvo/silo_lifecycle/prompt/sessions.hpp"
#include "taluvo/silo_lifecycle/prompt_port.hpp"

namespace taluvo::silo_lifecycle::silo_prompt {

namespace {

// Both limits go into every driver request built below; 16777216 bytes is 16 MiB.
constexpr std::uint64_t kSessionBytes = 16777216;
constexpr std::uint64_t kSessionUpdates = 10000;
constexpr std::int32_t kAgentUnavailableCode = -32000;

// Wording for the log line that explains a forgotten session. The texts don't all match the
// enumerators: StreamEnded reads "StreamError" and PostFailed reads "RequestFailed". Other, and a
// value outside the enum, fall through to "Unclassified".
std::string_view classification_name(acp::TurnFailureKind kind) {
  switch (kind) {
    case acp::TurnFailureKind::StreamClosed:
      return "StreamClosed";
    case acp::TurnFailureKind::StreamEnded:
      return "StreamError";
    case acp::TurnFailureKind::PostFailed:
      return "RequestFailed";
    case acp::TurnFailureKind::InitializeFailed:
      return "InitializeFailed";
    case acp::TurnFailureKind::Setup:
      return "SessionSetupFailed";
    case acp::TurnFailureKind::AgentFailed:
      return "TurnFailed";
    case acp::TurnFailureKind::Other:
      break;
  }
  return "Unclassified";
}

// Empty in two different cases: the turn had no error, or its error has no detail, as with the one
// drive_into builds from an exception. Callers that must tell these apart have to look at
// report.error as well.
std::optional<acp::TurnFailureKind> classification(const acp::RunReport& report) {
  if (!report.error || !report.error->detail) return std::nullopt;
  return report.error->detail->kind;
}

bool is_terminal_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/' || c == '-' || c == '_';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for text shaped like the keys caller_key derives: 9 characters of "terminal-" in either
// case, then 55 hex digits, 64 in total. The length test comes first, so the indexing and the +9
// below stay in range.
bool looks_like_terminal_key(std::string_view text) {
  if (text.size() != 64) return false;
  constexpr std::string_view prefix = "terminal-";
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    // Folds ASCII capitals, so "Terminal-" followed by 55 hex digits is caught as well.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return std::all_of(text.begin() + 9, text.end(), is_hex);
}

std::string fresh_turn_id() {
  return base::Uuid::new_v4().hyphenated();
}

// The bus label for a turn without a caller_label. A delegate is shown under its caller key, the
// other origins under a fixed word.
std::string origin_label(core::TurnOrigin origin, const std::string& caller) {
  switch (origin) {
    case core::TurnOrigin::Browser:
      return "browser";
    case core::TurnOrigin::Delegate:
      return caller;
    case core::TurnOrigin::Operator:
      return "operator";
    case core::TurnOrigin::Channel:
      break;
  }
  return "channel";
}

// The driven turn on its own task, so a stop can settle it instead of dropping it.
struct DriveSlot {
  // Guards report, which the driver task writes and the runner takes.
  std::mutex mutex;
  std::optional<acp::RunReport> report;
  // Used as a one-time signal rather than a stop: cancelling it means that report has been stored.
  base::CancellationToken done;
  // Cancelled when the runner lets go of the turn: the driver is dropped (its guard aborts the
  // connection) and nothing it still reports reaches the bus.
  base::CancellationToken abandon;
  std::mutex sink_mutex;  // held while an update is published, so muting waits it out
  // Guarded by sink_mutex and never reset, so a muted slot stays muted.
  bool muted = false;

  // Once this returns, no further update passes the sink made by muted_with. Repeated calls are
  // harmless, and normal: finish mutes, then the DriveHandle destructor mutes again.
  void mute() {
    std::lock_guard lock(sink_mutex);
    muted = true;
  }

  // Call it once, after done has fired. Moving from an optional leaves it engaged, so a second
  // call would hand out a moved-from report instead of nothing. In run_prompt_turn either
  // settle_stopped_turn or the branch for a finished driver takes it, not both.
  std::optional<acp::RunReport> take() {
    std::lock_guard lock(mutex);
    return std::move(report);
  }
};

// Body of the detached driver task. It owns everything it uses through by-value parameters,
// because the runner's frame can be gone while this is still being unwound; the shared env keeps
// the environment alive for the same reason.
base::Awaitable<void> drive_into(std::shared_ptr<TurnEnvironment> env,
                                 std::shared_ptr<DriveSlot> slot, acp::HttpTransport transport,
                                 acp::DriverRequest request,
                                 std::vector<base::json::Value> resources,
                                 acp::transport::EventSink sink) {
  acp::RunReport report;
  try {
    auto op =
        env->drive(std::move(transport), std::move(request), std::move(resources), std::move(sink));
    auto ran = co_await base::until_cancelled(slot->abandon, std::move(op));
    if (!ran) co_return;  // nobody waits for this report any more
    report = std::move(*ran);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failed report, so done still fires and the runner need not
    // wait out the inactivity window. The empty detail leaves it unclassified, which makes
    // run_prompt_turn drop a remembered session and treat a browser turn as unsettled.
    report.error = acp::RunReportError{std::string("turn driver failed: ") + e.what(), {}};
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->report = std::move(report);
  }
  // Must come after the report is stored: a waiter wakes on this signal and takes the report at
  // once.
  slot->done.cancel();
}

// Held by the runner for as long as it wants the driven turn; letting go (any way out of the
// runner, its frame destroyed included) abandons a driver that is still running.
struct DriveHandle {
  std::shared_ptr<DriveSlot> slot;
  explicit DriveHandle(std::shared_ptr<DriveSlot> s) : slot(std::move(s)) {}
  // Not copyable, since destroying any copy would abandon the driver while the original still
  // wants it.
  DriveHandle(const DriveHandle&) = delete;
  DriveHandle& operator=(const DriveHandle&) = delete;
  ~DriveHandle() {
    // Muting comes before the cancel, so the driver can't publish one more update while it is
    // being stopped.
    slot->mute();
    slot->abandon.cancel();
  }
};

// Wraps the sink so that the slot can silence it. A muted update is answered with success, so the
// driver sees no sink failure. The lock is held across the inner call, and the mutex is not
// recursive: the inner sink must never call mute on the same slot.
acp::transport::EventSink muted_with(std::shared_ptr<DriveSlot> slot,
                                     acp::transport::EventSink sink) {
  return [slot = std::move(slot), sink = std::move(sink)](
             const acp::transport::TransportEvent& event,
             acp::transport::SinkContext ctx) -> std::expected<void, acp::TurnError> {
    std::lock_guard lock(slot->sink_mutex);
    if (slot->muted) return {};
    return sink(event, ctx);
  };
}

// Discards whatever wait_idle yields, leaving a plain void awaitable to race against wait_done.
base::Awaitable<void> inactivity_only(acp::TurnActivity activity,
                                      std::chrono::steady_clock::duration timeout) {
  co_await acp::activity::wait_idle(timeout, std::move(activity));
}

base::Awaitable<void> wait_done(std::shared_ptr<DriveSlot> slot) {
  co_await slot->done.cancelled();
}

// What stopping a turn came to.
struct Settled {
  std::optional<acp::RunReport> report;   // the turn ended within the settle time
  std::optional<CancelSettle> abandoned;  // Undelivered or TimedOut
};

// Requests the stop, then gives the driver a limited time to hand in its report. It doesn't drop
// the driver on a timeout; that is left to the runner's DriveHandle. The environment's clock is
// used, so the wait follows the same time source as the activity tracker.
base::Awaitable<Settled> settle_stopped_turn(TurnEnvironment& env, std::shared_ptr<DriveSlot> slot,
                                             const acp::TurnCancel& cancel) {
  cancel.cancel();
  auto seconds = cancel_settle_seconds();
  // The cap keeps a huge configured value from overflowing in later time arithmetic: 2^30 seconds
  // is about 1.07e18 nanoseconds, still below the 9.22e18 a signed 64-bit count can hold.
  auto waited = co_await base::time::with_timeout(
      *env.clock, wait_done(slot),
      std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1u << 30))));
  if (!waited) co_return Settled{std::nullopt, CancelSettle::timed_out()};
  auto report = slot->take();
  // The driver has ended, but the cancel never reached the agent. Here report and abandoned are
  // both set, so callers must look at abandoned first.
  if (auto delivery = cancel.delivery(); std::holds_alternative<acp::CancelFailed>(delivery))
    co_return Settled{std::move(report),
                      CancelSettle::undelivered(std::get<acp::CancelFailed>(delivery).text)};
  co_return Settled{std::move(report), std::nullopt};
}

// The ending of a non-browser turn that had to be stopped.
CancelSettle classify(const Settled& settled) {
  if (settled.abandoned) return *settled.abandoned;
  const auto& report = *settled.report;
  if (report.error) return CancelSettle::failed(report.error->message);
  auto token = report.stop_reason_token();
  std::string text(token.value_or("unreported"));
  if (text == "cancelled") return CancelSettle::confirmed(std::move(text));
  return CancelSettle::outran(std::move(text));
}

}  // namespace

// ----- environment defaults ---------------------------------------------------------------

std::expected<void, std::string> TurnEnvironment::creation_ready(const fs::path& workspace,
                                                                 const fs::path& data_dir,
                                                                 const std::string& silo) {
  return core::silo_creation::journal::ensure_ready(workspace, data_dir, silo);
}

// Decides which settings the turn runs under. Without a runtime settings directory the defaults
// apply. With a stored envelope the snapshot of the effective settings is returned, not the
// envelope itself. With neither problem nor envelope the snapshot stays empty, and run_prompt_turn
// then attaches no model policy.
std::expected<TurnSettings, std::string> TurnEnvironment::settings(const fs::path&,
                                                                   const fs::path& data_dir,
                                                                   const std::string& silo) {
  auto runtime = core::resolve_folder_runtime(data_dir, silo);
  if (!runtime) return std::unexpected(runtime.error().to_string());
  auto dir = core::runtime_settings_dir(*runtime);
  if (!dir) return TurnSettings{};
  auto envelope = core::agent_settings::read_optional(*dir);
  if (!envelope) return std::unexpected(envelope.error());
  if (*envelope) {
    auto active = orchestrator::effective_agent_settings(data_dir, silo);
    if (!active) return std::unexpected(active.error());
    // Settings are stored but none are in effect yet. The turn is refused instead of running under
    // settings other than the stored ones.
    if (!*active) return std::unexpected(std::string(SETTINGS_UNCONFIRMED));
    return TurnSettings{false, (*active)->snapshot};
  }
  // The recipe's content is not used here; reading it makes a broken recipe fail the turn before
  // anything is sent.
  if (auto recipe = core::goose_config::read_silo_recipe(*dir); !recipe)
    return std::unexpected(recipe.error().to_string());
  return TurnSettings{false, std::nullopt};
}

bool TurnEnvironment::host_tools(const fs::path& data_dir, const fs::path& silo_folder,
                                 std::optional<bool> requested) {
  return resolve_turn_host_tools(data_dir, silo_folder, requested);
}

std::expected<bool, PromptError> TurnEnvironment::gateway_mode(const fs::path& data_dir,
                                                               const std::string& silo) {
  return resolve_silo_gateway_mode(data_dir, silo);
}

bool TurnEnvironment::may_delegate(const fs::path& data_dir, const fs::path& silo_folder) {
  return orchestrator::read_may_delegate_marker(data_dir, silo_folder,
                                                orchestrator::effective_agent_settings);
}

bool TurnEnvironment::is_goose(const fs::path& data_dir, const fs::path& silo_folder) {
  return orchestrator::read_agent_runtime(data_dir, silo_folder) == core::AgentRuntime::Goose;
}

base::Awaitable<std::expected<SilosGrant, PromptError>> TurnEnvironment::silos_grant(
    std::string silo) {
  // Without the silos endpoint wired in, a granted turn cannot be equipped.
  co_return std::unexpected(PromptError::host_tools_unresolved(silo, "the silos MCP endpoint"));
}

base::Awaitable<std::expected<TurnServers, PromptError>> TurnEnvironment::turn_servers(
    TurnServerRequest request) {
  auto op = turn_mcp_servers(sources, std::move(request));
  co_return co_await std::move(op);
}

// A marker without a value counts as not opted in.
bool TurnEnvironment::google_workspace_opt_in(const fs::path& data_dir,
                                              const fs::path& silo_folder) {
  return orchestrator::read_google_workspace_marker(data_dir, silo_folder).value_or(false);
}

std::optional<std::string> TurnEnvironment::google_workspace_account(const fs::path& data_dir,
                                                                     const fs::path& silo_folder) {
  return orchestrator::read_google_workspace_account_marker(data_dir, silo_folder);
}

base::Awaitable<std::expected<std::vector<core::GogAccount>, core::GogAuthCheckError>>
TurnEnvironment::google_accounts() {
  core::GogSettings settings;
  settings.gog_path = sources.gog_candidate;
  auto op = core::run_gog_auth_list(std::move(settings));
  co_return co_await std::move(op);
}

std::expected<std::vector<acp::McpCommand>, PromptError> TurnEnvironment::google_workspace_servers(
    const std::string& silo, std::optional<std::string> account) {
  return google_workspace_mcp_servers(sources, silo, std::move(account));
}

base::Awaitable<acp::RunReport> TurnEnvironment::drive(acp::HttpTransport transport,
                                                       acp::DriverRequest request,
                                                       std::vector<base::json::Value> resources,
                                                       acp::transport::EventSink sink) {
  return acp::driver::drive_request(std::move(transport), std::move(request), std::move(resources),
                                    std::move(sink));
}

// A coroutine rather than a plain forwarder: transport is handed on as an lvalue, and this frame
// keeps it alive until the awaited listing ends.
base::Awaitable<std::expected<std::vector<acp::ToolListItem>, acp::ListToolsError>>
TurnEnvironment::list_tools(acp::HttpTransport transport, fs::path working_directory,
                            std::string session_id, std::vector<acp::HttpMcpServer> servers) {
  auto op = acp::transport::tools::list_tools_task(transport, std::move(working_directory),
                                                   std::move(session_id), std::move(servers));
  co_return co_await std::move(op);
}

// ----- client -----------------------------------------------------------------------------

SiloPromptClient::SiloPromptClient(std::shared_ptr<TurnEnvironment> env)
    : env_(std::move(env)), bus_(&registry()) {}

// Returns a shared pointer instead of a reference, so a turn keeps the environment it began with
// even if set_environment swaps it meanwhile. Throws if none has been set, which is the state
// prompt_client starts in.
std::shared_ptr<TurnEnvironment> SiloPromptClient::environment_ptr() const {
  std::lock_guard lock(env_mutex_);
  if (!env_) throw std::logic_error("silo turns were asked for before their environment was set");
  return env_;
}

// Null is refused before the lock is taken, so an environment that was set can be replaced but not
// removed.
void SiloPromptClient::set_environment(std::shared_ptr<TurnEnvironment> env) {
  if (!env) throw std::invalid_argument("a silo turn environment is required");
  std::lock_guard lock(env_mutex_);
  env_ = std::move(env);
}

// The object is created on first use and never deleted, so static destruction at exit can't pull
// it away from turns that still hold a reference.
SiloPromptClient& prompt_client() {
  // Lives for the process; the composition root sets its environment at start-up.
  static SiloPromptClient* client = new SiloPromptClient(nullptr);
  return *client;
}

// Read at every turn (a small marker read on a blocking thread): a silo that opts out, or
// names another account, gets its new setting on its next turn.
bool SiloPromptClient::google_workspace_opted_in(const fs::path& data_dir,
                                                 const fs::path& silo_folder, const std::string&) {
  return environment_ptr()->google_workspace_opt_in(data_dir, silo_folder);
}

std::optional<std::string> SiloPromptClient::google_workspace_account_marker(
    const fs::path& data_dir, const fs::path& silo_folder, const std::string&) {
  return environment_ptr()->google_workspace_account(data_dir, silo_folder);
}

// Picks the account for silos that name none, once per client. The write lock is held across the
// listing, so turns arriving together wait for the first one and reuse its answer instead of each
// starting a listing.
base::Awaitable<std::optional<std::string>> SiloPromptClient::default_google_account() {
  auto guard = co_await default_account_lock_.write();
  if (default_account_) co_return *default_account_;
  auto op = environment_ptr()->google_accounts();
  auto accounts = co_await std::move(op);
  std::optional<std::string> chosen;
  if (!accounts) {
    base::log::warn(PROMPT_TARGET,
                    "Google Workspace: could not list authorized accounts ({}); launching `gog "
                    "mcp` without --account, which only resolves when exactly one account is "
                    "stored",
                    accounts.error().to_string());
  } else if (auto earliest = core::earliest_authorized(*accounts)) {
    chosen = earliest->email;
    base::log::info(PROMPT_TARGET,
                    "Google Workspace: silos naming no account will act as {} (earliest-authorized "
                    "of {} stored)",
                    earliest->email, accounts->size());
  } else {
    base::log::warn(PROMPT_TARGET, "Google Workspace: no account could be selected from {} stored",
                    accounts->size());
  }
  // The outer optional says that the choice was made, the inner one what it was. A failed or empty
  // listing is kept as well, so later calls return no account without listing again.
  default_account_ = chosen;
  co_return chosen;
}

// Allows one running turn per silo, caller and thread; a second one is refused rather than queued.
// The set stores its own copy of the key, and the claim keeps another with which its destructor
// removes the entry.
std::expected<TurnClaim, PromptError> SiloPromptClient::claim(std::string silo, std::string caller,
                                                              std::string thread) {
  TurnKey key{std::move(silo), std::move(caller), std::move(thread)};
  std::lock_guard lock(in_flight_mutex_);
  if (!in_flight_.insert(key).second)
    return std::unexpected(PromptError::already_running(key.silo, key.caller, key.thread));
  return TurnClaim(this, std::move(key));
}

// A claim without a client has nothing to release. Otherwise the client must still exist, since
// its mutex and set are used here.
TurnClaim::~TurnClaim() {
  if (!client_) return;
  std::lock_guard lock(client_->in_flight_mutex_);
  client_->in_flight_.erase(key_);
}

// Maps the caller a request names to the key its sessions and claims are stored under. Missing or
// blank text becomes "host". "terminal:<id>" becomes a hashed key, a simple identifier of up to 64
// characters is used as it is, and anything else must pass the silo name check.
std::expected<std::string, PromptError> caller_key(std::optional<std::string_view> caller) {
  std::string_view sent = caller.value_or("host");
  std::string trimmed(base::text::trim_unicode(sent));
  if (trimmed.empty()) return std::string("host");
  if (trimmed.starts_with("terminal:")) {
    // 9 characters of prefix plus an id of 1 to 64 characters gives the range 10 to 73.
    // "terminal:" alone has 9 and is refused.
    bool ok = trimmed.size() >= 10 && trimmed.size() <= 73 &&
              std::all_of(trimmed.begin() + 9, trimmed.end(), is_terminal_id_char);
    if (!ok) return std::unexpected(PromptError::invalid_caller(trimmed));
    // 9 characters of "terminal-" and 55 hex digits make exactly 64, the same limit the simple
    // identifiers below have. The hash also removes the '/' and '.' that a terminal id may
    // contain.
    return "terminal-" + base::crypto::sha256_hex(trimmed).substr(0, 55);
  }
  // A key of the terminal form could collide with a derived one: only derivation makes them.
  if (looks_like_terminal_key(trimmed))
    return std::unexpected(PromptError::invalid_caller(trimmed));
  if (is_simple_identifier(trimmed, 64)) return trimmed;
  // This last check works on the text as sent, not on the trimmed form, and returns it unchanged;
  // surrounding white space therefore counts towards whether it is valid.
  if (!core::is_valid_silo_name(sent))
    return std::unexpected(PromptError::invalid_caller(std::string(sent)));
  return std::string(sent);
}

// Normalizes a non-browser request into the form run_prompt_turn expects. It claims and registers
// nothing, so a failure needs no undoing. It reads the host tools setting through the environment,
// which is why the caller runs it on a blocking thread.
std::expected<PreparedPrompt, PromptError> prepare_prompt_request(
    TurnEnvironment& env, const fs::path& workspace, const fs::path& data_dir,
    const std::string& silo, const core::SiloPromptRequest& request, const PromptOptions& options) {
  // Has to come before the name is joined into a path below. An invalid name is reported just like
  // a silo that isn't running.
  if (!core::is_valid_silo_name(silo)) return std::unexpected(PromptError::not_running(silo));
  PreparedPrompt p;
  p.silo = silo;
  p.silo_folder = workspace / "silos" / silo;
  auto caller =
      caller_key(request.caller ? std::optional<std::string_view>(*request.caller) : std::nullopt);
  if (!caller) return std::unexpected(caller.error());
  p.caller = std::move(*caller);
  auto thread = normalize_thread_label(
      request.thread_id ? std::optional<std::string_view>(*request.thread_id) : std::nullopt,
      "main");
  if (!thread) return std::unexpected(PromptError::invalid_thread(thread.error()));
  p.thread = std::move(*thread);
  p.prompt = request.prompt;
  p.resources = options.resources;
  p.inactivity_seconds = request.inactivity_timeout_seconds;
  // An explicit label wins. Otherwise a terminal caller is shown by its trimmed original text,
  // because p.caller by now holds the hash, which would mean nothing to a reader. Other callers
  // get no label here and fall back to origin_label.
  if (options.caller_label) {
    p.caller_label = options.caller_label;
  } else if (request.caller) {
    auto trimmed = base::text::trim_unicode(*request.caller);
    if (trimmed.starts_with("terminal:")) p.caller_label = std::string(trimmed);
  }
  p.host_tools = env.host_tools(data_dir, p.silo_folder, request.host_tools);
  // Without an explicit origin, the key "host" means an operator, and so does a missing or blank
  // caller, since caller_key maps both to "host". Any other caller counts as a delegate, which
  // later keeps the turn from getting a silos grant.
  p.origin = options.origin.value_or(p.caller == "host" ? core::TurnOrigin::Operator
                                                        : core::TurnOrigin::Delegate);
  return p;
}

namespace {

// What check_turn read and the rest of the turn still needs.
struct Checked {
  std::uint16_t port = 0;
  std::string secret;
  TurnSettings settings;
};

// Steps that only read: journal, address, credential, folder, runtime and settings.
std::expected<Checked, PromptError> check_turn(TurnEnvironment& env, const PromptDeps& deps,
                                               const PreparedPrompt& p) {
  // The workspace is recovered from the folder as its second parent: "/w/silos/a" gives "/w". A
  // shorter path has no workspace to return.
  if (!p.silo_folder.has_parent_path() || !p.silo_folder.parent_path().has_parent_path())
    return std::unexpected(PromptError::working_directory_missing(p.silo));
  auto workspace = p.silo_folder.parent_path().parent_path();
  if (auto ready = env.creation_ready(workspace, deps.data_dir, p.silo); !ready)
    return std::unexpected(PromptError::config_invalid(ready.error()));
  // route points into table, so table must stay alive until the port has been copied. A missing
  // route source, a missing table and an unknown silo all end as not running.
  auto table = deps.routes ? deps.routes->load() : nullptr;
  const core::SiloRoute* route = table ? table->lookup(p.silo) : nullptr;
  if (!route) return std::unexpected(PromptError::not_running(p.silo));
  Checked c;
  c.port = route->port;
  auto secret = read_silo_secret(deps.data_dir, p.silo);
  if (!secret) return std::unexpected(PromptError::no_credential(p.silo));
  c.secret = std::move(*secret);
  std::error_code ec;
  // The error_code overload doesn't throw: a folder that can't be examined counts as missing.
  if (!fs::is_directory(p.silo_folder, ec))
    return std::unexpected(PromptError::working_directory_missing(p.silo));
  auto settings = env.settings(workspace, deps.data_dir, p.silo);
  if (!settings) return std::unexpected(PromptError::config_invalid(settings.error()));
  c.settings = std::move(*settings);
  return c;
}

// Builds the policy the transport carries from the stored settings. Unreadable extensions or a
// missing model make the configuration invalid instead of falling back to some default.
std::expected<acp::ModelPolicy, PromptError> model_policy(
    const core::agent_settings::SettingsEnvelope& envelope) {
  auto extensions = core::agent_settings::session_extensions(envelope);
  if (!extensions) return std::unexpected(PromptError::config_invalid(extensions.error()));
  // A route set in the overrides takes precedence over the default route.
  const auto& route = envelope.overrides.route ? *envelope.overrides.route : envelope.default_route;
  auto model = envelope.model();
  if (!model) return std::unexpected(PromptError::config_invalid(std::string(MODEL_MISSING)));
  // "ollama" is passed on as it is; every other route name is sent as "openai".
  return acp::ModelPolicy{route == "ollama" ? "ollama" : "openai", *model, std::move(*extensions)};
}

}  // namespace

// Runs the turn from first check to stored session; browser is null for every other kind of turn.
// Up to the start of the publication a problem is simply returned and nothing reaches the bus.
// After that, each return is preceded by finish. An agent's failure is still a successful result
// here, carrying a report with its error set; PromptError stands for turns that were refused,
// stopped or couldn't be saved.
base::Awaitable<std::expected<acp::RunReport, PromptError>> run_prompt_turn(
    SiloPromptClient& client, PromptDeps deps, PreparedPrompt p,
    std::shared_ptr<BrowserTurn> browser) {
  auto env_ptr = client.environment_ptr();
  auto& env = *env_ptr;
  using Result = std::expected<acp::RunReport, PromptError>;

  // The blocking lambdas in this function capture locals by reference, so each must be awaited
  // while those locals still exist. They must not be detached.
  auto check = [&env, &deps, &p] { return check_turn(env, deps, p); };
  auto checked = co_await base::blocking(std::move(check));
  if (!checked) co_return std::unexpected(checked.error());
  // Only stored settings let a session survive a failed setup: a recipe-only silo's agent may
  // no longer be able to load it.
  const bool has_envelope = checked->settings.effective.has_value();

  // Brings the window into 1 to 900 seconds: 0 becomes 1 and 5000 becomes 900.
  const std::uint32_t seconds = std::clamp<std::uint32_t>(p.inactivity_seconds, 1, 900);

  // Taken before the stored session is read and held until the frame ends, so no other turn on the
  // same key can change that session between the read here and the write at the end.
  auto claim = client.claim(p.silo, p.caller, p.thread);
  if (!claim) co_return std::unexpected(claim.error());

  auto remembered_read = [&] {
    return remembered_session(deps.data_dir, p.silo, p.caller, p.thread);
  };
  std::optional<std::string> remembered = co_await base::blocking(std::move(remembered_read));

  std::optional<std::uint64_t> admitted;
  if (browser) {
    // The generation belongs to this admission; finish hands it back if the turn ends unsettled
    // and the silo has to be blocked.
    auto [open, generation] = client.recovery().admit(p.silo);
    if (!open) co_return std::unexpected(PromptError::already_running(p.silo, p.caller, p.thread));
    admitted = generation;
    bool wants_new = browser->mode() == core::ChatMode::New;
    // Refuses both mismatches: a new chat where a session is already remembered (true == true),
    // and a continuation where none is (false == false).
    if (wants_new == remembered.has_value())
      co_return std::unexpected(PromptError::continuation_unavailable());
  }

  // A remembered session keeps the gateway mode recorded with it, even if the silo's setting has
  // changed since. Without a record, the mode is resolved from the current setting.
  bool gateway = false;
  {
    std::optional<bool> recorded;
    if (remembered) {
      auto read = [&] {
        return remembered_session_gateway(deps.data_dir, p.silo, p.caller, p.thread);
      };
      recorded = co_await base::blocking(std::move(read));
    }
    if (recorded) {
      gateway = *recorded;
    } else {
      auto resolve = [&] { return env.gateway_mode(deps.data_dir, p.silo); };
      auto mode = co_await base::blocking(std::move(resolve));
      if (!mode) co_return std::unexpected(mode.error());
      gateway = *mode;
    }
  }

  const core::TurnOrigin origin = browser ? core::TurnOrigin::Browser : p.origin;

  std::optional<SilosGrant> grant;
  // A delegated turn gets no silos grant whatever the silo's marker says; the marker isn't even
  // read.
  if (origin != core::TurnOrigin::Delegate) {
    auto read = [&] { return env.may_delegate(deps.data_dir, p.silo_folder); };
    bool may = co_await base::blocking(std::move(read));
    if (may) {
      auto minted = co_await env.silos_grant(p.silo);
      if (!minted) co_return std::unexpected(minted.error());
      grant = std::move(*minted);
    }
  }

  // Initialized by position, so the values must stay in the order of the struct's fields. Only the
  // grant's server goes in; the grant itself stays in this frame until the turn is over.
  TurnServerRequest server_request{
      deps.data_dir,     p.silo_folder, p.silo,
      p.caller,          p.thread,      p.host_tools,
      gateway,           origin,        grant ? std::optional(grant->server) : std::nullopt,
      deps.channel_files};
  auto servers = co_await env.turn_servers(std::move(server_request));
  if (!servers) co_return std::unexpected(servers.error());
  {
    auto opted_fn = [&] {
      return client.google_workspace_opted_in(deps.data_dir, p.silo_folder, p.silo);
    };
    if (co_await base::blocking(std::move(opted_fn))) {
      auto marker_fn = [&] {
        return client.google_workspace_account_marker(deps.data_dir, p.silo_folder, p.silo);
      };
      auto account = co_await base::blocking(std::move(marker_fn));
      // The silo's own marker comes first, the client-wide default second. If both are empty the
      // servers are built without an account.
      if (!account) account = co_await client.default_google_account();
      auto build = [&] { return env.google_workspace_servers(p.silo, account); };
      auto google = co_await base::blocking(std::move(build));
      if (!google) co_return std::unexpected(google.error());
      // Goes in front of the commands turn_servers returned.
      servers->stdio.insert(servers->stdio.begin(), google->begin(), google->end());
    }
  }

  // The same cancel goes to the registry, the driver request and settle_stopped_turn, so a stop
  // raised in one place is seen in the others.
  acp::TurnCancel cancel;
  std::optional<RegistryGuard> registration;
  if (browser) {
    // Browser registration carries the turn id and can be refused, unlike register_ below. The
    // guard stays in this frame, so the entry lasts as long as the turn.
    registration =
        client.cancels().register_turn(p.silo, p.caller, p.thread, cancel, browser->turn_id());
    if (!registration)
      co_return std::unexpected(PromptError::already_running(p.silo, p.caller, p.thread));
  } else {
    registration.emplace(client.cancels().register_(p.silo, p.caller, p.thread, cancel));
  }

  // The last step that can refuse a turn quietly; it must stay ahead of accept, because an
  // accepted browser turn can't be answered with a refusal any more.
  auto lease = env.gateway_lease(p.silo, gateway);
  if (!lease) co_return std::unexpected(lease.error());

  std::string turn_id;
  std::string label;
  if (browser) {
    // Ends the admission phase that start_chat is waiting on. From here browser_body reports the
    // outcome as a final event instead of a refusal.
    browser->accept();
    turn_id = browser->turn_id();
    label = p.caller_label.value_or("browser");
  } else {
    turn_id = fresh_turn_id();
    label = p.caller_label.value_or(origin_label(origin, p.caller));
  }

  auto publication = TurnPublication::start(client.bus(), p.silo, turn_id, label, origin);
  // Declared after the publication, so a driver still running is muted before the
  // publication's own terminal event.
  auto slot = std::make_shared<DriveSlot>();
  DriveHandle drive_handle{slot};

  // From here on every ending is published on the bus.
  Result result = std::unexpected(PromptError::not_running(p.silo));
  // Stays true unless it is unknown whether the agent has stopped working. finish reads this,
  // result and still_remembered, so all three must have their final values before it is called.
  bool settled = true;
  bool still_remembered = false;
  auto finish = [&] {
    // placeholder
    slot->mute();  // nothing of this turn is published after its terminal event
    if (browser) {
      browser->set_settled(settled);
      // An unsettled browser turn closes the silo to further browser turns, under the generation
      // it was admitted with.
      if (!settled && admitted) client.recovery().block(p.silo, *admitted);
    }
    std::variant<acp::RunReport, PromptError> outcome =
        result ? std::variant<acp::RunReport, PromptError>(*result)
               : std::variant<acp::RunReport, PromptError>(result.error());
    // The event says that the chat can go on only if the turn settled and its session is still
    // stored.
    publication.finish(terminal_kind(outcome, settled, browser && browser->overflowed(),
                                     settled && still_remembered, p.silo));
  };

  acp::TurnActivity activity(env.clock);
  auto transport = acp::HttpTransport::loopback(checked->port, checked->secret);
  if (checked->settings.effective) {
    auto policy = model_policy(*checked->settings.effective);
    // The turn is already accepted and published, so even this early failure has to go through
    // finish.
    if (!policy) {
      result = std::unexpected(policy.error());
      finish();
      co_return result;
    }
    transport = std::move(transport).with_model_policy(std::move(*policy));
  }

  acp::DriverRequest request;
  request.working_directory = p.silo_folder.string();
  request.prompt = p.prompt;
  request.session_to_load = remembered;
  request.http_servers = servers->http;
  request.commands = servers->stdio;
  request.byte_limit = kSessionBytes;
  request.update_limit = kSessionUpdates;
  request.cancel = cancel;
  request.activity = activity;
  request.clock = env.clock;
  std::function<void(const acp::LiveUpdate&)> also;
  // A browser turn gets each live update directly as well as through the bus.
  if (browser) also = [browser](const acp::LiveUpdate& u) { browser->update(u); };
  auto sink = turn_event_sink(client.bus(), p.silo, turn_id, std::move(also));

  auto executor = co_await boost::asio::this_coro::executor;
  // Detached, so the slot is the one way back to this function. The sink is wrapped before it is
  // handed over, which is what lets finish and DriveHandle silence a driver that is still running.
  boost::asio::co_spawn(executor,
                        drive_into(env_ptr, slot, std::move(transport), std::move(request),
                                   p.resources, muted_with(slot, std::move(sink))),
                        boost::asio::detached);

  const auto window = std::chrono::seconds(seconds);
  // Set when the driver finished first, empty when the stop or the inactivity window won. Losing
  // the race doesn't end the driver; settle_stopped_turn deals with that.
  std::optional<std::monostate> finished_first;
  if (browser) {
    auto stop =
        acp::cancel::wait_for_cancel_or_inactivity(browser->cancel(), cancel, activity, window);
    finished_first = co_await base::detail::race(wait_done(slot), std::move(stop));
  } else {
    finished_first =
        co_await base::detail::race(wait_done(slot), inactivity_only(activity, window));
  }

  auto forget = [&] {
    auto fn = [&] { forget_session(deps.data_dir, p.silo, p.caller, p.thread); };
    return base::blocking(std::move(fn));
  };
  // Writes the gateway mode before the session. If the first write fails, no session is stored
  // without its mode; a session lacking one would later continue under whatever the setting is by
  // then.
  auto record = [&](std::string session_id) {
    auto fn = [&, session_id = std::move(session_id)]() -> std::expected<void, SessionStoreError> {
      if (auto g = record_session_gateway(deps.data_dir, p.silo, p.caller, p.thread, gateway); !g)
        return g;
      return persist_session(deps.data_dir, p.silo, p.caller, p.thread, session_id);
    };
    return base::blocking(std::move(fn));
  };

  std::optional<acp::RunReport> report;
  if (!finished_first) {
    auto settle = co_await settle_stopped_turn(env, slot, cancel);
    // A stopped non-browser turn returns inactive however the stop went; the kind decides just
    // what happens to its session. Confirmed leaves the store as it was, outran saves the session,
    // and the rest forget it.
    if (!browser) {
      auto how = classify(settle);
      auto text = how.to_string();
      using K = CancelSettle::Kind;
      if (how.kind == K::Confirmed) {
        base::log::info(PROMPT_TARGET,
                        "the turn on thread '{}' for '{}' talking to silo '{}' was cancelled: {}",
                        p.thread, p.caller, p.silo, text);
      } else if (how.kind == K::Outran) {
        base::log::info(PROMPT_TARGET,
                        "the turn on thread '{}' for '{}' talking to silo '{}' outran its own "
                        "cancellation, so its session is kept: {}",
                        p.thread, p.caller, p.silo, text);
        // True if a session will be in the store afterwards. With an earlier session, kept stays
        // true even when saving the new id fails, because the old entry is then still there.
        bool kept = remembered.has_value();
        if (!settle.report->session_id.empty()) {
          auto id = settle.report->session_id;
          auto save = [&, id] {
            return persist_session(deps.data_dir, p.silo, p.caller, p.thread, id);
          };
          kept = (co_await base::blocking(std::move(save))).has_value() || kept;
        }
        // A kept session needs its gateway mode beside it. If that can't be written, the session
        // is forgotten rather than continued later in a mode it may not have run under.
        if (kept) {
          auto write = [&] {
            return record_session_gateway(deps.data_dir, p.silo, p.caller, p.thread, gateway);
          };
          if (auto written = co_await base::blocking(std::move(write)); !written) {
            base::log::warn(PROMPT_TARGET,
                            "cannot record the session gateway mode for '{}', so its session is "
                            "forgotten: {}",
                            p.silo, written.error().message);
            co_await forget();
          }
        }
      } else {
        base::log::warn(
            PROMPT_TARGET,
            "the turn on thread '{}' for '{}' talking to silo '{}' was not settled, so its "
            "session is forgotten: {}",
            p.thread, p.caller, p.silo, text);
        co_await forget();
      }
      result = std::unexpected(PromptError::inactive(p.silo, seconds, std::move(how)));
      auto check_fn = [&] {
        return remembered_session(deps.data_dir, p.silo, p.caller, p.thread).has_value();
      };
      // Read back from the store rather than worked out from the branches above, so the published
      // event reflects what is really there.
      still_remembered = co_await base::blocking(std::move(check_fn));
      finish();
      co_return result;
    }
    if (settle.abandoned) {
      // The agent may still be working on this turn: its session stays as it was and the silo
      // is held off browser turns until a stop is confirmed.
      settled = false;
      result =
          std::unexpected(PromptError::inactive(p.silo, seconds, std::move(*settle.abandoned)));
      finish();
      co_return result;
    }
    // This browser turn ended within the settle time, so it goes on below like one that ended by
    // itself.
    report = std::move(settle.report);
  } else {
    report = slot->take();
  }

  // The turn ended (by itself, or within the settle time for a browser turn).
  auto kind = classification(*report);
  // Success, a failed setup and a failure reported by the agent all count as settled. Others, such
  // as PostFailed, or an error without a classification, leave open whether the agent is still
  // working, so finish blocks the silo. An empty kind compares unequal to both enumerators.
  if (browser)
    settled = !report->error || kind == acp::TurnFailureKind::Setup ||
              kind == acp::TurnFailureKind::AgentFailed;
  // A turn that succeeds without a session id matches neither branch and leaves the store
  // untouched.
  if (!report->error && !report->session_id.empty()) {
    if (auto saved = co_await record(report->session_id); !saved) {
      // Clears whatever half was written. A browser user is told that the conversation wasn't
      // saved, while other callers still get their answer and the failure is just logged.
      co_await forget();
      if (browser) {
        result = std::unexpected(PromptError::conversation_not_saved(saved.error().message));
        finish();
        co_return result;
      }
      base::log::warn(PROMPT_TARGET, "cannot record the session for '{}', so it is forgotten: {}",
                      p.silo, saved.error().message);
    }
  } else if (report->error) {
    // An agent failure keeps the session, and so does a failed setup when settings are stored.
    // StreamClosed, or a failed setup in a recipe-only silo, forgets it, so the next turn starts a
    // new one.
    bool keep = kind == acp::TurnFailureKind::AgentFailed ||
                (kind == acp::TurnFailureKind::Setup && has_envelope);
    if (!keep && remembered) {
      co_await forget();
      std::string why = kind ? "transport failure: " + std::string(classification_name(*kind))
                             : std::string("no transport classification");
      base::log::info(
          PROMPT_TARGET,
          "forgetting the remembered session on thread '{}' for '{}' talking to '{}' after "
          "a failed turn ({})",
          p.thread, p.caller, p.silo, why);
    }
  }
  auto check_fn = [&] {
    return remembered_session(deps.data_dir, p.silo, p.caller, p.thread).has_value();
  };
  still_remembered = co_await base::blocking(std::move(check_fn));
  result = std::move(*report);
  finish();
  co_return result;
}

// Runs a non-browser turn to its end and reduces the report to an outcome. The flag beside it is
// true just when the agent's error carries kAgentUnavailableCode; every refusal returns it as
// false.
base::Awaitable<PromptAnswer> prompt_with_failure_detail(SiloPromptClient& client, PromptDeps deps,
                                                         std::string silo,
                                                         core::SiloPromptRequest request,
                                                         PromptOptions options) {
  if (!deps.routes) co_return PromptAnswer{std::unexpected(PromptError::not_running(silo)), false};
  auto env = client.environment_ptr();
  auto prepare = [&] {
    return prepare_prompt_request(*env, deps.workspace_dir, deps.data_dir, silo, request, options);
  };
  auto prepared = co_await base::blocking(std::move(prepare));
  if (!prepared) co_return PromptAnswer{std::unexpected(prepared.error()), false};
  auto op = run_prompt_turn(client, std::move(deps), std::move(*prepared), nullptr);
  auto ran = co_await std::move(op);
  if (!ran) co_return PromptAnswer{std::unexpected(ran.error()), false};
  core::SiloPromptOutcome outcome;
  outcome.text = ran->text;
  outcome.session_id = ran->session_id;
  bool unavailable = false;
  // A failed turn is still returned as an outcome, with the text and session id the report holds;
  // the unexpected side is kept for turns that returned a PromptError.
  if (ran->error) {
    outcome.terminal = core::TurnFailed{ran->error->message};
    unavailable = ran->error->detail && ran->error->detail->code == kAgentUnavailableCode;
  } else {
    outcome.terminal =
        core::TurnConcluded{std::string(ran->stop_reason_token().value_or("unreported"))};
  }
  co_return PromptAnswer{std::move(outcome), unavailable};
}

// ----- browser chats ----------------------------------------------------------------------

namespace {

// Finds the silo's actual name and translates failures for a chat client. A name that isn't found
// is passed through unchanged, leaving the later checks to reject it. An ambiguous name counts as
// busy, and an inventory failure as a storage error with the I/O text if there is one.
std::expected<std::string, core::ChatError> resolve_chat_silo(const fs::path& workspace,
                                                              const std::string& name) {
  auto resolved = core::resolve_silo_name(workspace, name);
  if (resolved) return std::move(*resolved);
  using K = core::SiloResolveError::Kind;
  switch (resolved.error().kind) {
    case K::InvalidName:
      return std::unexpected(
          core::ChatError::make(core::ChatErrorKind::Invalid, INVALID_CHAT_IDENTIFIER));
    case K::NotFound:
      return name;
    case K::Ambiguous:
      return std::unexpected(
          core::ChatError::make(core::ChatErrorKind::Busy, resolved.error().to_string()));
    case K::Inventory:
      break;
  }
  const auto& io = resolved.error().io;
  return std::unexpected(core::ChatError::make(
      core::ChatErrorKind::Storage, io ? io->to_string() : resolved.error().to_string()));
}

// Runs detached and owns the sending ends of the chat. It answers the admission if that is still
// open, otherwise sends the final event, and then closes the event channel so that the reader sees
// the end.
base::Awaitable<void> browser_body(SiloPromptClient& client, PromptDeps deps, PreparedPrompt p,
                                   std::shared_ptr<BrowserTurn> turn,
                                   base::WatchSender<std::optional<core::ChatEvent>> final_slot) {
  std::expected<acp::RunReport, PromptError> ran =
      std::unexpected(PromptError::not_running(p.silo));
  try {
    auto op = run_prompt_turn(client, deps, p, turn);
    ran = co_await std::move(op);
  } catch (...) {
    turn->refuse(core::ChatError::make(core::ChatErrorKind::Infrastructure,
                                       "Chat runner stopped before admission"));
    turn->close_events();
    co_return;
  }
  // Still pending means that run_prompt_turn returned before accept. Normally it then holds an
  // error, which admission translates for the client.
  if (turn->admission_pending()) {
    turn->refuse(ran ? core::ChatError::make(core::ChatErrorKind::Infrastructure,
                                             "Turn ended before admission")
                     : admission(ran.error()));
  } else {
    bool continuation = false;
    // An unsettled turn isn't offered for continuation, so the store isn't read for it.
    if (turn->settled()) {
      auto read = [&] {
        return remembered_session(deps.data_dir, p.silo, BROWSER_CALLER, p.thread).has_value();
      };
      continuation = co_await base::blocking(std::move(read));
    }
    std::variant<acp::RunReport, PromptError> outcome =
        ran ? std::variant<acp::RunReport, PromptError>(std::move(*ran))
            : std::variant<acp::RunReport, PromptError>(ran.error());
    // The final event goes through the watch slot, not through the events channel with its limited
    // capacity, so a full channel can't keep it out.
    final_slot.send(turn->event(
        terminal_kind(outcome, turn->settled(), turn->overflowed(), continuation, p.silo)));
  }
  turn->close_events();
}

}  // namespace

// Validates the request, starts the runner and waits for the admission decision, not for the turn
// to end. On success the caller gets the live events, the slot for the final event and the token
// that stops the turn. The client is passed to the detached runner by reference, so it must
// outlive the turn.
base::Awaitable<std::expected<core::silo_controller::ChatTurnStream, core::ChatError>> start_chat(
    SiloPromptClient& client, PromptDeps deps, std::string silo, core::ChatRequest request) {
  if (auto valid = validate_request(silo, request); !valid)
    co_return std::unexpected(valid.error());
  auto env = client.environment_ptr();
  auto resolve = [&] { return resolve_chat_silo(deps.workspace_dir, silo); };
  auto name = co_await base::blocking(std::move(resolve));
  if (!name) co_return std::unexpected(name.error());
  auto folder = deps.workspace_dir / "silos" / *name;
  auto goose = [&] { return env->is_goose(deps.data_dir, folder); };
  if (!co_await base::blocking(std::move(goose)))
    co_return std::unexpected(core::ChatError::make(core::ChatErrorKind::Unsupported,
                                                    "This agent does not support local chat"));
  if (!deps.routes)
    co_return std::unexpected(
        core::ChatError::make(core::ChatErrorKind::NotRunning, "Agent service is not running"));

  auto [events_tx, events_rx] = base::channel<core::ChatEvent>(BROWSER_EVENT_CAPACITY);
  base::WatchSender<std::optional<core::ChatEvent>> final_tx(std::nullopt);
  // Subscribed here because final_tx is moved into the runner below.
  auto final_rx = final_tx.subscribe();
  auto [reply_tx, reply_rx] = base::one_shot<std::expected<void, core::ChatError>>();
  base::CancellationToken cancel;

  PreparedPrompt p;
  p.silo = *name;
  p.silo_folder = folder;
  p.caller = std::string(BROWSER_CALLER);
  p.thread = request.thread_id;
  p.prompt = request.prompt;
  p.inactivity_seconds = BROWSER_INACTIVITY_SECONDS;
  p.origin = core::TurnOrigin::Browser;
  // A chat request can't ask for host tools itself, so nullopt leaves the choice to the silo's
  // setting.
  auto tools = [&] { return env->host_tools(deps.data_dir, folder, std::nullopt); };
  p.host_tools = co_await base::blocking(std::move(tools));

  // The turn shares this token with the returned stream; cancelling it there wins the race in
  // run_prompt_turn.
  auto turn = std::make_shared<BrowserTurn>(request.turn_id, cancel, std::move(events_tx),
                                            request.mode, std::move(reply_tx));
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor,
                        browser_body(client, deps, std::move(p), turn, std::move(final_tx)),
                        boost::asio::detached);
  // Drops this frame's reference, leaving the runner's. If the runner goes away without deciding,
  // the reply sender inside the turn goes with it and the receive below ends empty; holding on to
  // the turn here would leave it waiting.
  turn.reset();

  auto decided = co_await reply_rx.receive();
  if (!decided)
    co_return std::unexpected(core::ChatError::make(core::ChatErrorKind::Infrastructure,
                                                    "Chat runner stopped before admission"));
  if (!*decided) co_return std::unexpected(decided->error());
  co_return core::silo_controller::ChatTurnStream{std::move(events_rx), std::move(final_rx),
                                                  std::move(cancel)};
}

}  // namespace taluvo::silo_lifecycle::silo_prompt
