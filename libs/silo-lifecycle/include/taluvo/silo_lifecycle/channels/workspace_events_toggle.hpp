#pragma once

// Channel generations and channel telemetry. A chat channel's ingress runs at most once per
// process: each start opens a numbered generation that owns a cancellation token, and the AI
// switch-off ends the live one, which stops everything running under its token. What the
// channels do travels as telemetry events on the manager's bounded channel; one forwarder per
// manager turns them into lifecycle rows of traces.db once the runtime telemetry sink is bound.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/channel_core/ledger.hpp"
#include "taluvo/channel_core/ports.hpp"
#include "taluvo/core/records/telemetry.hpp"
#include "taluvo/silo_lifecycle/app_services.hpp"

namespace taluvo::silo_lifecycle::channels {

inline constexpr std::string_view kWorkspaceEventsToggleTarget =
    "silo_lifecycle::runtime_services::workspace_events_toggle";
inline constexpr std::size_t kChannelTelemetryCapacity = 256;

// ----- events ------------------------------------------------------------------------------------

namespace telemetry {
struct SubscriptionStatusChanged {
  std::string account;
  std::string status;
  friend bool operator==(const SubscriptionStatusChanged&,
                         const SubscriptionStatusChanged&) = default;
};
struct GenerationStarted {
  std::uint64_t generation = 0;
  friend bool operator==(const GenerationStarted&, const GenerationStarted&) = default;
};
struct GenerationStopped {
  std::uint64_t generation = 0;
  friend bool operator==(const GenerationStopped&, const GenerationStopped&) = default;
};
struct MessageIngested {
  std::string resource_name;
  friend bool operator==(const MessageIngested&, const MessageIngested&) = default;
};
struct MessageDropped {
  std::string resource_name;
  std::string reason;
  friend bool operator==(const MessageDropped&, const MessageDropped&) = default;
};
struct TurnPrompted {
  std::string resource_name;
  std::uint64_t generation = 0;
  friend bool operator==(const TurnPrompted&, const TurnPrompted&) = default;
};
struct ReplyPosted {
  std::string resource_name;
  std::uint64_t generation = 0;
  friend bool operator==(const ReplyPosted&, const ReplyPosted&) = default;
};
struct RetentionApplied {
  std::uint64_t rows_pruned = 0;
  std::uint64_t rows_redacted = 0;
  friend bool operator==(const RetentionApplied&, const RetentionApplied&) = default;
};
struct TurnOutcome {
  std::string silo_name;
  std::string channel;
  std::optional<std::string> conversation;  // 16 hex digits of the conversation key's hash
  std::string outcome;                      // the channel core's outcome label
  std::uint32_t attempt = 0;
  friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};
}  // namespace telemetry

using WorkspaceEventsTelemetryEvent =
    std::variant<telemetry::SubscriptionStatusChanged, telemetry::GenerationStarted,
                 telemetry::GenerationStopped, telemetry::MessageIngested,
                 telemetry::MessageDropped, telemetry::TurnPrompted, telemetry::ReplyPosted,
                 telemetry::RetentionApplied, telemetry::TurnOutcome>;
using WorkspaceEventsTelemetrySender = base::Sender<WorkspaceEventsTelemetryEvent>;
using WorkspaceEventsTelemetryReceiver = base::Receiver<WorkspaceEventsTelemetryEvent>;

// The variant name and its fields, texts quoted: `GenerationStarted { generation: 3 }`.
std::string debug_string(const WorkspaceEventsTelemetryEvent& event);

// One lifecycle row of traces.db: silo name, engine type, event type and a compact JSON detail.
core::LifecycleEvent to_runtime_telemetry(const WorkspaceEventsTelemetryEvent& event);

// ----- runtime telemetry sink --------------------------------------------------------------------

// Where the forwarders hand their rows: the traces writer's sender, bound at each launch of the
// runtime services; empty until then.
class RuntimeTelemetrySink {
 public:
  void set(std::optional<core::TelemetryWriter> sender);
  std::optional<core::TelemetryWriter> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<core::TelemetryWriter> sender_;
};

// The process's sink, created empty on first use.
std::shared_ptr<RuntimeTelemetrySink> runtime_telemetry_sink();
// Replaces what the process's sink holds.
void set_workspace_events_telemetry_sink(std::optional<core::TelemetryWriter> sender);

// Forwards every event of `events` to `sink` until the last sender is gone. With no sender bound
// the event is logged in its debug form and dropped; a full or closed traces channel drops it.
base::Awaitable<void> forward_toggle_telemetry(WorkspaceEventsTelemetryReceiver events,
                                               std::shared_ptr<RuntimeTelemetrySink> sink);

// ----- manager -----------------------------------------------------------------------------------

class WorkspaceEventsToggleManager {
 public:
  struct Reused {
    base::CancellationToken token;
    std::uint64_t generation = 0;
  };
  struct Started {
    bool replaced = false;  // a cancelled token of `old_generation` was discarded
    std::uint64_t old_generation = 0;
    base::CancellationToken token;
    std::uint64_t generation = 0;
  };
  using BeginResult = std::variant<Reused, Started>;
  struct Generation {
    base::CancellationToken token;
    std::uint64_t number = 0;
  };

  // A manager and the receiving side of its telemetry channel, for whoever forwards it.
  static std::pair<std::shared_ptr<WorkspaceEventsToggleManager>, WorkspaceEventsTelemetryReceiver>
  create(std::size_t capacity = kChannelTelemetryCapacity);
  // A manager whose forwarder runs on `executor` into `sink` for as long as the manager lives.
  static std::shared_ptr<WorkspaceEventsToggleManager> create_forwarding(
      boost::asio::any_io_executor executor, std::shared_ptr<RuntimeTelemetrySink> sink);

  // The live generation's token, or a new generation when none is live.
  BeginResult begin();
  // The live generation, none once its token is cancelled.
  std::optional<std::uint64_t> active_generation() const;

  // A new generation (reporting the start, and the stop of a generation cancelled by its
  // holder), or none while one is live: the caller must not start a second ingress then.
  base::Awaitable<std::optional<Generation>> begin_generation();
  // Cancels the live generation's token and reports its stop; nothing when none is held.
  base::Awaitable<void> end_generation();
  // Ends the generation only while `number` is still the one held (a start that failed after
  // a newer generation began leaves the newer one alone); true when it did.
  base::Awaitable<bool> end_generation_if(std::uint64_t number);

  // Queues an event, waiting while the channel is full; dropped when nobody receives.
  base::Awaitable<void> emit(WorkspaceEventsTelemetryEvent event);
  // A sender on the telemetry channel, for producers that queue without waiting.
  WorkspaceEventsTelemetrySender telemetry_sender() const { return sender_; }

  explicit WorkspaceEventsToggleManager(WorkspaceEventsTelemetrySender sender)
      : sender_(std::move(sender)) {}

 private:
  base::Awaitable<void> stopped(Generation ended);

  WorkspaceEventsTelemetrySender sender_;
  mutable std::mutex mutex_;
  std::optional<base::CancellationToken> token_;
  std::uint64_t generation_ = 0;
  std::uint64_t counter_ = 0;
};

// The Workspace Events manager and the WhatsApp channel's own; each is created on first use with
// its forwarder into runtime_telemetry_sink() and its switch-off hook registered, and lives for
// the rest of the process.
std::shared_ptr<WorkspaceEventsToggleManager> shared_toggle_manager();
std::shared_ptr<WorkspaceEventsToggleManager> whatsapp_toggle_manager();

// The AI switch-off ends the manager's live generation.
class SharedManagerToggleHook final : public WorkspaceEventsToggleHook {
 public:
  explicit SharedManagerToggleHook(std::shared_ptr<WorkspaceEventsToggleManager> manager)
      : manager_(std::move(manager)) {}
  base::Awaitable<void> on_toggle_off() override;

 private:
  std::shared_ptr<WorkspaceEventsToggleManager> manager_;
};

class WhatsAppToggleHook final : public WorkspaceEventsToggleHook {
 public:
  explicit WhatsAppToggleHook(std::shared_ptr<WorkspaceEventsToggleManager> manager)
      : manager_(std::move(manager)) {}
  base::Awaitable<void> on_toggle_off() override;

 private:
  std::shared_ptr<WorkspaceEventsToggleManager> manager_;
};

// ----- outcome sink ------------------------------------------------------------------------------

// The first 16 lower-case hex digits of the BLAKE3 hash of a conversation key.
std::string conversation_hash(std::string_view conversation_key);

// Reports every finished turn of a channel as a TurnOutcome event, without waiting: a full or
// closed channel drops it with a debug line.
class WorkspaceEventsOutcomeSink final : public channel_core::OutcomeSink {
 public:
  WorkspaceEventsOutcomeSink(std::string silo_name, std::string channel,
                             WorkspaceEventsTelemetrySender sender)
      : silo_name_(std::move(silo_name)),
        channel_(std::move(channel)),
        sender_(std::move(sender)) {}

  void record(const channel_core::OutcomeEvent& event) override;
  void record_for_silo(const channel_core::OutcomeEvent& event, const std::string& silo) override;

 private:
  void offer(const channel_core::OutcomeEvent& event, const std::string& silo);

  std::string silo_name_;
  std::string channel_;
  WorkspaceEventsTelemetrySender sender_;
};

// Signals the end of a spawned task.
class TaskHandle {
 public:
  // How the task ended abnormally, written once before `done` is cancelled.
  class Failure {
   public:
    void set(std::string text) {
      std::lock_guard lock(mutex_);
      text_ = std::move(text);
    }
    std::optional<std::string> get() const {
      std::lock_guard lock(mutex_);
      return text_;
    }

   private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
  };

  TaskHandle() = default;
  explicit TaskHandle(base::CancellationToken done,
                      std::shared_ptr<const Failure> failure = nullptr)
      : done_(std::move(done)), failure_(std::move(failure)) {}
  bool finished() const { return done_.is_cancelled(); }
  base::Awaitable<void> wait() const { return done_.cancelled(); }
  // Once finished: the text of an abnormal end, or none.
  std::optional<std::string> failure() const { return failure_ ? failure_->get() : std::nullopt; }

 private:
  base::CancellationToken done_;
  std::shared_ptr<const Failure> failure_;
};

struct OutcomeSinkWithRetention {
  TaskHandle retention;
  std::shared_ptr<channel_core::OutcomeSink> sink;  // none without a telemetry sender
};

// Spawns the Workspace Events retention task on `ledger` (running until `token` is cancelled)
// and, when a sender is given, builds the outcome sink of (silo, channel) over it.
OutcomeSinkWithRetention outcome_sink_for(
    boost::asio::any_io_executor executor, std::string silo_name, std::string channel,
    channel_core::ChannelLedger ledger, std::optional<WorkspaceEventsTelemetrySender> sender,
    base::CancellationToken token,
    std::shared_ptr<base::time::Clock> clock = base::time::system_clock());

}  // namespace taluvo::silo_lifecycle::channels
