/*
 * Runs a worker that pulls Workspace Events messages from a Pub/Sub subscription and feeds them to
 * an ingest pipeline backed by the inbox ledger. spawn_ingress_worker picks between an idle wait
 * and the pull loop. The loop resolves a credential, checks that the subscription can be read,
 * then repeats pull, ingest and acknowledge until it is cancelled or meets a permanent error.
 * Credential resolution and ingest go to the blocking pool, and each check or pull is raced
 * against one cancellation token. Cancellation ends the task as a success, while a permanent error
 * ends it as a failure.
 */
#include "taluvo/silo_lifecycle/channels/workspace_events_pull.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "taluvo/base/log.hpp"
#include "taluvo/channel_google_chat/workspace_events/ingress.hpp"

namespace taluvo::silo_lifecycle::workspace_events_ingress {
namespace {

namespace log = base::log;
using Kind = we::PubsubPullError::Kind;
using TaskResult = ws::TaskResult;
using Failed = std::unexpected<std::string>;

// Runs `op` on its own so that a cancellation need not wait for it: an HTTP request on the
// blocking pool cannot be interrupted, and a pull may be held open by Pub/Sub for a long time.
// None when `token` is cancelled first; the operation's late result is then discarded.
template <class V>
base::Awaitable<std::optional<std::expected<V, we::PubsubPullError>>> detached_or_cancelled(
    std::shared_ptr<we::PubsubClient> keep,
    base::Awaitable<std::expected<V, we::PubsubPullError>> op, base::CancellationToken token) {
  using R = std::expected<V, we::PubsubPullError>;
  // An `op` that has not been awaited yet is simply dropped here, so no request starts after
  // cancellation.
  if (token.is_cancelled()) co_return std::nullopt;
  struct Slot {
    // Both the spawned body and the waiter hold the slot through a shared_ptr, so a late body can
    // still write its result after the waiter has gone.
    std::mutex mutex;
    std::optional<R> result;
    base::CancellationToken wake;
  };
  auto slot = std::make_shared<Slot>();
  // The child token wakes the waiter on either event: the parent being cancelled or the body
  // finishing. Cancelling `token` itself on completion would make the check below discard every
  // result.
  slot->wake = token.child();
  // The lambda captures nothing and takes its state as parameters, which are kept in the coroutine
  // frame. Captures would belong to the closure, which is gone once this function returns early on
  // cancellation.
  auto body = [](std::shared_ptr<we::PubsubClient> client, base::Awaitable<R> run,
                 std::shared_ptr<Slot> out) -> base::Awaitable<void> {
    R r = std::unexpected(we::PubsubPullError::transport("request did not complete"));
    try {
      r = co_await std::move(run);
    } catch (const std::exception& e) {
      r = std::unexpected(we::PubsubPullError::transport(e.what()));
    }
    // Drops this reference to the client before the waiter is woken, so a finished body does not
    // prolong the client's life.
    client.reset();
    {
      std::lock_guard lock(out->mutex);
      out->result = std::move(r);
    }
    // Must come after the result is stored, because the waiter reads the slot as soon as it wakes.
    out->wake.cancel();
  };
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, body(std::move(keep), std::move(op), slot), boost::asio::detached);
  co_await slot->wake.cancelled();
  // A cancelled ingress takes nothing more, even a pull that happened to finish at once.
  if (token.is_cancelled()) co_return std::nullopt;
  std::lock_guard lock(slot->mutex);
  co_return std::move(slot->result);
}

// Sleeps on the clock; false when the token ended the wait.
base::Awaitable<bool> rest(base::time::Clock& clock, std::chrono::nanoseconds d,
                           const base::CancellationToken& token) {
  if (token.is_cancelled()) co_return false;
  // The sleep is built first and then raced with the token, so shutdown does not have to sit out a
  // long backoff.
  auto sleeping = clock.sleep_for(std::chrono::duration_cast<base::time::Duration>(d));
  auto waiting = base::until_cancelled(token, std::move(sleeping));
  co_return co_await std::move(waiting);
}

// Doubles a backoff without passing `cap`. With a cap of 30s, 8s gives 16s, and 16s gives 30s
// because it is already at least 15s. Comparing with half the cap before multiplying also keeps `d
// * 2` from overflowing.
std::chrono::nanoseconds doubled(std::chrono::nanoseconds d, std::chrono::nanoseconds cap) {
  return d >= cap / 2 ? cap : d * 2;
}

// Credentials errors are retried during preflight, although permanent_pull ends the loop on the
// same kind once pulling has begun.
bool transient_preflight(Kind k) {
  return k == Kind::Credentials || k == Kind::PreflightUnavailable || k == Kind::Transport;
}
// The token provider has already retried a token endpoint failure that may pass.
bool permanent_pull(Kind k) {
  return k == Kind::Credentials || k == Kind::PermanentAuth;
}

// Each early return of a plain TaskResult means an orderly stop, and each Failed an error that
// retrying is not expected to cure. The references below point into `in`, which lives in this
// coroutine's frame, so they hold across every suspension.
base::Awaitable<TaskResult> pull_loop(PullIngressInputs in, PullSeams seams) {
  const auto& account = in.account;
  const auto& subscription = in.config.subscription;
  const auto& token = in.cancel;
  auto clock = seams.clock ? seams.clock : base::time::system_clock();

  // The closure owns copies of its inputs because it runs on the blocking pool, apart from this
  // coroutine.
  auto resolving = [static_token = in.static_access_token, config = in.config,
                    options = seams.resolve] {
    return resolve_pubsub_credential(static_token, config, options);
  };
  auto provider = co_await base::blocking(std::move(resolving));
  if (!provider) {
    log::error(kIngressTarget,
               "workspace events: ingress for {} idle — no usable GCP credential for Pub/Sub "
               "pull: {}",
               account, provider.error().to_string());
    // Without a credential the task stays alive and idle until cancelled, then ends as a success,
    // so its owner does not see a failed worker.
    co_await token.cancelled();
    co_return TaskResult();
  }
  std::shared_ptr<we::PubsubClient> client =
      seams.client ? seams.client(in.config.endpoint, *provider)
                   : std::make_shared<we::HttpPubsubClient>(in.config.endpoint, *provider);

  const std::chrono::nanoseconds initial = in.config.initial_backoff;
  const std::chrono::nanoseconds ceiling = in.config.max_backoff;
  std::uint64_t attempt = 1;
  std::chrono::nanoseconds delay = initial;
  for (;;) {
    auto asking = client->get_subscription(subscription);
    auto racing = detached_or_cancelled<void>(client, std::move(asking), token);
    auto checked = co_await std::move(racing);
    // Two layers are tested: an empty optional means cancelled, while the expected inside it tells
    // whether the subscription check succeeded.
    if (!checked) co_return TaskResult();
    if (*checked) break;
    const auto& error = checked->error();
    if (!transient_preflight(error.kind))
      co_return Failed("pubsub preflight failed: " + error.to_string());
    // Logs attempts 1, 11, 21 and so on, so a long outage does not fill the log.
    if (attempt % 10 == 1)
      log::warn(kIngressTarget, "pubsub preflight attempt {} failed for {}: {}; retrying in {}",
                attempt, subscription, error.to_string(), duration_text(delay));
    auto resting = rest(*clock, delay, token);
    if (!co_await std::move(resting)) co_return TaskResult();
    delay = doubled(delay, ceiling);
    // Stops at the maximum instead of wrapping to 0.
    if (attempt < std::numeric_limits<std::uint64_t>::max()) ++attempt;
  }

  // Checked before the first pull, so no message is taken from the subscription when there is
  // nowhere to record it.
  if (!in.ledger) {
    log::error(kIngressTarget,
               "workspace events: ingress for {} idle — no durable inbox ledger configured",
               account);
    co_await token.cancelled();
    co_return TaskResult();
  }
  const we::WorkspaceEventsIngressPipeline pipeline(account, in.ledger, clock);
  log::info(kIngressTarget, "workspace events: ingress for {} pulling {} via {}", account,
            subscription, in.config.endpoint);
  // Preflight retries may have raised the delay, so pulling starts again from the initial backoff.
  delay = initial;
  for (;;) {
    auto pulling = pull_or_cancel(client, subscription, in.config.max_messages, token);
    auto pulled = co_await std::move(pulling);
    if (!pulled) co_return TaskResult();
    if (!*pulled) {
      const auto& error = pulled->error();
      if (permanent_pull(error.kind))
        co_return Failed("pubsub pull failed permanently: " + error.to_string());
      log::warn(kIngressTarget, "workspace events: pull error on {}: {}; retrying in {}",
                subscription, error.to_string(), duration_text(delay));
      auto resting = rest(*clock, delay, token);
      if (!co_await std::move(resting)) co_return TaskResult();
      delay = doubled(delay, ceiling);
      continue;
    }
    // A successful pull ends the run of failures. After waits of 1s, 2s and 4s and then a success,
    // the next error waits 1s again.
    delay = initial;
    const auto messages = std::move(**pulled);
    for (const auto& message : messages) {
      // Messages are ingested one at a time in the order received, each closure holding its own
      // copy. The token is not checked between them, so a batch already pulled is worked through
      // before cancellation is noticed at the pause below.
      auto ingesting = [pipeline, message] { return pipeline.ingest(message); };
      const auto outcome = co_await base::blocking(std::move(ingesting));
      if (!outcome.acknowledge()) {
        log::warn(kIngressTarget,
                  "workspace events: transient ingest failure, leaving delivery unacked: {}",
                  outcome.error);
        // Pub/Sub delivers an unacknowledged message again once its ack deadline passes, so
        // skipping the acknowledgement is what causes the retry. The rest of the batch still goes
        // on.
        continue;
      }
      log::debug(kIngressTarget, "workspace events: ingest outcome {}", outcome.debug());
      std::vector<std::string> ids{message.ack_id};
      // Acknowledged only after ingest has reported its outcome; the reverse order could lose a
      // message if the process died in between. A failed acknowledgement is just logged, so the
      // same message may arrive again.
      auto acking = client->acknowledge(subscription, std::move(ids));
      auto acked = co_await std::move(acking);
      if (!acked)
        log::warn(kIngressTarget, "workspace events: acknowledge error on {}: {}", subscription,
                  acked.error().to_string());
    }
    auto pausing = rest(*clock, messages.empty() ? kEmptyPullPause : kBatchPause, token);
    if (!co_await std::move(pausing)) co_return TaskResult();
  }
}

}  // namespace

base::Awaitable<std::expected<std::string, we::PubsubPullError>> StaticTokenProvider::token() {
  co_return token_;
}

// A static token wins over the configured credentials, which are then not read at all. Otherwise a
// failure to build the provider is reported as a Credentials error, whatever its cause.
std::expected<std::shared_ptr<we::GcpTokenProvider>, we::PubsubPullError> resolve_pubsub_credential(
    const std::optional<std::string>& static_access_token, const ws::PubsubPullConfig& config,
    we::ResolveOptions options) {
  if (static_access_token) return std::make_shared<StaticTokenProvider>(*static_access_token);
  we::PubsubCredentialConfig credentials{config.credentials_json, config.credentials_file};
  auto resolved = we::ResolvedTokenProvider::from_config(credentials, std::move(options));
  if (!resolved) return std::unexpected(we::PubsubPullError::credentials(resolved.error()));
  return std::shared_ptr<we::GcpTokenProvider>(std::move(*resolved));
}

base::Awaitable<std::optional<PullResult>> pull_or_cancel(std::shared_ptr<we::PubsubClient> client,
                                                          std::string subscription,
                                                          std::uint32_t max_messages,
                                                          base::CancellationToken token) {
  // The pull is created before `client` is moved away. The client then travels with the request,
  // so an abandoned pull still has it while finishing.
  auto pulling = client->pull(std::move(subscription), max_messages);
  auto racing = detached_or_cancelled<std::vector<we::ReceivedMessage>>(
      std::move(client), std::move(pulling), std::move(token));
  co_return co_await std::move(racing);
}

base::Awaitable<ws::TaskResult> run_pull_ingress(PullIngressInputs inputs, PullSeams seams) {
  // Copied before `inputs` is moved into the loop, since the log line below needs it.
  const std::string account = inputs.account;
  auto looping = pull_loop(std::move(inputs), std::move(seams));
  auto ended = co_await std::move(looping);
  if (!ended)
    log::error(kIngressTarget, "workspace events: ingress for {} failed: {}", account,
               ended.error());
  co_return ended;
}

base::Awaitable<ws::TaskResult> run_idle_ingress(std::string account, std::string subscription,
                                                 base::CancellationToken cancel) {
  log::info(kIngressTarget,
            "workspace events: ingress for {} armed (pull {}); no Pub/Sub endpoint configured, "
            "transport not attached",
            account, subscription);
  co_await cancel.cancelled();
  log::info(kIngressTarget, "workspace events: ingress for {} stopped", account);
  co_return ws::TaskResult();
}

ws::WorkerTask spawn_ingress_worker(boost::asio::any_io_executor executor,
                                    const ws::WorkspaceEventsSettings& settings,
                                    std::shared_ptr<channel_google_chat::Ledger> ledger,
                                    base::CancellationToken cancel, PullSeams seams) {
  if (!settings.pubsub_endpoint)
    return ws::WorkerTask::spawn(
        executor, run_idle_ingress(settings.account, settings.subscription, std::move(cancel)));
  // Everything the task needs is copied or moved out of `settings`, so the caller may drop the
  // settings once this returns.
  PullIngressInputs inputs{settings.account, ws::pubsub_pull_config(settings),
                           settings.static_access_token, std::move(ledger), std::move(cancel)};
  return ws::WorkerTask::spawn(executor, run_pull_ingress(std::move(inputs), std::move(seams)));
}

// Prints the shortest exact unit it can: 2s gives "2s", 250ms gives "250ms", and 1500ms, neither
// whole seconds nor below one second, gives "1.5s". Zero counts as whole seconds and gives "0s".
std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % seconds(1) == nanoseconds(0))
    return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d < seconds(1) && d % milliseconds(1) == nanoseconds(0))
    return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  // Nine decimals reach down to one nanosecond. Trimming zeros stops at the decimal point at the
  // latest, which the next step removes if nothing follows it.
  std::string text = fmt::format("{:.9f}", duration<double>(d).count());
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

}  // namespace taluvo::silo_lifecycle::workspace_events_ingress
