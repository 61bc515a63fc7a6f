// The chat channels' file ports over a real staging folder, silo workspaces and the
// process-wide attachment server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "taluvo/silo_lifecycle/prompt/channel_files.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace sp = taluvo::silo_lifecycle::silo_prompt;
namespace cc = taluvo::channel_core;
namespace fs = std::filesystem;
using taluvo::testing::TempDir;

namespace {

// Reports every send as delivered without looking at the file. Opening a grant takes a sender, and
// no test here sends anything through it.
struct NullSender : cc::FileSender {
  taluvo::base::Awaitable<cc::FileSendOutcome> send(fs::path, std::string) override {
    co_return cc::FileSendOutcome{cc::FileSendOutcome::Kind::Sent, 0, {}};
  }
};

template <class T>
T run(taluvo::base::Awaitable<T> a) {
  return taluvo::testing::run(taluvo::testing::shared_runtime(), std::move(a));
}

// One workspace for the whole binary: the runtime is process-wide and keeps its first roots.
TempDir& workspace() {
  // A function-local static lives until the process exits, so the folder is still there for later
  // tests that get the runtime an earlier one started.
  static TempDir dir("prompt-channel-files-");
  return dir;
}

}  // namespace

// Runs first, while the process has no runtime yet: a refused start leaves none behind.
TEST(ChannelFiles, RootsMustBeDisjoint) {
  TempDir nested("prompt-channel-nested-");
  fs::create_directories(nested / "silos");
  // The data folder silos/x/.taluvo lies within the workspace's own silos tree, so the two roots
  // overlap. If this refused start still fixed the roots, the next test's first call would be
  // refused for differing ones.
  auto refused = run(sp::shared_runtime(nested / "silos/x/.taluvo", nested.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "channel file roots must be disjoint");
}

TEST(ChannelFiles, OneRuntimePerProcessWithTheSameRoots) {
  fs::create_directories(workspace() / "silos/Alpha");
  auto first = run(sp::shared_runtime(workspace() / ".taluvo", workspace().path()));
  ASSERT_TRUE(first) << first.error();
  auto again = run(sp::shared_runtime(workspace() / ".taluvo", workspace().path()));
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_TRUE((*first)->url.starts_with("http://127.0.0.1:"));

  TempDir other("prompt-channel-other-");
  fs::create_directories(other / "silos");
  // This second layout is complete and disjoint, so its difference from the first roots is what
  // causes the refusal.
  fs::create_directories(other / ".taluvo/channel-files/staging");
  auto elsewhere = run(sp::shared_runtime(other / ".taluvo", other.path()));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), "channel file runtime roots differ from startup");
}

TEST(ChannelFiles, AttachmentsAreWrittenIntoTheSilosWorkspace) {
  fs::create_directories(workspace() / "silos/Alpha");
  auto runtime = run(sp::shared_runtime(workspace() / ".taluvo", workspace().path()));
  ASSERT_TRUE(runtime);
  sp::ChannelFilePorts ports(*runtime);
  // An attachment takes three steps: reserve it with its size, write it to the staging path,
  // commit it by id. The 5 is the length of "hello".
  auto reservation = run(ports.reserve("alpha", "note.txt", 5));  // typed in another case
  ASSERT_TRUE(reservation);
  // The temporary stream closes at the end of the statement, so its buffer is flushed before
  // commit looks at the file.
  std::ofstream((*reservation)->staging_path(), std::ios::binary) << "hello";
  auto stored = run(ports.commit((*reservation)->id()));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(fs::exists(workspace() / "silos/Alpha" / *stored)) << *stored;
  // The first commit used up the reservation, so its id no longer works.
  auto twice = run(ports.commit((*reservation)->id()));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "attachment storage failed");

  auto dropped = run(ports.reserve("Alpha", "other.txt", 3));
  ASSERT_TRUE(dropped);
  run(ports.abort((*dropped)->id()));
  run(ports.abort((*dropped)->id()));  // nothing left to do
}

TEST(ChannelFiles, ALinkedSiloFolderIsNoWorkspace) {
  // Static, because the link stays behind in the shared workspace and its target should outlast
  // this test. The check before creating it lets the test run again in one process, as
  // create_symlink throws when the path exists.
  static TempDir outside("prompt-channel-outside-");
  fs::create_directories(workspace() / "silos");
  if (!fs::is_symlink(workspace() / "silos/linked"))
    fs::create_symlink(outside.path(), workspace() / "silos/linked");
  auto runtime = run(sp::shared_runtime(workspace() / ".taluvo", workspace().path()));
  ASSERT_TRUE(runtime);
  sp::ChannelFilePorts ports(*runtime);
  // An empty path is how the lookup reports that there is no workspace; reserve and open below
  // refuse the same silo with errors.
  EXPECT_EQ(ports.workspace_roots()("linked"), fs::path());
  auto reserved = run(ports.reserve("linked", "a.txt", 1));
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind, cc::StoreError::Kind::Failed);
  auto grant = run(ports.open(std::make_shared<NullSender>(), "linked", "k"));
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error(), "channel file workspace unavailable");
}

TEST(ChannelFiles, GrantsAreOpenWhileHeld) {
  fs::create_directories(workspace() / "silos/Alpha");
  auto runtime = run(sp::shared_runtime(workspace() / ".taluvo", workspace().path()));
  ASSERT_TRUE(runtime);
  sp::ChannelFilePorts ports(*runtime);
  auto key = ports.thread_key("spaces/AAA/threads/BBB");
  EXPECT_EQ(key.size(), 64u);
  // The prompt request derives the same key from the thread name, so a prompt and a grant for one
  // thread can be matched.
  EXPECT_EQ(sp::channel_prompt_request("users/1", "spaces/AAA/threads/BBB", "hi").thread_id, key);
  auto grant = run(ports.open(std::make_shared<NullSender>(), "Alpha", key));
  ASSERT_TRUE(grant) << grant.error();
  auto token = ports.token_for("Alpha", key);
  ASSERT_TRUE(token);
  // Dropping the held grant ends its token at once: the lookup after it runs without a wait.
  grant->reset();
  EXPECT_EQ(ports.token_for("Alpha", key), std::nullopt);
}
