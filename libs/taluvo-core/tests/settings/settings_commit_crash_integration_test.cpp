#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "../test_support.hpp"
#include "taluvo/core/settings/settings_lock.hpp"

namespace as = taluvo::core::agent_settings;
using taluvo::core::testing::read_file;
using taluvo::core::testing::TempDir;
using taluvo::core::testing::write_file;
namespace fs = std::filesystem;

// A writer killed at any moment between the temporary write, its flush and the rename leaves
// agent-selection.json either as it was or as one complete later commit.
TEST(SettingsCommitCrash, KilledCommitLeavesOldOrNew) {
  TempDir tmp;
  const fs::path meta = tmp.path() / "silo_metadata" / "s1";
  fs::create_directories(meta);
  write_file(meta / "routing-mode", "ollama");
  write_file(meta / "inference-model", "qwen3:8b");
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    const std::string before = fs::exists(meta / "agent-selection.json")
                                   ? read_file(meta / "agent-selection.json")
                                   : std::string();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint32_t turns = 1;; ++turns) {
        auto rev = as::revision(meta);
        if (!rev) ::_exit(2);
        as::SettingsUpdate u{*rev, as::KeepIdentity{}, {}};
        u.overrides.max_turns = 1 + turns % 9000;
        if (!as::commit(meta, u)) ::_exit(3);
      }
    }
    // Let the writer get a commit through first (a busy machine may take a while to run it),
    // then kill it at a random moment of a later one.
    for (int waited = 0; waited < 1000; ++waited) {
      const bool changed = fs::exists(meta / "agent-selection.json") &&
                           read_file(meta / "agent-selection.json") != before;
      if (changed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped early with " << WEXITSTATUS(status);

    auto env = as::read_optional(meta);
    ASSERT_TRUE(env) << env.error();
    if (!*env) {
      EXPECT_TRUE(before.empty());
      continue;
    }
    EXPECT_EQ(read_file(meta / "agent-selection.json"), taluvo::base::json::write(**env));
    EXPECT_GE((*env)->generation, 1u);
  }
  // The writers did get commits through between the kills.
  EXPECT_GT(as::read_optional(meta).value().value().generation, 1u);
}
