/*
 * Runs one loopback proxy per silo, each on a detached thread with its own io_context, and maps
 * the silo name to that proxy's port, gateway token, cancellation token and completion future. A
 * start stops the silo's former proxy, binds, launches the thread, then publishes the entry.
 * Stopping cancels the token and waits on the future, which the thread fulfils once its router and
 * runtime are destroyed. A full shutdown takes two steps: shutdown_all empties the map and blocks
 * further starts, and the caller passes the returned handles to cancel_and_wait.
 */
#include "taluvo/app_proxy/registries.hpp"

// g++ 12 reports Asio's awaitable frame deallocation as mismatched with its allocation when it
// inlines both into a coroutine of this file; the two match (the frame's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "taluvo/app_proxy/app_proxy.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/core/credentials/keychain.hpp"
#include "taluvo/net/server.hpp"

namespace taluvo::app_proxy {

namespace {
constexpr std::string_view kTarget = "app_proxy::app_proxy";
// The server's grace for open connections is 1500 ms, which leaves 500 ms of this wait for tearing
// down the router and runtime.
constexpr auto kStopWait = std::chrono::seconds(2);
}  // namespace

// Cancels all the proxies before waiting on the first, so they drain in parallel. The bound covers
// them together: with 2 s, if the first takes 1.5 s, the second has 0.5 s left. After a timeout
// the rest are still checked, and false means at least one had not finished.
bool cancel_and_wait(ProxyDrainHandles& handles, std::chrono::milliseconds bound) {
  for (const auto& t : handles.cancel_tokens) t.cancel();
  auto deadline = std::chrono::steady_clock::now() + bound;
  bool all = true;
  for (auto& r : handles.drain_receivers)
    if (r.valid() && r.wait_until(deadline) != std::future_status::ready) all = false;
  return all;
}

// ---- app proxy registry ----------------------------------------------------------------------

namespace {

struct SiloProxyEntry {
  std::shared_ptr<std::pair<std::shared_mutex, std::optional<std::string>>> token;
  base::CancellationToken cancel;
  // The future can be taken once, by stop_silo or shutdown_all; the optional is empty afterwards.
  std::shared_ptr<std::pair<std::mutex, std::optional<DrainReceiver>>> drain;
  std::uint16_t port = 0;
};

}  // namespace

struct ProxyRegistry::Shared {
  std::shared_mutex map_mutex;  // held only for single lookups, inserts and removals
  std::unordered_map<std::string, SiloProxyEntry> silos;
  std::atomic<bool> shutting_down{false};
  // Serialises starts, so two for one silo cannot both pass the stop and leave a running proxy
  // that the map has lost. stop_silo does not take it, which lets start_silo_rt call it while
  // holding this lock.
  std::mutex start_lock;
  std::mutex traces_mutex;
  std::optional<core::TelemetryWriter> traces;
};

ProxyRegistry::ProxyRegistry(std::optional<core::TelemetryWriter> traces)
    : shared_(std::make_shared<Shared>()) {
  shared_->traces = std::move(traces);
}

// Reaches only proxies started later, because a start copies the writer into the new proxy's own
// state.
void ProxyRegistry::set_traces(std::optional<core::TelemetryWriter> traces) {
  std::lock_guard lock(shared_->traces_mutex);
  shared_->traces = std::move(traces);
}

std::expected<std::uint16_t, core::AppError> ProxyRegistry::start_silo_rt(const SiloProxySpec& spec,
                                                                          std::uint16_t port) {
  std::lock_guard start(shared_->start_lock);
  if (shared_->shutting_down.load())
    return std::unexpected(core::AppError("registry is shutting down"));
  // Comes before the bind so that the old proxy can release its port for reuse. If both binds then
  // fail, the silo is left with no proxy.
  stop_silo(spec.silo_name);

  base::CancellationToken cancel;
  std::promise<void> done;
  auto drain = std::make_shared<std::pair<std::mutex, std::optional<DrainReceiver>>>();
  drain->second.emplace(done.get_future());

  auto ctx = std::make_unique<boost::asio::io_context>(1);
  auto listener = net::Listener::bind_loopback(ctx->get_executor(), port);
  if (!listener) {
    base::log::warn(kTarget, "port {} occupied for silo '{}', falling back to ephemeral", port,
                    spec.silo_name);
    listener = net::Listener::bind_loopback(ctx->get_executor(), 0);
    if (!listener)
      return std::unexpected(
          core::AppError("failed to bind ephemeral port: " + listener.error().to_string()));
  }
  std::uint16_t bound = listener->port();

  AppProxyState state;
  state.silo = spec.silo_name;
  state.gateway_token = spec.gateway_token;
  state.routes = spec.route_table;
  state.orchestrator = spec.orchestrator;
  {
    std::lock_guard lock(shared_->traces_mutex);
    state.traces = shared_->traces;
  }
  state.port = bound;

  std::thread([ctx = std::move(ctx), listener = std::move(*listener), state = std::move(state),
               cancel, done = std::move(done), bound]() mutable {
    // Declared outside the block because the completion handler refers to it and may be destroyed
    // only with the runtime.
    std::optional<std::string> error;
    {
      // Everything the proxy holds (the runtime with its pending work, the router and its
      // state, the orchestrator's sender among them) is gone before completion is signalled:
      // whoever waits for it may tear down what they refer to.
      auto runtime = std::move(ctx);
      // A router that cannot be built fails this proxy, never the process.
      std::optional<net::Router> built;
      try {
        built.emplace(build_app_proxy_router(std::move(state)));
      } catch (const std::exception& e) {
        error = std::string("silo proxy router could not be built: ") + e.what();
      } catch (...) {
        error = "silo proxy router could not be built";
      }
      if (!built) {
        cancel.cancel();
        auto unused = std::move(listener);  // its socket belongs to the runtime: goes first
      } else {
        // The router goes first: its upstream client's pooled connections have their sockets
        // in the runtime's io_context.
        auto router = std::move(*built);
        built.reset();
        base::log::info(kTarget, "silo proxy (route-table) listening on 127.0.0.1:{}", bound);
        net::ServerOptions options;
        // Open connections get most of a stop's wait to finish.
        options.shutdown_grace = std::chrono::milliseconds(1500);
        boost::asio::co_spawn(
            *runtime, net::serve(std::move(listener), router, cancel, options),
            [&error](std::exception_ptr e, std::expected<void, net::ServerError> r) {
              if (e)
                error = "serve task failed";
              else if (!r)
                error = r.error().to_string();
            });
        try {
          // Returns once serving has ended and the context has no work left. After an exception,
          // work still pending is destroyed by the reset below.
          runtime->run();
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      runtime.reset();
    }
    if (error) base::log::error(kTarget, "silo proxy serve error: {}", *error);
    base::log::info(kTarget, "silo proxy on port {} shut down gracefully", bound);
    done.set_value();
  }).detach();

  SiloProxyEntry entry;
  entry.token = std::make_shared<std::pair<std::shared_mutex, std::optional<std::string>>>();
  entry.token->second = spec.gateway_token;
  entry.cancel = cancel;
  entry.drain = drain;
  entry.port = bound;
  {
    std::unique_lock lock(shared_->map_mutex);
    shared_->silos.insert_or_assign(spec.silo_name, std::move(entry));
  }
  // A shutdown_all that ran meanwhile could not see this entry.
  if (shared_->shutting_down.load()) {
    // If shutdown_all has already taken the entry, this finds nothing and returns; the caller of
    // shutdown_all then holds the handles.
    stop_silo(spec.silo_name);
    return std::unexpected(core::AppError("registry shut down during start"));
  }
  return bound;
}

// Erases the entry under the map lock but waits after releasing it, so a drain of up to 2 s does
// not hold up lookups of other silos. An unknown silo returns at once. On a timeout the detached
// thread finishes by itself.
void ProxyRegistry::stop_silo(const std::string& silo) {
  std::optional<DrainReceiver> receiver;
  {
    std::unique_lock lock(shared_->map_mutex);
    auto it = shared_->silos.find(silo);
    if (it == shared_->silos.end()) return;
    it->second.cancel.cancel();
    {
      std::lock_guard cell(it->second.drain->first);
      receiver = std::move(it->second.drain->second);
      it->second.drain->second.reset();
    }
    shared_->silos.erase(it);
  }
  if (receiver && receiver->valid() && receiver->wait_for(kStopWait) != std::future_status::ready)
    base::log::warn(kTarget, "proxy drain timed out for silo stop — port may be in TIME_WAIT");
}

std::optional<std::uint16_t> ProxyRegistry::get_port(const std::string& silo) {
  std::shared_lock lock(shared_->map_mutex);
  auto it = shared_->silos.find(silo);
  if (it == shared_->silos.end()) return std::nullopt;
  return it->second.port;
}

std::optional<std::string> ProxyRegistry::get_gateway_token(const std::string& silo) {
  std::shared_ptr<std::pair<std::shared_mutex, std::optional<std::string>>> cell;
  {
    std::shared_lock lock(shared_->map_mutex);
    auto it = shared_->silos.find(silo);
    if (it == shared_->silos.end()) return std::nullopt;
    // The shared pointer keeps the cell alive if the silo is stopped between the two locks.
    cell = it->second.token;
  }
  std::shared_lock lock(cell->first);
  return cell->second;
}

// Sets the flag before taking the map lock, so a start that inserts its entry after this pass sees
// the flag and undoes itself. Nothing is cancelled here: the proxies go on serving until the
// caller cancels the returned tokens.
ProxyDrainHandles ProxyRegistry::shutdown_all() {
  shared_->shutting_down.store(true);
  ProxyDrainHandles out;
  std::unique_lock lock(shared_->map_mutex);
  for (auto& [name, entry] : shared_->silos) {
    out.cancel_tokens.push_back(entry.cancel);
    std::lock_guard cell(entry.drain->first);
    if (entry.drain->second) out.drain_receivers.push_back(std::move(*entry.drain->second));
    entry.drain->second.reset();
  }
  shared_->silos.clear();
  return out;
}

void ProxyRegistry::clear_shutdown() {
  shared_->shutting_down.store(false);
}
bool ProxyRegistry::is_shutting_down() const {
  return shared_->shutting_down.load();
}

}  // namespace taluvo::app_proxy
