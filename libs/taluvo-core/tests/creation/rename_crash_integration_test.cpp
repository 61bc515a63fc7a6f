// Kills a child process in the middle of a rename. Renames have no launch recovery, so this
// shows what a crash may cost: no file of the silo is lost, each half is whole under one of
// the two names, and both names' reservations are free again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "creation_fixture.hpp"
#include "taluvo/core/silo_creation/fault_points.hpp"
#include "taluvo/core/silo_rename.hpp"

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

  auto one_of = [&](const fs::path& a, const fs::path& b) {
    return fs::exists(a) != fs::exists(b);
  };
  EXPECT_TRUE(one_of(W() / "silos/old/notes/first.txt", W() / "silos/new/notes/first.txt"));
  EXPECT_TRUE(one_of(M() / "silo_metadata/old/config.yaml", M() / "silo_metadata/new/config.yaml"));
  EXPECT_TRUE(
      one_of(M() / "silo_metadata/.creations/old.json", M() / "silo_metadata/.creations/new.json"));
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
