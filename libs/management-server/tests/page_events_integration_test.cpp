// The page-events WebSocket over a real socket: tickets, the origin check, subscriptions,
// refusals by close code, heartbeats in virtual time, and overflow.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "taluvo/base/json.hpp"
#include "taluvo/core/records/control_plane_contract/events.hpp"
#include "taluvo/management_server/routes_page_events.hpp"
#include "taluvo/net/server.hpp"
#include "taluvo/net/websocket_client.hpp"
#include "taluvo/testing/refusing_ops.hpp"
#include "test_support.hpp"

namespace taluvo::management_server::testing {
namespace {

using taluvo::testing::run;

// Runs the management server on a loopback port in one runtime and real WebSocket clients in
// another, then compares the JSON frames and close codes the clients receive. Chat events come
// from a fake silo backend as a replayed list followed by a live bus, and terminal states from a
// fake observer whose sender the test holds. Tickets and heartbeats share a manual clock, so time
// passes only when a test advances it. A test starts the server, mints a ticket, connects, reads
// the ready message and then subscribes. The later tests fill the kernel's socket buffers to see
// how a client that stops reading is closed.
class WatchOps : public RefusingOps {
 public:
  base::BroadcastSender<ChatEvent> bus{256};
  // Replayed to a new watcher before anything from the bus. It must be filled before the
  // subscription, because the watch takes its contents at that moment.
  std::vector<ChatEvent> current;
  base::Awaitable<Result<ChatWatch>> watch_chat_with_current(const SiloId&) override {
    // The silo id is ignored, so watchers of different silos get the same replay and the same live
    // events.
    co_return ChatWatch{current, bus.subscribe()};
  }
};

class OneTerminalObserver : public TerminalStateObserver {
 public:
  // The sending end for the latest "t1" subscription. It is empty until a client subscribes, and
  // resetting it destroys the sender, which ends the observation the server is reading.
  std::optional<base::Sender<core::TerminalStateEvent>> feed;
  base::Awaitable<
      std::expected<base::Receiver<core::TerminalStateEvent>, std::variant<NotFound, std::string>>>
  subscribe_terminal(std::string_view id) override {
    // The two error alternatives lead to different close reasons: the string here reaches the
    // client as "unavailable", while NotFound below becomes "not_found".
    if (id == "broken")
      co_return std::unexpected(std::variant<NotFound, std::string>(std::string("daemon down")));
    if (id != "t1") co_return std::unexpected(std::variant<NotFound, std::string>(NotFound{}));
    auto [tx, rx] = base::channel<core::TerminalStateEvent>(8);
    // Stored before the receiver is returned, so a test that has read the "subscribed" reply can
    // already send through it.
    feed.emplace(std::move(tx));
    co_return std::move(rx);
  }
  void observe_terminal(const TerminalInfo&) override {}
  std::optional<std::chrono::steady_clock::duration> recognised_idle_for(
      std::string_view) override {
    return std::nullopt;
  }
};

class PageEventsTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime server_rt{1};
  // Client calls run on their own runtime, so waiting for one does not occupy the runtime that has
  // to answer it.
  taluvo::testing::StartedRuntime client_rt{2};
  taluvo::testing::TempDir dir{"mgmt-events"};
  // Shared by the ticket store and the server state: one advance both ages tickets and moves
  // heartbeats on.
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<WatchOps> ops = std::make_shared<WatchOps>();
  ManagementState state;
  base::CancellationToken stop;
  std::uint16_t port = 0;

  std::shared_ptr<OneTerminalObserver> observer = std::make_shared<OneTerminalObserver>();

  // Must run before ticket() and connect(), since it creates the ticket store and binds the port.
  // The state is replaced whole by make_state, so the test's own parts are put in afterwards and
  // the handler is built last.
  void start(PageEventsLimits limits = {}) {
    // The one silo that exists by default; a chat subscription to a name without a directory is
    // answered "not_found".
    std::filesystem::create_directories(dir / "ws/silos/known");
    state = make_state(dir.path());
    state.terminal_state_observer = observer;
    state.clock = clock;
    state.page_event_tickets = std::make_shared<TicketStore>(clock);
    state.page_events_limits = limits;
    state.silo_ops = ops;
    // Port 0 lets the system pick a free port, which is read back before the listener is moved
    // into the server.
    auto l = net::Listener::bind_loopback(server_rt.context().get_executor(), 0);
    ASSERT_TRUE(l);
    port = l->port();
    state.bound_port->store(port);
    boost::asio::co_spawn(server_rt.context(),
                          net::serve(std::move(*l), management_handler(state), stop),
                          boost::asio::detached);
  }
  void TearDown() override { stop.cancel(); }

  // A refused handshake comes back as an error carrying the HTTP status, so tests can tell a bad
  // origin (403) from a bad ticket (401).
  std::expected<net::WebSocketClient, net::ClientError> connect(
      std::string ticket, std::string origin = "http://127.0.0.1:3333") {
    net::WebSocketConnectOptions o;
    o.headers = {{"Origin", origin}};
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/events?ticket=" + ticket;
    using R = std::optional<std::expected<net::WebSocketClient, net::ClientError>>;
    auto r = run(client_rt, [&]() -> base::Awaitable<R> {
      co_return co_await net::WebSocketClient::connect(url, o);
    });
    return std::move(*r);
  }
  // Gives the next message parsed, or a JSON string such as "closed:1002:invalid message" once the
  // connection has ended. Server messages are objects, so is_string() tells the two apart; a
  // missing close code shows as 0.
  base::json::Value next(net::WebSocketClient& c) {
    auto m = run(client_rt, [&] { return c.receive(); });
    if (!m)
      return base::json::Value("closed:" + std::to_string(m.error().close_code.value_or(0)) + ":" +
                               m.error().close_reason);
    return *base::json::parse(m->data);
  }
  // Reads what the client is sent until the connection ends (at most `most` messages); the last
  // is how it ended.
  base::json::Value last_message(net::WebSocketClient& c, std::size_t most) {
    base::json::Value last;
    // One read more than `most`, to leave room for the ending itself: with `most` at 2, two
    // messages and then the close. If the connection is still open after that, the last message is
    // returned and is not a string.
    for (std::size_t i = 0; i <= most; ++i) {
      last = next(c);
      if (last.is_string()) break;
    }
    return last;
  }
  void say(net::WebSocketClient& c, std::string text) {
    ASSERT_TRUE(run(client_rt, [&] { return c.send_text(text); }));
  }
  std::string ticket() { return state.page_event_tickets->mint(kPageEventsTicketId); }
};

// The foreign origin is refused with 403 and the same ticket then still connects, which shows that
// the origin is checked before the ticket is used up.
TEST_F(PageEventsTest, TicketsAreOneUseAndTheOriginIsCheckedFirst) {
  start();
  auto t = ticket();
  auto foreign = connect(t, "http://evil.example");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().status.value_or(0), 403u);
  auto c = connect(t);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(next(*c), base::json::parse(R"({"type":"ready","version":1})").value());
  auto again = connect(t);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status.value_or(0), 401u);
  auto late = ticket();
  // Thirty-one virtual seconds are past the ticket's life, so a ticket that was never used is
  // refused as well.
  clock->advance(std::chrono::seconds(31));
  EXPECT_EQ(connect(late).error().status.value_or(0), 401u);
}

TEST_F(PageEventsTest, SubscriptionsAnswerAndForward) {
  start();
  auto c = connect(ticket());
  ASSERT_TRUE(c);
  // The ready message comes first on a new connection and has to be read off before any reply can
  // be compared.
  next(*c);
  say(*c, R"({"type":"subscribe_agents","generation":3})");
  EXPECT_EQ(next(*c).dump(), R"({"type":"subscribed","source":{"kind":"agents"},"generation":3})");
  // Published only after the "subscribed" reply was read, so the subscription is known to exist
  // and the event cannot come too early for it.
  state.harness_agent_events->publish("renamed");
  EXPECT_EQ(next(*c).dump(), R"({"type":"agents_changed","reason":"renamed","generation":3})");
  // A refused subscription closes only itself; the same socket goes on to subscribe to other
  // things below.
  say(*c, R"({"type":"subscribe_chat","silo":"ghost","generation":1})");
  EXPECT_EQ(next(*c).dump(),
            R"({"type":"chat_closed","silo":"ghost","reason":"not_found","generation":1})");
  say(*c, R"({"type":"subscribe_terminal","terminal_id":"t9","generation":2})");
  EXPECT_EQ(next(*c).dump(),
            R"({"type":"terminal_closed","terminal_id":"t9","reason":"not_found","generation":2})");
  // The directory is "known", so the name is matched without regard to case, and replies repeat
  // the client's spelling. The second request for the same silo replaces the first, and events
  // then carry generation 2.
  say(*c, R"({"type":"subscribe_chat","silo":"KNOWN","generation":1})");
  say(*c, R"({"type":"subscribe_chat","silo":"KNOWN","generation":2})");
  auto sub = next(*c);
  if (sub["generation"] == 1) sub = next(*c);  // the first pump may answer before it is replaced
  EXPECT_EQ(sub.dump(),
            R"({"type":"subscribed","source":{"kind":"chat","silo":"KNOWN"},"generation":2})");
  ChatEvent e;
  e.turn_id = "u";
  e.kind = ChatText{"hello"};
  ops->bus.send(e);
  auto fwd = next(*c);
  EXPECT_EQ(fwd["type"], "chat_event");
  EXPECT_EQ(fwd["silo"], "KNOWN");
  EXPECT_EQ(fwd["generation"], 2);
  EXPECT_EQ(fwd["event"]["text"], "hello");
}

// A chat frame carries the event's own JSON byte for byte, whatever its text needs escaped;
// sockets watching one silo share the event's bytes, each frame with its own silo spelling and
// generation around them.
TEST_F(PageEventsTest, ChatFramesAreTheFramesJson) {
  start();
  struct Sub {
    std::string silo;
    std::uint32_t generation;
    std::optional<net::WebSocketClient> socket;
  };
  // The first generation is the largest 32-bit unsigned value, which must be written out in full.
  // The two spellings name the same silo, so one event has to reach both sockets in different
  // frames.
  std::array<Sub, 2> subs{{{"KNOWN", 4294967295u, {}}, {"known", 7, {}}}};
  for (auto& s : subs) {
    auto c = connect(ticket());
    ASSERT_TRUE(c);
    s.socket.emplace(std::move(*c));
    next(*s.socket);
    // The raw pieces join into one object; for the first entry it ends in
    // "silo":"KNOWN","generation":4294967295}.
    say(*s.socket, R"({"type":"subscribe_chat","silo":")" + s.silo + R"(","generation":)" +
                       std::to_string(s.generation) + "}");
    next(*s.socket);  // subscribed
  }
  // Covers an empty text, one that needs no escaping, and one with quotes, a backslash, a newline,
  // a tab, a control character and a non-ASCII letter.
  for (std::string text : {"", "plain", "a \"quote\", \\ and\nline \u00e9\x01\t{}"}) {
    SCOPED_TRACE(text);
    ChatEvent e;
    e.turn_id = "t\"1";
    e.kind = ChatText{text};
    ops->bus.send(e);
    for (auto& s : subs) {
      SCOPED_TRACE(s.silo);
      // Compares the received bytes directly. Going through next() would parse the frame and hide
      // differences in escaping or field order.
      auto m = run(client_rt, [&] { return s.socket->receive(); });
      ASSERT_TRUE(m);
      std::string want;
      // The expected frame is written by the shared event writer from the whole event, with this
      // socket's own silo spelling and generation.
      core::append_page_event(want, core::ChatEventFrame{s.silo, e, s.generation});
      EXPECT_EQ(m->data, want);
    }
  }
}

TEST_F(PageEventsTest, TerminalStatesUntilTheTerminalEnds) {
  start();
  auto c = connect(ticket());
  ASSERT_TRUE(c);
  next(*c);
  say(*c, R"({"type":"subscribe_terminal","terminal_id":"broken","generation":1})");
  EXPECT_EQ(
      next(*c).dump(),
      R"({"type":"terminal_closed","terminal_id":"broken","reason":"unavailable","generation":1})");
  say(*c, R"({"type":"subscribe_terminal","terminal_id":"t1","generation":4})");
  EXPECT_EQ(
      next(*c).dump(),
      R"({"type":"subscribed","source":{"kind":"terminal","terminal_id":"t1"},"generation":4})");
  core::TerminalStateEvent ev;
  ev.terminal_id = "t1";
  ev.state = "idle";
  // The feed exists by now because the "subscribed" reply was read first; before that the optional
  // could still be empty.
  ASSERT_TRUE(taluvo::testing::run(client_rt, [&] { return observer->feed->send(ev); }));
  EXPECT_EQ(
      next(*c).dump(),
      R"({"type":"terminal_state","event":{"version":1,"terminal_id":"t1","state":"idle","pending_messages":0},"generation":4})");
  observer->feed.reset();  // the observation ends; the daemon no longer lists the terminal
  EXPECT_EQ(next(*c).dump(),
            R"({"type":"terminal_closed","terminal_id":"t1","reason":"ended","generation":4})");
  say(*c, R"({"type":"unsubscribe_terminal","terminal_id":"nothing"})");
  // Serves as a marker: if the unsubscribe had produced a reply, that reply would be read here
  // instead of "subscribed".
  say(*c, R"({"type":"subscribe_agents","generation":1})");
  EXPECT_EQ(next(*c)["type"], "subscribed") << "unsubscribing what is not subscribed sends nothing";
}

TEST_F(PageEventsTest, TheSixtyFifthSubscriptionIsRefused) {
  // Chat subscriptions need existing silos, so s0 to s63 are created to fill the limit of 64
  // exactly.
  for (int i = 0; i < 64; ++i)
    std::filesystem::create_directories(dir / "ws/silos" / ("s" + std::to_string(i)));
  start();
  auto c = connect(ticket());
  ASSERT_TRUE(c);
  next(*c);
  for (int i = 0; i < 64; ++i) {
    say(*c, R"({"type":"subscribe_chat","silo":"s)" + std::to_string(i) + R"(","generation":1})");
    EXPECT_EQ(next(*c)["type"], "subscribed");
  }
  // The observer does not know "t" and would answer "not_found", so the reason "limit" shows that
  // the count is checked first.
  say(*c, R"({"type":"subscribe_terminal","terminal_id":"t","generation":65})");
  EXPECT_EQ(next(*c).dump(),
            R"({"type":"terminal_closed","terminal_id":"t","reason":"limit","generation":65})");
  // Subscribing again to s7 replaces its entry and adds none, so it is accepted even with all 64
  // places taken.
  say(*c, R"({"type":"subscribe_chat","silo":"s7","generation":9})");
  EXPECT_EQ(next(*c).dump(),
            R"({"type":"subscribed","source":{"kind":"chat","silo":"s7"},"generation":9})");
}

TEST_F(PageEventsTest, BadFramesCloseWithTheirCodes) {
  start();
  struct Case {
    bool binary;
    std::string frame;
    std::string closed;
  };
  // An unknown type in valid JSON and text that is not JSON both end as protocol errors (1002),
  // while a binary frame is refused as an unsupported kind of data (1003). A bad frame ends its
  // connection, so every case opens a new one.
  for (const auto& k :
       std::vector<Case>{{false, R"({"type":"nope"})", "closed:1002:invalid message"},
                         {false, "not json", "closed:1002:invalid message"},
                         {true, "bytes", "closed:1003:text only"}}) {
    SCOPED_TRACE(k.frame);
    auto c = connect(ticket());
    ASSERT_TRUE(c);
    next(*c);
    if (k.binary) {
      ASSERT_TRUE(run(client_rt, [&] { return c->send_binary(k.frame); }));
    } else {
      say(*c, k.frame);
    }
    EXPECT_EQ(next(*c), base::json::Value(k.closed));
  }
}

TEST_F(PageEventsTest, HeartbeatsFollowTheClock) {
  start();
  auto c = connect(ticket());
  ASSERT_TRUE(c);
  next(*c);
  // Waits until the server is asleep on the manual clock. Advancing earlier would move time before
  // the sleep began, and the heartbeat would then be due later than the test ever advances to.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return clock->sleepers() > 0; }));
  clock->advance(std::chrono::seconds(20));
  EXPECT_EQ(next(*c).dump(), R"({"type":"heartbeat"})");
}

// A burst of events larger than the queue (a silo with many turns in flight, say) reaches a
// client that reads: the queue bounds what waits for the client, not what the server has ready.
TEST_F(PageEventsTest, ABurstLargerThanTheQueueReachesAReadingClientWhole) {
  PageEventsLimits limits;
  // Eight events are replayed through a queue of two, so the server must wait for the reading
  // client and must not count the whole replay as overflow.
  limits.outbound_queue = 2;
  for (int i = 0; i < 8; ++i) {
    ChatEvent e;
    e.turn_id = "t" + std::to_string(i);
    e.kind = ChatStarted{"known", "browser", TurnOrigin::Browser};
    ops->current.push_back(e);
  }
  start(limits);
  auto c = connect(ticket());
  ASSERT_TRUE(c);
  next(*c);
  say(*c, R"({"type":"subscribe_chat","silo":"known","generation":1})");
  EXPECT_EQ(next(*c)["type"], "subscribed");
  // The replay has to arrive complete and in its original order, which the turn ids t0 to t7 show.
  for (const auto& e : ops->current) {
    auto m = next(*c);
    ASSERT_TRUE(m.is_object()) << m.dump();  // a string tells how the connection ended
    EXPECT_EQ(m["type"], "chat_event");
    EXPECT_EQ(m["event"]["turn_id"], e.turn_id);
  }
}

// Bytes the kernel still holds to send on the accepted socket of `port` (the server's side of
// the one connection): large only while the client's receive window is full.
std::uint64_t unsent_on_server_side(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line of the table holds column titles.
  std::getline(in, line);
  char local[16];
  // The table writes ports as four uppercase hex digits, so port 3333 is looked up as ":0D05".
  std::snprintf(local, sizeof local, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local_addr, remote_addr, st, queues;
    row >> slot >> local_addr >> remote_addr >> st >> queues;
    // State 01 is an established connection, which leaves out the listening socket on the same
    // port. The client's own row has this port as its remote address and does not match either.
    if (st != "01" || !local_addr.ends_with(local)) continue;
    // The column holds the send and receive queues in hex, joined by a colon: "00010000:00000000"
    // gives 65536 unsent bytes.
    return std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return 0;
}

// Far more chat than the socket buffers hold, replayed to a subscriber of "known".
void flood(WatchOps& ops) {
  ChatEvent e;
  e.turn_id = "t";
  e.kind = ChatText{std::string(200, 'x')};
  // 100,000 events of 200 characters make 20,000,000 bytes of text before any framing. This has to
  // be in place before the client subscribes.
  ops.current.assign(100'000, e);
}

// The server's sends are stuck: the kernel holds a lot the client has not taken, and no more
// is added to it.
bool sends_stuck(std::uint16_t port) {
  std::uint64_t seen = 0;
  int unchanged = 0;
  return taluvo::testing::eventually([&] {
    auto now = unsent_on_server_side(port);
    // Any change starts the count again, so readings of 70000, 80000, 80000 leave it at 1.
    unchanged = now == seen ? unchanged + 1 : 0;
    seen = now;
    // The size condition keeps an idle connection, whose count stays at 0, from passing as stuck;
    // the twenty repeats rule out a short pause between sends.
    return now > 65536 && unchanged >= 20;
  });
}

// A client subscribed to a flooding chat that reads nothing after its subscription, once the
// server's sends to it are stuck.
class StalledReaderTest : public PageEventsTest {
 protected:
  net::WebSocketClient stalled_subscriber(PageEventsLimits limits) {
    // Long enough that the send timeout does not end the stalled connection before the overflow
    // under test does.
    limits.send_timeout = std::chrono::minutes(5);
    flood(*ops);
    start(limits);
    auto c = connect(ticket());
    EXPECT_TRUE(c);
    // A fatal gtest assertion cannot be used in a function that returns a value, so a failed
    // connection leaves by exception.
    if (!c) throw std::runtime_error("no connection");
    next(*c);
    say(*c, R"({"type":"subscribe_chat","silo":"known","generation":1})");
    EXPECT_TRUE(sends_stuck(port));
    return std::move(*c);
  }
};

TEST_F(StalledReaderTest, AClientThatStopsReadingIsClosedWithOverflow) {
  PageEventsLimits limits;
  limits.outbound_queue = 4;
  // The replay no longer fits the socket buffers, so frames wait in the outbound queue, which
  // holds only 4.
  auto c = stalled_subscriber(limits);
  // The bound covers the "subscribed" reply and all 100,000 events; one further read then finds
  // the close.
  EXPECT_EQ(last_message(c, ops->current.size() + 1), base::json::Value("closed:1013:overflow"));
}

TEST_F(StalledReaderTest, FramesPilingUpWhileASendBlocksCloseWithOverflow) {
  PageEventsLimits limits;
  // Larger than the whole replay, so the outbound queue cannot be what overflows; only the
  // incoming limit of 4 is left to close the connection.
  limits.outbound_queue = 1'000'000;
  limits.incoming_queue = 4;
  auto c = stalled_subscriber(limits);
  // More frames than may wait, few enough for the socket buffers when the server stops reading.
  for (int i = 0; i < 64; ++i) say(c, R"({"type":"unsubscribe_terminal","terminal_id":"none"})");
  EXPECT_EQ(last_message(c, ops->current.size() + 1), base::json::Value("closed:1013:overflow"));
}

}  // namespace
}  // namespace taluvo::management_server::testing
