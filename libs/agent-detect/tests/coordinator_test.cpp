/*
 * Exercises the coordinator that carries messages between terminals and agents, first on its inner
 * state and then through its coroutine calls. The state tests fill queues, retained messages,
 * reservations and lineage directly and start no tasks, so they touch them without the lock. The
 * delivery tests list terminals in a fake backend, publish states to the hub and move a manual
 * clock; a state change or a due timer then starts a pass that types queued text into the backend.
 * Timed steps wait until a task is parked on the clock before advancing it, because a task that
 * falls asleep later would count its deadline from the new time.
 */
#include "taluvo/agent_detect/coordinator.hpp"

#include <gtest/gtest.h>

#include "../src/coordinator/state.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/testing/fake_delegation.hpp"
#include "taluvo/testing/outcome.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::agent_detect {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Builds a message with the fixed text "hi" and queue time 1, so each one adds two bytes to the
// byte count. The label stays unset; leaving out from makes it look like a message from the
// operator.
QueuedTerminalMessage message(std::string id, std::string to,
                              std::optional<std::string> from = std::nullopt) {
  return QueuedTerminalMessage{std::nullopt,  std::move(id), std::move(from),
                               std::move(to), "hi",          1};
}

// Members are built in declaration order: the clock exists before the hub captures it, and the
// coordinator before shared refers into it. The runtime comes last and is therefore destroyed
// first, so the destructor body has to drain the background tasks while it still runs.
struct Fixture {
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<TerminalStateHub> hub =
      std::make_shared<TerminalStateHub>([c = clock] { return c->steady_now(); });
  std::shared_ptr<fake::Backend> backend = std::make_shared<fake::Backend>();
  std::shared_ptr<fake::Directory> directory = std::make_shared<fake::Directory>();
  TerminalDelegationCoordinator coordinator{backend, hub, clock};
  // A plain reference, not another shared_ptr: an extra owner kept here would hold the use count
  // above 1, and the destructor's wait would fail.
  detail::Shared& shared = *coordinator.shared();
  testing::StartedRuntime rt{2};

  // The coordinator's watchers and timers would stay parked on the clock and the hub; once
  // stopped they end on the runtime, which must not stop before they have.
  ~Fixture() {
    coordinator.stop();
    // A use count of 1 means no task still holds the shared state, and zero sleepers means no
    // timer is still parked on the clock. Both are polled because the tasks end on the runtime's
    // own schedule.
    EXPECT_TRUE(eventually(
        [&] { return coordinator.shared().use_count() == 1 && clock->sleepers() == 0; }));
  }

  void publish(const std::string& terminal, DetectedAgentState state, bool recognised = true,
               TerminalProgram program = TerminalProgram::claude_code) {
    hub->publish_with_recognition(TerminalStateRecord{terminal, 0, state, program}, recognised);
  }
  // Takes the mutex because watcher and timer tasks change the same state on the runtime while a
  // test polls this value.
  std::size_t queued(std::string_view terminal) {
    std::lock_guard g(shared.mutex);
    return shared.inner.queue_length(terminal);
  }
  std::size_t retained() {
    std::lock_guard g(shared.mutex);
    return shared.inner.undelivered.size();
  }
  // Lets background tasks run up to their next wait on the clock.
  void settle_tasks() { std::this_thread::sleep_for(20ms); }
};

// The limit is one total over all terminals: t3 has no messages of its own and is still refused
// because of what t1, t2 and the reservations hold. The 1000 retained messages stay below the
// separate cap of 1024, so none of them is dropped while the state is filled.
TEST(DelegationState, AdmissionCountsQueuedRetainedAndReservedTogether) {
  Fixture f;
  auto& inner = f.shared.inner;
  for (int i = 0; i < 3000; ++i) inner.append(message("q" + std::to_string(i), "t1"));
  for (int i = 0; i < 1000; ++i) inner.retain(message("r" + std::to_string(i), "t2"));
  inner.reserved = 95;
  EXPECT_EQ(inner.admit("t3", 0), std::nullopt);  // 4095 held
  // 3000 queued + 1000 retained + 96 reserved = 4096, which reaches the limit. A reservation
  // counts like a message, so several launches under way cannot together overshoot it.
  inner.reserved = 96;
  EXPECT_EQ(inner.admit("t3", 0),
            "cannot queue message for t3: 4096 undelivered messages are already retained");
  // A refusal makes no room by evicting: the queue and the retained list are as long as before.
  EXPECT_EQ(inner.queue_length("t1"), 3000u);
  EXPECT_EQ(inner.undelivered.size(), 1000u);
}

// Two bounds apply: one on a single message, 1048576 bytes, and one on all undelivered text,
// 67108864 bytes, which is 64 such messages. Both are inclusive, so a message that lands exactly
// on the bound is admitted.
TEST(DelegationState, AdmissionBoundsTheBytesOfEachMessageAndOfAllTogether) {
  Fixture f;
  auto& inner = f.shared.inner;
  EXPECT_EQ(inner.admit("t1", kMessageBytesLimit), std::nullopt);
  EXPECT_EQ(inner.admit("t1", kMessageBytesLimit + 1),
            "cannot queue message for t1: it holds 1048577 bytes, more than the 1048576 a "
            "message may hold");
  // Queued, retained and reserved text all count.
  auto big = message("q", "t1");
  big.text.assign(kMessageBytesLimit, 'x');
  for (int i = 0; i < 40; ++i) inner.append(big);
  for (int i = 0; i < 20; ++i) inner.retain(big);
  // 40 queued and 20 retained messages fill 60 of the 64 units, and this reserves 4 units less 10
  // bytes, giving 67108854. Ten more bytes reach the limit exactly and pass; eleven do not. The
  // sum works out only because text alone is counted, not ids or addresses.
  inner.reserved_bytes = 4 * kMessageBytesLimit - 10;
  EXPECT_EQ(inner.admit("t2", 10), std::nullopt);
  EXPECT_EQ(inner.admit("t2", 11),
            "cannot queue message for t2: undelivered messages already hold 67108854 bytes of "
            "the 67108864 allowed");
}

TEST(DelegationState, RetainedMessagesAreCappedOldestFirst) {
  // Retained messages are never retried; uncapped they would fill the limit for good.
  Fixture f;
  base::log::testing::Capture capture;
  auto& inner = f.shared.inner;
  // Two messages past the cap push out r0 and r1, one per call and with one log line each, so r2
  // becomes the oldest one left.
  for (std::size_t i = 0; i < kRetainedLimit + 2; ++i) {
    inner.retain(message("r" + std::to_string(i), "gone"));
  }
  EXPECT_EQ(inner.undelivered.size(), kRetainedLimit);
  EXPECT_EQ(inner.undelivered.front().id, "r2");
  // The retained list is full, yet new messages are admitted: 1024 retained is well under the
  // overall 4096, so dead messages alone cannot block queueing.
  EXPECT_EQ(inner.admit("t", 0), std::nullopt);
  auto lines = capture.messages("agent_detect::coordinator");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "dropping the oldest retained undelivered message r0 for gone: at most 1024 "
            "are kept");
}

// When a terminal exits, what happens to a queued message depends on whether a sender still waits
// for its outcome. A tracked id gets its failure text stored in failures for that sender; an
// untracked one moves to the retained list, where it can still be looked up. The starting mark and
// the known program go too, so a later terminal under the same id begins afresh.
TEST(DelegationState, PurgingMovesUntrackedMessagesAndFailsTrackedOnes) {
  Fixture f;
  base::log::testing::Capture capture;
  auto pending = f.coordinator.subscribe_pending("t1");
  auto& inner = f.shared.inner;
  inner.append(message("a", "t1"));
  inner.append(message("b", "t1"));
  inner.append(message("c", "t1"));
  // Marks b as having a waiting sender. That is why the log line below counts 2 messages although
  // 3 were queued.
  inner.tracked.insert("b");
  inner.starting.insert("t1");
  inner.programs["t1"] = AgentCliProgram::Codex;
  inner.publish_pending("t1");
  EXPECT_EQ(pending.get(), 3u);

  auto wake = inner.purge_exited("t1", "t1 exited");
  EXPECT_TRUE(wake.empty());
  EXPECT_EQ(inner.pending.count("t1"), 0u);
  ASSERT_EQ(inner.undelivered.size(), 2u);
  EXPECT_EQ(inner.undelivered[0].id, "a");
  EXPECT_EQ(inner.undelivered[1].id, "c");
  EXPECT_EQ(inner.failures.at("b"), "t1 exited");
  EXPECT_FALSE(inner.starting.contains("t1"));
  EXPECT_FALSE(inner.programs.contains("t1"));
  EXPECT_EQ(pending.get(), 0u);
  EXPECT_EQ(capture.messages("agent_detect::coordinator"),
            std::vector<std::string>{
                "terminal t1 exited with 2 undelivered queued message(s): t1 exited"});

  // An empty queue logs nothing and still publishes.
  auto other = f.coordinator.subscribe_pending("t2");
  EXPECT_TRUE(inner.purge_exited("t2", "t2 exited").empty());
  EXPECT_EQ(capture.messages("agent_detect::coordinator").size(), 1u);
}

// Lineage maps a child to its parent and is pruned when a new child arrives at the limit. An entry
// survives if its child is the target or the sender of an undelivered message.
TEST(DelegationState, LineagePrunesOnlyUnreferencedEntriesAndOnlyForNewChildren) {
  Fixture f;
  auto& inner = f.shared.inner;
  for (std::size_t i = 0; i < kLineageLimit; ++i) {
    inner.record_lineage("c" + std::to_string(i), "p");
  }
  // c1 is kept as the target of a queued message and c2 as the sender of a retained one, which
  // covers both fields and both lists.
  inner.append(message("m1", "c1"));
  inner.retain(message("m2", "x", "c2"));
  inner.record_lineage("c3", "q");  // an existing child never prunes
  EXPECT_EQ(inner.lineage.size(), kLineageLimit);
  // The new child triggers the prune. c3 goes too, although it was rewritten just before: a recent
  // update does not protect an entry, only a reference does.
  inner.record_lineage("new", "p");
  EXPECT_EQ(inner.lineage, (Lineage{{"c1", "p"}, {"c2", "p"}, {"new", "p"}}));
}

// A message concerns a subject if it touches the subject, a child passed in by the caller or a
// child known from lineage. Here "child" comes from the argument, "grand" from lineage, and
// "from-child" matches by its sender; the queued matches are listed ahead of the retained one.
TEST(DelegationState, MessagesConcerningASubject) {
  Fixture f;
  auto& inner = f.shared.inner;
  inner.lineage = {{"grand", "parent"}};
  inner.append(message("to-child", "child"));
  inner.append(message("unrelated", "x", "y"));
  inner.append(message("to-grand", "grand"));
  inner.retain(message("from-child", "elsewhere", "child"));
  auto ids = [](const std::vector<QueuedTerminalMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.id);
    return out;
  };
  EXPECT_EQ(ids(inner.undelivered_for(std::string("parent"), {"child"})),
            (std::vector<std::string>{"to-child", "to-grand", "from-child"}));
  // Without a subject nothing is filtered, so all four messages come back, the unrelated one
  // included.
  EXPECT_EQ(ids(inner.undelivered_for(std::nullopt, {})).size(), 4u);
}

TEST(DelegationState, RecordsAndHelpers) {
  // The exact strings pin the key order and how absent values are written: a missing from_label
  // drops its key altogether, while a missing from_terminal is written as null.
  QueuedTerminalMessage m{std::string("Lead"), "msg-1-1", std::nullopt, "t", "a\"b", 7};
  EXPECT_EQ(
      to_json(m),
      R"({"from_label":"Lead","id":"msg-1-1","from_terminal":null,"to_terminal":"t","text":"a\"b","queued_at_ms":7})");
  m.from_label.reset();
  m.from_terminal = "p";
  EXPECT_EQ(
      to_json(m),
      R"({"id":"msg-1-1","from_terminal":"p","to_terminal":"t","text":"a\"b","queued_at_ms":7})");
  EXPECT_EQ(
      to_json(TerminalDeliveryResult{"t", "queued", false, 2, std::nullopt, std::nullopt}),
      R"({"terminal_id":"t","status":"queued","delivered":false,"pending_messages":2,"parent_terminal_id":null,"child_terminal_id":null})");
  EXPECT_EQ(
      to_json(TerminalDelegationResult{"w1", "p", false, "screen", "needs_attention", "x"}),
      R"({"child_terminal_id":"w1","parent_terminal_id":"p","replied":false,"source":"screen","status":"needs_attention","text":"x"})");
  TerminalChildren c;
  c.children.push_back({"w1", "p", "codex", "idle"});
  c.parent_terminal_id = "p";
  EXPECT_EQ(
      to_json(c),
      R"({"children":[{"terminal_id":"w1","parent_terminal_id":"p","program":"codex","state":"idle"}],"pending_messages":0,"undelivered_messages":[],"parent_terminal_id":"p","child_terminal_id":null})");

  // Program names are matched by case, so "Codex" is not recognised, while "agy" is the accepted
  // name for Antigravity.
  auto codex = fake::record("t", "Codex");
  EXPECT_EQ(program_of(codex), std::nullopt);
  EXPECT_EQ(program_of(fake::record("t", "agy")), AgentCliProgram::Antigravity);
  // Replacing this label's value is enough to hide a terminal whose address matches, so live_in
  // checks the value and not just that the label is there. The second record has a good label but
  // has exited, which hides it as well.
  auto wrong_label = fake::record("t");
  wrong_label.labels["taluvo"] = "true";
  std::vector<TerminalRecord> records{wrong_label, fake::record("u", "claude", {}, "exited")};
  EXPECT_EQ(live_in(records, "t"), nullptr);
  EXPECT_EQ(live_in(records, "u"), nullptr);

  Fixture f;
  auto a = f.coordinator.next_message_id();
  auto b = f.coordinator.next_message_id();
  // An id joins the clock's wall time in milliseconds and a running counter. The manual clock
  // stands still between the two calls, so the counter alone keeps the ids apart.
  EXPECT_EQ(a, "msg-1700000000000-1");
  EXPECT_EQ(b, "msg-1700000000000-2");
}

// w1 has its parent in its terminal record, while w2 has it only in the lineage map, so both
// sources are covered.
TEST(DelegationState, DeliveryLinks) {
  Lineage lineage{{"w2", "lead"}};
  std::vector<TerminalRecord> records{fake::record("lead"), fake::record("w1", "codex", "lead"),
                                      fake::record("w2", "codex"), fake::record("solo")};
  struct Case {
    std::optional<std::string> from;
    std::string to;
    DeliveryLink link;
  };
  // The link names a parent and a child. All cases fit one order of choice: the target's parent if
  // it has one, otherwise the sender's parent, otherwise nothing. For w1 to w2 the target decides,
  // giving lead and w2; for w1 to solo the target has no parent, so the sender gives lead and w1.
  const Case cases[] = {
      {std::nullopt, "w1", {"lead", "w1"}},  // operator to a worker
      {std::nullopt, "solo", {}},            // operator to a root terminal
      {"lead", "w1", {"lead", "w1"}},        // parent to child
      {"w2", "lead", {"lead", "w2"}},        // child (by lineage) to parent
      {"w1", "w2", {"lead", "w2"}},          // sibling to sibling
      {"w1", "solo", {"lead", "w1"}},        // worker to an unrelated root
      {"stranger", "solo", {}},
  };
  for (const auto& c : cases) {
    // Points into records and is dereferenced below, so the target of each case has to be an
    // address listed there.
    const TerminalRecord* target = nullptr;
    for (const auto& r : records) {
      if (r.address == c.to) target = &r;
    }
    EXPECT_EQ(delivery_link(records, lineage, c.from, *target), c.link)
        << c.from.value_or("-") << " -> " << c.to;
  }
}

// The agent is named "helper" here but its queue and lineage use the address "chat/helper".
// Entries that have it as parent are removed, while the entry that has it as child stays.
TEST(DelegationState, ForgettingAChatAgentPurgesItsQueueAndItsChildrensLineage) {
  Fixture f;
  auto& inner = f.shared.inner;
  inner.append(message("m", "chat/helper"));
  inner.lineage = {{"w1", "chat/helper"}, {"chat/helper", "lead"}};
  f.coordinator.forget_chat_agent("helper", "agent helper was deleted");
  EXPECT_EQ(inner.undelivered.size(), 1u);
  EXPECT_EQ(inner.lineage, (Lineage{{"chat/helper", "lead"}}));
}

TEST(DelegationSlots, LaunchCheckOnlyForNamedChildren) {
  Fixture f;
  LaunchSpec plain;
  LaunchSpec named;
  named.child = ChildAgent{"scout", std::nullopt, "Scout", "lead", "work"};
  // With no check installed, a named child may launch.
  EXPECT_EQ(f.coordinator.check_launch(named, std::nullopt), std::nullopt);  // none installed
  f.coordinator.set_launch_check([](const LaunchSpec& s, const std::optional<std::string>& cwd) {
    return std::optional<std::string>(s.child->name + " refused in " + cwd.value_or("?"));
  });
  // The installed check reads s.child without testing it, so it must not be called for a launch
  // that has no child; the empty result shows it was not.
  EXPECT_EQ(f.coordinator.check_launch(plain, "/w"), std::nullopt);
  EXPECT_EQ(f.coordinator.check_launch(named, "/w"), "scout refused in /w");
  EXPECT_FALSE(f.coordinator.has_agent_directory());
  f.coordinator.set_agent_directory(f.directory);
  EXPECT_EQ(f.coordinator.agent_directory(), f.directory);
}

TEST(DelegationGuards, ReservationsAndQueuedTasksUndoOnDrop) {
  Fixture f;
  // A second owner of the shared state. It is declared after the fixture and so released before
  // the fixture's destructor waits for the use count to fall to 1.
  auto shared = f.coordinator.shared();
  {
    // The reservation holds one message slot and 40 bytes while the guard lives, so admission sees
    // text that is not queued yet. Leaving the scope without a commit gives both back.
    auto r = detail::QueueReservation::reserve(shared, "claude", 40);
    ASSERT_TRUE(r);
    EXPECT_EQ(shared->inner.reserved, 1u);
    EXPECT_EQ(shared->inner.reserved_bytes, 40u);
  }
  EXPECT_EQ(shared->inner.reserved, 0u);
  EXPECT_EQ(shared->inner.reserved_bytes, 0u);
  {
    auto r = detail::QueueReservation::reserve(shared, "claude", 40);
    // Commit trades the reservation for a queued message: the counters return to zero at once, so
    // the text is not counted twice, and the id is recorded as an initial task. Dropping the guard
    // afterwards must leave the queued message alone.
    r->commit(message("task", "w1"));
    EXPECT_EQ(shared->inner.reserved, 0u);
    EXPECT_EQ(shared->inner.reserved_bytes, 0u);
    EXPECT_TRUE(shared->inner.initial_tasks.contains("task"));
  }
  EXPECT_EQ(f.queued("w1"), 1u);  // committed: stays

  // Dropping a QueuedTask withdraws its message from the queue, so a task given up on is not typed
  // later.
  shared->inner.append(message("t2", "agent"));
  { detail::QueuedTask withdrawn(shared, "agent", "t2"); }
  EXPECT_EQ(f.queued("agent"), 0u);

  shared->inner.append(message("t3", "agent"));
  // in_flight names the message now being sent to a terminal. While that is t3, the dropped guard
  // must not withdraw it, because some of the text may already have been typed.
  shared->inner.in_flight["agent"] = {"t3", std::make_shared<detail::SettleNotifier>()};
  { detail::QueuedTask typing(shared, "agent", "t3"); }
  EXPECT_EQ(f.queued("agent"), 1u);  // being typed: kept
}

// ----- delivery, in virtual time -----------------------------------------------------------

TEST(DelegationDelivery, QueuedForABusyWorkerTypedWhenItIsIdleWithItsLabel) {
  Fixture f;
  f.backend->set_records({fake::record("lead"), fake::record("w1", "claude", "lead")});
  f.publish("w1", DetectedAgentState::working);
  // The target is working, so the send does not wait for it: it returns "queued" at once with one
  // message pending, and the parent and child come from w1's record.
  auto result =
      testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
        auto op1 = f.coordinator.send_message("lead", "w1", "status?", false, "Lead");
        co_return co_await std::move(op1);
      });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "queued");
  EXPECT_FALSE(result->delivered);
  EXPECT_EQ(result->pending_messages, 1u);
  EXPECT_EQ(result->parent_terminal_id, "lead");
  EXPECT_EQ(result->child_terminal_id, "w1");
  EXPECT_TRUE(f.backend->sent_texts().empty());

  f.publish("w1", DetectedAgentState::idle, true);  // the watcher runs a pass
  ASSERT_TRUE(eventually([&] { return f.backend->sent_texts().size() == 1; }));
  // The sender's label is put in front when the message is typed. A send without a label types the
  // bare text, as the dwell test below shows with "go".
  EXPECT_EQ(f.backend->sent_texts()[0].text, "From Lead:\nstatus?");
  EXPECT_TRUE(eventually([&] { return f.queued("w1") == 0; }));
}

TEST(DelegationDelivery, AStartingWorkerDwellsIdleBeforeItsFirstDelivery) {
  Fixture f;
  f.backend->set_records({fake::record("w1")});
  {
    std::lock_guard g(f.shared.mutex);
    f.shared.inner.starting.insert("w1");
  }
  f.publish("w1", DetectedAgentState::idle, true);
  // The dwell runs from the moment idle was seen, not from the send. With 200 ms already gone and
  // 400 ms left on the timer below, the whole dwell is 600 ms.
  f.clock->advance(200ms);
  auto result =
      testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
        auto op2 = f.coordinator.send_message(std::nullopt, "w1", "go", false, std::nullopt);
        co_return co_await std::move(op2);
      });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "queued");
  // One dwell timer for the remaining 400 ms.
  ASSERT_TRUE(eventually([&] { return f.clock->sleepers() == 1; }));
  EXPECT_EQ(*f.clock->next_deadline() - f.clock->steady_now(), 400ms);
  f.clock->advance(399ms);
  // One millisecond short of the deadline. The pause gives background tasks real time to run, so a
  // delivery made too early would show up in the next check.
  f.settle_tasks();
  EXPECT_TRUE(f.backend->sent_texts().empty());
  f.clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return f.backend->sent_texts().size() == 1; }));
  EXPECT_EQ(f.backend->sent_texts()[0].text, "go");
  // Declared after the fixture, so the lock is released before the fixture's destructor stops the
  // coordinator.
  std::lock_guard g(f.shared.mutex);
  EXPECT_FALSE(f.shared.inner.starting.contains("w1"));
}

TEST(DelegationDelivery, AStillStartingTargetIsRetriedAfter150Milliseconds) {
  Fixture f;
  // No state is published for this goose terminal, yet the send is attempted at once, as the
  // attempt count of 1 shows. The claude workers above are held until they are seen idle.
  f.backend->set_records({fake::record("g1", "goose")});
  f.backend->set_send_mode("g1", fake::Backend::SendMode::still_starting);
  auto result =
      testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
        auto op3 = f.coordinator.send_message(std::nullopt, "g1", "go", false, std::nullopt);
        co_return co_await std::move(op3);
      });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "queued");
  EXPECT_EQ(f.backend->attempt_count(), 1u);
  ASSERT_TRUE(eventually([&] { return f.clock->sleepers() == 1; }));
  EXPECT_EQ(*f.clock->next_deadline() - f.clock->steady_now(), 150ms);
  // Switched while the retry timer is still parked, so the attempt made after 150 ms is the one
  // that succeeds.
  f.backend->set_send_mode("g1", fake::Backend::SendMode::ok);
  f.clock->advance(150ms);
  ASSERT_TRUE(eventually([&] { return f.backend->sent_texts().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return f.queued("g1") == 0; }));
}

TEST(DelegationDelivery, AMessageFailingOnALiveTargetIsRetainedAfterBoundedRetries) {
  Fixture f;
  base::log::testing::Capture capture;
  f.backend->set_records({fake::record("g1", "goose")});
  f.backend->set_send_mode("g1", fake::Backend::SendMode::fail);
  {
    std::lock_guard g(f.shared.mutex);
    f.shared.inner.programs["g1"] = AgentCliProgram::Goose;
    // Messages appended straight to the queue are untracked: no send call waits for them, so
    // giving up moves them to the retained list instead of returning an error to a sender.
    f.shared.inner.append(message("stuck", "g1"));
    f.shared.inner.append(message("behind", "g1"));
  }
  // Each pass tries the head of the queue and reports its failure. After the last allowed attempt
  // "stuck" leaves the queue, so one undeliverable message cannot block "behind" for good.
  for (std::uint32_t i = 1; i <= detail::kDeliveryAttempts; ++i) {
    auto failure = testing::run(f.rt, [&]() -> Task<std::optional<std::string>> {
      auto op4 = f.coordinator.deliver_pending();
      co_return co_await std::move(op4);
    });
    EXPECT_EQ(failure, "delivery to g1 failed: protocol violation: send refused");
  }
  EXPECT_EQ(f.retained(), 1u);
  EXPECT_EQ(f.queued("g1"), 1u);  // the message behind it now leads
  f.backend->set_send_mode("g1", fake::Backend::SendMode::ok);
  testing::run(f.rt, [&]() -> Task<std::optional<std::string>> {
    auto op5 = f.coordinator.deliver_pending();
    co_return co_await std::move(op5);
  });
  ASSERT_EQ(f.backend->sent_texts().size(), 1u);
  EXPECT_EQ(f.queued("g1"), 0u);
  auto lines = capture.messages("agent_detect::coordinator");
  // The text spells out 5, the value of kDeliveryAttempts, so changing that constant means
  // changing this string as well.
  EXPECT_EQ(lines.back(),
            "message stuck to g1 failed 5 times and will not be retried: delivery to g1 failed: "
            "protocol violation: send refused");
}

TEST(DelegationDelivery, AnUnansweredSendSettlesAsFailedNotGone) {
  Fixture f;
  f.backend->set_records({fake::record("g1", "goose")});
  f.backend->set_send_mode("g1", fake::Backend::SendMode::hang);
  testing::Outcome<std::expected<TerminalDeliveryResult, std::string>> result;
  // Named: the coroutine refers to the lambda's captures for its whole run.
  auto body = [&]() -> Task<void> {
    auto op6 = f.coordinator.send_message(std::nullopt, "g1", "go", false, std::nullopt);
    result.set(co_await std::move(op6));
  };
  f.rt.spawn(body());
  // The one sleeper is the send's timeout. Advancing before it is parked would start its 10
  // seconds from the later time, and the send would not end.
  ASSERT_TRUE(eventually([&] { return f.clock->sleepers() == 1; }));
  f.clock->advance(10s);
  ASSERT_TRUE(eventually([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(),
            "delivery to g1 failed: terminal.send to g1 did not answer within 10 seconds");
  // Tracked: the failure went to the caller; the terminal was not purged.
  EXPECT_EQ(f.retained(), 0u);
  std::lock_guard g(f.shared.mutex);
  // The unanswered send must clear its in-flight entry; one left behind would make the terminal
  // look as if it were still being typed into.
  EXPECT_TRUE(f.shared.inner.in_flight.empty());
}

// The daemon may have typed a message it did not answer for: typing it again could type it twice.
TEST(DelegationDelivery, AnUnansweredUntrackedSendIsKeptAndNeverRetyped) {
  Fixture f;
  f.backend->set_records({fake::record("g1", "goose")});
  f.backend->set_send_mode("g1", fake::Backend::SendMode::hang);
  {
    std::lock_guard g(f.shared.mutex);
    f.shared.inner.programs["g1"] = AgentCliProgram::Goose;
    f.shared.inner.append(message("maybe-typed", "g1"));
  }
  testing::Outcome<std::optional<std::string>> failure;
  auto body = [&]() -> Task<void> {
    auto op = f.coordinator.deliver_pending();
    failure.set(co_await std::move(op));
  };
  f.rt.spawn(body());
  ASSERT_TRUE(eventually([&] { return f.clock->sleepers() == 1; }));
  f.clock->advance(10s);
  ASSERT_TRUE(eventually([&] { return failure.has_value(); }));
  // Nobody waits for this message, so it is retained after a single timeout, without the five
  // attempts a plain refusal gets.
  EXPECT_EQ(f.retained(), 1u);
  EXPECT_EQ(f.queued("g1"), 0u);
  // The backend would accept a send from here on, so the attempt count staying at 1 shows that the
  // coordinator itself did not try again.
  f.backend->set_send_mode("g1", fake::Backend::SendMode::ok);
  testing::run(f.rt, [&]() -> Task<std::optional<std::string>> {
    auto op = f.coordinator.deliver_pending();
    co_return co_await std::move(op);
  });
  EXPECT_EQ(f.backend->attempt_count(), 1u);
  EXPECT_TRUE(f.backend->sent_texts().empty());
}

// While the daemon cannot be reached the watcher looks again less and less often.
TEST(DelegationDelivery, AWatcherBacksOffWhileItsLookupsFail) {
  Fixture f;
  f.backend->set_records({fake::record("w1")});
  f.publish("w1", DetectedAgentState::working);
  {
    std::lock_guard g(f.shared.mutex);
    f.shared.inner.append(message("waiting", "w1"));
  }
  f.coordinator.watch(f.rt.executor(), "w1");
  // Set before the terminal is removed from the hub, so that the very first lookup already fails.
  f.backend->set_list_error("socket gone");
  f.hub->remove("w1");  // its observation ends: the watcher looks the terminal up
  // The pause doubles from 50 ms to 3200 ms; the next doubling would be 6400 ms and is capped at
  // 5000 ms. The second 5000 shows that the cap holds.
  for (auto pause : {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms}) {
    ASSERT_TRUE(eventually([&] { return f.clock->sleepers() == 1; }));
    EXPECT_EQ(*f.clock->next_deadline() - f.clock->steady_now(), pause);
    f.clock->advance(pause);
  }
}

TEST(DelegationDelivery, AGoneTargetPurgesItsQueue) {
  Fixture f;
  // The target is missing from the terminal list, so one failed send is enough to retain its whole
  // queue, b included, with no further attempts.
  f.backend->set_records({});
  f.backend->set_send_mode("g1", fake::Backend::SendMode::fail);
  {
    std::lock_guard g(f.shared.mutex);
    f.shared.inner.programs["g1"] = AgentCliProgram::Goose;
    f.shared.inner.append(message("a", "g1"));
    f.shared.inner.append(message("b", "g1"));
  }
  testing::run(f.rt, [&]() -> Task<std::optional<std::string>> {
    auto op7 = f.coordinator.deliver_pending();
    co_return co_await std::move(op7);
  });
  EXPECT_EQ(f.retained(), 2u);
  EXPECT_EQ(f.queued("g1"), 0u);
}

TEST(DelegationDelivery, ACancelledSendKeepsItsMessageQueued) {
  Fixture f;
  f.backend->set_records({fake::record("w1")});
  f.publish("w1", DetectedAgentState::working);
  f.backend->set_send_mode("w1", fake::Backend::SendMode::hang);
  testing::run(f.rt, [&]() -> Task<void> {
    auto send = f.coordinator.send_message(std::nullopt, "w1", "later", false, std::nullopt);
    auto give_up = f.clock->sleep_for(0ms);
    // A race of the app's own kind, on one strand: the arm given up on is not running elsewhere.
    auto racing = base::detail::race(std::move(send), std::move(give_up));
    (void)co_await std::move(racing);
  });
  EXPECT_EQ(f.queued("w1"), 1u);
  {
    std::lock_guard g(f.shared.mutex);
    // With its caller gone the message must not stay tracked, or a later failure would be stored
    // for a sender that no longer waits instead of the message being retained.
    EXPECT_TRUE(f.shared.inner.tracked.empty());
  }
  f.backend->set_send_mode("w1", fake::Backend::SendMode::ok);
  // The queued message outlives the cancelled call: the next idle state is enough to have it
  // typed.
  f.publish("w1", DetectedAgentState::idle, true);
  ASSERT_TRUE(eventually([&] { return f.backend->sent_texts().size() == 1; }));
}

// A chat address can be refused in three ways: as an unknown terminal while no directory is
// installed, as an agent that is not running, and as a running chat agent when the session has no
// means of local delivery.
TEST(DelegationDelivery, ChatTargetsWithoutDeliveryOrDirectory) {
  Fixture f;
  auto refused =
      testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
        auto op8 = f.coordinator.send_message("lead", "chat/helper", "x", false, std::nullopt);
        co_return co_await std::move(op8);
      });
  EXPECT_EQ(refused.error(), "chat/helper is not a live Taluvo terminal");
  f.coordinator.set_agent_directory(f.directory);
  f.directory->agents["helper"] = LiveAgent::chat();
  f.directory->agents["sleepy"] = LiveAgent::not_running();
  auto sleepy =
      testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
        auto op9 = f.coordinator.send_message("lead", "chat/sleepy", "x", false, std::nullopt);
        co_return co_await std::move(op9);
      });
  EXPECT_EQ(sleepy.error(),
            "agent sleepy is not running; reopen it with terminal_handoff or terminal_assign and "
            "agent \"sleepy\"");
  auto failed =
      testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
        auto op10 = f.coordinator.send_message("lead", "chat/helper", "x", false, std::nullopt);
        co_return co_await std::move(op10);
      });
  EXPECT_EQ(failed.error(),
            "delivery to chat/helper failed: Local delivery is not available in this Taluvo "
            "session");
}

TEST(DelegationSend, RefusalsBeforeAnythingIsQueued) {
  Fixture f;
  auto shell = fake::record("sh1", "shell");
  f.backend->set_records({shell});
  auto send = [&](std::string to) {
    return testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
      auto op11 = f.coordinator.send_message(std::nullopt, to, "x", false, std::nullopt);
      co_return co_await std::move(op11);
    });
  };
  EXPECT_EQ(send("sh1").error(), "terminal sh1 is a shell; only a person can type into it");
  EXPECT_EQ(send("nope").error(), "nope is not a live Taluvo terminal");
  // When the terminal list cannot be read, the error says so even for a terminal that was just
  // refused as a shell: the lookup comes before any judgement of the target.
  f.backend->set_list_error("socket gone");
  EXPECT_EQ(send("sh1").error(), "could not verify terminal sh1: protocol violation: socket gone");
  EXPECT_EQ(f.queued("sh1"), 0u);
}

TEST(DelegationSend, AnOperatorSendTypesAtOnceAheadOfTheQueue) {
  Fixture f;
  f.backend->set_records({fake::record("w1")});
  f.publish("w1", DetectedAgentState::working);
  {
    std::lock_guard g(f.shared.mutex);
    f.shared.inner.append(message("older", "w1"));
  }
  auto r = testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
    // The true argument asks for typing at once. It passes over both the working state and the
    // older message, which stays queued and accounts for the one pending.
    auto op12 = f.coordinator.send_message(std::nullopt, "w1", "now", true, std::nullopt);
    co_return co_await std::move(op12);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "delivered");
  EXPECT_EQ(r->pending_messages, 1u);
  ASSERT_EQ(f.backend->sent_texts().size(), 1u);
  EXPECT_EQ(f.backend->sent_texts()[0].text, "now");
}

TEST(DelegationSend, AReplyToAWaitingParentIsCapturedNotTyped) {
  Fixture f;
  auto [tx, rx] = base::one_shot<std::string>();
  {
    std::lock_guard g(f.shared.mutex);
    // The entry is keyed by the child and names the parent that waits. A message from w1 to lead
    // fits it, so the text goes to the waiting receiver; it counts as delivered although the
    // backend lists no terminals and nothing is typed.
    f.shared.inner.handoff_waiters["w1"] = {
        "lead", std::make_shared<base::OneShotSender<std::string>>(std::move(tx))};
  }
  auto r = testing::run(f.rt, [&]() -> Task<std::expected<TerminalDeliveryResult, std::string>> {
    auto op13 = f.coordinator.send_message("w1", "lead", "the answer", false, std::nullopt);
    co_return co_await std::move(op13);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(
      base::json::write(*r),
      R"({"terminal_id":"lead","status":"delivered","delivered":true,"pending_messages":0,"parent_terminal_id":"lead","child_terminal_id":"w1"})");
  // The reply was sent before this call, so the channel has to hold the value until it is
  // received.
  auto got = testing::run(f.rt, [&]() -> Task<std::optional<std::string>> {
    auto op14 = rx.receive();
    co_return co_await std::move(op14);
  });
  EXPECT_EQ(got, "the answer");
  EXPECT_TRUE(f.backend->sent_texts().empty());
}

TEST(DelegationChildren, ListingAndWhatAnAgentCallerMaySee) {
  Fixture f;
  // Two trees: lead has w1, which has w2, and other has o1. The shell also names lead as its
  // parent but is left out of the listings.
  f.backend->set_records({fake::record("lead"), fake::record("w1", "codex", "lead"),
                          fake::record("w2", "claude", "w1"), fake::record("other"),
                          fake::record("o1", "codex", "other"),
                          fake::record("sh", "shell", "lead")});
  f.publish("w1", DetectedAgentState::blocked);
  {
    std::lock_guard g(f.shared.mutex);
    f.shared.inner.append(message("to-w1", "w1"));
    f.shared.inner.append(message("to-o1", "o1", "other"));
  }
  auto list = [&](std::optional<std::string> caller, std::optional<std::string> parent) {
    return testing::run(f.rt, [&]() -> Task<std::expected<TerminalChildren, std::string>> {
      auto op15 = f.coordinator.children_for_caller(caller, parent);
      co_return co_await std::move(op15);
    });
  };
  // Without a parent argument an agent sees its own direct children, so w2 is missing here, and
  // the message to o1 is neither listed nor counted.
  auto mine = list("lead", std::nullopt);
  ASSERT_TRUE(mine);
  EXPECT_EQ(
      to_json(*mine),
      R"({"children":[{"terminal_id":"w1","parent_terminal_id":"lead","program":"codex","state":"blocked"}],"pending_messages":1,"undelivered_messages":[{"id":"to-w1","from_terminal":null,"to_terminal":"w1","text":"hi","queued_at_ms":1}],"parent_terminal_id":"lead","child_terminal_id":"w1"})");
  EXPECT_TRUE(list("lead", "w1"));  // a descendant
  EXPECT_EQ(list("lead", "other").error(),
            "other is not lead or one of its descendants; an agent can list only its own children");
  // Access runs downwards: w1 is a descendant of lead and may not list the children of its own
  // ancestor.
  EXPECT_EQ(list("w1", "lead").error(),
            "lead is not w1 or one of its descendants; an agent can list only its own children");
  auto all = list(std::nullopt, std::nullopt);  // the operator
  ASSERT_TRUE(all);
  // The operator sees w1, w2 and o1 from both trees. With several children no single one is named,
  // unlike the listing above with its one child.
  EXPECT_EQ(all->children.size(), 3u);
  EXPECT_EQ(all->pending_messages, 2u);
  EXPECT_EQ(all->child_terminal_id, std::nullopt);
}

TEST(DelegationChildren, AgentNames) {
  Fixture f;
  f.backend->set_records({fake::record("t1")});
  auto resolve = [&](std::string name) {
    return testing::run(f.rt, [&]() -> Task<std::expected<std::string, std::string>> {
      auto op16 = f.coordinator.agent_terminal(name);
      co_return co_await std::move(op16);
    });
  };
  EXPECT_EQ(resolve("scout"), "scout");  // no directory: taken as a terminal id
  f.coordinator.set_agent_directory(f.directory);
  // The agent named t1 clashes on purpose with the listed terminal t1 and points elsewhere, so the
  // result shows which of the two wins.
  f.directory->agents = {{"scout", LiveAgent::terminal("t9")},
                         {"t1", LiveAgent::terminal("t7")},
                         {"helper", LiveAgent::chat()},
                         {"broken", LiveAgent::failed("agent store error: x")}};
  EXPECT_EQ(resolve("t1"), "t1");  // a listed terminal wins over a name
  EXPECT_EQ(resolve("scout"), "t9");
  EXPECT_EQ(resolve("helper"), "chat/helper");
  EXPECT_EQ(resolve("broken").error(), "agent store error: x");
  // A name found neither among the terminals nor in the directory is passed through unchanged as a
  // terminal id, not reported as an error.
  EXPECT_EQ(resolve("nobody"), "nobody");
}

}  // namespace
}  // namespace taluvo::agent_detect
