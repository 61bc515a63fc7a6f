/*
 * Plans, starts and runs the WhatsApp channel of a silo. start_whatsapp_channel turns the stored
 * binding into a plan, begins a generation with the toggle manager and races run_whatsapp_start
 * against that generation's token. The start does its fallible work first, then spawns detached
 * tasks for the webhook, reconciliation, media sweeping, ledger retention and the turn worker.
 * Those tasks share one ledger, one store and one cancellation token, and that token is what ends
 * them. A refused start is logged with a short reason and its generation is ended again.
 */
#include "taluvo/silo_lifecycle/channels/whatsapp.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>

#include "taluvo/base/async.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/channel_core/worker.hpp"
#include "taluvo/channel_whatsapp/ingress.hpp"
#include "taluvo/channel_whatsapp/outbound.hpp"
#include "taluvo/channel_whatsapp/reconcile.hpp"
#include "taluvo/channel_whatsapp/source.hpp"
#include "taluvo/channel_whatsapp/store.hpp"
#include "taluvo/channel_whatsapp/wacli.hpp"
#include "taluvo/core/records/silo_inventory.hpp"
#include "taluvo/core/records/silo_name.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_retention.hpp"
#include "taluvo/silo_lifecycle/prompt/media_ports.hpp"

namespace taluvo::silo_lifecycle::channels {

namespace fs = std::filesystem;
namespace wa = channel_whatsapp;
namespace log = base::log;

namespace {

// The binding's silo as the workspace spells it, or as written when no single silo matches.
std::string canonical_silo(const std::vector<std::string>& names, const std::string& silo) {
  auto found = core::resolve_silo_from_names(names, silo);
  return found ? *found : silo;
}

// What the worker task needs, held behind a shared pointer to const so that it outlives the start
// call that filled it in. files may be null; run_whatsapp_start has already refused the start if
// the prompt, transcriber or describer could not be made.
struct Dependencies {
  WhatsAppStartPlan plan;
  channel_core::ChannelLedger ledger;
  wa::WhatsAppStore store;
  std::shared_ptr<channel_core::AgentPrompt> prompt;
  std::shared_ptr<silo_prompt::ChannelFilePorts> files;
  std::shared_ptr<channel_core::Transcriber> transcriber;
  std::shared_ptr<channel_core::ImageDescriber> describer;
  std::shared_ptr<base::time::Clock> clock;
  WorkspaceEventsTelemetrySender telemetry;
};

// Called twice per start: once for the source that sweeps the media cache and once for the source
// that feeds the worker. Both work on the same ledger, store and cache folder.
std::shared_ptr<wa::WhatsAppSource> whatsapp_source(
    const WhatsAppStartPlan& plan, const channel_core::ChannelLedger& ledger,
    const wa::WhatsAppStore& store, const std::shared_ptr<base::time::Clock>& clock) {
  return std::make_shared<wa::WhatsAppSource>(
      wa::WacliRunner::from_binding(plan.binding, clock), plan.binding.owner_jid,
      plan.binding.reply_marker,
      wa::WhatsAppSourceConfig{plan.media_cache, std::chrono::seconds(60), std::nullopt}, ledger,
      store);
}

// Wires a turn worker from the dependencies without starting it; run_whatsapp_worker calls run()
// on the result. Source and outbound receive the same reply marker, the one run_whatsapp_start
// pinned in the store, so a change to one side must be made to the other.
std::shared_ptr<channel_core::TurnWorker> build_whatsapp_worker(const Dependencies& d,
                                                                base::CancellationToken token) {
  channel_core::WorkerConfig config;  // 600 s turn deadline, 32 queued per lane
  config.default_silo = d.plan.binding.silo;
  config.delivery.send_interval = wa::kSendInterval;
  auto source = whatsapp_source(d.plan, d.ledger, d.store, d.clock);
  auto outbound =
      std::make_shared<wa::WhatsAppOutbound>(wa::WacliRunner::from_binding(d.plan.binding, d.clock),
                                             d.plan.binding.reply_marker, std::nullopt, d.store);
  auto worker =
      channel_core::TurnWorker::create(config, source, d.prompt, outbound, d.ledger, d.clock);
  worker->with_cancellation(std::move(token));
  worker->with_outcome_sink(std::string(kWhatsAppChannel),
                            std::make_shared<WorkspaceEventsOutcomeSink>(
                                d.plan.binding.silo, std::string(kWhatsAppChannel), d.telemetry));
  worker->with_media_ports(d.transcriber, d.describer);
  // Without file ports the worker still handles turns but gets no workspace roots, file grants or
  // attachment store. When present, the one ports object serves as both grants and attachment
  // store.
  if (d.files) {
    auto roots = d.files->workspace_roots();
    worker->with_workspace_roots(
        [roots = std::move(roots)](const std::string& silo) -> std::optional<fs::path> {
          // An empty path from the lookup means the silo has no root. It becomes nullopt here so
          // that the worker does not take an empty path for a usable folder.
          auto root = roots(silo);
          if (root.empty()) return std::nullopt;
          return root;
        });
    worker->with_file_grants(d.files);
    worker->with_attachment_store(d.files);
  }
  return worker;
}

base::Awaitable<void> serve_whatsapp_webhook(net::Listener listener,
                                             std::shared_ptr<const wa::IngressState> state,
                                             base::CancellationToken token) {
  WhatsAppStopGuard guard(token);
  auto routes = wa::router(std::move(state));
  std::expected<void, net::ServerError> served;
  // An exception is folded into the same expected value as a returned error, so both kinds of
  // failure end in the single warning below.
  try {
    auto serving = net::serve(std::move(listener), routes, token);
    served = co_await std::move(serving);
  } catch (const std::exception& e) {
    served = std::unexpected(net::ServerError{e.what()});
  }
  if (!served) log::warn(kWhatsAppTarget, "whatsapp channel: ingress stopped");
}

// Builds the worker inside its own task and keeps it in this frame, so the worker's local
// reference goes away when the run finishes or the token wins the race.
base::Awaitable<void> run_whatsapp_worker(std::shared_ptr<const Dependencies> deps,
                                          base::CancellationToken token) {
  WhatsAppStopGuard guard(token);
  auto worker = build_whatsapp_worker(*deps, token);
  bool failed = false;
  try {
    // Raced against the channel's token, which wins: at switch-off the worker is dropped with
    // its running turns instead of draining them (a turn may take up to its 600 s deadline).
    auto running = worker->run();
    auto raced = base::until_cancelled(token, std::move(running));
    auto ended = co_await std::move(raced);
    // The outer optional is empty when the token won, and the inner expected holds the worker's
    // own result. Cancelled gives no value and so no failure; a finished run holding an error
    // gives failed = true; a clean finish gives false.
    failed = ended && !ended->has_value();
  } catch (const std::exception&) {
    failed = true;
  }
  // An error that surfaces once the token is cancelled belongs to the switch-off, so it is not
  // reported as a worker failure.
  if (failed && !token.is_cancelled())
    log::warn(kWhatsAppTarget, "whatsapp channel: worker drain failed");
}

base::Awaitable<void> run_reconcile_loop(wa::WacliRunner runner, wa::Reconciler reconciler,
                                         base::CancellationToken token) {
  // This coroutine is spawned with asio's detached handler, which discards exceptions. Catching
  // here is what gets the reason into the log.
  try {
    auto loop = wa::Reconciler::run(std::move(runner), std::move(reconciler), std::move(token));
    co_await std::move(loop);
  } catch (const std::exception& e) {
    log::warn(kWhatsAppTarget, "whatsapp channel: reconcile loop ended: {}", e.what());
  }
}

base::Awaitable<void> run_sweeper(std::shared_ptr<const wa::WhatsAppSource> source,
                                  std::shared_ptr<base::time::Clock> clock,
                                  base::CancellationToken token) {
  try {
    auto loop = wa::run_media_sweeper(std::move(source), std::move(clock), std::move(token));
    co_await std::move(loop);
  } catch (const std::exception&) {
  }
}

}  // namespace

// ----- plan ------------------------------------------------------------------------------------

WhatsAppPlan plan_whatsapp_start_resolved(const fs::path& data_dir, const fs::path& workspace_dir) {
  // The load has three outcomes: an error makes the plan invalid, an empty optional means nothing
  // is configured, and a binding lets planning continue. start_whatsapp_channel logs the first as
  // a warning and the second as information.
  auto loaded = wa::load_binding(data_dir);
  if (!loaded) return WhatsAppInvalid{loaded.error()};
  if (!*loaded) return WhatsAppNotConfigured{};
  WhatsAppStartPlan plan;
  plan.binding = std::move(**loaded);
  auto secret = wa::read_secret(plan.binding.webhook_secret_path);
  // The message names the setting, not its path or contents, and start_whatsapp_channel logs it as
  // the reason for the refusal.
  if (!secret) return WhatsAppInvalid{"webhook_secret_path"};
  plan.secret = std::make_shared<const std::string>(std::move(*secret));
  plan.ledger_path = data_dir / kChannelLedgerFile;
  plan.media_cache = data_dir / "channels" / "whatsapp" / "media-cache";
  std::vector<std::string> names;
  // A failed listing does not refuse the plan. The names stay empty, so canonical_silo has nothing
  // to match and the silo is kept as the binding spells it.
  if (auto listed = core::try_silo_names(workspace_dir)) {
    names = std::move(*listed);
  } else {
    log::warn(kWhatsAppTarget, "whatsapp channel: could not list silos in {}: {}",
              workspace_dir.string(), listed.error().to_string());
  }
  plan.binding.silo = canonical_silo(names, plan.binding.silo);
  return plan;
}

// Tells which silo the binding points at without building a plan. The secret is not read, so a
// silo can be returned here for a binding that planning would refuse. A load error and a missing
// binding both give nullopt.
std::optional<std::string> whatsapp_autostart_silo(const fs::path& data_dir,
                                                   const std::vector<std::string>& known) {
  auto loaded = wa::load_binding(data_dir);
  if (!loaded || !*loaded) return std::nullopt;
  return canonical_silo(known, (*loaded)->silo);
}

// ----- start -------------------------------------------------------------------------------------

base::Awaitable<std::expected<void, std::string>> run_whatsapp_start(
    WhatsAppStartPlan plan, WhatsAppStartContext ctx, base::CancellationToken token) {
  using Failed = std::unexpected<std::string>;
  // The tasks spawned below run on the executor of the calling coroutine, and the listener is
  // bound to it as well.
  auto ex = co_await boost::asio::this_coro::executor;
  const auto clock = ctx.clock ? ctx.clock : base::time::system_clock();
  const auto manager = ctx.generations ? ctx.generations : whatsapp_toggle_manager();

  // The port is claimed before anything is opened on disk, so a port that cannot be bound refuses
  // the start early. The listener is then held through the remaining steps and handed to the
  // webhook task once they have succeeded.
  auto listener = net::Listener::bind_loopback(ex, plan.binding.webhook_port);
  if (!listener) co_return Failed("webhook_port");

  auto opening =
      channel_core::ChannelLedger::open(plan.ledger_path, std::string(kWhatsAppChannel), clock);
  auto ledger = co_await std::move(opening);
  if (!ledger) co_return Failed("ledger");
  // The store opens the same file as the channel ledger, which is why both failures report
  // "ledger".
  auto open_store = [path = plan.ledger_path] { return wa::WhatsAppStore::open(path); };
  auto store = co_await base::blocking(std::move(open_store));
  if (!store) co_return Failed("ledger");
  // The closure works on its own copy of the store handle. The marker has to be accepted before
  // the worker is built, because its source and outbound both use it.
  auto pin = [s = *store, marker = plan.binding.reply_marker] { return s.pin_marker(marker); };
  auto pinned = co_await base::blocking(std::move(pin));
  if (!pinned) co_return Failed("reply_marker");

  std::shared_ptr<const wa::WhatsAppSource> source = whatsapp_source(plan, *ledger, *store, clock);
  // The clock is read when the closure is made, so the sweep is measured against the moment of the
  // start. The same source object later goes to the periodic sweeper.
  auto sweep = [source, now = clock->now()] { return source->sweep_media_cache(now); };
  auto swept = co_await base::blocking(std::move(sweep));
  if (!swept) co_return Failed("media-cache");

  auto transcriber = silo_prompt::LoopbackTranscriber::create(kTranscriberBase);
  if (!transcriber) co_return Failed("transcriber");
  (*transcriber)->with_ffmpeg(std::nullopt);
  auto describer = silo_prompt::LoopbackDescriber::create(kDescriberBase);
  if (!describer) co_return Failed("describer");

  std::shared_ptr<silo_prompt::ChannelFilePorts> files;
  {
    auto source_of_runtime =
        ctx.file_runtime
            ? ctx.file_runtime
            : ChannelFileRuntimeSource([](fs::path data, fs::path workspace) {
                return silo_prompt::shared_runtime(std::move(data), std::move(workspace));
              });
    auto getting = source_of_runtime(ctx.data_dir, ctx.workspace_dir);
    auto runtime = co_await std::move(getting);
    // File sharing is the one step here whose failure does not refuse the start: files stays null,
    // and both the prompt factory and the worker are handed that null.
    if (runtime) {
      files = std::make_shared<silo_prompt::ChannelFilePorts>(std::move(*runtime));
    } else {
      log::warn(kWhatsAppTarget,
                "whatsapp channel: file sharing unavailable; continuing without file tools");
    }
  }
  // A context without a prompt factory and a factory that returns null are refused alike, since
  // the worker cannot answer without a prompt.
  auto adapter = ctx.prompt ? ctx.prompt(kWhatsAppCallerLabel, files) : nullptr;
  if (!adapter) co_return Failed("prompt");

  // Everything that can fail is done: from here on the tasks run until the token ends them.
  auto ingress = std::make_shared<const wa::IngressState>(
      wa::IngressState{plan.binding.owner_jid, plan.binding.account, *ledger, plan.secret, clock});
  boost::asio::co_spawn(ex, serve_whatsapp_webhook(std::move(*listener), ingress, token),
                        boost::asio::detached);

  wa::Reconciler reconciler(*store, *ledger, plan.binding.owner_jid, plan.binding.account);
  boost::asio::co_spawn(
      ex, run_reconcile_loop(wa::WacliRunner::from_binding(plan.binding, clock), reconciler, token),
      boost::asio::detached);
  boost::asio::co_spawn(ex, run_sweeper(source, clock, token), boost::asio::detached);
  auto retention = run_channel_retention_task(*ledger, manager->telemetry_sender(), token, clock);
  boost::asio::co_spawn(ex, std::move(retention), boost::asio::detached);

  // The plan and the handles are copied into the bundle, so the worker task does not depend on
  // this frame, which is gone soon after the spawn.
  auto deps = std::make_shared<const Dependencies>(
      Dependencies{plan, *ledger, *store, adapter, files, *transcriber, *describer, clock,
                   manager->telemetry_sender()});
  boost::asio::co_spawn(ex, run_whatsapp_worker(deps, token), boost::asio::detached);
  // Success means the tasks have been handed to the executor. A task that fails later cannot
  // change this result.
  co_return std::expected<void, std::string>();
}

// Returns a guard when the channel started and nullopt when it is not configured, refused, or
// already running. Planning comes before begin_generation, so an unusable binding does not take up
// a generation.
base::Awaitable<std::optional<WhatsAppStopGuard>> start_whatsapp_channel(WhatsAppStartContext ctx) {
  auto planning = [data = ctx.data_dir, workspace = ctx.workspace_dir] {
    return plan_whatsapp_start_resolved(data, workspace);
  };
  auto planned = co_await base::blocking(std::move(planning));
  if (std::holds_alternative<WhatsAppNotConfigured>(planned)) {
    log::info(kWhatsAppTarget, "whatsapp channel: skipped: {}", wa::kBindingsFile);
    co_return std::nullopt;
  }
  if (auto* invalid = std::get_if<WhatsAppInvalid>(&planned)) {
    log::warn(kWhatsAppTarget, "whatsapp channel: refused: {}", invalid->message);
    co_return std::nullopt;
  }
  auto plan = std::get<WhatsAppStartPlan>(std::move(planned));

  // The resolved manager is written back into the context so that run_whatsapp_start takes its
  // telemetry sender from the same manager that issued the generation.
  auto manager = ctx.generations ? ctx.generations : whatsapp_toggle_manager();
  ctx.generations = manager;
  auto beginning = manager->begin_generation();
  auto generation = co_await std::move(beginning);
  if (!generation) co_return std::nullopt;  // the channel of an earlier start still runs
  WhatsAppStopGuard guard(generation->token);

  // Copied out now because the plan is moved into the start below, while the success line still
  // needs both names.
  const std::string account = plan.binding.account;
  const std::string silo = plan.binding.silo;
  std::string refusal;
  if (generation->token.is_cancelled()) {
    refusal = "generation";
  } else {
    auto starting = run_whatsapp_start(std::move(plan), std::move(ctx), generation->token);
    // The token is checked again after the race because the generation may be switched off just as
    // the start completes. For example, a lost race gives "generation", a port that cannot be
    // bound gives "webhook_port", and a completed start with a live token leaves refusal empty.
    auto raced = co_await base::until_cancelled(generation->token, std::move(starting));
    if (!raced || generation->token.is_cancelled())
      refusal = "generation";
    else if (!*raced)
      refusal = raced->error();
  }
  if (refusal.empty()) {
    log::info(kWhatsAppTarget, "whatsapp channel: started for {} -> silo {}", account, silo);
    co_return std::optional<WhatsAppStopGuard>(std::move(guard));
  }
  log::warn(kWhatsAppTarget, "whatsapp channel: refused: {}", refusal);
  // The generation begun above is ended by its number, so a refused start does not leave it open
  // and block the next attempt.
  auto ending = manager->end_generation_if(generation->number);
  co_await std::move(ending);
  co_return std::nullopt;
}

}  // namespace taluvo::silo_lifecycle::channels
