/*
 * Exercises creation from start to finish and when it is interrupted, refused or repeated. Some
 * tests use the fixture's create for a whole run; others drive CreationTransaction by hand through
 * begin, prepare and promote, drop it midway, and then call create with the same intent to see
 * whether it resumes or refuses. The journal on disk links the two attempts, so many checks read
 * it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "creation_fixture.hpp"
#include "taluvo/core/records/agent_records.hpp"
#include "taluvo/core/records/resolver.hpp"

namespace taluvo::core::testing {
namespace {

namespace fs = std::filesystem;

using TransactionTest = CreationTest;

// Tells a file that was left alone from one replaced by an identical copy, which comparing
// contents cannot do. lstat looks at the path itself and does not follow a symlink.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

TEST_F(TransactionTest, CreatesFolderGooseAndAgentSilos) {
  for (auto intent :
       {folder_intent("folder"), goose_intent("plain", false), goose_intent("persona", true)}) {
    auto r = create(intent);
    ASSERT_TRUE(r) << intent.request.name << ": " << r.error();
    EXPECT_EQ(r->state, sc::CreationState::Ready);
    EXPECT_EQ(r->creation_id, *intent.request.creation_id);
    EXPECT_EQ(read_file(W() / "silos" / intent.request.name / "notes/first.txt"), "hello");
    auto j = sc::Paths::create(W(), M(), intent.request.name)->load_journal();
    ASSERT_TRUE(j && *j);
    EXPECT_EQ((*j)->phase, sc::Phase::Ready);
    // A selection digest is recorded exactly when the intent names an agent, so of the three silos
    // only persona has one.
    EXPECT_EQ((*j)->selection_digest.has_value(), intent.agent.has_value());
  }
  // Goose silos became Local agents: markers moved to the state directory, trusted-port gone,
  // other scaffold files kept in the metadata directory.
  auto store = read_store_sync(M());
  ASSERT_TRUE(store);
  // Three silos but two agents: the folder silo adds none, and the second Goose silo gets a
  // numbered name because local is taken.
  ASSERT_EQ(store->agents.size(), 2u);
  EXPECT_EQ(store->agents[0].name, "local");
  EXPECT_EQ(store->agents[1].name, "local-1");
  fs::path md = M() / "silo_metadata" / "plain";
  EXPECT_FALSE(fs::exists(md / "engine-type"));
  EXPECT_FALSE(fs::exists(md / "trusted-port"));
  EXPECT_TRUE(fs::exists(md / "config.yaml"));
  // Starts false so that an empty agents directory fails the check.
  bool found_view = false;
  for (const auto& a : fs::directory_iterator(md / "agents"))
    found_view =
        read_file(a.path() / "view") == "chat" && read_file(a.path() / "engine-type") == "host";
  EXPECT_TRUE(found_view);
}

TEST_F(TransactionTest, RefusalsBeforeAnythingIsWritten) {
  auto with_key = goose_intent("keyed", false);
  with_key.request.api_key = "sk-1";
  EXPECT_EQ(create(with_key).error(), "invalid: credential-bearing creation is unsupported");
  // The key is refused so early that not even the state root is created.
  EXPECT_FALSE(fs::exists(M()));

  auto bad_agent = goose_intent("agentless", false);
  bad_agent.authority = sc::CreationAuthority::Operator;  // would imply the persona
  EXPECT_EQ(create(bad_agent).error(), "invalid: resolved identity differs");
  EXPECT_FALSE(fs::exists(M() / "silo_metadata" / ".creations" / "agentless.json"));
}

// Names differing just in case count as the same silo, even where the file system would keep them
// apart.
TEST_F(TransactionTest, CaseTwinIsRefused) {
  ASSERT_TRUE(create(folder_intent("alpha")));
  EXPECT_EQ(create(folder_intent("Alpha")).error(),
            "creation_conflict: workspace or metadata already exists");
  EXPECT_FALSE(fs::exists(W() / "silos" / "Alpha"));
}

TEST_F(TransactionTest, RepeatsResumeOrConflict) {
  auto intent = folder_intent("notes");
  auto first = create(intent);
  ASSERT_TRUE(first);
  const auto journal = M() / "silo_metadata" / ".creations" / "notes.json";
  const auto before = read_file(journal);
  const auto ino = inode_of(journal);
  // The same intent carries the same creation ID, so this is a repeat and not a new request. Equal
  // bytes and an unchanged inode show the journal was not replaced, and the single scaffold call
  // shows nothing was built again.
  auto again = create(intent);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state, sc::CreationState::Ready);
  EXPECT_EQ(read_file(journal), before);
  EXPECT_EQ(inode_of(journal), ino);
  EXPECT_EQ(scaffold->calls, 1);

  // No creation id: a fresh one is assigned, so a repeat is a different request.
  auto anon = folder_intent("anon");
  anon.request.creation_id.reset();
  ASSERT_TRUE(create(anon));
  EXPECT_EQ(create(anon).error(), "creation_conflict: creation ID or request differs");
}

TEST_F(TransactionTest, NameIsReservedWhileHeld) {
  // tx stays alive to the end of the test, so its reservation is still held when create asks for
  // the same name.
  auto tx = sc::CreationTransaction::begin(W(), M(), folder_intent("busy"), scaffold);
  ASSERT_TRUE(tx) << tx.error();
  EXPECT_EQ(create(folder_intent("busy")).error(), "creation_in_progress: name is reserved");
}

TEST_F(TransactionTest, ReplacedDirectoriesAreNotAdopted) {
  auto intent = folder_intent("notes");
  {
    // The scope releases the name before create runs; otherwise the answer would be that the name
    // is reserved, and the ownership check would not be reached.
    auto tx = sc::CreationTransaction::begin(W(), M(), intent, scaffold);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->prepare(std::nullopt));
    // Someone swaps the recorded workspace stage for another directory.
    auto stage = sc::Paths::stage(tx->paths().workspace, tx->journal());
    // Keep the old one alive elsewhere so the new directory cannot reuse its inode.
    fs::rename(stage, dir_.path() / "old-stage");
    fs::create_directory(stage);
  }
  auto r = create(intent);
  EXPECT_EQ(r.error(), "creation_conflict: directory ownership changed");
  // A stage that was removed is never replaced by a fresh one: the journal keeps its stage.
  auto j = sc::Paths::create(W(), M(), "notes")->load_journal();
  ASSERT_TRUE(j && *j);
  EXPECT_TRUE((*j)->prepared);
}

TEST_F(TransactionTest, ChangedSettingsFailStrictValidation) {
  auto intent = goose_intent("persona", true);
  {
    auto tx = sc::CreationTransaction::begin(W(), M(), intent, scaffold);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->prepare(std::nullopt));
    // Promoted but not finished, so the later create has to resume and validate what is already in
    // place.
    ASSERT_TRUE(tx->promote());
  }
  // The settings were changed after staging (a second generation).
  auto runtime = resolve_folder_runtime(M(), "persona");
  auto* local = std::get_if<FolderRuntime::Local>(&runtime->value);
  // get_if yields null for another kind of runtime, and local is dereferenced below.
  ASSERT_NE(local, nullptr);
  agent_settings::SettingsEnvelope env;
  env.generation = 2;
  env.config_profile = "taluvo";
  env.default_route = "ollama";
  env.default_models = {{"ollama", "qwen3:8b"}};
  (void)agent_settings::apply_identity(env, agent_settings::SelectIdentity{*intent.agent});
  write_file(local->state_dir / "agent-selection.json", base::json::write(env));
  EXPECT_EQ(create(intent).error(), "invalid_creation_state: initial selection differs");
}

TEST_F(TransactionTest, ScaffoldRefusalLeavesJournalForRetry) {
  auto intent = folder_intent("notes");
  scaffold->refusal =
      "cannot create an Ollama-routed silo without a model: no installed Ollama model was resolved";
  EXPECT_EQ(create(intent).error(), scaffold->refusal);
  // The retry uses the same intent and creation ID, so it passes only if the journal left by the
  // refusal can be resumed.
  scaffold->refusal.clear();
  ASSERT_TRUE(create(intent));
}

}  // namespace
}  // namespace taluvo::core::testing
