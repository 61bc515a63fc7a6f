// Channel generations (numbering, reuse, the stop of a generation cancelled by its holder), the
// telemetry rows and debug forms of every event, the outcome sink and the forwarder into the
// runtime telemetry sink.

#include "taluvo/silo_lifecycle/channels/workspace_events_toggle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "taluvo/app_shell/app_writers.hpp"
#include "taluvo/app_shell/toggle.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/base/thread_channel.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::silo_lifecycle::channels {

using app_shell::AppWriters;
namespace toggle = app_shell::toggle;
namespace {

namespace t = telemetry;
using Manager = WorkspaceEventsToggleManager;
using taluvo::testing::run;

// Takes what is queued at this moment, oldest first, and does not wait. Call it after the emitting
// calls have finished, or late events will be missed.
std::vector<std::string> drain(WorkspaceEventsTelemetryReceiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_receive()) out.push_back(debug_string(*e));
  return out;
}

// ----- generations -------------------------------------------------------------------------------

enum class Op { Begin, End, CancelLive, EndIfFirst };

// One operation and what must hold right after it. The default for active means no generation is
// live, so a step that leaves one live has to name its number.
struct Step {
  Op op;
  std::optional<std::uint64_t> begun = std::nullopt;   // Begin: the generation it must return
  std::optional<std::uint64_t> active = std::nullopt;  // active_generation() after the step
};

// The events are compared as a whole list once the last step is done, so both a missing and an
// extra report fail the case.
struct GenerationCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> events;
};

// Each case runs against a new manager, so numbering restarts at 1. The case with a cancelled
// token shows the order to keep: the holder's cancel emits nothing by itself, and the next begin
// emits GenerationStopped 1 before GenerationStarted 2.
TEST(ChannelGenerations, SequencesNumberAndReportAsDocumented) {
  const std::string s1 = "GenerationStarted { generation: 1 }";
  const std::string s2 = "GenerationStarted { generation: 2 }";
  const std::string e1 = "GenerationStopped { generation: 1 }";
  const std::string e2 = "GenerationStopped { generation: 2 }";
  const std::vector<GenerationCase> cases = {
      {"first begin is generation 1", {{Op::Begin, 1, 1}}, {s1}},
      {"begin while live gives none and reports nothing",
       {{Op::Begin, 1, 1}, {Op::Begin, std::nullopt, 1}},
       {s1}},
      {"end twice: the second does nothing",
       {{Op::Begin, 1, 1}, {Op::End, {}, std::nullopt}, {Op::End, {}, std::nullopt}},
       {s1, e1}},
      {"end without any generation reports nothing", {{Op::End, {}, std::nullopt}}, {}},
      {"token cancelled by its holder: inactive at once, next begin reports the stop first",
       {{Op::Begin, 1, 1}, {Op::CancelLive, {}, std::nullopt}, {Op::Begin, 2, 2}},
       {s1, e1, s2}},
      {"ended generation leaves no token: next begin reports only its start",
       {{Op::Begin, 1, 1}, {Op::End, {}, std::nullopt}, {Op::Begin, 2, 2}},
       {s1, e1, s2}},
      {"a failed start of generation 1 leaves the newer generation alone",
       {{Op::Begin, 1, 1},
        {Op::CancelLive, {}, std::nullopt},
        {Op::Begin, 2, 2},
        {Op::EndIfFirst, {}, 2},
        {Op::End, {}, std::nullopt}},
       {s1, e1, s2, e2}},
      {"a failed start still current ends its generation",
       {{Op::Begin, 1, 1}, {Op::EndIfFirst, {}, std::nullopt}, {Op::Begin, 2, 2}},
       {s1, e1, s2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [manager, rx] = Manager::create();
    // Holds a copy of the latest token, so CancelLive can act as the holder without going through
    // the manager.
    std::optional<base::CancellationToken> live;
    for (const auto& step : c.steps) {
      switch (step.op) {
        case Op::Begin: {
          auto g = run(manager->begin_generation());
          // An empty result means a generation was already live; it is compared as none against
          // the expected number.
          EXPECT_EQ(g ? std::optional(g->number) : std::nullopt, step.begun);
          // A refused begin leaves the earlier token in place, since that generation is still the
          // live one.
          if (g) live = g->token;
          break;
        }
        case Op::End:
          run(manager->end_generation());
          break;
        case Op::CancelLive:
          ASSERT_TRUE(live);
          live->cancel();
          break;
        case Op::EndIfFirst:
          // The number is fixed at 1 to play a failed start that reports late. When generation 2
          // is already current the call must leave it running, and when 1 is still current it must
          // end it.
          run(manager->end_generation_if(1));
          break;
      }
      // Checked after every step, because a cancelled token has to make the generation inactive
      // before anyone calls the manager again.
      EXPECT_EQ(manager->active_generation(), step.active);
    }
    EXPECT_EQ(drain(rx), c.events);
  }
}

// Uses begin() directly, which returns Started or Reused and leaves the reporting to its caller.
// That is why the final drain holds only the stop sent through the hook and no start or stop for
// generation 1.
TEST(ChannelGenerations, EndingCancelsTheTokenAndBeginHandsOutTheLiveOne) {
  auto [manager, rx] = Manager::create();
  auto first = manager->begin();
  ASSERT_TRUE(std::holds_alternative<Manager::Started>(first));
  auto started = std::get<Manager::Started>(first);
  EXPECT_FALSE(started.replaced);
  EXPECT_EQ(started.generation, 1u);

  // The reused token is the live one: cancelling the copy ends the generation.
  auto again = manager->begin();
  ASSERT_TRUE(std::holds_alternative<Manager::Reused>(again));
  EXPECT_EQ(std::get<Manager::Reused>(again).generation, 1u);
  std::get<Manager::Reused>(again).token.cancel();
  // Both copies share one cancellation state, so cancelling the reused copy is visible through the
  // token handed out first.
  EXPECT_TRUE(started.token.is_cancelled());

  auto next = manager->begin();
  ASSERT_TRUE(std::holds_alternative<Manager::Started>(next));
  // The cancelled generation 1 was not ended through the manager, so begin() names it in
  // old_generation, which gives the caller what it needs to report that stop.
  EXPECT_TRUE(std::get<Manager::Started>(next).replaced);
  EXPECT_EQ(std::get<Manager::Started>(next).old_generation, 1u);
  EXPECT_EQ(std::get<Manager::Started>(next).generation, 2u);

  // Copied before the toggle goes off, so the cancellation can still be observed once the manager
  // has no active generation.
  auto token = std::get<Manager::Started>(next).token;
  SharedManagerToggleHook hook(manager);
  run(hook.on_toggle_off());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(manager->active_generation(), std::nullopt);
  EXPECT_EQ(drain(rx), std::vector<std::string>{"GenerationStopped { generation: 2 }"});
}

TEST(ChannelGenerations, ConcurrentStartsObtainOneGeneration) {
  constexpr int kThreads = 8;
  auto [manager, rx] = Manager::create();
  std::atomic<int> started{0};
  // Releases the threads together, so the begin() calls overlap as far as possible instead of
  // running one after another as threads are created.
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, m = manager] {
      sync.arrive_and_wait();
      // Only the thread that created the generation counts. The other seven must get Reused, so
      // the total is 1 and the active number stays 1.
      if (std::holds_alternative<Manager::Started>(m->begin())) ++started;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(manager->active_generation(), 1u);
}

// These managers live as long as the process and are shared by the tests in this binary. The test
// therefore compares pointers and activity, not generation numbers, and ends the generation it
// began so that nothing stays live for a later test.
TEST(ChannelGenerations, ProcessManagersAreSeparateAndStable) {
  auto shared = shared_toggle_manager();
  auto whatsapp = whatsapp_toggle_manager();
  EXPECT_EQ(shared, shared_toggle_manager());
  EXPECT_EQ(whatsapp, whatsapp_toggle_manager());
  EXPECT_NE(shared, whatsapp);
  auto g = run(whatsapp->begin_generation());
  ASSERT_TRUE(g);
  EXPECT_EQ(shared->active_generation(), std::nullopt);
  run(whatsapp->end_generation());
  EXPECT_TRUE(g->token.is_cancelled());
}

TEST(ChannelGenerations, EmitWithoutReceiverIsDroppedWithADebugLine) {
  auto [manager, rx] = Manager::create();
  rx.close();
  // Capture starts before the begin call, because the discard line is logged while the start is
  // being reported.
  base::log::testing::Capture logs;
  auto g = run(manager->begin_generation());
  EXPECT_TRUE(g);  // losing the report does not lose the generation
  // (The process's managers may still be logging what an earlier test did: count only ours.)
  auto lines = logs.messages(kWorkspaceEventsToggleTarget);
  // Exactly one line is expected, for the single GenerationStarted that had nowhere to go.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "workspace events telemetry receiver dropped; event discarded"),
            1);
}

TEST(ChannelGenerations, EmitWaitsForRoomInsteadOfLosingTheStop) {
  // With room for one event, the unread GenerationStarted fills the channel and the following stop
  // has to wait.
  auto [manager, rx] = Manager::create(1);
  base::Runtime rt(2);
  rt.start();
  auto g = run(rt, [m = manager] { return m->begin_generation(); });
  ASSERT_TRUE(g);
  // The channel is full: the stop waits until the receiver makes room.
  std::atomic<bool> ended{false};
  // The coroutine lambda takes the manager and the flag as parameters instead of captures.
  // Parameters are kept in the coroutine frame, while captures would die with the temporary lambda
  // at the first suspension. The shared pointer also keeps the manager alive until the end has
  // completed.
  boost::asio::co_spawn(
      rt.context(),
      [](std::shared_ptr<Manager> m, std::atomic<bool>& done) -> base::Awaitable<void> {
        auto ending = m->end_generation();
        co_await std::move(ending);
        done = true;
      }(manager, ended),
      boost::asio::detached);
  // The token is cancelled before the report gets through, so work bound to the generation stops
  // even while the telemetry reader is slow.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return g->token.is_cancelled(); }));
  // Nothing has been received yet, so the channel is still full and end_generation cannot have
  // returned.
  EXPECT_FALSE(ended.load());
  // Receiving the start frees the only slot, which lets the waiting stop go in. The second receive
  // then proves the stop was delayed and not lost.
  auto first = run(rt, [&rx] { return rx.receive(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(debug_string(*first), "GenerationStarted { generation: 1 }");
  auto second = run(rt, [&rx] { return rx.receive(); });
  ASSERT_TRUE(second);
  EXPECT_EQ(debug_string(*second), "GenerationStopped { generation: 1 }");
  // The flag is set on a runtime thread after the send completes, so it may lag behind the second
  // receive and has to be polled.
  EXPECT_TRUE(taluvo::testing::eventually([&] { return ended.load(); }));
}

// ----- rows and debug forms ----------------------------------------------------------------------

struct RowCase {
  // One event with both of its renderings: the row that gets stored and the text that appears in
  // logs.
  WorkspaceEventsTelemetryEvent event;
  core::LifecycleEvent row;
  std::string debug;
};

TEST(ChannelTelemetry, EveryEventBecomesItsLifecycleRowAndDebugForm) {
  // The channel-wide events use this fixed pair, a hyphen in the silo name and an underscore in
  // the engine type. TurnOutcome differs: it puts its own silo and channel in those two columns.
  const std::string we = "workspace-events";
  const std::string engine = "workspace_events";
  // For TurnOutcome the JSON splits the outcome at the colon: "dropped:sender_is_bot" becomes
  // outcome "dropped" plus drop_reason "sender_is_bot", while the debug form keeps it whole.
  // "dropped:" still writes an empty drop_reason, and "replied" writes none. A missing
  // conversation is null in JSON and none in the debug form. The largest 64-bit generation must be
  // printed in full, without rounding through a floating-point number.
  const std::vector<RowCase> cases = {
      {t::SubscriptionStatusChanged{"bot@example.com", "active"},
       {we, engine, "subscription_status_changed",
        R"({"account":"bot@example.com","status":"active"})"},
       R"(SubscriptionStatusChanged { account: "bot@example.com", status: "active" })"},
      {t::GenerationStarted{3},
       {we, engine, "generation_started", R"({"generation":3})"},
       "GenerationStarted { generation: 3 }"},
      {t::GenerationStopped{18446744073709551615u},
       {we, engine, "generation_stopped", R"({"generation":18446744073709551615})"},
       "GenerationStopped { generation: 18446744073709551615 }"},
      {t::MessageIngested{"spaces/A/messages/1"},
       {we, engine, "message_ingested", R"({"resource_name":"spaces/A/messages/1"})"},
       R"(MessageIngested { resource_name: "spaces/A/messages/1" })"},
      {t::MessageDropped{"spaces/A/messages/2", "sender_is_bot"},
       {we, engine, "message_dropped",
        R"({"resource_name":"spaces/A/messages/2","reason":"sender_is_bot"})"},
       R"(MessageDropped { resource_name: "spaces/A/messages/2", reason: "sender_is_bot" })"},
      {t::TurnPrompted{"m/3", 2},
       {we, engine, "turn_prompted", R"({"resource_name":"m/3","generation":2})"},
       R"(TurnPrompted { resource_name: "m/3", generation: 2 })"},
      {t::ReplyPosted{"m/4", 5},
       {we, engine, "reply_posted", R"({"resource_name":"m/4","generation":5})"},
       R"(ReplyPosted { resource_name: "m/4", generation: 5 })"},
      {t::RetentionApplied{7, 0},
       {we, engine, "retention_applied", R"({"rows_pruned":7,"rows_redacted":0})"},
       "RetentionApplied { rows_pruned: 7, rows_redacted: 0 }"},
      {t::TurnOutcome{"a", "whatsapp", "0123456789abcdef", "dropped:sender_is_bot", 2},
       {"a", "whatsapp", "channel.turn_outcome",
        R"({"channel":"whatsapp","conversation_hash":"0123456789abcdef","outcome":"dropped","attempts":2,"drop_reason":"sender_is_bot"})"},
       R"(TurnOutcome { silo_name: "a", channel: "whatsapp", conversation: "0123456789abcdef", outcome: "dropped:sender_is_bot", attempt: 2 })"},
      {t::TurnOutcome{"b", "google_chat", std::nullopt, "replied", 1},
       {"b", "google_chat", "channel.turn_outcome",
        R"({"channel":"google_chat","conversation_hash":null,"outcome":"replied","attempts":1})"},
       R"(TurnOutcome { silo_name: "b", channel: "google_chat", conversation: none, outcome: "replied", attempt: 1 })"},
      {t::TurnOutcome{"b", "google_chat", std::nullopt, "dropped:", 0},
       {"b", "google_chat", "channel.turn_outcome",
        R"({"channel":"google_chat","conversation_hash":null,"outcome":"dropped","attempts":0,"drop_reason":""})"},
       R"(TurnOutcome { silo_name: "b", channel: "google_chat", conversation: none, outcome: "dropped:", attempt: 0 })"},
      // Outside texts cannot break the row's JSON or forge a log line.
      {t::MessageDropped{"m\"5\n", std::string("bad\xff")},
       {we, engine, "message_dropped",
        "{\"resource_name\":\"m\\\"5\\n\",\"reason\":\"bad\xEF\xBF\xBD\"}"},
       R"(MessageDropped { resource_name: "m\"5\n", reason: )" + std::string("\"bad\xff\" }")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    auto row = to_runtime_telemetry(c.event);
    EXPECT_EQ(row.silo_name, c.row.silo_name);
    EXPECT_EQ(row.engine_type, c.row.engine_type);
    EXPECT_EQ(row.event_type, c.row.event_type);
    // Compared as text, so key order and spacing are part of the expected result. In the last case
    // the invalid byte 0xFF becomes U+FFFD here, since JSON must be valid UTF-8, while the debug
    // form below keeps the raw byte.
    EXPECT_EQ(row.detail_json, c.row.detail_json);
    EXPECT_EQ(debug_string(c.event), c.debug);
  }
}

// ----- outcome sink ------------------------------------------------------------------------------

channel_core::OutcomeEvent outcome(std::optional<std::string> conversation,
                                   channel_core::OutcomeKind kind, std::uint32_t attempt) {
  // The first argument is a marker: the expected rows carry the channel given to the sink, so
  // "ignored" must not turn up in any of them.
  return channel_core::OutcomeEvent{"ignored", std::move(conversation), std::move(kind), attempt};
}

TEST(ChannelOutcomeSink, RecordsTheTurnUnderTheSinksOrTheGivenSilo) {
  using K = channel_core::OutcomeKind::Kind;
  auto [tx, rx] = base::channel<WorkspaceEventsTelemetryEvent>(8);
  WorkspaceEventsOutcomeSink sink("a", "whatsapp", tx);
  // record uses the silo the sink was built with, "a". record_for_silo on the next line replaces
  // only the silo, so the channel stays "whatsapp".
  sink.record(outcome("abc", {K::Replied, {}}, 1));
  sink.record_for_silo(outcome(std::nullopt, {K::Cancelled, {}}, 3), "b");

  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  // BLAKE3("abc") starts 6437b3ac38465133.
  EXPECT_EQ(std::get<t::TurnOutcome>(*first),
            (t::TurnOutcome{"a", "whatsapp", "6437b3ac38465133", "replied", 1}));
  auto second = rx.try_receive();
  ASSERT_TRUE(second);
  // Without a conversation there is nothing to hash, and the field stays empty instead of holding
  // the hash of an empty string.
  EXPECT_EQ(std::get<t::TurnOutcome>(*second),
            (t::TurnOutcome{"b", "whatsapp", std::nullopt, "cancelled", 3}));
  EXPECT_EQ(to_runtime_telemetry(*second).engine_type, "whatsapp");
  EXPECT_EQ(conversation_hash("abc"), conversation_hash(std::string("abc")));
}

// record is a plain call that cannot suspend, unlike the manager's reports, which wait for room.
// Losing an outcome is accepted here so that a turn is not held up by telemetry.
TEST(ChannelOutcomeSink, FullOrClosedChannelDropsWithoutWaiting) {
  using K = channel_core::OutcomeKind::Kind;
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "full");
    // One slot is enough to cover both causes: the first pass fills it with an unrelated event,
    // the second closes the receiver.
    auto [tx, rx] = base::channel<WorkspaceEventsTelemetryEvent>(1);
    WorkspaceEventsOutcomeSink sink("a", "google_chat", tx);
    if (closed)
      rx.close();
    else
      ASSERT_TRUE(tx.try_send(WorkspaceEventsTelemetryEvent(t::GenerationStarted{1})));
    base::log::testing::Capture logs;
    sink.record(outcome("k", {K::Replied, {}}, 1));
    // Both causes give the same single line. The whole list is compared, so a second line for one
    // event would fail too.
    EXPECT_EQ(logs.messages("silo_lifecycle::runtime_services::workspace_events_retention"),
              std::vector<std::string>{
                  "workspace events outcome telemetry unavailable; event discarded"});
  }
}

// ----- forwarding --------------------------------------------------------------------------------

TEST(ChannelTelemetryForwarder, LogsUntilASinkIsBoundThenWritesRows) {
  auto [tx, rx] = base::channel<WorkspaceEventsTelemetryEvent>(8);
  // Starts out empty. The forwarder holds the same object, so a writer set later reaches it while
  // it is already running.
  auto sink = std::make_shared<RuntimeTelemetrySink>();
  base::Runtime rt(2);
  rt.start();
  std::atomic<bool> ended{false};
  // The receiver moves into the coroutine as a parameter, so the forwarder owns it for its whole
  // run. The flag is passed by reference and must outlive the coroutine, which the wait at the end
  // of the test takes care of.
  boost::asio::co_spawn(
      rt.context(),
      [](WorkspaceEventsTelemetryReceiver events, std::shared_ptr<RuntimeTelemetrySink> s,
         std::atomic<bool>& done) -> base::Awaitable<void> {
        auto forwarding = forward_toggle_telemetry(std::move(events), std::move(s));
        co_await std::move(forwarding);
        done = true;
      }(std::move(rx), sink, ended),
      boost::asio::detached);

  base::log::testing::Capture logs;
  ASSERT_TRUE(tx.try_send(WorkspaceEventsTelemetryEvent(t::GenerationStarted{1})));
  // Wait for the log line before binding the writer. Otherwise the first event could still be
  // queued when the sink is set, and it would be written as a row instead of logged.
  ASSERT_TRUE(taluvo::testing::eventually(
      [&] { return !logs.messages(kWorkspaceEventsToggleTarget).empty(); }));
  EXPECT_EQ(logs.messages(kWorkspaceEventsToggleTarget),
            std::vector<std::string>{"workspace events telemetry (no runtime sink bound): "
                                     "GenerationStarted { generation: 1 }"});

  auto [writer_tx, writer_rx] = base::make_thread_channel<core::TelemetryEvent>(8);
  sink->set(core::TelemetryWriter(writer_tx));
  ASSERT_TRUE(tx.try_send(WorkspaceEventsTelemetryEvent(t::RetentionApplied{4, 0})));
  // Waits for the row, since the forwarder works on another thread and may not have written it
  // yet.
  auto row = writer_rx.recv();
  ASSERT_TRUE(row);
  // The writer's channel carries a variant of telemetry events, so the row's type is checked
  // before its fields are read.
  auto* lifecycle = std::get_if<core::LifecycleEvent>(&*row);
  ASSERT_NE(lifecycle, nullptr);
  EXPECT_EQ(lifecycle->event_type, "retention_applied");
  EXPECT_EQ(lifecycle->detail_json, R"({"rows_pruned":4,"rows_redacted":0})");
  EXPECT_FALSE(writer_rx.try_recv());  // the event logged before the binding is not written

  // The forwarder ends with its last sender.
  { auto gone = std::move(tx); }
  // Moving tx into a scope that ends at once destroys the last sender. The forwarder's receive
  // then finds the channel closed, and the coroutine returns.
  EXPECT_TRUE(taluvo::testing::eventually([&] { return ended.load(); }));
}

// A writer that is behind slows the forwarder; no row is lost while the writer is there.
TEST(ChannelTelemetryForwarder, AFullWriterIsWaitedFor) {
  auto [tx, rx] = base::channel<WorkspaceEventsTelemetryEvent>(8);
  auto sink = std::make_shared<RuntimeTelemetrySink>();
  // Room for one row against three events: the forwarder must hold the second and third until this
  // test reads.
  auto [writer_tx, writer_rx] = base::make_thread_channel<core::TelemetryEvent>(1);
  sink->set(core::TelemetryWriter(writer_tx));
  taluvo::testing::StartedRuntime rt;
  boost::asio::co_spawn(rt.context(), forward_toggle_telemetry(std::move(rx), sink),
                        boost::asio::detached);
  // All three fit the event channel of 8, so every send succeeds at once and the pressure comes
  // from the writer alone.
  for (std::uint64_t rows : {1, 2, 3})
    ASSERT_TRUE(tx.try_send(WorkspaceEventsTelemetryEvent(t::RetentionApplied{rows, 0})));
  // Rows must arrive in the order sent; a dropped or swapped one shows up as the wrong rows_pruned
  // count.
  for (std::string want :
       {R"({"rows_pruned":1,"rows_redacted":0})", R"({"rows_pruned":2,"rows_redacted":0})",
        R"({"rows_pruned":3,"rows_redacted":0})"}) {
    std::optional<core::TelemetryEvent> row;
    // Polls without blocking, so a lost row fails the test with the expected text instead of
    // hanging it.
    ASSERT_TRUE(taluvo::testing::eventually([&] {
      row = writer_rx.try_recv();
      return row.has_value();
    })) << want;
    EXPECT_EQ(std::get<core::LifecycleEvent>(*row).detail_json, want);
  }
  { auto gone = std::move(tx); }
}

// The application's traces writer bound as the sink: the process's Workspace Events manager
// reports a generation start as a lifecycle row of traces.db, and shutdown unbinds the writer.
TEST(ChannelTelemetryForwarder, GenerationStartLandsInTracesOnceTheWriterIsBound) {
  taluvo::testing::TempDir dir("traces");
  taluvo::testing::StartedRuntime rt;
  auto shell = platform::make_headless_shell();
  // Shared ownership lets the services and the test use the same writers, and the test still needs
  // them for the shutdown steps below.
  auto writers = std::make_shared<AppWriters>(std::make_shared<observability::ObservabilitySink>(),
                                              std::make_shared<std::atomic<bool>>(false));
  // The database must be open before the telemetry is bound, because binding takes its writer from
  // these services.
  writers->open(dir / "traces.db", dir.path());
  AppServices services;
  services.writers = writers;
  auto app = std::make_shared<App>(App{*shell, rt, services, "0.1.0"});
  toggle::bind_workspace_events_telemetry(app);

  // This is the process-wide manager that earlier tests may have used too, so the expected detail
  // is built from the returned number instead of a fixed 1.
  auto manager = shared_toggle_manager();
  auto g = run(manager->begin_generation());
  ASSERT_TRUE(g);
  const std::string detail = "{\"generation\":" + std::to_string(g->number) + "}";
  // Reads the oldest lifecycle row as one joined string. Any failure, such as a file or table that
  // is not there yet, gives an empty string, so the caller can simply poll until the row appears.
  auto row = [&]() -> std::string {
    // A new read-only connection for each attempt sees what the writer has committed by then and
    // cannot change the database under test.
    auto conn = base::sqlite::Connection::open_read_only(dir / "traces.db");
    if (!conn) return "";
    auto st = conn->prepare(
        "SELECT silo_name || '|' || engine_type || '|' || event_type || '|' || detail_json "
        "FROM lifecycle_events ORDER BY id");
    if (!st) return "";
    auto stepped = st->step();
    return stepped && *stepped ? st->column_text(0) : std::string();
  };
  EXPECT_TRUE(taluvo::testing::eventually([&] { return !row().empty(); }));
  EXPECT_EQ(row(), "workspace-events|workspace_events|generation_started|" + detail);
  // Ends the generation while the writer is still bound, and leaves the shared manager idle for
  // whatever runs next in this process.
  run(manager->end_generation());

  // Both senders are dropped before the join, since a writer thread that still has a live sender
  // would go on waiting for events. The 30 seconds bound the wait if the writer does not finish.
  writers->drop_telemetry_sender();
  // The process-wide sink must be empty again, or it would keep a sender to this test's writer
  // after the test has ended.
  EXPECT_FALSE(runtime_telemetry_sink()->get());
  writers->drop_observability_sender();
  EXPECT_TRUE(writers->join_observability_writer(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace taluvo::silo_lifecycle::channels
