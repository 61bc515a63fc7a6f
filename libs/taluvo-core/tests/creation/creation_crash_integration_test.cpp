// Kills a child process at each step of a creation and checks that repeating the request
// afterwards (what the caller does at the next launch) publishes a complete silo.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "creation_fixture.hpp"
#include "taluvo/core/silo_creation/fault_points.hpp"

namespace taluvo::core::testing {
namespace {

namespace fs = std::filesystem;

// The child's target point and how many passes to let through first; set before the fork.
char g_target[64];
int g_skip = 0;

void kill_at_target(std::string_view point) {
  if (point == g_target && g_skip-- == 0) ::raise(SIGKILL);
}

struct Point {
  const char* name;
  int skip;  // occurrences passed before the kill
};

class CreationCrash : public CreationTest, public ::testing::WithParamInterface<Point> {};

TEST_P(CreationCrash, RepeatAfterKillPublishes) {
  const Point point = GetParam();
  for (bool goose : {false, true}) {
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

    auto r = create(intent);
    ASSERT_TRUE(r) << point.name << ": " << r.error();
    EXPECT_EQ(r->state, sc::CreationState::Ready);
    auto j = paths.load_journal();
    ASSERT_TRUE(j && *j);
    EXPECT_TRUE(sc::journal::validate_final(paths, **j, true)) << point.name;
    EXPECT_EQ(read_file(paths.workspace / "notes/first.txt"), "hello");
    EXPECT_EQ(read_file(paths.workspace / "README.md"), "workspace " + paths.workspace.string());
    // Every stage still on disk is one no journal names any more (never used again).
    for (const auto& e : fs::directory_iterator(W() / "silos")) {
      auto n = e.path().filename().string();
      if (n.starts_with(".creating-")) {
        EXPECT_NE(n, ".creating-" + (*j)->stage_id);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, CreationCrash,
    ::testing::Values(Point{"begin.reserved", 0}, Point{"begin.before_journal", 0},
                      Point{"files.write.before_rename", 0}, Point{"begin.after_journal", 0},
                      Point{"prepare.stage_id_written", 0}, Point{"prepare.stages_created", 0},
                      Point{"files.write.before_rename", 2}, Point{"prepare.identities_written", 0},
                      Point{"prepare.staged", 0}, Point{"prepare.prepared_written", 0},
                      Point{"promote.workspace_moved", 0}, Point{"promote.metadata_moved", 0},
                      Point{"promote.published_local", 0}, Point{"publish.before_ready", 0},
                      Point{"files.write.before_rename", 4}, Point{"publish.after_ready", 0}),
    [](const auto& param_info) {
      std::string n =
          std::string(param_info.param.name) + "_" + std::to_string(param_info.param.skip);
      for (auto& c : n)
        if (c == '.') c = '_';
      return n;
    });

}  // namespace
}  // namespace taluvo::core::testing
