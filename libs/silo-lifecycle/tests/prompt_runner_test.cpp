// The turn runner against a scripted agent, in virtual time: claims, session bookkeeping,
// settling turns stopped for inactivity, browser chats and the capability probe.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "taluvo/base/crypto.hpp"
#include "taluvo/silo_lifecycle/prompt/capabilities.hpp"
#include "taluvo/silo_lifecycle/prompt/client.hpp"
#include "taluvo/silo_lifecycle/prompt/sessions.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace sp = taluvo::silo_lifecycle::silo_prompt;
namespace acp = taluvo::acp;
namespace base = taluvo::base;
namespace core = taluvo::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using taluvo::testing::eventually;
using taluvo::testing::StartedRuntime;
using taluvo::testing::TempDir;

namespace {

using taluvo::testing::write_file;

// What the scripted agent sees of a turn.
struct Seen {
  // Scripts reach the turn's cancel through the request; tests read from it what the runner asked
  // of the agent.
  acp::DriverRequest request;
  // Stays usable after the turn ended, which lets a test play an agent that reports late.
  acp::transport::EventSink sink;
};

using Script = std::function<base::Awaitable<acp::RunReport>(Seen&)>;

// Answers what the runner asks of its surroundings from plain fields that a test sets between
// turns, and plays the agent through script and tools. Turns run on the runtime while the test
// thread watches, so script, last and modes are read there under the mutex and the polled counters
// are atomic.
class ScriptedEnvironment : public sp::TurnEnvironment {
 public:
  std::expected<void, std::string> creation_ready(const fs::path&, const fs::path&,
                                                  const std::string&) override {
    return {};
  }
  std::expected<sp::TurnSettings, std::string> settings(const fs::path&, const fs::path&,
                                                        const std::string&) override {
    return turn_settings;
  }
  bool host_tools(const fs::path&, const fs::path&, std::optional<bool> requested) override {
    return requested.value_or(false);
  }
  std::expected<bool, sp::PromptError> gateway_mode(const fs::path&, const std::string&) override {
    return gateway;
  }
  bool may_delegate(const fs::path&, const fs::path&) override { return delegate; }
  bool is_goose(const fs::path&, const fs::path&) override { return true; }
  // As the app's leases: a silo is held in one gateway mode while any turn in it runs.
  std::expected<std::shared_ptr<void>, sp::PromptError> gateway_lease(const std::string& silo,
                                                                      bool in_gateway) override {
    std::lock_guard lock(mutex);
    // A silo seen for the first time starts as direct with no holders, so its first lease may
    // choose either mode.
    auto& [mode, holders] = modes[silo];
    // The mode counts only while somebody holds it. With (true, 1) a direct turn is refused; after
    // that lease is gone the entry is (true, 0) and the next turn may switch it.
    if (holders > 0 && mode != in_gateway)
      return std::unexpected(sp::PromptError::gateway_rules_conflict(silo));
    mode = in_gateway;
    ++holders;
    // Gives the lease back when the last owner drops it. It points to the environment without
    // owning it, so the environment must outlive the leases.
    struct Lease {
      Lease(ScriptedEnvironment* e, std::string s) : env(e), silo(std::move(s)) {}
      ~Lease() {
        std::lock_guard lock(env->mutex);
        --env->modes[silo].second;
      }
      ScriptedEnvironment* env;
      std::string silo;
    };
    // The handle is typed void, but shared_ptr remembers how to destroy the Lease, so the count
    // still goes down.
    return std::shared_ptr<void>(std::make_shared<Lease>(this, silo));
  }
  base::Awaitable<std::expected<sp::SilosGrant, sp::PromptError>> silos_grant(
      std::string) override {
    // Counted so that a test can tell a grant that was never asked for from one that was asked for
    // and dropped.
    ++grants;
    co_return sp::SilosGrant{acp::HttpMcpServer::new_("silos", "http://127.0.0.1:1/mcp"), nullptr};
  }
  base::Awaitable<acp::RunReport> drive(acp::HttpTransport, acp::DriverRequest request,
                                        std::vector<base::json::Value>,
                                        acp::transport::EventSink sink) override {
    // Shared between this coroutine and the last field, so a test can still use the request and
    // the sink after the turn is over.
    auto seen = std::make_shared<Seen>(Seen{std::move(request), std::move(sink)});
    Script scripted;
    {
      // The test polls `drives` and then sets the next script while this turn still runs: the
      // script is read before the count that lets it go on.
      std::lock_guard lock(mutex);
      last = seen;
      scripted = script;
      ++drives;
    }
    // Counted down however the drive ends: also when its turn abandons it.
    struct Running {
      std::atomic<int>& count;
      explicit Running(std::atomic<int>& c) : count(c) { ++count; }
      ~Running() { --count; }
    } alive(running);
    // Called outside the lock, since the script may run for the rest of the test. The script's
    // copy and the Seen it borrows by reference both live in this coroutine's frame until it ends,
    // so replacing the script field does not pull them away.
    auto op = scripted(*seen);
    co_return co_await std::move(op);
  }
  base::Awaitable<std::expected<std::vector<acp::ToolListItem>, acp::ListToolsError>> list_tools(
      acp::HttpTransport, fs::path, std::string session_id,
      std::vector<acp::HttpMcpServer>) override {
    // Keeps the order of the calls, which shows whether the probe tried its old session before the
    // new one.
    listed_sessions.push_back(session_id);
    co_return tools(session_id);
  }

  bool google_workspace_opt_in(const fs::path&, const fs::path&) override { return google; }
  std::optional<std::string> google_workspace_account(const fs::path&, const fs::path&) override {
    return std::nullopt;
  }
  base::Awaitable<std::expected<std::vector<core::GogAccount>, core::GogAuthCheckError>>
  google_accounts() override {
    ++account_listings;
    // The later account is listed first on purpose: taking the first entry instead of comparing
    // the dates would pick the wrong one.
    co_return std::vector<core::GogAccount>{{"late@example.com", "2024-05-01T00:00:00Z"},
                                            {"early@example.com", "2023-01-01T00:00:00Z"}};
  }
  std::expected<std::vector<acp::McpCommand>, sp::PromptError> google_workspace_servers(
      const std::string&, std::optional<std::string> account) override {
    acp::McpCommand command{"gog-workspace", {"gog", "mcp", "--allow-write"}, {}};
    // The account goes last on the command line, and only if one was chosen; the test reads it
    // back from the end.
    if (account) command.argv.insert(command.argv.end(), {"--account", *account});
    return std::vector{std::move(command)};
  }

  // Returns a shared copy taken under the lock, so the caller keeps its turn even if another drive
  // replaces last.
  std::shared_ptr<Seen> seen() {
    std::lock_guard lock(mutex);
    return last;
  }

  sp::TurnSettings turn_settings;
  bool gateway = false;
  bool delegate = false;
  bool google = false;
  std::atomic<int> account_listings{0};
  int grants = 0;
  Script script;
  // Answers a tool listing by session id, so a script can refuse one session and accept another.
  std::function<std::expected<std::vector<acp::ToolListItem>, acp::ListToolsError>(std::string)>
      tools;
  std::vector<std::string> listed_sessions;
  std::mutex mutex;
  std::shared_ptr<Seen> last;
  std::map<std::string, std::pair<bool, int>> modes;  // silo: (gateway, live leases)
  // Drives begun so far; it stays put when a turn is refused before it reaches the agent.
  std::atomic<int> drives{0};
  // Drives not yet ended or abandoned.
  std::atomic<int> running{0};
};

std::unexpected<acp::ListToolsError> list_error(acp::ListToolsError::Kind kind, std::string text) {
  acp::ListToolsError e;
  e.kind = kind;
  e.text = std::move(text);
  return std::unexpected(std::move(e));
}

// A turn that ended without an error. Even with Cancelled as the reason it carries a session id,
// which the runner may or may not store.
acp::RunReport finished(std::string session, acp::StopReason reason = acp::StopReason::EndTurn) {
  acp::RunReport r;
  r.session_id = std::move(session);
  r.text = "answer";
  r.stop_reason = reason;
  return r;
}

// Without a kind the report has no protocol detail at all, which is a case of its own for the
// runner: a failure it cannot place.
acp::RunReport failed(std::string message, std::optional<acp::TurnFailureKind> kind,
                      std::int32_t code = 0) {
  acp::RunReport r;
  r.error = acp::RunReportError{std::move(message), std::nullopt};
  if (kind) r.error->detail = acp::ProtocolDetail{std::nullopt, code, *kind};
  return r;
}

// The scripts' coroutines take what they need as parameters: a lambda's captures die with the
// lambda, which a test may replace while its turn is still waiting.
base::Awaitable<acp::RunReport> answer_on_cancel(std::function<acp::RunReport(Seen&)> answer,
                                                 Seen& seen) {
  // The function is held by value in this coroutine's frame. Seen is only a reference and is kept
  // alive by the drive that awaits this.
  co_await seen.request.cancel->token().cancelled();
  co_return answer(seen);
}
base::Awaitable<acp::RunReport> answer_after(base::CancellationToken token) {
  co_await token.cancelled();
  co_return finished("late");
}

// Waits for the turn's cancel, then answers as the agent would.
Script on_cancel(std::function<acp::RunReport(Seen&)> answer) {
  // This lambda is no coroutine itself; it passes its capture on as an argument, so nothing in the
  // waiting coroutine points back into the lambda.
  return [answer](Seen& seen) { return answer_on_cancel(answer, seen); };
}
// An agent that keeps silent until the test ends.
Script silent(base::CancellationToken until) {
  return [until](Seen&) { return answer_after(until); };
}

// Runs real turns on a runtime of its own with a manual clock, a temporary workspace, one routed
// silo named alpha and a token for it. Tests start a turn as a future, move the clock by hand and
// then look at the answer, the stored session or the bus.
class PromptRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the first turn, or its timeouts would not follow the manual clock.
    env->clock = clock;
    client.set_bus(bus);
    fs::create_directories(workspace / "silos/alpha");
    write_file(data / "tokens/alpha.token", "secret-1\n");
    routes->store(core::RouteTable({{"alpha", core::SiloRoute{"127.0.0.1", 4100}}}));
    deps = sp::PromptDeps{workspace.path(), data, routes, nullptr};
  }
  void TearDown() override {
    never.cancel();  // lets agents that never answer end
    // The runtime is the first member and so is destroyed last. A coroutine still running on it
    // could touch the environment or the clock after they are gone, so the test waits here for the
    // drives and then for the sleepers.
    EXPECT_TRUE(eventually([&] { return env->running == 0; }));
    eventually([&] { return clock->sleepers() == 0; }, 2s);
  }

  template <class T>
  std::future<T> start(base::Awaitable<T> a) {
    // Shared, because the coroutine may finish after this function has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    // Takes everything as parameters and captures nothing, so the coroutine does not depend on
    // this local lambda, which is gone once start returns.
    auto body = [](base::Awaitable<T> op,
                   std::shared_ptr<std::promise<T>> out) -> base::Awaitable<void> {
      try {
        out->set_value(co_await std::move(op));
      } catch (...) {
        // An exception goes to the future and is thrown again from get on the test's thread, so it
        // is not lost with the detached coroutine.
        out->set_exception(std::current_exception());
      }
    };
    boost::asio::co_spawn(rt.context(), body(std::move(a), promise), boost::asio::detached);
    return result;
  }
  // Moves virtual time once the runner waits on the clock.
  void advance(std::chrono::seconds by, std::size_t sleepers = 1) {
    // A clock moved before the runner sleeps would not count towards that sleep, and the turn
    // would then wait forever. If no sleeper shows up, the assertion leaves only this helper, not
    // the test.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() >= sleepers; }));
    clock->advance(by);
  }

  // Starts a turn on alpha without waiting for it. With no caller and no thread named it runs as
  // host on main, the pair that session looks up by default.
  std::future<sp::PromptAnswer> prompt(std::optional<std::string> caller = std::nullopt,
                                       std::optional<std::string> thread = std::nullopt,
                                       std::uint32_t inactivity = 300) {
    core::SiloPromptRequest request;
    request.prompt = "hello";
    request.caller = std::move(caller);
    request.thread_id = std::move(thread);
    request.inactivity_timeout_seconds = inactivity;
    return start(sp::prompt_with_failure_detail(client, deps, "alpha", request, {}));
  }

  // Turns a missing session into "(none)", so that a failed comparison prints something readable.
  std::string session(std::string_view caller = "host", std::string_view thread = "main") {
    return sp::remembered_session(data, "alpha", caller, thread).value_or("(none)");
  }

  StartedRuntime rt;
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<ScriptedEnvironment> env = std::make_shared<ScriptedEnvironment>();
  sp::SiloPromptClient client{env};
  sp::TurnBusRegistry bus;
  TempDir workspace{"prompt-runner-"};
  fs::path data = workspace / ".taluvo";
  std::shared_ptr<core::SharedRouteTable> routes = std::make_shared<core::SharedRouteTable>();
  sp::PromptDeps deps;
  // Never cancelled during a test; agents that are to stay silent wait on it until TearDown.
  base::CancellationToken never;
};

}  // namespace

TEST(PromptCallers, CallerKeys) {
  // The first 55 hex digits, so that with the nine characters of "terminal-" the key is 64
  // characters long.
  auto digest = base::crypto::sha256_hex("terminal:abc").substr(0, 55);
  // An empty key means refused. A blank caller counts as the host. A terminal caller is stored
  // under its digest, and a name that already looks like such a key is refused in either case of
  // letters, so nobody can name another terminal's key directly.
  struct Case {
    std::optional<std::string> caller;
    std::optional<std::string> key;
  } cases[] = {
      {std::nullopt, "host"},
      {"  host  ", "host"},
      {"   ", "host"},
      {"terminal:abc", "terminal-" + digest},
      {"terminal-" + digest, std::nullopt},
      {"TERMINAL-" + digest, std::nullopt},
      {"terminal:", std::nullopt},
      {"terminal:a b", std::nullopt},
      {"Release Bot", "Release Bot"},
      {".hidden", std::nullopt},
  };
  for (const auto& c : cases) {
    auto key = sp::caller_key(c.caller ? std::optional<std::string_view>(*c.caller) : std::nullopt);
    if (c.key) {
      // value_or keeps an unexpected refusal from being read as a value and shows it in the
      // failure text.
      EXPECT_EQ(key.value_or("(refused)"), *c.key) << c.caller.value_or("(absent)");
    } else {
      ASSERT_FALSE(key) << *c.caller;
      EXPECT_EQ(key.error().kind(), sp::PromptError::Kind::InvalidCaller);
    }
  }
}

TEST_F(PromptRunner, PreparingDerivesThreadAndOrigin) {
  core::SiloPromptRequest request;
  request.prompt = "p";
  request.caller = "Release Bot";
  auto p = sp::prepare_prompt_request(*env, workspace.path(), data, "alpha", request, {});
  ASSERT_TRUE(p);
  // No thread was given, so the default is taken; a caller other than the host makes the turn a
  // delegate's.
  EXPECT_EQ(p->thread, "main");
  EXPECT_EQ(p->origin, core::TurnOrigin::Delegate);
  request.caller = " host ";
  // The caller is fine once trimmed, so the refusal is about the thread alone. A capital letter is
  // refused here, before a turn could run whose session could not be stored.
  request.thread_id = "Work";
  auto refused = sp::prepare_prompt_request(*env, workspace.path(), data, "alpha", request, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "thread name 'Work' cannot be recorded: use lowercase letters, digits, dash or "
            "underscore");
}

TEST_F(PromptRunner, GoodTurnRemembersItsSessionAndGatewayMode) {
  env->gateway = true;
  env->script = [](Seen&) -> base::Awaitable<acp::RunReport> { co_return finished("sess-1"); };
  // No session is stored yet, so this turn begins a new conversation, and what it began under is
  // recorded with it.
  auto answer = prompt().get();
  ASSERT_TRUE(answer.outcome) << answer.outcome.error().to_string();
  EXPECT_EQ(answer.outcome->session_id, "sess-1");
  EXPECT_EQ(std::get<core::TurnConcluded>(answer.outcome->terminal).stop_reason, "end_turn");
  EXPECT_EQ(session(), "sess-1");
  EXPECT_EQ(sp::remembered_session_gateway(data, "alpha", "host", "main"), true);

  // The next turn loads it, and keeps the gateway rules it began under.
  env->gateway = false;
  env->script = [](Seen& seen) -> base::Awaitable<acp::RunReport> {
    // Answers with the id it was asked to load, so the stored session stays the same and a missing
    // one would show as "none".
    co_return finished(seen.request.session_to_load.value_or("none"));
  };
  ASSERT_TRUE(prompt().get().outcome);
  EXPECT_EQ(env->seen()->request.session_to_load, "sess-1");
  // The environment now says direct, yet the record stays true: a conversation's mode comes from
  // its record and not from the present setting.
  EXPECT_EQ(sp::remembered_session_gateway(data, "alpha", "host", "main"), true);
}

// The lease is held for the whole turn: a turn under the other gateway rules waits for none of
// it and is refused before it reaches the agent; once the first turn ended, it runs.
TEST_F(PromptRunner, TurnsUnderDifferentGatewayRulesDoNotOverlap) {
  env->gateway = true;
  env->script = on_cancel([](Seen&) { return finished("g", acp::StopReason::Cancelled); });
  auto first = prompt(std::nullopt, "gateway-room");
  // Only once the drive has begun is it certain that the first turn holds its lease; a second
  // prompt sent earlier might win it.
  ASSERT_TRUE(eventually([&] { return env->drives == 1; }));

  env->gateway = false;
  env->script = [](Seen&) -> base::Awaitable<acp::RunReport> { co_return finished("d"); };
  auto refused = prompt(std::nullopt, "direct-room").get();
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().to_string(),
            "running under different gateway rules in another room; stop it there first");
  // The count still stands at one, so the refused turn never got to the agent.
  EXPECT_EQ(env->drives, 1);

  // Ends the first turn through its cancel. Its answer is awaited next, so that the lease is no
  // longer in use when the other mode is tried again.
  ASSERT_TRUE(client.cancels().cancel_turn_by_key("alpha", "host", "gateway-room"));
  (void)first.get();
  auto later = prompt(std::nullopt, "direct-room").get();
  EXPECT_TRUE(later.outcome) << later.outcome.error().to_string();
  EXPECT_EQ(env->drives, 2);
}

TEST_F(PromptRunner, RefusalsBeforeTheTurn) {
  env->script = [](Seen&) -> base::Awaitable<acp::RunReport> { co_return finished("s"); };
  // Without a route there is no address, which is what "not running" means to the runner.
  routes->store(core::RouteTable());
  auto stopped = prompt().get();
  ASSERT_FALSE(stopped.outcome);
  EXPECT_EQ(stopped.outcome.error().to_string(),
            "silo 'alpha' is not running, so it has no address to prompt");

  routes->store(core::RouteTable({{"alpha", core::SiloRoute{"127.0.0.1", 4100}}}));
  fs::remove(data / "tokens/alpha.token");
  write_file(data / "elsewhere.token", "secret");
  // The link leads to a file with a usable token, so the refusal is due to the link and not to a
  // missing secret.
  fs::create_symlink(data / "elsewhere.token", data / "tokens/alpha.token");
  auto unauthenticated = prompt().get();
  ASSERT_FALSE(unauthenticated.outcome);
  EXPECT_EQ(unauthenticated.outcome.error().kind(), sp::PromptError::Kind::NoCredential);
  // Both refusals happen before the drive, so the agent saw neither prompt.
  EXPECT_EQ(env->drives, 0);
}

TEST_F(PromptRunner, SecondTurnOnTheSameKeyIsRefusedAtOnce) {
  env->script = on_cancel([](Seen&) { return finished("s", acp::StopReason::Cancelled); });
  auto first = prompt();
  // Waits until the first turn surely holds its claim, so that the second one is the one refused.
  ASSERT_TRUE(eventually([&] { return env->drives == 1; }));
  auto second = prompt().get();
  ASSERT_FALSE(second.outcome);
  EXPECT_EQ(second.outcome.error().to_string(),
            "silo 'alpha' is already running a turn on thread 'main' for 'host'");
  // Another thread of the same caller runs beside it.
  env->script = [](Seen&) -> base::Awaitable<acp::RunReport> { co_return finished("t"); };
  // The claim is per silo, caller and thread, so a different thread is free while main is still
  // waiting for its cancel.
  EXPECT_TRUE(prompt(std::nullopt, "side").get().outcome);
  EXPECT_TRUE(client.cancels().cancel_turn_by_key("alpha", "host", "main"));
  auto ended = first.get();
  // A turn stopped on request is a normal outcome that concluded as "cancelled", not an error of
  // the runner.
  ASSERT_TRUE(ended.outcome);
  EXPECT_EQ(std::get<core::TurnConcluded>(ended.outcome->terminal).stop_reason, "cancelled");
}

TEST_F(PromptRunner, FailedTurnsForgetTheSessionUnlessTheTurnItselfFailed) {
  // An agent failure leaves the conversation usable, so its session is kept. A closed stream or a
  // failure without detail leaves its state unknown, so the session goes. The setup failure with
  // code -32000 also marks the agent as unavailable.
  struct Case {
    acp::RunReport report;
    bool kept;
    bool unavailable;
  } cases[] = {
      {failed("agent said no", acp::TurnFailureKind::AgentFailed), true, false},
      {failed("stream closed", acp::TurnFailureKind::StreamClosed), false, false},
      {failed("auth", acp::TurnFailureKind::Setup, -32000), false, true},
      {failed("no detail", std::nullopt), false, false},
  };
  for (const auto& c : cases) {
    // Stored anew for each case, as the one before may have removed it.
    ASSERT_TRUE(sp::persist_session(data, "alpha", "host", "main", "old"));
    env->script = [r = c.report](Seen&) -> base::Awaitable<acp::RunReport> { co_return r; };
    auto answer = prompt().get();
    // A failed turn still has an outcome; the failure sits in its terminal part. An error in place
    // of the outcome is for turns that were refused or abandoned.
    ASSERT_TRUE(answer.outcome);
    EXPECT_EQ(std::get<core::TurnFailed>(answer.outcome->terminal).message,
              c.report.error->message);
    EXPECT_EQ(answer.agent_unavailable, c.unavailable) << c.report.error->message;
    EXPECT_EQ(session(), c.kept ? "old" : "(none)") << c.report.error->message;
  }
}

TEST_F(PromptRunner, FailedSetupKeepsTheSessionOnlyWithStoredSettings) {
  core::agent_settings::SettingsEnvelope envelope;
  envelope.config_profile = "taluvo";
  envelope.default_route = "ollama";
  envelope.default_models = {{"ollama", "qwen3:8b"}};
  // The same setup failure each time; only the stored settings differ. With an envelope the old
  // session survives, without one it is forgotten, whether or not the settings came with an
  // explicit flag.
  struct Case {
    std::string what;
    sp::TurnSettings settings;
    std::string session;
  } cases[] = {
      {"stored settings", sp::TurnSettings{false, envelope}, "old"},
      {"recipe only", sp::TurnSettings{false, std::nullopt}, "(none)"},
      {"plain folder", sp::TurnSettings{}, "(none)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sp::persist_session(data, "alpha", "host", "main", "old"));
    env->turn_settings = c.settings;
    env->script = [](Seen&) -> base::Awaitable<acp::RunReport> {
      co_return failed("cannot load", acp::TurnFailureKind::Setup);
    };
    auto answer = prompt().get();
    ASSERT_TRUE(answer.outcome) << c.what;
    EXPECT_EQ(session(), c.session) << c.what;
  }
}

TEST_F(PromptRunner, AbandonedTurnDropsItsDriverAndPublishesNothingMore) {
  // Subscribed before the turn, so that the loop below sees its whole run of events.
  auto watch = bus.subscribe_with_current("alpha");
  env->script = silent(never);
  auto pending = prompt(std::nullopt, std::nullopt, 1);
  // Two steps, since the runner sleeps twice: the first second runs out the inactivity limit and
  // triggers the cancel, and only then does the wait for the agent's confirmation begin.
  advance(1s);
  advance(30s);
  auto answer = pending.get();
  ASSERT_FALSE(answer.outcome);
  EXPECT_EQ(answer.outcome.error().kind(), sp::PromptError::Kind::Inactive);
  // The driver goes with its turn, not when the agent finally answers.
  EXPECT_TRUE(eventually([&] { return env->running == 0; }));

  // Reads the queue until it is empty and keeps the last event, which has to be the turn's end.
  std::optional<core::ChatEvent> last;
  while (auto event = watch.events.try_receive()) last = std::move(*event);
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<core::ChatTerminalEvent>(last->kind));
  std::uint64_t permissions = 0;
  // The sink needs an accumulator and a permission counter; here they serve only to make the call
  // possible.
  acp::SessionAccumulator acc;
  auto update = base::json::Value::parse(
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"late"}})");
  (void)env->seen()->sink(acp::transport::UpdateEvent{update, {}},
                          acp::transport::SinkContext{acc, permissions});
  // The sink still accepts the late chunk, but nothing may reach the bus after the terminal event,
  // or watchers would see text for a turn they already closed.
  EXPECT_FALSE(watch.events.try_receive());
}

TEST_F(PromptRunner, SilentTurnIsCancelledAndSettled) {
  // How the silent turn answers its cancel decides what is stored. Confirmed keeps the old
  // session; outran means that the turn did finish, so its new session is saved; after an
  // undelivered cancel or a failure the state is unknown and the session is forgotten.
  struct Case {
    std::string name;
    std::function<acp::RunReport(Seen&)> answer;
    std::string settle;
    std::string session;
  } cases[] = {
      {"confirmed", [](Seen&) { return finished("new", acp::StopReason::Cancelled); },
       "the agent confirmed the cancellation and ended the turn as cancelled", "old"},
      {"outran", [](Seen&) { return finished("new", acp::StopReason::EndTurn); },
       "the turn was not cancelled: it finished normally as end_turn before", "new"},
      {"undelivered",
       [](Seen& seen) {
         // The delivery failure outweighs the report: although the answer says Cancelled, the turn
         // does not count as confirmed.
         seen.request.cancel->record_delivery(acp::CancelFailed{"socket gone"});
         return finished("new", acp::StopReason::Cancelled);
       },
       "the agent could not be asked to stop and may still be running the turn: socket gone",
       "(none)"},
      {"failed", [](Seen&) { return failed("boom", acp::TurnFailureKind::AgentFailed); },
       "the turn failed rather than being confirmed as stopped: boom", "(none)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sp::persist_session(data, "alpha", "host", "main", "old"));
    env->script = on_cancel(c.answer);
    auto pending = prompt(std::nullopt, std::nullopt, 0);  // 0 counts as one second
    // One step is enough, as the scripted agent answers as soon as it is cancelled and the settle
    // time never has to run out.
    advance(1s);
    auto answer = pending.get();
    ASSERT_FALSE(answer.outcome) << c.name;
    // Each case is an Inactive error, even the one that finished normally; only the text and the
    // stored session tell them apart.
    EXPECT_EQ(answer.outcome.error().kind(), sp::PromptError::Kind::Inactive);
    auto text = answer.outcome.error().to_string();
    EXPECT_NE(text.find("sent no protocol activity for 1s"), std::string::npos) << text;
    EXPECT_NE(text.find(c.settle), std::string::npos) << text;
    EXPECT_EQ(session(), c.session) << c.name;
  }
}

TEST_F(PromptRunner, AgentThatNeverAnswersTimesOutAndLosesItsSession) {
  ASSERT_TRUE(sp::persist_session(data, "alpha", "host", "main", "old"));
  env->script = silent(never);
  auto pending = prompt(std::nullopt, std::nullopt, 5000);
  advance(900s);  // 5000 counts as 900
  // This is the default settle time, so the test relies on TALUVO_CANCEL_SETTLE_OVERRIDE being
  // absent from its environment.
  advance(30s);   // the settle time
  auto answer = pending.get();
  ASSERT_FALSE(answer.outcome);
  EXPECT_NE(answer.outcome.error().to_string().find(
                "sent no protocol activity for 900s and was abandoned as inactive: the agent did "
                "not confirm the cancellation within 30s"),
            std::string::npos);
  EXPECT_EQ(session(), "(none)");
}

TEST_F(PromptRunner, DelegatesGetNoSilosServer) {
  // Stays true for both turns, so the difference below comes from the caller alone.
  env->delegate = true;
  env->script = [](Seen&) -> base::Awaitable<acp::RunReport> { co_return finished("s"); };
  ASSERT_TRUE(prompt("other-silo").get().outcome);
  // The grant is not even requested for another silo's turn, so a delegate cannot prompt further
  // silos in its turn.
  EXPECT_EQ(env->grants, 0);
  EXPECT_TRUE(env->seen()->request.http_servers.empty());
  ASSERT_TRUE(prompt().get().outcome);
  EXPECT_EQ(env->grants, 1);
  ASSERT_EQ(env->seen()->request.http_servers.size(), 1u);
  EXPECT_EQ(env->seen()->request.http_servers[0].name, "silos");
}

TEST_F(PromptRunner, GoogleWorkspaceSilosActAsTheEarliestAccount) {
  env->google = true;
  env->script = [](Seen&) -> base::Awaitable<acp::RunReport> { co_return finished("s"); };
  ASSERT_TRUE(prompt().get().outcome);
  // A second turn on another thread, which needs the account again and has to get it without a
  // second listing.
  ASSERT_TRUE(prompt(std::nullopt, "other").get().outcome);
  // A reference into the environment's last turn. It is good only until the next drive replaces
  // that turn, so it must not be used after the prompt further down.
  const auto& stdio = env->seen()->request.commands;
  ASSERT_FALSE(stdio.empty());
  EXPECT_EQ(stdio[0].name, "gog-workspace");
  EXPECT_EQ(stdio[0].argv.back(), "early@example.com");
  EXPECT_EQ(env->account_listings, 1);  // looked up once per process

  // Opted out: the next turn has no Google Workspace tools.
  env->google = false;
  // The switch is read anew for each turn, although the account itself is remembered.
  ASSERT_TRUE(prompt().get().outcome);
  for (const auto& command : env->seen()->request.commands)
    EXPECT_NE(command.name, "gog-workspace");
}

TEST_F(PromptRunner, TurnsAreAnnouncedOnTheBus) {
  auto watch = bus.subscribe_with_current("alpha");
  // Sends one chunk through the sink before it ends, so the bus has something to carry between
  // start and end.
  env->script = [](Seen& seen) -> base::Awaitable<acp::RunReport> {
    std::uint64_t permissions = 0;
    acp::SessionAccumulator acc;
    auto update = base::json::Value::parse(
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})");
    (void)seen.sink(acp::transport::UpdateEvent{update, {}},
                    acp::transport::SinkContext{acc, permissions});
    co_return finished("s");
  };
  ASSERT_TRUE(prompt("release-bot").get().outcome);
  // The answer has been awaited, so its events are already queued and can be taken without
  // waiting: start, text, end, in that order.
  auto started = watch.events.try_receive();
  ASSERT_TRUE(started);
  const auto& s = std::get<core::ChatStarted>(started->kind);
  EXPECT_EQ(s.caller, "release-bot");
  EXPECT_EQ(s.origin, core::TurnOrigin::Delegate);
  auto text = watch.events.try_receive();
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<core::ChatText>(text->kind).text, "hi");
  auto end = watch.events.try_receive();
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<core::ChatTerminalEvent>(end->kind).outcome, core::ChatTerminal::Completed);
  EXPECT_TRUE(bus.current_turns("alpha").empty());
}

// ----- browser chats -------------------------------------------------------------------------

namespace {

// The thread stays the same for each request, so successive calls speak of one conversation; a
// later turn brings an id of its own.
core::ChatRequest chat(core::ChatMode mode, std::string turn = "turn-1") {
  return core::ChatRequest{"hello", "chat-1", std::move(turn), mode};
}

// The final event comes apart from the stream of events, and some time after admission, so it is
// polled for. The result is empty if it does not come in time.
std::optional<core::ChatEvent> final_event(core::silo_controller::ChatTurnStream& stream) {
  std::optional<core::ChatEvent> out;
  eventually([&] {
    out = stream.final_event.get();
    return out.has_value();
  });
  return out;
}

}  // namespace

TEST_F(PromptRunner, BrowserChatStreamsAndRemembersItsConversation) {
  env->script = [](Seen&) -> base::Awaitable<acp::RunReport> { co_return finished("chat-sess"); };
  // This future is ready at admission, not at the end of the turn; how the turn ended has to be
  // taken from the stream.
  auto stream = start(sp::start_chat(client, deps, "alpha", chat(core::ChatMode::New))).get();
  ASSERT_TRUE(stream) << stream.error().message;
  auto first = taluvo::testing::run(rt, stream->events.receive());
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<core::ChatAccepted>(first->kind));
  auto end = final_event(*stream);
  ASSERT_TRUE(end);
  const auto& t = std::get<core::ChatTerminalEvent>(end->kind);
  EXPECT_EQ(t.outcome, core::ChatTerminal::Completed);
  EXPECT_TRUE(t.continuation_available);
  // Browser conversations are stored under the caller "browser-chat", with the chat's id as the
  // thread.
  EXPECT_EQ(session("browser-chat", "chat-1"), "chat-sess");

  // The conversation now exists: starting it anew is refused, resuming it works.
  auto again = start(sp::start_chat(client, deps, "alpha", chat(core::ChatMode::New, "t2"))).get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ChatErrorKind::ContinuationUnavailable);
  // Refusing the new chat left the stored session alone, so the same conversation can still be
  // resumed.
  auto resumed =
      start(sp::start_chat(client, deps, "alpha", chat(core::ChatMode::Resume, "t3"))).get();
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(final_event(*resumed));
}

TEST_F(PromptRunner, BrowserRefusalsBeforeAdmission) {
  // Nothing is stored for this chat yet, so there is nothing to resume. The refusal is returned
  // directly, without a stream.
  auto resume = start(sp::start_chat(client, deps, "alpha", chat(core::ChatMode::Resume))).get();
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().kind, core::ChatErrorKind::ContinuationUnavailable);
  EXPECT_EQ(resume.error().message, "conversation cannot be continued; start a new chat");

  // A copy, so that the fixture's own dependencies keep their route table.
  auto no_services = deps;
  no_services.routes = nullptr;
  auto down = start(sp::start_chat(client, no_services, "alpha", chat(core::ChatMode::New))).get();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, core::ChatErrorKind::NotRunning);
  EXPECT_EQ(down.error().message, "Agent service is not running");
}

TEST_F(PromptRunner, UserCancelEndsAsACancelledTurnThatKeepsItsConversation) {
  env->script = on_cancel([](Seen&) { return finished("chat-sess", acp::StopReason::Cancelled); });
  auto stream = start(sp::start_chat(client, deps, "alpha", chat(core::ChatMode::New))).get();
  ASSERT_TRUE(stream);
  // The turn must have reached the agent, so that the cancel meets a running turn and its answer
  // is what ends it.
  ASSERT_TRUE(eventually([&] { return env->drives == 1; }));
  // An id that does not match leaves the running turn untouched.
  EXPECT_FALSE(client.cancel_browser_chat("alpha", "other-turn"));
  EXPECT_TRUE(client.cancel_browser_chat("alpha", "turn-1"));
  auto end = final_event(*stream);
  ASSERT_TRUE(end);
  const auto& t = std::get<core::ChatTerminalEvent>(end->kind);
  EXPECT_EQ(t.outcome, core::ChatTerminal::Cancelled);
  EXPECT_TRUE(t.continuation_available);
  // The agent confirmed the user's stop, so the session it reported is stored and the chat can go
  // on.
  EXPECT_EQ(session("browser-chat", "chat-1"), "chat-sess");
}

TEST_F(PromptRunner, UnconfirmedBrowserTurnHoldsTheSiloUntilAStop) {
  // Resume needs a stored conversation, or the turn would be refused before it starts.
  ASSERT_TRUE(sp::persist_session(data, "alpha", "browser-chat", "chat-1", "old"));
  env->script = silent(never);
  auto stream = start(sp::start_chat(client, deps, "alpha", chat(core::ChatMode::Resume))).get();
  ASSERT_TRUE(stream);
  // A browser request names no inactivity limit; 300 seconds apply. The second step runs out the
  // time for confirming the cancel.
  advance(300s);
  advance(30s);
  auto end = final_event(*stream);
  ASSERT_TRUE(end);
  const auto& t = std::get<core::ChatTerminalEvent>(end->kind);
  EXPECT_EQ(t.outcome, core::ChatTerminal::Unconfirmed);
  EXPECT_FALSE(t.continuation_available);
  // Here the session survives, unlike a host turn that times out the same way. The silo itself is
  // held back instead, as the old agent may still be working on the conversation.
  EXPECT_EQ(session("browser-chat", "chat-1"), "old");

  // The first turn has ended, so this is not the claim on the thread but the hold on the silo,
  // which lasts until a stop is confirmed.
  auto busy =
      start(sp::start_chat(client, deps, "alpha", chat(core::ChatMode::Resume, "t2"))).get();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, core::ChatErrorKind::Busy);
  client.confirmed_silo_stop("alpha");
  env->script = [](Seen&) -> base::Awaitable<acp::RunReport> { co_return finished("fresh"); };
  // The stop lifted the hold, and since the session was kept, the same chat can be resumed.
  auto reopened =
      start(sp::start_chat(client, deps, "alpha", chat(core::ChatMode::Resume, "t3"))).get();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(final_event(*reopened));
}

// ----- capability probe ----------------------------------------------------------------------

TEST(PromptCapabilities, ToolsAreGroupedByTheirServer) {
  std::vector<acp::ToolListItem> tools(4);
  tools[0].name = "developer__shell";
  tools[1].name = "memory__remember";
  tools[2].name = "developer__edit";
  tools[3].name = "plain";
  // The part before the double underscore names the group, and a tool without one goes to "other".
  // The tools keep their full names and the order they came in: shell, then edit, although another
  // server's tool stood between them.
  auto grouped = sp::group_by_extension(tools);
  EXPECT_EQ(grouped["developer"],
            (std::vector<std::string>{"developer__shell", "developer__edit"}));
  EXPECT_EQ(grouped["memory"], (std::vector<std::string>{"memory__remember"}));
  EXPECT_EQ(grouped["other"], (std::vector<std::string>{"plain"}));
}

TEST_F(PromptRunner, StoppedSiloAnswersWithoutAskingTheAgent) {
  routes->store(core::RouteTable());
  auto report = start(sp::silo_capabilities(client, deps, "alpha")).get();
  ASSERT_TRUE(report) << report.error();
  // A stopped silo is a valid report with a reason for the missing tools, not an error.
  EXPECT_FALSE(report->running);
  EXPECT_EQ(report->tools_absent_reason, "silo is stopped");
  // The time comes from the manual clock, which this test never moves, so it can be compared
  // exactly.
  EXPECT_EQ(report->timestamp, "2023-11-14T22:13:20Z");
  EXPECT_EQ(env->drives, 0);
}

TEST_F(PromptRunner, ProbeReplacesASessionThatNoLongerLoads) {
  // The probe keeps a session of its own, under its own caller and thread, and so does not mix
  // with anyone's conversation.
  ASSERT_TRUE(sp::persist_session(data, "alpha", "capability-probe", "capability-probe", "gone"));
  env->script = [](Seen&) -> base::Awaitable<acp::RunReport> { co_return finished("probe-2"); };
  env->tools = [](const std::string& session)
      -> std::expected<std::vector<acp::ToolListItem>, acp::ListToolsError> {
    // Only a session that fails to load is replaced. The probe then runs a short turn, which
    // yields probe-2, and lists again with that one.
    if (session == "gone") return list_error(acp::ListToolsError::Kind::SessionLoad, "gone");
    std::vector<acp::ToolListItem> tools(1);
    tools[0].name = "developer__shell";
    return tools;
  };
  auto report = start(sp::silo_capabilities(client, deps, "alpha")).get();
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->running);
  ASSERT_TRUE(report->tools);
  EXPECT_EQ(report->tools->at("developer"), std::vector<std::string>{"developer__shell"});
  // The order shows one attempt with the stored session and one with its replacement.
  EXPECT_EQ(env->listed_sessions, (std::vector<std::string>{"gone", "probe-2"}));
  // The new id is stored, so the next probe does not have to run a turn again.
  EXPECT_EQ(session("capability-probe", "capability-probe"), "probe-2");

  // An agent without tool listing still answers.
  env->tools =
      [](std::string) -> std::expected<std::vector<acp::ToolListItem>, acp::ListToolsError> {
    // Another kind of failure than above: the session is fine but listing is not offered, so the
    // report says that the silo runs and gives the reason in place of the tools.
    return list_error(acp::ListToolsError::Kind::Unavailable, "no listing");
  };
  auto unlisted = start(sp::silo_capabilities(client, deps, "alpha")).get();
  ASSERT_TRUE(unlisted);
  EXPECT_TRUE(unlisted->running);
  EXPECT_EQ(unlisted->tools_absent_reason, "agent does not support tool listing");
}
