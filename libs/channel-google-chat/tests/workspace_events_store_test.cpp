/*
 * Runs the subscription store against real files in temporary folders and checks both the bytes
 * written and the records read back. Records are keyed by an account and target pair, and every
 * save has to carry the other keys over from the existing document. Reads have distinct outcomes
 * to keep apart: no record, a record in the current form, an unkeyed legacy record, and a failure.
 * Each test builds its own folder, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/base/files.hpp"
#include "taluvo/channel_google_chat/workspace_events/store.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace ws = taluvo::channel_google_chat::workspace_events;
using taluvo::testing::TempDir;

namespace {

using taluvo::testing::write_file;

taluvo::base::time::SystemTime at(std::string_view text) {
  return taluvo::base::time::parse_rfc3339(text).value();
}

std::string get(const std::filesystem::path& p) {
  return taluvo::base::files::read_file(p).value();
}

// Records built here differ only in name and etag, so an equality check tells which save a loaded
// record came from.
ws::SubscriptionRecord record(std::string name, std::optional<std::string> etag = {}) {
  return {std::move(name),
          at("2025-06-01T10:00:00Z"),
          std::move(etag),
          {"projects/p/topics/t", {"e1", "e2"}, false}};
}

TEST(SubscriptionStore, WritesTheDocumentSortedAndPretty) {
  EXPECT_EQ(ws::write_document({}), "{\n  \"subscriptions\": []\n}");
  ws::SubscriptionMap map;
  auto fractional = record("subscriptions/b", "E");
  // A whole second prints without a fraction; the added 250 ms must come out as `10:00:00.250Z`.
  fractional.expire_time += std::chrono::milliseconds(250);
  // Inserted before `a-target` on purpose: the expected text lists `a-target` first, so the output
  // follows key order and not insertion order.
  map[{"acct", "z-target"}] = fractional;
  map[{"acct", "a-target"}] = record("subscriptions/a");
  const std::string doc = ws::write_document(map);
  // Each entry is a two-element array, key object then record object. An absent etag is written as
  // an explicit null, not left out.
  EXPECT_EQ(doc, R"({
  "subscriptions": [
    [
      {
        "account_id": "acct",
        "target_resource": "a-target"
      },
      {
        "subscription_name": "subscriptions/a",
        "expire_time": "2025-06-01T10:00:00Z",
        "etag": null,
        "config": {
          "pubsub_topic": "projects/p/topics/t",
          "event_types": [
            "e1",
            "e2"
          ],
          "include_resource": false
        }
      }
    ],
    [
      {
        "account_id": "acct",
        "target_resource": "z-target"
      },
      {
        "subscription_name": "subscriptions/b",
        "expire_time": "2025-06-01T10:00:00.250Z",
        "etag": "E",
        "config": {
          "pubsub_topic": "projects/p/topics/t",
          "event_types": [
            "e1",
            "e2"
          ],
          "include_resource": false
        }
      }
    ]
  ]
})");
}

TEST(SubscriptionStore, SavesIntoANewFolderAndKeepsOtherKeys) {
  TempDir dir("ws-store");
  // The `workspace_events` folder does not exist yet. The first load must treat that as no record,
  // and the first save must create the folder.
  const auto path = dir.path() / "workspace_events" / "subscription.json";
  ws::FileSubscriptionStore store(path);
  EXPECT_EQ(store.load({"a", "t"}).value(), std::nullopt);
  ASSERT_TRUE(store.save({"a", "t"}, record("subscriptions/1")));
  ASSERT_TRUE(store.save({"b", "t"}, record("subscriptions/2", "tag")));
  // Same key as the first save, so it replaces `subscriptions/1`. The record under `b` was saved
  // in between and must survive the rewrite.
  ASSERT_TRUE(store.save({"a", "t"}, record("subscriptions/3")));
  EXPECT_EQ(store.load({"a", "t"}).value(), record("subscriptions/3"));
  EXPECT_EQ(store.load({"b", "t"}).value(), record("subscriptions/2", "tag"));
  EXPECT_TRUE(store.validate());
  // No temporary file is left behind.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(SubscriptionStore, ReadsOffsetsMissingEtagsAndRepeatedKeys) {
  TempDir dir("ws-store");
  const auto path = dir.path() / "s.json";
  // Both entries have the same key and lack an etag, and the first also carries an unknown `other`
  // key, which must not make the read fail.
  write_file(path, R"({"subscriptions":[
    [{"account_id":"a","target_resource":"t"},
     {"subscription_name":"subscriptions/old","expire_time":"2025-06-01T12:00:00+02:00",
      "config":{"pubsub_topic":"tp","event_types":[],"include_resource":false},"other":1}],
    [{"account_id":"a","target_resource":"t"},
     {"subscription_name":"subscriptions/new","expire_time":"2025-06-01T12:00:00+02:00",
      "config":{"pubsub_topic":"tp","event_types":["e"],"include_resource":true}}]]})");
  ws::FileSubscriptionStore store(path);
  auto loaded = store.load({"a", "t"}).value();
  ASSERT_TRUE(loaded);
  // With a repeated key the later entry wins, here `subscriptions/new` over `subscriptions/old`.
  EXPECT_EQ(loaded->subscription_name, "subscriptions/new");
  // 12:00 at offset +02:00 is 10:00 UTC, so the offset is applied and not dropped.
  EXPECT_EQ(loaded->expire_time, at("2025-06-01T10:00:00Z"));
  EXPECT_EQ(loaded->etag, std::nullopt);
  EXPECT_TRUE(loaded->config.include_resource);
  // The file is already in the keyed form, so it offers no legacy candidate.
  EXPECT_EQ(store.migrate_legacy_if_present("a", "t").value(), std::nullopt);
}

TEST(SubscriptionStore, LegacyFileIsACandidateAndIsReplacedBySave) {
  TempDir dir("ws-store");
  const auto path = dir.path() / "s.json";
  // The legacy form is one bare record at the top level, with no account or target to say whose it
  // is.
  write_file(
      path, R"({"subscription_name":"subscriptions/legacy","expire_time":"2025-06-01T10:00:00Z"})");
  ws::FileSubscriptionStore store(path);
  EXPECT_TRUE(store.validate());
  // Without a stored key the record cannot be matched to one, so load reports nothing instead of
  // guessing.
  EXPECT_EQ(store.load({"a", "t"}).value(), std::nullopt);
  // The arguments match nothing in the file, yet the record is returned: it is a candidate for
  // whichever key asks, and the caller has to decide whether it fits.
  auto candidate = store.migrate_legacy_if_present("any", "thing").value();
  ASSERT_TRUE(candidate);
  EXPECT_EQ(*candidate, (ws::SubscriptionRecord{
                            "subscriptions/legacy", at("2025-06-01T10:00:00Z"), std::nullopt, {}}));
  // Saving rewrites the file in the keyed form, after which the legacy record is no longer
  // offered. A caller that wants it must ask before the first save.
  ASSERT_TRUE(store.save({"a", "t"}, record("subscriptions/1")));
  EXPECT_EQ(store.migrate_legacy_if_present("a", "t").value(), std::nullopt);
  EXPECT_EQ(store.load({"a", "t"}).value(), record("subscriptions/1"));
}

TEST(SubscriptionStore, CorruptFileFailsEveryCallAndIsNotOverwritten) {
  TempDir dir("ws-store");
  const auto path = dir.path() / "s.json";
  write_file(path, "{not json");
  ws::FileSubscriptionStore store(path);
  auto v = store.validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ws::StoreError::Kind::Serialization);
  EXPECT_TRUE(v.error().to_string().starts_with("Serialization / parsing error: "));
  EXPECT_FALSE(store.load({"a", "t"}));
  // A save that went ahead here would replace content it could not parse, losing whatever the file
  // held. It must fail and leave the bytes as they were.
  EXPECT_FALSE(store.save({"a", "t"}, record("subscriptions/1")));
  EXPECT_EQ(get(path), "{not json");
}

TEST(SubscriptionStore, UnreadableFileIsAnIoError) {
  TempDir dir("ws-store");
  ws::FileSubscriptionStore store(dir.path());  // a directory cannot be read as the file
  auto v = store.validate();
  ASSERT_FALSE(v);
  // A missing file counts as empty, but a path that exists and cannot be read is an error, kept
  // apart from the parsing kind.
  EXPECT_EQ(v.error().kind, ws::StoreError::Kind::Io);
  EXPECT_TRUE(v.error().to_string().starts_with("I/O error accessing subscription store: "));
}

}  // namespace
