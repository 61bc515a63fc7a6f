// The chat routes over a fake silo operations object: a turn's stream, its cancellation when
// the client goes away, the watch stream's replay, dedupe, gaps and wire limit.

#include "taluvo/management_server/routes_chat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <latch>

#include "taluvo/testing/refusing_ops.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using net::Method;

// Drives the chat routes and the watch stream with no real silo behind them. A test loads events
// into a fake operations object, sends a request through the management handler or opens a watch
// directly, and compares what comes out with the encoding of the same events. The fake keeps
// copies of its channel ends, its cancel token and its broadcast bus, so a test can hold a turn
// open, see a cancel arrive or count subscribers. State must be set on the fake before the request
// that uses it, while live events are sent after the watch is open.
ChatEvent text_event(std::string turn, std::string text) {
  ChatEvent e;
  e.turn_id = std::move(turn);
  e.kind = ChatText{std::move(text)};
  return e;
}
ChatEvent started_event(std::string turn) {
  ChatEvent e;
  e.turn_id = std::move(turn);
  e.kind = ChatStarted{"s", "browser", TurnOrigin::Browser};
  return e;
}
ChatEvent terminal_event(std::string turn) {
  ChatEvent e;
  e.turn_id = std::move(turn);
  e.kind = ChatTerminalEvent{ChatTerminal::Completed, false, std::nullopt};
  return e;
}
// Adds the framing of one server-sent event: 6 bytes of "data: " in front and a blank line behind,
// so 8 bytes more than the JSON itself.
std::string sse(const ChatEvent& e) {
  std::string s;
  append_chat_event(s, e);
  return "data: " + s + "\n\n";
}

// Keeps every thread of a runtime busy until it goes out of scope.
class HeldRuntime {
 public:
  // The number of threads must match the runtime's own. With fewer, a free thread could go on
  // serving the watcher; with more, the wait below would never end, because a blocked thread
  // cannot take a second task.
  HeldRuntime(base::Runtime& rt, int threads) : arrived_(threads) {
    for (int i = 0; i < threads; ++i)
      boost::asio::post(rt.context(), [&arrived = arrived_, released = released_] {
        // The latch is reached by reference, but the shared future is copied into each task, so a
        // task still waking up does not depend on this object being alive.
        arrived.count_down();
        released.wait();
      });
    // Returns only when every task is running. Each one blocks its thread, so the count reaches
    // zero only with that many different threads held.
    arrived_.wait();
  }
  ~HeldRuntime() { release_.set_value(); }

 private:
  // Declaration order matters here: released_ is made from release_ and so has to come after it.
  std::latch arrived_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Stands in for the silo operations, overriding just the three chat calls. Its public fields are
// both the script that a test writes and the record that it reads back afterwards.
class FakeChatOps : public RefusingOps {
 public:
  // What the next start_chat hands out.
  std::vector<ChatEvent> queued;
  // Goes into the turn's final slot rather than its queue. Left empty, the slot holds nullopt and
  // the turn has no final event.
  std::optional<ChatEvent> final_event;
  bool keep_open = false;  // the runner keeps its sender (a turn still running)
  std::optional<base::Sender<ChatEvent>> runner;
  std::optional<base::WatchSender<std::optional<ChatEvent>>> slot;
  base::CancellationToken last_cancel;
  std::string last_silo;
  std::optional<ChatError> refuse;

  // The size of 256 sets the lag numbers in the watch test: 300 events sent to a stalled receiver
  // leave 256 and lose the first 44.
  base::BroadcastSender<ChatEvent> bus{256};
  std::vector<ChatEvent> current;
  // A turn that starts while a watch is being set up: sent live, and in the snapshot.
  std::optional<ChatEvent> starts_during_watch;
  int watches = 0;

  base::Awaitable<std::expected<ChatTurnStream, ChatError>> start_chat(const SiloId& silo,
                                                                       ChatRequest) override {
    // Recorded before any refusal, so a test can see which name the route passed on even when the
    // turn is turned down.
    last_silo = std::string(silo.as_str());
    if (refuse) co_return std::unexpected(*refuse);
    auto [tx, rx] = base::channel<ChatEvent>(64);
    // Sends copies, because the tests later build their expected bytes from the same queued
    // events.
    for (auto& e : queued) tx.try_send(ChatEvent(e));
    base::WatchSender<std::optional<ChatEvent>> w(std::nullopt);
    auto wr = w.subscribe();
    if (final_event) w.send(final_event);
    // A new token for each turn. The fake's copy and the one in the returned stream have to share
    // their state, or the cancel test could not see the route's cancel.
    last_cancel = base::CancellationToken();
    // Without these copies both senders go away when the coroutine returns, and that is what ends
    // the stream after the queued events. Holding them makes the turn look as if it were still
    // running.
    if (keep_open) {
      runner = tx;
      slot = w;
    }
    co_return ChatTurnStream{std::move(rx), std::move(wr), last_cancel};
  }
  base::Awaitable<Result<ChatWatch>> watch_chat_with_current(const SiloId&) override {
    ++watches;
    auto snapshot = current;
    // The send comes before this call subscribes, so the new receiver gets the event from the
    // snapshot alone, while a feed that is already listening gets it live. A watcher joining that
    // feed therefore meets the event by both ways.
    if (starts_during_watch) {
      bus.send(*starts_during_watch);
      snapshot.push_back(*starts_during_watch);
    }
    co_return ChatWatch{std::move(snapshot), bus.subscribe()};
  }
  base::Awaitable<std::expected<bool, ChatError>> cancel_chat(const SiloId&,
                                                              std::string_view turn) override {
    // A turn named "running" is the only one this fake finds.
    co_return turn == "running";
  }
};

// Members are built in the order written, and that order is needed: state uses dir and ops, and
// handler uses state.
class ChatRoutesTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-chat"};
  std::shared_ptr<FakeChatOps> ops = std::make_shared<FakeChatOps>();
  ManagementState state = [&] {
    auto s = make_state(dir.path());
    s.silo_ops = ops;
    // The folder is spelled "Helper" while the requests say "helper", so a test can tell the
    // stored name from the one in the URL.
    std::filesystem::create_directories(dir / "ws/silos/Helper");
    return s;
  }();
  net::Handler handler = management_handler(state);

  net::Response send(net::Request r) { return handle(rt, handler, std::move(r)); }
  net::Response turn(std::string silo = "helper") {
    return send(request(Method::post, "/api/silos/" + silo + "/chat/turns", {bearer(), json_type()},
                        R"({"prompt":"hi","thread_id":"t","turn_id":"u1","mode":"new"})"));
  }
  // The stream's pieces until it ends (keep-alive comments never come within a test).
  std::vector<std::string> drain(net::Response& r, std::size_t max = 100) {
    auto read = [&]() -> base::Awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      // The cap is needed for a turn that is kept open: its stream has no end, and asking for one
      // piece more than was queued would wait for good.
      while (out.size() < max) {
        auto piece = co_await r.stream();
        if (!piece) break;
        out.push_back(*piece);
      }
      co_return out;
    };
    // On a strand, as a connection reads it: the stream's producer runs on the reader's strand.
    return taluvo::testing::run(rt, base::detail::run_on_a_strand(read()));
  }
};

TEST_F(ChatRoutesTest, TurnStreamsItsEventsThenTheFinalOneAndEnds) {
  ops->queued = {text_event("u1", "a"), text_event("u1", "b"), text_event("u1", "c")};
  ops->final_event = terminal_event("u1");
  auto r = turn();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ops->last_silo, "Helper") << "the stored spelling";
  EXPECT_EQ(*r.headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(*r.headers.get("cache-control"), "no-store");
  EXPECT_EQ(*r.headers.get("x-accel-buffering"), "no");
  // Events that are ready together may leave in one write: the bytes are what count.
  std::string streamed;
  for (const auto& piece : drain(r)) streamed += piece;
  EXPECT_EQ(streamed, sse(ops->queued[0]) + sse(ops->queued[1]) + sse(ops->queued[2]) +
                          sse(*ops->final_event));
}

// With no final event and no sender kept, the stream has to end by itself right after the one
// queued event, adding nothing of its own.
TEST_F(ChatRoutesTest, EmptyFinalSlotEndsAfterTheQueuedEvents) {
  ops->queued = {text_event("u1", "only")};
  auto r = turn();
  EXPECT_EQ(drain(r), std::vector<std::string>{sse(ops->queued[0])});
}

TEST_F(ChatRoutesTest, DroppingTheStreamCancelsTheTurn) {
  ops->queued = {text_event("u1", "first")};
  ops->keep_open = true;
  {
    // The response lives in this inner scope, and leaving it is what drops the stream. The token
    // is checked before that too, so a turn cancelled from the start would not pass.
    auto r = turn();
    EXPECT_EQ(drain(r, 1).size(), 1u);
    EXPECT_FALSE(ops->last_cancel.is_cancelled());
  }
  // Polled, because the cancel may reach the token a little after the response is gone.
  EXPECT_TRUE(taluvo::testing::eventually([&] { return ops->last_cancel.is_cancelled(); }));
}

// No folder named "ghost" exists. The turn route leaves the verdict to start_chat and passes the
// name on unchanged, while the watch route answers 404 itself.
TEST_F(ChatRoutesTest, UnknownSiloPassesToStartChatButWatchRefuses) {
  ops->refuse = ChatError::make(ChatErrorKind::NotRunning, "Agent service is not running");
  auto r = turn("ghost");
  EXPECT_EQ(ops->last_silo, "ghost");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"kind":"not_running","message":"Agent service is not running"})");
  auto w = send(request(Method::get, "/api/silos/ghost/chat/watch", {bearer()}));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, R"({"kind":"invalid","message":"Unknown silo"})");
}

TEST_F(ChatRoutesTest, CancelAnswersWhetherATurnWasFound) {
  auto yes = send(request(Method::post, "/api/silos/helper/chat/turns/running/cancel", {bearer()}));
  EXPECT_EQ(yes.body, R"({"requested":true})");
  auto no = send(request(Method::post, "/api/silos/helper/chat/turns/other/cancel", {bearer()}));
  EXPECT_EQ(no.status, 200);
  EXPECT_EQ(no.body, R"({"requested":false})");
}

TEST_F(ChatRoutesTest, WithoutOperationsEveryChatRouteIsInfrastructure) {
  state.silo_ops.reset();
  // A new handler is made after the reset, so the test does not rely on how the fixture's handler
  // holds its state.
  auto h = management_handler(state);
  for (auto [m, path] : std::vector<std::pair<Method, std::string>>{
           {Method::post, "/api/silos/helper/chat/turns"},
           {Method::get, "/api/silos/helper/chat/watch"},
           {Method::post, "/api/silos/helper/chat/turns/x/cancel"}}) {
    SCOPED_TRACE(path);
    // All three requests carry a complete turn body, so the turn route cannot refuse for a bad
    // body before it notices that the operations are absent.
    auto r = handle(rt, h,
                    request(m, path, {bearer(), json_type()},
                            R"({"prompt":"hi","thread_id":"t","turn_id":"u1","mode":"new"})"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"kind":"infrastructure","message":"Agent service unavailable"})");
  }
}

TEST_F(ChatRoutesTest, WatchReplaysDropsOneRepeatAndReportsGaps) {
  ops->current = {started_event("t1"), started_event("t2")};
  auto stream = taluvo::testing::run(rt, [&] { return chat_watch_stream(state, "HELPER"); });
  ASSERT_TRUE(stream);
  auto& w = **stream;
  // Dereferences without a check, so call it only when an event is due; an ended stream would have
  // nothing to point to.
  auto next = [&] { return taluvo::testing::run(rt, [&] { return w.next(); })->event; };
  EXPECT_EQ(next().turn_id, "t1");
  EXPECT_EQ(next().turn_id, "t2");
  ops->bus.send(started_event("t1"));  // repeat of a replayed turn: dropped once
  ops->bus.send(started_event("t1"));  // shown
  // At 70000 characters this text is over the wire limit, so the watcher gets a gap with one
  // missed event in its place. The gap has an empty turn_id although the text belonged to t2.
  ops->bus.send(text_event("t2", std::string(70000, 'x')));
  auto shown = next();
  EXPECT_EQ(shown.turn_id, "t1");
  EXPECT_TRUE(std::holds_alternative<ChatStarted>(shown.kind));
  std::string gap;
  append_chat_event(gap, next());
  EXPECT_EQ(gap, R"({"version":1,"turn_id":"","type":"gap","missed":1})");
  {
    // Sent while the runtime is held: the watcher falls behind by all of it at once.
    HeldRuntime held(rt, 2);
    for (int i = 0; i < 300; ++i) ops->bus.send(text_event("t3", std::to_string(i)));
  }
  auto lag = next();
  // 300 sent less the 256 the bus keeps is 44 lost, the texts "0" to "43". The gap comes first,
  // and the stream goes on with "44", the oldest one kept.
  ASSERT_TRUE(std::holds_alternative<ChatGap>(lag.kind));
  EXPECT_EQ(std::get<ChatGap>(lag.kind).missed, 44u);
  EXPECT_EQ(std::get<ChatText>(next().kind).text, "44");
}

TEST(ChatWireLimitTest, ExactlyTheLimitPasses) {
  ChatEvent e = text_event("t", "");
  std::string base;
  append_chat_event(base, e);
  auto sized = [&](std::size_t total) {
    // Each 'y' adds exactly one byte, as it needs no escaping. The empty event encodes to 51
    // bytes, so a total of 1000 would take 949 of them.
    return text_event("t", std::string(total - base.size(), 'y'));
  };
  auto at = within_wire_limit(sized(kChatWireLimit));
  EXPECT_TRUE(std::holds_alternative<ChatText>(at.kind));
  auto over = within_wire_limit(sized(kChatWireLimit + 1));
  EXPECT_TRUE(std::holds_alternative<ChatGap>(over.kind));
}

// The JSON a stream hands out is what its event encodes to after the wire-limit check, for a
// replayed event and live ones on either side of the limit.
TEST_F(ChatRoutesTest, WatchJsonIsTheCheckedEventsJson) {
  std::string empty;
  append_chat_event(empty, text_event("t", ""));
  auto sized = [&](std::size_t total) {
    return text_event("t", std::string(total - empty.size(), 'y'));
  };
  ops->current = {started_event("t1")};
  // The first text mixes quotes, a line break, a two-byte letter and a control character, so the
  // escaping must agree as well. The other two lie exactly at the limit and one byte above it.
  std::vector<ChatEvent> live = {text_event("t1", "a \"quoted\"\nline \u00e9 \x01"),
                                 sized(kChatWireLimit), sized(kChatWireLimit + 1)};
  auto stream = taluvo::testing::run(rt, [&] { return chat_watch_stream(state, "HELPER"); });
  ASSERT_TRUE(stream);
  auto& w = **stream;
  for (const auto& e : live) ops->bus.send(e);
  std::vector<ChatEvent> expected = ops->current;
  expected.insert(expected.end(), live.begin(), live.end());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    std::string want;
    append_chat_event(want, within_wire_limit(expected[i]));
    auto got = taluvo::testing::run(rt, [&] { return w.next(); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->json(), want);
    EXPECT_EQ(got->sse, "data: " + want + "\n\n");
  }
}

// Watchers of one silo share one subscription to its turn bus and one encoding per event; a
// watcher that joins a running feed still gets its own replay, and a turn starting while it
// joins shows once. The feed ends with its last watcher.
TEST_F(ChatRoutesTest, WatchersOfASiloShareOneFeed) {
  auto open = [&] {
    auto s = taluvo::testing::run(rt, [&] { return chat_watch_stream(state, "helper"); });
    EXPECT_TRUE(s && *s);
    return std::move(*s);
  };
  auto next = [&](ChatWatchStream& w) {
    return taluvo::testing::run(rt, [&] { return w.next(); });
  };
  // Opened while the snapshot is empty, so this watcher sees t1 only as a live event.
  auto a = open();
  ops->bus.send(started_event("t1"));
  EXPECT_EQ(next(*a)->event.turn_id, "t1");

  ops->current = {started_event("t1")};
  ops->starts_during_watch = started_event("t2");
  auto b = open();
  EXPECT_EQ(ops->watches, 2) << "every watcher takes its own snapshot";
  // The second snapshot came with a receiver of its own. A count of one shows that it was let go
  // and the first feed kept.
  EXPECT_EQ(ops->bus.receiver_count(), 1u);
  EXPECT_EQ(next(*b)->event.turn_id, "t1");
  EXPECT_EQ(next(*b)->event.turn_id, "t2");
  EXPECT_EQ(next(*a)->event.turn_id, "t2");

  ops->bus.send(text_event("t2", "shared"));
  auto from_a = next(*a);
  // If t2 had reached this watcher twice, the repeat would come out here in place of the text.
  auto from_b = next(*b);
  EXPECT_EQ(from_a, from_b) << "one encoding for both";
  EXPECT_EQ(from_b->json(), R"({"version":1,"turn_id":"t2","type":"text","text":"shared"})");

  a.reset();
  b.reset();
  // Must reach zero before the next watcher opens. Otherwise the count of one further down could
  // be the old feed and not a new one.
  EXPECT_TRUE(taluvo::testing::eventually([&] { return ops->bus.receiver_count() == 0; }));
  ops->starts_during_watch.reset();
  ops->current.clear();
  auto c = open();
  EXPECT_EQ(ops->bus.receiver_count(), 1u);
  ops->bus.send(text_event("t3", "again"));
  EXPECT_EQ(std::get<ChatText>(next(*c)->event.kind).text, "again");
}

}  // namespace
}  // namespace taluvo::management_server::testing
