#pragma once

// The gate that the terminal core's start, claim and launch reconciliation pass through, and
// that quitting closes: operations inside finish first, later ones are refused, and a quit the
// user cancels opens it again.

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "taluvo/base/async_rwlock.hpp"

namespace taluvo::silo_lifecycle {

inline constexpr std::string_view kQuittingText = "Taluvo is quitting; no terminal core is started";

class CoreQuitGate {
 public:
  using Guard = base::AsyncRwLock::ReadGuard;

  CoreQuitGate() = default;
  CoreQuitGate(const CoreQuitGate&) = delete;
  CoreQuitGate& operator=(const CoreQuitGate&) = delete;

  // The process-wide gate, made on first use.
  static std::shared_ptr<CoreQuitGate> process();

  // A guard to hold for the whole operation, or none while quitting. A holder never enters a
  // second time: behind a waiting close that second wait would never end.
  boost::asio::awaitable<std::optional<Guard>> enter();
  // Marks the gate quitting, then waits until every guard taken before is dropped.
  boost::asio::awaitable<void> close();
  // Opens the gate again (the user stayed after a failed stop).
  void reopen() noexcept { quitting_.store(false, std::memory_order_seq_cst); }
  bool quitting() const noexcept { return quitting_.load(std::memory_order_acquire); }

 private:
  base::AsyncRwLock lock_;
  std::atomic<bool> quitting_{false};
};

}  // namespace taluvo::silo_lifecycle
