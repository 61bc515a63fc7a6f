// The client against the independent fake daemon: hello variants, every method, concurrency and
// each protocol breach.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>

#include "taluvo/base/log.hpp"
#include "taluvo/kc_client/client.hpp"
#include "taluvo/kc_client/params.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"

namespace taluvo::kc_client {
namespace {

using kc_test::run;
namespace asio = boost::asio;

// Folds both outcomes into one string, so a table can list "connected" beside error texts. The
// lambda is a temporary that lives until run returns, which keeps the captured path valid for as
// long as the coroutine reads it.
std::string connect_error(const std::filesystem::path& socket) {
  return run([socket]() -> base::Awaitable<std::string> {
    auto c = co_await KcClient::connect("taluvo-app", socket);
    co_return c ? std::string("connected") : c.error().to_string();
  }());
}

// What the fake received, from its test-only log method.
base::json::Value fake_log(const KcClient& client) {
  // A failed call drops its error and gives a default-constructed Value in place of the log.
  return run([client]() -> base::Awaitable<base::json::Value> {
    auto r = co_await client.call("fake.log", base::json::Value::object(), false);
    co_return r ? (*r)["log"] : base::json::Value();
  }());
}

TEST(KcHello, Variants) {
  struct Case {
    std::string mode;
    std::string expected;
  };
  // "oversize" announces 16777217 bytes, one more than 16 MiB (16 * 1024 * 1024 = 16777216), so
  // the limit already holds during the handshake.
  const std::vector<Case> cases = {
      {"ok", "connected"},
      {"minimal", "connected"},
      {"null-error", "connected"},
      {"no-version", "missing field `version`"},
      {"declined", "protocol violation: core declined framed mode"},
      {"error", "core RPC error -32601: no hello here"},
      {"neither", "protocol violation: reply carries neither result nor error"},
      {"close", "core connection closed"},
      {"oversize", "frame payload length 16777217 exceeds the limit"},
  };
  // The hello mode is a start argument of the fake, so each case needs its own daemon, with its
  // own directory for the socket.
  for (const auto& c : cases) {
    kc_test::TempDir dir;
    kc_test::FakeDaemon fake(dir / "d.sock", {"--hello", c.mode});
    EXPECT_EQ(connect_error(fake.socket()), c.expected) << c.mode;
  }
  // Malformed JSON is checked for failure alone; the wording of the error is left open.
  kc_test::TempDir dir;
  kc_test::FakeDaemon fake(dir / "d.sock", {"--hello", "not-json"});
  EXPECT_NE(connect_error(fake.socket()), "connected");
}

TEST(KcHello, RequestLineFeaturesAndNoDaemon) {
  kc_test::TempDir dir;
  // Nothing listens on this path. The message repeats the path in its start command, so the
  // expected text is built from the temporary directory.
  EXPECT_EQ(connect_error(dir / "none.sock"),
            "core session taluvo-app is not running at " + (dir / "none.sock").string() +
                "; start it with KC_SESSION=taluvo-app KC_SOCKET='" + (dir / "none.sock").string() +
                "' kc ls");
  // The error names the session and says nothing of the socket, so the name is judged before the
  // outcome of any connection attempt is reported.
  EXPECT_EQ(run([]() -> base::Awaitable<std::string> {
              auto c = co_await KcClient::connect("a/b", "/tmp/x.sock");
              co_return c.error().to_string();
            }()),
            "invalid core session name: a/b");

  // The fake offers one of the two features the client asks for. has_feature must follow the
  // reply, so automatic_input is false although the request below lists it.
  kc_test::FakeDaemon fake(dir / "d.sock",
                           {"--features", "resize_notifications", "--frame-after-hello"});
  auto client = run([&]() -> base::Awaitable<KcResult<KcClient>> {
    co_return co_await KcClient::connect("taluvo-app", fake.socket());
  }());
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->hello().version, "fake-1.0");
  EXPECT_FALSE(client->hello().has_feature("automatic_input"));
  auto log = fake_log(*client);
  ASSERT_FALSE(log.empty());
  // Compared as raw bytes, which pins the key order and the closing newline as well as the values.
  EXPECT_EQ(log[0]["raw"],
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"hello\",\"params\":{\"framed\":true,"
            "\"generation\":1,\"features\":[\"automatic_input\",\"resize_notifications\"]}}\n");
  EXPECT_EQ(log[1]["id"], 2);  // the first call after the hello
}

// Gives each test its own daemon and one connected client. A derived fixture overrides args() to
// start the fake with other flags; that works because SetUp runs after construction, when the
// virtual call reaches the override.
class KcMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<kc_test::FakeDaemon>(dir_ / "d.sock", args());
    auto c = run(KcClient::connect("taluvo-app", fake_->socket()));
    // A fatal failure in SetUp makes gtest skip the test body, so tests may dereference client_
    // unchecked.
    ASSERT_TRUE(c) << c.error().to_string();
    client_ = std::move(*c);
  }
  // The client goes before the daemon it talks to; dir_, which holds the socket, is destroyed
  // after both as a member.
  void TearDown() override {
    client_.reset();
    fake_.reset();
  }
  virtual std::vector<std::string> args() { return {}; }

  kc_test::TempDir dir_;
  std::unique_ptr<kc_test::FakeDaemon> fake_;
  std::optional<KcClient> client_;
};

// The steps build on each other: the run creates t1, which the read, send and kill then name, and
// each doc step relies on the version left by the one before.
TEST_F(KcMethods, EveryMethodRoundTrips) {
  auto& c = *client_;
  auto status = run(c.server_status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pid, static_cast<std::uint32_t>(fake_->pid()));

  // The request sets only the agent label, yet the record must also carry program=codex, so that
  // label is added after this point.
  RunRequest request;
  request.program = AgentCliProgram::Codex;
  request.cwd = "/tmp";
  request.labels = {{"agent", "a1"}};
  auto params = run_params(request);
  ASSERT_TRUE(params);
  auto record = run(c.run_terminal(*params));
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->address, "t1");
  EXPECT_EQ(record->labels.at("program"), "codex");

  auto listed = run(c.list_terminals(false, {{"taluvo", "1"}, {"agent", "a1"}}));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->terminals.size(), 1u);

  auto read = run(c.read_terminal("t1", 40, std::string("t0")));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "screen of t1");
  EXPECT_FALSE(read->why);

  auto sent = run(c.send_terminal("t1", "hi\n", true, 2.5, std::nullopt));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->turn, 7u);
  // Comes back as a protocol violation, not in the "core RPC error" form that a daemon's error
  // reply takes.
  auto bad_timeout = run(c.send_terminal("t1", "x", false, -1.0, std::nullopt));
  EXPECT_EQ(bad_timeout.error().to_string(),
            "protocol violation: timeout_secs must be finite and non-negative");

  auto killed = run(c.kill_terminal("t1", std::nullopt));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->state, "exited");
  EXPECT_EQ(killed->exit_code, 0);

  auto missing = run(c.kill_terminal("nope", std::nullopt));
  ASSERT_FALSE(missing);
  // get_if yields null when the error holds another alternative. The kind has to be read from the
  // Rpc struct, as the printed text shows only the code and message.
  auto* rpc = missing.error().get_if<kc_errors::Rpc>();
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->kind, "terminal_not_found");
  EXPECT_EQ(missing.error().to_string(), "core RPC error -32004: terminal nope not found");

  // The last argument of doc_set is the version the caller believes is current. An unwritten doc
  // is at version 0, so the first set with 0 succeeds and makes it 1. The second set still says 0,
  // gets version_conflict, and the final get must find {"a": 1} unchanged.
  auto doc = run(c.doc_get("layout"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->version, 0u);
  auto set = run(c.doc_set("layout", base::json::Value{{"a", 1}}, 0));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->version, 1u);
  auto stale = run(c.doc_set("layout", base::json::Value{{"a", 2}}, 0));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().get_if<kc_errors::Rpc>()->kind, "version_conflict");
  EXPECT_EQ(run(c.doc_get("layout"))->value, (base::json::Value{{"a", 1}}));

  // Parameter objects keep their keys in the documented order.
  auto log = fake_log(c);
  // Without this flag the loop would pass with nothing checked if no send entry matched.
  bool saw_send = false;
  for (const auto& e : log) {
    // The timeout of 2.5 picks out the valid send made above.
    if (e["dir"] == "rpc" && e["method"] == "terminal.send" && e["params"]["timeout"] == 2.5) {
      saw_send = true;
      EXPECT_NE(e["raw"].get<std::string>().find(
                    R"("params":{"terminal":"t1","text":"hi\n","wait":true,"timeout":2.5})"),
                std::string::npos);
    }
    if (e["dir"] == "rpc" && e["method"] == "terminal.read") {
      EXPECT_NE(e["raw"].get<std::string>().find(
                    R"("params":{"terminal":"t1","lines":40,"caller":"t0"})"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(saw_send);
}

// The batch size equals the number of calls the test starts; change both together.
class KcReversed : public KcMethods {
  std::vector<std::string> args() override { return {"--reverse-batch", "64"}; }
};

TEST_F(KcReversed, ManyCallsInFlightEachGetTheirOwnReply) {
  auto c = *client_;
  auto results = run([c]() -> base::Awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<KcResult<DocGetResult>>> futures;
    for (int i = 0; i < 64; ++i) {
      // co_spawn with use_future starts a call without waiting for it, so all 64 can be
      // outstanding together. Awaiting each call here would leave one in flight at a time and
      // never fill the batch.
      futures.push_back(asio::co_spawn(ex, c.doc_get("doc" + std::to_string(i)), asio::use_future));
    }
    std::vector<std::string> out;
    for (auto& f : futures) {
      // future::get blocks its thread, so it goes through base::blocking; called directly in the
      // coroutine it could hold up the executor that must complete these very calls. The reference
      // stays valid because the vector lives in the suspended coroutine's frame.
      auto r = co_await base::blocking([&f] { return f.get(); });
      out.push_back(r ? "ok" : r.error().to_string());
    }
    co_return out;
  }());
  // The fake answers all 64 at once in reverse order; each is matched by its id.
  EXPECT_EQ(results, std::vector<std::string>(64, "ok"));
}

// One way for the fake to break the protocol. The flag and method are joined as "flag:method", for
// example "kind7:server.status", and an empty warning means the log is not checked.
struct Breach {
  std::string flag;
  std::string method;
  std::string warning;  // expected prefix of the pump's warning
};

class KcBreaches : public ::testing::TestWithParam<Breach> {};

// server_status sets off the breach. The doc_get after it shows that a call made on the dead
// connection also returns an error instead of waiting for a reply.
TEST_P(KcBreaches, EndTheConnectionWithoutHanging) {
  const auto& b = GetParam();
  kc_test::TempDir dir;
  kc_test::FakeDaemon fake(dir / "d.sock", {"--misbehave", b.flag + ":" + b.method});
  // Must exist before the client connects, so that a warning from the pump is captured whenever it
  // comes.
  base::log::testing::Capture capture;
  auto outcome = run([&]() -> base::Awaitable<std::vector<std::string>> {
    auto c = co_await KcClient::connect("taluvo-app", fake.socket());
    if (!c) co_return std::vector<std::string>{c.error().to_string()};
    auto first = co_await c->server_status();
    auto second = co_await c->doc_get("x");
    co_return std::vector<std::string>{first ? "ok" : first.error().to_string(),
                                       second ? "ok" : second.error().to_string()};
  }());
  EXPECT_EQ(outcome,
            (std::vector<std::string>{"core connection closed", "core connection closed"}));
  if (!b.warning.empty()) {
    auto messages = capture.messages("kc_client::client::transport::pump");
    ASSERT_FALSE(messages.empty());
    // Only the prefix is compared, which lets the invalid-json case leave out the parser's own
    // wording.
    EXPECT_EQ(messages.front().substr(0, b.warning.size()), b.warning);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fake, KcBreaches,
    ::testing::Values(
        Breach{"drop", "server.status", ""},
        Breach{"kind7", "server.status", "core sent an invalid frame: unknown frame kind 7"},
        Breach{"oversize", "server.status",
               "core sent an invalid frame: frame payload length 16777217 exceeds the limit"},
        Breach{"invalid-json", "server.status", "core broke the protocol: "}),
    [](const auto& param_info) {
      // gtest allows only letters, digits and underscores in parameter names, so "invalid-json"
      // becomes "invalidjson".
      std::string n = param_info.param.flag;
      std::erase(n, '-');
      return n;
    });

// Unlike the breaches above, these faults concern a single call: one is never answered, the other
// gets a reply with a repeated key. The closing server_status proves that the connection outlives
// both.
TEST(KcTransport, AbandonedAndDuplicateKeyCallsKeepTheConnection) {
  kc_test::TempDir dir;
  kc_test::FakeDaemon fake(dir / "d.sock",
                           {"--misbehave", "silent:doc.get", "--misbehave", "duplicate:doc.set"});
  auto outcome = run([&]() -> base::Awaitable<std::vector<std::string>> {
    auto c = co_await KcClient::connect("taluvo-app", fake.socket());
    // The timeout abandons the call while its request is still unanswered, so later replies must
    // be matched correctly despite the leftover id.
    auto late = co_await base::with_timeout(c->doc_get("never"), std::chrono::milliseconds(200));
    auto dup = co_await c->doc_set("x", base::json::Value(1), 0);
    auto after = co_await c->server_status();
    co_return std::vector<std::string>{late ? "answered" : "timed out",
                                       dup ? "ok" : dup.error().to_string(),
                                       after ? "ok" : after.error().to_string()};
  }());
  // The column is a position in the fake's reply, so a change to that reply's text moves it.
  EXPECT_EQ(outcome, (std::vector<std::string>{"timed out",
                                               "duplicate field `pid` at line 1 column 48", "ok"}));
}

// The daemon stops reading, so sends must at some point wait instead of queueing without end. The
// loop counts the frames accepted until one send takes longer than 300 ms.
TEST(KcTransport, StalledDaemonHoldsTheWriterToTheWritePermits) {
  kc_test::TempDir dir;
  kc_test::FakeDaemon fake(dir / "d.sock", {"--stall-reads"});
  auto counts = run([&]() -> base::Awaitable<std::pair<int, bool>> {
    auto c = co_await KcClient::connect("taluvo-app", fake.socket());
    std::string chunk(64 * 1024, 'x');
    int accepted = 0;
    for (int i = 0; i < 2000; ++i) {
      // Built anew each round because the send moves the frame away; chunk is copied and stays
      // intact.
      Frame frame{5, FrameKind::Data, chunk};
      auto sent = co_await base::with_timeout(c->send_frame(std::move(frame)),
                                              std::chrono::milliseconds(300));
      if (!sent) break;
      ++accepted;
    }
    co_return std::pair<int, bool>{accepted, !c->is_closed()};
  }());
  // 256 frames of 64 KiB are 16 MiB that must be accepted. Reaching 2000, or 125 MiB, would mean
  // that nothing held the sender back. A stalled peer is no breach, so the client stays open.
  EXPECT_GE(counts.first, 256);
  EXPECT_LT(counts.first, 2000);
  EXPECT_TRUE(counts.second);
}

// Frames sent from several threads at once, some far larger than the socket takes in one write,
// reach the daemon whole and, for each sender, in the order sent: a frame is written directly only
// while nothing is queued, and what the socket did not take goes out before anything else.
TEST(KcTransport, FramesFromManySendersArriveWholeAndInOrder) {
  kc_test::TempDir dir;
  kc_test::FakeDaemon fake(dir / "d.sock", {});
  constexpr int kSenders = 4;
  constexpr int kFrames = 30;
  // Depends on nothing but sender and index, so the check at the end can rebuild what was sent.
  // payload(2, 7) is "s2-7", while payload(2, 15) is 1 MiB of 'c', where bytes mixed in from
  // another sender would show.
  auto payload = [](int sender, int i) {
    // One frame of each sender is 1 MiB, several socket buffers' worth.
    if (i == kFrames / 2) return std::string(1024 * 1024, static_cast<char>('a' + sender));
    return "s" + std::to_string(sender) + "-" + std::to_string(i);
  };
  auto c = run([&]() -> base::Awaitable<KcResult<KcClient>> {
    co_return co_await KcClient::connect("taluvo-app", fake.socket());
  }());
  ASSERT_TRUE(c) << c.error().to_string();
  std::vector<std::future<int>> senders;
  for (int k = 0; k < kSenders; ++k) {
    // Captures nothing and takes everything by value: parameters are copied into the coroutine
    // frame, whereas captures would live in this lambda object, which is destroyed at the end of
    // the loop pass while the coroutine may still run.
    auto send_all = [](KcClient client, int sender, auto make) -> base::Awaitable<int> {
      int sent = 0;
      for (int i = 0; i < kFrames; ++i) {
        Frame frame{static_cast<std::uint32_t>(100 + sender), FrameKind::Data, make(sender, i)};
        auto r = co_await client.send_frame(std::move(frame));
        if (r) ++sent;
      }
      co_return sent;
    };
    senders.push_back(
        asio::co_spawn(kc_test::runtime().executor(), send_all(*c, k, payload), asio::use_future));
  }
  // Waits until each sender has had all its frames accepted. Accepted does not mean received,
  // hence the polling below.
  for (auto& f : senders) EXPECT_EQ(f.get(), kFrames);
  std::map<std::uint32_t, std::vector<std::string>> received;
  const std::size_t expected = std::size_t{kSenders} * kFrames;
  std::size_t count = 0;
  // Each attempt fetches the whole log again, so both results are reset first or frames would be
  // counted twice. The test stops at >= and leaves it to the EXPECT_EQ after it to catch surplus
  // frames.
  taluvo::testing::eventually([&] {
    received.clear();
    count = 0;
    for (const auto& e : fake_log(*c)) {
      if (e.value("dir", "") != "frame") continue;
      received[e["channel"].get<std::uint32_t>()].push_back(e["payload"].get<std::string>());
      ++count;
    }
    return count >= expected;
  });
  EXPECT_EQ(count, expected);
  // The channel, 100 + k, tells the senders apart. Order is checked within a channel, not between
  // channels.
  for (int k = 0; k < kSenders; ++k) {
    std::vector<std::string> want;
    for (int i = 0; i < kFrames; ++i) want.push_back(payload(k, i));
    // EXPECT_TRUE on the comparison, because EXPECT_EQ would print the 1 MiB payloads on failure.
    EXPECT_TRUE(received[100 + k] == want) << "sender " << k << " got " << received[100 + k].size()
                                           << " frames, or a frame out of order or cut";
  }
  EXPECT_FALSE(c->is_closed());
}

TEST(KcTransport, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the fake as another user";
  kc_test::TempDir dir;
  // The fake runs as uid 65534 and has to create its socket in this directory, which belongs to
  // the user running the test.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  // setpriv switches the user and group and clears the supplementary groups before the fake
  // starts, so the socket's peer has a uid other than the client's.
  kc_test::FakeDaemon fake(
      dir / "d.sock", {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  auto text = connect_error(fake.socket());
  EXPECT_NE(text.find("runs as uid 65534, not as this user"), std::string::npos) << text;
}

}  // namespace
}  // namespace taluvo::kc_client
