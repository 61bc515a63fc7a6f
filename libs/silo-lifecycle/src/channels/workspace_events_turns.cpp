/*
 * Starts the background task that handles workspace events turns for one account. When there is a
 * ledger, spawn_turn_worker first sets up a retention task and an outcome sink; it then starts
 * either a draining worker or, if the prompt or the ledger is missing, an idle one that just waits
 * for cancellation. Both finish alike: they cancel the retention token, wait for the retention
 * task if there is one, and return its failure as their own result.
 */
#include "taluvo/silo_lifecycle/channels/workspace_events_turns.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "taluvo/base/log.hpp"
#include "taluvo/channel_core/worker.hpp"
#include "taluvo/channel_google_chat/workspace_events/fetch.hpp"
#include "taluvo/channel_google_chat/workspace_events/pending.hpp"
#include "taluvo/channel_google_chat/workspace_events/reply.hpp"
#include "taluvo/channel_google_chat/workspace_events/source.hpp"
#include "taluvo/net/remote_client.hpp"

namespace taluvo::silo_lifecycle::workspace_events_turn {
namespace {

namespace log = base::log;
namespace we = channel_google_chat::workspace_events;
namespace fs = std::filesystem;
using TaskResult = ws::TaskResult;

// Cancels the retention token when the worker task ends, however it ends.
struct RetentionGuard {
  base::CancellationToken token;
  // Not copyable, because a copy going out of scope would cancel the token while the worker is
  // still running.
  RetentionGuard(const RetentionGuard&) = delete;
  RetentionGuard& operator=(const RetentionGuard&) = delete;
  explicit RetentionGuard(base::CancellationToken t) : token(std::move(t)) {}
  ~RetentionGuard() { token.cancel(); }
};

// Holds values and shared pointers, no references, because the spawned coroutine goes on after
// spawn_turn_worker has returned and the caller's settings may be gone.
struct TurnWorkerInputs {
  std::string account;
  std::vector<std::string> commanders;
  channel_core::WorkerConfig config;
  std::optional<std::string> chat_api_base_url;
  std::shared_ptr<core::CloudTokenProvider> tokens;
  std::shared_ptr<channel_core::AgentPrompt> prompt;
  std::shared_ptr<channel_google_chat::Ledger> ledger;
  base::CancellationToken cancel;
  std::shared_ptr<silo_prompt::ChannelFileRuntime> files;
  std::optional<channels::TaskHandle> retention;
  std::shared_ptr<channel_core::OutcomeSink> sink;
  base::CancellationToken retention_token;
  TurnSeams seams;
};

std::shared_ptr<channel_core::TurnWorker> build_worker(const TurnWorkerInputs& in) {
  // One HTTP client is shared by the fetcher, the poster and the identity lookup, so a client
  // supplied through seams serves all three.
  auto http = in.seams.http ? in.seams.http : std::make_shared<net::RemoteClient>();
  std::optional<we::ChatFetchConfig> fetch_config;
  if (in.chat_api_base_url) fetch_config = we::ChatFetchConfig{*in.chat_api_base_url};
  auto fetcher = std::make_shared<we::WorkspaceMessageFetcher>(in.tokens, fetch_config, http);
  auto pending = std::make_shared<we::PendingContextBuffer>(kPendingMessages, kPendingChars);
  auto poster =
      std::make_shared<we::UserReplyPoster>(in.account, in.chat_api_base_url, in.tokens, http);
  auto identity =
      std::make_shared<we::UserinfoSelfIdentity>(in.tokens, in.seams.userinfo_base_url, http);
  auto source = std::make_shared<we::GoogleSource>(fetcher, identity, pending);
  source->with_commanders(in.commanders);
  auto outbound = std::make_shared<we::GoogleOutboundOwned>(poster, in.seams.clock);

  auto worker = channel_core::TurnWorker::create(in.config, source, in.prompt, outbound,
                                                 in.ledger->channel_ledger(), in.seams.clock);
  worker->with_cancellation(in.cancel);
  if (in.files) {
    auto ports = std::make_shared<silo_prompt::ChannelFilePorts>(in.files);
    // The callback reports an empty root path as nullopt, so the worker can tell "no root for this
    // silo" from a real path.
    worker->with_workspace_roots(
        [roots = ports->workspace_roots()](const std::string& silo) -> std::optional<fs::path> {
          auto root = roots(silo);
          if (root.empty()) return std::nullopt;
          return root;
        });
    worker->with_file_grants(ports);
    worker->with_attachment_store(ports);
  }
  if (in.sink) worker->with_outcome_sink(std::string(kTurnChannel), in.sink);
  return worker;
}

base::Awaitable<TaskResult> run_turn_worker(TurnWorkerInputs in) {
  RetentionGuard guard(in.retention_token);
  TaskResult result;
  {
    // The inner block drops this reference to the worker before retention is awaited. A returned
    // error and a thrown std::exception both end up in result instead of leaving the coroutine, so
    // the retention task is still waited for after either.
    auto worker = build_worker(in);
    log::info(kTurnTarget, "workspace events: turn worker for {} draining", in.account);
    try {
      auto running = worker->run();
      auto ended = co_await std::move(running);
      if (!ended)
        result = std::unexpected("turn worker drain loop failed: " + ended.error().to_string());
    } catch (const std::exception& e) {
      result = std::unexpected(std::string("turn worker drain loop failed: ") + e.what());
    }
  }
  // Must come before the wait. The guard cancels only when this coroutine's frame is left, so
  // waiting on a retention task that runs until cancelled would otherwise never finish. A
  // retention failure replaces a drain error already held in result.
  in.retention_token.cancel();
  if (in.retention) {
    co_await in.retention->wait();
    if (auto failed = in.retention->failure())
      result = std::unexpected("retention task failed: " + *failed);
  }
  co_return result;
}

// Keeps retention going when turns cannot be run: with a ledger but no prompt, the retention task
// works on until cancel fires. Without a ledger there is no handle to wait for and the result is
// success.
base::Awaitable<TaskResult> run_idle_turn_worker(std::string account,
                                                 base::CancellationToken cancel,
                                                 base::CancellationToken retention_token,
                                                 std::optional<channels::TaskHandle> retention) {
  RetentionGuard guard(retention_token);
  log::info(kTurnTarget,
            "workspace events: turn worker for {} armed but idle — no agent prompt port or no "
            "durable ledger configured",
            account);
  co_await cancel.cancelled();
  log::info(kTurnTarget, "workspace events: turn worker for {} stopped", account);
  retention_token.cancel();
  TaskResult result;
  if (retention) {
    co_await retention->wait();
    if (auto failed = retention->failure())
      result = std::unexpected("retention task failed: " + *failed);
  }
  co_return result;
}

}  // namespace

ws::WorkerTask spawn_turn_worker(boost::asio::any_io_executor executor,
                                 const ws::WorkspaceEventsSettings& settings,
                                 std::shared_ptr<channel_google_chat::Ledger> ledger,
                                 std::shared_ptr<core::CloudTokenProvider> tokens,
                                 std::shared_ptr<channel_core::AgentPrompt> prompt,
                                 base::CancellationToken cancel,
                                 std::shared_ptr<silo_prompt::ChannelFileRuntime> files,
                                 TurnSeams seams) {
  if (!seams.clock) seams.clock = base::time::system_clock();
  // A child token lets the worker stop retention alone, while cancelling the parent stops both. It
  // is taken here, before cancel is moved into the task below.
  const base::CancellationToken retention_token = cancel.child();
  std::optional<channels::TaskHandle> retention;
  std::shared_ptr<channel_core::OutcomeSink> sink;
  if (ledger) {
    // Without a sender in seams, outcomes go to the shared manager's channel. Asking for that
    // manager creates it and its forwarder if this is the first use in the process.
    auto sender =
        seams.telemetry ? *seams.telemetry : channels::shared_toggle_manager()->telemetry_sender();
    auto made = channels::outcome_sink_for(executor, settings.silo, std::string(kTurnChannel),
                                           ledger->channel_ledger(), std::move(sender),
                                           retention_token, seams.clock);
    retention = std::move(made.retention);
    sink = std::move(made.sink);
  }
  // Checked only after the retention setup, so the idle worker can take over the handle. The
  // outcome sink is not passed on in that case, since no turns are run.
  if (!prompt || !ledger)
    return ws::WorkerTask::spawn(
        executor, run_idle_turn_worker(settings.account, std::move(cancel), retention_token,
                                       std::move(retention)));
  TurnWorkerInputs in;
  in.account = settings.account;
  in.commanders = settings.allowed_commanders;
  in.config.default_silo = settings.silo;
  in.chat_api_base_url = settings.chat_api_base_url;
  in.tokens = std::move(tokens);
  in.prompt = std::move(prompt);
  in.ledger = std::move(ledger);
  in.cancel = std::move(cancel);
  in.files = std::move(files);
  in.retention = std::move(retention);
  in.sink = std::move(sink);
  in.retention_token = retention_token;
  in.seams = std::move(seams);
  return ws::WorkerTask::spawn(executor, run_turn_worker(std::move(in)));
}

}  // namespace taluvo::silo_lifecycle::workspace_events_turn
