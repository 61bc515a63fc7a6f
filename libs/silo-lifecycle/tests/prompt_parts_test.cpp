// The building blocks every prompt turn goes through: failure texts, the remembered sessions, the
// turn bus, the cancel registry and the browser stream's limits.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "taluvo/silo_lifecycle/prompt/browser.hpp"
#include "taluvo/silo_lifecycle/prompt/cancel_registry.hpp"
#include "taluvo/silo_lifecycle/prompt/errors.hpp"
#include "taluvo/silo_lifecycle/prompt/sessions.hpp"
#include "taluvo/silo_lifecycle/prompt/turn_bus.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace sp = taluvo::silo_lifecycle::silo_prompt;
namespace core = taluvo::core;
namespace fs = std::filesystem;
using taluvo::testing::TempDir;

namespace {

using taluvo::testing::write_file;

// Sets the process-wide override for the length of a scope. A null value means the variable is
// absent, which is a different case from an empty string. The destructor unsets the variable and
// does not bring back an earlier value, so with two guards alive the first one destroyed clears it
// for both.
class SettleEnv {
 public:
  explicit SettleEnv(const char* value) {
    if (value)
      ::setenv("TALUVO_CANCEL_SETTLE_OVERRIDE", value, 1);
    else
      ::unsetenv("TALUVO_CANCEL_SETTLE_OVERRIDE");
  }
  ~SettleEnv() { ::unsetenv("TALUVO_CANCEL_SETTLE_OVERRIDE"); }
};

}  // namespace

TEST(PromptFailures, SettleSecondsFollowTheOverride) {
  // Spaces around the number and a leading plus are accepted. Zero, a negative, a fraction, text,
  // an empty value and a number too large for 64 bits fall back to the same 30 seconds as an
  // absent variable.
  struct Case {
    const char* value;
    std::uint64_t seconds;
  } cases[] = {{nullptr, 30}, {" 45 ", 45}, {"+45", 45},
               {"0", 30},     {"-5", 30},   {"1.5", 30},
               {"abc", 30},   {"", 30},     {"99999999999999999999", 30}};
  for (const auto& c : cases) {
    // A fresh guard per case, so that no value leaks into the next one and the null case really
    // runs without the variable.
    SettleEnv env(c.value);
    EXPECT_EQ(sp::cancel_settle_seconds(), c.seconds) << (c.value ? c.value : "(absent)");
  }
}

TEST(PromptFailures, TimedOutNamesTheSecondsInForceWhenShown) {
  // The error is built while no override is set and holds no seconds of its own: the text reads
  // the setting when to_string runs. The same object therefore says 12s first and 40s later.
  auto error = sp::PromptError::inactive("alpha", 7, sp::CancelSettle::timed_out());
  SettleEnv first("12");
  auto before = error.to_string();
  // Overwrites the value of the first guard, which is still alive, so the text below must follow
  // the newest setting.
  SettleEnv second("40");
  EXPECT_NE(before.find("within 12s"), std::string::npos);
  EXPECT_EQ(error.to_string(),
            "the turn against silo 'alpha' sent no protocol activity for 7s and was abandoned as "
            "inactive: the agent did not confirm the cancellation within 40s and may still be "
            "running the turn");
}

TEST(PromptFailures, TextsNameTheirPartsInOrder) {
  // The arguments go silo, caller, thread, while the sentence names the thread before the caller.
  // Swapping two of them would still compile, as they are all strings, so the full text is
  // compared.
  EXPECT_EQ(sp::PromptError::already_running("alpha", "host", "main").to_string(),
            "silo 'alpha' is already running a turn on thread 'main' for 'host'");
  // The outran settlement carries the agent's stop reason, and the text quotes it as it came.
  EXPECT_EQ(sp::PromptError::inactive("a", 3, sp::CancelSettle::outran("end_turn")).to_string(),
            "the turn against silo 'a' sent no protocol activity for 3s and was abandoned as "
            "inactive: the turn was not cancelled: it finished normally as end_turn before the "
            "cancellation landed, so the agent is idle and its conversation is intact");
}

TEST(PromptFailures, BrowserSeesAgentSentencesButNotInternalDetail) {
  // The source and the wording both count. The first and last cases hold the same sentence, yet
  // only the agent's own report is passed on; process details, JSON or a panic location hide even
  // an agent report.
  struct Case {
    sp::FailureSource source;
    std::string message;
    bool shown;
  } cases[] = {
      {sp::FailureSource::AgentReport, "The model refused the request.", true},
      {sp::FailureSource::AgentReport, "failed at {\"pid\":1}", false},
      {sp::FailureSource::AgentReport, "process spawned_at 12", false},
      {sp::FailureSource::AgentReport, "panicked at src/agent.rs:12", false},
      {sp::FailureSource::TransportError, "The model refused the request.", false},
  };
  for (const auto& c : cases) {
    auto shown = sp::browser_terminal_message(c.source, c.message, "alpha");
    // What is not shown is replaced as a whole by the host's recovery text; no part of the message
    // is kept.
    EXPECT_EQ(shown, c.shown ? c.message : std::string(sp::HOST_RECOVERY_TEXT)) << c.message;
  }
}

// ----- remembered sessions -------------------------------------------------------------------

TEST(PromptSessions, ReadsTrimmedAndRefusesWhatIsNotAPlainFile) {
  TempDir data("prompt-sessions-");
  // A session lives in one file per silo, caller and thread, in that order of folders.
  auto entry = data / "acp_sessions/alpha/host/main";
  write_file(entry, "sess-1 \n");
  EXPECT_EQ(sp::remembered_session(data.path(), "alpha", "host", "main"), "sess-1");
  // A file with nothing but whitespace trims to an empty id, which counts as no session and not as
  // a session named "".
  write_file(entry, " \n\t");
  EXPECT_EQ(sp::remembered_session(data.path(), "alpha", "host", "main"), std::nullopt);

  write_file(data / "elsewhere", "sess-2");
  // The entry has to go first, as create_symlink fails on an existing path. The link's target
  // holds a usable id, so the refusal below comes from the link itself and not from its content.
  fs::remove(entry);
  fs::create_symlink(data / "elsewhere", entry);
  EXPECT_EQ(sp::remembered_session(data.path(), "alpha", "host", "main"), std::nullopt);
  // A silo name that would climb out of the sessions folder yields no session.
  EXPECT_EQ(sp::remembered_session(data.path(), "../x", "host", "main"), std::nullopt);
}

TEST(PromptSessions, WritingAThreadReplacesAnOldPerCallerFile) {
  TempDir data("prompt-sessions-");
  // Puts a plain file where the caller's folder belongs. Persisting a thread must remove it first,
  // or the folder could not be created and the write would fail.
  write_file(data / "acp_sessions/alpha/host", "old-session");
  ASSERT_TRUE(sp::persist_session(data.path(), "alpha", "host", "main", "new-session"));
  EXPECT_TRUE(fs::is_directory(data / "acp_sessions/alpha/host"));
  EXPECT_EQ(sp::remembered_session(data.path(), "alpha", "host", "main"), "new-session");
}

TEST(PromptSessions, GatewayRecordTravelsWithTheSession) {
  TempDir data("prompt-sessions-");
  ASSERT_TRUE(sp::persist_session(data.path(), "alpha", "host", "main", "s"));
  // The gateway mode is a file of its own next to the session, named after the thread with the
  // suffix .gateway.
  ASSERT_TRUE(sp::record_session_gateway(data.path(), "alpha", "host", "main", true));
  EXPECT_EQ(sp::remembered_session_gateway(data.path(), "alpha", "host", "main"), true);
  // Content that is not a known mode reads as unknown, not as false: a caller can tell "direct"
  // from "no usable record".
  write_file(data / "acp_sessions/alpha/host/main.gateway", "yes");
  EXPECT_EQ(sp::remembered_session_gateway(data.path(), "alpha", "host", "main"), std::nullopt);

  // The capital letter makes the thread name unusable. Writing reports this as an error, whereas
  // the readers above answer with an empty optional.
  auto refused = sp::record_session_gateway(data.path(), "alpha", "host", "Main", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unusable session gateway path");

  // Forgetting must take both files. A gateway record left behind would be applied to the next,
  // unrelated session on this thread.
  sp::forget_session(data.path(), "alpha", "host", "main");
  EXPECT_FALSE(fs::exists(data / "acp_sessions/alpha/host/main"));
  EXPECT_FALSE(fs::exists(data / "acp_sessions/alpha/host/main.gateway"));
}

TEST(PromptSessions, BrowserLookupTakesOnlyShortLowercaseChatIds) {
  TempDir data("prompt-sessions-");
  // Seventy characters are too long for the browser lookup, though persisting still accepts them.
  std::string long_id(70, 'a');
  ASSERT_TRUE(sp::persist_session(data.path(), "alpha", "browser-chat", "chat-1", "s1"));
  ASSERT_TRUE(sp::persist_session(data.path(), "alpha", "browser-chat", long_id, "s2"));
  // The id is trimmed before it is checked, so the spaces do no harm; capitals are refused and not
  // folded to lowercase.
  EXPECT_EQ(sp::browser_thread_session(data.path(), "alpha", " chat-1 "), "s1");
  EXPECT_EQ(sp::browser_thread_session(data.path(), "alpha", "CHAT-1"), std::nullopt);
  EXPECT_EQ(sp::browser_thread_session(data.path(), "alpha", long_id), std::nullopt);
  // The long id was stored and can be read by the general lookup, so the empty answer above comes
  // from the browser lookup's own check.
  EXPECT_EQ(sp::remembered_session(data.path(), "alpha", "browser-chat", long_id), "s2");
}

// ----- turn bus ------------------------------------------------------------------------------

namespace {

// Takes an event that must already be queued, as try_receive does not wait. The error text is
// evaluated only when the expectation fails, so a good result never has its error read. On failure
// the test goes on with a default event.
core::ChatEvent next(taluvo::base::BroadcastReceiver<core::ChatEvent>& rx) {
  auto got = rx.try_receive();
  EXPECT_TRUE(got) << got.error().to_string();
  return got ? *got : core::ChatEvent{};
}

// Tells whether the event holds the given kind, so that a test can check before std::get, which
// throws on another kind.
template <class K>
bool is(const core::ChatEvent& e) {
  return std::holds_alternative<K>(e.kind);
}

}  // namespace

TEST(PromptTurnBus, LateWatcherGetsTheCurrentTurnThenOnlyLaterEvents) {
  // The bus is declared before the publications in these tests so that it is destroyed after them:
  // a publication dropped without finishing still publishes its end to the bus.
  sp::TurnBusRegistry bus;
  auto pub = sp::TurnPublication::start(bus, "alpha", "t1", "operator", core::TurnOrigin::Operator);
  // Subscribing takes the list of running turns and the receiver in one call. The start of t1
  // comes in the list, so it must not come through the receiver as well.
  auto watch = bus.subscribe_with_current("alpha");
  ASSERT_EQ(watch.current.size(), 1u);
  EXPECT_EQ(watch.current[0].turn_id, "t1");
  bus.publish_with("alpha", "t1", taluvo::acp::LiveUpdate{taluvo::acp::LiveText{"hi"}});
  pub.finish(core::ChatTerminalEvent{core::ChatTerminal::Completed, true, std::nullopt});
  // The first received event is the text, which shows that the start already listed in current was
  // not delivered a second time.
  auto text = next(watch.events);
  ASSERT_TRUE(is<core::ChatText>(text));
  EXPECT_EQ(std::get<core::ChatText>(text.kind).text, "hi");
  EXPECT_TRUE(is<core::ChatTerminalEvent>(next(watch.events)));
  // Nothing is queued after the terminal event, and the finished turn has left the list of running
  // ones.
  EXPECT_FALSE(watch.events.try_receive());
  EXPECT_TRUE(bus.current_turns("alpha").empty());
}

TEST(PromptTurnBus, InFlightListKeepsStartOrderAndOneEntryPerTurn) {
  sp::TurnBusRegistry bus;
  auto first = sp::TurnPublication::start(bus, "alpha", "t1", "a", core::TurnOrigin::Operator);
  auto second = sp::TurnPublication::start(bus, "alpha", "t2", "b", core::TurnOrigin::Delegate);
  // With several turns running, the single-turn query answers with the one started last.
  EXPECT_EQ(bus.current_started("alpha")->turn_id, "t2");
  auto watch = bus.subscribe_with_current("alpha");
  // Starts t1 again under the same id, directly on the bus. Watchers get a new start event, but
  // the list entry is replaced in place: t1 stays ahead of t2 and the count stays two.
  bus.start_turn(
      "alpha",
      core::ChatEvent{1, "t1", core::ChatStarted{"alpha", "again", core::TurnOrigin::Channel}});
  auto restarted = next(watch.events);
  EXPECT_EQ(std::get<core::ChatStarted>(restarted.kind).caller, "again");
  auto turns = bus.current_turns("alpha");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(std::get<core::ChatStarted>(turns[0].kind).caller, "again");
  // The entry is matched by turn id, so the first publication still ends t1 although its start was
  // replaced in between. Its neighbour t2 stays.
  first.finish(core::ChatTerminalEvent{});
  turns = bus.current_turns("alpha");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].turn_id, "t2");
}

TEST(PromptTurnBus, EndingOnASiloNobodyTouchedCreatesNothing) {
  sp::TurnBusRegistry bus;
  // An end without a start is accepted quietly; neither query may show a trace of the silo
  // afterwards.
  bus.finish_turn("ghost", core::ChatEvent{1, "t", core::ChatTerminalEvent{}});
  EXPECT_TRUE(bus.current_turns("ghost").empty());
  EXPECT_EQ(bus.current_started("ghost"), std::nullopt);
}

TEST(PromptTurnBus, SlowWatcherLearnsHowManyEventsItLost) {
  sp::TurnBusRegistry bus;
  auto watch = bus.subscribe_with_current("alpha");
  // Nothing is read meanwhile, so the queue overflows. It keeps the newest 256 of the 300 events,
  // and 300 - 256 = 44 are lost, numbers 0 to 43.
  for (int i = 0; i < 300; ++i)
    bus.publish_with("alpha", "t",
                     taluvo::acp::LiveUpdate{taluvo::acp::LiveText{std::to_string(i)}});
  // The loss is reported once, in place of an event. The next read goes on with the oldest event
  // still kept, number 44.
  auto lag = watch.events.try_receive();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, taluvo::base::BroadcastError::Kind::lagged);
  EXPECT_EQ(lag.error().missed, 44u);
  EXPECT_EQ(std::get<core::ChatText>(next(watch.events).kind).text, "44");
}

TEST(PromptTurnBus, AbandonedPublicationEndsUnconfirmed) {
  sp::TurnBusRegistry bus;
  // Subscribed before the turn starts, so here the start does arrive through the receiver and has
  // to be taken off first.
  auto watch = bus.subscribe_with_current("alpha");
  { auto pub = sp::TurnPublication::start(bus, "alpha", "t1", "x", core::TurnOrigin::Browser); }
  (void)next(watch.events);  // started
  // The publication left its scope without finish, so its destructor supplied the terminal event.
  // It claims neither success nor a conversation that can be continued, and it clears the turn
  // from the list.
  auto end = next(watch.events);
  const auto& terminal = std::get<core::ChatTerminalEvent>(end.kind);
  EXPECT_EQ(terminal.outcome, core::ChatTerminal::Unconfirmed);
  EXPECT_FALSE(terminal.continuation_available);
  EXPECT_EQ(terminal.message, "The turn ended without a final answer.");
  EXPECT_TRUE(bus.current_turns("alpha").empty());
}

TEST(PromptTurnBus, TerminalKindFromTheTurnsResult) {
  // Builds the result of a turn that reached its report. A stop reason and an error may both be
  // set; the cases below use that to show which one wins.
  auto report = [](std::optional<taluvo::acp::StopReason> reason,
                   std::optional<std::string> error = std::nullopt) {
    taluvo::acp::RunReport r;
    r.stop_reason = reason;
    if (error) r.error = taluvo::acp::RunReportError{*error, std::nullopt};
    return sp::TurnResult(r);
  };
  using taluvo::acp::StopReason;
  // An error beats the stop reason, and settled then decides between Failed and Unconfirmed. An
  // overflow turns a turn limit into Failed but leaves a normal end Completed, with the overflow
  // text in both. An inactive turn follows its settlement: confirmed is Cancelled, outran is
  // Completed, timed out and unsettled is Unconfirmed.
  struct Case {
    sp::TurnResult result;
    // Whether the agent is known to have stopped. With the same "quota exhausted" error, true
    // gives Failed and false gives Unconfirmed.
    bool settled;
    // Whether the browser stream was cut off, which sets the message even where the outcome stays
    // Completed.
    bool overflowed;
    core::ChatTerminal outcome;
    std::optional<std::string> message;
  } cases[] = {
      {report(StopReason::MaxTurnRequests), true, false, core::ChatTerminal::TurnLimit, {}},
      {report(StopReason::Cancelled), true, false, core::ChatTerminal::Cancelled, {}},
      {report(std::nullopt), true, false, core::ChatTerminal::Completed, {}},
      {report(StopReason::EndTurn, "quota exhausted"), true, false, core::ChatTerminal::Failed,
       "quota exhausted"},
      {report(StopReason::EndTurn, "quota exhausted"), false, false,
       core::ChatTerminal::Unconfirmed, "quota exhausted"},
      {report(StopReason::MaxTurnRequests), true, true, core::ChatTerminal::Failed,
       "Chat stream exceeded its limit or disconnected"},
      {report(StopReason::EndTurn), false, true, core::ChatTerminal::Completed,
       "Chat stream exceeded its limit or disconnected"},
      {sp::PromptError::inactive("a", 1, sp::CancelSettle::confirmed("cancelled")),
       true,
       false,
       core::ChatTerminal::Cancelled,
       {}},
      {sp::PromptError::inactive("a", 1, sp::CancelSettle::outran("end_turn")),
       true,
       false,
       core::ChatTerminal::Completed,
       {}},
      {sp::PromptError::inactive("a", 1, sp::CancelSettle::timed_out()), false, false,
       core::ChatTerminal::Unconfirmed, std::string(sp::HOST_RECOVERY_TEXT)},
      {sp::PromptError::continuation_unavailable(), true, false, core::ChatTerminal::Failed,
       std::string(sp::HOST_RECOVERY_TEXT)},
  };
  // Only labels failures with the position of the case, counted from zero.
  int i = 0;
  for (const auto& c : cases) {
    // The continuation flag is passed as true and must come out unchanged, whatever the outcome.
    auto kind = sp::terminal_kind(c.result, c.settled, c.overflowed, true, "alpha");
    const auto& t = std::get<core::ChatTerminalEvent>(kind);
    EXPECT_EQ(t.outcome, c.outcome) << "case " << i;
    EXPECT_EQ(t.message, c.message) << "case " << i;
    EXPECT_TRUE(t.continuation_available) << "case " << i;
    ++i;
  }
}

// ----- cancel registry -----------------------------------------------------------------------

TEST(PromptCancelRegistry, BrowserTurnIdsAreUniquePerSiloAndCaller) {
  sp::CancelRegistry registry;
  taluvo::acp::TurnCancel a, b, c;
  // The guard is kept in a variable because the id is taken only while its registration lives.
  auto first = registry.register_turn("alpha", "browser-chat", "one", a, "turn-1");
  ASSERT_TRUE(first);
  // Another thread of the same caller may not reuse a live turn id: a browser cancel names only
  // silo and turn, so two matches would be ambiguous. In the other silo the same id is free.
  EXPECT_FALSE(registry.register_turn("alpha", "browser-chat", "two", b, "turn-1"));
  EXPECT_TRUE(registry.register_turn("beta", "browser-chat", "two", c, "turn-1"));
}

TEST(PromptCancelRegistry, CancelFindsOnlyLiveBrowserRegistrations) {
  sp::CancelRegistry registry;
  taluvo::acp::TurnCancel browser, other;
  // Held in an optional so that the test can end the registration before the end of the scope.
  std::optional<sp::RegistryGuard> guard =
      registry.register_turn("alpha", "browser-chat", "one", browser, "turn-1");
  // This guard stays alive to the end, so the failed cancel of turn-2 is due to its caller not
  // being the browser, not to a registration already gone.
  auto other_guard = registry.register_turn("alpha", "host", "main", other, "turn-2");
  EXPECT_TRUE(registry.cancel_browser_turn("alpha", "turn-1"));
  // Repeating a cancel still answers true, as the answer says that the turn was found, not that
  // this call was the first to stop it.
  EXPECT_TRUE(registry.cancel_browser_turn("alpha", "turn-1"));
  EXPECT_TRUE(browser.token().is_cancelled());
  EXPECT_FALSE(registry.cancel_browser_turn("alpha", "turn-2"));
  EXPECT_FALSE(other.token().is_cancelled());
  // Dropping the guard ends the registration, after which the same id is no longer found.
  guard.reset();
  EXPECT_FALSE(registry.cancel_browser_turn("alpha", "turn-1"));
}

TEST(PromptCancelRegistry, AFinishingTurnLeavesItsSuccessorRegistered) {
  sp::CancelRegistry registry;
  taluvo::acp::TurnCancel old_turn, new_turn;
  std::optional<sp::RegistryGuard> old_guard(registry.register_("alpha", "host", "main", old_turn));
  // Unlike register_turn with a taken id, register_ replaces the entry under the same key. Two
  // guards now exist for one key.
  auto new_guard = registry.register_("alpha", "host", "main", new_turn);
  // The older guard may remove only its own registration. If it erased by key alone, the running
  // successor could no longer be cancelled.
  old_guard.reset();
  EXPECT_TRUE(registry.cancel_turn_by_key("alpha", "host", "main"));
  EXPECT_TRUE(new_turn.token().is_cancelled());
  EXPECT_FALSE(old_turn.token().is_cancelled());
}

// ----- browser requests and stream ------------------------------------------------------------

TEST(PromptBrowser, RequestChecks) {
  auto request = [](std::string prompt, std::string thread, std::string turn) {
    return core::ChatRequest{std::move(prompt), std::move(thread), std::move(turn),
                             core::ChatMode::New};
  };
  // An empty error means accepted. The first case sits exactly on both limits, a prompt of 65536
  // bytes and a thread id of 128 characters; one more of either is refused. A blank prompt gets
  // the same text as an oversized one.
  struct Case {
    std::string silo;
    core::ChatRequest request;
    std::optional<std::string> error;
  } cases[] = {
      {"alpha", request(std::string(65536, 'x'), std::string(128, 'a'), "t"), {}},
      {"alpha", request(std::string(65537, 'x'), "c", "t"), std::string(sp::PROMPT_SIZE_TEXT)},
      {"alpha", request(" \n ", "c", "t"), std::string(sp::PROMPT_SIZE_TEXT)},
      {"alpha", request("hi", std::string(129, 'a'), "t"),
       std::string(sp::INVALID_CHAT_IDENTIFIER)},
      {"alpha", request("hi", "Chat", "t"), std::string(sp::INVALID_CHAT_IDENTIFIER)},
      {"alpha", request("hi", "c", "t.1"), std::string(sp::INVALID_CHAT_IDENTIFIER)},
      {".hidden", request("hi", "c", "t"), std::string(sp::INVALID_CHAT_IDENTIFIER)},
  };
  for (const auto& c : cases) {
    auto checked = sp::validate_request(c.silo, c.request);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.request.thread_id;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, core::ChatErrorKind::Invalid);
    EXPECT_EQ(checked.error().message, *c.error);
  }
}

TEST(PromptBrowser, ThreadLabels) {
  // Labels are trimmed first, so an absent label and one of spaces both fall back to the default.
  // A label that is too long is refused, not shortened, and the error hands back the label itself.
  EXPECT_EQ(sp::normalize_thread_label(std::string_view("  work "), "main"), "work");
  EXPECT_EQ(sp::normalize_thread_label(std::nullopt, "main"), "main");
  EXPECT_EQ(sp::normalize_thread_label(std::string_view("   "), "main"), "main");
  auto refused = sp::normalize_thread_label(std::string_view(std::string(65, 'a')), "main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(65, 'a'));
}

TEST(PromptBrowser, AdmissionKinds) {
  // Busy covers two causes, a turn already on the thread and a gateway conflict. A missing
  // credential and a broken configuration are both Infrastructure. The message stays the error's
  // own text in each case.
  struct Case {
    sp::PromptError error;
    core::ChatErrorKind kind;
  } cases[] = {
      {sp::PromptError::continuation_unavailable(), core::ChatErrorKind::ContinuationUnavailable},
      {sp::PromptError::already_running("a", "browser-chat", "c"), core::ChatErrorKind::Busy},
      {sp::PromptError::gateway_rules_conflict("a"), core::ChatErrorKind::Busy},
      {sp::PromptError::not_running("a"), core::ChatErrorKind::NotRunning},
      {sp::PromptError::conversation_not_saved("disk full"), core::ChatErrorKind::Storage},
      {sp::PromptError::no_credential("a"), core::ChatErrorKind::Infrastructure},
      {sp::PromptError::config_invalid("x"), core::ChatErrorKind::Infrastructure},
  };
  for (const auto& c : cases) {
    auto shown = sp::admission(c.error);
    EXPECT_EQ(shown.kind, c.kind) << c.error.to_string();
    EXPECT_EQ(shown.message, c.error.to_string());
  }
}

namespace {

// One browser turn with both ends of its channels. The order of the members matters: turn is built
// from cancel, ch and reply, so these must be declared, and thereby initialised, before it.
struct Stream {
  // The turn gets a copy that shares its state with this one, which is how the tests see that the
  // turn was cancelled.
  taluvo::base::CancellationToken cancel;
  std::pair<taluvo::base::Sender<core::ChatEvent>, taluvo::base::Receiver<core::ChatEvent>> ch =
      taluvo::base::channel<core::ChatEvent>(sp::BROWSER_EVENT_CAPACITY);
  // The receiving half stays here for the life of the turn; the sending half is moved into it
  // below.
  std::pair<sp::AdmissionReply, taluvo::base::OneShotReceiver<std::expected<void, core::ChatError>>>
      reply = taluvo::base::one_shot<std::expected<void, core::ChatError>>();
  sp::BrowserTurn turn{"turn-1", cancel, ch.first, core::ChatMode::New, std::move(reply.first)};
  // Empties the queue without waiting and tells how many events were in it.
  std::size_t drain() {
    std::size_t n = 0;
    while (ch.second.try_receive()) ++n;
    return n;
  }
};

// The size is that of the text alone; the event around it is somewhat larger.
taluvo::acp::LiveUpdate text(std::size_t bytes) {
  return taluvo::acp::LiveUpdate{taluvo::acp::LiveText{std::string(bytes, 'x')}};
}

}  // namespace

TEST(PromptBrowser, AcceptedComesFirstAndIsNotCounted) {
  Stream s;
  s.turn.accept();
  EXPECT_FALSE(s.turn.admission_pending());
  auto first = s.ch.second.try_receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<core::ChatAccepted>(first->kind));
  // Sends exactly the 4096 events a turn may have. Reading after each 32 keeps the queue from
  // filling, so the count is the only limit in play. Were the accepted event counted too, the last
  // one would already overflow.
  for (int i = 0; i < 4096; ++i) {
    s.turn.update(text(1));
    if (i % 32 == 31) s.drain();
  }
  EXPECT_FALSE(s.turn.overflowed());
  s.drain();
  // Event 4097 goes over. It is not forwarded, and the turn's token is cancelled so that the agent
  // stops as well.
  s.turn.update(text(1));
  EXPECT_TRUE(s.turn.overflowed());
  EXPECT_TRUE(s.cancel.is_cancelled());
  EXPECT_EQ(s.drain(), 0u);
}

TEST(PromptBrowser, OversizedEventOrLaggingReaderStopsTheTurn) {
  {
    Stream s;
    // A single event of this size is over the limit on its own and never reaches the queue.
    s.turn.update(text(70000));
    EXPECT_TRUE(s.turn.overflowed());
    EXPECT_EQ(s.drain(), 0u);
  }
  {
    Stream s;
    // Fills the queue to the brim with nobody reading. This is still allowed; the next event finds
    // no room, and the turn is stopped instead of waiting for the reader.
    for (std::size_t i = 0; i < sp::BROWSER_EVENT_CAPACITY; ++i) s.turn.update(text(1));
    EXPECT_FALSE(s.turn.overflowed());
    s.turn.update(text(1));
    EXPECT_TRUE(s.turn.overflowed());
    EXPECT_TRUE(s.cancel.is_cancelled());
    // Making room again must not revive the stream, as the reader has already missed an event.
    s.drain();
    s.turn.update(text(1));  // once over, always over
    EXPECT_EQ(s.drain(), 0u);
  }
  {
    Stream s;
    // Counting text alone, 64 events make 4,160,000 bytes, just below 4,194,304, and the 65th
    // makes 4,225,000. Each is small enough by itself and is read at once, so only the running
    // total can stop the turn.
    for (int i = 0; i < 65; ++i) {
      s.turn.update(text(65000));
      s.drain();
    }
    EXPECT_TRUE(s.turn.overflowed());  // 65 × ~65 KB passes 4 MiB
  }
}

TEST(PromptBrowser, RecoveryBlocksUntilAStopIsConfirmed) {
  sp::BrowserRecovery recovery;
  // Admission returns whether the silo is open and the generation it was admitted in. The turn
  // hands that number back if it has to block the silo later.
  auto [open, generation] = recovery.admit("alpha");
  EXPECT_TRUE(open);
  recovery.block("alpha", generation);
  EXPECT_FALSE(recovery.admit("alpha").first);
  recovery.confirmed_silo_stop("alpha");
  auto [reopened, next] = recovery.admit("alpha");
  EXPECT_TRUE(reopened);
  // A stop confirmed while the turn still ran makes its late block a no-op.
  recovery.confirmed_silo_stop("alpha");
  // The number is from before the stop, so this block speaks of an agent that is already gone.
  // Without the generation it would shut a silo that nobody would then reopen.
  recovery.block("alpha", next);
  EXPECT_TRUE(recovery.admit("alpha").first);
}
