/*
 * Checks that the store of silo overrides keeps one value per space across reopening and reports
 * the path when it cannot be opened. The first test writes through one store, reads through a
 * second, and then looks at the table directly.
 */
#include "taluvo/channel_google_chat/overrides.hpp"

#include <gtest/gtest.h>

#include "taluvo/base/sqlite.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_google_chat {
namespace {

using testing::run;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(OverrideStoreTest, SwitchesSurviveReopeningAndTheLastOneWins) {
  testing::StartedRuntime rt;
  testing::TempDir dir{"gchat-"};
  auto clock = std::make_shared<base::time::ManualClock>();
  auto path = dir.path() / "google-chat-silo-overrides.sqlite";
  {
    // The scope releases the first store, so the later read has to come from the file and not from
    // memory.
    auto store = run(rt, OverrideStore::open(path, clock)).value();
    EXPECT_EQ(run(rt, store->load_all()).value(), Pairs{});
    ASSERT_TRUE(run(rt, store->set("spaces/A", "one")));
    clock->set_now(clock->now() + std::chrono::seconds(30));
    ASSERT_TRUE(run(rt, store->set("spaces/A", "two")));
  }
  auto store = run(rt, OverrideStore::open(path, clock)).value();
  EXPECT_EQ(run(rt, store->load_all()).value(), (Pairs{{"spaces/A", "two"}}));
  // The pairs from load_all carry no time, so the column is read with a plain connection. The
  // clock has not moved since the second set, so its current value is the time of that write and
  // not of the first, 30 seconds earlier.
  auto c = base::sqlite::Connection::open(path).value();
  auto st = c.prepare("SELECT updated_at FROM silo_overrides").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_int64(0), base::time::unix_seconds(clock->now()));
}

TEST(OverrideStoreTest, AnUnopenableFileNamesItsPath) {
  testing::StartedRuntime rt;
  testing::TempDir dir{"gchat-"};
  // The parent directory does not exist, so the database file cannot be created.
  auto path = dir.path() / "missing" / "x.sqlite";
  auto r = run(rt, OverrideStore::open(path));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OverrideStoreError::Kind::Open);
  EXPECT_TRUE(r.error().to_string().starts_with("could not open the silo-override store at '" +
                                                path.string() + "': "))
      << r.error().to_string();
}

}  // namespace
}  // namespace taluvo::channel_google_chat
