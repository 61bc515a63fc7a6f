/*
 * Drives the subscription renewal worker with an in-memory store, a scripted API and a manual
 * clock. One step looks for a stored record, then for a legacy one, then lists remote
 * subscriptions, and creates one if none can be adopted. The time left decides whether a known
 * subscription is kept or patched, and the result is written back to the store. Tests queue the
 * API answers first, run a step, then compare the outcome, the logged calls and the stored record.
 * The last test runs the whole loop on a runtime and moves it along by advancing the clock.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "taluvo/channel_google_chat/workspace_events/renewal.hpp"
#include "taluvo/testing/run.hpp"

namespace ws = taluvo::channel_google_chat::workspace_events;
using namespace std::chrono_literals;
using Kind = ws::RenewalOutcome::Kind;
using ApiError = ws::WorkspaceEventsApiError;

namespace {

constexpr auto kTarget = "//chat/spaces/-";
constexpr auto kTopic = "projects/p/topics/t";

// Keeps records in a map behind a mutex, because in the loop test the worker saves while the test
// reads.
struct MemoryStore : ws::SubscriptionStore {
  std::mutex m;
  ws::SubscriptionMap map;
  // Offered to any account and target, since migrate_legacy_if_present ignores its arguments.
  std::optional<ws::SubscriptionRecord> legacy;
  bool fail_save = false;
  std::expected<std::optional<ws::SubscriptionRecord>, ws::StoreError> load(
      const ws::SubscriptionKey& k) override {
    std::lock_guard g(m);
    auto it = map.find(k);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, ws::StoreError> save(const ws::SubscriptionKey& k,
                                           const ws::SubscriptionRecord& r) override {
    std::lock_guard g(m);
    // Returns before touching the map or the legacy record, so a failed save changes nothing.
    if (fail_save) return std::unexpected(ws::StoreError{ws::StoreError::Kind::Io, "disk full"});
    map[k] = r;
    // A successful save ends the migration: later steps find the record in the map and no legacy
    // one.
    legacy.reset();
    return {};
  }
  std::expected<std::optional<ws::SubscriptionRecord>, ws::StoreError> migrate_legacy_if_present(
      const std::string&, const std::string&) override {
    std::lock_guard g(m);
    // Hands out a copy and leaves the original in place, so an interrupted migration can be tried
    // again.
    return legacy;
  }
};

struct FakeApi : ws::WorkspaceEventsApi {
  std::mutex m;
  // One line per call, such as "patch subscriptions/r 604800s", so a comparison checks order,
  // arguments and the absence of extra calls.
  std::vector<std::string> calls;
  // Served from the front, one per list call. Once the queue is empty, an empty page without a
  // next token ends the listing.
  std::deque<std::expected<ws::SubscriptionPage, ApiError>> pages;
  std::expected<ws::SubscriptionResource, ApiError> get_answer =
      std::unexpected(ApiError{ApiError::Kind::Get, "x", 404, "gone"});
  // Needs one entry for each create a test expects, because create_subscription takes the front
  // without checking.
  std::deque<std::expected<ws::SubscriptionResource, ApiError>> creates;
  // Must be set before a step can reach a patch, since it is dereferenced unchecked.
  std::optional<ws::SubscriptionResource> patch_answer;

  taluvo::base::Awaitable<std::expected<ws::SubscriptionResource, ApiError>> get_subscription(
      std::string name) override {
    calls.push_back("get " + name);
    co_return get_answer;
  }
  taluvo::base::Awaitable<std::expected<ws::SubscriptionPage, ApiError>> list_subscriptions(
      std::string, std::optional<std::string> token) override {
    calls.push_back("list " + token.value_or("-"));
    if (pages.empty()) co_return ws::SubscriptionPage{};
    auto p = pages.front();
    pages.pop_front();
    co_return p;
  }
  taluvo::base::Awaitable<std::expected<ws::SubscriptionResource, ApiError>> patch_subscription(
      std::string name, ws::PatchSubscriptionRequest r) override {
    calls.push_back("patch " + name + " " + r.ttl.value_or(""));
    co_return *patch_answer;
  }
  taluvo::base::Awaitable<std::expected<ws::SubscriptionResource, ApiError>> create_subscription(
      ws::CreateSubscriptionRequest r) override {
    calls.push_back("create " + r.pubsub_topic + " " + r.ttl.value_or(""));
    auto c = creates.front();
    creates.pop_front();
    co_return c;
  }
};

struct SubscriptionRenewal : ::testing::Test {
  std::shared_ptr<taluvo::base::time::ManualClock> clock =
      std::make_shared<taluvo::base::time::ManualClock>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  // 900 s is the pause between steps of run(), and 86400 s is the 24 hours of remaining life at
  // which a renewal falls due.
  std::shared_ptr<ws::SubscriptionRenewalWorker> worker =
      std::make_shared<ws::SubscriptionRenewalWorker>(
          ws::RenewalConfig{"acct", kTarget, kTopic, 900s, 86400s}, clock, store, api);

  // Time stands still until a test advances the clock, so expiry times can be compared for
  // equality.
  taluvo::base::time::SystemTime in(std::chrono::seconds d) { return clock->now() + d; }
  // Matches the worker's desired configuration unless another topic, or none, is passed. Tests for
  // mismatches therefore vary nothing but the topic.
  ws::SubscriptionResource sub(std::string name, std::chrono::seconds left,
                               std::optional<std::string> topic = kTopic) {
    ws::SubscriptionResource r;
    r.name = std::move(name);
    r.target_resource = kTarget;
    r.event_types = {std::string(ws::kMessageCreatedEvent)};
    r.pubsub_topic = std::move(topic);
    r.expire_time = in(left);
    r.etag = "etag-" + r.name;
    return r;
  }
  // Stores the desired configuration along with the name, so the time left alone decides what the
  // step does.
  void record(std::string name, std::chrono::seconds left) {
    store->map[worker->key()] = {std::move(name), in(left), std::nullopt, worker->desired_config()};
  }
  std::expected<ws::RenewalOutcome, ws::RenewalError> step() {
    return taluvo::testing::run(worker->renewal_step());
  }
};

TEST_F(SubscriptionRenewal, RecordedSubscriptionIsKeptRenewedOrReconciledByItsTimeLeft) {
  struct Case {
    std::chrono::seconds left;
    Kind kind;
    std::vector<std::string> calls;
  };
  // The limit is inclusive: exactly 24 h left already renews, 48 h makes no API call. At 0 s the
  // record is no longer patched; the step lists first and then creates. 604800s is the seven days
  // requested as lifetime.
  const std::vector<Case> cases{
      {48h, Kind::NoOp, {}},
      {24h, Kind::Renewed, {"patch subscriptions/r 604800s"}},
      {0s, Kind::Recreated, {"list -", "create projects/p/topics/t 604800s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    // The fixture is shared by the rows, so the log of the previous row has to go.
    api->calls.clear();
    record("subscriptions/r", c.left);
    api->patch_answer = sub("", 7 * 24h);  // an answer without a name keeps the patched one
    // Assigned afresh for each row, though the expired row is the one that uses it.
    api->creates = {sub("subscriptions/new", 7 * 24h)};
    auto r = step();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(api->calls, c.calls);
    if (c.kind == Kind::NoOp) {
      // The outcome repeats the recorded name and expiry, without asking the API.
      EXPECT_EQ(*r, (ws::RenewalOutcome{Kind::NoOp, "subscriptions/r", in(48h)}));
    }
    if (c.kind == Kind::Renewed) {
      EXPECT_EQ(r->subscription_id, "subscriptions/r");
      EXPECT_EQ(store->map[worker->key()].subscription_name, "subscriptions/r");
      EXPECT_EQ(store->map[worker->key()].expire_time, in(7 * 24h));
    }
  }
}

TEST_F(SubscriptionRenewal, NothingRecordedCreatesAndSavesTheDesiredConfiguration) {
  // With no pages queued the listing comes back empty, which leads the step on to the create.
  api->creates = {sub("subscriptions/new", 7 * 24h)};
  auto r = step();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ws::RenewalOutcome{Kind::Recreated, "subscriptions/new", in(7 * 24h)}));
  // Name, expiry and etag come from the API's answer; the configuration saved beside them is the
  // one the worker wanted.
  EXPECT_EQ(store->map.at(worker->key()),
            (ws::SubscriptionRecord{"subscriptions/new",
                                    in(7 * 24h),
                                    "etag-subscriptions/new",
                                    {kTopic, {std::string(ws::kMessageCreatedEvent)}, false}}));
  // The clock starts at 2023-11-14T22:13:20Z, so seven days later is the date shown.
  EXPECT_EQ(r->debug(),
            "Recreated { subscription_id: \"subscriptions/new\", expires_at: "
            "2023-11-21T22:13:20Z }");
}

TEST_F(SubscriptionRenewal, AdoptsTheFirstMatchingListedSubscription) {
  // A subscription without a topic does not end the search, and neither does one with a foreign
  // topic as long as a match follows. The match sits on the second page to show that the next-page
  // token is used.
  auto no_endpoint = sub("subscriptions/bare", 7 * 24h, std::nullopt);
  auto other = sub("subscriptions/other", 7 * 24h, "projects/p/topics/else");
  auto good = sub("subscriptions/good", 7 * 24h);
  api->pages = {ws::SubscriptionPage{{no_endpoint}, "p2"}, ws::SubscriptionPage{{other, good}, {}}};
  auto r = step();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ws::RenewalOutcome{Kind::Adopted, "subscriptions/good", in(7 * 24h)}));
  EXPECT_EQ(api->calls, (std::vector<std::string>{"list -", "list p2"}));
  EXPECT_EQ(store->map.at(worker->key()).subscription_name, "subscriptions/good");
}

TEST_F(SubscriptionRenewal, AdoptedSubscriptionCloseToExpiryIsRenewedAtOnce) {
  // 10 h is below the 24 h limit, so the adopted subscription is patched within the same step. The
  // outcome then says Renewed and not Adopted.
  api->pages = {ws::SubscriptionPage{{sub("subscriptions/good", 10h)}, {}}};
  api->patch_answer = sub("subscriptions/good", 7 * 24h);
  auto r = step();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::Renewed);
  EXPECT_EQ(r->expires_at, in(7 * 24h));
}

TEST_F(SubscriptionRenewal, ForeignSubscriptionIsRefusedAndNothingCreated) {
  // With a foreign subscription and no match, the step stops with an error. The log holds the
  // listing alone: no create and no patch.
  api->pages = {
      ws::SubscriptionPage{{sub("subscriptions/other", 7 * 24h, "projects/x/topics/y")}, {}}};
  auto r = step();
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().to_string(),
      "Refusing to adopt subscription subscriptions/other for account acct: its configuration "
      "does not match this deployment's desired config; it will not be modified or deleted");
  EXPECT_EQ(api->calls, (std::vector<std::string>{"list -"}));
}

TEST_F(SubscriptionRenewal, CreationConflictAdoptsTheWinnerOrReportsTheConflict) {
  struct Case {
    ApiError conflict;
    std::vector<ws::SubscriptionResource> relisted;
    bool adopted;
  };
  // A conflict is recognised by status 409 or by ALREADY_EXISTS in the body, even under status
  // 400. What the second listing returns then decides between adopting and failing.
  const std::vector<Case> cases{
      {{ApiError::Kind::Create, {}, 409, "conflict"}, {sub("subscriptions/w", 7 * 24h)}, true},
      {{ApiError::Kind::Create, {}, 400, "ALREADY_EXISTS"},
       {sub("subscriptions/w", 7 * 24h)},
       true},
      {{ApiError::Kind::Create, {}, 409, "conflict"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conflict.body);
    // An adopted row leaves a record with seven days left; the next row would find it and do
    // nothing.
    store->map.clear();
    // The first page answers the listing before the create, the second the one after the conflict.
    api->pages = {ws::SubscriptionPage{}, ws::SubscriptionPage{c.relisted, {}}};
    api->creates = {std::unexpected(c.conflict)};
    auto r = step();
    if (c.adopted) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->kind, Kind::Adopted);
    } else {
      ASSERT_FALSE(r);
      // When the second listing is empty too, the caller gets the original create error with its
      // 409.
      EXPECT_EQ(r.error().kind, ws::RenewalError::Kind::Create);
      EXPECT_EQ(r.error().to_string(),
                "Workspace Events API subscription creation failed for account acct: failed to "
                "create subscription: Some(409) - conflict");
    }
  }
}

TEST_F(SubscriptionRenewal, ListFailureBeforeCreateIsTolerated) {
  // The 503 does not end the step. If a subscription did exist, the create would run into the
  // conflict handling tested above.
  api->pages = {std::unexpected(ApiError{ApiError::Kind::List, {}, 503, "down"})};
  api->creates = {sub("subscriptions/new", 7 * 24h)};
  auto r = step();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::Recreated);
}

TEST_F(SubscriptionRenewal, LegacyRecordIsValidatedRemotelyBeforeMigration) {
  // The legacy record carries an empty configuration, so it cannot show by itself that it matches;
  // the remote subscription is fetched for that.
  store->legacy = ws::SubscriptionRecord{"subscriptions/legacy", in(48h), std::nullopt, {}};
  api->get_answer = sub("subscriptions/legacy", 48h);
  auto r = step();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ws::RenewalOutcome{Kind::NoOp, "subscriptions/legacy", in(48h)}));
  // The migrated record is saved with the desired configuration in place of the empty one.
  EXPECT_EQ(store->map.at(worker->key()).config, worker->desired_config());

  // A legacy record whose subscription is gone is reconciled instead.
  store->map.clear();
  store->legacy = ws::SubscriptionRecord{"subscriptions/gone", in(48h), std::nullopt, {}};
  api->get_answer = std::unexpected(ApiError{ApiError::Kind::Get, "subscriptions/gone", 404, "x"});
  api->creates = {sub("subscriptions/new", 7 * 24h)};
  api->calls.clear();
  r = step();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::Recreated);
  // The remote check comes before anything else; its 404 is what sends the step to reconciliation.
  EXPECT_EQ(api->calls.front(), "get subscriptions/gone");
}

TEST_F(SubscriptionRenewal, StoreWriteFailureIsReportedAfterTheApiCall) {
  store->fail_save = true;
  // The API would answer with a new subscription, yet the step still counts as failed because its
  // record cannot be stored.
  api->creates = {sub("subscriptions/new", 7 * 24h)};
  auto r = step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Failed to persist subscription state to store for account acct: I/O error accessing "
            "subscription store: disk full");
}

TEST_F(SubscriptionRenewal, ListingStopsAfterThirtyTwoPages) {
  // Each page promises another one, so the token alone would keep the listing going through all
  // 40. The cap leaves eight of them unread, and the step still goes on to create.
  for (int i = 0; i < 40; ++i) api->pages.push_back(ws::SubscriptionPage{{}, "more"});
  api->creates = {sub("subscriptions/new", 7 * 24h)};
  auto r = step();
  ASSERT_TRUE(r);
  EXPECT_EQ(api->calls.size(), 33u);  // 32 list pages, then the create
  EXPECT_EQ(api->calls.back(), "create projects/p/topics/t 604800s");
}

TEST_F(SubscriptionRenewal, RunStepsAtOnceThenEveryIntervalUntilCancelled) {
  record("subscriptions/r", 48h);
  taluvo::base::Runtime rt(2);
  rt.start();
  taluvo::base::CancellationToken token;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Everything the coroutine needs is passed as a parameter, because parameters live in its frame
  // while captures would live in the lambda object.
  auto body = [](std::shared_ptr<ws::SubscriptionRenewalWorker> w,
                 taluvo::base::CancellationToken t,
                 std::shared_ptr<std::atomic<bool>> d) -> taluvo::base::Awaitable<void> {
    co_await w->run(t);
    *d = true;
  };
  rt.spawn(body(worker, token, done));
  // One sleeper means the first step is over and the loop is waiting. Changing the record or
  // advancing the clock earlier could race with that step.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return clock->sleepers() == 1; }));
  store->map[worker->key()].expire_time = in(1h);  // the next step renews
  api->patch_answer = sub("subscriptions/r", 7 * 24h);
  // Ends the pause exactly. The expiry was set one hour ahead, so 45 minutes remain when the
  // second step looks, well under the 24 h limit.
  clock->advance(900s);
  ASSERT_TRUE(taluvo::testing::eventually([&] {
    // The worker may be saving at this moment, so the map is read under the store's lock.
    std::lock_guard g(store->m);
    return store->map[worker->key()].expire_time > in(24h);
  }));
  // Waits until the loop sleeps again, so that the cancellation meets a sleeping worker. The clock
  // is not advanced after this, so run() has to return on the token alone.
  ASSERT_TRUE(taluvo::testing::eventually([&] { return clock->sleepers() == 1; }));
  token.cancel();
  EXPECT_TRUE(taluvo::testing::eventually([&] { return done->load(); }));
}

}  // namespace
