#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "creation_fixture.hpp"
#include "taluvo/core/creation/fault_points.hpp"
#include "taluvo/core/creation/silo_trash.hpp"

namespace taluvo::core::testing {
namespace {

namespace fs = std::filesystem;
using namespace silo_trash;

class MemoryKeys final : public ProviderKeyStore {
 public:
  std::expected<std::optional<std::string>, ProviderKeyError> get(std::string_view silo,
                                                                  SupportedProvider p) override {
    auto it = keys.find({std::string(silo), p});
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, ProviderKeyError> store(std::string_view silo, SupportedProvider p,
                                              std::string_view key) override {
    keys[{std::string(silo), p}] = std::string(key);
    return {};
  }
  std::expected<void, ProviderKeyError> clear(std::string_view silo, SupportedProvider p) override {
    keys.erase({std::string(silo), p});
    return {};
  }
  std::map<std::pair<std::string, SupportedProvider>, std::string> keys;
};

class RestoreTest : public CreationTest {
 protected:
  TrashPaths paths() { return *TrashPaths::create(W(), M()); }
  std::string trash(const std::string& name) {
    auto id = ops::move_to_trash(W(), M(), name, {});
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or("");
  }
  MemoryKeys keys;
};

TEST_F(RestoreTest, RestoreUnderNewNameRewritesJournalAndReturnsKeys) {
  ASSERT_TRUE(create(goose_intent("old", true)));
  const std::string id = trash("old");
  ASSERT_TRUE(keys.store(keys::pseudo_name(id), SupportedProvider::Anthropic, "sk-a"));

  auto listed = ops::list_trash(W(), M());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].original_name, "old");

  ASSERT_TRUE(create(folder_intent("taken")));
  auto taken = ops::restore_entry(W(), M(), id, std::string("taken"), &keys);
  EXPECT_FALSE(taken.touched);
  EXPECT_EQ(taken.outcome.error().to_string(), "name_taken: taken");

  auto r = ops::restore_entry(W(), M(), id, std::string("new"), &keys);
  ASSERT_TRUE(r.outcome) << r.outcome.error().to_string();
  EXPECT_EQ(read_file(W() / "silos/new/notes/first.txt"), "hello");
  auto j = sc::Paths::create(W(), M(), "new")->load_journal();
  ASSERT_TRUE(j && *j) << (j ? "" : j.error());
  EXPECT_EQ((*j)->intent.request.name, "new");
  EXPECT_EQ(keys.keys.at({"new", SupportedProvider::Anthropic}), "sk-a");
  EXPECT_FALSE(keys.keys.contains({keys::pseudo_name(id), SupportedProvider::Anthropic}));
  EXPECT_FALSE(fs::exists(paths().entry(id)->metadata_dir));
  EXPECT_TRUE(ops::list_trash(W(), M())->empty());
}

// Takes the silo's folder for something else once the restore has brought its metadata back.
struct TakeFolderMidway {
  static inline fs::path folder, metadata;
  static void hook(std::string_view point) {
    if (point != "trash.restore.half_moved" || !fs::exists(metadata) || fs::exists(folder)) return;
    fs::create_directories(folder);
    std::ofstream(folder / "theirs.txt") << "theirs";
  }
};

TEST_F(RestoreTest, AFolderTakenMidwayRollsTheRestoreBackAndIsLeftAlone) {
  ASSERT_TRUE(create(folder_intent("a")));
  const std::string id = trash("a");
  TakeFolderMidway::folder = W() / "silos/a";
  TakeFolderMidway::metadata = M() / "silo_metadata/a";
  sc::set_fault_hook(&TakeFolderMidway::hook);
  auto r = ops::restore_entry(W(), M(), id, std::nullopt, &keys);
  sc::set_fault_hook(nullptr);
  ASSERT_FALSE(r.outcome);
  EXPECT_TRUE(r.touched);
  EXPECT_EQ(r.outcome.error().kind, SiloTrashError::Kind::StepFailed);
  EXPECT_EQ(r.outcome.error().rollback, std::nullopt) << r.outcome.error().to_string();
  // The entry holds the silo again and can be restored under another name.
  auto entry = ops::read_entry(W(), M(), id);
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_EQ(entry->state, TrashState::Trashed);
  EXPECT_FALSE(fs::exists(M() / "silo_metadata/a"));
  EXPECT_EQ(read_file(W() / "silos/a/theirs.txt"), "theirs");
  auto elsewhere = ops::restore_entry(W(), M(), id, std::string("b"), &keys);
  ASSERT_TRUE(elsewhere.outcome) << elsewhere.outcome.error().to_string();
  EXPECT_TRUE(fs::is_directory(M() / "silo_metadata/b"));
}

TEST_F(RestoreTest, WrongStatesAndPurgeCutoff) {
  ASSERT_TRUE(create(folder_intent("a")));
  const std::string id = trash("a");
  auto entry = *paths().entry(id);
  auto m = **read_manifest(entry, id);
  m.state = TrashState::Moving;
  ASSERT_TRUE(sc::files::write(entry.manifest, m));
  EXPECT_EQ(ops::restore_entry(W(), M(), id, std::nullopt, nullptr).outcome.error().to_string(),
            "trash entry " + id + " is Moving, expected trashed");
  m.state = TrashState::Trashed;
  ASSERT_TRUE(sc::files::write(entry.manifest, m));

  EXPECT_EQ(*ops::purge_entries(W(), M(), false, m.deleted_at_ms, nullptr), 0u);
  ASSERT_TRUE(keys.store(keys::pseudo_name(id), SupportedProvider::OpenAI, "sk-o"));
  EXPECT_EQ(*ops::purge_entries(W(), M(), false, m.deleted_at_ms + 1, &keys), 1u);
  EXPECT_FALSE(fs::exists(entry.workspace_dir));
  EXPECT_FALSE(fs::exists(entry.metadata_dir));
  EXPECT_TRUE(keys.keys.empty());
  EXPECT_EQ(*ops::purge_entries(W(), M() / "none", true, 0, nullptr), 0u);
}

TEST_F(RestoreTest, PurgeAllSkipsLinksAndReportsThem) {
  ASSERT_TRUE(create(folder_intent("a")));
  trash("a");
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere",
                               paths().metadata_trash_root() / "zz-link");
  auto r = ops::purge_entries(W(), M(), true, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SiloTrashError::Kind::SymlinkRefused);
  EXPECT_TRUE(ops::list_trash(W(), M())->empty());
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere"));
}

TEST_F(RestoreTest, ParkAndFillKeys) {
  ASSERT_TRUE(create(folder_intent("a")));
  const std::string id = trash("a");
  ASSERT_TRUE(keys.store("a", SupportedProvider::Anthropic, "left-behind"));
  ASSERT_TRUE(keys::park_keys(paths(), keys, "a"));
  EXPECT_EQ(keys.keys.at({keys::pseudo_name(id), SupportedProvider::Anthropic}), "left-behind");

  ASSERT_TRUE(keys.store(keys::pseudo_name(id), SupportedProvider::Google, "entry-g"));
  ASSERT_TRUE(keys.store("t", SupportedProvider::Google, "own-g"));
  ASSERT_TRUE(keys.store("t", SupportedProvider::OpenAI, "own-o"));
  ASSERT_TRUE(keys::fill_keys_from_entry(keys, id, "t"));
  EXPECT_EQ(keys.keys.at({"t", SupportedProvider::Anthropic}), "left-behind");
  EXPECT_EQ(keys.keys.at({"t", SupportedProvider::Google}), "own-g");
  EXPECT_EQ(keys.keys.size(), 3u);  // the entry holds none any more
}

}  // namespace
}  // namespace taluvo::core::testing
