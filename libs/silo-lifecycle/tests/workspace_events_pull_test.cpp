/*
 * Drives the Pub/Sub pull worker against a scripted subscription, an in-memory inbox and a clock
 * moved by hand. A test usually queues results in ScriptedPubsub, starts run_pull_ingress through
 * the PullLoop fixture and moves time until the script is used up and a pull is held open; then it
 * compares the recorded times, acks, rows and log lines. The worker runs on the fixture's runtime
 * while the test body looks on, so the script is guarded by a mutex, and the worker has to be
 * cancelled and joined before the fixture's members go away.
 */
#include "taluvo/silo_lifecycle/channels/workspace_events_pull.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "taluvo/base/log.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"

namespace {

namespace base = taluvo::base;
namespace gc = taluvo::channel_google_chat;
namespace we = taluvo::channel_google_chat::workspace_events;
namespace ws = taluvo::silo_lifecycle::workspace_events_setup;
namespace wi = taluvo::silo_lifecycle::workspace_events_ingress;
using namespace std::chrono_literals;
using taluvo::testing::eventually;
using Err = we::PubsubPullError;

constexpr auto kSub = "projects/p/subscriptions/s";
constexpr auto kCreated = "google.workspace.chat.message.v1.created";

// For n = 1 this gives "ack-1", "pubsub-1" and the resource name "spaces/S/messages/M1". Tests
// make a row or an ack fail by these strings, so the number has to stay the same in all of them.
we::ReceivedMessage chat_message(int n) {
  return {"ack-" + std::to_string(n),
          "pubsub-" + std::to_string(n),
          R"({"message":{"name":"spaces/S/messages/M)" + std::to_string(n) + R"("}})",
          {{"ce-type", kCreated}, {"ce-subject", "//chat.googleapis.com/spaces/S"}},
          std::nullopt};
}

// This kind is retried both in the preflight and in a pull, unlike PreflightFailed and
// PermanentAuth, which end the worker.
Err preflight_unavailable() {
  return {Err::Kind::PreflightUnavailable, kSub, 503, "busy"};
}

// A Pub/Sub subscription that answers from a script and records when it was asked, in
// seconds of virtual time since the test began. Past the script the preflight succeeds and a
// pull stays open until the test releases it. Given token provider, a pull first asks it for
// a token, as the real client does.
struct ScriptedPubsub : we::PubsubClient {
  // Times count from this reading, so a second script on an already advanced clock starts at 0
  // again.
  explicit ScriptedPubsub(std::shared_ptr<base::time::ManualClock> c)
      : clock(std::move(c)), start(clock->steady_now()) {}

  std::shared_ptr<base::time::ManualClock> clock;
  base::time::SteadyTime start;
  mutable std::mutex mutex;
  std::deque<std::expected<void, Err>> preflights;
  std::deque<wi::PullResult> pulls;
  // Ack ids whose acknowledge call is recorded and then answered with a transport error.
  std::set<std::string> failing_acks;
  std::vector<long> preflight_at, pull_at;
  std::vector<std::string> acked;
  // Raised by a pull that finds the script empty and not lowered again, so held == 1 means the
  // scripted results are used up and the loop is waiting inside a pull.
  int held = 0;
  base::CancellationToken release;
  std::shared_ptr<we::GcpTokenProvider> tokens;

  long now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->steady_now() - start).count();
  }
  base::Awaitable<std::expected<void, Err>> get_subscription(std::string) override {
    std::lock_guard lock(mutex);
    preflight_at.push_back(now());
    // An empty queue means success, so a test that is not about the preflight leaves it empty.
    if (preflights.empty()) co_return std::expected<void, Err>();
    auto r = preflights.front();
    preflights.pop_front();
    co_return r;
  }
  base::Awaitable<wi::PullResult> pull(std::string subscription, std::uint32_t max) override {
    EXPECT_EQ(subscription, kSub);
    EXPECT_EQ(max, 25u);
    // The token is awaited before the lock is taken, because the mutex must not stay held across a
    // suspension. A token failure returns before pull_at is written, so pull_at leaves out pulls
    // that got no token.
    if (tokens) {
      auto asking = tokens->token();
      auto token = co_await std::move(asking);
      if (!token) co_return std::unexpected(token.error());
    }
    {
      std::lock_guard lock(mutex);
      pull_at.push_back(now());
      if (!pulls.empty()) {
        auto r = pulls.front();
        pulls.pop_front();
        co_return r;
      }
      ++held;
    }
    // The lock has been released by now, so tests can still call locked() while this pull hangs.
    // Cancelling release makes it return message 99, which a worker that dropped the pull must
    // neither store nor ack.
    co_await release.cancelled();
    co_return std::vector<we::ReceivedMessage>{chat_message(99)};
  }
  base::Awaitable<std::expected<void, Err>> acknowledge(std::string,
                                                        std::vector<std::string> ids) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ids.size(), 1u);
    // Recorded before the outcome is decided, so acked lists the attempts, including those that
    // fail.
    acked.insert(acked.end(), ids.begin(), ids.end());
    if (failing_acks.contains(ids.front())) co_return std::unexpected(Err::transport("reset"));
    co_return std::expected<void, Err>();
  }

  // Returns by value, so a container is copied while the mutex is held. The mutex is not
  // recursive: f must not call locked() or another method that locks.
  template <class F>
  auto locked(F f) const {
    std::lock_guard lock(mutex);
    return f();
  }
};

struct MemoryInbox : gc::InboxStore {
  std::mutex mutex;
  std::set<std::string> rows;
  std::set<std::string> failing;
  // Gives true for a new name, false for a repeated one, and an error for a name in failing, which
  // leaves no row behind.
  gc::LedgerResult<bool> insert_inbox_if_not_exists(const gc::InboxRow& row) override {
    std::lock_guard lock(mutex);
    if (failing.contains(row.message_resource_name))
      return std::unexpected(gc::LedgerError::operation("database is locked"));
    return rows.insert(row.message_resource_name).second;
  }
  gc::LedgerResult<void> record_drop(std::string_view, const gc::IngressDropReason&) override {
    return {};
  }
  gc::LedgerResult<std::uint64_t> prune_retention(std::int64_t) override { return 0; }
};

struct PullLoop : ::testing::Test {
  taluvo::testing::StartedRuntime rt;
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::shared_ptr<ScriptedPubsub> pubsub = std::make_shared<ScriptedPubsub>(clock);
  std::shared_ptr<MemoryInbox> inbox = std::make_shared<MemoryInbox>();
  base::CancellationToken cancel;
  std::optional<base::log::testing::Capture> logs{std::in_place};
  std::optional<ws::WorkerTask> task;

  // Covers tests that leave their worker running. Both tokens are cancelled before the join so
  // that neither an idle loop nor a held pull can block it, and the join happens here because the
  // runtime and the other members still exist in the destructor's body.
  ~PullLoop() override {
    cancel.cancel();
    pubsub->release.cancel();
    if (task) (void)taluvo::testing::run(rt, task->join());
  }

  // Hands over the fixture's current cancel token, so call it after finish() has put a new one in
  // place, not before.
  wi::PullIngressInputs inputs(std::shared_ptr<gc::InboxStore> ledger) {
    ws::PubsubPullConfig config;
    config.subscription = kSub;
    config.endpoint = "https://pubsub.test";
    return {"acct", config, std::string("static-token"), std::move(ledger), cancel};
  }
  wi::PullSeams seams() {
    wi::PullSeams s;
    s.clock = clock;
    // The factory keeps its own pointer to the script as it is now; a test that swaps pubsub must
    // do so before calling seams().
    s.client = [p = pubsub](std::string endpoint, std::shared_ptr<we::GcpTokenProvider> tokens) {
      EXPECT_EQ(endpoint, "https://pubsub.test");
      EXPECT_EQ(tokens->debug(), "StaticTokenProvider");
      return p;
    };
    return s;
  }
  void start(std::shared_ptr<gc::InboxStore> ledger) {
    task = ws::WorkerTask::spawn(rt.executor(), wi::run_pull_ingress(inputs(ledger), seams()));
  }
  // Moves virtual time from one parked sleep to the next until `done` holds.
  void drive(const std::function<bool()>& done) {
    // With waits of 1 s and then 2 s, the first round moves the clock to 1; once the worker has
    // parked with deadline 3, the second round moves it by 2. Stepping exactly to each deadline is
    // what makes the recorded seconds exact.
    for (;;) {
      ASSERT_TRUE(eventually([&] { return done() || clock->sleepers() > 0; }));
      if (done()) return;
      const auto deadline = clock->next_deadline();
      clock->advance(*deadline - clock->steady_now());
      // The woken loop either sleeps again (a later deadline) or waits on something else.
      ASSERT_TRUE(eventually([&] { return done() || clock->next_deadline() != deadline; }));
    }
  }
  // Stops the worker and returns its own result; a failure of the join itself is reported here.
  // The cancel token is replaced so that start() can be used again, but release stays cancelled,
  // so holding a pull open again takes a new ScriptedPubsub.
  ws::TaskResult finish() {
    cancel.cancel();
    auto end = taluvo::testing::run(rt, task->join());
    task.reset();
    pubsub->release.cancel();  // lets a pull the worker dropped finish
    cancel = base::CancellationToken();
    EXPECT_TRUE(end.has_value()) << end.error();
    return end.value_or(ws::TaskResult());
  }
  std::vector<std::string> lines() const { return logs->messages(wi::kIngressTarget); }
  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST_F(PullLoop, PreflightBacksOffWhileTheFailureMayPass) {
  struct Case {
    std::vector<Err> failures;
    std::vector<long> asked_at;
    std::vector<std::string> warned_attempts;
  };
  const Err cred = Err::credentials("metadata server unreachable");
  // Five failures give waits of 1, 2, 4, 8 and 16 s, hence requests at 0, 1, 3, 7, 15 and 31; the
  // sixth succeeds. In the second case the wait after 32 s would be 64 s and is cut to 60, so 63
  // is followed by 123.
  const std::vector<Case> cases{
      {{preflight_unavailable(), Err::transport("reset"), cred, preflight_unavailable(),
        preflight_unavailable()},
       {0, 1, 3, 7, 15, 31},
       {"1"}},
      // A long outage: the wait stops growing at 60 s and every tenth attempt is logged.
      {std::vector<Err>(12, Err::transport("unreachable")),
       {0, 1, 3, 7, 15, 31, 63, 123, 183, 243, 303, 363, 423},
       {"1", "11"}},
  };
  for (const auto& c : cases) {
    pubsub = std::make_shared<ScriptedPubsub>(clock);
    for (const auto& f : c.failures) pubsub->preflights.push_back(std::unexpected(f));
    // A new capture per case keeps the attempts of one case out of the next; the check after the
    // loop therefore reads the lines of the long outage.
    logs.emplace();
    start(inbox);
    drive([&] { return pubsub->locked([&] { return pubsub->held == 1; }); });
    EXPECT_EQ(pubsub->locked([&] { return pubsub->preflight_at; }), c.asked_at);
    std::vector<std::string> warned;
    // The searched prefix and the space after it are 25 characters long, so the number runs from
    // index 25 to the next space: "attempt 11 failed" gives "11".
    for (const auto& l : lines_with("pubsub preflight attempt"))
      warned.push_back(l.substr(25, l.find(' ', 25) - 25));
    EXPECT_EQ(warned, c.warned_attempts);
    finish();
  }
  EXPECT_EQ(lines_with("pubsub preflight attempt 11")[0],
            "pubsub preflight attempt 11 failed for projects/p/subscriptions/s: pubsub transport "
            "I/O error: unreachable; retrying in 60s");
}

TEST_F(PullLoop, PreflightAndPullRefusalsEndTheWorker) {
  struct Case {
    bool in_preflight;
    Err error;
    std::string text;
  };
  // The same credentials error that the preflight retries is final when a pull returns it.
  const std::vector<Case> cases{
      {true,
       {Err::Kind::PermanentAuth, kSub, 403, "denied"},
       "pubsub preflight failed: permanent auth or permission error for subscription "
       "projects/p/subscriptions/s: 403"},
      {true,
       {Err::Kind::PreflightFailed, kSub, 0, "HTTP 404"},
       "pubsub preflight failed: preflight subscription check failed for "
       "projects/p/subscriptions/s: HTTP 404"},
      {false, Err::credentials("token refused"),
       "pubsub pull failed permanently: failed to resolve GCP credentials: token refused"},
      {false,
       {Err::Kind::PermanentAuth, kSub, 401, "unauthenticated"},
       "pubsub pull failed permanently: permanent auth or permission error for subscription "
       "projects/p/subscriptions/s: 401"},
  };
  for (const auto& c : cases) {
    pubsub = std::make_shared<ScriptedPubsub>(clock);
    if (c.in_preflight)
      pubsub->preflights.push_back(std::unexpected(c.error));
    else
      pubsub->pulls.push_back(std::unexpected(c.error));
    // Runs the worker to its end instead of spawning it. Nobody advances the clock here, so a
    // worker that slept and retried would not come back.
    auto end = taluvo::testing::run(rt, wi::run_pull_ingress(inputs(inbox), seams()));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), c.text);
    EXPECT_EQ(lines().back(), "workspace events: ingress for acct failed: " + c.text);
  }
}

TEST_F(PullLoop, ATokenEndpointThatFailsOnceDoesNotStopTheIngress) {
  using taluvo::testing::http_response;
  // Counts token requests: the first is answered with 503, later ones with a token valid for 3600
  // s.
  std::atomic<int> asked = 0;
  taluvo::testing::FakeHttpServer token_endpoint([&](const taluvo::testing::FakeRequest&) {
    if (asked++ == 0) return http_response(503, "Service Unavailable", "{}");
    return http_response(200, "OK", R"({"access_token":"ya29.t","expires_in":3600})");
  });
  // Dropping the static token makes the worker build its provider from credentials_json, whose
  // token_uri points at the local server.
  auto in = inputs(inbox);
  in.static_access_token.reset();
  in.config.credentials_json =
      R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r",)"
      R"("token_uri":")" +
      token_endpoint.url() + R"(/token"})";
  auto s = seams();
  // Gives credential resolution the same virtual clock as the loop, so that drive() governs
  // waiting in both.
  s.resolve.clock = clock;
  s.client = [p = pubsub](std::string, std::shared_ptr<we::GcpTokenProvider> provider) {
    p->tokens = std::move(provider);
    return p;
  };
  pubsub->pulls.push_back(std::vector{chat_message(1)});
  task = ws::WorkerTask::spawn(rt.executor(), wi::run_pull_ingress(in, s));
  drive([&] { return pubsub->locked([&] { return pubsub->held == 1; }); });
  // One refused request and one granted. Both the batch and the held pull asked the provider for a
  // token, so the second of them was served without a new request.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(inbox->rows.size(), 1u);
  EXPECT_FALSE(task->finished());
}

TEST_F(PullLoop, OnlyDeliveriesTheLedgerTookAreAcknowledged) {
  // Message 2 fails in the ledger and must stay unacked so that it can be delivered again. Message
  // 1 is stored but its ack fails, which must not keep message 3 from being handled; "ack-1" still
  // shows up below because attempts are recorded.
  pubsub->pulls.push_back(std::vector{chat_message(1), chat_message(2), chat_message(3)});
  inbox->failing.insert("spaces/S/messages/M2");
  pubsub->failing_acks.insert("ack-1");
  start(inbox);
  drive([&] { return pubsub->locked([&] { return pubsub->held == 1; }); });
  EXPECT_EQ(pubsub->locked([&] { return pubsub->acked; }),
            (std::vector<std::string>{"ack-1", "ack-3"}));
  EXPECT_EQ(inbox->rows, (std::set<std::string>{"spaces/S/messages/M1", "spaces/S/messages/M3"}));
  EXPECT_EQ(lines_with("transient ingest failure"),
            std::vector<std::string>{"workspace events: transient ingest failure, leaving delivery "
                                     "unacked: ledger operation failed: database is locked"});
  EXPECT_EQ(
      lines_with("acknowledge error"),
      std::vector<std::string>{"workspace events: acknowledge error on "
                               "projects/p/subscriptions/s: pubsub transport I/O error: reset"});
  EXPECT_EQ(lines_with("pulling"),
            std::vector<std::string>{"workspace events: ingress for acct pulling "
                                     "projects/p/subscriptions/s via https://pubsub.test"});
  finish();
}

TEST_F(PullLoop, PullsRestAfterABatchAndBackOffAfterErrors) {
  using Batch = std::vector<we::ReceivedMessage>;
  // The empty batch between the errors is what resets the back-off: error "a" waits 1 s and the
  // 503 waits 2 s, while "b", coming after a success, waits 1 s instead of 4.
  pubsub->pulls = {Batch{chat_message(1)},
                   Batch{},
                   std::unexpected(Err::transport("a")),
                   std::unexpected(preflight_unavailable()),
                   Batch{},
                   std::unexpected(Err::transport("b"))};
  start(inbox);
  drive([&] { return pubsub->locked([&] { return pubsub->held == 1; }); });
  // 15 s after a batch with a message, 1 s after an empty one, 1 s then 2 s after errors,
  // and a success starts the back-off from 1 s again.
  EXPECT_EQ(pubsub->locked([&] { return pubsub->pull_at; }),
            (std::vector<long>{0, 15, 16, 17, 19, 20, 21}));
  EXPECT_EQ(lines_with("pull error")[0],
            "workspace events: pull error on projects/p/subscriptions/s: pubsub transport I/O "
            "error: a; retrying in 1s");
  finish();
}

TEST_F(PullLoop, CancellingDuringAPullAcknowledgesNothing) {
  start(inbox);
  // No sleep comes before the held pull, so plain waiting is enough and the clock stays still.
  ASSERT_TRUE(eventually([&] { return pubsub->locked([&] { return pubsub->held == 1; }); }));
  cancel.cancel();
  auto end = taluvo::testing::run(rt, task->join());
  task.reset();
  ASSERT_TRUE(end.has_value());
  // The outer value says the join worked, the inner one that the worker ended without an error:
  // cancelling is a normal end.
  EXPECT_TRUE(end->has_value());
  // The pull that was dropped completes afterwards; its message is neither stored nor acked.
  pubsub->release.cancel();
  // The count falls to 1 when the fixture is the script's last owner. Waiting for that lets the
  // dropped pull finish first; otherwise the checks below could pass before it had a chance to do
  // harm.
  ASSERT_TRUE(eventually([&] { return pubsub.use_count() == 1; }));
  EXPECT_TRUE(pubsub->locked([&] { return pubsub->acked; }).empty());
  EXPECT_TRUE(inbox->rows.empty());
}

TEST_F(PullLoop, IdlesWithoutCredentialOrLedger) {
  // An unusable credential: idle before anything is asked of Pub/Sub.
  auto no_credential = inputs(inbox);
  no_credential.static_access_token.reset();
  // Text that cannot be parsed leaves the worker idle rather than failed, which is why the task
  // must still be unfinished below.
  no_credential.config.credentials_json = "not json";
  task = ws::WorkerTask::spawn(rt.executor(), wi::run_pull_ingress(no_credential, seams()));
  ASSERT_TRUE(eventually([&] { return !lines_with("no usable GCP credential").empty(); }));
  EXPECT_TRUE(lines_with("no usable GCP credential")[0].starts_with(
      "workspace events: ingress for acct idle — no usable GCP credential for Pub/Sub pull: "
      "failed to resolve GCP credentials: "));
  EXPECT_FALSE(task->finished());
  finish();
  EXPECT_TRUE(pubsub->locked([&] { return pubsub->preflight_at; }).empty());

  // No ledger: the preflight still runs, then the worker idles without pulling.
  start(nullptr);
  ASSERT_TRUE(eventually([&] { return !lines_with("no durable inbox ledger").empty(); }));
  EXPECT_EQ(lines_with("no durable inbox ledger")[0],
            "workspace events: ingress for acct idle — no durable inbox ledger configured");
  finish();
  // The count covers both halves of the test: none from the first worker and one from the second.
  EXPECT_EQ(pubsub->locked([&] { return pubsub->preflight_at.size(); }), 1u);
  EXPECT_TRUE(pubsub->locked([&] { return pubsub->pull_at; }).empty());
}

TEST_F(PullLoop, WithoutAnEndpointTheWorkerOnlyIdles) {
  ws::WorkspaceEventsSettings settings;
  settings.account = "acct";
  settings.subscription = kSub;
  // The settings name a subscription but no endpoint, so the worker logs that it is armed and
  // waits for its token without calling the client.
  task = wi::spawn_ingress_worker(rt.executor(), settings, nullptr, cancel, seams());
  ASSERT_TRUE(eventually([&] { return !lines().empty(); }));
  // Joining first makes sure the "stopped" line has been written before the log is compared.
  finish();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "workspace events: ingress for acct armed (pull "
                         "projects/p/subscriptions/s); no Pub/Sub endpoint configured, transport "
                         "not attached",
                         "workspace events: ingress for acct stopped"}));
  EXPECT_TRUE(pubsub->locked([&] { return pubsub->preflight_at; }).empty());
}

TEST(PubsubCredential, AStaticTokenWinsOverEveryOtherSource) {
  ws::PubsubPullConfig config;
  // Both other sources are unusable on purpose: had either been consulted first, the static token
  // could not have been returned.
  config.credentials_json = "not json";
  config.credentials_file = "/nonexistent/key.json";
  auto chosen = wi::resolve_pubsub_credential(std::string("fixed"), config);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ((*chosen)->debug(), "StaticTokenProvider");
  auto token = taluvo::testing::run((*chosen)->token());
  EXPECT_EQ(token.value_or(""), "fixed");

  // The same config without the static token now fails, which shows that the broken sources are
  // really read.
  auto resolved = wi::resolve_pubsub_credential(std::nullopt, config);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().kind, Err::Kind::Credentials);
}

}  // namespace
