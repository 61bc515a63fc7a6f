/*
 * Follows a Chat message through dispatch and checks the three traces it leaves: calls to Chat,
 * the acknowledgement and the ledger row. A message is decoded, matched to a binding, then
 * answered as a command or prompted to the silo behind a placeholder that the answer replaces. The
 * ledger row decides what a redelivery does: prompt again, acknowledge an already sent reply, or
 * apologise and give up. Failed deliveries that should be retried are left unacknowledged, so an
 * empty acknowledgement log is a result in itself. The last tests check command parsing, event
 * decoding and the outcome's debug text alone.
 */
#include "taluvo/channel_google_chat/dispatch.hpp"

#include <gtest/gtest.h>

#include "dispatch_fakes.hpp"

namespace taluvo::channel_google_chat {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing_fakes::DispatchFixture;
using testing_fakes::FakeSender;
using K = DispatchOutcome::Kind;
using Lines = std::vector<std::string>;

class DispatchTest : public DispatchFixture {};

TEST_F(DispatchTest, MessagesWithNothingToAnswerAreAcknowledgedWithoutALedgerRow) {
  struct Case {
    std::string name;
    std::string payload;
    DispatchOutcome expected;
  };
  DispatchOutcome unbound;
  unbound.kind = K::UnboundSpace;
  unbound.space = "spaces/Z";
  // These stop at different points: decoding, finding something to prompt, finding who speaks and
  // finding a binding. For "no sender" the payload still has a chat user with an empty name, which
  // does not count as an identity.
  Case cases[] = {
      {"not json", "{nope", {K::Undecodable, {}, {}, {}}},
      {"added to space",
       R"({"chat":{"addedToSpacePayload":{}}})",
       {K::NothingToPrompt, {}, {}, {}}},
      {"no space name",
       R"({"chat":{"messagePayload":{"space":{"type":"ROOM"}}}})",
       {K::NothingToPrompt, {}, {}, {}}},
      {"empty text", event(""), {K::NothingToPrompt, {}, {}, {}}},
      {"no sender",
       event("hi", "spaces/A", "ROOM", "", ""),
       {K::NoConversationIdentity, {}, {}, {}}},
      {"unbound", event("hi", "spaces/Z"), unbound},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own id, so no ledger state could carry over from the one before.
    std::string id = "m" + std::to_string(i++);
    EXPECT_EQ(deliver(c.payload, id), c.expected) << c.name;
    EXPECT_EQ(acks->get().back(), "ack " + id) << c.name;
    // A default state means no row was written, although the message was acknowledged.
    EXPECT_EQ(state(id), LedgerState{}) << c.name;
  }
  EXPECT_TRUE(sender->calls.empty());
  EXPECT_TRUE(prompt->prompts.empty());
}

TEST_F(DispatchTest, AnAnswerReplacesThePlaceholderAndIsRecorded) {
  // The text is a single space. It is prompted unchanged, while the empty text in the test above
  // is nothing to prompt.
  auto out = deliver(event(" ", "spaces/A", "ROOM", "spaces/A/threads/t1"));
  EXPECT_EQ(out, (DispatchOutcome{K::RepliedAndAcked, {}, "the answer", {}}));
  EXPECT_EQ(sender->calls, (Lines{"send spaces/A [spaces/A/threads/t1] _Taluvo is thinking..._",
                                  "update spaces/A/messages/p1 the answer"}));
  // The parts are the bound silo, the sender, the conversation key and the text. The thread is the
  // key here because the space is a ROOM.
  EXPECT_EQ(prompt->prompts, Lines{"alpha|users/1|spaces/A/threads/t1| "});
  EXPECT_EQ(acks->get(), Lines{"ack msg-1"});
  EXPECT_EQ(state(), (LedgerState{LedgerState::Kind::Acknowledged, "the answer"}));
}

TEST_F(DispatchTest, ConversationKeysFollowTheSpaceType) {
  struct Case {
    std::string type, thread, key;
  };
  // DM and GROUP_CHAT use the space as key even when a thread is given. Other types use the
  // thread, falling back to the space when it is blank. The type is compared case-sensitively, so
  // "dm" is treated like a room.
  Case cases[] = {
      {"DM", "spaces/A/threads/t", "spaces/A"},
      {"GROUP_CHAT", "spaces/A/threads/t", "spaces/A"},
      {"ROOM", "spaces/A/threads/t", "spaces/A/threads/t"},
      {"SPACE", "  ", "spaces/A"},
      {"dm", "spaces/A/threads/t", "spaces/A/threads/t"},
  };
  int i = 0;
  for (const auto& c : cases) {
    prompt->prompts.clear();
    // A fresh id per case is needed: a repeated one would be found acknowledged in the ledger and
    // not prompted.
    deliver(event("hello", "spaces/A", c.type, c.thread), "k" + std::to_string(i++));
    EXPECT_EQ(prompt->prompts, Lines{"alpha|users/1|" + c.key + "|hello"}) << c.type;
  }
}

TEST_F(DispatchTest, ARedeliveryAfterTheReplyIsOnlyAcknowledged) {
  // Sets up the state left when a reply went out but the message was not acknowledged. The start
  // is recorded before the reply, as dispatch would do.
  ASSERT_TRUE(
      run(rt, ledger->mark_turn_started(IngressSource::BindingBridge, "msg-1", "spaces/A")));
  ASSERT_TRUE(run(
      rt, ledger->mark_reply_sent(IngressSource::BindingBridge, "msg-1", "spaces/A", "earlier")));
  // The reply comes from the ledger row. The fake agent would have answered "the answer", so
  // "earlier" shows that nothing was prompted.
  EXPECT_EQ(deliver(event("hello")), (DispatchOutcome{K::RepliedAndAcked, {}, "earlier", {}}));
  EXPECT_TRUE(sender->calls.empty());
  EXPECT_EQ(state().kind, LedgerState::Kind::Acknowledged);
  // The row is now Acknowledged, so the outcome carries no reply. The message is still
  // acknowledged again, which gives the second "ack" line.
  EXPECT_EQ(deliver(event("hello")), (DispatchOutcome{K::AlreadyAcknowledged, {}, {}, {}}));
  EXPECT_EQ(acks->get(), (Lines{"ack msg-1", "ack msg-1"}));
}

TEST_F(DispatchTest, PromptFailuresAreRetriedUntilOldAndOftenEnough) {
  prompt->failure =
      channel_core::AgentPromptError{channel_core::AgentPromptError::Kind::Failed, "alpha", "boom"};
  // Young: the placeholder goes away and the message comes back.
  prior_attempts(12, 300s);
  // This is the thirteenth start, but at 300 seconds of age. The count alone does not exhaust a
  // message; it must also be old enough.
  auto young = deliver(event("hello"));
  EXPECT_EQ(young,
            (DispatchOutcome{K::PromptFailed, {}, {}, "prompting silo 'alpha' failed: boom"}));
  EXPECT_EQ(sender->calls,
            (Lines{"send spaces/A [-] _Taluvo is thinking..._", "delete spaces/A/messages/p1"}));
  // Neither ack nor nack was called. Dispatch lets the acknowledger go unsettled, and the message
  // stays due for redelivery.
  EXPECT_TRUE(acks->get().empty());
  // The ledger keeps the same error text as the outcome, so the cause can still be read on later
  // deliveries.
  auto meta = run(rt, ledger->retry_metadata(IngressSource::BindingBridge, "msg-1", "spaces/A"));
  EXPECT_EQ(meta.value()->last_error, "prompting silo 'alpha' failed: boom");

  // n = 13 but still young: prompted again.
  sender->calls.clear();
  EXPECT_EQ(deliver(event("hello")).kind, K::PromptFailed);
  EXPECT_EQ(prompt->prompts.size(), 2u);

  // Old now: the apology replaces the placeholder... before prompting, at n = 14.
  clock->set_now(clock->now() + 400s);
  sender->calls.clear();
  // The age is now 300 + 400 = 700 seconds, and the two deliveries above brought the 12 starts to
  // 14.
  auto old = deliver(event("hello"));
  EXPECT_EQ(old, (DispatchOutcome{K::PromptExhausted, {}, std::string(kApologyBeforePrompt), {}}));
  // The apology is the one call: no placeholder was posted that would need replacing. The prompt
  // count below stays at 2.
  EXPECT_EQ(sender->calls, Lines{"send spaces/A [-] " + std::string(kApologyBeforePrompt)});
  EXPECT_EQ(prompt->prompts.size(), 2u);
  EXPECT_EQ(acks->get(), Lines{"ack msg-1"});
  EXPECT_EQ(state().kind, LedgerState::Kind::Acknowledged);
}

TEST_F(DispatchTest, TheThirteenthFailedPromptOfAnOldMessageApologisesInThePlaceholder) {
  prompt->failure =
      channel_core::AgentPromptError{channel_core::AgentPromptError::Kind::Failed, "alpha", "boom"};
  prior_attempts(12, 700s);
  // Twelve starts at 700 seconds still allow one more prompt. It is the thirteenth, and its
  // failure ends the retries, so the apology goes into the placeholder already posted, unlike the
  // apology before prompting.
  auto out = deliver(event("hello"));
  EXPECT_EQ(out, (DispatchOutcome{K::PromptExhausted, {}, std::string(kApologyPromptFailed), {}}));
  EXPECT_EQ(sender->calls,
            (Lines{"send spaces/A [-] _Taluvo is thinking..._",
                   "update spaces/A/messages/p1 " + std::string(kApologyPromptFailed)}));
  EXPECT_EQ(acks->get(), Lines{"ack msg-1"});
}

TEST_F(DispatchTest, DeliveryFallbacksAndFailures) {
  // A vanished placeholder: the answer goes out as a new message in the thread.
  sender->update_failures.push_back(FakeSender::rejected(404));
  EXPECT_EQ(deliver(event("hello", "spaces/A", "ROOM", "spaces/A/threads/t"), "a").kind,
            K::RepliedAndAcked);
  // A 404 on the update means the placeholder is gone, so posting again cannot leave two messages.
  // The thread is passed along to keep the answer in its place.
  EXPECT_EQ(sender->calls.back(), "send spaces/A [spaces/A/threads/t] the answer");

  // Any other rejection leaves the placeholder and the message unacknowledged.
  sender->calls.clear();
  sender->update_failures.push_back(FakeSender::rejected(500));
  auto failed = deliver(event("hello"), "b");
  EXPECT_EQ(failed.kind, K::SendFailed);
  // The answer stays in the outcome although it was not delivered.
  EXPECT_EQ(failed.reply, "the answer");
  EXPECT_EQ(failed.message, "Chat REST send to 't' was rejected: HTTP 500");
  // The placeholder and the refused update: no delete and no second send follow. The log below
  // still holds the first message alone.
  EXPECT_EQ(sender->calls.size(), 2u);
  EXPECT_EQ(acks->get(), Lines{"ack a"});

  // A placeholder that cannot be posted: the answer is sent as a new message.
  sender->calls.clear();
  sender->send_failures.push_back(FakeSender::rejected(503));
  EXPECT_EQ(deliver(event("hello"), "c").kind, K::RepliedAndAcked);
  // Without a placeholder there is nothing to update, so one lost "thinking" message does not cost
  // the answer.
  EXPECT_EQ(sender->calls.back(), "send spaces/A [-] the answer");
}

TEST_F(DispatchTest, AnOldMessageWhoseReplyKeepsFailingGetsANewApologyMessage) {
  prior_attempts(12, 700s);
  sender->update_failures.push_back(FakeSender::rejected(500));
  // Prompting succeeds here and the update is refused. The message is at its thirteenth start and
  // 700 seconds old, so it is given up instead of returned as SendFailed.
  auto out = deliver(event("hello"));
  EXPECT_EQ(out.kind, K::PromptExhausted);
  EXPECT_EQ(out.reply, kApologyDeliveryFailed);
  // The apology is sent as a new message, since updating the placeholder has just failed. Once it
  // is out, the message is acknowledged.
  EXPECT_EQ(sender->calls.back(), "send spaces/A [-] " + std::string(kApologyDeliveryFailed));
  EXPECT_EQ(acks->get(), Lines{"ack msg-1"});
}

TEST_F(DispatchTest, CommandsAreAnsweredWithoutPromptAndNeverExhausted) {
  prior_attempts(20, 5000s);
  sender->send_failures.push_back(FakeSender::rejected(500));
  // Twenty starts and 5000 seconds would exhaust a prompted message. A command still gives
  // SendFailed and stays unacknowledged. Its reply is the first send, with no placeholder before
  // it, so the scripted failure hits the reply itself.
  auto out = deliver(event("/silo", "spaces/A", "ROOM", "", "users/boss"));
  EXPECT_EQ(out.kind, K::SendFailed);
  // Names are sorted by character code, which puts the capital "G" before the lowercase names.
  EXPECT_EQ(out.reply, "Known silos: Gamma, alpha, beta");
  EXPECT_TRUE(prompt->prompts.empty());
  EXPECT_TRUE(acks->get().empty());

  // Authorisation comes first: "users/1" is not a switcher and does not get to see the list
  // either.
  EXPECT_EQ(deliver(event("/silo list", "spaces/A", "ROOM", "", "users/1"), "other").reply,
            "You are not authorized to run /silo commands.");
  EXPECT_EQ(sender->calls.back(),
            "send spaces/A [-] You are not authorized to run /silo commands.");
}

TEST_F(DispatchTest, ASwitchReroutesTheSpaceOnceEvenWhenItsReplyIsLost) {
  // The switch takes effect, but its reply cannot be posted: the message stays unacknowledged.
  sender->send_failures.push_back(FakeSender::rejected(500));
  auto out = deliver(event("/silo gamma", "spaces/A", "ROOM", "", "users/boss"), "sw");
  EXPECT_EQ(out.kind, K::SendFailed);
  EXPECT_EQ(out.reply, "This space now routes to 'Gamma'.");
  EXPECT_TRUE(acks->get().empty());
  // "gamma" was matched to the directory's spelling "Gamma", and that spelling goes into both the
  // live registry and the stored override.
  EXPECT_EQ(registry->load()->resolve("spaces/A"), "Gamma");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(run(rt, overrides->load_all()).value(), (Pairs{{"spaces/A", "Gamma"}}));

  // The redelivery finds the recorded reply and does not run the switch again.
  directory->silos = {"alpha", "beta"};
  sender->calls.clear();
  // "Gamma" has just left the directory, so running the switch again would answer "no such silo".
  // Getting the old reply shows that it came from the ledger.
  EXPECT_EQ(deliver(event("/silo gamma", "spaces/A", "ROOM", "", "users/boss"), "sw"),
            (DispatchOutcome{K::RepliedAndAcked, {}, "This space now routes to 'Gamma'.", {}}));
  EXPECT_TRUE(sender->calls.empty());
  EXPECT_EQ(acks->get(), Lines{"ack sw"});

  // An ordinary message in the same space now goes to the new silo, with no restart in between.
  EXPECT_EQ(deliver(event("after"), "next").kind, K::RepliedAndAcked);
  EXPECT_EQ(prompt->prompts.back(), "Gamma|users/1|spaces/A|after");
}

TEST_F(DispatchTest, AnswersOfCommandsInTheirOwnWords) {
  // Both spaces share one subscription, so moving "spaces/A" alone would point it at two silos.
  use_bindings({{"spaces/A", "alpha", "shared"}, {"spaces/B", "alpha", "shared"}}, {"users/boss"});
  directory->silos = {"alpha", "beta", "dup", "DUP"};
  struct Case {
    std::string text;
    std::string reply;
  };
  // "dup" is refused although it is listed, because "DUP" is listed as well and the two differ
  // only by case. "/silo beta" names a known silo but would break the shared-subscription rule.
  Case cases[] = {
      {"/silo-x",
       "Unrecognised /silo command. Use \"/silo <name>\" to switch silos, or \"/silo "
       "list\" to see known silos."},
      {"/silo dup", "Could not switch to 'dup': no such silo 'dup'"},
      {"/silo nowhere", "Could not switch to 'nowhere': no such silo 'nowhere'"},
      {"/silo beta",
       "Could not switch to 'beta': subscription 'shared' is shared by bindings pointing at "
       "different silos ('alpha' and 'beta') \xE2\x80\x94 a shared subscription must route to one "
       "silo"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto out =
        deliver(event(c.text, "spaces/A", "ROOM", "", "users/boss"), "c" + std::to_string(i++));
    if (c.text == "/silo beta") {
      // Which binding is met first is the map's affair; both orders name both silos.
      EXPECT_NE(out.reply.find("is shared by bindings"), std::string::npos) << out.reply;
    } else {
      EXPECT_EQ(out.reply, c.reply);
    }
  }
  // A refused switch leaves no trace: no override is stored, and the live registry keeps its
  // route.
  EXPECT_EQ(run(rt, overrides->load_all()).value().size(), 0u);
  EXPECT_EQ(registry->load()->resolve("spaces/A"), "alpha");

  directory->failure = "not yet";
  // The failure is turned into a reply to the user, so the command is answered like any other.
  EXPECT_EQ(deliver(event("/silo", "spaces/A", "ROOM", "", "users/boss"), "d1").reply,
            "Could not list known silos: could not list known silos: not yet");
  directory->failure.reset();
  directory->silos.clear();
  EXPECT_EQ(deliver(event("/silo", "spaces/A", "ROOM", "", "users/boss"), "d2").reply,
            "No silos are currently known.");
}

TEST(SiloCommandTest, Parsing) {
  using CK = SiloCommand::Kind;
  struct Case {
    std::string text;
    SiloCommand expected;
  };
  // "list" is matched case-sensitively, so "List" is taken as a silo name. The no-break space
  // U+00A0 counts as white space, while the space inside "my silo" is kept. Text that starts with
  // "/silo" but runs on without a space is Unrecognised; anything that does not start with it is
  // an ordinary message.
  Case cases[] = {
      {"  /silo \n", {CK::List, {}}},
      {"/silo list", {CK::List, {}}},
      {"/silo   ", {CK::List, {}}},
      {"/silo List", {CK::Switch, "List"}},
      {"/silo\u00a0 my silo ", {CK::Switch, "my silo"}},
      {"/silox", {CK::Unrecognised, {}}},
      {"/silo-a", {CK::Unrecognised, {}}},
      {"/SILO list", {CK::NotACommand, {}}},
      {"/sil", {CK::NotACommand, {}}},
      {"hello /silo", {CK::NotACommand, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(silo_command::parse(c.text), c.expected) << c.text;
}

TEST(ChatEventTest, FieldsOfTheWrongTypeAreAbsent) {
  // Three values have the wrong type: a number as `displayName`, a number as `text` and a string
  // as `thread`. Each becomes absent without costing the event its other fields.
  auto e = decode_chat_event(
      R"({"chat":{"user":{"name":"users/1","displayName":7},"messagePayload":{
        "message":{"name":"spaces/A/messages/1","text":5,"thread":"flat","sender":{"name":"users/2"}},
        "space":{"name":"spaces/A","type":"ROOM"}}}})");
  ASSERT_TRUE(e);
  // The JSON names no type itself; the event still gets "MESSAGE".
  EXPECT_EQ(e->event_type, "MESSAGE");
  ASSERT_TRUE(e->message);
  EXPECT_EQ(e->message->name, "spaces/A/messages/1");
  EXPECT_EQ(e->message->text, std::nullopt);
  EXPECT_EQ(e->message->thread_name, std::nullopt);
  // The message's sender and the event's user are kept apart and may differ.
  EXPECT_EQ(e->message->sender, (ChatUser{"users/2", std::nullopt}));
  EXPECT_EQ(e->user, (ChatUser{"users/1", std::nullopt}));
  EXPECT_EQ(e->space, (ChatSpace{"spaces/A", "ROOM"}));

  // Valid JSON that is not an object still decodes, with an empty object as `raw`. Broken syntax,
  // as in the last line, gives no event.
  auto scalar = decode_chat_event("42");
  ASSERT_TRUE(scalar);
  EXPECT_TRUE(scalar->raw.is_object() && scalar->raw.empty());
  EXPECT_EQ(scalar->event_type, std::nullopt);
  EXPECT_FALSE(decode_chat_event("{"));
}

TEST(DispatchOutcomeTest, DebugForm) {
  // The fields shown depend on the kind: `space` is left out here, and a kind without details
  // prints its bare name.
  EXPECT_EQ((DispatchOutcome{K::SendFailed, {}, "r", "m"}).debug(),
            "SendFailed { reply: \"r\", message: \"m\" }");
  EXPECT_EQ((DispatchOutcome{K::UnboundSpace, "spaces/Z", {}, {}}).debug(),
            "UnboundSpace { space: \"spaces/Z\" }");
  EXPECT_EQ((DispatchOutcome{K::Undecodable, {}, {}, {}}).debug(), "Undecodable");
}

}  // namespace
}  // namespace taluvo::channel_google_chat
