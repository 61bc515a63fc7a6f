// The daily ledger retention task on a real channel ledger in virtual time, and the commanders
// list read from the Chat bindings file.

#include "taluvo/silo_lifecycle/channels/workspace_events_retention.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "taluvo/base/log.hpp"
#include "taluvo/base/sqlite.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::silo_lifecycle::channels {
namespace {

namespace t = telemetry;
using taluvo::testing::eventually;
using taluvo::testing::run;

// In seconds, the unit of now() and of the ages given to insert().
constexpr std::int64_t kDay = 86'400;

// Holds a ledger on disk, a manual clock and a telemetry channel for one test. Tests insert rows
// of a chosen age, spawn the task, and follow it through its telemetry, its log lines, the number
// of sleepers on the clock and ended_.
class Retention : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.start();
    open_ledger("ledger.sqlite");
  }
  // Can be called again within a test: the new ledger replaces the old one, and path_ follows it
  // so that a test can open the same file directly.
  void open_ledger(const std::string& file) {
    path_ = dir_ / file;
    auto opening = [this] { return channel_core::ChannelLedger::open(path_, "whatsapp", clock_); };
    auto opened = run(rt_, opening);
    ASSERT_TRUE(opened) << opened.error().to_string();
    ledger_.emplace(std::move(*opened));
  }

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch())
        .count();
  }
  // Ages are counted back from virtual time. The age must not exceed now(), or the cast to
  // unsigned would wrap to a huge time; the name must be new, since the insert has to return true.
  void insert(const std::string& name, const std::string& status, std::int64_t age) {
    channel_core::InboxRow row{name, "acct", "space", "p", static_cast<std::uint64_t>(now() - age)};
    ASSERT_TRUE(ledger_->insert_inbox_with_status(row, status, std::nullopt).value());
  }
  bool stored(const std::string& name) { return ledger_->inbox_payload(name).value().has_value(); }
  // Waits until an event arrives, so use it where one is due; try_receive() is for showing that
  // there is none.
  WorkspaceEventsTelemetryEvent next_event() {
    auto got = run(rt_, [this] { return rx_.receive(); });
    EXPECT_TRUE(got);
    return got ? *got : WorkspaceEventsTelemetryEvent{};
  }
  // Spawns the task; the token it runs under is returned.
  base::CancellationToken spawn(bool channel_texts = false) {
    base::CancellationToken token;
    auto task = channel_texts ? run_channel_retention_task(*ledger_, tx_, token, clock_)
                              : run_retention_task(*ledger_, tx_, token, clock_);
    // The lambda captures nothing and takes its inputs as parameters, which are moved or copied
    // into the coroutine's frame. The lambda object is gone after this statement, so captures
    // would dangle once the coroutine runs. done is reached only if the task returns normally, so
    // ended_ does not report a task that threw.
    auto tracked = [](base::Awaitable<void> a,
                      base::CancellationToken done) -> base::Awaitable<void> {
      co_await std::move(a);
      done.cancel();
    }(std::move(task), ended_);
    boost::asio::co_spawn(rt_.context(), std::move(tracked), boost::asio::detached);
    return token;
  }

  taluvo::testing::TempDir dir_{"retention"};
  std::filesystem::path path_;
  std::shared_ptr<base::time::ManualClock> clock_ = std::make_shared<base::time::ManualClock>();
  base::Runtime rt_{2};
  std::optional<channel_core::ChannelLedger> ledger_;
  // Holds 8 events, the number FullTelemetryChannelLosesTheReportNotThePass sends to fill it. It
  // is declared before tx_ and rx_ because they are references to its two halves.
  std::pair<WorkspaceEventsTelemetrySender, WorkspaceEventsTelemetryReceiver> channel_ =
      base::channel<WorkspaceEventsTelemetryEvent>(8);
  WorkspaceEventsTelemetrySender& tx_ = channel_.first;
  WorkspaceEventsTelemetryReceiver& rx_ = channel_.second;
  // Cancelled when the spawned task returns. A test that spawns a second task must replace it
  // first, or it would already look ended.
  base::CancellationToken ended_;
};

TEST_F(Retention, FirstPassRunsAtOnceAndEveryDayAfterKeepingUnfinishedRows) {
  // Only the completed row of 31 days may go. The queued and leased rows are as old but
  // unfinished, and the completed row of one day is too young.
  insert("done-old", "completed", 31 * kDay);
  insert("queued-old", "queued", 31 * kDay);
  insert("leased-old", "leased", 31 * kDay);
  insert("done-young", "completed", kDay);
  auto token = spawn();

  EXPECT_EQ(std::get<t::RetentionApplied>(next_event()), (t::RetentionApplied{1, 0}));
  EXPECT_FALSE(stored("done-old"));
  EXPECT_TRUE(stored("queued-old"));
  EXPECT_TRUE(stored("leased-old"));
  EXPECT_TRUE(stored("done-young"));

  // The next pass is a day later, and reports a pass that deleted nothing as well.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  // One second short of a day must bring nothing; the next second makes the day full and triggers
  // the pass.
  clock_->advance(std::chrono::seconds(kDay - 1));
  EXPECT_FALSE(rx_.try_receive());
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(std::get<t::RetentionApplied>(next_event()), (t::RetentionApplied{0, 0}));

  // Days missed while suspended are skipped: one pass, then the next a full day later.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  insert("done-older", "dropped", 40 * kDay);
  // Three days and 10 s pass in one step, yet a single report follows, and kDay - 20 s later there
  // is still no extra pass for the skipped days.
  clock_->advance(std::chrono::seconds(3 * kDay + 10));
  EXPECT_EQ(std::get<t::RetentionApplied>(next_event()), (t::RetentionApplied{1, 0}));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(std::chrono::seconds(kDay - 20));
  EXPECT_FALSE(rx_.try_receive());
  EXPECT_FALSE(ended_.is_cancelled());

  // Cancelling while it waits for the next tick ends it at once.
  token.cancel();
  EXPECT_TRUE(eventually([&] { return ended_.is_cancelled(); }));
}

TEST_F(Retention, LedgerErrorIsLoggedAndTheTaskKeepsRunning) {
  struct Case {
    bool channel_texts;
    std::string prefix;
  };
  for (const auto& c : {Case{false, "workspace events retention failed: "},
                        Case{true, "channel retention failed: "}}) {
    SCOPED_TRACE(c.prefix);
    // Each case gets its own file, because the one before has lost a table.
    open_ledger(c.channel_texts ? "channel.sqlite" : "events.sqlite");
    ended_ = base::CancellationToken();
    {
      // Dropping a table behind the ledger's back makes the pass fail. The scope closes this
      // second connection before the task starts.
      auto conn = base::sqlite::Connection::open(path_);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute("DROP TABLE inbox_send_intents"));
    }
    base::log::testing::Capture logs;
    auto token = spawn(c.channel_texts);
    // A sleeper on the clock means the failed pass is over and the task is waiting for its next
    // day instead of ending. No telemetry is sent for a failed pass.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    auto lines = logs.messages(kWorkspaceEventsRetentionTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.prefix)) << lines[0];
    EXPECT_FALSE(rx_.try_receive());
    EXPECT_FALSE(ended_.is_cancelled());
    token.cancel();
    EXPECT_TRUE(eventually([&] { return ended_.is_cancelled(); }));
  }
}

TEST_F(Retention, FullTelemetryChannelLosesTheReportNotThePass) {
  // Fills the channel and leaves it undrained, so the report of the pass finds no room.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(tx_.try_send(WorkspaceEventsTelemetryEvent(t::GenerationStarted{1})));
  insert("done-old", "completed", 31 * kDay);
  base::log::testing::Capture logs;
  auto token = spawn(true);
  // Waits for the deletion and for the sleep after it, by which time the attempt to report is over
  // and its log line can be checked.
  ASSERT_TRUE(eventually([&] { return !stored("done-old") && clock_->sleepers() == 1; }));
  EXPECT_EQ(logs.messages(kWorkspaceEventsRetentionTarget),
            std::vector<std::string>{"channel retention telemetry unavailable; event discarded"});
  token.cancel();
  EXPECT_TRUE(eventually([&] { return ended_.is_cancelled(); }));
}

TEST_F(Retention, OutcomeSinkForSpawnsTheTaskAndBuildsTheSinkOnlyWithASender) {
  insert("done-old", "completed", 31 * kDay);
  base::CancellationToken token;
  auto without =
      outcome_sink_for(rt_.executor(), "a", "google_chat", *ledger_, std::nullopt, token, clock_);
  EXPECT_EQ(without.sink, nullptr);
  // The first task must have deleted the row before the second one starts; otherwise the second
  // could delete it and report {1, 0} instead of {0, 0}.
  ASSERT_TRUE(eventually([&] { return !stored("done-old"); }));

  auto with = outcome_sink_for(rt_.executor(), "a", "google_chat", *ledger_, tx_, token, clock_);
  ASSERT_NE(with.sink, nullptr);
  EXPECT_EQ(std::get<t::RetentionApplied>(next_event()), (t::RetentionApplied{0, 0}));
  // The event carries a hash of "space-1" in place of the conversation id, and the "a" given to
  // outcome_sink_for.
  with.sink->record({"google_chat", "space-1", {}, 1});
  EXPECT_EQ(std::get<t::TurnOutcome>(next_event()),
            (t::TurnOutcome{"a", "google_chat", conversation_hash("space-1"), "replied", 1}));

  // Two sleepers, one for each task: the call without a sender built no sink but did start
  // retention. Both tasks share one token, so a single cancel ends both.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 2; }));
  EXPECT_FALSE(without.retention.finished());
  token.cancel();
  EXPECT_TRUE(
      eventually([&] { return without.retention.finished() && with.retention.finished(); }));
}

// ----- commanders --------------------------------------------------------------------------------

TEST(Commanders, ComeTrimmedSortedAndUniqueFromTheBindingsFileOrEmpty) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::vector<std::string> expected;
  };
  // In the first case trimming gives "b", "a", "" and "b"; the empty entry and the repeat are
  // dropped and the rest sorted into "a", "b". In the other cases the list ends up empty, whether
  // the file is absent, lacks the key or cannot be parsed.
  const std::vector<Case> cases = {
      {"normalised", R"(allowed_commanders = ["b", "  a  ", "", "b"])", {"a", "b"}},
      {"missing file", std::nullopt, {}},
      {"without the key", "[[bindings]]\nspace = \"spaces/A\"\nsilo = \"x\"\n", {}},
      {"not TOML", "allowed_commanders = [", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    taluvo::testing::TempDir dir("commanders");
    if (c.file) taluvo::testing::write_file(dir / "google-chat-bindings.toml", *c.file);
    workspace_events_setup::WorkspaceEventsSettings settings;
    settings.account = "bot@example.com";
    // A value that must vanish in each case, so the cases expecting an empty list cannot pass by
    // leaving the settings untouched. The account, in contrast, has to survive.
    settings.allowed_commanders = {"stale"};
    auto applied = apply_commanders(std::move(settings), dir.path());
    EXPECT_EQ(applied.allowed_commanders, c.expected);
    EXPECT_EQ(applied.account, "bot@example.com");
  }
}

}  // namespace
}  // namespace taluvo::silo_lifecycle::channels
