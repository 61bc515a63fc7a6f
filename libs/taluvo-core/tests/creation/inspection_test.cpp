/*
 * Checks what the journal queries report about silos that are absent, being created, abandoned or
 * published. Each test first brings the disk into a state through real transactions or hand-made
 * files, then asks the query functions about it. Whether a transaction object is still alive
 * matters: the same unfinished silo is InProgress while one is held and Incomplete once it is
 * gone.
 */
#include <gtest/gtest.h>

#include "creation_fixture.hpp"

namespace taluvo::core::testing {
namespace {

namespace fs = std::filesystem;
namespace jr = sc::journal;

class InspectionTest : public CreationTest {
 protected:
  // Leaves a journal in phase preparing with both stages built, as a crash would.
  void leave_unfinished(const sc::CreationIntent& intent) {
    // The transaction is destroyed on return without being published, so only its journal and
    // stages stay behind.
    auto tx = sc::CreationTransaction::begin(W(), M(), intent, scaffold);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(tx->prepare(std::nullopt));
  }
};

// A name without a journal counts as ready, so silos that never went through a creation are not
// blocked. An invalid name is still an error.
TEST_F(InspectionTest, ReadinessFollowsTheJournal) {
  EXPECT_TRUE(jr::ensure_ready(W(), M(), "nothing-here"));
  EXPECT_EQ(jr::ensure_ready(W(), M(), ".dot").error(), "invalid: invalid silo name");

  leave_unfinished(folder_intent("a"));
  ASSERT_TRUE(create(folder_intent("b")));
  // A stray file in the journal directory must not show up as an issue; the list below holds "a"
  // alone.
  write_file(M() / "silo_metadata/.creations/notes.txt", "x");
  const std::string incomplete = "creation_incomplete: creation has not been published";
  EXPECT_EQ(jr::ensure_ready(W(), M(), "a").error(), incomplete);
  EXPECT_EQ(jr::ensure_published(W(), M(), "a").error(), incomplete);
  EXPECT_TRUE(jr::creation_in_progress(W(), M(), "a"));
  EXPECT_FALSE(jr::creation_in_progress(W(), M(), "b"));
  EXPECT_TRUE(jr::ensure_ready(W(), M(), "b"));
  auto issues = jr::creation_issues(W(), M());
  ASSERT_TRUE(issues);
  EXPECT_EQ(*issues, (jr::IssueList{{"a", incomplete}}));

  // A published workspace replaced by a link is refused.
  fs::rename(W() / "silos/b", dir_.path() / "moved");
  fs::create_directory_symlink(dir_.path() / "moved", W() / "silos/b");
  EXPECT_EQ(jr::ensure_ready(W(), M(), "b").error(),
            "creation_conflict: expected a non-symlink directory");

  // An inconsistent journal is not ready, but not "in progress" either.
  write_file(M() / "silo_metadata/.creations/c.json", "{}");
  // The mode is set to 0600 so that the refusal comes from the contents and not from the
  // permission check on journals.
  fs::permissions(M() / "silo_metadata/.creations/c.json",
                  fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(jr::ensure_ready(W(), M(), "c").error().starts_with("invalid_creation_state: "));
  EXPECT_FALSE(jr::creation_in_progress(W(), M(), "c"));
}

TEST_F(InspectionTest, InspectReportsEachState) {
  auto id = sc::CreationId::generate();
  EXPECT_EQ(jr::inspect_creation(W(), M(), "free", id)->state, sc::CreationState::Absent);

  auto busy = folder_intent("busy");
  // The transaction stays in scope until the test ends, which keeps "busy" InProgress rather than
  // Incomplete.
  auto held = sc::CreationTransaction::begin(W(), M(), busy, scaffold);
  ASSERT_TRUE(held);
  EXPECT_EQ(jr::inspect_creation(W(), M(), "busy", *busy.request.creation_id)->state,
            sc::CreationState::InProgress);

  auto stopped = folder_intent("stopped");
  leave_unfinished(stopped);
  EXPECT_EQ(jr::inspect_creation(W(), M(), "stopped", *stopped.request.creation_id)->state,
            sc::CreationState::Incomplete);

  auto done = goose_intent("done", true);
  ASSERT_TRUE(create(done));
  auto ready = jr::inspect_creation(W(), M(), "done", *done.request.creation_id);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->state, sc::CreationState::Ready);
  EXPECT_EQ(ready->agent, done.agent);
  EXPECT_EQ(ready->request, done.request);
  // The ID generated at the top owns nothing, so asking for a published name with it is a
  // conflict, not a Ready answer.
  EXPECT_EQ(jr::inspect_creation(W(), M(), "done", id).error(),
            "creation_conflict: another creation owns this name");
}

// Before the creation there is no journal and the answer is an empty success. Afterwards the same
// request gives back the complete stored intent, including the resolved context that the caller
// did not pass in.
TEST_F(InspectionTest, ReplayMatchesTheJournalledRequest) {
  auto intent = goose_intent("notes", false);
  EXPECT_EQ(*jr::replay_intent(W(), M(), intent.request, intent.authority, std::nullopt, {}),
            std::nullopt);
  ASSERT_TRUE(create(intent));
  auto same = jr::replay_intent(W(), M(), intent.request, intent.authority, std::nullopt, {});
  ASSERT_TRUE(same && *same);
  EXPECT_EQ(**same, intent);
  // Only the creation ID changes here, and that alone is enough to turn a replay into a conflict.
  auto other = intent.request;
  other.creation_id = sc::CreationId::generate();
  EXPECT_EQ(jr::replay_intent(W(), M(), other, intent.authority, std::nullopt, {}).error(),
            "creation_conflict: creation ID or request differs");
}

}  // namespace
}  // namespace taluvo::core::testing
