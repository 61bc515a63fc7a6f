/*
 * Checks the helpers that derive Pub/Sub names and pull settings, open the subscription state
 * store, obtain a Workspace access token and report how the renewal worker ended. The pure helpers
 * are checked directly, mostly from tables, while the coroutines are driven to completion through
 * testing::run. For the token cases, FixedTokens stands behind the provider interface, so a chosen
 * outcome flows through fetch_workspace_token and, once, through TokenRefreshingEventsApi. The
 * worker cases spawn tasks on a runtime first and join them afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/silo_lifecycle/channels/workspace_events_setup.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace {

namespace ws = taluvo::silo_lifecycle::workspace_events_setup;
namespace we = taluvo::channel_google_chat::workspace_events;
using Kind = ws::WorkspaceEventsSetupError::Kind;

// The first /subscriptions/ after a non-empty project id becomes /topics/, so in the second case
// the later one stays part of the name. Input that does not fit the whole shape comes back
// unchanged instead of raising an error.
TEST(WorkspaceEventsSetup, DestinationTopics) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"projects/p/subscriptions/s", "projects/p/topics/s"},
      {"projects/my-proj/subscriptions/a/subscriptions/b",
       "projects/my-proj/topics/a/subscriptions/b"},
      {"projects//subscriptions/s", "projects//subscriptions/s"},  // no project id
      {"projects/p/subscriptions/", "projects/p/subscriptions/"},  // no subscription id
      {"x/projects/p/subscriptions/s", "x/projects/p/subscriptions/s"},
      {"subscriptions/s", "subscriptions/s"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ws::destination_topic_for(in), want) << in;
}

TEST(WorkspaceEventsSetup, NamesFollowTheEnvironmentEvenWhenEmpty) {
  auto none = [](std::string_view) { return std::optional<std::string>(); };
  auto names = ws::pubsub_names("proj", none);
  EXPECT_EQ(names.subscription, "projects/proj/subscriptions/vexa-workspace-events-sub");
  EXPECT_EQ(names.topic, "projects/proj/topics/vexa-workspace-events");
  // A variable that is present replaces the default with its exact value; the default applies when
  // the lookup returns nullopt.
  auto set = [](std::string_view name) {
    return std::optional<std::string>(name == ws::kTopicEnv ? "" : "projects/x/subscriptions/y");
  };
  names = ws::pubsub_names("proj", set);
  EXPECT_EQ(names.subscription, "projects/x/subscriptions/y");
  EXPECT_EQ(names.topic, "");
}

TEST(WorkspaceEventsSetup, PullConfigFromSettings) {
  ws::WorkspaceEventsSettings settings;
  settings.subscription = "projects/p/subscriptions/s";
  settings.credential_json = R"({"type":"service_account"})";
  auto config = ws::pubsub_pull_config(settings);
  EXPECT_EQ(config.subscription, settings.subscription);
  EXPECT_EQ(config.endpoint, "");
  EXPECT_EQ(config.credentials_json, settings.credential_json);
  // The credentials travel inline as JSON, so the file alternative stays unset.
  EXPECT_EQ(config.credentials_file, std::nullopt);
  // The test sets none of these limits, so they pin what the helper supplies: back-off starts at 1
  // second and is capped at 60.
  EXPECT_EQ(config.initial_backoff, std::chrono::seconds(1));
  EXPECT_EQ(config.max_backoff, std::chrono::seconds(60));
  EXPECT_EQ(config.max_messages, 25u);
}

TEST(WorkspaceEventsSetup, ErrorTexts) {
  const std::vector<std::pair<Kind, std::string>> cases{
      {Kind::CredentialProvider, "failed to initialize credential provider: x"},
      {Kind::StateStore, "failed to open subscription state store: x"},
      {Kind::LedgerOpen, "failed to open the channel ledger: x"},
      {Kind::Bootstrap, "failed to bootstrap subscription: x"}};
  for (const auto& [kind, text] : cases)
    EXPECT_EQ(ws::WorkspaceEventsSetupError(kind, "x").to_string(), text);
}

TEST(WorkspaceEventsSetup, StateStoreForms) {
  we::SubscriptionKey key{"me@example.com", "//chat.googleapis.com/spaces/-"};
  we::SubscriptionRecord record;
  record.subscription_name = "subscriptions/abc";
  record.config.pubsub_topic = "projects/p/topics/t";

  // Without a path the store lives in memory. Loading an unknown key succeeds with nullopt, which
  // keeps "nothing saved yet" apart from a failed load.
  auto memory = ws::SubscriptionStateStore::open(std::nullopt);
  ASSERT_TRUE(memory);
  EXPECT_TRUE((*memory)->in_memory());
  EXPECT_EQ((*memory)->load(key).value(), std::nullopt);
  ASSERT_TRUE((*memory)->save(key, record));
  EXPECT_EQ((*memory)->load(key).value(), record);

  taluvo::testing::TempDir tmp{"we-setup"};
  const auto path = tmp.path() / "workspace_events" / "subscription.json";
  auto file = ws::SubscriptionStateStore::open(path);  // a missing file is fine
  ASSERT_TRUE(file);
  // Nothing in the test creates the workspace_events folder, so opening or saving has to make it.
  ASSERT_TRUE((*file)->save(key, record));
  // A second store on the same path can know the record only from disk, not from the first store's
  // memory.
  auto reopened = ws::SubscriptionStateStore::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->load(key).value(), record);

  // The temporary stream closes at the end of the statement, so the bad bytes are on disk before
  // the next open. The content is parsed while opening, and damage therefore shows there and not
  // at the first load.
  std::ofstream(path, std::ios::trunc) << "not json";
  auto broken = ws::SubscriptionStateStore::open(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Kind::StateStore);
  // Only the prefix is compared, because the JSON parser's own wording follows it.
  EXPECT_TRUE(broken.error().to_string().starts_with(
      "failed to open subscription state store: Serialization / parsing error: "))
      << broken.error().to_string();
}

// Token provider that gives every get_token call the outcome passed at construction: a token, no
// token or an error. clear_token succeeds without changing that outcome, so asking again after a
// clear yields the same result.
class FixedTokens final : public taluvo::core::CloudTokenProvider {
 public:
  explicit FixedTokens(std::expected<std::optional<std::string>, taluvo::core::CloudTokenError> t)
      : token_(std::move(t)) {}
  boost::asio::awaitable<std::expected<std::optional<std::string>, taluvo::core::CloudTokenError>>
  get_token() override {
    co_return token_;
  }
  boost::asio::awaitable<std::expected<void, taluvo::core::CloudTokenError>> clear_token()
      override {
    co_return std::expected<void, taluvo::core::CloudTokenError>();
  }

 private:
  std::expected<std::optional<std::string>, taluvo::core::CloudTokenError> token_;
};

TEST(WorkspaceEventsSetup, TokensAndTheirFailures) {
  using Token = std::expected<std::optional<std::string>, taluvo::core::CloudTokenError>;
  const std::string none =
      "failed to initialize credential provider: no Workspace access token "
      "available for the configured account";
  struct Case {
    Token token;
    std::optional<std::string> want;
    std::string error;
  };
  // A present but empty token counts as missing and gives the same text as nullopt. A provider
  // error keeps its own message behind the common prefix.
  const std::vector<Case> cases{
      {Token(std::string("ya29.token")), "ya29.token", ""},
      {Token(std::string()), std::nullopt, none},
      {Token(std::nullopt), std::nullopt, none},
      {Token(std::unexpected(taluvo::core::CloudTokenError::runtime("keychain locked"))),
       std::nullopt, "failed to initialize credential provider: keychain locked"},
  };
  for (const auto& c : cases) {
    auto provider = std::make_shared<FixedTokens>(c.token);
    auto got = taluvo::testing::run(ws::fetch_workspace_token(provider));
    if (c.want) {
      EXPECT_EQ(got.value(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  // Every API operation reports a token failure as a creation error carrying that text.
  ws::TokenRefreshingEventsApi api("http://127.0.0.1:9", std::make_shared<FixedTokens>(Token()));
  // Token() holds a value, namely an empty optional, so this is the "no token" case and not a
  // provider error.
  auto listed = taluvo::testing::run(api.list_subscriptions("//chat.googleapis.com/spaces/-", {}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, we::WorkspaceEventsApiError::Kind::Create);
  // The status is unset because the failure came from the token and not from an HTTP answer.
  EXPECT_EQ(listed.error().status, std::nullopt);
  EXPECT_EQ(listed.error().body, none);
}

// The renewal worker's end as its watcher reports it: a clean end, a failure thrown out of it,
// and a task whose runtime went away under it.
TEST(WorkspaceEventsSetup, RenewalWorkerEnds) {
  using Result = ws::TaskResult;
  taluvo::testing::StartedRuntime rt;
  // The lambda is a temporary that is gone after this statement while its coroutine may still run,
  // so it captures nothing.
  auto clean = ws::WorkerTask::spawn(
      rt.executor(), []() -> taluvo::base::Awaitable<Result> { co_return Result(); }());
  auto thrown = ws::WorkerTask::spawn(rt.executor(), []() -> taluvo::base::Awaitable<Result> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself, before spawn received a task.
    co_return Result();
  }());
  // Declared outside the block so the handle outlives the runtime its task ran on.
  std::optional<ws::WorkerTask> abandoned;
  {
    taluvo::base::Runtime gone(1);
    gone.start();
    abandoned = ws::WorkerTask::spawn(gone.executor(), []() -> taluvo::base::Awaitable<Result> {
      // The one-hour sleep keeps the task pending when the block ends and destroys the runtime,
      // which turns it into a cancelled task.
      co_await taluvo::base::sleep(std::chrono::hours(1));
      co_return Result();
    }());
  }
  const std::vector<std::pair<ws::WorkerTask, Result>> cases{
      {clean, Result()},
      {thrown, std::unexpected(
                   std::string("renewal worker did not terminate cleanly: task panicked: boom"))},
      {*abandoned, std::unexpected(std::string(
                       "renewal worker did not terminate cleanly: task was cancelled"))},
  };
  for (const auto& [task, want] : cases) {
    EXPECT_EQ(taluvo::testing::run(rt, ws::join_renewal_worker(task)), want);
    EXPECT_TRUE(task.finished());
  }
}

}  // namespace
