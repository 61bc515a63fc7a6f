/*
 * Converts workspace events telemetry into lifecycle rows and tracks the generations that some of
 * that telemetry reports. A manager hands out numbered generations, each with a cancellation
 * token, and puts their start and stop events on a channel; outcome sinks offer turn outcomes to
 * the sender they were given. For the process-wide managers, a forwarder coroutine drains the
 * channel, turns each event into a row and sends it to the writer bound in the shared sink, or
 * logs it when none is bound. The writer is looked up again for each event, so binding or
 * replacing it takes effect from the next one.
 */
#include "taluvo/silo_lifecycle/channels/workspace_events_toggle.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "taluvo/base/crypto.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/text.hpp"

namespace taluvo::silo_lifecycle::channels {

namespace log = base::log;
namespace t = telemetry;

namespace {

constexpr std::string_view kEventsSilo = "workspace-events";
constexpr std::string_view kEventsEngine = "workspace_events";

// The doubled braces print as single ones: generation 3 gives "GenerationStarted { generation: 3
// }". std::visit needs a match for each alternative of the event variant, so a new event type must
// be handled both here and in ToRow before this compiles.
struct DebugForm {
  std::string operator()(const t::SubscriptionStatusChanged& e) const {
    return fmt::format("SubscriptionStatusChanged {{ account: {}, status: {} }}",
                       base::text::debug_quote(e.account), base::text::debug_quote(e.status));
  }
  std::string operator()(const t::GenerationStarted& e) const {
    return fmt::format("GenerationStarted {{ generation: {} }}", e.generation);
  }
  std::string operator()(const t::GenerationStopped& e) const {
    return fmt::format("GenerationStopped {{ generation: {} }}", e.generation);
  }
  std::string operator()(const t::MessageIngested& e) const {
    return fmt::format("MessageIngested {{ resource_name: {} }}",
                       base::text::debug_quote(e.resource_name));
  }
  std::string operator()(const t::MessageDropped& e) const {
    return fmt::format("MessageDropped {{ resource_name: {}, reason: {} }}",
                       base::text::debug_quote(e.resource_name), base::text::debug_quote(e.reason));
  }
  std::string operator()(const t::TurnPrompted& e) const {
    return fmt::format("TurnPrompted {{ resource_name: {}, generation: {} }}",
                       base::text::debug_quote(e.resource_name), e.generation);
  }
  std::string operator()(const t::ReplyPosted& e) const {
    return fmt::format("ReplyPosted {{ resource_name: {}, generation: {} }}",
                       base::text::debug_quote(e.resource_name), e.generation);
  }
  std::string operator()(const t::RetentionApplied& e) const {
    return fmt::format("RetentionApplied {{ rows_pruned: {}, rows_redacted: {} }}", e.rows_pruned,
                       e.rows_redacted);
  }
  std::string operator()(const t::TurnOutcome& e) const {
    return fmt::format(
        "TurnOutcome {{ silo_name: {}, channel: {}, conversation: {}, outcome: {}, attempt: {} }}",
        base::text::debug_quote(e.silo_name), base::text::debug_quote(e.channel),
        e.conversation ? base::text::debug_quote(*e.conversation) : std::string("none"),
        base::text::debug_quote(e.outcome), e.attempt);
  }
};

std::string compact(const nlohmann::ordered_json& j) {
  // Texts from outside (resource names, drop reasons) may not be valid UTF-8: replace, never
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ordered_json keeps keys in insertion order, so the order of the assignments in each ToRow
// overload is the key order of the row's text.
core::LifecycleEvent channel_row(std::string_view event_type, nlohmann::ordered_json detail) {
  return core::LifecycleEvent{std::string(kEventsSilo), std::string(kEventsEngine),
                              std::string(event_type), compact(detail)};
}

struct ToRow {
  core::LifecycleEvent operator()(const t::SubscriptionStatusChanged& e) const {
    nlohmann::ordered_json d;
    d["account"] = e.account;
    d["status"] = e.status;
    return channel_row("subscription_status_changed", std::move(d));
  }
  core::LifecycleEvent operator()(const t::GenerationStarted& e) const {
    nlohmann::ordered_json d;
    d["generation"] = e.generation;
    return channel_row("generation_started", std::move(d));
  }
  core::LifecycleEvent operator()(const t::GenerationStopped& e) const {
    nlohmann::ordered_json d;
    d["generation"] = e.generation;
    return channel_row("generation_stopped", std::move(d));
  }
  core::LifecycleEvent operator()(const t::MessageIngested& e) const {
    nlohmann::ordered_json d;
    d["resource_name"] = e.resource_name;
    return channel_row("message_ingested", std::move(d));
  }
  core::LifecycleEvent operator()(const t::MessageDropped& e) const {
    nlohmann::ordered_json d;
    d["resource_name"] = e.resource_name;
    d["reason"] = e.reason;
    return channel_row("message_dropped", std::move(d));
  }
  core::LifecycleEvent operator()(const t::TurnPrompted& e) const {
    nlohmann::ordered_json d;
    d["resource_name"] = e.resource_name;
    d["generation"] = e.generation;
    return channel_row("turn_prompted", std::move(d));
  }
  core::LifecycleEvent operator()(const t::ReplyPosted& e) const {
    nlohmann::ordered_json d;
    d["resource_name"] = e.resource_name;
    d["generation"] = e.generation;
    return channel_row("reply_posted", std::move(d));
  }
  core::LifecycleEvent operator()(const t::RetentionApplied& e) const {
    nlohmann::ordered_json d;
    d["rows_pruned"] = e.rows_pruned;
    d["rows_redacted"] = e.rows_redacted;
    return channel_row("retention_applied", std::move(d));
  }
  // Unlike the other overloads, this one puts the turn's own silo and channel in the row instead
  // of the fixed names. A dropped outcome is split in two: "dropped:stale" gives outcome "dropped"
  // and drop_reason "stale". Other labels, including a bare "dropped" without the colon, pass
  // unchanged and get no drop_reason key.
  core::LifecycleEvent operator()(const t::TurnOutcome& e) const {
    constexpr std::string_view kDropped = "dropped:";
    nlohmann::ordered_json d;
    d["channel"] = e.channel;
    d["conversation_hash"] =
        e.conversation ? nlohmann::ordered_json(*e.conversation) : nlohmann::ordered_json(nullptr);
    const bool dropped = std::string_view(e.outcome).starts_with(kDropped);
    d["outcome"] = dropped ? std::string("dropped") : e.outcome;
    d["attempts"] = e.attempt;
    if (dropped) d["drop_reason"] = e.outcome.substr(kDropped.size());
    return core::LifecycleEvent{e.silo_name, e.channel, "channel.turn_outcome", compact(d)};
  }
};

// The forwarders of the process-wide managers run on a thread of their own, so telemetry keeps
// flowing whichever runtime the channels happen to use; it lives as long as the process.
base::Runtime& forwarding_runtime() {
  // Allocated once and never deleted, so no static destructor tears the runtime down at exit while
  // detached forwarders still use it.
  static base::Runtime* runtime = [] {
    auto* r = new base::Runtime(1);
    r->start();
    return r;
  }();
  return *runtime;
}

// The hook is registered before the manager is handed out, so a caller cannot begin a generation
// that a toggle-off would miss. Each instantiation gets its own manager and forwarder; the runtime
// and the sink are shared.
template <class Hook>
std::shared_ptr<WorkspaceEventsToggleManager> process_manager() {
  auto manager = WorkspaceEventsToggleManager::create_forwarding(forwarding_runtime().executor(),
                                                                 runtime_telemetry_sink());
  register_toggle_off_hook(std::make_shared<Hook>(manager));
  return manager;
}

}  // namespace

std::string debug_string(const WorkspaceEventsTelemetryEvent& event) {
  return std::visit(DebugForm{}, event);
}

core::LifecycleEvent to_runtime_telemetry(const WorkspaceEventsTelemetryEvent& event) {
  return std::visit(ToRow{}, event);
}

// ----- runtime telemetry sink --------------------------------------------------------------------

void RuntimeTelemetrySink::set(std::optional<core::TelemetryWriter> sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

// Returns a copy, so the caller can await a send without holding the mutex.
std::optional<core::TelemetryWriter> RuntimeTelemetrySink::get() const {
  std::lock_guard lock(mutex_);
  return sender_;
}

std::shared_ptr<RuntimeTelemetrySink> runtime_telemetry_sink() {
  static auto* sink =
      new std::shared_ptr<RuntimeTelemetrySink>(std::make_shared<RuntimeTelemetrySink>());
  return *sink;
}

void set_workspace_events_telemetry_sink(std::optional<core::TelemetryWriter> sender) {
  runtime_telemetry_sink()->set(std::move(sender));
}

// One event is fully handled before the next is received, so rows reach the writer in channel
// order. A null sink is treated like a sink with no writer bound.
base::Awaitable<void> forward_toggle_telemetry(WorkspaceEventsTelemetryReceiver events,
                                               std::shared_ptr<RuntimeTelemetrySink> sink) {
  for (;;) {
    auto next = co_await events.receive();
    if (!next) co_return;  // every sender is gone
    auto sender = sink ? sink->get() : std::nullopt;
    if (sender) {
      // A busy writer slows the forwarder rather than losing the row; a gone one loses it.
      auto sending = sender->send(core::TelemetryEvent(to_runtime_telemetry(*next)));
      (void)co_await std::move(sending);
    } else {
      log::info(kWorkspaceEventsToggleTarget,
                "workspace events telemetry (no runtime sink bound): {}", debug_string(*next));
    }
  }
}

// ----- manager -----------------------------------------------------------------------------------

std::pair<std::shared_ptr<WorkspaceEventsToggleManager>, WorkspaceEventsTelemetryReceiver>
WorkspaceEventsToggleManager::create(std::size_t capacity) {
  auto [tx, rx] = base::channel<WorkspaceEventsTelemetryEvent>(capacity);
  return {std::make_shared<WorkspaceEventsToggleManager>(std::move(tx)), std::move(rx)};
}

std::shared_ptr<WorkspaceEventsToggleManager> WorkspaceEventsToggleManager::create_forwarding(
    boost::asio::any_io_executor executor, std::shared_ptr<RuntimeTelemetrySink> sink) {
  // The forwarder owns the receiver but not the manager, so it does not keep the manager alive.
  // Once the manager and any copied senders are gone, receive comes back empty and the detached
  // coroutine ends.
  auto [manager, events] = create();
  auto forwarding = forward_toggle_telemetry(std::move(events), std::move(sink));
  boost::asio::co_spawn(executor, std::move(forwarding), boost::asio::detached);
  return manager;
}

// Decides under the mutex whether a generation is running. A live token comes back as Reused with
// its number. A token that was cancelled but is still stored counts as ended: if that was
// generation 4, the result is generation 5 with replaced set and old_generation 4, so that the
// caller can report the stop. After end_generation token_ is empty, so there is nothing to
// replace.
WorkspaceEventsToggleManager::BeginResult WorkspaceEventsToggleManager::begin() {
  std::lock_guard lock(mutex_);
  if (token_ && !token_->is_cancelled()) return Reused{*token_, generation_};
  Started started;
  if (token_) {
    started.replaced = true;
    started.old_generation = generation_;
  }
  ++counter_;
  token_ = started.token;
  generation_ = counter_;
  started.generation = counter_;
  return started;
}

// A cancelled token counts as inactive although it stays stored until begin replaces it or an end
// method takes it out.
std::optional<std::uint64_t> WorkspaceEventsToggleManager::active_generation() const {
  std::lock_guard lock(mutex_);
  if (token_ && !token_->is_cancelled()) return generation_;
  return std::nullopt;
}

// Only the caller that started a generation receives it; an empty result means one is already
// running, and no event is sent. For a replaced generation the stop goes out before the new start.
// begin has already changed the state by then, so active_generation can report the new number
// before its start event is delivered.
base::Awaitable<std::optional<WorkspaceEventsToggleManager::Generation>>
WorkspaceEventsToggleManager::begin_generation() {
  auto begun = begin();
  auto* started = std::get_if<Started>(&begun);
  if (!started) co_return std::nullopt;
  if (started->replaced) {
    auto stop = emit(t::GenerationStopped{started->old_generation});
    co_await std::move(stop);
  }
  auto start = emit(t::GenerationStarted{started->generation});
  co_await std::move(start);
  co_return Generation{started->token, started->generation};
}

// Cancels before reporting, because emit may wait on the channel and the work should not run on
// meanwhile. Callers take the token out of token_ first, which keeps a second call from reporting
// the same generation.
base::Awaitable<void> WorkspaceEventsToggleManager::stopped(Generation ended) {
  ended.token.cancel();
  auto report = emit(t::GenerationStopped{ended.number});
  co_await std::move(report);
}

base::Awaitable<void> WorkspaceEventsToggleManager::end_generation() {
  std::optional<Generation> ended;
  {
    // Emptying token_ under the lock means that only one of several concurrent callers gets the
    // token and reports the stop. The block ends before co_await because a std::mutex must be
    // unlocked by the thread that locked it, and a coroutine may resume on another.
    std::lock_guard lock(mutex_);
    if (token_) ended = Generation{*std::exchange(token_, std::nullopt), generation_};
  }
  if (!ended) co_return;
  auto report = stopped(std::move(*ended));
  co_await std::move(report);
}

// Lets a caller end its own generation without touching a newer one: if the holder of 4 calls this
// after 5 began, the numbers differ, nothing is cancelled and the result is false. It is also
// false when no token is stored.
base::Awaitable<bool> WorkspaceEventsToggleManager::end_generation_if(std::uint64_t number) {
  std::optional<Generation> ended;
  {
    std::lock_guard lock(mutex_);
    if (token_ && generation_ == number)
      ended = Generation{*std::exchange(token_, std::nullopt), generation_};
  }
  if (!ended) co_return false;
  auto report = stopped(std::move(*ended));
  co_await std::move(report);
  co_return true;
}

// A failed send is only logged, so beginning and ending generations still work once the receiver
// is gone.
base::Awaitable<void> WorkspaceEventsToggleManager::emit(WorkspaceEventsTelemetryEvent event) {
  auto sender = sender_;
  const bool sent = co_await sender.send(std::move(event));
  if (!sent)
    log::debug(kWorkspaceEventsToggleTarget,
               "workspace events telemetry receiver dropped; event discarded");
}

// Has its own token and counter, apart from those of whatsapp_toggle_manager, so ending a
// generation in one leaves the other running.
std::shared_ptr<WorkspaceEventsToggleManager> shared_toggle_manager() {
  static auto* manager =
      new std::shared_ptr<WorkspaceEventsToggleManager>(process_manager<SharedManagerToggleHook>());
  return *manager;
}

std::shared_ptr<WorkspaceEventsToggleManager> whatsapp_toggle_manager() {
  static auto* manager =
      new std::shared_ptr<WorkspaceEventsToggleManager>(process_manager<WhatsAppToggleHook>());
  return *manager;
}

base::Awaitable<void> SharedManagerToggleHook::on_toggle_off() {
  auto ending = manager_->end_generation();
  co_await std::move(ending);
}

base::Awaitable<void> WhatsAppToggleHook::on_toggle_off() {
  auto ending = manager_->end_generation();
  co_await std::move(ending);
}

// ----- outcome sink ------------------------------------------------------------------------------

std::string conversation_hash(std::string_view conversation_key) {
  // Sixteen hex digits are the first 8 bytes of the BLAKE3 digest. Equal keys give equal hashes,
  // so rows of one conversation can be matched without carrying the key.
  return base::crypto::to_hex(base::crypto::blake3(conversation_key)).substr(0, 16);
}

void WorkspaceEventsOutcomeSink::record(const channel_core::OutcomeEvent& event) {
  offer(event, silo_name_);
}

void WorkspaceEventsOutcomeSink::record_for_silo(const channel_core::OutcomeEvent& event,
                                                 const std::string& silo) {
  offer(event, silo);
}

// Being a plain function it cannot await, so it uses try_send and discards the event on failure,
// where emit would wait. The conversation key is hashed before it enters the event.
void WorkspaceEventsOutcomeSink::offer(const channel_core::OutcomeEvent& event,
                                       const std::string& silo) {
  std::optional<std::string> hash;
  if (event.conversation) hash = conversation_hash(*event.conversation);
  WorkspaceEventsTelemetryEvent outcome =
      t::TurnOutcome{silo, channel_, std::move(hash), event.kind.label(), event.attempt};
  if (!sender_.try_send(std::move(outcome)))
    log::debug("silo_lifecycle::runtime_services::workspace_events_retention",
               "workspace events outcome telemetry unavailable; event discarded");
}

}  // namespace taluvo::silo_lifecycle::channels
