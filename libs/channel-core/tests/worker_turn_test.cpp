/*
 * Runs the turn worker against fake ports, a real ledger and a virtual clock. Most tests queue a
 * message, drive one turn to its end, and then compare the row's status, the posted texts, the
 * prompts made and the reported event labels. The loop tests instead spawn run() on the runtime's
 * context and advance the clock from the test thread, since the loop's idle waits pass only in
 * virtual time. They end by cancelling the loop's token and waiting for its result, so that no
 * turn outlives the test. Later tests cover file sending and attachments.
 */
#include <gtest/gtest.h>

#include "taluvo/channel_core/commands.hpp"
#include "taluvo/channel_core/media.hpp"
#include "worker_fakes.hpp"

namespace taluvo::channel_core::testing {
namespace {

TEST_F(WorkerTest, AnAnsweredTurnIsDeliveredCompletedAndReported) {
  queue("m1", {.text = "what time is it"});
  auto w = worker();
  drive(w->turn("m1"));
  EXPECT_EQ(status("m1"), "completed");
  EXPECT_EQ(outbound_->texts(), std::vector<std::string>{"the answer"});
  ASSERT_EQ(prompt_->calls.size(), 1u);
  EXPECT_EQ(prompt_->calls[0].silo, "main");
  EXPECT_EQ(prompt_->calls[0].text, "what time is it");
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].first.kind.label(), "replied");
  EXPECT_EQ(sink_->events[0].first.attempt, 1u);
  // The conversation is reported as its lane key: space and thread joined by the 0x1F separator.
  EXPECT_EQ(sink_->events[0].first.conversation, "chat-1\x1Fthread");
  EXPECT_EQ(sink_->events[0].second, "main");
}

// The first three rules apply before the text is looked at: a bot's "stop" and an echoed "/new"
// are dropped without a command notice. The blank answer is dropped after the prompt, because
// white space alone is nothing to post. The source is told about the unaddressed message, d2, and
// about no other.
TEST_F(WorkerTest, MessagesThatAreNotAnsweredAreDroppedByRule) {
  struct Case {
    const char* name;
    FakeMessage message;
    std::string answer;
    const char* label;
  };
  const Case cases[] = {
      {"bot", {.text = "stop", .bot = true}, "x", "dropped:sender_is_bot"},
      {"echo", {.text = "/new", .echo = true}, "x", "dropped:self_message"},
      {"unaddressed", {.addressed = false}, "x", "dropped:unaddressed_in_group"},
      {"blank answer", {}, " \n\t", "dropped:empty_agent_response"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = "d" + std::to_string(n++);
    queue(name, c.message);
    prompt_->answer = c.answer;
    drive(worker()->turn(name));
    EXPECT_EQ(status(name), "dropped");
    EXPECT_EQ(sink_->labels().back(), c.label);
  }
  EXPECT_TRUE(outbound_->texts().empty());
  EXPECT_EQ(source_->unaddressed, std::vector<std::string>{"d2"});
}

// The cases share one conversation and depend on their order. "/silo" comes before the switch and
// so reports the default, "/silo Ops" then stores a choice, and "/silo default" comes last and
// removes it, which is why no target silo is left at the end. State passes from case to case
// through the ledger, as each case gets a new worker.
TEST_F(WorkerTest, CommandsAnswerWithTheirNoticesAndCompleteTheRow) {
  struct Case {
    const char* text;
    const char* sender;
    const char* notice;
    const char* status;
  };
  const Case cases[] = {
      {"/new", "owner", "Started a new conversation.", "completed"},
      {"stop", "owner", "There is nothing to stop.", "completed"},
      {"stop", "stranger", "You are not authorised to use conversation commands.", "dropped"},
      {"/silo", "owner", nullptr, "completed"},
      {"/silo Ops", "owner", nullptr, "completed"},
      {"/silo nosuch", "owner", nullptr, "completed"},
      {"/silo ../x", "owner", "Use /silo <name>, /silo, or /silo default.", "completed"},
      {"/silo default", "owner", nullptr, "completed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto name = "c" + std::to_string(n++);
    queue(name, {.sender = c.sender, .text = c.text});
    drive(worker()->turn(name));
    EXPECT_EQ(status(name), c.status);
    if (c.notice) {
      EXPECT_EQ(outbound_->texts().back(), c.notice);
    }
  }
  // Each case posts one notice, so the index here is the index of the case: texts[3] answers the
  // bare "/silo". Those notices are built by functions and cannot stand in the table as literals.
  auto texts = outbound_->texts();
  EXPECT_EQ(texts[3], commands::silo_report_notice("main", true));
  EXPECT_EQ(texts[4], commands::switched_notice("ops"));
  EXPECT_EQ(texts[5], commands::no_such_silo_notice("nosuch"));
  EXPECT_EQ(texts[7], commands::back_to_default_notice("main"));
  EXPECT_EQ(prompt_->call_count(), 0u);
  EXPECT_EQ(run(ledger_.target_silo("chat-1\x1Fthread")).value(), std::nullopt);
}

TEST_F(WorkerTest, AResetWithTextAnswersInTheNewGenerationAndSwitchesRouteTheSilo) {
  queue("m1", {.text = "/silo ops"});
  drive(worker()->turn("m1"));
  queue("m2", {.text = "/new what is the time"});
  drive(worker()->turn("m2"));
  EXPECT_EQ(status("m2"), "completed");
  ASSERT_EQ(prompt_->calls.size(), 1u);
  EXPECT_EQ(prompt_->calls[0].silo, "ops");
  // The switch to ops raised the generation to 1 and "/new" raised it to 2, so the silo sees a
  // thread it has no history for. The text after "/new" becomes the prompt.
  EXPECT_EQ(prompt_->calls[0].thread, "thread:g2");
  EXPECT_EQ(prompt_->calls[0].text, "what is the time");
  EXPECT_EQ(outbound_->texts().back(), "the answer");
}

// The cases share a lane, so the expected generations add up: 1, 2, 3. A command that raised the
// generation again on its retry would show 2 after the first case.
TEST_F(WorkerTest, ARetriedCommandRaisesTheGenerationOnce) {
  const std::string lane = "chat-1\x1Fthread";
  struct Case {
    const char* text;
    std::uint32_t generation;
  };
  // Each command's turn fails after the ledger step and is retried.
  const Case cases[] = {{"/new carry on", 1}, {"/silo ops", 2}, {"/reset again", 3}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto name = "r" + std::to_string(n++);
    queue(name, {.text = c.text});
    // Both the prompt and the next post are set to fail, so the turn fails whichever of the two
    // the command reaches.
    prompt_->error = AgentPromptError{AgentPromptError::Kind::Failed, "main", "boom"};
    outbound_->failures.push_back(ReplyError{ReplyError::Kind::Api, {}, "refused"});
    auto w = worker();
    drive(w->turn(name));
    ASSERT_EQ(status(name), "queued");
    prompt_->error.reset();
    drive(w->turn(name));
    // A further run of the same message must leave the generation alone too.
    drive(w->turn(name));
    EXPECT_EQ(run(ledger_.conversation_generation(lane)).value(), c.generation);
  }
}

TEST_F(WorkerTest, TheGiveUpNoticeHasItsOwnKeyBesideTheCommandNotice) {
  // The give-up notice needs a place to go even when the message itself is not at hand; the
  // fallback supplies that target.
  source_->fallback = ReplyTarget{"budget:chat-1", "{\"chat\":\"chat-1\"}"};
  queue("g1", {.text = "/new and then"});
  prompt_->error = AgentPromptError{AgentPromptError::Kind::Failed, "main", "boom"};
  drive(worker()->turn("g1"));
  ASSERT_EQ(status("g1"), "queued");
  // Five attempts are on record, so the next claim is the sixth and is refused as exhausted
  // instead of being processed.
  exec("UPDATE inbox_entries SET attempts = 5 WHERE message_resource_name = 'g1'");
  drive(worker()->turn("g1"));
  EXPECT_EQ(status("g1"), "poison");
  ASSERT_EQ(outbound_->posts.size(), 2u);
  EXPECT_EQ(outbound_->posts[0].text, "Started a new conversation.");
  EXPECT_EQ(outbound_->posts[1].text, commands::kGivenUp);
  // Both notices belong to message g1. With a client id derived from the message alone they would
  // carry the same one, and the second post could be taken for a repeat of the first.
  EXPECT_NE(outbound_->posts[0].client_id, outbound_->posts[1].client_id);
}

// Two turns overlap here: m1 hangs in its prompt on the runtime while the stop is driven from the
// test thread. The stop cancels the running turn, discards the waiting m2 and posts the single
// notice; the cancelled turn posts nothing itself.
TEST_F(WorkerTest, AStopDuringThePromptEndsTheTurnCancelledWithinTheSettleBound) {
  auto w = worker();
  queue("m1");
  queue("m2", {.text = "later"});
  // Classified by the loop meanwhile: its keys are known.
  ASSERT_TRUE(run(ledger_.set_message_keys("m2", "chat-1\x1Fthread", "budget:chat-1")));
  prompt_->hang = true;
  auto ex = rt_.context().get_executor();
  auto first = std::make_shared<std::promise<void>>();
  auto done = first->get_future();
  // The coroutine gets its objects as parameters, which are copied into its frame. Captures would
  // live in the lambda object and not in the frame, so a detached coroutine could outlive them.
  auto body = [](std::shared_ptr<TurnWorker> tw,
                 std::shared_ptr<std::promise<void>> p) -> base::Awaitable<void> {
    co_await tw->turn("m1");
    p->set_value();
  };
  boost::asio::co_spawn(ex, body(w, first), boost::asio::detached);
  // The stop must come after the prompt has begun; sent earlier, it could find nothing running and
  // answer that there is nothing to stop.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return prompt_->call_count() == 1; }));
  queue("s1", {.text = "stop"});
  drive(w->turn("s1"));
  // The stop's own turn may end before m1 has written its final status, so m1 has to finish before
  // the rows are read.
  done.wait();
  EXPECT_EQ(status("m1"), "cancelled");
  EXPECT_EQ(status("m2"), "cancelled");
  EXPECT_EQ(status("s1"), "completed");
  EXPECT_EQ(outbound_->texts(), std::vector<std::string>{std::string(commands::kStopped)});
  EXPECT_EQ(prompt_->cancels, std::vector<std::string>{"main"});
  auto labels = sink_->labels();
  EXPECT_NE(std::find(labels.begin(), labels.end(), "cancelled"), labels.end());
}

TEST_F(WorkerTest, APromptPastTheDeadlineIsGivenUpWithANotice) {
  queue("m1");
  prompt_->hang = true;
  // The request to cancel the prompt hangs as well, so the worker cannot rely on the silo's reply
  // to end the turn and has to stop waiting by itself.
  prompt_->hang_cancel = true;
  const auto start = clock_->now();
  drive(worker(WorkerConfig{})->turn("m1"));
  EXPECT_EQ(status("m1"), "poison");
  EXPECT_EQ(detail("m1"), R"({"error":"turn deadline"})");
  EXPECT_EQ(sink_->labels(), std::vector<std::string>{"turn_deadline"});
  EXPECT_EQ(outbound_->texts(), std::vector<std::string>{std::string(commands::kGivenUp)});
  // 600 s of prompt, then at most 30 s for the silo to wind down.
  EXPECT_LE(clock_->now() - start, std::chrono::seconds(631));
}

// The prompt runs for a second, sets the wall clock back an hour and then waits on a token that is
// never cancelled. A deadline measured on the wall clock would fall about 600 + 3600 = 4200 s
// after the start; measured on the steady clock it stays at 600 s.
TEST_F(WorkerTest, TheDeadlineIsKeptWhenTheWallClockStepsBack) {
  queue("m1");
  prompt_->hang_cancel = true;
  prompt_->during = [this]() -> base::Awaitable<void> {
    auto pause = clock_->sleep_for(std::chrono::seconds(1));
    co_await std::move(pause);
    clock_->set_now(clock_->now() - std::chrono::hours(1));
    base::CancellationToken never;
    co_await never.cancelled();
  };
  // The elapsed time is taken from the steady clock too, because now() has been moved and would
  // give a negative span.
  const auto start = clock_->steady_now();
  drive(worker(WorkerConfig{})->turn("m1"));
  EXPECT_EQ(detail("m1"), R"({"error":"turn deadline"})");
  EXPECT_LE(clock_->steady_now() - start, std::chrono::seconds(631));
}

TEST_F(WorkerTest, FailedTurnsAreRetriedGivenUpOrParkedByTheirFailure) {
  // Exhausted: the sixth claim is not processed.
  queue("x1");
  // The first attempt is dated now, so the age is 0 s and the number of attempts alone exhausts
  // the policy. The claim raises 5 to 6, the number in the stored detail.
  exec("UPDATE inbox_entries SET attempts = 5, first_attempt_at = " +
       std::to_string(base::time::unix_seconds(clock_->now())) +
       " WHERE message_resource_name = 'x1'");
  drive(worker()->turn("x1"));
  EXPECT_EQ(status("x1"), "poison");
  EXPECT_EQ(detail("x1"), "{\"error\":\"retry policy exhausted at attempt 6 (age 0s)\"}");
  EXPECT_EQ(sink_->labels().back(), "dead_letter");

  // Not found: given up at once; no target for the notice on this channel.
  insert(ledger_, "gone", base::time::unix_seconds(clock_->now()));
  drive(worker()->turn("gone"));
  EXPECT_EQ(status("gone"), "poison");
  EXPECT_EQ(detail("gone"),
            R"({"error":"terminal failure: failed to fetch message: message not found: gone"})");

  // A transient prompt failure is retried later.
  queue("t1");
  prompt_->error = AgentPromptError{AgentPromptError::Kind::Failed, "main", "boom"};
  drive(worker()->turn("t1"));
  EXPECT_EQ(status("t1"), "queued");
  EXPECT_EQ(sink_->labels().back(), "retry_scheduled");

  // An unavailable silo: the attempt is given back, one notice per conversation and silo.
  prompt_->error = AgentPromptError{AgentPromptError::Kind::Unavailable, "main", "down"};
  // Both messages are in a conversation of their own, apart from the rows above, so that the
  // one-notice rule is seen on a fresh conversation.
  queue("u1", {.conversation = "chat-2"});
  queue("u2", {.conversation = "chat-2"});
  const auto posts_before = outbound_->texts().size();
  drive(worker()->turn("u1"));
  drive(worker()->turn("u2"));
  // Waiting for a silo must not use up the retry policy, so the count is back at 0 after the
  // claim. The prompt text is stored with the row for the time when the silo is there again.
  EXPECT_EQ(scalar("SELECT attempts FROM inbox_entries WHERE message_resource_name = 'u1'"), "0");
  EXPECT_EQ(scalar("SELECT wait_prompt_text FROM inbox_entries WHERE message_resource_name = 'u1'"),
            "hello");
  EXPECT_EQ(outbound_->texts().size(), posts_before + 1);
  EXPECT_EQ(outbound_->texts().back(), commands::target_unavailable_notice("main", false));
}

// An answer is stored before it is delivered, so a turn interrupted between the two can be
// resumed. Here the row already holds a text, and the turn goes straight to delivery with no call
// to the silo.
TEST_F(WorkerTest, AStoredAnswerIsDeliveredWithoutPromptingAgain) {
  queue("m1");
  ASSERT_TRUE(run(ledger_.set_response_text("m1", "kept from before")));
  drive(worker()->turn("m1"));
  EXPECT_EQ(status("m1"), "completed");
  EXPECT_EQ(prompt_->call_count(), 0u);
  EXPECT_EQ(outbound_->texts(), std::vector<std::string>{"kept from before"});
  // Taken again once completed: a duplicate.
  drive(worker()->turn("m1"));
  EXPECT_EQ(sink_->labels().back(), "dropped:duplicate_message");
}

// Ten turns are within the budget, so b0 to b9 are answered while b10 and b11 are dropped. The
// second drop is silent: ten answers and one notice make eleven posts.
TEST_F(WorkerTest, TheTurnBudgetDropsTheEleventhTurnWithOneNotice) {
  for (int i = 0; i < 12; ++i) {
    auto name = "b" + std::to_string(i);
    queue(name);
    drive(worker()->turn(name));
  }
  EXPECT_EQ(status("b9"), "completed");
  EXPECT_EQ(status("b10"), "dropped");
  EXPECT_EQ(status("b11"), "dropped");
  auto texts = outbound_->texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "the answer"), 10);
  EXPECT_EQ(texts.size(), 11u);  // one budget notice
}

// Two messages of conversation a and one of b are all answered by the running loop. Cancelling the
// token is an orderly end, so run() returns a value and not an error.
TEST_F(WorkerTest, TheLoopRunsEveryConversationAndStopsWhenCancelled) {
  queue("a1", {.conversation = "a"});
  queue("a2", {.conversation = "a"});
  queue("b1", {.conversation = "b"});
  base::CancellationToken stop;
  auto w = worker();
  w->with_cancellation(stop);
  auto ex = rt_.context().get_executor();
  auto result = std::make_shared<std::promise<std::expected<void, TurnWorkerError>>>();
  auto done = result->get_future();
  auto body = [](std::shared_ptr<TurnWorker> tw,
                 std::shared_ptr<std::promise<std::expected<void, TurnWorkerError>>> p)
      -> base::Awaitable<void> { p->set_value(co_await tw->run()); };
  boost::asio::co_spawn(ex, body(w, result), boost::asio::detached);
  ASSERT_TRUE(taluvo::testing::eventually([&] {
    // The clock moves only when something sleeps on it. The condition is polled, so each poll can
    // let the loop make one more pass over the listings.
    if (clock_->sleepers() > 0) clock_->advance(kIdleWait);
    return status("a1") == "completed" && status("a2") == "completed" &&
           status("b1") == "completed";
  }));
  stop.cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(outbound_->texts().size(), 3u);
}

// While h1 hangs in its prompt, a stranger's stop has to wait like any other message of the lane.
// The owner's stop is a control message and runs beside the busy turn; waiting in the lane, it
// could never reach the turn it is meant to end.
TEST_F(WorkerTest, AnOwnersStopSkipsTheBusyLaneAndAStrangersWaitsInIt) {
  prompt_->hang = true;
  queue("h1", {.text = "long task"});
  base::CancellationToken stop;
  auto w = worker();
  w->with_cancellation(stop);
  auto result = std::make_shared<std::promise<std::expected<void, TurnWorkerError>>>();
  auto done = result->get_future();
  auto body = [](std::shared_ptr<TurnWorker> tw,
                 std::shared_ptr<std::promise<std::expected<void, TurnWorkerError>>> p)
      -> base::Awaitable<void> { p->set_value(co_await tw->run()); };
  boost::asio::co_spawn(rt_.context().get_executor(), body(w, result), boost::asio::detached);
  // Waits until the loop sleeps and then ends that sleep, n times, so the loop has really looked
  // at the rows before the test claims that nothing happened.
  auto passes = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(taluvo::testing::eventually([&] { return clock_->sleepers() > 0; }));
      clock_->advance(kIdleWait);
    }
  };
  ASSERT_TRUE(taluvo::testing::eventually([&] { return prompt_->call_count() == 1; }));

  queue("s1", {.sender = "stranger", .text = "stop"});
  passes(3);
  EXPECT_EQ(status("s1"), "queued") << "a stranger's stop waits behind the running turn";
  EXPECT_EQ(status("h1"), "leased");

  queue("o1", {.text = "stop"});
  ASSERT_TRUE(taluvo::testing::eventually([&] {
    if (clock_->sleepers() > 0) clock_->advance(kIdleWait);
    return status("o1") == "completed";
  })) << status("o1")
      << " " << status("s1") << " " << status("h1");
  // The stop ends the running turn and discards what waited behind it.
  EXPECT_EQ(status("h1"), "cancelled");
  EXPECT_EQ(status("s1"), "cancelled");
  auto texts = outbound_->texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), commands::kStopped), texts.end());
  stop.cancel();
  // The stopped turn settles within its bound, in virtual time.
  ASSERT_TRUE(taluvo::testing::eventually([&] {
    // Jumps to the next timer that is due. The wait for a cancelled turn to settle is bounded in
    // virtual time, so without these steps the loop might never finish.
    if (auto next = clock_->next_deadline()) clock_->advance(*next - clock_->steady_now());
    return done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  }));
  EXPECT_TRUE(done.get());
}

// The loop over rows some of which wait for a retry, and over more conversations than lanes: what
// it starts while the "hold" prompts work, and how every row ends once they are released and
// the retry times have passed.
TEST_F(WorkerTest, TheLoopKeepsHeldBackRowsAndAFullLaneTableWaiting) {
  struct Row {
    std::string name;
    FakeMessage message;
    // Such a row stays queued but must not be claimed yet, and later messages of its conversation
    // wait behind it to keep their order.
    bool delayed = false;  // an earlier attempt failed: due again in five minutes
    // The two "behind a delayed row" cases differ in this flag: the newer message must wait
    // whether its lane is already known from the ledger or has yet to be worked out.
    bool keyed = false;    // classified on an earlier pass: its conversation key is stored
  };
  struct Case {
    const char* name;
    std::size_t lanes;
    std::vector<Row> rows;
    std::map<std::string, std::string> meanwhile;  // statuses while the held prompts work
    std::vector<std::string> prompted_meanwhile;   // sorted
    std::map<std::string, std::string> at_last;
    std::vector<std::string> prompted;  // sorted
  };
  // With two lanes, a1 and b1 occupy both, so c1 finds no room and a2 waits behind a1. In the
  // later cases there is plenty of room, and it is the delayed row that holds the conversation
  // back. An owner's stop passes it and discards it; a stranger's stop waits and is refused in its
  // turn. Each case uses conversations of its own, because the ledger keeps the rows of the cases
  // before.
  const Case cases[] = {
      {"more conversations than lanes",
       2,
       {{"a1", {.conversation = "a", .text = "hold a"}},
        {"b1", {.conversation = "b", .text = "hold b"}},
        {"c1", {.conversation = "c", .text = "third"}},
        {"a2", {.conversation = "a", .text = "after a"}}},
       {{"a1", "leased"}, {"b1", "leased"}, {"c1", "queued"}, {"a2", "queued"}},
       {"hold a", "hold b"},
       {{"a1", "completed"}, {"b1", "completed"}, {"c1", "completed"}, {"a2", "completed"}},
       {"after a", "hold a", "hold b", "third"}},
      {"behind a delayed row, unclassified",
       32,
       {{"d1", {.conversation = "d", .text = "older"}, true, true},
        {"d2", {.conversation = "d", .text = "newer"}}},
       {{"d1", "queued"}, {"d2", "queued"}},
       {},
       {{"d1", "completed"}, {"d2", "completed"}},
       {"newer", "older"}},
      {"behind a delayed row, classified before",
       32,
       {{"e1", {.conversation = "e", .text = "older"}, true, true},
        {"e2", {.conversation = "e", .text = "newer"}, false, true}},
       {{"e1", "queued"}, {"e2", "queued"}},
       {},
       {{"e1", "completed"}, {"e2", "completed"}},
       {"newer", "older"}},
      {"the owner's stop behind a delayed row",
       32,
       {{"f1", {.conversation = "f", .text = "older"}, true, true},
        {"f2", {.conversation = "f", .text = "stop"}, false, true}},
       // Obeyed at once, and what waited for its retry is discarded with it.
       {{"f1", "cancelled"}, {"f2", "completed"}},
       {},
       {{"f1", "cancelled"}, {"f2", "completed"}},
       {}},
      {"a stranger's stop behind a delayed row",
       32,
       {{"g1", {.conversation = "g", .text = "older"}, true, true},
        {"g2", {.conversation = "g", .sender = "stranger", .text = "stop"}, false, true}},
       {{"g1", "queued"}, {"g2", "queued"}},
       {},
       // Refused in its turn, after the older message.
       {{"g1", "completed"}, {"g2", "dropped"}},
       {"older"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, made before its worker: the old prompt fake still holds the
    // recorded calls and a release token that has already been cancelled.
    prompt_ = std::make_shared<FakePrompt>();
    outbound_ = std::make_shared<FakeOutbound>(clock_);
    for (const auto& r : c.rows) {
      queue(r.name, r.message);
      const std::string lane = r.message.conversation + "\x1Fthread";
      if (r.keyed) {
        ASSERT_TRUE(
            run(ledger_.set_message_keys(r.name, lane, "budget:" + r.message.conversation)));
      }
      if (r.delayed) {
        ASSERT_TRUE(run(ledger_.requeue_after(clock_->now(), std::chrono::minutes(5), r.name)));
      }
    }
    auto statuses = [&] {
      std::map<std::string, std::string> out;
      for (const auto& r : c.rows) out[r.name] = status(r.name);
      return out;
    };
    auto prompted = [&] {
      // Prompts are recorded on the runtime's threads while the test thread reads them.
      std::lock_guard g(prompt_->mutex);
      std::vector<std::string> out;
      for (const auto& call : prompt_->calls) out.push_back(call.text);
      // Separate lanes run side by side, so the order of the calls is not fixed. The sorted list
      // shows which prompts were made and says nothing about their order: "newer" stands before
      // "older" by the alphabet alone.
      std::sort(out.begin(), out.end());
      return out;
    };
    auto config = no_deadline();
    config.lane_capacity = c.lanes;
    base::CancellationToken stop;
    auto w = worker(config);
    w->with_cancellation(stop);
    auto result = std::make_shared<std::promise<std::expected<void, TurnWorkerError>>>();
    auto done = result->get_future();
    auto body = [](std::shared_ptr<TurnWorker> tw,
                   std::shared_ptr<std::promise<std::expected<void, TurnWorkerError>>> p)
        -> base::Awaitable<void> { p->set_value(co_await tw->run()); };
    boost::asio::co_spawn(rt_.context().get_executor(), body(w, result), boost::asio::detached);

    // A few idle passes of the loop, short of the retry time.
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(taluvo::testing::eventually([&] { return clock_->sleepers() > 0; }));
      clock_->advance(kIdleWait);
    }
    // The statuses are compared as one map, so a row started too soon fails the case just as one
    // that never started does.
    ASSERT_TRUE(taluvo::testing::eventually([&] { return statuses() == c.meanwhile; }))
        << ::testing::PrintToString(statuses());
    EXPECT_EQ(prompted(), c.prompted_meanwhile);

    // The token serves as a gate: cancelling it lets the held prompts go on, including those that
    // have yet to begin.
    prompt_->release.cancel();
    ASSERT_TRUE(taluvo::testing::eventually([&] {
      // Ten steps of 30 s cover the five-minute retry delay; the polling then goes on until the
      // rows reach their final statuses.
      if (clock_->sleepers() > 0) clock_->advance(std::chrono::seconds(30));
      return statuses() == c.at_last;
    })) << ::testing::PrintToString(statuses());
    EXPECT_EQ(prompted(), c.prompted);
    stop.cancel();
    ASSERT_TRUE(taluvo::testing::eventually([&] {
      if (auto next = clock_->next_deadline()) clock_->advance(*next - clock_->steady_now());
      return done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }));
    EXPECT_TRUE(done.get());
  }
}

// Reading x1 throws instead of returning an error. The loop has to survive that and still answer
// x2, and x1 goes back to the queue instead of staying leased.
TEST_F(WorkerTest, ATurnThatThrowsFreesItsLaneAndTheShutdown) {
  queue("x1", {.text = "first"});
  queue("x2", {.text = "second"});
  source_->throwing.insert("x1");
  base::CancellationToken stop;
  auto w = worker();
  w->with_cancellation(stop);
  auto result = std::make_shared<std::promise<std::expected<void, TurnWorkerError>>>();
  auto done = result->get_future();
  auto body = [](std::shared_ptr<TurnWorker> tw,
                 std::shared_ptr<std::promise<std::expected<void, TurnWorkerError>>> p)
      -> base::Awaitable<void> { p->set_value(co_await tw->run()); };
  boost::asio::co_spawn(rt_.context().get_executor(), body(w, result), boost::asio::detached);
  ASSERT_TRUE(taluvo::testing::eventually([&] {
    if (clock_->sleepers() > 0) clock_->advance(kIdleWait);
    return status("x2") == "completed";
  }));
  EXPECT_EQ(status("x1"), "queued") << "given back for a later attempt";
  stop.cancel();
  ASSERT_TRUE(taluvo::testing::eventually([&] {
    if (auto next = clock_->next_deadline()) clock_->advance(*next - clock_->steady_now());
    return done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  }));
  // Shutdown waits for the running turns. Had the one that threw still been counted as running,
  // run() would never return and the wait above would fail.
  EXPECT_TRUE(done.get());
}

TEST_F(WorkerTest, ALedgerFailureOfTheListingsEndsTheLoop) {
  // The connection is broken before the loop starts, so its first listing fails. The loop reports
  // that to its caller and does not keep trying against a ledger it cannot read.
  ledger_.connection()->poison();
  auto r = drive(worker()->run());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TurnWorkerError::Kind::Ledger);
}

// A control message may pass a busy lane. That holds for an owner's stop and silo switch; "/new"
// is an owner's command as well but starts a new generation in its proper turn. Commands from
// strangers, bots and echoes get no precedence.
TEST_F(WorkerTest, ClassificationTellsControlMessagesApart) {
  struct Case {
    FakeMessage message;
    bool control;
  };
  const Case cases[] = {
      {{.text = "stop"}, true},
      {{.sender = "stranger", .text = "stop"}, false},
      {{.sender = "stranger", .text = "/silo ops"}, false},
      {{.text = "/silo ops"}, true},
      {{.text = "/new"}, false},
      {{.text = "stop", .bot = true}, false},
      {{.text = "stop", .echo = true}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto name = "k" + std::to_string(n++);
    queue(name, c.message);
    auto r = drive(worker()->classify_message(name));
    EXPECT_EQ(r, (Classification{"chat-1\x1Fthread", c.control})) << name;
  }
  // A message that cannot be fetched gets a lane made from its own name, so it blocks no real
  // conversation while its failure is dealt with.
  auto unknown = drive(worker()->classify_message("nowhere"));
  EXPECT_EQ(unknown, (Classification{"unclassified:nowhere", false}));
}

}  // namespace
}  // namespace taluvo::channel_core::testing

namespace taluvo::channel_core::testing {
namespace {

// The prompt fake sends a file through the grant while the turn is still running, as a tool of the
// silo would. Neither failure harms the turn itself: the outcome goes back to whoever asked for
// the file, and the row still completes.
TEST_F(WorkerTest, FilesSharedDuringATurnGoThroughTheSendBudgetToTheOutboundPort) {
  struct Case {
    const char* name;
    bool budget;
    int already_sent;
    FileSendOutcome expected;
  };
  const Case cases[] = {
      {"no file support",
       false,
       0,
       {FileSendOutcome::Kind::Failed, 0, "Outbound API error: file sending is unsupported"}},
      {"budget spent", true, 20, {FileSendOutcome::Kind::BudgetExhausted, 1700000300, {}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outbound_ = std::make_shared<FakeOutbound>(clock_, false, c.budget);
    auto grants = std::make_shared<FakeGrants>();
    auto w = worker();
    w->with_file_grants(grants);
    auto name = "f" + std::to_string(n++);
    queue(name, {.conversation = name});
    for (int i = 0; i < c.already_sent; ++i)
      ASSERT_TRUE(run(ledger_.record_send("budget:" + name, clock_->now())));
    std::optional<FileSendOutcome> got;
    // Captures the locals of this iteration by reference, which holds because drive() returns only
    // after the turn, and with it the prompt, has ended.
    prompt_->during = [&]() -> base::Awaitable<void> {
      auto send = grants->sender->send("/work/report.pdf", "report.pdf");
      got = co_await std::move(send);
    };
    drive(w->turn(name));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(grants->opened_for, "main/key:thread");
    // The turn closes the grant when it ends. The sender object lives on in the fake, so it has to
    // check the flag itself on each later call.
    EXPECT_FALSE(*grants->is_open);
    // Once the turn is over the grant's sender refuses.
    auto late = drive(grants->sender->send("/work/report.pdf", "report.pdf"));
    EXPECT_EQ(late.text, "file grant is closed");
    EXPECT_EQ(status(name), "completed");
  }
  // The last lambda refers to locals of the loop that no longer exist, so it must not stay behind
  // in the fake.
  prompt_->during = nullptr;
}

}  // namespace
}  // namespace taluvo::channel_core::testing

namespace taluvo::channel_core::testing {
namespace {

// Ignores the audio and gives a fixed text, so the whole prompt can be compared word for word.
class Transcript : public Transcriber {
 public:
  base::Awaitable<std::expected<std::string, MediaError>> transcribe(std::vector<std::uint8_t>,
                                                                     std::string) override {
    co_return std::string("call me back");
  }
};

class Describe : public ImageDescriber {
 public:
  base::Awaitable<std::expected<std::string, MediaError>> describe(
      std::vector<std::uint8_t>, std::string, std::optional<std::string>) override {
    co_return std::string("a receipt");
  }
};

// Refuses nothing and counts what it was asked.
class Store : public AttachmentStore {
 public:
  // Counts the calls of reserve(); the test expects none, as its documents have no known source to
  // be saved from.
  int reserved = 0;
  base::Awaitable<std::expected<std::shared_ptr<Reservation>, StoreError>> reserve(
      std::string, std::string, std::uint64_t) override {
    ++reserved;
    co_return std::make_shared<Reservation>("", 1);
  }
  base::Awaitable<std::expected<std::string, StoreError>> commit(std::uint64_t) override {
    co_return std::string("attachments/x");
  }
  base::Awaitable<void> abort(std::uint64_t) override { co_return; }
};

TEST_F(WorkerTest, AttachmentsBecomePromptLinesAfterTheMessageText) {
  Attachment voice;
  voice.kind = Attachment::Kind::Voice;
  voice.content_type = "audio/ogg";
  voice.bytes = std::vector<std::uint8_t>(100, 1);
  // Copied from the voice note, so the image keeps the 100 bytes and changes only kind and type.
  // Both carry their content with them, while the document below has just a name.
  Attachment image = voice;
  image.kind = Attachment::Kind::Image;
  image.content_type = "image/jpeg";
  Attachment document;
  document.kind = Attachment::Kind::Document;
  document.file_name = "a.pdf";

  struct Case {
    const char* text;
    std::vector<Attachment> attachments;
    const char* prompt;
  };
  // A blank line parts the message text from the attachment lines, which follow in the order of
  // the attachments. With an empty text there is no blank line, and the prompt starts with the
  // first attachment.
  const Case cases[] = {
      {"see attached",
       {voice, image},
       "see attached\n\n[voice note, transcribed] call me back\n[image]\na receipt"},
      {"", {voice}, "[voice note, transcribed] call me back"},
      // The source cannot tell the document's size: nothing is reserved.
      {"doc",
       {document},
       "doc\n\n[document: a.pdf] (attached, but its contents cannot be read here)"},
  };
  auto store = std::make_shared<Store>();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto w = worker();
    w->with_media_ports(std::make_shared<Transcript>(), std::make_shared<Describe>());
    w->with_attachment_store(store);
    auto name = "a" + std::to_string(n++);
    queue(name, {.conversation = name, .text = c.text, .attachments = c.attachments});
    drive(w->turn(name));
    ASSERT_FALSE(prompt_->calls.empty());
    EXPECT_EQ(prompt_->calls.back().text, c.prompt);
    EXPECT_EQ(status(name), "completed");
  }
  EXPECT_EQ(store->reserved, 0);
}

}  // namespace
}  // namespace taluvo::channel_core::testing

namespace taluvo::channel_core::testing {
namespace {

// Adds a store that writes real files below the test's temporary directory, so the tests can check
// both the prompt's wording and what is left on disk.
class SaveTest : public WorkerTest {
 protected:
  std::shared_ptr<TurnWorker> saving_worker() {
    auto w = worker();
    w->with_attachment_store(store_);
    return w;
  }
  // The document has a name but no bytes, so the worker has to fetch it from the source, where the
  // tests register the content under that file name. The message name doubles as the conversation,
  // which keeps the cases apart.
  void queue_document(const std::string& message, const std::string& name) {
    Attachment document;
    document.kind = Attachment::Kind::Document;
    document.file_name = name;
    queue(message, {.conversation = message, .text = "see", .attachments = {document}});
  }
  std::filesystem::path workspace() const { return dir_.path() / "workspace"; }
  // workspace() may be used in this initialiser because dir_ is inherited, and base classes are
  // constructed before the members of this class.
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>(workspace());
};

// Space is reserved first, and the reservation is then the limit for the download. A source that
// declares 10 bytes and sends 5000 is cut off at 10, the file is given up, and the prompt tells
// the silo that it was not saved. The turn completes in each case.
TEST_F(SaveTest, ADocumentIsReservedDownloadedWithinItsReservationCommittedAndNamed) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> declared;
    std::string content;
    const char* prompt;
    std::uint64_t reserved;
  };
  const Case cases[] = {
      {"report.pdf", 10, "0123456789",
       "see\n\n[document: report.pdf] (saved as attachments/report.pdf; read it with the "
       "read_attachment tool)",
       10},
      // Declared as ten bytes, five thousand arrive: stopped at the reservation.
      {"liar.pdf", 10, std::string(5000, 'x'),
       "see\n\n[document: liar.pdf] (too large to save: 1 MB, limit 2 GB)", 10},
      // Of unknown size: as much as the save limit is reserved.
      {"unsized.txt", std::nullopt, "abc",
       "see\n\n[document: unsized.txt] (saved as attachments/unsized.txt; read it with the "
       "read_attachment tool)",
       media::kSaveLimit},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source_->documents[c.name] = {c.declared, c.content};
    auto message = "s" + std::to_string(n++);
    queue_document(message, c.name);
    drive(saving_worker()->turn(message));
    EXPECT_EQ(status(message), "completed");
    ASSERT_FALSE(prompt_->calls.empty());
    EXPECT_EQ(prompt_->calls.back().text, c.prompt);
    EXPECT_EQ(store_->reserved_sizes.back(), c.reserved);
    // The two numbers must agree: a download allowed more than its reservation could take space
    // that was never set aside.
    EXPECT_EQ(source_->download_limits.back(), c.reserved);
  }
  // The first and the third document are saved; nothing of the second may remain under its final
  // name.
  EXPECT_EQ(store_->saved_files(), 2u);
  EXPECT_FALSE(std::filesystem::exists(workspace() / "attachments/liar.pdf"));
}

// The first attempt saves the file and then fails at the prompt. The second finds the saved file
// and names it again, so both prompts are the same, the source is asked for the content once, and
// no second copy appears beside the first.
TEST_F(SaveTest, ARetriedTurnNamesTheFileItSavedBefore) {
  source_->documents["report.pdf"] = {4, "data"};
  queue_document("r1", "report.pdf");
  prompt_->error = AgentPromptError{AgentPromptError::Kind::Failed, "main", "boom"};
  auto w = saving_worker();
  drive(w->turn("r1"));
  ASSERT_EQ(status("r1"), "queued");
  prompt_->error.reset();
  drive(w->turn("r1"));
  EXPECT_EQ(status("r1"), "completed");
  ASSERT_EQ(prompt_->calls.size(), 2u);
  EXPECT_EQ(prompt_->calls[0].text, prompt_->calls[1].text);
  EXPECT_EQ(source_->download_limits.size(), 1u);
  EXPECT_EQ(store_->saved_files(), 1u);
}

}  // namespace
}  // namespace taluvo::channel_core::testing
