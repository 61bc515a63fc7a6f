#pragma once

// Copies the owner's prompts that the webhook missed from wacli's own database into the channel
// ledger, beyond a cursor kept in the adapter store; and the loop that runs it once a minute.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/channel_whatsapp/store.hpp"
#include "taluvo/channel_whatsapp/wacli.hpp"

namespace taluvo::channel_whatsapp {

inline constexpr std::string_view kCursorRowid = "reconcile_cursor_rowid";
inline constexpr std::string_view kCursorMsgId = "reconcile_cursor_msg_id";
inline constexpr std::int64_t kReconcileBatch = 500;
inline constexpr std::int64_t kStaleAfterSecs = 21'600;
inline constexpr base::time::Duration kReconcileInterval = std::chrono::seconds(60);
inline constexpr base::time::Duration kInspectionDeadline = std::chrono::seconds(10);

struct ReconcileOutcome {
  std::uint64_t inserted = 0;
  std::uint64_t skipped_stale = 0;
  std::int64_t cursor = 0;
  bool cursor_reset = false;
  friend bool operator==(const ReconcileOutcome&, const ReconcileOutcome&) = default;
};

// Moves the cursor; a positive row number needs the message identifier found there.
std::expected<void, std::string> seed_cursor(const WhatsAppStore& store, std::int64_t rowid,
                                             std::optional<std::string_view> msg_id);

class Reconciler {
 public:
  Reconciler(WhatsAppStore store, channel_core::ChannelLedger ledger, std::string owner_jid,
             std::string account);

  // One pass over the wacli.db at `path`; blocking (SQLite on two files, the pass lock).
  std::expected<ReconcileOutcome, std::string> pass_blocking(const std::filesystem::path& path,
                                                             base::time::SystemTime now) const;

  // Asks wacli where the account's store lies, then runs a blocking pass over its wacli.db.
  static base::Awaitable<std::expected<ReconcileOutcome, std::string>> pass(
      const WacliRunner& runner, const Reconciler& reconciler);
  // A pass at once, then one every minute, until `cancel` fires.
  static base::Awaitable<void> run(WacliRunner runner, Reconciler reconciler,
                                   base::CancellationToken cancel);

 private:
  struct PassLock {
    std::mutex mutex;
    bool poisoned = false;
  };
  std::expected<ReconcileOutcome, std::string> locked_pass(const std::filesystem::path& path,
                                                           base::time::SystemTime now) const;

  std::string owner_jid_;
  std::string account_;
  WhatsAppStore store_;
  channel_core::ChannelLedger ledger_;
  std::shared_ptr<PassLock> pass_lock_;
};

}  // namespace taluvo::channel_whatsapp
