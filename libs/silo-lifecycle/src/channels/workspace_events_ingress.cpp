/*
 * Starts the Google Workspace Events ingress that feeds Google Chat traffic to one silo.
 * start_workspace_events_ingress picks the owning silo, loads its credential, begins a generation,
 * gathers the run's settings and then lets set_up do the steps that can still fail. Once these
 * succeed it spawns the renewal, ingress and turn workers, which run on child tokens of one worker
 * token and share one ledger. Exits before the generation begins need no cleanup, while a set_up
 * error ends the generation by number. Problems are logged and reported to the caller as nullopt.
 */
#include "taluvo/silo_lifecycle/channels/workspace_events_ingress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"
#include "taluvo/channel_google_chat/ledger.hpp"
#include "taluvo/channel_google_chat/workspace_events/renewal.hpp"
#include "taluvo/core/credentials/workspace_auth.hpp"
#include "taluvo/orchestrator/markers.hpp"
#include "taluvo/silo_lifecycle/channels/google_chat.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_retention.hpp"

namespace taluvo::silo_lifecycle::workspace_events_ingress {
namespace {

namespace log = base::log;
namespace fs = std::filesystem;
namespace gc = channel_google_chat;
using SetupError = ws::WorkspaceEventsSetupError;
using SetupKind = SetupError::Kind;

// Joins the quoted items with commas inside brackets for log lines: two items come out as [x, y],
// where x and y are the results of debug_quote, and an empty list as [].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += base::text::debug_quote(items[i]);
  }
  return out + "]";
}

// Formats an optional for the log: 7 becomes Some(7) and an empty value becomes None.
std::string debug_option(std::optional<std::uint64_t> n) {
  return n ? fmt::format("Some({})", *n) : std::string("None");
}

// Everything a started ingress shares between its steps.
struct Started {
  std::shared_ptr<gc::Ledger> ledger;
  std::shared_ptr<we::SubscriptionRenewalWorker> renewal;
  base::CancellationToken workers;
};

// The steps that may still fail, before anything is spawned.
base::Awaitable<std::expected<Started, SetupError>> set_up(
    const ws::WorkspaceEventsSettings& settings, std::shared_ptr<core::CloudTokenProvider> tokens,
    const IngressStartOptions& options) {
  using Fail = std::unexpected<SetupError>;
  // The fetch is a check that the credential works, made before any state is opened. Its value
  // goes no further: the events API below is given the provider and obtains tokens itself.
  auto fetching = ws::fetch_workspace_token(tokens);
  auto token = co_await std::move(fetching);
  if (!token) co_return Fail(token.error());

  auto opening = [path = settings.state_store_path] {
    return ws::SubscriptionStateStore::open(path);
  };
  auto store = co_await base::blocking(std::move(opening));
  if (!store) co_return Fail(store.error());

  auto api = std::make_shared<ws::TokenRefreshingEventsApi>(
      settings.events_api_base_url.value_or(std::string(kEventsApiBaseUrl)), tokens, options.http);
  we::RenewalConfig config;
  config.account_id = settings.account;
  // The dash stands in the place of a space id, so with a chat_service of S the target is
  // S/spaces/-.
  config.target_resource = options.chat_service + "/spaces/-";
  // An explicit topic wins; otherwise the topic is derived from the subscription name.
  config.pubsub_topic =
      settings.topic ? *settings.topic : ws::destination_topic_for(settings.subscription);
  Started started;
  started.renewal = std::make_shared<we::SubscriptionRenewalWorker>(config, options.clock,
                                                                    std::move(*store), api);
  // The first renewal step is awaited here instead of being left to the worker, so a subscription
  // that cannot be set up refuses the start. A returned error and an exception both become a
  // Bootstrap error.
  try {
    auto stepping = started.renewal->renewal_step();
    auto outcome = co_await std::move(stepping);
    if (!outcome) co_return Fail(SetupError(SetupKind::Bootstrap, outcome.error().to_string()));
    log::info(kSetupTarget, "workspace events: subscription bootstrap for {}: {}", settings.account,
              outcome->debug());
  } catch (const std::exception& e) {
    co_return Fail(SetupError(SetupKind::Bootstrap, e.what()));
  }

  // start_workspace_events_ingress puts the generation's token in settings.cancel, which ties the
  // workers to that generation. Without one, the workers get a fresh token.
  started.workers = settings.cancel ? *settings.cancel : base::CancellationToken();

  // Without a ledger path the whole block is skipped and started.ledger stays null.
  if (settings.ledger_path) {
    const fs::path folder = settings.ledger_path->parent_path();
    auto creating = [folder]() -> std::error_code {
      std::error_code ec;
      // A bare file name has an empty parent, and there is then no folder to create. A folder that
      // already exists is not an error for create_directories, so repeated starts pass through
      // here.
      if (!folder.empty()) fs::create_directories(folder, ec);
      return ec;
    };
    if (auto ec = co_await base::blocking(std::move(creating)))
      co_return Fail(
          SetupError(SetupKind::LedgerOpen, fmt::format("could not create {}: {}", folder.string(),
                                                        base::files::os_error_text(ec.value()))));
    auto ledger_opening = gc::Ledger::open(*settings.ledger_path, options.clock);
    auto ledger = co_await std::move(ledger_opening);
    if (!ledger) co_return Fail(SetupError(SetupKind::LedgerOpen, ledger.error().to_string()));
    // The legacy inbox is looked for beside the state store, not beside the ledger, so this import
    // depends on the state store having a parent folder.
    if (settings.state_store_path && settings.state_store_path->has_parent_path()) {
      // An old inbox that cannot be imported must not keep the channel down: it stays where it
      // is and the import is tried again at the next start.
      const auto legacy = settings.state_store_path->parent_path() / kLegacyInboxFile;
      // An empty string means the import went through. Returned errors and exceptions both fill
      // it, so the two share one warning and neither stops the start.
      std::string failure;
      try {
        auto importing = (*ledger)->channel_ledger().import_legacy(legacy);
        auto imported = co_await std::move(importing);
        if (!imported) failure = imported.error().to_string();
      } catch (const std::exception& e) {
        failure = std::string("ledger task did not complete: ") + e.what();
      }
      if (!failure.empty())
        log::warn(kSetupTarget,
                  "workspace events: legacy inbox {} was not imported (tried again at the next "
                  "start): {}",
                  legacy.string(), failure);
    }
    // The ledger is handed over after the import attempt, so no worker can be using it while old
    // entries are still being brought in.
    started.ledger = std::move(*ledger);
  }
  co_return started;
}

// Adapts the worker's run to the TaskResult that WorkerTask::spawn is given, reporting a default
// result once the run returns. The parameter holds a share of the worker for as long as it runs.
base::Awaitable<ws::TaskResult> run_renewal(std::shared_ptr<we::SubscriptionRenewalWorker> worker,
                                            base::CancellationToken token) {
  auto running = worker->run(std::move(token));
  co_await std::move(running);
  co_return ws::TaskResult();
}

}  // namespace

// Picks a silo when exactly one qualifies. Having none is an ordinary situation and returns
// quietly, while several are logged and refused, because choosing one would send the account's
// traffic to an arbitrary silo.
std::optional<IngressTarget> select_ingress_target(const std::vector<std::string>& silo_names,
                                                   const fs::path& data_dir) {
  std::vector<IngressTarget> candidates;
  for (const auto& name : silo_names) {
    const fs::path folder = data_dir / "silos" / name;
    // The marker must be present and true: comparing with an engaged optional makes a missing
    // marker and a false one skip the silo alike.
    if (orchestrator::read_google_workspace_marker(data_dir, folder) != std::optional(true))
      continue;
    auto account = orchestrator::read_google_workspace_account_marker(data_dir, folder);
    if (!account || account->empty()) continue;
    candidates.push_back({name, *account});
  }
  // Sorted by silo name so that the warnings below list the candidates in the same order however
  // the names arrived.
  std::ranges::sort(candidates, {}, &IngressTarget::silo);
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return candidates.front();
  // The set tells the two conflicts apart. Silos a and b both on account x leave one entry and get
  // the shared-account warning; a on x and b on y leave two and get the list of pairs.
  std::set<std::string> accounts;
  for (const auto& c : candidates) accounts.insert(c.account);
  if (accounts.size() == 1) {
    std::vector<std::string> silos;
    for (const auto& c : candidates) silos.push_back(c.silo);
    log::warn(kWiringTarget,
              "workspace events ingress not started: {} silos name the same account {} ({}); "
              "exactly one silo must own an account's Chat traffic",
              candidates.size(), base::text::debug_quote(*accounts.begin()), debug_list(silos));
  } else {
    std::string pairs = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i) pairs += ", ";
      pairs += fmt::format("({}, {})", base::text::debug_quote(candidates[i].silo),
                           base::text::debug_quote(candidates[i].account));
    }
    pairs += "]";
    log::warn(kWiringTarget,
              "workspace events ingress not started: {} silos qualify with different accounts "
              "{}; multiple personas are out of scope (spec 1019 non-goals)",
              candidates.size(), pairs);
  }
  return std::nullopt;
}

// Gives the log a label for the kind of source and no credential content. The views point at
// string literals, so they stay valid after the source is gone.
std::string_view credential_source_name(const core::PubsubCredentialSource& source) {
  if (std::holds_alternative<core::PubsubCredentialSource::EnvironmentFile>(source.value))
    return "environment";
  if (std::holds_alternative<core::PubsubCredentialSource::Stored>(source.value)) return "keychain";
  return "application-default";
}

base::Awaitable<std::optional<WorkspaceEventsIngressHandle>> start_workspace_events_ingress(
    fs::path data_dir, fs::path workspace_dir,
    std::optional<orchestrator::OrchestratorHandle> orchestrator, IngressStartOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (!options.clock) options.clock = base::time::system_clock();

  // 1-2: the silos and the one that owns the account.
  std::vector<std::string> names;
  // A supplied lister takes precedence over the orchestrator. With neither there are no silos to
  // choose from, and the function returns without a log line.
  if (options.silo_names) {
    auto listing = options.silo_names();
    auto listed = co_await std::move(listing);
    if (!listed) {
      log::warn(kWiringTarget, "workspace events ingress not started: cannot list silos: {}",
                listed.error());
      co_return std::nullopt;
    }
    names = std::move(*listed);
  } else {
    if (!orchestrator) co_return std::nullopt;
    auto listing = orchestrator->list_statuses();
    auto listed = co_await std::move(listing);
    if (!listed) {
      log::warn(kWiringTarget, "workspace events ingress not started: cannot list silos: {}",
                listed.error().to_string());
      co_return std::nullopt;
    }
    for (const auto& [id, runtime] : *listed) names.push_back(id.as_str());
  }
  // Selection reads marker files, so it runs as a blocking job on its own copies of the names and
  // the data directory.
  auto selecting = [names, data_dir] { return select_ingress_target(names, data_dir); };
  auto target = co_await base::blocking(std::move(selecting));
  if (!target) co_return std::nullopt;
  const std::string account = target->account;
  log::info(kWiringTarget, "starting workspace events ingress for account {} -> silo {}", account,
            target->silo);

  // 4: the account's Workspace credential.
  auto loading = [account, make = options.workspace_tokens]()
      -> std::expected<std::shared_ptr<core::CloudTokenProvider>, std::string> {
    // A supplied token factory replaces the stored credential. Both branches give an error string
    // on failure, so a single check below covers them.
    if (make) return make(account);
    auto provider = core::WorkspaceTokenProvider::new_from_store(account);
    if (!provider) return std::unexpected(provider.error().to_string());
    return std::shared_ptr<core::CloudTokenProvider>(std::move(*provider));
  };
  auto tokens = co_await base::blocking(std::move(loading));
  if (!tokens) {
    log::error(kWiringTarget,
               "workspace events ingress not started for {}: no stored credential ({}). Import "
               "one, or complete the in-app consent flow.",
               account, tokens.error());
    co_return std::nullopt;
  }

  // 5: one ingress per generation.
  auto manager = options.manager ? options.manager : channels::shared_toggle_manager();
  // The generation is begun after the silo and credential are known, so the earlier returns have
  // nothing to undo. From here on, a refusal has to end it.
  auto beginning = manager->begin_generation();
  auto generation = co_await std::move(beginning);
  if (!generation) {
    log::warn(kWiringTarget,
              "workspace events ingress not started for {}: generation {} is already running; "
              "duplicate concurrent workers are prevented (toggle AI off then on to restart)",
              account, debug_option(manager->active_generation()));
    co_return std::nullopt;
  }

  // Fills in what the turn options leave unset, so values chosen by the caller are kept.
  if (!options.turn.telemetry) options.turn.telemetry = manager->telemetry_sender();
  if (!options.turn.http) options.turn.http = options.http;

  // 6: where the Pub/Sub credential comes from.
  auto resolving = [choose = options.credential_source, env = options.env] {
    // A supplied chooser decides alone. Otherwise the environment lookup and the keychain store
    // are both passed to the resolver, with the process environment standing in when no lookup was
    // given.
    if (choose) return choose();
    core::KeychainPubsubCredentialStore store;
    auto lookup = env ? env : ws::process_env();
    return core::resolve_pubsub_credential_source(lookup, store);
  };
  core::PubsubCredentialSource source{core::PubsubCredentialSource::ApplicationDefault{}};
  // If resolving throws, source keeps the application-default value it was initialised with and
  // the start goes on.
  try {
    source = co_await base::blocking(std::move(resolving));
  } catch (const std::exception&) {
    log::warn(kWiringTarget, "pubsub credential resolution failed; using application-default");
  }
  log::info(kWiringTarget, "pubsub credential source: {}", credential_source_name(source));

  // 7: the settings of this run.
  ws::WorkspaceEventsSettings settings;
  settings.account = account;
  const auto pubsub =
      ws::pubsub_names(options.cloud_project, options.env ? options.env : ws::process_env());
  settings.subscription = pubsub.subscription;
  settings.silo = target->silo;
  settings.topic = pubsub.topic;
  settings.events_api_base_url = options.events_api_base_url;
  settings.chat_api_base_url = options.chat_api_base_url;
  settings.pubsub_endpoint = options.pubsub_endpoint;
  // A stored credential is the one kind copied into the settings as JSON; for the other two
  // credential_json is left as it was.
  if (auto* stored = std::get_if<core::PubsubCredentialSource::Stored>(&source.value))
    settings.credential_json = stored->json;
  settings.state_store_path = data_dir / ws::kStateFile;
  settings.ledger_path = data_dir / ws::kLedgerFile;
  settings.cancel = generation->token;

  // 8-9: file tools and the prompt port.
  std::shared_ptr<silo_prompt::ChannelFileRuntime> files;
  {
    // As in the WhatsApp channel, a failing file runtime is not fatal: files stays null and the
    // prompt is built without file tools.
    auto getting = options.file_runtime ? options.file_runtime(data_dir, workspace_dir)
                                        : silo_prompt::shared_runtime(data_dir, workspace_dir);
    auto runtime = co_await std::move(getting);
    if (runtime)
      files = std::move(*runtime);
    else
      log::warn(kWiringTarget,
                "workspace events: file sharing unavailable; continuing without file tools");
  }
  std::shared_ptr<channel_core::AgentPrompt> prompt;
  if (options.prompt) {
    prompt = options.prompt(files);
  } else {
    auto adapter = channels::GoogleChatPromptAdapter(orchestrator, data_dir, workspace_dir)
                       .with_caller_label("Google Chat");
    // The adapter gets the file runtime when there is one and is used unchanged otherwise.
    prompt = std::make_shared<channels::GoogleChatPromptAdapter>(
        files ? adapter.with_channel_files(files) : std::move(adapter));
  }

  // 10: who may use conversation commands.
  auto commanding = [settings, data_dir] { return channels::apply_commanders(settings, data_dir); };
  // The job works on a copy and returns the completed settings, which replace the originals. This
  // has to come before set_up and the spawns below, since the workers are given these settings.
  settings = co_await base::blocking(std::move(commanding));
  log::info(kWiringTarget, "workspace events: {} commander(s) configured",
            settings.allowed_commanders.size());

  // 11-12: the set-up steps; a failure ends the generation before anything was spawned.
  auto setting_up = set_up(settings, *tokens, options);
  auto started = co_await std::move(setting_up);
  if (!started) {
    log::error(kWiringTarget, "workspace events ingress failed to start for {}: {}", account,
               started.error().to_string());
    // Ended by number, so a failed start does not leave its generation counted as running and a
    // later attempt can begin a new one.
    auto ending = manager->end_generation_if(generation->number);
    co_await std::move(ending);
    co_return std::nullopt;
  }

  WorkspaceEventsIngressHandle handle;
  handle.token = started->workers;
  // Renewal is spawned as a task of its own, and the handle keeps a second task that joins it. The
  // handle therefore holds three tasks: the join, the ingress worker and the turn worker.
  auto renewal = ws::WorkerTask::spawn(ex, run_renewal(started->renewal, started->workers.child()));
  handle.tasks.push_back(ws::WorkerTask::spawn(ex, ws::join_renewal_worker(renewal)));
  handle.tasks.push_back(
      spawn_ingress_worker(ex, settings, started->ledger, started->workers.child(), options.pull));
  // The turn worker gets the same ledger as the ingress worker, and that shared ledger is what
  // connects the two. files may be null here.
  handle.tasks.push_back(
      workspace_events_turn::spawn_turn_worker(ex, settings, started->ledger, *tokens, prompt,
                                               started->workers.child(), files, options.turn));

  log::info(kWiringTarget, "workspace events ingress started for {}", account);
  // Sent after the workers are spawned, so a start that failed earlier does not announce an active
  // subscription.
  auto emitting = manager->emit(channels::telemetry::SubscriptionStatusChanged{account, "ACTIVE"});
  co_await std::move(emitting);
  co_return handle;
}

}  // namespace taluvo::silo_lifecycle::workspace_events_ingress
