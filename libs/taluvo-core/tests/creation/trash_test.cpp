#include <gtest/gtest.h>

#include "creation_fixture.hpp"
#include "taluvo/core/creation/silo_trash.hpp"

namespace taluvo::core::testing {
namespace {

namespace fs = std::filesystem;
using namespace silo_trash;

TEST(TrashEntryId, Validation) {
  const std::pair<std::string, bool> cases[] = {
      {"notes-20260101T000000Z-0000abcd", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".lock", false},
      {".0b8f1c2e.tmp", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(validate_entry_id(id).has_value(), ok) << id;
  EXPECT_EQ(validate_entry_id("../x").error().to_string(), "invalid trash entry id \"../x\"");
}

class TrashTest : public CreationTest {
 protected:
  TrashPaths paths() { return *TrashPaths::create(W(), M()); }
};

TEST_F(TrashTest, RootsRefuseLinksAndFiles) {
  EXPECT_TRUE(TrashPaths::create(W(), M()));  // missing roots are fine; nothing is created
  EXPECT_FALSE(fs::exists(W()));
  fs::create_directories(W());
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", W() / ".trash");
  auto link = TrashPaths::create(W(), M());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_string(), "refusing symlink at " + (W() / ".trash").string());
  fs::remove(W() / ".trash");
  write_file(W() / "silos", "file");
  EXPECT_EQ(TrashPaths::create(W(), M()).error().to_string(),
            "trash root: " + (W() / "silos").string() + " is not a directory");
  fs::remove(W() / "silos");
  fs::create_directory_symlink(W(), dir_.path() / "work-link");
  auto via_link = TrashPaths::create(dir_.path() / "work-link", M());
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->workspace_root, fs::canonical(W()));
}

TEST_F(TrashTest, ManifestFormAndValidation) {
  TrashManifest m;
  m.id = "e1";
  m.original_name = "notes";
  m.deleted_at_ms = 5;
  m.halves.workspace = true;
  m.completed_steps = {TrashStep::Workspace};
  EXPECT_EQ(base::json::write(m),
            R"({"schema_version":1,"id":"e1","original_name":"notes","target_name":null,)"
            R"("state":"moving","deleted_at_ms":5,"stage_id":null,"halves":{"workspace":true,)"
            R"("workspace_stage":false,"metadata":false,"metadata_stage":false,"journal":false},)"
            R"("completed_steps":["workspace"],"agents":[]})");
  auto entry = *paths().entry("e1");
  fs::create_directories(entry.metadata_dir);
  auto check = [&](TrashManifest doc, const std::string& expect) {
    write_file(entry.manifest, base::json::write(doc));
    auto r = read_manifest(entry, "e1");
    EXPECT_EQ(r ? std::string() : r.error().to_string(), expect);
  };
  check(m, "");
  auto v2 = m;
  v2.schema_version = 2;
  check(v2, "corrupt trash manifest e1: unsupported schema version 2");
  auto other = m;
  other.id = "e2";
  check(other, "corrupt trash manifest e1: manifest names entry e2");
  auto none = m;
  none.halves = {};
  check(none, "corrupt trash manifest e1: manifest records no halves");
  auto stage = m;
  stage.halves.workspace_stage = true;
  check(stage, "corrupt trash manifest e1: stage halves without a stage id");
  write_file(entry.manifest,
             R"({"schema_version":1,"id":"e1","original_name":"n","state":"trashed",)"
             R"("deleted_at_ms":1,"halves":[true,false,false,false,false],)"
             R"("completed_steps":[],"agents":[]})");
  EXPECT_TRUE(read_manifest(entry, "e1"));
}

TEST_F(TrashTest, ReleaseOnlyVacantEntries) {
  auto entry = *paths().entry("e1");
  write_file(entry.workspace / "kept.txt", "x");
  write_file(entry.manifest, "{}");
  EXPECT_EQ(release_entry(entry).error(), "trash entry still holds silo data");
  EXPECT_TRUE(fs::exists(entry.workspace / "kept.txt"));
  fs::remove_all(entry.workspace);
  ASSERT_TRUE(release_entry(entry));
  EXPECT_FALSE(fs::exists(entry.workspace_dir));
  EXPECT_FALSE(fs::exists(entry.metadata_dir));
}

TEST_F(TrashTest, MovesPublishedAndUnfinishedSilos) {
  ASSERT_TRUE(create(goose_intent("done", false)));
  base::json::Value agent = {{"name", "local"}};
  auto id = ops::move_to_trash(W(), M(), "done", {agent});
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_TRUE(id->starts_with("done-"));
  EXPECT_FALSE(fs::exists(W() / "silos/done"));
  EXPECT_FALSE(fs::exists(M() / "silo_metadata/done"));
  EXPECT_FALSE(fs::exists(M() / "silo_metadata/.creations/done.json"));
  auto entry = *paths().entry(*id);
  EXPECT_EQ(read_file(entry.workspace / "notes/first.txt"), "hello");
  auto m = *read_manifest(entry, *id);
  EXPECT_EQ(m->state, TrashState::Trashed);
  EXPECT_EQ(m->agents, std::vector<base::json::Value>{agent});
  EXPECT_EQ(m->completed_steps, (std::vector<TrashStep>{TrashStep::Workspace, TrashStep::Metadata,
                                                        TrashStep::Journal}));

  // An unfinished creation carries its recorded stages along.
  {
    auto tx = sc::CreationTransaction::begin(W(), M(), folder_intent("half"), scaffold);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->prepare(std::nullopt));
  }
  auto half = ops::move_to_trash(W(), M(), "half", {});
  ASSERT_TRUE(half) << half.error().to_string();
  auto hm = *read_manifest(*paths().entry(*half), *half);
  EXPECT_TRUE(hm->halves.workspace_stage && hm->halves.metadata_stage && hm->halves.journal);
  EXPECT_FALSE(hm->halves.workspace);
  EXPECT_EQ(read_file(paths().entry(*half)->workspace_stage / "notes/first.txt"), "hello");

  EXPECT_EQ(ops::move_to_trash(W(), M(), "ghost", {}).error().to_string(), "not found: ghost");
  EXPECT_EQ(ops::move_to_trash(W(), M(), "../x", {}).error().to_string(),
            "invalid silo name \"../x\"");
}

TEST_F(TrashTest, RefusesSymlinkedSiloFolder) {
  fs::create_directories(dir_.path() / "outside");
  write_file(dir_.path() / "outside/keep", "x");
  fs::create_directories(W() / "silos");
  fs::create_directory_symlink(dir_.path() / "outside", W() / "silos/linked");
  auto r = ops::move_to_trash(W(), M(), "linked", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SiloTrashError::Kind::SymlinkRefused);
  EXPECT_TRUE(fs::is_symlink(W() / "silos/linked"));
  EXPECT_EQ(read_file(dir_.path() / "outside/keep"), "x");
}

}  // namespace
}  // namespace taluvo::core::testing
