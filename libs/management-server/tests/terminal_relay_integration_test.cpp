// The terminal relay against the fake terminal-core daemon: which terminals it hands out, when it
// reconnects and repeats a call, and how it asks the ensurer for a daemon.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/management_server/terminal_delegation.hpp"
#include "taluvo/management_server/terminal_relay.hpp"
#include "taluvo/testing/fake_kc_daemon.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::management_server {
namespace {

namespace kc = kc_client;
using kc_test::FakeDaemon;
using taluvo::testing::StartedRuntime;

// ---- Pure rules ----------------------------------------------------------------------------

TEST(TerminalRelayRules, OnlyTerminalsLabelledOneWithoutInstallBelong) {
  struct Case {
    std::map<std::string, std::string> labels;
    bool labelled;
    bool agent;
  };
  // The label value has to equal 1 exactly: both "yes" and "11" fail, so neither the key's
  // presence nor a matching prefix is enough. With install it is the other way round: an empty
  // value already turns the agent answer off, so the presence of the key decides.
  const Case cases[] = {
      {{{"taluvo", "1"}}, true, true},
      {{{"taluvo", "1"}, {"program", "claude"}}, true, true},
      {{{"taluvo", "1"}, {"install", ""}}, true, false},
      {{{"taluvo", "yes"}}, false, false},
      {{{"taluvo", "11"}}, false, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    kc::TerminalRecord r;
    r.labels = c.labels;
    EXPECT_EQ(has_taluvo_label(r), c.labelled) << ::testing::PrintToString(c.labels);
    EXPECT_EQ(is_taluvo_agent_terminal(r), c.agent) << ::testing::PrintToString(c.labels);
  }
}

TEST(TerminalRelayRules, ResumeArgumentsOnlyForUsableIdentifiers) {
  using P = kc::AgentCliProgram;
  struct Case {
    P program;
    std::string id;
    std::optional<std::vector<std::string>> args;
  };
  // Two programs have a resume flag, each its own; the other three give no value even for a usable
  // identifier. The later rows try the identifier: a leading dash, a space and an empty string are
  // refused. Length 128 is accepted and 129 is not, so both sides of the limit are covered.
  const std::vector<Case> cases = {
      {P::ClaudeCode, "abc-123", std::vector<std::string>{"--resume", "abc-123"}},
      {P::Antigravity, "abc-123", std::vector<std::string>{"--conversation", "abc-123"}},
      {P::Codex, "abc-123", std::nullopt},
      {P::Goose, "abc-123", std::nullopt},
      {P::Copilot, "abc-123", std::nullopt},
      {P::ClaudeCode, "-abc", std::nullopt},
      {P::ClaudeCode, "ab c", std::nullopt},
      {P::ClaudeCode, "", std::nullopt},
      {P::ClaudeCode, std::string(129, 'a'), std::nullopt},
      {P::ClaudeCode, std::string(128, 'a'),
       std::vector<std::string>{"--resume", std::string(128, 'a')}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resume::resume_by_id_args(c.program, c.id), c.args) << c.id;
  }
}

TEST(TerminalRelayRules, CodexArgumentsComeBeforeTheCallersAndResumeLast) {
  // The caller's --x and the resume pair go in as separate arguments, so the result shows where
  // each lands: the program's own arguments first, then --x, then --r id. Comparing the whole
  // vector also catches an extra or missing entry.
  auto o = resume::agent_launch_options(kc::AgentCliProgram::Codex, {"--x"},
                                        std::vector<std::string>{"--r", "id"});
  EXPECT_EQ(o.args, (std::vector<std::string>{"--no-daemon", "-c",
                                              "mcp_servers.taluvo.env_vars=[\"KC_TERMINAL_ID\"]",
                                              "--x", "--r", "id"}));
  EXPECT_EQ(o.colorfgbg, "0;15");
  EXPECT_TRUE(o.scrub_env);
  ASSERT_TRUE(o.display);
  EXPECT_EQ(o.display->fg, "#1A1D2E");
  EXPECT_EQ(o.display->bg, "#FFFFFF");
  EXPECT_EQ(o.display->cursor, "#1A1D2E");
  EXPECT_FALSE(o.display->cell);
  EXPECT_TRUE(agent_run_options(kc::AgentCliProgram::ClaudeCode).args.empty());
}

TEST(TerminalRelayRules, LostConnectionIsClosedOrABrokenSocket) {
  EXPECT_TRUE(connection_lost(KcError::connection_closed()));
  EXPECT_TRUE(connection_lost(KcError::io(kc::IoError::from_errno(ECONNRESET))));
  EXPECT_TRUE(connection_lost(KcError::io(kc::IoError::from_errno(EPIPE))));
  EXPECT_TRUE(connection_lost(KcError::io(kc::IoError::from_errno(ENOTCONN))));
  EXPECT_TRUE(connection_lost(KcError::io(kc::IoError::from_errno(ECONNABORTED))));
  // A refused connect never had a connection to lose, and a timeout or a protocol error does not
  // show that the socket is gone, so none of the three counts as a loss.
  EXPECT_FALSE(connection_lost(KcError::io(kc::IoError::from_errno(ECONNREFUSED))));
  EXPECT_FALSE(connection_lost(KcError::io(kc::IoError::timed_out_with("t"))));
  EXPECT_FALSE(connection_lost(KcError::protocol("p")));
}

// ---- Fixture -------------------------------------------------------------------------------

// An ensurer whose answer the test picks; "Ready" may start the fake daemon first.
class ScriptedEnsurer final : public kc::CoreSessionEnsurer {
 public:
  // The default claims a daemon is ready without looking for one. A test that wants the claim to
  // be true has to start the daemon itself or set on_ensure.
  kc::EnsureCoreOutcome outcome = kc::EnsureCoreOutcome::ready();
  std::function<void()> on_ensure;
  std::atomic<int> ensures{0};
  std::atomic<int> claims{0};

  std::string debug_string() const override { return "ScriptedEnsurer"; }
  base::Awaitable<std::expected<void, std::string>> ensure_running() override {
    co_return std::expected<void, std::string>();
  }
  base::Awaitable<kc::EnsureCoreOutcome> ensure_core() override {
    ++ensures;
    if (on_ensure) {
      // The hook is copied before it is moved away, so the member stays usable for a further call.
      // The await ends before the outcome is returned, so a daemon started by the hook is there
      // when the relay hears that the core is ready.
      auto start = on_ensure;
      co_await base::blocking(std::move(start));
    }
    co_return outcome;
  }
  base::Awaitable<std::expected<void, std::string>> claim_on_connect() override {
    ++claims;
    co_return std::expected<void, std::string>();
  }
};

class TerminalRelay : public ::testing::Test {
 protected:
  TerminalRelay() {
    kc::SocketEnv env;
    env.kc_socket = socket();
    backend = KcTerminalBackend::create(std::string(kc::kAppSession), env);
  }

  std::filesystem::path socket() const { return dir.path() / "kc.sock"; }
  void start_daemon(std::vector<std::string> args = {}) {
    daemon = std::make_unique<FakeDaemon>(socket(), std::move(args));
  }
  template <class F>
  auto run(F f) {
    return taluvo::testing::run(rt, std::move(f), std::chrono::seconds(30));
  }
  // Asks the daemon for its log over a fresh connection, not through the relay. Each reading
  // therefore adds one to the daemon's connection count, which the tests that compare that count
  // include in their totals. If the connect or the call fails, a default JSON value comes back.
  base::json::Value daemon_log() {
    return run([this]() -> base::Awaitable<base::json::Value> {
      auto client = co_await kc::KcClient::connect(kc::kAppSession, socket());
      if (!client) co_return base::json::Value();
      auto reply = co_await client->call("fake.log", base::json::Value::object(), false);
      co_return reply ? *reply : base::json::Value();
    });
  }
  int calls_of(const base::json::Value& log, std::string_view method) {
    int n = 0;
    for (const auto& e : log["log"]) {
      if (e.value("method", "") == method) ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order: the backend goes first, then the daemon, then the
  // runtime, and the directory holding the socket last. Moving a declaration changes that order.
  kc_test::TempDir dir;
  StartedRuntime rt{2};
  std::unique_ptr<FakeDaemon> daemon;
  std::shared_ptr<KcTerminalBackend> backend;
};

TEST_F(TerminalRelay, ListsOnlyTheApplicationsAgentTerminals) {
  // The daemon holds a foreign terminal and ignores the label filter, so its answer contains more
  // than was asked for. A list of one therefore shows that the relay checks the labels of the
  // returned records itself.
  start_daemon({"--seed-foreign", "--list-ignores-labels", "--states", "live"});
  auto listed = run([&]() -> base::Awaitable<KcResult<std::vector<kc::TerminalRecord>>> {
    kc::RunRequest request;
    request.cwd = "/tmp";
    request.program = kc::AgentCliProgram::Codex;
    auto ran = co_await backend->run_terminal(request);
    if (!ran) co_return std::unexpected(ran.error());
    co_return co_await backend->list_taluvo_terminals();
  });
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().state, "live");
  EXPECT_EQ(listed->front().labels.at("taluvo"), "1");

  // The launch went out once, with the Codex arguments, on a probed connection.
  auto log = daemon_log();
  EXPECT_EQ(calls_of(log, "terminal.run"), 1);
  EXPECT_EQ(log["connections"], 3);  // the start-up probe, the relay, this log reader
  for (const auto& e : log["log"]) {
    if (e.value("method", "") != "terminal.list") continue;
    EXPECT_EQ(e["params"]["all"], false);
    EXPECT_EQ(e["params"]["labels"], (base::json::Value{{"taluvo", "1"}}));
  }
}

TEST_F(TerminalRelay, RepeatsIdempotentCallsOnceAfterALostConnection) {
  // The first kill is logged and then loses its connection without an answer. Killing the same
  // terminal twice ends in the same state, so the relay may connect again and repeat it, and the
  // caller sees success. Hence two logged kills for one call: the dropped one and its repeat.
  start_daemon({"--with-terminal", "--misbehave", "drop-once:terminal.kill"});
  auto killed = run([&]() { return backend->kill_terminal("t0"); });
  ASSERT_TRUE(killed) << killed.error().to_string();
  auto log = daemon_log();
  EXPECT_EQ(calls_of(log, "terminal.kill"), 2);
  for (const auto& e : log["log"]) {
    if (e.value("method", "") == "terminal.kill") {
      EXPECT_FALSE(e["params"].contains("caller"));
    }
  }
}

TEST_F(TerminalRelay, NeverRepeatsALaunchButReconnectsForTheNextCall) {
  // A lost launch may have already started a terminal, and repeating it could start a second. So
  // the connection error goes to the caller as it is, and the log must still hold a single
  // terminal.run at the end.
  start_daemon({"--misbehave", "drop-once:terminal.run"});
  auto ran = run([&]() {
    kc::RunRequest request;
    request.cwd = "/tmp";
    return backend->run_terminal(request);
  });
  ASSERT_FALSE(ran);
  EXPECT_TRUE(connection_lost(ran.error())) << ran.error().to_string();
  auto listed = run([&]() { return backend->list_taluvo_terminals(); });
  ASSERT_TRUE(listed) << listed.error().to_string();
  auto log = daemon_log();
  EXPECT_EQ(calls_of(log, "terminal.run"), 1);
}

TEST_F(TerminalRelay, WithoutACoreNothingStartsOne) {
  auto ensurer = std::make_shared<ScriptedEnsurer>();
  backend->set_ensurer(ensurer);
  // No daemon runs in this test. This form of the list treats a missing core as having no
  // terminals and succeeds with an empty list, while doc_get reports the missing core as an error.
  // Neither asks the ensurer, although one is installed.
  auto listed = run([&]() { return backend->list_taluvo_terminals_if_running(); });
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());
  auto doc = run([&]() { return backend->doc_get("layout"); });
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), kc::KcErrorKind::SessionNotRunning);
  EXPECT_EQ(ensurer->ensures, 0);
  EXPECT_EQ(backend->core_socket(), socket());
}

TEST_F(TerminalRelay, ConcurrentFirstCallsShareOneStartAndOneConnection) {
  auto ensurer = std::make_shared<ScriptedEnsurer>();
  ensurer->on_ensure = [this] { start_daemon(); };
  backend->set_ensurer(ensurer);
  auto both = run([&]() -> base::Awaitable<bool> {
    auto a = [&]() -> base::Awaitable<bool> {
      co_return (co_await backend->list_taluvo_terminals()).has_value();
    };
    auto ex = co_await boost::asio::this_coro::executor;
    auto fa = boost::asio::co_spawn(ex, a(), boost::asio::use_awaitable);
    auto second = co_await a();
    co_return (co_await std::move(fa)) && second;
  });
  EXPECT_TRUE(both);
  // Two listings lead to one request to the ensurer, so the daemon is started once; a second start
  // would replace the fixture's daemon.
  EXPECT_EQ(ensurer->ensures, 1);
  // The start-up probe, the relay's one connection, this log reader.
  EXPECT_EQ(daemon_log()["connections"], 3);
  // The first connection after the ensurer was installed claimed once.
  EXPECT_TRUE(backend->claim_started());
}

TEST_F(TerminalRelay, EnsurerOutcomesBecomeTheRelaysErrors) {
  struct Case {
    kc::EnsureCoreOutcome outcome;
    kc::KcErrorKind kind;
    std::string prefix;  // of the start command, or the install message
  };
  // Ready with no daemon started is an error too, since the relay still finds no socket after the
  // ensurer's answer. A refusal has the same kind with the ensurer's reason in front, and an
  // install failure has a kind of its own.
  const Case cases[] = {
      {kc::EnsureCoreOutcome::ready(), kc::KcErrorKind::SessionNotRunning,
       "core socket still absent (KC_SESSION="},
      {kc::EnsureCoreOutcome::refused("the application is quitting"),
       kc::KcErrorKind::SessionNotRunning, "the application is quitting (KC_SESSION="},
      {kc::EnsureCoreOutcome::install_failure("no space"), kc::KcErrorKind::InstallFailed,
       "no space"},
  };
  for (const auto& c : cases) {
    // Each row needs a relay of its own, because a backend keeps the first ensurer it is given and
    // ignores later ones.
    kc::SocketEnv env;
    env.kc_socket = socket();
    auto relay = KcTerminalBackend::create(std::string(kc::kAppSession), env);
    auto ensurer = std::make_shared<ScriptedEnsurer>();
    ensurer->outcome = c.outcome;
    relay->set_ensurer(ensurer);
    auto r = run([&]() { return relay->kill_terminal("t0"); });
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    // For a missing session the reason is put into start_command, followed by the session in
    // parentheses. The check takes the beginning and the closing parenthesis and leaves the text
    // between them open. An install failure keeps its message bare and carries the session in a
    // field.
    if (const auto* e = r.error().get_if<kc::kc_errors::SessionNotRunning>()) {
      EXPECT_TRUE(e->start_command.starts_with(c.prefix)) << e->start_command;
      EXPECT_TRUE(e->start_command.ends_with(")")) << e->start_command;
    } else {
      const auto* f = r.error().get_if<kc::kc_errors::InstallFailed>();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->message, c.prefix);
      EXPECT_EQ(f->session, kc::kAppSession);
    }
  }
}

TEST_F(TerminalRelay, AnEndpointChangeReconnectsAndOnlyTheFirstConnectAfterTheEnsurerClaims) {
  start_daemon();
  ASSERT_TRUE(run([&]() { return backend->list_taluvo_terminals(); }));
  EXPECT_FALSE(backend->claim_started());  // connected before any ensurer was installed

  auto ensurer = std::make_shared<ScriptedEnsurer>();
  backend->set_ensurer(ensurer);
  backend->set_ensurer(std::make_shared<ScriptedEnsurer>());  // ignored
  // The same endpoint again keeps the connection; a changed one drops it.
  auto [session, env] = backend->endpoint()->get();
  backend->endpoint()->set(session, env);
  ASSERT_TRUE(run([&]() { return backend->list_taluvo_terminals(); }));
  EXPECT_EQ(daemon_log()["connections"], 3);  // the start-up probe, the relay, one log reader
  // Only home changes and the socket path stays, so the relay reaches the same daemon again, yet
  // it treats the endpoint as changed and drops its connection. Of the two listings that follow,
  // the first reconnects and the second reuses that connection: 3 earlier connections plus 1 relay
  // and 1 log reader make 5.
  env.home = dir.path();
  backend->endpoint()->set(session, env);
  ASSERT_TRUE(run([&]() { return backend->list_taluvo_terminals(); }));
  ASSERT_TRUE(run([&]() { return backend->list_taluvo_terminals(); }));
  EXPECT_EQ(daemon_log()["connections"], 5);  // one relay connection and one log reader more
  taluvo::testing::eventually([&] { return ensurer->claims.load() == 1; });
  EXPECT_EQ(ensurer->claims, 1);
  EXPECT_NE(backend->debug_string().find("ensurer: Some(ScriptedEnsurer)"), std::string::npos);
}

TEST_F(TerminalRelay, AttachHandsOutOnlyTheApplicationsTerminals) {
  start_daemon({"--with-terminal", "--seed-foreign"});
  auto foreign = run([&]() {
    kc::AttachRequest request;
    request.terminal = "f1";
    return backend->attach_terminal(request);
  });
  ASSERT_FALSE(foreign);
  const auto* rpc = foreign.error().get_if<kc::kc_errors::Rpc>();
  ASSERT_NE(rpc, nullptr) << foreign.error().to_string();
  EXPECT_EQ(rpc->code, -32000);
  EXPECT_EQ(rpc->message, "no Taluvo terminal f1");
  EXPECT_EQ(rpc->kind, "not_found");

  auto echoed = run([&]() -> base::Awaitable<std::string> {
    kc::AttachRequest request;
    request.terminal = "t0";
    request.caller = "taluvo-browser";
    auto attached = co_await backend->attach_terminal(request);
    if (!attached) co_return "attach: " + attached.error().to_string();
    if (attached->confirmation.terminal.address != "t0") co_return "wrong terminal";
    auto& stream = *attached->stream;
    if (!co_await stream.send_input("hi")) co_return "send failed";
    // Other events are skipped until output arrives; the end of the stream also ends the loop.
    // Credit for the received bytes is returned before detaching. The first chunk is returned
    // alone, so the test needs the whole echo to come in one piece.
    for (;;) {
      auto ev = co_await stream.next_event();
      if (!ev) co_return "ended";
      if (auto* out = std::get_if<kc::AttachEvent::Output>(&ev->value)) {
        (void)co_await stream.send_credit(static_cast<std::uint32_t>(out->bytes.size()));
        (void)co_await stream.detach();
        co_return out->bytes;
      }
    }
  });
  EXPECT_EQ(echoed, "echo:hi");
  // The unwanted stream was closed again.
  const auto log = daemon_log();
  bool closed_f1_channel = false;
  for (const auto& e : log["log"]) {
    if (e.value("dir", "") == "frame" && e.value("kind", "") == "Close" && e["channel"] == 9) {
      closed_f1_channel = true;
    }
  }
  EXPECT_TRUE(closed_f1_channel) << log.dump();
}

TEST_F(TerminalRelay, NarrowPortListsTerminalsAsInfo) {
  start_daemon({"--with-terminal"});
  auto port = terminal_port(backend);
  auto listed = run([&]() { return port->list_taluvo_terminals(); });
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "t0");
  EXPECT_EQ(listed->front().program, "shell");
  EXPECT_EQ(listed->front().cwd, "/tmp");
}

TEST_F(TerminalRelay, DelegationSendIsNeverRepeatedAndReadIsRepeatedOnce) {
  // Both methods lose the connection once, so each rule can be seen alone. Repeating a send could
  // type the text twice, so its loss is reported; a read changes nothing, so it is repeated and
  // succeeds.
  start_daemon({"--with-terminal", "--misbehave", "drop-once:terminal.send", "--misbehave",
                "drop-once:terminal.read"});
  HostDelegationBackend host(backend, no_terminal_observer());
  auto sent = run([&]() { return host.send_terminal({"t0", "hello"}); });
  ASSERT_FALSE(sent);
  EXPECT_TRUE(connection_lost(sent.error())) << sent.error().to_string();
  auto read = run([&]() { return host.read_terminal({"t0", std::nullopt, std::nullopt}); });
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->text, "screen of t0");
  auto again = run([&]() { return host.send_terminal({"t0", "hello"}); });
  ASSERT_TRUE(again) << again.error().to_string();
  auto log = daemon_log();
  EXPECT_EQ(calls_of(log, "terminal.send"), 2);
  EXPECT_EQ(calls_of(log, "terminal.read"), 2);
  for (const auto& e : log["log"]) {
    if (e.value("method", "") == "terminal.read") {
      EXPECT_FALSE(e["params"].contains("lines"));
    }
  }
  // A read of no history lines says so.
  ASSERT_TRUE(run([&]() { return host.read_terminal({"t0", 0u, std::nullopt}); }));
  std::optional<base::json::Value> last;
  // The log is held in a variable because the loop refers into it. The two earlier reads carry no
  // lines key, so the loop keeps the last read it meets.
  const auto later = daemon_log();
  for (const auto& e : later["log"])
    if (e.value("method", "") == "terminal.read") last = e["params"];
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["lines"], 0);
}

TEST_F(TerminalRelay, DelegationSendUnansweredForTenSecondsTimesOutAndIsNotRepeated) {
  // The daemon logs the send but never answers it, so the connection stays up and the time limit
  // is what ends the call.
  start_daemon({"--with-terminal", "--misbehave", "silent:terminal.send"});
  auto clock = std::make_shared<base::time::ManualClock>();
  HostDelegationBackend host(backend, no_terminal_observer(), clock);
  agent_detect::SendRequest request{"t0", "hello"};
  auto sending = boost::asio::co_spawn(rt.context(), host.send_terminal(std::move(request)),
                                       boost::asio::use_future);
  // Time may move only once the call is asleep on the manual clock; if it moved earlier, the limit
  // would be counted from a later point. Waiting for the logged send makes sure the request has
  // gone out, so that the timeout is that of a sent call.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return clock->sleepers() == 1; }));
  ASSERT_TRUE(
      taluvo::testing::eventually([&] { return calls_of(daemon_log(), "terminal.send") == 1; }));
  // One millisecond before the limit the sleeper must still be there, and the next millisecond has
  // to end the call. The real wait of up to 30 seconds is for the runtime's threads to finish the
  // work.
  clock->advance(kTerminalSendLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(clock->sleepers(), 1u);  // still waiting just before the limit
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), kc::KcErrorKind::Io) << sent.error().to_string();
  EXPECT_NE(
      sent.error().to_string().find("timed out waiting for the terminal core to accept input"),
      std::string::npos)
      << sent.error().to_string();
  EXPECT_EQ(calls_of(daemon_log(), "terminal.send"), 1);
}

TEST(HostDelegation, StartupTimingOfWorkerTerminals) {
  HostDelegationBackend host(KcTerminalBackend::create("taluvo-app", {}), no_terminal_observer());
  EXPECT_TRUE(host.tracks_startup());
  EXPECT_EQ(host.startup_attention_timeout(), std::chrono::seconds(12));
  EXPECT_EQ(host.assign_startup_probe_timeout(), std::chrono::seconds(6));
  EXPECT_EQ(host.startup_idle_dwell(), std::chrono::milliseconds(600));
}

}  // namespace
}  // namespace taluvo::management_server
