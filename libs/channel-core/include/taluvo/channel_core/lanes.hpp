#pragma once

// When the turn worker runs a message again: one lane per conversation (one running turn each,
// messages in the order queued, the idle lane that waited longest served first), the retry
// policy with its failure classes, and the reader of Retry-After values.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ports.hpp"

namespace taluvo::channel_core {

// Owned by the worker's loop alone; no lock.
class LaneTable {
 public:
  explicit LaneTable(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the table is full and no idle, empty lane can make room.
  bool enqueue(const std::string& lane, const std::string& message);
  std::optional<std::pair<std::string, std::string>> start_next();
  bool finish(const std::string& lane, const std::string& message);
  bool is_busy(const std::string& lane) const;
  bool is_known(const std::string& message) const { return known_.contains(message); }

 private:
  struct Lane {
    std::deque<std::string> queue;
    std::uint64_t stamp = 0;
    bool active = false;
  };
  std::map<std::string, Lane> lanes_;
  std::set<std::string> known_;
  std::size_t capacity_;
  std::uint64_t counter_ = 0;
};

enum class FailureClass { TargetUnavailable, Retryable, Terminal, Cancelled };
FailureClass failure_class(const TurnWorkerError& e);

struct WorkerRetryPolicy {
  std::chrono::nanoseconds max_age = std::chrono::seconds(3600);
  std::chrono::nanoseconds base_delay = std::chrono::seconds(5);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(300);
  double multiplier = 2.0;
  double jitter = 0.2;
  std::uint32_t max_attempts = 5;

  // The pause after failed attempt `attempt` (counting from 1), jittered.
  std::chrono::nanoseconds backoff_for(std::uint32_t attempt) const;
  // The same with the random draw given (0 <= u < 1), for callers that bring their own.
  std::chrono::nanoseconds backoff_for(std::uint32_t attempt, double u) const;
  // A claim past the attempt limit, or a first attempt longer ago than max_age.
  bool exhausted(std::uint32_t attempt, base::time::SystemTime first_attempt,
                 base::time::SystemTime now) const;
};

namespace retry_after {
// A Retry-After header value (seconds or an HTTP date) as a pause of at most 300 s.
std::optional<std::chrono::seconds> parse(std::string_view value, base::time::SystemTime now);
}  // namespace retry_after

}  // namespace taluvo::channel_core
