/*
 * Runs rename_silo_files against silos made by the fixture's create and checks its three outcomes:
 * refusal before anything moves, full success, and rollback after a late failure. The in-memory
 * key store passed as the last argument is both a witness of moved keys and the means of making a
 * step fail. Silos must be created first, because the rename starts from the files and journal
 * that creation leaves on disk.
 */
#include <gtest/gtest.h>

#include <map>

#include "creation_fixture.hpp"
#include "taluvo/core/creation/silo_rename.hpp"

namespace taluvo::core::testing {
namespace {

namespace fs = std::filesystem;
using silo_rename::rename_silo_files;
using Kind = silo_rename::SiloRenameError::Kind;

// Keys are held under the exact silo name and provider, so an entry left under the old name stays
// visible to the test.
class Keys final : public ProviderKeyStore {
 public:
  std::expected<std::optional<std::string>, ProviderKeyError> get(std::string_view silo,
                                                                  SupportedProvider p) override {
    auto it = keys.find({std::string(silo), p});
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, ProviderKeyError> store(std::string_view silo, SupportedProvider p,
                                              std::string_view key) override {
    // Writes alone honour this flag, so get and clear keep working while a rename is failing.
    if (fail_store) return std::unexpected(ProviderKeyError::store("locked"));
    keys[{std::string(silo), p}] = std::string(key);
    return {};
  }
  std::expected<void, ProviderKeyError> clear(std::string_view silo, SupportedProvider p) override {
    keys.erase({std::string(silo), p});
    return {};
  }
  std::map<std::pair<std::string, SupportedProvider>, std::string> keys;
  bool fail_store = false;
};

using RenameTest = CreationTest;

TEST_F(RenameTest, RefusalsBeforeAnyMove) {
  ASSERT_TRUE(create(folder_intent("alpha")));
  ASSERT_TRUE(create(folder_intent("Other")));
  fs::create_directories(M() / "silo_metadata/busy-target");
  {
    // The transaction ends with this scope, prepared but never promoted, so the rename of half is
    // refused because of what is on disk, not because a live object holds the name.
    auto tx = sc::CreationTransaction::begin(W(), M(), folder_intent("half"), scaffold);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->prepare(std::nullopt));
    fs::create_directories(W() / "silos/half");  // as if its workspace had been promoted
  }
  struct Case {
    const char* from;
    const char* to;
    std::string text;
  };
  // Names are compared without regard to case: alpha to Alpha counts as unchanged, and other
  // collides with the existing Other. The busy-target case has just a metadata directory, which is
  // enough to occupy a name.
  const Case cases[] = {
      {"alpha", "Alpha", "invalid silo name `alpha`: reserved or unchanged name"},
      {"alpha", "alpha", "invalid silo name `alpha`: reserved or unchanged name"},
      {"alpha", "System", "invalid silo name `System`: reserved or unchanged name"},
      {"alpha", "a/b",
       "invalid silo name `a/b`: invalid silo name 'a/b': must not contain '/', '\\', or control "
       "characters"},
      {"ghost", "new", "silo `ghost` not found"},
      {"alpha", "busy-target", "silo `busy-target` already exists"},
      {"alpha", "other", "silo `other` already exists"},
      {"half", "whole", "silo `half` creation is in progress"},
  };
  for (const auto& c : cases) {
    auto r = rename_silo_files(W(), M(), c.from, c.to, nullptr);
    ASSERT_FALSE(r) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_TRUE(fs::exists(W() / "silos/alpha/notes/first.txt"));
}

TEST_F(RenameTest, MovesEverythingAndSettlesLeftovers) {
  ASSERT_TRUE(create(goose_intent("old", true)));
  Keys keys;
  ASSERT_TRUE(keys.store("old", SupportedProvider::OpenAI, "sk-o"));
  write_file(M() / "tokens/old.token", "t");
  write_file(M() / "logs/old/run.log", "log");
  auto r = rename_silo_files(W(), M(), "old", "new", &keys);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (silo_rename::SiloRenameOutcome{"old", "new", 1, true, true, true}));
  // Comparing the whole map also catches a copy of the key left under old.
  EXPECT_EQ(keys.keys, (decltype(keys.keys){{{"new", SupportedProvider::OpenAI}, "sk-o"}}));
  EXPECT_FALSE(fs::exists(M() / "tokens/old.token"));
  EXPECT_EQ(read_file(M() / "logs/new/run.log"), "log");
  auto j = sc::Paths::create(W(), M(), "new")->load_journal();
  ASSERT_TRUE(j && *j);
  // The name inside the journal must change too, not just the journal's file name.
  EXPECT_EQ((*j)->intent.request.name, "new");
}

TEST_F(RenameTest, FailedKeyStepRollsEverythingBack) {
  ASSERT_TRUE(create(folder_intent("old")));
  const auto journal = M() / "silo_metadata/.creations/old.json";
  const auto before = read_file(journal);
  Keys keys;
  ASSERT_TRUE(keys.store("old", SupportedProvider::Anthropic, "sk-a"));
  // Set after the seeding store above, which it would otherwise refuse.
  keys.fail_store = true;
  auto r = rename_silo_files(W(), M(), "old", "new", &keys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::StepFailed);
  EXPECT_TRUE(r.error().rolled_back());
  EXPECT_EQ(r.error().step, "provider keys");
  // A successful rename rewrites the name inside the journal, so rollback has to restore its bytes
  // as well as its path.
  EXPECT_EQ(read_file(journal), before);
  EXPECT_TRUE(fs::exists(W() / "silos/old/notes/first.txt"));
  EXPECT_FALSE(fs::exists(W() / "silos/new"));
  EXPECT_TRUE(sc::journal::ensure_ready(W(), M(), "old"));
}

}  // namespace
}  // namespace taluvo::core::testing
