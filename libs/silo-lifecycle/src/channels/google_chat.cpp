/*
 * Connects the Google Chat channel to the silos: it turns channel messages into prompts, starts a
 * supervised task for each bound space and stops these tasks at shutdown. start_google_chat loads
 * the bindings, opens the ledger and the override store and hands all tasks the same dispatch
 * context; when a step fails, it logs the reason and returns a null supervisor. The running
 * supervisor is kept in a slot managed by the shell, and whoever takes it out under the slot's
 * write lock also shuts it down. The last functions tell the launch autostart which silos the
 * bindings and overrides name.
 */
#include "taluvo/silo_lifecycle/channels/google_chat.hpp"

#include <system_error>
#include <utility>

#include "taluvo/base/log.hpp"
#include "taluvo/channel_google_chat/credentials.hpp"
#include "taluvo/channel_google_chat/ledger.hpp"
#include "taluvo/channel_google_chat/overrides.hpp"
#include "taluvo/channel_google_chat/streaming_pull.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/silo_lifecycle/prompt/client.hpp"

namespace taluvo::silo_lifecycle::channels {

namespace fs = std::filesystem;
namespace gc = taluvo::channel_google_chat;
using channel_core::AgentPromptError;

namespace {

// Used when the silo is not running or its agent is unavailable; other failures of a prompt go
// through failed, so the channel can tell the two apart.
AgentPromptError unavailable(std::string silo, std::string detail) {
  return {AgentPromptError::Kind::Unavailable, std::move(silo), std::move(detail)};
}
AgentPromptError failed(std::string silo, std::string detail) {
  return {AgentPromptError::Kind::Failed, std::move(silo), std::move(detail)};
}

}  // namespace

// ----- the prompt adapter --------------------------------------------------------------------

GoogleChatPromptAdapter::GoogleChatPromptAdapter(
    std::optional<orchestrator::OrchestratorHandle> orchestrator, fs::path data_dir,
    fs::path workspace_dir)
    : data_dir_(std::move(data_dir)),
      workspace_dir_(std::move(workspace_dir)),
      orchestrator_(std::move(orchestrator)) {}

// Returns a changed copy and leaves this adapter as it was, so the calls can be chained on a
// temporary.
GoogleChatPromptAdapter GoogleChatPromptAdapter::with_caller_label(std::string label) const {
  auto copy = *this;
  copy.caller_label_ = std::move(label);
  return copy;
}

// The copies share one runtime. Without it, a prompt is sent with no channel file ports.
GoogleChatPromptAdapter GoogleChatPromptAdapter::with_channel_files(
    std::shared_ptr<silo_prompt::ChannelFileRuntime> runtime) const {
  auto copy = *this;
  copy.channel_files_ = std::move(runtime);
  return copy;
}

// Runs one turn and returns its text. A failure can arrive in two ways, as an error of the prompt
// call itself or as a turn that ended in TurnFailed, and both are mapped to the same two error
// kinds.
base::Awaitable<std::expected<std::string, AgentPromptError>>
GoogleChatPromptAdapter::prompt_with_resources(
    std::string silo, std::string caller, std::string thread, std::string prompt,
    std::vector<channel_core::PromptResource> resources) {
  auto request = silo_prompt::channel_prompt_request(caller, thread, std::move(prompt));
  silo_prompt::PromptOptions options;
  // Resources are passed on as links with a URI and a name; their content is not read here.
  for (auto& r : resources)
    options.resources.push_back(
        base::json::Value{{"type", "resource_link"}, {"uri", r.uri}, {"name", r.name}});
  options.caller_label = caller_label_;
  options.origin = core::TurnOrigin::Channel;

  silo_prompt::PromptDeps deps;
  deps.workspace_dir = workspace_dir_;
  deps.data_dir = data_dir_;
  // Without an orchestrator the routes keep their default value and the prompt is still attempted.
  if (orchestrator_) deps.routes = orchestrator_->route_table();
  if (channel_files_)
    deps.channel_files = std::make_shared<silo_prompt::ChannelFilePorts>(channel_files_);

  // The silo name is copied into the call, not moved, because the error paths below still need it.
  auto turn = silo_prompt::prompt_with_failure_detail(silo_prompt::prompt_client(), std::move(deps),
                                                      silo, std::move(request), std::move(options));
  auto answer = co_await std::move(turn);
  if (!answer.outcome) {
    const auto& e = answer.outcome.error();
    if (e.kind() == silo_prompt::PromptError::Kind::NotRunning)
      co_return std::unexpected(unavailable(std::move(silo), e.to_string()));
    co_return std::unexpected(failed(std::move(silo), e.to_string()));
  }
  // The call succeeded but the turn did not. The agent_unavailable flag lies beside the outcome,
  // and it alone decides which kind of error is reported.
  if (auto* f = std::get_if<core::TurnFailed>(&answer.outcome->terminal)) {
    if (answer.agent_unavailable)
      co_return std::unexpected(unavailable(std::move(silo), f->message));
    co_return std::unexpected(failed(std::move(silo), f->message));
  }
  co_return std::move(answer.outcome->text);
}

// An invalid, unknown or ambiguous name is an ordinary answer, not an error: the first two give
// NoSuchSilo, the last NotUsable. The error side is left for an inventory that could not be read.
base::Awaitable<std::expected<channel_core::AgentPrompt::Resolved, AgentPromptError>>
GoogleChatPromptAdapter::resolve_silo(std::string name) {
  using Kind = core::SiloResolveError::Kind;
  auto work = [workspace = workspace_dir_, name] {
    return core::resolve_silo_name(workspace, name);
  };
  auto resolved = co_await base::blocking(std::move(work));
  if (resolved) co_return Resolved{Resolved::Kind::Found, std::move(*resolved)};
  switch (resolved.error().kind) {
    case Kind::InvalidName:
    case Kind::NotFound:
      co_return Resolved{Resolved::Kind::NoSuchSilo, {}};
    case Kind::Ambiguous:
      co_return Resolved{Resolved::Kind::NotUsable, {}};
    case Kind::Inventory:
      break;
  }
  // The I/O error is optional, so the general text stands in when there is none.
  std::string cause =
      resolved.error().io ? resolved.error().io->to_string() : resolved.error().to_string();
  co_return std::unexpected(failed(std::move(name), "Failed to read silo inventory: " + cause));
}

// Looks the turn up by the silo and the digests of caller and thread, not by their plain text, and
// succeeds whether or not one was found.
base::Awaitable<std::expected<void, AgentPromptError>> GoogleChatPromptAdapter::cancel(
    std::string silo, std::string caller, std::string thread) {
  // Whether a turn was running is nobody's concern: the conversation is quiet either way.
  (void)silo_prompt::prompt_client().cancels().cancel_turn_by_key(
      silo, silo_prompt::channel_key_digest(caller), silo_prompt::channel_key_digest(thread));
  co_return std::expected<void, AgentPromptError>{};
}

// ----- the silo directory --------------------------------------------------------------------

base::Awaitable<std::expected<std::vector<std::string>, gc::SiloDirectoryError>>
GoogleChatSiloDirectory::list_known_silos() {
  // A missing orchestrator is an error, not an empty list, so the caller can tell "not ready yet"
  // from "no silos".
  if (!orchestrator_)
    co_return std::unexpected(
        gc::SiloDirectoryError{"the orchestrator has not finished bootstrapping yet"});
  auto listing = orchestrator_->list_statuses();
  auto statuses = co_await std::move(listing);
  if (!statuses) co_return std::unexpected(gc::SiloDirectoryError{statuses.error().to_string()});
  std::vector<std::string> names;
  names.reserve(statuses->size());
  for (const auto& [silo, runtime] : *statuses) names.push_back(silo.as_str());
  co_return names;
}

// ----- start -----------------------------------------------------------------------------------

std::expected<gc::BindingRegistry, gc::BindingsLoadError> load_google_chat_bindings(
    const fs::path& workspace_dir, const fs::path& bindings_path) {
  // A failure to list the silos is only logged; the bindings are then loaded against an empty list
  // of names.
  std::vector<std::string> names;
  if (auto listed = core::try_silo_names(workspace_dir))
    names = std::move(*listed);
  else
    base::log::warn(GOOGLE_CHAT_SETUP_TARGET, "google chat: could not list silos in {}: {}",
                    workspace_dir.string(), listed.error().to_string());
  return gc::BindingRegistry::load_with_silo_names(bindings_path, names);
}

// Missing or empty bindings are normal and logged as information, while data that cannot be read
// or that conflicts is logged as an error; both give a null supervisor. Tasks are spawned after
// the last of these checks, so an early return leaves none running.
base::Awaitable<std::shared_ptr<gc::BindingSupervisor>> start_google_chat(GoogleChatStart start) {
  using Supervisor = std::shared_ptr<gc::BindingSupervisor>;
  const auto path = start.data_dir / GOOGLE_CHAT_BINDINGS_FILE;
  // The result has three states: no value when there is no file to load, an error when loading
  // failed, and otherwise the registry.
  auto load = [workspace = start.workspace_dir,
               path]() -> std::optional<std::expected<gc::BindingRegistry, gc::BindingsLoadError>> {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
    return load_google_chat_bindings(workspace, path);
  };
  auto loaded = co_await base::blocking(std::move(load));
  if (!loaded) {
    base::log::info(GOOGLE_CHAT_SETUP_TARGET,
                    "google chat: no bindings file at {} — starting zero bindings", path.string());
    co_return Supervisor{};
  }
  if (!*loaded) {
    base::log::error(GOOGLE_CHAT_SETUP_TARGET,
                     "google chat: could not load bindings file {}: {} — the Chat channel will "
                     "not start this run",
                     path.string(), loaded->error().to_string());
    co_return Supervisor{};
  }
  auto registry = std::move(**loaded);
  // Checked before the ledger and the override store are opened, so a file without bindings does
  // not touch either.
  if (registry.bindings().empty()) {
    base::log::info(GOOGLE_CHAT_SETUP_TARGET,
                    "google chat: bindings file {} loaded but binds nothing — starting zero "
                    "bindings",
                    path.string());
    co_return Supervisor{};
  }

  const auto ledger_path = start.data_dir / GOOGLE_CHAT_LEDGER_FILE;
  auto opening = gc::Ledger::open(ledger_path, start.clock);
  auto ledger = co_await std::move(opening);
  if (!ledger) {
    base::log::error(GOOGLE_CHAT_SETUP_TARGET,
                     "google chat: could not open idempotency ledger at {}: {} — the Chat "
                     "channel will not start this run",
                     ledger_path.string(), ledger.error().to_string());
    co_return Supervisor{};
  }

  std::shared_ptr<channel_core::AgentPrompt> prompt = std::make_shared<GoogleChatPromptAdapter>(
      GoogleChatPromptAdapter(start.orchestrator, start.data_dir, start.workspace_dir)
          .with_caller_label("Google Chat"));

  const auto overrides_path = start.data_dir / GOOGLE_CHAT_OVERRIDES_FILE;
  auto opening_overrides = gc::OverrideStore::open(overrides_path, start.clock);
  auto overrides = co_await std::move(opening_overrides);
  if (!overrides) {
    base::log::error(GOOGLE_CHAT_SETUP_TARGET,
                     "google chat: could not open the /silo override store at {}: {} — the "
                     "Chat channel will not start this run",
                     overrides_path.string(), overrides.error().to_string());
    co_return Supervisor{};
  }
  // The stored overrides are read and merged before the first task starts, so no message is
  // handled under a binding that an override has replaced.
  auto reading = (*overrides)->load_all();
  auto stored = co_await std::move(reading);
  if (!stored) {
    base::log::error(GOOGLE_CHAT_SETUP_TARGET,
                     "google chat: could not read the /silo override store at {}: {} — the "
                     "Chat channel will not start this run",
                     overrides_path.string(), stored.error().to_string());
    co_return Supervisor{};
  }
  // The merge gives a separate registry. From here on routed is used, both for the shared registry
  // and for the loop that spawns the tasks; registry still holds the file's own bindings.
  auto routed = registry.with_overrides(*stored);
  if (!routed) {
    base::log::error(GOOGLE_CHAT_SETUP_TARGET,
                     "google chat: a stored /silo override conflicts with the bindings file ({}) "
                     "— the Chat channel will not start this run",
                     routed.error().to_string());
    co_return Supervisor{};
  }

  // The members are mostly shared pointers, so the tasks work on one registry, one prompt adapter
  // and one switch lock. The ledger and the override store are moved in and must not be used
  // through their local names afterwards.
  gc::DispatchContext context{
      .registry = std::make_shared<gc::SharedRegistry>(*routed),
      .ledger = std::move(*ledger),
      .prompt = std::move(prompt),
      .overrides = std::move(*overrides),
      .silo_directory = std::make_shared<GoogleChatSiloDirectory>(start.orchestrator),
      .switch_lock = std::make_shared<base::AsyncRwLock>(),
      .clock = start.clock,
  };
  auto supervisor = std::make_shared<gc::BindingSupervisor>(start.executor, start.clock);
  std::size_t spawned = 0;
  // The start options may supply their own factories for pulling and sending; where they do not,
  // the Google ones are built from the binding and the shared secrets. Each binding gets its own
  // pair, while the context is common to all.
  for (const auto& [space, binding] : routed->bindings()) {
    auto pulls = start.pull_sources ? start.pull_sources(binding)
                                    : std::make_shared<gc::GooglePullSourceFactory>(
                                          binding.subscription, binding.space, start.secrets);
    auto sends = start.senders
                     ? start.senders(binding)
                     : std::make_shared<gc::GoogleChatSenderFactory>(binding.space, start.secrets);
    supervisor->spawn(space, std::move(pulls), std::move(sends), context,
                      GOOGLE_CHAT_BINDING_BACKOFF);
    ++spawned;
  }
  base::log::info(GOOGLE_CHAT_SETUP_TARGET,
                  "google chat: spawned {} supervised binding task(s) from {}", spawned,
                  path.string());
  co_return supervisor;
}

// ----- the slot and the watcher ------------------------------------------------------------

base::Awaitable<void> replace_google_chat_supervisor(
    platform::Shell& shell, std::shared_ptr<gc::BindingSupervisor> supervisor) {
  // The supervisor may be null, as start_google_chat returns it when nothing was started; the
  // previous one is then stopped and the slot stays empty.
  auto slot = shell.state<GoogleChatSupervisorSlot>();
  if (!slot) {
    base::log::warn(GOOGLE_CHAT_SETUP_TARGET,
                    "google chat: GoogleChatSupervisorSlot was not pre-registered by app "
                    "bootstrap — managing it here instead. If another launch_runtime_services "
                    "call races this one, one of them may lose its supervisor with no shutdown "
                    "ever called on it.");
    auto fresh = std::make_shared<GoogleChatSupervisorSlot>();
    // Copied, not moved: if the registration below fails, the ordinary path still needs the
    // supervisor.
    fresh->supervisor = supervisor;
    if (shell.manage(fresh)) co_return;
    // Registered meanwhile: take the ordinary path so nobody's supervisor goes unstopped.
    slot = shell.state<GoogleChatSupervisorSlot>();
  }
  // The write lock is held across the awaited shutdown. A second replacement or the shutdown
  // watcher waits here until the old supervisor has stopped and the new one is in the slot, so
  // neither can find a half-finished exchange.
  auto locking = slot->lock.write();
  auto guard = co_await std::move(locking);
  if (auto previous = std::exchange(slot->supervisor, nullptr)) {
    auto stopping = previous->shutdown();
    co_await std::move(stopping);
  }
  slot->supervisor = std::move(supervisor);
}

// Sleeps until the shared token is cancelled, then stops its own supervisor. The shell is held by
// reference and must outlive this task.
base::Awaitable<void> chat_shutdown_watcher(platform::Shell& shell,
                                            base::CancellationToken shutdown,
                                            std::shared_ptr<gc::BindingSupervisor> supervisor) {
  co_await shutdown.cancelled();
  base::log::info(CHAT_SHUTDOWN_WATCHER_TARGET,
                  "google chat: shared shutdown signal fired — shutting down the binding "
                  "supervisor");
  if (auto slot = shell.state<GoogleChatSupervisorSlot>()) {
    auto locking = slot->lock.write();
    auto guard = co_await std::move(locking);
    // Acts only if the slot still holds the supervisor this watcher was started for. If A was
    // replaced by B, the replacement has already shut A down, so the watcher for A leaves B to B's
    // own watcher.
    if (slot->supervisor == supervisor) {
      auto ours = std::exchange(slot->supervisor, nullptr);
      auto stopping = ours->shutdown();
      co_await std::move(stopping);
    }
  }
  base::log::info(CHAT_SHUTDOWN_WATCHER_TARGET,
                  "google chat: binding supervisor shutdown complete");
}

void spawn_chat_shutdown_watcher(const AppHandle& app, base::CancellationToken shutdown,
                                 std::shared_ptr<gc::BindingSupervisor> supervisor) {
  // A null supervisor means that nothing was started, so there is nothing to watch.
  if (!supervisor || !app) return;
  app->spawn(chat_shutdown_watcher(app->shell, std::move(shutdown), std::move(supervisor)));
}

// ----- what the launch autostart reads -------------------------------------------------------

std::vector<std::string> google_chat_binding_silos(const fs::path& data_dir,
                                                   const std::vector<std::string>& known) {
  // Keeps the order of the file and repeats a silo that several bindings name. A file that cannot
  // be loaded gives an empty list, with no error for the caller.
  auto bindings = gc::load_bindings_in_file_order(data_dir / GOOGLE_CHAT_BINDINGS_FILE);
  if (!bindings) return {};
  std::vector<std::string> silos;
  for (const auto& b : *bindings) silos.push_back(canonical_silo_name(known, b.silo));
  return silos;
}

// Unlike the function for the bindings, this one reports a store that cannot be opened or read as
// an error; a missing store is simply an empty list.
base::Awaitable<std::expected<std::vector<std::string>, std::string>> google_chat_override_silos(
    fs::path data_dir) {
  const auto path = data_dir / GOOGLE_CHAT_OVERRIDES_FILE;
  // Opening would create the store; without one there is nothing stored.
  auto probe = [path] {
    std::error_code ec;
    return fs::exists(path, ec);
  };
  auto exists = co_await base::blocking(std::move(probe));
  if (!exists) co_return std::vector<std::string>{};
  auto opening = gc::OverrideStore::open(path);
  auto store = co_await std::move(opening);
  if (!store) co_return std::unexpected(store.error().to_string());
  auto reading = (*store)->load_all();
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(stored.error().to_string());
  std::vector<std::string> silos;
  // The space is dropped, so a silo chosen for two spaces appears twice.
  for (auto& [space, silo] : *stored) silos.push_back(std::move(silo));
  co_return silos;
}

}  // namespace taluvo::silo_lifecycle::channels
