/*
 * Checks the WhatsApp adapter's SQLite store against a real database file. gtest builds a new
 * fixture, and with it a new temporary folder, for each test, so no state passes between tests.
 * Within a test every call of the fixture's open() opens the same file, so what one store writes
 * the next can read. Failures are compared by their full text, which callers see.
 */
#include "taluvo/channel_whatsapp/store.hpp"

#include <gtest/gtest.h>

#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::channel_whatsapp {
namespace {

class WaStore : public ::testing::Test {
 protected:
  testing::TempDir dir{"wa-store-"};
  WhatsAppStore open() {
    auto s = WhatsAppStore::open(dir / "google-chat-ledger.sqlite");
    if (!s) throw std::runtime_error(s.error().to_string());
    return *s;
  }
};

TEST_F(WaStore, FirstPinStoresTheMarkerAndLaterPinsMustMatchIt) {
  auto store = open();
  ASSERT_TRUE(store.pin_marker("> ").has_value());
  // A second start, on a connection of its own, with the same marker.
  ASSERT_TRUE(open().pin_marker("> ").has_value());
  // ">" differs from the pinned "> " only by the trailing space, so the comparison must be exact,
  // without trimming.
  auto other = open().pin_marker(">");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, StoreError::Kind::MarkerMismatch);
  EXPECT_EQ(other.error().to_string(), "WhatsApp reply marker differs from its pinned value");
  EXPECT_EQ(store.meta_get("reply_marker").value(), std::optional<std::string>("> "));
}

TEST_F(WaStore, MetaOfAKeyNeverWrittenIsNone) {
  EXPECT_EQ(open().meta_get("reconcile_cursor_rowid").value(), std::nullopt);
}

TEST_F(WaStore, OutboundIdsAreRecordedOnceAndRecognised) {
  auto store = open();
  const auto t = base::time::SystemTime(std::chrono::seconds(1'700'000'000));
  ASSERT_TRUE(store.record_outbound_id("3EB0AA", t).has_value());
  // Recording a known id again, even with another time, has to succeed and not fail as a
  // duplicate.
  ASSERT_TRUE(store.record_outbound_id("3EB0AA", t + std::chrono::hours(1)).has_value());
  EXPECT_TRUE(store.is_outbound_id("3EB0AA").value());
  EXPECT_FALSE(store.is_outbound_id("3EB0AB").value());
  // Five seconds before the epoch: a negative time is refused with an error, not stored.
  auto before = store.record_outbound_id("x", base::time::SystemTime(std::chrono::seconds(-5)));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().to_string(),
            "WhatsApp storage failure: second time provided was later than self");
}

TEST_F(WaStore, OpeningInsideAMissingFolderFailsWithSqlitesText) {
  auto s = WhatsAppStore::open(dir / "missing" / "ledger.sqlite");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().to_string(), "WhatsApp storage failure: unable to open database file");
}

TEST_F(WaStore, APoisonedLockFailsEveryLaterCall) {
  auto store = open();
  // Poisons the connection that this store itself uses, so the next call through it must fail.
  store.connection()->poison();
  auto r = store.is_outbound_id("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "WhatsApp storage failure: the adapter connection lock was poisoned");
}

}  // namespace
}  // namespace taluvo::channel_whatsapp
