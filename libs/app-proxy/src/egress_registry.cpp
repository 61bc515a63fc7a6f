/*
 * Runs a loopback egress proxy for each silo, on a thread and io_context of its own, and supplies
 * the revoked callback and the keychain-backed token provider. start_proxy stops the silo's
 * earlier proxy, starts a thread and waits on a promise for its port. The thread serves until its
 * shutdown token is cancelled, then signals a second promise once it has released what it held.
 * stop_proxy and shutdown_all take that token and receiver out of the shared map. The counters and
 * the observability sink are common to the proxies and outlast a single one.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "taluvo/app_proxy/cloud_egress_proxy.hpp"
#include "taluvo/app_proxy/registries.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/uuid.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/net/router.hpp"
#include "taluvo/net/server.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace taluvo::app_proxy {

namespace {

constexpr std::string_view kRegistryTarget = "app_proxy::cloud_egress_proxy_registry";
constexpr std::string_view kListenerTarget = "app_proxy::cloud_egress_proxy";
// One second longer than the drain bound, so a proxy that uses its full 5 seconds can still finish
// and signal before the waiter gives up.
constexpr auto kStopWait = std::chrono::seconds(6);
constexpr auto kDrainBound = std::chrono::seconds(5);

// The receiver sits in an optional behind its own mutex because one party can take it; whoever
// does leaves the optional empty.
struct EgressProxyEntry {
  std::string proxy_token;
  base::CancellationToken shutdown;
  std::shared_ptr<std::pair<std::mutex, std::optional<DrainReceiver>>> done;
  std::uint16_t port = 0;
};

// What the proxy thread sends back once its port is bound; if setup fails, an error is sent
// instead.
struct StartMessage {
  std::uint16_t port = 0;
  base::CancellationToken shutdown;
  DrainReceiver done;
};

}  // namespace

// start_lock is held for the length of a start, so starts run one at a time. map_mutex guards
// proxies for short spans and is not held while a drain is awaited. shutting_down is atomic
// because starts read it without the map lock.
struct EgressProxyRegistry::Shared {
  std::shared_mutex map_mutex;
  std::unordered_map<std::string, EgressProxyEntry> proxies;
  std::atomic<bool> shutting_down{false};
  std::mutex start_lock;
  std::shared_ptr<observability::ObservabilitySink> observability =
      std::make_shared<observability::ObservabilitySink>();
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_streams =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> relayed_completions =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_events =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::filesystem::path> extra_ca_file;
};

EgressProxyRegistry::EgressProxyRegistry(std::optional<std::filesystem::path> extra_ca_file)
    : shared_(std::make_shared<Shared>()) {
  shared_->extra_ca_file = std::move(extra_ca_file);
}

std::expected<EgressProxyStart, core::AppError> EgressProxyRegistry::start_proxy(
    const std::string& silo, const std::string& upstream,
    std::shared_ptr<CloudTokenProvider> tokens, SessionRevokedCallback on_revoked) {
  // Held through the stop of the old proxy and the wait for the new one, so two starts cannot
  // interleave. stop_proxy does not take this lock, which is why it can be called below without a
  // deadlock.
  std::lock_guard start(shared_->start_lock);
  if (shared_->shutting_down.load())
    return std::unexpected(core::AppError("egress proxy registry is shutting down"));
  stop_proxy(silo);

  auto state = std::make_shared<EgressProxyState>();
  state->upstream_base = upstream;
  // A fresh token for each start: a caller still holding the replaced proxy's token gets a 401
  // from the new one.
  state->proxy_token = base::Uuid::new_v4().hyphenated();
  state->silo_name = silo;
  state->http_client =
      std::make_shared<net::HttpClient>(build_proxy_client(shared_->extra_ca_file));
  state->token_provider = std::move(tokens);
  state->observability = shared_->observability;
  state->in_flight_streams = shared_->in_flight_streams;
  state->relayed_completions = shared_->relayed_completions;
  state->dropped_events = shared_->dropped_events;
  state->on_session_revoked = std::move(on_revoked);
  // Copied now because state is moved into the thread below.
  std::string proxy_token = state->proxy_token;

  std::promise<std::expected<StartMessage, core::AppError>> started;
  auto message = started.get_future();
  // The thread is detached, so the done promise is the way to learn that it has finished. It works
  // on state and its own locals and does not touch the registry, which may therefore go first.
  std::thread([state = std::shared_ptr<const EgressProxyState>(std::move(state)),
               started = std::move(started)]() mutable {
    std::unique_ptr<boost::asio::io_context> ctx;
    try {
      ctx = std::make_unique<boost::asio::io_context>(1);
    } catch (const std::exception& e) {
      started.set_value(std::unexpected(
          core::AppError(std::string("failed to build egress proxy runtime: ") + e.what())));
      return;
    }
    // Port 0 lets the system choose a free port, which is then read back from the listener.
    auto listener = net::Listener::bind_loopback(ctx->get_executor(), 0);
    if (!listener) {
      started.set_value(std::unexpected(
          core::AppError("cloud egress proxy: failed to bind: " + listener.error().to_string())));
      return;
    }
    std::uint16_t port = listener->port();
    base::CancellationToken shutdown;
    std::promise<void> done;
    // Sent after the bind, so the caller receives a port that is already taken. The token copies
    // act as one: cancelling the copy in the map entry stops the server here.
    started.set_value(StartMessage{port, shutdown, done.get_future()});

    net::Router router;
    router.fallback([state](net::Request& req) -> net::Awaitable<net::Response> {
      auto op = handle_egress_request(state, req);
      co_return co_await std::move(op);
    });
    net::ServerOptions options;
    // In-flight requests, streams included, get this long after the stop before their
    // connections are closed.
    options.shutdown_grace = kDrainBound;
    // Set from the stopping thread, read here once serving is over.
    auto cancelled_at = std::make_shared<std::atomic<std::int64_t>>(0);
    auto reg = shutdown.on_cancel([cancelled_at] {
      cancelled_at->store(std::chrono::steady_clock::now().time_since_epoch().count());
    });
    base::log::info(kListenerTarget, "cloud egress proxy listening on 127.0.0.1:{}", port);
    boost::asio::co_spawn(
        *ctx, net::serve(std::move(*listener), router, shutdown, options),
        [port](std::exception_ptr e, std::expected<void, net::ServerError> r) {
          if (e)
            base::log::warn(kRegistryTarget, "egress proxy join error on port {}: {}", port,
                            "serve task failed");
          else if (!r)
            base::log::error(kListenerTarget, "cloud egress proxy serve error: {}",
                             r.error().to_string());
        });
    try {
      ctx->run();
    } catch (const std::exception& e) {
      base::log::warn(kRegistryTarget, "egress proxy join error on port {}: {}", port, e.what());
    }
    // Zero means that no stop was requested. A drain that ends 3 seconds after the stop logs
    // nothing; one that reaches 5 seconds logs the warning.
    auto at = cancelled_at->load();
    if (at != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - at >=
                       std::chrono::steady_clock::duration(kDrainBound).count())
      base::log::warn(kListenerTarget,
                      "cloud egress proxy on port {}: bounded drain hit 5s; force-dropping "
                      "in-flight streams",
                      port);
    base::log::info(kListenerTarget, "cloud egress proxy on port {} shut down", port);
    // What the proxy holds (pending work, the state with its callback and provider) goes before
    // completion is signalled: whoever waits for it may tear down what they refer to.
    ctx.reset();
    // The router's handler holds its own copy of state, so resetting the local pointer alone would
    // not release it. The context goes first because coroutine frames left in it can still refer
    // to the handler and the state.
    router = net::Router();
    state.reset();
    done.set_value();
  }).detach();

  std::expected<StartMessage, core::AppError> got = std::unexpected(core::AppError(""));
  // get throws future_error when the thread's promise is destroyed without a value.
  try {
    got = message.get();
  } catch (const std::future_error&) {
    return std::unexpected(
        core::AppError("egress proxy thread did not signal: receiving on a closed channel"));
  }
  if (!got) return std::unexpected(got.error());

  EgressProxyEntry entry;
  entry.proxy_token = proxy_token;
  entry.shutdown = got->shutdown;
  entry.done = std::make_shared<std::pair<std::mutex, std::optional<DrainReceiver>>>();
  entry.done->second.emplace(std::move(got->done));
  entry.port = got->port;
  std::uint16_t port = got->port;
  {
    std::unique_lock lock(shared_->map_mutex);
    shared_->proxies.insert_or_assign(silo, std::move(entry));
  }
  // shutdown_all raises the flag before it takes the map lock, and this reads the flag after the
  // insert. An overlapping start is therefore either collected there or stopped here; if both
  // happen, stop_proxy finds no entry and returns.
  if (shared_->shutting_down.load()) {
    stop_proxy(silo);
    return std::unexpected(core::AppError("registry shut down during start"));
  }
  return EgressProxyStart{port, proxy_token};
}

void EgressProxyRegistry::stop_proxy(const std::string& silo) {
  std::optional<DrainReceiver> receiver;
  {
    std::unique_lock lock(shared_->map_mutex);
    auto it = shared_->proxies.find(silo);
    if (it == shared_->proxies.end()) return;
    it->second.shutdown.cancel();
    {
      std::lock_guard cell(it->second.done->first);
      receiver = std::move(it->second.done->second);
      // Moving from an optional leaves it engaged, so the reset is what marks the receiver as
      // taken.
      it->second.done->second.reset();
    }
    shared_->proxies.erase(it);
  }
  // The wait comes after the map lock is released, so a slow drain does not block other users of
  // the map. On a timeout the entry is already gone and the thread finishes by itself. valid() is
  // checked because waiting on a future without state is undefined.
  if (receiver && receiver->valid() && receiver->wait_for(kStopWait) != std::future_status::ready)
    base::log::warn(kRegistryTarget, "egress proxy drain timed out after 6s for silo '{}'", silo);
}

// Neither cancels nor waits: the caller has to cancel the returned tokens for the proxies to stop,
// and can then wait on the receivers. New starts are refused until clear_shutdown.
ProxyDrainHandles EgressProxyRegistry::shutdown_all() {
  shared_->shutting_down.store(true);
  ProxyDrainHandles out;
  std::unique_lock lock(shared_->map_mutex);
  for (auto& [name, entry] : shared_->proxies) {
    out.cancel_tokens.push_back(entry.shutdown);
    std::lock_guard cell(entry.done->first);
    if (entry.done->second) out.drain_receivers.push_back(std::move(*entry.done->second));
    entry.done->second.reset();
  }
  shared_->proxies.clear();
  return out;
}

void EgressProxyRegistry::clear_shutdown() {
  shared_->shutting_down.store(false);
}

const std::shared_ptr<observability::ObservabilitySink>& EgressProxyRegistry::observability()
    const {
  return shared_->observability;
}
// The counter is common to the silos' proxies, so it does not start again when a proxy is
// replaced.
std::uint64_t EgressProxyRegistry::in_flight_streams() const {
  return shared_->in_flight_streams->load();
}
std::uint64_t EgressProxyRegistry::relayed_completions() const {
  return shared_->relayed_completions->load();
}
std::uint64_t EgressProxyRegistry::dropped_events() const {
  return shared_->dropped_events->load();
}

// ---- session revoked -------------------------------------------------------------------------

SessionRevokedCallback create_session_revoked_callback(
    std::string silo, base::Sender<orchestrator::OrchestratorCommand> orch_tx,
    core::TelemetryWriter telemetry_tx) {
  return [silo = std::move(silo), orch_tx = std::move(orch_tx),
          telemetry_tx = std::move(telemetry_tx)](boost::asio::any_io_executor ex) {
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine frame. Captures would live in the closure, which is gone once the callback returns
    // while the task may still be running.
    auto task = [](std::string s, base::Sender<orchestrator::OrchestratorCommand> tx,
                   core::TelemetryWriter telemetry) -> base::Awaitable<void> {
      orchestrator::OrchestratorCommand command{orchestrator::cmd::PauseSilo{
          core::SiloId(s),
          orchestrator::PauseReason{orchestrator::PauseReason::CloudSessionRevoked{}}}};
      if (!co_await tx.send(std::move(command)))
        base::log::warn(kListenerTarget, "session-revoked callback: PauseSilo send failed: {}",
                        "channel closed");
      // Sent even when the pause command could not be delivered, so the revocation is still
      // reported.
      if (!telemetry.try_send(
              core::LifecycleEvent{s, "host", "cloud_session_revoked", std::nullopt}))
        base::log::warn(kListenerTarget, "session-revoked callback: telemetry try_send failed: {}",
                        "channel full or closed");
    };
    // Detached, so the proxy's 503 does not wait for the pause to be delivered.
    boost::asio::co_spawn(ex, task(silo, orch_tx, telemetry_tx), boost::asio::detached);
  };
}

// ---- keychain token provider -----------------------------------------------------------------

std::shared_ptr<KeychainTokenProvider> KeychainTokenProvider::create() {
  return std::make_shared<KeychainTokenProvider>(
      [] { return core::KeychainStorage::get_token(); },
      [] { return core::KeychainStorage::clear_token(); }, base::time::system_clock());
}

KeychainTokenProvider::KeychainTokenProvider(Read read, Clear clear,
                                             std::shared_ptr<base::time::Clock> clock)
    : read_(std::move(read)),
      clear_(std::move(clear)),
      clock_(std::move(clock)),
      refresh_(std::make_shared<base::AsyncRwLock>()) {}

// The outer optional tells whether the cache is usable, the inner one whether a token exists, so
// "no token" is a cached answer too. An entry read at second 0 still serves at 59 and is stale at
// exactly 60.
std::optional<std::optional<std::string>> KeychainTokenProvider::fresh() const {
  std::shared_lock lock(cache_mutex_);
  if (cache_ && clock_->steady_now() - cache_->read_at < std::chrono::seconds(60))
    return cache_->token;
  return std::nullopt;
}

base::Awaitable<std::expected<std::optional<std::string>, CloudTokenError>>
KeychainTokenProvider::get_token() {
  if (auto cached = fresh()) co_return *cached;
  auto refresh = refresh_;
  // Lets one caller at a time read the keychain. If several find the cache stale together, the
  // first read fills it and the others return from the second check.
  auto guard = co_await refresh->write();
  // Another caller may have read the keychain while this one waited.
  if (auto cached = fresh()) co_return *cached;
  auto read = read_;
  std::expected<std::optional<std::string>, core::KeychainError> got =
      std::unexpected(core::KeychainError::read(""));
  try {
    auto job = [read] { return read(); };
    got = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        CloudTokenError::join(std::string("keychain get_token join error: ") + e.what()));
  }
  // A failed read is not cached, so the next call tries again.
  if (!got) co_return std::unexpected(CloudTokenError(std::move(got.error())));
  {
    std::unique_lock lock(cache_mutex_);
    cache_ = Cached{*got, clock_->steady_now()};
  }
  co_return std::move(*got);
}

base::Awaitable<std::expected<void, CloudTokenError>> KeychainTokenProvider::clear_token() {
  auto refresh = refresh_;
  // Shares the lock with get_token, so a read already under way cannot put the old token back into
  // the cache after the reset. The cache is emptied first; if the keychain call then fails, the
  // next get_token reads the keychain again.
  auto guard = co_await refresh->write();
  {
    std::unique_lock lock(cache_mutex_);
    cache_.reset();
  }
  auto clear = clear_;
  std::expected<void, core::KeychainError> done;
  try {
    auto job = [clear] { return clear(); };
    done = co_await base::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        CloudTokenError::join(std::string("keychain clear_token join error: ") + e.what()));
  }
  if (!done) co_return std::unexpected(CloudTokenError(std::move(done.error())));
  co_return std::expected<void, CloudTokenError>();
}

}  // namespace taluvo::app_proxy
