#pragma once

// Watches whether the fingerprint check can be used and publishes it as a boolean, smoothed: a
// change must last for the debounce period, published changes are spaced by the rate cap, and a
// probe that fails is retried within a failure budget, after which the value stays false (codes
// then serve).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "taluvo/approval_gate/intent_binding.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/time.hpp"

namespace taluvo::approval_gate {

struct BiometricWatcherConfig {
  std::uint32_t failure_budget = 5;
  std::chrono::milliseconds poll_interval = std::chrono::seconds(60);
  std::chrono::milliseconds debounce = std::chrono::milliseconds(500);
  std::chrono::milliseconds rate_cap = std::chrono::seconds(1);
  std::chrono::milliseconds failure_window = std::chrono::seconds(60);
};

class BiometricWatcher {
 public:
  // Starts the supervisor and its first worker (which probes at once).
  static std::unique_ptr<BiometricWatcher> spawn_with_config(
      std::shared_ptr<BiometricBackend> backend, BiometricWatcherConfig config,
      std::shared_ptr<base::time::Clock> clock, boost::asio::any_io_executor executor);
  ~BiometricWatcher();  // stops the tasks; subscribers then see the channel closed

  // Positioned at the current value.
  base::WatchReceiver<bool> subscribe() const;

 private:
  explicit BiometricWatcher(std::shared_ptr<base::WatchSender<bool>> tx) : tx_(std::move(tx)) {}
  std::shared_ptr<base::WatchSender<bool>> tx_;
  base::CancellationToken token_;
};

// Holds the running watcher; installing a new one stops the old one.
class BiometricWatcherSlot {
 public:
  void install(std::unique_ptr<BiometricWatcher> w);

 private:
  std::mutex mutex_;
  std::unique_ptr<BiometricWatcher> current_;
};

}  // namespace taluvo::approval_gate
