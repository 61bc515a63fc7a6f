/*
 * These tests start the Workspace Events ingress against a loopback HTTP server that answers for
 * the Google APIs, and judge it by the requests that server receives, the telemetry events sent
 * and the log lines captured. The fixture writes one opted-in silo, builds start options that
 * point at the fake server, and runs the start to completion on its own runtime. A message then
 * goes from the scripted pull through the recording agent to a posted reply. Rests between pulls
 * pass in virtual time, and ending the generation stops the tasks. The last test checks only how
 * marker files choose the silo and account, without a server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "taluvo/base/encoding.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/channel_google_chat/workspace_events/reply.hpp"
#include "taluvo/silo_lifecycle/channels/workspace_events_ingress.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace base = taluvo::base;
namespace core = taluvo::core;
namespace cc = taluvo::channel_core;
namespace we = taluvo::channel_google_chat::workspace_events;
namespace ws = taluvo::silo_lifecycle::workspace_events_setup;
namespace wi = taluvo::silo_lifecycle::workspace_events_ingress;
namespace channels = taluvo::silo_lifecycle::channels;
namespace tel = taluvo::silo_lifecycle::channels::telemetry;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using taluvo::testing::eventually;
using taluvo::testing::FakeRequest;
using taluvo::testing::http_response;
using taluvo::testing::ScriptedPeer;

constexpr auto kAccount = "me@example.com";
// options() passes no subscription name, so this path has to equal the one the ingress arrives at
// by itself; otherwise its pulls would fall through to the fake server's 404.
constexpr auto kSubscriptionPath = "/v1/projects/taluvo-os/subscriptions/vexa-workspace-events-sub";

// Writes the two marker files that silo selection reads. A nullopt leaves the file absent, which
// is a different case from a file holding only blanks, and the selection test uses both.
void mark(const fs::path& data, const std::string& silo, std::optional<std::string> opted,
          std::optional<std::string> account) {
  const fs::path dir = data / "silo_metadata" / silo;
  fs::create_directories(dir);
  if (opted) taluvo::testing::write_file(dir / "google-workspace", *opted);
  if (account) taluvo::testing::write_file(dir / "google-workspace-account", *account);
}

// Hands out one fixed token and does not fail. An empty string is still returned as a present
// value, which is what the "empty workspace token" case relies on. Clearing changes nothing, so a
// later get_token returns the same token.
struct Tokens : core::CloudTokenProvider {
  explicit Tokens(std::string t) : token(std::move(t)) {}
  std::string token;
  boost::asio::awaitable<std::expected<std::optional<std::string>, core::CloudTokenError>>
  get_token() override {
    co_return std::optional<std::string>(token);
  }
  boost::asio::awaitable<std::expected<void, core::CloudTokenError>> clear_token() override {
    co_return std::expected<void, core::CloudTokenError>();
  }
};

// Stands in for the agent: each prompt is recorded as silo|caller|thread|text and answered with
// "pong", the word the test later looks for in the posted reply.
struct Agent : cc::AgentPrompt {
  std::mutex m;
  std::vector<std::string> prompts;
  base::Awaitable<std::expected<std::string, cc::AgentPromptError>> prompt_with_resources(
      std::string silo, std::string caller, std::string thread, std::string text,
      std::vector<cc::PromptResource>) override {
    // The coroutine does not suspend while this lock is held, so it is released on the same thread
    // that took it.
    std::lock_guard g(m);
    prompts.push_back(silo + "|" + caller + "|" + thread + "|" + text);
    co_return std::string("pong");
  }
  base::Awaitable<std::expected<Resolved, cc::AgentPromptError>> resolve_silo(
      std::string typed) override {
    co_return Resolved{Resolved::Kind::Found, typed};
  }
  base::Awaitable<std::expected<void, cc::AgentPromptError>> cancel(std::string, std::string,
                                                                    std::string) override {
    co_return std::expected<void, cc::AgentPromptError>();
  }
};

// Pulls after the first are held open, as Pub/Sub holds a pull without messages, until the
// test lets them go.
struct PullGate {
  // Guards both open and pulls; the condition variable waits on this mutex too.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int pulls = 0;
  // The flag is set under the mutex, so a waiter that has just found it false cannot miss the
  // notification before it sleeps. The gate does not close again: later pulls return at once, and
  // a second release does no harm.
  void release() {
    {
      std::lock_guard g(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Returned both for the creation POST and for requests under subscriptions/sub-1, so the ingress
// sees the same active subscription either way.
const std::string kSubscriptionJson =
    R"({"name":"subscriptions/sub-1","targetResource":"//chat.googleapis.com/spaces/-",)"
    R"("eventTypes":["google.workspace.chat.message.v1.created"],)"
    R"("notificationEndpoint":{"pubsubTopic":"projects/taluvo-os/topics/vexa-workspace-events"},)"
    R"("payloadOptions":{"includeResource":false},"expireTime":"2030-01-01T00:00:00Z"})";

// One message of the user's direct-message space, as Pub/Sub delivers it.
std::string pull_body() {
  // The event carries only the message's name, in line with includeResource being false, so the
  // ingress has to fetch text and sender from the Chat endpoint. Pub/Sub's JSON form carries data
  // as base64, hence the encoding below.
  const std::string event = R"({"message":{"name":"spaces/D/messages/1"}})";
  return R"({"receivedMessages":[{"ackId":"ack-1","message":{"messageId":"m1","data":")" +
         base::encoding::base64_encode(event) +
         R"(","attributes":{"ce-type":"google.workspace.chat.message.v1.created",)"
         R"("ce-subject":"//chat.googleapis.com/spaces/D"}}}]})";
}

// The Google APIs the ingress talks to: Workspace Events, Pub/Sub, Chat and userinfo.
struct Google {
  // The gate and the flag are declared before the server because its handler uses them through
  // this: they are built earlier and destroyed later than the server.
  PullGate gate;
  // Atomic because the test body flips it while the server may be answering a request.
  std::atomic<bool> refuse_subscriptions = false;
  taluvo::testing::FakeHttpServer server{
      [this](const FakeRequest& r, ScriptedPeer& peer) { peer.send(answer(r)); }};
  // Runs before the members are destroyed, so a handler still waiting in a held pull can return
  // before the server is torn down.
  ~Google() { gate.release(); }

  // Routes by method and path, first match wins; whatever no branch knows gets a 404.
  std::string answer(const FakeRequest& r) {
    const auto& p = r.path;
    // Checked first so that it overrides the normal answers below. The Pub/Sub paths begin with
    // /v1/projects and do not match this prefix, so they keep working while the Workspace Events
    // API refuses.
    if (refuse_subscriptions && p.starts_with("/v1/subscriptions"))
      return http_response(500, "Internal Server Error", "boom");
    // An empty list means no subscription exists yet, which leads the bootstrap to create one.
    if (r.method == "GET" && p.starts_with("/v1/subscriptions?"))
      return http_response(200, "OK", R"({"subscriptions":[]})");
    if ((r.method == "POST" && p == "/v1/subscriptions") ||
        p.starts_with("/v1/subscriptions/sub-1"))
      return http_response(200, "OK", kSubscriptionJson);
    if (r.method == "GET" && p == kSubscriptionPath) return http_response(200, "OK", "{}");
    if (r.method == "POST" && p == std::string(kSubscriptionPath) + ":pull") {
      std::unique_lock g(gate.m);
      // Only the first pull in this server's lifetime delivers the message. A second start in the
      // same test therefore gets no delivery.
      if (gate.pulls++ == 0) return http_response(200, "OK", pull_body());
      // Waiting gives up the mutex, so release() can take it. The predicate filters out spurious
      // wakeups, and the 60 second limit keeps a forgotten gate from hanging the run for good.
      gate.cv.wait_for(g, 60s, [&] { return gate.open; });
      return http_response(200, "OK", "{}");
    }
    if (r.method == "POST" && p == std::string(kSubscriptionPath) + ":acknowledge")
      return http_response(200, "OK", "{}");
    if (p == "/oauth2/v2/userinfo") return http_response(200, "OK", R"({"id":"me"})");
    if (r.method == "GET" && p == "/v1/spaces/D/messages/1")
      return http_response(200, "OK", R"({"name":"spaces/D/messages/1","text":"hello",
        "sender":{"name":"users/u","type":"HUMAN"},
        "space":{"name":"spaces/D","spaceType":"DIRECT_MESSAGE"}})");
    if (r.method == "POST" && p.starts_with("/v1/spaces/D/messages?messageId=")) {
      // The 10 is the length of "messageId=". For /v1/spaces/D/messages?messageId=abc the id is
      // "abc", and the answer names spaces/D/messages/abc.
      const auto id = p.substr(p.find("messageId=") + 10);
      return http_response(200, "OK", R"({"name":"spaces/D/messages/)" + id + R"("})");
    }
    return http_response(404, "Not Found", "");
  }
  // Matches the path by prefix, so callers can leave out a query's value, and returns copies taken
  // at the moment of the call.
  std::vector<FakeRequest> requests(std::string_view method, std::string_view path_start) const {
    std::vector<FakeRequest> out;
    for (auto& r : server.requests())
      if (r.method == method && r.path.starts_with(path_start)) out.push_back(r);
    return out;
  }
};

// The runtime is declared first and so is destroyed last, after everything that may have work on
// it. The temporary directory likewise outlives the manager and the fake server.
struct IngressStart : ::testing::Test {
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"we-ingress"};
  fs::path data = dir.path() / ".taluvo";
  Google google;
  std::shared_ptr<channels::WorkspaceEventsToggleManager> manager;
  std::optional<channels::WorkspaceEventsTelemetryReceiver> events;
  std::shared_ptr<Agent> agent = std::make_shared<Agent>();
  std::vector<std::string> silos{"alpha"};
  std::string workspace_token = "ws-token";
  // When set, the token factory in options() fails with this text instead of returning a provider.
  std::optional<std::string> no_credential;
  // Held in an optional so that a test looping over cases can call emplace() and start each one
  // with an empty capture.
  std::optional<base::log::testing::Capture> logs{std::in_place};
  // The pull loop's rests run in virtual time.
  std::shared_ptr<base::time::ManualClock> pull_clock = std::make_shared<base::time::ManualClock>();

  IngressStart() {
    auto [m, r] = channels::WorkspaceEventsToggleManager::create();
    manager = m;
    events.emplace(std::move(r));
    mark(data, "alpha", "true", kAccount);
  }
  // A test that stopped half-way still ends what it started.
  ~IngressStart() override { taluvo::testing::run(rt, manager->end_generation()); }

  // Copies the fixture's silos, token and refusal text into the callbacks, so a test has to change
  // those members before start(); later changes do not reach an ingress already built.
  wi::IngressStartOptions options() {
    wi::IngressStartOptions o;
    o.pubsub_endpoint = google.server.url();
    o.events_api_base_url = google.server.url();
    o.chat_api_base_url = google.server.url();
    // An empty environment keeps variables set on the host from changing the result.
    o.env = [](std::string_view) { return std::optional<std::string>(); };
    o.manager = manager;
    // The coroutine reads names from the closure itself, so the callback has to stay alive until
    // the awaited call has finished.
    o.silo_names =
        [names = silos]() -> base::Awaitable<std::expected<std::vector<std::string>, std::string>> {
      co_return names;
    };
    o.workspace_tokens = [token = workspace_token, refused = no_credential](const std::string&)
        -> std::expected<std::shared_ptr<core::CloudTokenProvider>, std::string> {
      if (refused) return std::unexpected(*refused);
      return std::make_shared<Tokens>(token);
    };
    o.credential_source = [] {
      return core::PubsubCredentialSource{core::PubsubCredentialSource::ApplicationDefault{}};
    };
    // Refuses on purpose: the ingress is expected to log that file sharing is unavailable and
    // carry on.
    o.file_runtime = [](fs::path, fs::path)
        -> base::Awaitable<
            std::expected<std::shared_ptr<taluvo::silo_lifecycle::silo_prompt::ChannelFileRuntime>,
                          std::string>> { co_return std::unexpected(std::string("no runtime")); };
    o.prompt = [a = agent](auto) -> std::shared_ptr<cc::AgentPrompt> { return a; };
    o.turn.userinfo_base_url = google.server.url();
    o.pull.clock = pull_clock;
    o.pull.resolve.env = [](std::string_view) { return std::optional<std::string>(); };
    // Ignores the token provider it is given and uses a fixed token, so pulls need no real
    // application-default credentials. The endpoint check shows that the configured address
    // reaches the client.
    o.pull.client = [url = google.server.url()](std::string endpoint,
                                                std::shared_ptr<we::GcpTokenProvider>) {
      EXPECT_EQ(endpoint, url);
      return std::make_shared<we::HttpPubsubClient>(
          endpoint, std::make_shared<wi::StaticTokenProvider>("pubsub-token"));
    };
    return o;
  }
  // Blocks until the start has succeeded or been refused; a refusal comes back as an empty
  // optional, with the reason only in the log.
  std::optional<wi::WorkspaceEventsIngressHandle> start() {
    return taluvo::testing::run(
        rt, wi::start_workspace_events_ingress(data, dir.path(), std::nullopt, options()));
  }
  // Takes what is queued without waiting. It also empties the queue, so the next call sees only
  // events sent since this one.
  std::vector<channels::WorkspaceEventsTelemetryEvent> drain() {
    std::vector<channels::WorkspaceEventsTelemetryEvent> out;
    while (auto e = events->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<std::string> wiring_lines() const { return logs->messages(wi::kWiringTarget); }
};

TEST_F(IngressStart, APulledMessageIsAnsweredUntilTheGenerationEnds) {
  auto handle = start();
  ASSERT_TRUE(handle);
  // A changed count here means the ingress runs a different set of background tasks, each of which
  // has to end with the generation.
  ASSERT_EQ(handle->tasks.size(), 3u);

  // The delivery is acknowledged once its row is stored, and answered in the space as the user.
  ASSERT_TRUE(eventually(
      [&] { return !google.requests("POST", "/v1/spaces/D/messages?messageId=").empty(); }, 60s));
  const auto posts = google.requests("POST", "/v1/spaces/D/messages?messageId=");
  ASSERT_EQ(posts.size(), 1u);
  // The id is recomputed from the source message's name and index 0, so the test also fails if the
  // reply's id stops being derived from the message it answers.
  EXPECT_EQ(posts[0].path, "/v1/spaces/D/messages?messageId=" +
                               we::client_message_id_for("spaces/D/messages/1", 0));
  EXPECT_NE(posts[0].body.find("pong"), std::string::npos);
  // In order: the opted-in silo, the sender, the space used as thread, and the text fetched from
  // Chat.
  EXPECT_EQ(agent->prompts, std::vector<std::string>{"alpha|users/u|spaces/D|hello"});
  const auto acks = google.requests("POST", std::string(kSubscriptionPath) + ":acknowledge");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body, R"({"ackIds":["ack-1"]})");

  // After the batch the loop rests, then pulls again; Pub/Sub holds that pull open.
  ASSERT_TRUE(eventually([&] { return pull_clock->sleepers() == 1; }));
  // The wait above matters: the clock may move only once the loop is asleep on it, or the loop
  // could begin its rest after the jump and stay there.
  pull_clock->advance(15s);
  ASSERT_TRUE(eventually([&] {
    return google.requests("POST", std::string(kSubscriptionPath) + ":pull").size() == 2;
  }));

  // Switching the generation off ends every task of the ingress, the held pull included.
  taluvo::testing::run(rt, manager->end_generation());
  // Two results are checked per task: the outer one says whether the join worked, the inner one
  // how the task itself ended. The gate is still shut here, so the held pull has to be abandoned
  // rather than answered.
  for (auto& task : handle->tasks) {
    auto end = taluvo::testing::run(rt, task.join());
    ASSERT_TRUE(end.has_value()) << end.error();
    EXPECT_TRUE(end->has_value()) << end->error();
  }
  // Counted before the gate opens, so the number shows what the ingress had sent by the time its
  // tasks ended.
  const auto pulls = google.requests("POST", std::string(kSubscriptionPath) + ":pull").size();
  google.gate.release();
  EXPECT_EQ(pulls, 2u);

  const auto seen = drain();
  // At least four: generation started, subscription active, turn outcome, generation stopped. Only
  // the first and last positions are fixed; the others are searched for, since further events may
  // lie between them.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), channels::WorkspaceEventsTelemetryEvent(tel::GenerationStarted{1}));
  EXPECT_NE(std::ranges::find(seen, channels::WorkspaceEventsTelemetryEvent(
                                        tel::SubscriptionStatusChanged{kAccount, "ACTIVE"})),
            seen.end());
  EXPECT_EQ(seen.back(), channels::WorkspaceEventsTelemetryEvent(tel::GenerationStopped{1}));
  const auto outcome = std::ranges::find_if(
      seen, [](const auto& e) { return std::holds_alternative<tel::TurnOutcome>(e); });
  ASSERT_NE(outcome, seen.end());
  EXPECT_EQ(std::get<tel::TurnOutcome>(*outcome).silo_name, "alpha");
  EXPECT_EQ(std::get<tel::TurnOutcome>(*outcome).channel, "google_chat");
  EXPECT_EQ(std::get<tel::TurnOutcome>(*outcome).outcome, "replied");

  // Compared as a whole, so an extra, missing or reordered wiring line fails the test.
  EXPECT_EQ(wiring_lines(),
            (std::vector<std::string>{
                "starting workspace events ingress for account me@example.com -> silo alpha",
                "pubsub credential source: application-default",
                "workspace events: file sharing unavailable; continuing without file tools",
                "workspace events: 0 commander(s) configured",
                "workspace events ingress started for me@example.com"}));
  const auto setup = logs->messages(wi::kSetupTarget);
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_TRUE(setup[0].starts_with(
      "workspace events: subscription bootstrap for me@example.com: Recreated { "
      "subscription_id: \"subscriptions/sub-1\""))
      << setup[0];
}

// Each case makes the import or the retiring of the old inbox fail in another way, and expects one
// log line about it, a running ingress and the old file still in place.
TEST_F(IngressStart, AnOldInboxThatCannotBeImportedIsLoggedAndTheIngressStarts) {
  const fs::path folder = data / "workspace_events";
  const fs::path legacy = folder / "inbox.sqlite";
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"not a database", [&] { std::ofstream(legacy) << "this is not a database file at all"; }},
      {"other columns",
       [&] {
         // A valid database whose table lacks the expected columns, so opening works and reading
         // the rows fails. The connection closes when the lambda returns, before the ingress opens
         // the file.
         base::sqlite::OpenOptions o;
         auto c = base::sqlite::Connection::open(legacy, o);
         ASSERT_TRUE(c);
         ASSERT_TRUE(c->execute("CREATE TABLE inbox_entries (something TEXT)"));
       }},
      {"retire refused after a good import",
       [&] {
         // Both tables have the full set of columns but no rows, so the import itself succeeds and
         // only the rename afterwards is left to fail.
         base::sqlite::OpenOptions o;
         auto c = base::sqlite::Connection::open(legacy, o);
         ASSERT_TRUE(c);
         ASSERT_TRUE(c->execute(
             "CREATE TABLE inbox_entries (message_resource_name TEXT, account_id TEXT, space_name "
             "TEXT, payload BLOB, status TEXT, status_detail TEXT, ingested_at INTEGER, attempts "
             "INTEGER, first_attempt_at INTEGER, response_text TEXT, retry_at INTEGER)"));
         ASSERT_TRUE(c->execute(
             "CREATE TABLE inbox_send_intents (message_resource_name TEXT, chunk_index INTEGER, "
             "outbound_message_name TEXT, state TEXT)"));
         // A folder in the way of the retired name, so the rename fails.
         fs::create_directories(folder / "inbox.sqlite.migrated" / "occupied");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder);
    c.arrange();
    // Drops the previous case's lines; otherwise the count of legacy inbox lines would add up
    // across cases.
    logs.emplace();
    auto handle = start();
    ASSERT_TRUE(handle);
    EXPECT_EQ(wiring_lines().back(), "workspace events ingress started for me@example.com");
    const auto setup = logs->messages(wi::kSetupTarget);
    EXPECT_EQ(std::ranges::count_if(setup,
                                    [](const std::string& line) {
                                      return line.starts_with("workspace events: legacy inbox ");
                                    }),
              1);
    EXPECT_TRUE(fs::exists(legacy)) << "kept for the next start";
    // The tasks are ended and joined before the files are removed, so no task is still working in
    // the folder when the next case arranges it.
    taluvo::testing::run(rt, manager->end_generation());
    for (auto& task : handle->tasks) (void)taluvo::testing::run(rt, task.join());
    google.gate.release();
    fs::remove_all(folder / "inbox.sqlite.migrated");
    // The next case creates its tables in a file of this name, which would fail on the garbage
    // left by the first one.
    fs::remove(legacy);
    drain();
  }
}

// A refused start has to return nothing, log its reason last and leave no active generation,
// whether it fails before or after opening one.
TEST_F(IngressStart, RefusedStartsLeaveNothingRunning) {
  struct Case {
    std::string name;
    std::function<void(IngressStart&)> arrange;
    std::string line;
    // Tells the two kinds of refusal apart. A missing credential is found before a generation
    // begins, so no telemetry is sent; an empty token or a failed bootstrap comes later and must
    // yield a started and stopped pair.
    bool generation_opened;
  };
  const std::vector<Case> cases{
      {"no stored credential",
       [](IngressStart& t) { t.no_credential = "no refresh token in the keychain"; },
       "workspace events ingress not started for me@example.com: no stored credential (no "
       "refresh token in the keychain). Import one, or complete the in-app consent flow.",
       false},
      {"empty workspace token", [](IngressStart& t) { t.workspace_token = ""; },
       "workspace events ingress failed to start for me@example.com: failed to initialize "
       "credential provider: no Workspace access token available for the configured account",
       true},
      {"subscription bootstrap", [](IngressStart& t) { t.google.refuse_subscriptions = true; },
       "workspace events ingress failed to start for me@example.com: failed to bootstrap "
       "subscription: Workspace Events API subscription creation failed for account "
       "me@example.com: failed to create subscription: Some(500) - boom",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IngressStart& t = *this;
    auto saved_token = workspace_token;
    c.arrange(t);
    logs.emplace();
    EXPECT_FALSE(start());
    EXPECT_EQ(wiring_lines().back(), c.line);
    EXPECT_EQ(manager->active_generation(), std::nullopt);
    const auto seen = drain();
    if (c.generation_opened) {
      ASSERT_EQ(seen.size(), 2u);
      // The number is taken from the started event instead of being written out, because all cases
      // share one manager and the test should not depend on how many generations came before.
      EXPECT_EQ(seen[1], channels::WorkspaceEventsTelemetryEvent(tel::GenerationStopped{
                             std::get<tel::GenerationStarted>(seen[0]).generation}));
    } else {
      EXPECT_TRUE(seen.empty());
    }
    // Undoes whatever the case arranged, so that the next one fails only for its own reason.
    workspace_token = saved_token;
    no_credential.reset();
    google.refuse_subscriptions = false;
  }
}

// The test opens generation 1 itself, so the ingress meets a live one. It must refuse without
// cancelling that generation, sending telemetry or making a single HTTP request.
TEST_F(IngressStart, ASecondStartLeavesTheLiveGenerationAlone) {
  auto live = taluvo::testing::run(rt, manager->begin_generation());
  ASSERT_TRUE(live);
  // Discards the events of the generation opened above, so the emptiness check at the end concerns
  // only the refused start.
  drain();
  EXPECT_FALSE(start());
  EXPECT_EQ(wiring_lines().back(),
            "workspace events ingress not started for me@example.com: generation Some(1) is "
            "already running; duplicate concurrent workers are prevented (toggle AI off then on "
            "to restart)");
  EXPECT_EQ(manager->active_generation(), std::optional<std::uint64_t>(1));
  EXPECT_FALSE(live->token.is_cancelled());
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(google.server.requests().empty());
}

TEST(IngressTarget, OneSiloMustOwnTheAccount) {
  struct Case {
    std::string name;
    // Silo name, opt-in marker and account marker; nullopt means that file is not written.
    std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>>
        silos;
    std::optional<wi::IngressTarget> target;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"one qualifies",
       {{"beta", "true", "  "},
        {"alpha", "true", " x@e.com\n"},
        {"gamma", "false", "y@e.com"},
        {"delta", std::nullopt, "y@e.com"},
        {"eps", "true", std::nullopt}},
       wi::IngressTarget{"alpha", "x@e.com"},
       {}},
      {"none", {{"alpha", "false", "x@e.com"}}, std::nullopt, {}},
      {"same account",
       {{"b", "true", "x@e.com"}, {"a", "true", "x@e.com"}},
       std::nullopt,
       {"workspace events ingress not started: 2 silos name the same account \"x@e.com\" ([\"a\", "
        "\"b\"]); exactly one silo must own an account's Chat traffic"}},
      {"different accounts",
       {{"b", "true", "y@e.com"}, {"a", "true", "x@e.com"}},
       std::nullopt,
       {"workspace events ingress not started: 2 silos qualify with different accounts [(\"a\", "
        "\"x@e.com\"), (\"b\", \"y@e.com\")]; multiple personas are out of scope (spec 1019 "
        "non-goals)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, as markers left by an earlier one could make further silos
    // qualify.
    taluvo::testing::TempDir dir("we-target");
    std::vector<std::string> names;
    for (const auto& [silo, opted, account] : c.silos) {
      mark(dir.path(), silo, opted, account);
      names.push_back(silo);
    }
    base::log::testing::Capture logs;
    EXPECT_EQ(wi::select_ingress_target(names, dir.path()), c.target);
    // An empty list is a real expectation too: when no silo qualifies, the selection returns
    // nothing and stays silent, and only conflicts are worth a warning.
    EXPECT_EQ(logs.messages(wi::kWiringTarget), c.warnings);
  }
}

}  // namespace
