// Kills a child process at each step of a creation and checks that repeating the request
// afterwards (what the caller does at the next launch) publishes a complete silo.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "creation_fixture.hpp"
#include "taluvo/core/creation/fault_points.hpp"
#include "taluvo/core/records/agent_records.hpp"

namespace taluvo::core::testing {
namespace {

namespace fs = std::filesystem;

// The child's target point and how many passes to let through first; set before the fork.
char g_target[64];
int g_skip = 0;

void kill_at_target(std::string_view point) {
  if (point == g_target && g_skip-- == 0) ::raise(SIGKILL);
}

// What the kill leaves in the journal before any recovery.
enum class Left { nothing, preparing, prepared, ready };

struct Point {
  const char* name;
  int skip;  // occurrences passed before the kill
  Left left;
  bool goose_only = false;  // a step only silos that become Local agents take
};

class CreationCrash : public CreationTest, public ::testing::WithParamInterface<Point> {};

TEST_P(CreationCrash, RepeatAfterKillPublishes) {
  const Point point = GetParam();
  for (bool goose : {false, true}) {
    if (point.goose_only && !goose) continue;
    SCOPED_TRACE(goose ? "goose with agent" : "folder");
    const auto intent = goose ? goose_intent("crashgoose", true) : folder_intent("crashfolder");
    std::snprintf(g_target, sizeof g_target, "%s", point.name);
    g_skip = point.skip;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sc::set_fault_hook(&kill_at_target);
      auto r = create(intent);
      std::_Exit(r ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << point.name << " was never reached (status " << status << ")";

    // Until the ready write the silo is unfinished: any journal present is still preparing.
    auto paths = *sc::Paths::create(W(), M(), intent.request.name);
    auto left = paths.load_journal();
    ASSERT_TRUE(left) << left.error();
    ASSERT_EQ(left->has_value(), point.left != Left::nothing);
    if (*left) {
      EXPECT_EQ((*left)->phase,
                point.left == Left::ready ? sc::Phase::Ready : sc::Phase::Preparing);
      EXPECT_EQ((*left)->prepared, point.left >= Left::prepared);
    }
    if (point.left == Left::nothing) {
      EXPECT_FALSE(fs::exists(paths.workspace));
      EXPECT_FALSE(fs::exists(paths.metadata));
    }

    auto r = create(intent);
    ASSERT_TRUE(r) << point.name << ": " << r.error();
    EXPECT_EQ(r->state, sc::CreationState::Ready);
    auto j = paths.load_journal();
    ASSERT_TRUE(j && *j);
    EXPECT_TRUE(sc::journal::validate_final(paths, **j, true)) << point.name;
    EXPECT_EQ((*j)->phase, sc::Phase::Ready);
    EXPECT_TRUE((*j)->prepared);
    EXPECT_EQ((*j)->selection_digest.has_value(), goose);
    EXPECT_EQ(read_file(paths.workspace / "notes/first.txt"), "hello");
    EXPECT_EQ(read_file(paths.workspace / "README.md"), "workspace " + paths.workspace.string());
    EXPECT_TRUE(fs::is_directory(paths.metadata));
    if (goose) {
      // Exactly one Local agent for the silo, its markers in its state directory, the other
      // scaffold files left in the metadata directory.
      auto store = read_store_sync(M());
      ASSERT_TRUE(store);
      std::size_t agents = 0;
      for (const auto& a : store->agents) agents += a.folder == paths.workspace.string() ? 1 : 0;
      EXPECT_EQ(agents, 1u);
      EXPECT_EQ(read_file(paths.metadata / "config.yaml"), "model: x\n");
      EXPECT_FALSE(fs::exists(paths.metadata / "engine-type"));
      EXPECT_FALSE(fs::exists(paths.metadata / "trusted-port"));
      std::size_t views = 0;
      for (const auto& a : fs::directory_iterator(paths.metadata / "agents"))
        views += read_file(a.path() / "view") == "chat" &&
                         read_file(a.path() / "engine-type") == "host" &&
                         read_file(a.path() / "agent-runtime") == "goose"
                     ? 1
                     : 0;
      EXPECT_EQ(views, 1u);
    }
    // Every stage still on disk is one no journal names any more (never used again).
    for (const auto& e : fs::directory_iterator(W() / "silos")) {
      auto n = e.path().filename().string();
      if (n.starts_with(".creating-")) {
        EXPECT_NE(n, ".creating-" + (*j)->stage_id);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CreationCrash,
                         ::testing::Values(Point{"begin.reserved", 0, Left::nothing},
                                           Point{"begin.before_journal", 0, Left::nothing},
                                           Point{"files.write.before_rename", 0, Left::nothing},
                                           Point{"begin.after_journal", 0, Left::preparing},
                                           Point{"prepare.stage_id_written", 0, Left::preparing},
                                           Point{"prepare.stages_created", 0, Left::preparing},
                                           Point{"files.write.before_rename", 2, Left::preparing},
                                           Point{"prepare.identities_written", 0, Left::preparing},
                                           Point{"prepare.staged", 0, Left::preparing},
                                           Point{"prepare.prepared_written", 0, Left::prepared},
                                           Point{"promote.workspace_moved", 0, Left::prepared},
                                           Point{"promote.metadata_moved", 0, Left::prepared},
                                           Point{"local_state.before_upsert", 0, Left::prepared,
                                                 true},
                                           Point{"promote.published_local", 0, Left::prepared},
                                           Point{"publish.before_ready", 0, Left::prepared},
                                           Point{"files.write.before_rename", 4, Left::prepared},
                                           Point{"publish.after_ready", 0, Left::ready}),
                         [](const auto& param_info) {
                           std::string n = std::string(param_info.param.name) + "_" +
                                           std::to_string(param_info.param.skip);
                           for (auto& c : n)
                             if (c == '.') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace taluvo::core::testing
