// Attached streams against the fake daemon: early output, credits, resize, close reasons, loss,
// automatic input, the close handshake and bad confirmations.

#include <gtest/gtest.h>

#include "taluvo/kc_client/client.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"

namespace taluvo::kc_client {
namespace {

using kc_test::run;

// Flattens an event to text so that a test can compare a whole sequence at once. "none" is a
// stream with no more events, and "lost" is what remains after the three named kinds.
std::string describe(const std::optional<AttachEvent>& e) {
  if (!e) return "none";
  if (auto* o = std::get_if<AttachEvent::Output>(&e->value)) return "out:" + o->bytes;
  if (auto* r = std::get_if<AttachEvent::Resized>(&e->value)) {
    return "resized:" + std::to_string(r->cols) + "x" + std::to_string(r->rows);
  }
  if (auto* c = std::get_if<AttachEvent::Closed>(&e->value)) {
    return "closed:" + (c->reason ? c->reason->dump() : std::string("none"));
  }
  return "lost";
}

// Owns one fake daemon and a client connected to it. A failed connect leaves client empty for the
// test to check.
struct Session {
  kc_test::TempDir dir;
  std::unique_ptr<kc_test::FakeDaemon> fake;
  std::optional<KcClient> client;

  explicit Session(std::vector<std::string> args) {
    args.push_back("--with-terminal");
    fake = std::make_unique<kc_test::FakeDaemon>(dir / "d.sock", args);
    auto c = run(KcClient::connect("taluvo-app", fake->socket()));
    if (c) client = std::move(*c);
  }
  ~Session() {
    // The client goes before the daemon, so its connection is not lost under it. The directory,
    // declared first, is destroyed last, after the socket within it is out of use.
    client.reset();
    fake.reset();
  }
  // Asks the daemon over the same connection what it has seen. A failed call gives a null value,
  // which sent_on iterates as empty.
  base::json::Value log() {
    auto c = *client;
    return run([c]() -> base::Awaitable<base::json::Value> {
      auto r = co_await c.call("fake.log", base::json::Value::object(), false);
      co_return r ? (*r)["log"] : base::json::Value();
    }());
  }
  // Frames the client sent on a channel, as kind:hex.
  std::vector<std::string> sent_on(std::uint32_t channel) {
    std::vector<std::string> out;
    for (const auto& e : log()) {
      // Keeps the order in which the daemon logged the frames, so tests can check sequence as well
      // as content.
      if (e["dir"] == "frame" && e["channel"] == channel) {
        out.push_back(e["kind"].get<std::string>() + ":" + e["hex"].get<std::string>());
      }
    }
    return out;
  }
};

// The client is taken by value, so the coroutine owns its copy while suspended.
base::Awaitable<KcResult<AttachStream>> attach_t0(KcClient c, bool resize = false) {
  AttachRequest request;
  request.terminal = "t0";
  request.resize_notifications = resize;
  co_return co_await c.attach(std::move(request), std::nullopt);
}

TEST(KcAttach, EarlyOutputCreditsAndEcho) {
  // Two early outputs and the first chunk use up the window of 3. A credit of 2 then lets out the
  // remaining two chunks, and a credit of 1 lets out the echo.
  Session s({"--early-output", "2", "--window", "3", "--stream-chunks", "3"});
  ASSERT_TRUE(s.client);
  auto events = run([c = *s.client]() -> base::Awaitable<std::vector<std::string>> {
    auto stream = co_await attach_t0(c);
    if (!stream) co_return std::vector<std::string>{stream.error().to_string()};
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) out.push_back(describe(co_await stream->next_event()));
    // The window is used up: nothing more until credit is returned.
    auto more = co_await base::with_timeout(stream->next_event(), std::chrono::milliseconds(300));
    // A timeout yields "waiting", which shows that the daemon is held back by credit rather than
    // finished.
    out.push_back(more ? describe(*more) : "waiting");
    (void)co_await stream->send_credit(2);
    for (int i = 0; i < 2; ++i) out.push_back(describe(co_await stream->next_event()));
    (void)co_await stream->send_credit(1);
    (void)co_await stream->send_input("hi");
    out.push_back(describe(co_await stream->next_event()));
    auto detached = co_await stream->detach();
    out.push_back(detached ? "detached" : detached.error().to_string());
    co_return out;
  }());
  EXPECT_EQ(events,
            (std::vector<std::string>{"out:early-0", "out:early-1", "out:chunk-0", "waiting",
                                      "out:chunk-1", "out:chunk-2", "out:echo:hi", "detached"}));
  auto sent = s.sent_on(9);
  // Credits travel as four bytes, lowest first, so 02000000 is 2; 6869 is "hi". The detach adds a
  // Close with no payload.
  EXPECT_EQ(sent, (std::vector<std::string>{"Credit:02000000", "Credit:01000000", "Data:6869",
                                            "Close:"}));
}

TEST(KcAttach, ControlFramesAndCloseReasons) {
  Session s({});
  ASSERT_TRUE(s.client);
  auto events = run([c = *s.client]() -> base::Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Each trigger ends its stream in a different way, with a JSON reason, a text reason or none.
    // A new attach per round also shows that one connection can carry streams one after another.
    for (std::string trigger : {"__close_json__", "__close_text__", "__close_empty__"}) {
      auto stream = co_await attach_t0(c, true);
      (void)co_await stream->send_resize(80, 24);
      out.push_back(describe(co_await stream->next_event()));
      (void)co_await stream->send_input("__resize3__");
      out.push_back(describe(co_await stream->next_event()));  // the 3-byte resize is skipped
      (void)co_await stream->send_input(trigger);
      out.push_back(describe(co_await stream->next_event()));
      // After the Closed event the stream yields nothing more, hence the "none" in each group of
      // five.
      out.push_back(describe(co_await stream->next_event()));
      auto again = co_await stream->detach();  // already closed: nothing is sent
      out.push_back(again ? "ok" : again.error().to_string());
    }
    co_return out;
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"resized:80x24", "out:after", "closed:{\"code\":0}",
                                              "none", "ok", "resized:80x24", "out:after",
                                              "closed:\"exit\"", "none", "ok", "resized:80x24",
                                              "out:after", "closed:none", "none", "ok"}));
}

TEST(KcAttach, FocusFactsAndAutomaticInput) {
  for (bool granted : {true, false}) {
    // The second run changes the feature list, and the same automatic input must then fall back to
    // an ordinary Data frame.
    Session s(granted ? std::vector<std::string>{"--attach-automatic"}
                      : std::vector<std::string>{"--attach-automatic", "--features", ""});
    ASSERT_TRUE(s.client);
    run([c = *s.client]() -> base::Awaitable<bool> {
      auto stream = co_await attach_t0(c);
      (void)co_await stream->send_focus(true);
      TerminalDisplay display;
      display.bg = "#102030";
      (void)co_await stream->send_display(display);
      (void)co_await stream->send_display(std::nullopt);
      (void)co_await stream->send_automatic_input("y");
      (void)co_await stream->next_event();  // the echo
      co_return true;
    }());
    // The echo awaited above came after the input, so the daemon has already received the frames
    // checked here.
    auto sent = s.sent_on(9);
    // Stops before the indexing below if frames are absent.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0], "Focus:01");
    EXPECT_EQ(sent[1],
              "Facts:" + std::string("7b226267223a2223313032303330227d"));  // {"bg":"#102030"}
    // A display of nullopt is sent as an empty object: 7b7d is "{}".
    EXPECT_EQ(sent[2], "Facts:7b7d");
    EXPECT_EQ(sent[3], granted ? "AutomaticInput:79" : "Data:79");
  }
}

// A dropped connection gives one Lost event and then the end of the stream. Later input and calls
// fail at once with the closed error instead of waiting for a reply.
TEST(KcAttach, LostOnceWhenTheConnectionDrops) {
  Session s({});
  ASSERT_TRUE(s.client);
  auto events = run([c = *s.client]() -> base::Awaitable<std::vector<std::string>> {
    auto stream = co_await attach_t0(c);
    (void)co_await stream->send_input("__drop__");
    std::vector<std::string> out;
    out.push_back(describe(co_await stream->next_event()));
    out.push_back(describe(co_await stream->next_event()));
    auto sent = co_await stream->send_input("x");
    out.push_back(sent ? "sent" : sent.error().to_string());
    auto call = co_await c.server_status();
    out.push_back(call ? "ok" : call.error().to_string());
    co_return out;
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"lost", "none", "core connection closed",
                                              "core connection closed"}));
}

TEST(KcAttach, DetachDropsLateOutput) {
  // The daemon sends three more outputs between the client's Close and its own.
  Session s({"--output-before-close", "3"});
  ASSERT_TRUE(s.client);
  auto r = run([c = *s.client]() -> base::Awaitable<std::string> {
    auto stream = co_await attach_t0(c);
    // Detach must succeed in spite of the late output, and the status call after it shows that
    // those frames did not upset the connection.
    auto d = co_await stream->detach();
    auto after = co_await c.server_status();  // the connection is still fine
    co_return (d ? "detached" : d.error().to_string()) + (after ? "+ok" : "+broken");
  }());
  EXPECT_EQ(r, "detached+ok");
}

TEST(KcAttach, LargeOutputArrivesWholeAcrossReads) {
  Session s({});
  ASSERT_TRUE(s.client);
  // Echoes of sizes around the client's 64 KiB read room and well past it, each larger than the
  // last so that the connection's read buffer grows on the way, every one sent before any is
  // read (how reads cut the stream is covered in the codec's tests).
  const std::vector<std::size_t> sizes = {3, 65536 - 9 - 5, 65536, 65537, 131072, 300001, 1000003};
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string in(sizes[i], '\0');
    // Neighbouring bytes differ and the start shifts with i: input 0 begins "aho" and input 1
    // "bip". Lost, repeated or swapped pieces therefore show up as a mismatch.
    for (std::size_t k = 0; k < in.size(); ++k) in[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    inputs.push_back(std::move(in));
  }
  auto got = run([c = *s.client, inputs]() -> base::Awaitable<std::vector<std::string>> {
    auto stream = co_await attach_t0(c);
    if (!stream) co_return std::vector<std::string>{stream.error().to_string()};
    for (const auto& in : inputs) (void)co_await stream->send_input(in);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto e = co_await stream->next_event();
      auto* o = e ? std::get_if<AttachEvent::Output>(&e->value) : nullptr;
      if (o == nullptr) {
        out.push_back(describe(e));
        // Stops at the first event that is not output, so the failure shows what came instead and
        // at which size.
        break;
      }
      // Compares the full content, so a frame joined wrongly from several reads counts as damaged
      // even when its length is right.
      out.push_back(o->bytes == "echo:" + inputs[i] ? "whole" : "damaged");
    }
    co_return out;
  }());
  EXPECT_EQ(got, std::vector<std::string>(sizes.size(), "whole"));
}

TEST(KcAttach, RefusedAndMalformedReplies) {
  {
    Session s({"--attach", "channel-zero"});
    auto r = run([c = *s.client]() -> base::Awaitable<std::string> {
      auto st = co_await attach_t0(c);
      co_return st ? "attached" : st.error().to_string();
    }());
    // Channel 0 carries the replies themselves, so a stream reply naming it must be refused.
    EXPECT_EQ(r, "protocol violation: stream reply cannot use reserved channel 0");
  }
  {
    Session s({"--attach", "bad-confirmation"});
    auto r = run([c = *s.client]() -> base::Awaitable<std::string> {
      auto st = co_await attach_t0(c);
      co_return st ? "attached" : st.error().to_string();
    }());
    EXPECT_EQ(r, "missing field `terminal`");
    // The reply opened a channel although its confirmation could not be decoded. The client must
    // close it, or the daemon would keep a stream that nobody reads.
    EXPECT_EQ(s.sent_on(9), std::vector<std::string>{"Close:"});
  }
  {
    Session s({});
    auto r = run([c = *s.client]() -> base::Awaitable<std::string> {
      AttachRequest request;
      request.terminal = "nope";
      auto st = co_await c.attach(std::move(request), std::nullopt);
      co_return st ? "attached" : st.error().to_string();
    }());
    // An unknown terminal is an ordinary RPC error, and its code and message both reach the
    // caller.
    EXPECT_EQ(r, "core RPC error -32004: terminal nope not found");
  }
}

TEST(KcAttach, AbandonedAttachClosesTheLaterChannel) {
  Session s({"--attach-delay-ms", "300", "--early-output", "1"});
  ASSERT_TRUE(s.client);
  auto r = run([c = *s.client]() -> base::Awaitable<std::string> {
    // The client gives up after 100 ms, while the reply is delayed by 300 ms. By then the request
    // has been sent, so its pending entry turns into an abandoned stream.
    auto st = co_await base::with_timeout(attach_t0(c), std::chrono::milliseconds(100));
    // Waits until about 600 ms after the start, well past the late reply, so that the client has
    // had time to answer it.
    co_await base::sleep(std::chrono::milliseconds(500));
    auto after = co_await c.server_status();
    co_return std::string(st ? "attached" : "gave up") + (after ? "+ok" : "+broken");
  }());
  EXPECT_EQ(r, "gave up+ok");
  // Exactly one Close shows that the late channel was shut once, with the early output on it
  // discarded.
  EXPECT_EQ(s.sent_on(9), std::vector<std::string>{"Close:"});
}

}  // namespace
}  // namespace taluvo::kc_client
