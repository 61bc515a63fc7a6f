#pragma once

// Posting into a conversation: an answer chunk by chunk with a send intent per chunk (so no
// chunk is posted twice where the channel cannot tell), single notices, the channel's send
// budget, pacing per conversation and bounded retries when rate limited.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/channel_core/ports.hpp"

namespace taluvo::channel_core {

struct DeliverySettings {
  std::chrono::nanoseconds send_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds rate_limit_delay = std::chrono::seconds(1);
  std::uint32_t max_rate_limit_retries = 5;
};

// The slot last reserved per budget key; concurrent posts to one key are spaced by the interval.
class SendPacer {
 public:
  // The pause before the next post to `key` may leave, reserving that slot.
  std::chrono::nanoseconds reserve(const std::string& key, base::time::SystemTime now,
                                   std::chrono::nanoseconds interval);

 private:
  std::mutex mutex_;
  std::map<std::string, base::time::SystemTime> slots_;
};

// What delivery borrows of the worker for one call.
struct DeliveryContext {
  OutboundPort& outbound;
  const ChannelLedger& ledger;
  SleepPort& sleep;
  base::time::Clock& clock;
  SendPacer& pacer;
  const DeliverySettings& settings;
  std::function<bool()> cancelled;
};

struct DeliveryOutcome {
  enum class Kind { Delivered, Rejected, BudgetExhausted };
  Kind kind = Kind::Delivered;
  DeliveryReceipt receipt;                      // Delivered
  std::vector<std::uint64_t> uncertain_chunks;  // Delivered
  std::uint64_t chunk = 0;                      // Rejected
  std::string reason;                           // Rejected
  std::uint64_t posted = 0;                     // BudgetExhausted
};

struct PostOutcome {
  enum class Kind { Posted, AlreadyExists, Unknown, Rejected, BudgetExhausted };
  Kind kind = Kind::Posted;
  DeliveryReceipt receipt;  // Posted
  std::string text;         // Rejected
};

struct IntentKey {
  std::string message;
  std::uint64_t chunk = 0;
};

// UTC with "+00:00" and the clock's fraction (none, 3, 6 or 9 digits).
std::string rfc3339(base::time::SystemTime t);

// The key as logged: leading hex of a zero-keyed SipHash-1-3 over its bytes and 0xFF.
std::string budget_key_digest(std::string_view key);

base::Awaitable<void> pace(SendPacer& pacer, std::chrono::nanoseconds interval, SleepPort& sleep,
                           base::time::Clock& clock, std::string key);

base::Awaitable<std::expected<PostOutcome, DeliveryError>> send_chunk(
    DeliveryContext& ctx, std::optional<IntentKey> intent, ReplyTarget target,
    std::string client_id, std::string text, bool already_sending);

base::Awaitable<std::expected<DeliveryOutcome, DeliveryError>> deliver_reply(
    DeliveryContext& ctx, std::string message, ReplyTarget target, std::vector<std::string> chunks);

base::Awaitable<std::expected<DeliveryReceipt, DeliveryError>> post_notice(DeliveryContext& ctx,
                                                                           ReplyTarget target,
                                                                           std::string client_id,
                                                                           std::string text);

}  // namespace taluvo::channel_core
