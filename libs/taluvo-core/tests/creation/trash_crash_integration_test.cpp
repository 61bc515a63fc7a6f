// Kills a child process at each step of a move to the trash and checks that launch recovery
// puts the silo back, whole, and removes the entry.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "creation_fixture.hpp"
#include "taluvo/core/creation/fault_points.hpp"
#include "taluvo/core/creation/silo_trash.hpp"

namespace taluvo::core::testing {
namespace {

namespace fs = std::filesystem;

// The hook is a plain function without a context argument, so its settings live in globals. They
// are filled before the fork and the child inherits them.
char g_target[64];
int g_skip = 0;

void kill_at_target(std::string_view point) {
  // The counter changes only when the name matches, because && stops early otherwise. With a skip
  // of 2, matching passes see 2, 1 and 0, and the third one kills the process.
  if (point == g_target && g_skip-- == 0) ::raise(SIGKILL);
}

struct Point {
  const char* name;
  // Number of passes through the named point to let by before the kill.
  int skip;
  bool restore = false;  // kill during a restore of an already trashed silo
};

class TrashCrash : public CreationTest, public ::testing::WithParamInterface<Point> {};

TEST_P(TrashCrash, RecoveryPutsTheSiloBack) {
  const Point point = GetParam();
  ASSERT_TRUE(create(goose_intent("victim", true)));
  const auto journal_before = read_file(M() / "silo_metadata/.creations/victim.json");
  std::string entry_id;
  // The entry is trashed here, before the hook exists, so these steps use up none of the skips and
  // the child starts directly with the restore.
  if (point.restore) {
    auto id = silo_trash::ops::move_to_trash(W(), M(), "victim", {});
    ASSERT_TRUE(id);
    entry_id = *id;
  }
  std::snprintf(g_target, sizeof g_target, "%s", point.name);
  g_skip = point.skip;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Installed in the child alone, so recovery in the parent passes the same points unharmed.
    sc::set_fault_hook(&kill_at_target);
    if (point.restore) {
      auto r = silo_trash::ops::restore_entry(W(), M(), entry_id, std::string("revived"), nullptr);
      std::_Exit(r.outcome ? 0 : 3);
    }
    auto r = silo_trash::ops::move_to_trash(W(), M(), "victim", {});
    // _Exit ends the child without running the inherited test's teardown, which would otherwise
    // act on the parent's directories. Either exit code means the point was never hit, and the
    // signal check below then fails.
    std::_Exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point.name << " not reached";

  // Has to precede the scan, since the expectations describe the state after recovery.
  ASSERT_TRUE(silo_trash::recovery::recover_entries(W(), M(), nullptr));
  auto paths = *silo_trash::TrashPaths::create(W(), M());
  auto scanned = *silo_trash::scan_entries(paths);
  if (point.restore) {
    const bool finished = std::string_view(point.name) == "trash.restore.restored";
    if (finished) {
      // Every half was back: recovery released the entry and the silo lives under its new name.
      EXPECT_TRUE(scanned.empty());
      EXPECT_EQ(read_file(W() / "silos/revived/notes/first.txt"), "hello");
      EXPECT_TRUE(sc::journal::ensure_ready(W(), M(), "revived"));
      return;
    }
    // Undone: the entry is trashed again under the old name, with every file inside.
    ASSERT_EQ(scanned.size(), 1u);
    auto entry = *paths.entry(entry_id);
    auto m = *silo_trash::read_manifest(entry, entry_id);
    EXPECT_EQ(m->state, silo_trash::TrashState::Trashed);
    EXPECT_EQ(m->target_name, std::nullopt);
    EXPECT_FALSE(fs::exists(W() / "silos/revived"));
    EXPECT_EQ(read_file(entry.workspace / "notes/first.txt"), "hello");
    EXPECT_EQ(read_file(entry.journal), journal_before);
    // Without a new name the entry returns to its original one, which shows that the undone
    // restore left it usable.
    auto again = silo_trash::ops::restore_entry(W(), M(), entry_id, std::nullopt, nullptr);
    ASSERT_TRUE(again.outcome) << again.outcome.error().to_string();
    EXPECT_TRUE(sc::journal::ensure_ready(W(), M(), "victim"));
    return;
  }
  const bool trashed = std::string_view(point.name) == "trash.move.trashed";
  if (trashed) {
    // The move had finished: the entry stays trashed and holds everything.
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_FALSE(fs::exists(W() / "silos/victim"));
    return;
  }
  EXPECT_TRUE(scanned.empty());
  // Checks the directory itself, so leftovers that the scan might not list are caught too.
  EXPECT_TRUE(fs::is_empty(W() / ".trash"));
  EXPECT_EQ(read_file(W() / "silos/victim/notes/first.txt"), "hello");
  EXPECT_EQ(read_file(M() / "silo_metadata/.creations/victim.json"), journal_before);
  EXPECT_TRUE(sc::journal::ensure_ready(W(), M(), "victim"));
  auto paths_c = *sc::Paths::create(W(), M(), "victim");
  auto j = *paths_c.load_journal();
  EXPECT_TRUE(sc::journal::validate_final(paths_c, *j, true));
}

// Skips 0, 1 and 2 stop the move at successive passes of the same point. The skips for
// files.write.before_rename count file writes since the hook was installed, so adding or removing
// an earlier write shifts where those cases stop.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, TrashCrash,
    ::testing::Values(Point{"trash.move.recorded", 0}, Point{"trash.move.step_recorded", 0},
                      Point{"trash.move.half_moved", 0}, Point{"trash.move.step_recorded", 1},
                      Point{"trash.move.half_moved", 1}, Point{"trash.move.step_recorded", 2},
                      Point{"trash.move.half_moved", 2}, Point{"files.write.before_rename", 3},
                      Point{"trash.move.trashed", 0}, Point{"trash.restore.step_recorded", 0, true},
                      Point{"trash.restore.half_moved", 0, true},
                      Point{"trash.restore.step_recorded", 2, true},
                      Point{"trash.restore.half_moved", 2, true},
                      Point{"files.write.before_rename", 4, true},
                      Point{"trash.restore.restored", 0, true}),
    [](const auto& param_info) {
      // Test names allow no dots and must be unique, hence the replacement and the prefix and
      // suffix. For example, trash.restore.half_moved with skip 2 becomes
      // restore_trash_restore_half_moved_2.
      std::string n = std::string(param_info.param.restore ? "restore_" : "") +
                      param_info.param.name + "_" + std::to_string(param_info.param.skip);
      for (auto& c : n)
        if (c == '.') c = '_';
      return n;
    });

}  // namespace
}  // namespace taluvo::core::testing
