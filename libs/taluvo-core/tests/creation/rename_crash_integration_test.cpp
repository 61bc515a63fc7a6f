// Kills a child process in the middle of a rename. Renames have no launch recovery, so this
// shows what a crash may cost: no file of the silo is lost, each half is whole under one of
// the two names, and both names' reservations are free again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <tuple>

#include "creation_fixture.hpp"
#include "taluvo/core/creation/fault_points.hpp"
#include "taluvo/core/creation/silo_rename.hpp"

namespace taluvo::core::testing {
namespace {

namespace fs = std::filesystem;

char g_target[64];

void kill_at_target(std::string_view point) {
  if (point == g_target) ::raise(SIGKILL);
}

class RenameCrash : public CreationTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RenameCrash, NothingIsLost) {
  ASSERT_TRUE(create(goose_intent("old", false)));
  const std::tuple<fs::path, std::string, std::string> files[] = {
      {W() / "silos", "old/notes/first.txt", "new/notes/first.txt"},
      {W() / "silos", "old/README.md", "new/README.md"},
      {M() / "silo_metadata", "old/config.yaml", "new/config.yaml"},
      {M() / "silo_metadata", ".creations/old.json", ".creations/new.json"}};
  std::map<std::string, std::string> before;
  for (const auto& [root, old_rel, new_rel] : files) before[old_rel] = read_file(root / old_rel);
  std::snprintf(g_target, sizeof g_target, "%s", GetParam());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sc::set_fault_hook(&kill_at_target);
    auto r = silo_rename::rename_silo_files(W(), M(), "old", "new", nullptr);
    std::_Exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << GetParam() << " not reached";

  // Each file is under exactly one of the names, with the content it had.
  for (const auto& [root, old_rel, new_rel] : files) {
    SCOPED_TRACE(old_rel);
    const fs::path a = root / old_rel, b = root / new_rel;
    ASSERT_NE(fs::exists(a), fs::exists(b));
    EXPECT_EQ(read_file(fs::exists(a) ? a : b), before.at(old_rel));
  }
  for (const char* name : {"old", "new"}) {
    const fs::path md = M() / "silo_metadata" / name;
    EXPECT_TRUE(agent_settings::reserve_with_agent(md, md)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, RenameCrash,
                         ::testing::Values("rename.workspace_moved", "rename.metadata_moved",
                                           "rename.journal_moved"),
                         [](const auto& param_info) {
                           std::string n = param_info.param;
                           for (auto& c : n)
                             if (c == '.') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace taluvo::core::testing
