#pragma once

// One supervised task per binding: it opens the binding's pull source and Chat sender, pulls
// messages one at a time and dispatches each. A run that ends by itself or fails is restarted
// after an exponential backoff; shutdown stops every task and waits for the message in hand.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_google_chat/dispatch.hpp"
#include "taluvo/channel_google_chat/sender.hpp"
#include "taluvo/channel_google_chat/streaming_pull.hpp"

namespace taluvo::channel_google_chat {

struct BackoffPolicy {
  std::chrono::milliseconds base{250};
  std::chrono::milliseconds cap{std::chrono::seconds(30)};
  // base × 2^(attempt − 1) (exponent at most 16), never above cap; attempts 0 and 1 give base.
  std::chrono::milliseconds delay_for(std::uint32_t attempt) const;
};

struct BindingHealth {
  std::optional<std::string> last_error;
  std::uint32_t failures = 0;
  bool running = false;
  std::optional<bool> last_exit_restarting;
  friend bool operator==(const BindingHealth&, const BindingHealth&) = default;
};

// One log line for a dispatch outcome, under `channel_google_chat::runner`.
void log_outcome(const DispatchOutcome& outcome);

class BindingSupervisor {
 public:
  BindingSupervisor(boost::asio::any_io_executor executor,
                    std::shared_ptr<base::time::Clock> clock = base::time::system_clock());
  ~BindingSupervisor();

  // Starts the supervised task of one binding; each space is spawned once.
  void spawn(std::string space, std::shared_ptr<PullSourceFactory> pull_sources,
             std::shared_ptr<ChatSenderFactory> senders, DispatchContext context,
             BackoffPolicy policy = {});
  // Stops every task and waits for all of them.
  base::Awaitable<void> shutdown();

  // A copy of the binding's health record.
  std::optional<BindingHealth> health(const std::string& space) const;

  struct Health;

 private:
  struct Task {
    base::CancellationToken token;
    base::CancellationToken done;  // cancelled when the task has ended
  };
  boost::asio::any_io_executor executor_;
  std::shared_ptr<base::time::Clock> clock_;
  std::shared_ptr<Health> health_;
  std::mutex tasks_mutex_;
  std::map<std::string, Task> tasks_;
};

}  // namespace taluvo::channel_google_chat
