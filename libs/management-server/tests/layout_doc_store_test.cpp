// The layout document store: reads, optimistic writes, migration from the old document store,
// and the rewrites applied on renames and deletes.

#include "taluvo/management_server/layout_doc_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace taluvo::management_server {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using taluvo::testing::run;

// Checks a versioned JSON document store and the functions that rewrite its document. The
// fixture's helpers run the store's calls to completion on a started runtime, so tests read as
// sequential steps, with files placed on disk or read back raw between the calls. The last three
// tests go round the store and edit a parsed value in place, where the returned bool says whether
// anything changed. J dereferences the parse result unchecked, so its text must be valid JSON.
Value J(std::string_view text) {
  return *base::json::parse(text);
}

class LayoutStoreTest : public ::testing::Test {
 protected:
  taluvo::testing::StartedRuntime rt;
  taluvo::testing::TempDir dir{"mgmt-layout"};
  fs::path doc = dir / "data/layout-doc.json";
  fs::path legacy = dir / "home/docs.json";
  // Members initialise in declaration order: the paths need dir and the store needs both paths, so
  // it has to stay below them.
  LayoutDocStore store{doc, legacy};

  LayoutResult<LayoutDoc> read() {
    return run(rt, [&] { return store.read(); });
  }
  LayoutResult<std::uint64_t> put(Value v, std::uint64_t version) {
    return run(rt, [&] { return store.put(v, version); });
  }
  void write(const fs::path& p, std::string_view text) {
    // An output stream does not create missing directories. The temporary stream below closes at
    // the end of its statement, so the text is written out before the store reads it.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string file() { return taluvo::testing::read_file(doc); }
};

TEST_F(LayoutStoreTest, EmptyInstallationReadsNullAndWritesNothing) {
  auto d = read();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->value.is_null());
  EXPECT_EQ(d->version, 0u);
  EXPECT_FALSE(fs::exists(doc));
}

TEST_F(LayoutStoreTest, PutAdvancesOneVersionAndRefusesStaleWriters) {
  auto v1 = put(J(R"({"a":1})"), 0);
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, 1u);
  // Comparing the raw text also pins the compact form and the order of the two members.
  EXPECT_EQ(file(), R"({"value":{"a":1},"version":1})");
  // This writer still names version 0 while 1 is stored. The put fails, the error hands back the
  // stored value, and the file keeps its bytes.
  auto stale = put(J(R"({"b":2})"), 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, LayoutDocError::Kind::Conflict);
  EXPECT_EQ(stale.error().to_string(), R"(document "taluvo-layout" is at version 1, not 0)");
  EXPECT_EQ(stale.error().stored_value, J(R"({"a":1})"));
  EXPECT_EQ(file(), R"({"value":{"a":1},"version":1})");
}

TEST_F(LayoutStoreTest, ExhaustedVersionRefusesEveryWrite) {
  // This is the largest unsigned 64-bit number, so adding one would wrap to 0. A drop that changes
  // nothing needs no new version and succeeds, while an append needs one and is refused.
  write(doc, R"({"value":1,"version":18446744073709551615})");
  auto p = put(J("2"), 18446744073709551615ull);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), "layout document version is exhausted");
  auto a = run(rt, [&] { return store.drop_agent_intents("x"); });
  ASSERT_TRUE(a);  // nothing to change, nothing written
  auto i = run(rt, [&] { return store.append_pane_intent(PaneIntent{}); });
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().kind, LayoutDocError::Kind::VersionExhausted);
}

TEST_F(LayoutStoreTest, CorruptDocumentIsReportedWithPositionAndLeftAlone) {
  // Valid JSON, but without the members of a stored document, which is noticed at the closing
  // brace in column 2. The put below fails too instead of replacing the file.
  write(doc, "{}");
  auto d = read();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, LayoutDocError::Kind::Corrupt);
  EXPECT_EQ(d.error().to_string(),
            "layout document " + doc.string() + " is corrupt: unreadable at line 1, column 2");
  EXPECT_FALSE(put(J("1"), 0));
  EXPECT_EQ(file(), "{}");
}

TEST_F(LayoutStoreTest, MigratesOnceFromTheOldDocumentStore) {
  // The "taluvo-layout" entry is taken over with its version 7, and "other" is left out of the new
  // file.
  write(legacy, R"({"other":{},"taluvo-layout":{"value":{"a":1},"version":7}})");
  auto d = read();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->version, 7u);
  EXPECT_EQ(file(), R"({"value":{"a":1},"version":7})");
  write(legacy, R"({"taluvo-layout":{"value":"newer","version":9}})");
  EXPECT_EQ(read()->version, 7u) << "the migrated document wins from then on";
}

TEST_F(LayoutStoreTest, UnreadableOldDocumentStartsEmpty) {
  write(legacy, "not json");
  // An old file that does not parse reads like an absent one. The second read gives the same
  // answer, and neither leaves a new file behind.
  EXPECT_TRUE(read()->value.is_null());
  EXPECT_TRUE(read()->value.is_null());
  EXPECT_FALSE(fs::exists(doc));
}

TEST_F(LayoutStoreTest, PaneIntentsReplaceNonObjectsAndKeepTheNewest64) {
  // An array at the root cannot hold "paneIntents", so the first append puts an object in its
  // place. This put makes version 1 and the 65 appends add one each, giving 66. One intent is over
  // the limit, so i0 falls off the front and i1 to i64 remain.
  ASSERT_TRUE(put(J("[1,2]"), 0));
  for (int i = 0; i < 65; ++i) {
    PaneIntent p;
    p.id = "i" + std::to_string(i);
    p.placement = "right";
    ASSERT_TRUE(run(rt, [&] { return store.append_pane_intent(p); }));
  }
  auto d = read();
  ASSERT_TRUE(d);
  const auto& list = d->value["paneIntents"];
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list[0]["id"], "i1");
  EXPECT_EQ(list[63]["id"], "i64");
  EXPECT_TRUE(list[0]["parent_terminal_id"].is_null());
  EXPECT_EQ(d->version, 66u);
}

TEST_F(LayoutStoreTest, NoChangeWritesNothing) {
  ASSERT_TRUE(put(J(R"({"folders":{}})"), 0));
  // There is no entry for this folder, so the rename succeeds with false and the version stays at
  // the put's 1.
  auto r = run(rt, [&] { return store.rename_folder("a", "b"); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(read()->version, 1u);
}

TEST_F(LayoutStoreTest, PlaceholderStoreReadsEmptyAndRefusesWrites) {
  // With both paths empty, a read gives null as in an empty installation, while a put fails with
  // an error instead of appearing to succeed.
  LayoutDocStore placeholder{{}, {}};
  EXPECT_TRUE(run(rt, [&] { return placeholder.read(); })->value.is_null());
  auto p = run(rt, [&] { return placeholder.put(J("1"), 0); });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().action, "resolve");
}

TEST(LayoutRewriteTest, FolderRenameMovesEntryPanelAndViews) {
  Value v = J(R"({
    "folders": {
      "silos/a": {"layout": {
        "panels": {"silo-settings:a": {"id": "silo-settings:a", "title": "a", "params": {"siloName": "a"}},
                   "p2": {"id": "p2", "title": "t", "params": {"folder": "silos/a"}}},
        "grid": {"root": {"data": [{"activeView": "silo-settings:a",
                                    "views": ["silo-settings:a", "silo-settings:b", "p2"]}]}}},
        "workspace": {"w": 1}, "extra": true},
      "silos/b": {"keep": 1}},
    "paneIntents": [{"folder": "silos/a", "agent": "x"}]})");
  // The names are passed without "silos/", which the folder keys and values carry. The target
  // already has an entry, so the two merge: layout and workspace move over, "keep" survives and
  // "extra" is dropped.
  ASSERT_TRUE(rewrite_renamed_folder(v, "a", "b"));
  EXPECT_FALSE(v["folders"].contains("silos/a"));
  const auto& entry = v["folders"]["silos/b"];
  EXPECT_EQ(entry["keep"], 1);
  EXPECT_EQ(entry["workspace"], J(R"({"w":1})"));
  EXPECT_FALSE(entry.contains("extra"));
  const auto& layout = entry["layout"];
  EXPECT_FALSE(layout["panels"].contains("silo-settings:a"));
  EXPECT_EQ(layout["panels"]["silo-settings:b"]["id"], "silo-settings:b");
  EXPECT_EQ(layout["panels"]["silo-settings:b"]["title"], "b");
  EXPECT_EQ(layout["panels"]["silo-settings:b"]["params"]["siloName"], "b");
  EXPECT_EQ(layout["panels"]["p2"]["params"]["folder"], "silos/b");
  const auto& group = layout["grid"]["root"]["data"][0];
  EXPECT_EQ(group["activeView"], "silo-settings:b");
  // Renaming the first view makes it equal to the second, and the pair collapses into one: a, b,
  // p2 becomes b, p2.
  EXPECT_EQ(group["views"], J(R"(["silo-settings:b","p2"])"));
  EXPECT_EQ(v["paneIntents"][0]["folder"], "silos/b");
}

TEST(LayoutRewriteTest, AgentRenameKeepsCustomPanelTitles) {
  Value v = J(R"({"folders": {"silos/s": {"layout": {"dockview": {"panels": {
      "t1": {"title": "old", "params": {"type": "terminal", "agent": "old", "title": "old", "named": "Mine"}},
      "t2": {"title": "old", "params": {"type": "terminal", "agent": "old", "named": "  "}},
      "t3": {"title": "old", "params": {"type": "chat", "agent": "old"}}}}}}},
      "paneIntents": [{"agent": "old", "parent": "old"}]})");
  ASSERT_TRUE(rewrite_renamed_agent(v, "old", "new"));
  const auto& panels = v["folders"]["silos/s"]["layout"]["dockview"]["panels"];
  // Panel t1 has a name of its own, so its outer title stays although its params follow the
  // rename. The blank name of t2 counts as none, so its title changes. Panel t3 is not a terminal
  // and keeps the old agent.
  EXPECT_EQ(panels["t1"]["title"], "old");
  EXPECT_EQ(panels["t1"]["params"]["agent"], "new");
  EXPECT_EQ(panels["t1"]["params"]["title"], "new");
  EXPECT_EQ(panels["t2"]["title"], "new");
  EXPECT_EQ(panels["t3"]["params"]["agent"], "old");
  EXPECT_EQ(v["paneIntents"][0], J(R"({"agent":"new","parent":"new"})"));
}

TEST(LayoutRewriteTest, DropsAndUnexpectedShapes) {
  Value v = J(R"({"paneIntents": [{"folder": "silos/a"}, {"agent": "x"}, {"agent": "y"}, 3]})");
  // An intent goes when its folder matches or its agent is listed, which removes the first two.
  // Unlike the rename, this call takes the full "silos/a". The 3 is not an object and is kept.
  ASSERT_TRUE(drop_folder_pane_intents(v, "silos/a", {"x"}));
  EXPECT_EQ(v["paneIntents"], J(R"([{"agent":"y"},3])"));
  ASSERT_TRUE(drop_agent_pane_intents(v, "y"));
  EXPECT_EQ(v["paneIntents"], J("[3]"));
  // Containers of the wrong type count as nothing to change: the calls return false.
  Value odd = J(R"({"folders": [], "paneIntents": {}})");
  EXPECT_FALSE(rewrite_renamed_folder(odd, "a", "b"));
  EXPECT_FALSE(rewrite_renamed_agent(odd, "a", "b"));
  EXPECT_FALSE(drop_agent_pane_intents(odd, "a"));
}

}  // namespace
}  // namespace taluvo::management_server
