/*
 * Starts the Google Chat channel from a bindings file and an override store on disk, and checks
 * what runs, what is logged and how it stops. Pull sources that always fail leave each binding
 * task asleep on a manual clock, so the number of sleepers tells how many tasks are alive. The
 * slot tests then follow supervisors through the shell: a replacement stops the one before it, and
 * a shutdown watcher empties the slot only if its own supervisor is still there.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "taluvo/base/files.hpp"
#include "taluvo/base/log.hpp"
#include "taluvo/channel_google_chat/overrides.hpp"
#include "taluvo/platform/shell.hpp"
#include "taluvo/silo_lifecycle/channels/google_chat.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::silo_lifecycle::channels {
namespace {

namespace fs = std::filesystem;
namespace gc = taluvo::channel_google_chat;
using testing::eventually;

// A pull source factory that never gets a source: its binding parks in a backoff sleep, which
// shows the task is alive until its supervisor stops it.
class RefusingPulls final : public gc::PullSourceFactory {
 public:
  explicit RefusingPulls(std::string space) : space_(std::move(space)) {}
  base::Awaitable<std::expected<std::unique_ptr<gc::PullSource>, std::string>> create() override {
    co_return std::unexpected("no credential stored for binding '" + space_ + "'");
  }

 private:
  std::string space_;
};

class UnusedSenders final : public gc::ChatSenderFactory {
 public:
  base::Awaitable<std::expected<std::shared_ptr<gc::OutboundSender>, std::string>> create()
      override {
    co_return std::unexpected(std::string("not used"));
  }
};

// Gives each test a fresh workspace with a data directory and one silo directory, Alpha, whose
// capital letter the spelling checks depend on.
class GoogleChatStartTest : public ::testing::Test {
 protected:
  void write_bindings(std::string_view text) {
    ASSERT_TRUE(base::files::write_file_atomic(data / "google-chat-bindings.toml", text));
  }
  GoogleChatStart start_args() {
    GoogleChatStart s;
    s.workspace_dir = dir.path();
    s.data_dir = data;
    s.executor = rt.executor();
    s.clock = clock;
    // Records each binding as its space and subscription joined by a blank, under the mutex
    // because the call may come from a runtime thread. The callback captures this, so tests stop
    // their supervisor before the fixture goes away.
    s.pull_sources = [this](const gc::Binding& b) {
      std::lock_guard g(mutex);
      pulled.insert(b.space + " " + b.subscription);
      return std::make_shared<RefusingPulls>(b.space);
    };
    s.senders = [](const gc::Binding&) { return std::make_shared<UnusedSenders>(); };
    return s;
  }
  // Blocks until the start coroutine is done; a null result means the channel did not start.
  std::shared_ptr<gc::BindingSupervisor> start() {
    return testing::run(rt, start_google_chat(start_args()));
  }

  testing::TempDir dir{"gchat-start"};
  // Members are initialized in declaration order, so dir has to stay above data, whose initializer
  // creates directories inside it.
  fs::path data = [this] {
    fs::create_directories(dir.path() / ".taluvo");
    fs::create_directories(dir.path() / "silos" / "Alpha");
    return dir.path() / ".taluvo";
  }();
  testing::StartedRuntime rt;
  // Nothing here moves this clock forward, so a backoff sleep lasts until shutdown ends it.
  std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
  std::mutex mutex;
  std::set<std::string> pulled;
};

TEST_F(GoogleChatStartTest, StartsOneSupervisedTaskPerBinding) {
  write_bindings(R"(
binding = [["spaces/A", "alpha", "projects/p/subscriptions/a"],
           ["spaces/B", "ALPHA", "projects/p/subscriptions/b"]]
)");
  base::log::testing::Capture logs;
  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  EXPECT_EQ(pulled, (std::set<std::string>{"spaces/A projects/p/subscriptions/a",
                                           "spaces/B projects/p/subscriptions/b"}));
  // Both tasks run and retry on the binding backoff.
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
  // The wait above has to come first: once both tasks are asleep, each has made one attempt, so
  // each reports one failure.
  for (auto space : {"spaces/A", "spaces/B"}) {
    auto h = supervisor->health(space);
    ASSERT_TRUE(h) << space;
    EXPECT_EQ(h->failures, 1u) << space;
  }
  // The clock still stands at its start time, so the earliest wake-up is exactly the first backoff
  // delay, 250 ms.
  EXPECT_EQ(clock->next_deadline(), clock->steady_now() + std::chrono::milliseconds(250));
  EXPECT_TRUE(fs::exists(data / "google-chat-ledger.sqlite"));
  EXPECT_TRUE(fs::exists(data / "google-chat-silo-overrides.sqlite"));
  auto info = logs.messages(GOOGLE_CHAT_SETUP_TARGET);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "google chat: spawned 2 supervised binding task(s) from " +
                             (data / "google-chat-bindings.toml").string());
  // The call returns once shutdown has finished, so the sleepers can be counted directly, without
  // eventually.
  testing::run(rt, supervisor->shutdown());
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(GoogleChatStartTest, StartsNothingAndSaysWhy) {
  const auto path = (data / "google-chat-bindings.toml").string();
  struct Case {
    std::optional<std::string> bindings;  // none: no file
    std::string logged;
    // False in all three cases: whatever prevents the start must be found before either database
    // is created.
    bool stores_opened;
  };
  Case cases[] = {
      {std::nullopt, "google chat: no bindings file at " + path + " — starting zero bindings",
       false},
      {"allowed_switchers = [\"users/1\"]\n",
       "google chat: bindings file " + path + " loaded but binds nothing — starting zero bindings",
       false},
      {"binding = [[\"spaces/A\", \"a\", \"s\"], [\"spaces/A\", \"b\", \"t\"]]\n",
       "google chat: could not load bindings file " + path +
           ": space 'spaces/A' is bound more than once in the bindings configuration — the Chat "
           "channel will not start this run",
       false},
  };
  for (const auto& c : cases) {
    // Each case begins with an empty data directory, since the first needs the bindings file to be
    // absent and leftovers would blur the store checks.
    fs::remove_all(data);
    fs::create_directories(data);
    if (c.bindings) write_bindings(*c.bindings);
    base::log::testing::Capture logs;
    EXPECT_FALSE(start()) << c.logged;
    EXPECT_EQ(logs.messages(GOOGLE_CHAT_SETUP_TARGET), std::vector<std::string>{c.logged});
    EXPECT_EQ(fs::exists(data / "google-chat-ledger.sqlite"), c.stores_opened) << c.logged;
    EXPECT_EQ(fs::exists(data / "google-chat-silo-overrides.sqlite"), c.stores_opened);
  }
  EXPECT_TRUE(pulled.empty());
}

// Both spaces read the subscription sub and are bound to Alpha. Moving only spaces/A to other
// would make one subscription feed two silos, so start must refuse before asking for a pull
// source.
TEST_F(GoogleChatStartTest, AStoredOverrideThatSplitsASharedSubscriptionIsRefused) {
  write_bindings(R"(binding = [["spaces/A", "Alpha", "sub"], ["spaces/B", "Alpha", "sub"]])");
  {
    // The store lives in its own block so that this handle is gone before start opens the same
    // database file.
    auto opening = gc::OverrideStore::open(data / "google-chat-silo-overrides.sqlite");
    auto store = testing::run(rt, std::move(opening));
    ASSERT_TRUE(store);
    ASSERT_TRUE(testing::run(rt, (*store)->set("spaces/A", "other")));
  }
  base::log::testing::Capture logs;
  EXPECT_FALSE(start());
  auto errors = logs.messages(GOOGLE_CHAT_SETUP_TARGET);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(
      "google chat: a stored /silo override conflicts with the bindings file (subscription "
      "'sub' is shared"))
      << errors[0];
  EXPECT_TRUE(errors[0].ends_with("— the Chat channel will not start this run")) << errors[0];
  EXPECT_TRUE(pulled.empty());

  // An override onto the shared silo keeps the routing whole and starts.
  {
    // Setting spaces/A again replaces the stored other; without that, the next start would be
    // refused for the same conflict.
    auto opening = gc::OverrideStore::open(data / "google-chat-silo-overrides.sqlite");
    auto store = testing::run(rt, std::move(opening));
    ASSERT_TRUE(testing::run(rt, (*store)->set("spaces/A", "Alpha")));
  }
  auto supervisor = start();
  ASSERT_TRUE(supervisor);
  testing::run(rt, supervisor->shutdown());
}

TEST_F(GoogleChatStartTest, TheAdapterResolvesSilosAndReportsAMissingOrchestrator) {
  // Two directories that differ only in case need a case-sensitive file system. They make beta
  // ambiguous, so NotUsable is expected below even though one name matches exactly.
  fs::create_directories(dir.path() / "silos" / "Beta");
  fs::create_directories(dir.path() / "silos" / "beta");
  GoogleChatPromptAdapter adapter(std::nullopt, data, dir.path());
  using Kind = channel_core::AgentPrompt::Resolved::Kind;
  struct Case {
    std::string typed;
    Kind kind;
    std::string name;
  };
  // A found silo is returned in its directory's spelling, so ALPHA gives Alpha. A name with a
  // slash is an ordinary NoSuchSilo answer, not an error.
  Case cases[] = {{"ALPHA", Kind::Found, "Alpha"},
                  {"beta", Kind::NotUsable, ""},
                  {"ghost", Kind::NoSuchSilo, ""},
                  {"bad/name", Kind::NoSuchSilo, ""}};
  for (const auto& c : cases) {
    auto r = testing::run(rt, adapter.resolve_silo(c.typed));
    ASSERT_TRUE(r) << c.typed;
    EXPECT_EQ(r->kind, c.kind) << c.typed;
    EXPECT_EQ(r->name, c.name) << c.typed;
  }

  // The adapter was built with std::nullopt as its first argument, so a prompt fails as
  // unavailable and names the silo as passed in, while a cancel still succeeds.
  auto answer = testing::run(rt, adapter.prompt("alpha", "users/1", "spaces/A/threads/t", "hi"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, channel_core::AgentPromptError::Kind::Unavailable);
  EXPECT_EQ(answer.error().silo, "alpha");
  EXPECT_EQ(answer.error().detail, "silo 'alpha' is not running, so it has no address to prompt");
  EXPECT_TRUE(testing::run(rt, adapter.cancel("alpha", "users/1", "spaces/A/threads/t")));
  EXPECT_EQ(adapter.caller_label(), "Google Chat");
  EXPECT_EQ(adapter.with_caller_label("WhatsApp").caller_label(), "WhatsApp");
}

TEST_F(GoogleChatStartTest, AutostartSeesTheBoundSilosInTheirStoredSpelling) {
  write_bindings(R"(binding = [["spaces/A", "alpha", "a"], ["spaces/B", "ghost", "b"]])");
  // alpha takes the spelling of the known silo Alpha; ghost matches no known silo and is passed
  // through as typed.
  EXPECT_EQ(google_chat_binding_silos(data, {"Alpha"}),
            (std::vector<std::string>{"Alpha", "ghost"}));
  // No store yet: nothing stored, and none is created by asking.
  EXPECT_EQ(testing::run(rt, google_chat_override_silos(data)), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data / "google-chat-silo-overrides.sqlite"));
  {
    auto opening = gc::OverrideStore::open(data / "google-chat-silo-overrides.sqlite");
    auto store = testing::run(rt, std::move(opening));
    ASSERT_TRUE(store);
    // Beta has no directory in this workspace, yet the override is reported as stored.
    ASSERT_TRUE(testing::run(rt, (*store)->set("spaces/A", "Beta")));
  }
  EXPECT_EQ(testing::run(rt, google_chat_override_silos(data)), std::vector<std::string>{"Beta"});
}

TEST(GoogleChatSiloDirectoryTest, WithoutAnOrchestratorItSaysItIsNotReady) {
  testing::StartedRuntime rt;
  GoogleChatSiloDirectory directory(std::nullopt);
  auto listed = testing::run(rt, directory.list_known_silos());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().cause, "the orchestrator has not finished bootstrapping yet");
}

// The slot and the shutdown watcher over supervisors whose one binding sleeps in its backoff
// on a clock of its own, so each one's stop is seen apart.
class GoogleChatSlotTest : public ::testing::Test {
 protected:
  struct Running {
    std::shared_ptr<base::time::ManualClock> clock = std::make_shared<base::time::ManualClock>();
    std::shared_ptr<gc::BindingSupervisor> supervisor;
    // A task that has not yet reached its backoff would also show no sleepers, so running() waits
    // for one before handing the pair out.
    bool stopped() const { return clock->sleepers() == 0; }
  };
  Running running() {
    Running r;
    r.supervisor = std::make_shared<gc::BindingSupervisor>(rt.executor(), r.clock);
    r.supervisor->spawn("spaces/A", std::make_shared<RefusingPulls>("spaces/A"),
                        std::make_shared<UnusedSenders>(), gc::DispatchContext{});
    EXPECT_TRUE(eventually([&] { return r.clock->sleepers() == 1; }));
    return r;
  }
  // Registers an empty slot beforehand. The test and the shell share it, so changes made through
  // the shell show here.
  std::shared_ptr<GoogleChatSupervisorSlot> registered_slot() {
    auto slot = std::make_shared<GoogleChatSupervisorSlot>();
    EXPECT_TRUE(shell->manage(slot));
    return slot;
  }

  testing::StartedRuntime rt;
  std::unique_ptr<platform::Shell> shell = platform::make_headless_shell();
};

TEST_F(GoogleChatSlotTest, ReplaceStopsThePreviousSupervisorFirst) {
  auto slot = registered_slot();
  auto first = running(), second = running();
  testing::run(rt, replace_google_chat_supervisor(*shell, first.supervisor));
  EXPECT_EQ(slot->supervisor, first.supervisor);
  EXPECT_FALSE(first.stopped());
  // The call waits for the old supervisor, so first is already stopped when it returns; second is
  // left for the test to stop.
  testing::run(rt, replace_google_chat_supervisor(*shell, second.supervisor));
  EXPECT_EQ(slot->supervisor, second.supervisor);
  EXPECT_TRUE(first.stopped());
  EXPECT_FALSE(second.stopped());
  testing::run(rt, second.supervisor->shutdown());
}

// No slot is registered here, so the replacing call has to add one itself, and it warns once when
// it does.
TEST_F(GoogleChatSlotTest, AnUnregisteredSlotIsRegisteredWithTheSupervisor) {
  auto r = running();
  base::log::testing::Capture logs;
  testing::run(rt, replace_google_chat_supervisor(*shell, r.supervisor));
  auto slot = shell->state<GoogleChatSupervisorSlot>();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->supervisor, r.supervisor);
  auto warned = logs.messages(GOOGLE_CHAT_SETUP_TARGET);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with(
      "google chat: GoogleChatSupervisorSlot was not pre-registered by app bootstrap"));
  testing::run(rt, r.supervisor->shutdown());
}

TEST_F(GoogleChatSlotTest, TheWatcherStopsOnlyTheSupervisorItWasGiven) {
  const std::vector<std::string> lines = {
      "google chat: shared shutdown signal fired — shutting down the binding supervisor",
      "google chat: binding supervisor shutdown complete"};
  auto slot = registered_slot();
  auto first = running();
  testing::run(rt, replace_google_chat_supervisor(*shell, first.supervisor));

  // Still in the slot: shut down and taken out, once the token fires.
  {
    base::CancellationToken shutdown;
    base::log::testing::Capture logs;
    rt.spawn(chat_shutdown_watcher(*shell, shutdown, first.supervisor));
    EXPECT_FALSE(first.stopped());
    shutdown.cancel();
    // The watcher logs from a runtime task, so the test waits for both lines. The second marks the
    // end of the shutdown, after which the clock and the slot can be read directly.
    EXPECT_TRUE(eventually(
        [&] { return logs.messages(CHAT_SHUTDOWN_WATCHER_TARGET).size() == lines.size(); }));
    EXPECT_EQ(logs.messages(CHAT_SHUTDOWN_WATCHER_TARGET), lines);
    EXPECT_TRUE(first.stopped());
    EXPECT_EQ(slot->supervisor, nullptr);
  }

  // Replaced by a later launch: the later supervisor stays and keeps running.
  auto second = running(), third = running();
  // The slot is empty at this point, so third goes in without stopping anything. second is never
  // placed there, so its watcher finds another supervisor in the slot.
  testing::run(rt, replace_google_chat_supervisor(*shell, third.supervisor));
  {
    base::CancellationToken shutdown;
    base::log::testing::Capture logs;
    rt.spawn(chat_shutdown_watcher(*shell, shutdown, second.supervisor));
    shutdown.cancel();
    EXPECT_TRUE(eventually(
        [&] { return logs.messages(CHAT_SHUTDOWN_WATCHER_TARGET).size() == lines.size(); }));
    EXPECT_EQ(logs.messages(CHAT_SHUTDOWN_WATCHER_TARGET), lines);
    EXPECT_EQ(slot->supervisor, third.supervisor);
    EXPECT_FALSE(third.stopped());
  }
  // second is shut down here whatever the watcher has done with it, so that no binding task is
  // left running.
  testing::run(rt, second.supervisor->shutdown());
  testing::run(rt, third.supervisor->shutdown());
}

}  // namespace
}  // namespace taluvo::silo_lifecycle::channels
