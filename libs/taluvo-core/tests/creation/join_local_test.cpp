/*
 * Checks that a Local agent can be attached to an existing folder without changing the user's
 * files. A folder silo is created first, then join_local runs with a Goose intent of the same name
 * and the same fake scaffold. The scaffold still writes workspace files to a stage, so the tests
 * compare the folder before and after and look for leftover stages.
 */
#include <gtest/gtest.h>

#include <set>

#include "creation_fixture.hpp"
#include "taluvo/core/records/agent_records.hpp"

namespace taluvo::core::testing {
namespace {

namespace fs = std::filesystem;
namespace ls = sc::local_state;

using JoinTest = CreationTest;

sc::CreationIntent join_intent(std::string name) {
  auto i = goose_intent(std::move(name), true);
  i.request.agent.reset();  // the join takes the operator's default persona
  return i;
}

TEST_F(JoinTest, AttachesWithoutTouchingTheFolder) {
  ASSERT_TRUE(create(folder_intent("plain")));
  write_file(W() / "silos/plain/mine.txt", "user data");
  // Each entry is a path joined with its contents, and directories have empty contents. Comparing
  // two sets therefore reveals added, removed and edited files alike.
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(W() / "silos/plain"))
      names.insert(e.path().string() + "=" + (e.is_regular_file() ? read_file(e.path()) : ""));
    return names;
  };
  const auto before = listing();
  auto r = ls::join_local(W(), M(), "plain", std::nullopt, join_intent("plain"), std::nullopt,
                          *scaffold);
  ASSERT_TRUE(r) << r.error();
  // No agent name was passed, so the record takes the name "local".
  EXPECT_EQ(r->record.name, "local");
  EXPECT_EQ(read_file(r->state_dir / "view"), "chat");
  EXPECT_EQ(read_file(W() / "silos/plain/mine.txt"), "user data");
  EXPECT_EQ(listing(), before);  // the workspace stage is never published
  EXPECT_TRUE(fs::exists(M() / "silo_metadata/plain/config.yaml"));
  // Temporary attachment entries must be gone after success, both beside the silo's metadata and
  // in the settings lock directory.
  for (const auto& e : fs::directory_iterator(M() / "silo_metadata"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".attaching-")) << e.path();
  for (const auto& e : fs::directory_iterator(M() / "silo_metadata/.agent-settings-locks"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".attaching-")) << e.path();
  ASSERT_EQ(read_store_sync(M())->agents.size(), 1u);

  // The intent is a new one with its own creation ID, so this is a second join and not a replay,
  // and it is refused.
  EXPECT_EQ(
      ls::join_local(W(), M(), "plain", std::nullopt, join_intent("plain"), std::nullopt, *scaffold)
          .error(),
      "runtime_exists: Folder already has a Local agent");
}

TEST_F(JoinTest, Refusals) {
  ASSERT_TRUE(create(folder_intent("plain")));
  struct Case {
    std::string silo;
    std::optional<std::string> agent;
    sc::CreationIntent intent;
    std::string text;
  };
  auto chosen = join_intent("plain");
  chosen.request.agent = agent_settings::vexa_identity();
  // Each row breaks one rule and keeps the rest valid. "other" differs from the name in its
  // intent, while "missing" and "system" match theirs, so they get past that comparison and fail
  // for their own reason.
  const Case cases[] = {
      {"other", std::nullopt, join_intent("plain"),
       "invalid: Local join requires a matching Folder and Goose runtime"},
      {"plain", std::string("Bad Name"), join_intent("plain"),
       "invalid: agent name must be 1-64 characters of a-z, 0-9, '-' or '_', starting with a "
       "letter or digit"},
      {"plain", std::nullopt, chosen, "invalid: runtime attachment requires operator defaults"},
      {"missing", std::nullopt, join_intent("missing"), "not_found: Folder does not exist"},
      {"system", std::nullopt, join_intent("system"), "invalid: reserved silo name"},
  };
  for (const auto& c : cases) {
    auto r = ls::join_local(W(), M(), c.silo, c.agent, c.intent, std::nullopt, *scaffold);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

}  // namespace
}  // namespace taluvo::core::testing
