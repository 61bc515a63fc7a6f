#include "taluvo/silo_lifecycle/proxy_services.hpp"

#include <future>

namespace taluvo::silo_lifecycle {
namespace {

// How long a pool thread watches one proxy's thread. Longer than any drain bound, so a proxy
// that ends within its bound is always seen; a proxy hung beyond it frees the watcher anyway.
constexpr std::chrono::seconds kWatchBound{30};

// Completes when `done` fires. The wait on the future runs on the blocking pool and cancels
// `done`: an Asio-cancellable wait for the caller's time bound, with no io thread blocked. The
// watcher refers to no runtime, because it can outlive the drain that gave up on a hung proxy
// and the runtime that ran it.
ServiceStop finished_stop(std::shared_future<void> drained) {
  ServiceStop stop;
  stop.finished = [drained]() -> base::Awaitable<void> {
    base::CancellationToken done;
    base::detail::submit_blocking([drained, done] {
      if (drained.wait_for(kWatchBound) == std::future_status::ready) done.cancel();
    });
    co_await done.cancelled();
  };
  return stop;
}

}  // namespace

std::vector<ServiceStop> proxy_stops(app_proxy::ProxyDrainHandles handles) {
  std::vector<ServiceStop> stops;
  stops.reserve(handles.cancel_tokens.size() + handles.drain_receivers.size());
  for (auto& token : handles.cancel_tokens) {
    ServiceStop s;
    s.token = std::move(token);
    stops.push_back(std::move(s));
  }
  for (auto& rx : handles.drain_receivers)
    if (rx.valid()) stops.push_back(finished_stop(rx.share()));
  return stops;
}

std::vector<ServiceStop> AppProxyRegistryPort::shutdown_all() {
  return proxy_stops(registry_->shutdown_all());
}

std::vector<ServiceStop> AppEgressRegistryPort::shutdown_all() {
  return proxy_stops(registry_->shutdown_all());
}

std::uint64_t AppEgressRegistryPort::relayed_completions() const {
  return registry_->relayed_completions();
}

base::Awaitable<std::vector<ServiceStop>> AppFinanceRegistryPort::close_and_take_all() {
  auto taking = registry_.close_and_take_all();
  auto services = co_await std::move(taking);
  std::vector<ServiceStop> stops;
  stops.reserve(services.size());
  for (auto& service : services) {
    auto held = std::make_shared<std::shared_ptr<app_proxy::FinanceService>>(std::move(service));
    ServiceStop s;
    s.finished = [held]() -> base::Awaitable<void> {
      auto running = *held;
      if (!running) co_return;
      auto stopping = running->shutdown();
      co_await std::move(stopping);
    };
    // The last reference going aborts the serving task.
    s.abort = [held] { held->reset(); };
    stops.push_back(std::move(s));
  }
  co_return stops;
}

}  // namespace taluvo::silo_lifecycle
