// Kills a writer in the middle of atomic writes: whatever the moment, the target must hold a
// complete old or new content, and whatever else is left in the directory must be a temporary
// file that nobody can take for the target.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "taluvo/base/files.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace taluvo::base::files;

namespace {

// "gen <n> <len>\n" + len body bytes + "\nend\n": a partial file fails the check.
std::string content(int gen) {
  const std::size_t len = 200000 + static_cast<std::size_t>(gen % 7) * 3001;
  std::string s = "gen " + std::to_string(gen) + " " + std::to_string(len) + "\n";
  s.append(len, static_cast<char>('a' + gen % 26));
  s += "\nend\n";
  return s;
}

// The generation held by a complete file, or -1.
int generation_of(const std::string& s) {
  int gen = -1;
  std::size_t len = 0;
  if (std::sscanf(s.c_str(), "gen %d %zu\n", &gen, &len) != 2 || gen < 0) return -1;
  return s == content(gen) ? gen : -1;
}

class FilesAtomicCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_ / "state.json";
    ASSERT_TRUE(write_file_atomic(target_, content(0)));
  }

  int target_generation() const {
    auto r = read_small_file(target_, 1 << 20);
    return r ? generation_of(*r) : -2;
  }
  // Names other than the target; each must be a temporary name of the writer.
  std::size_t leftover_temps() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name == target_.filename()) continue;
      EXPECT_TRUE(is_atomic_temp_name(name)) << "unexpected file " << name;
      ++n;
    }
    return n;
  }

  taluvo::testing::TempDir tmp_{"taluvo-crash-"};
  const fs::path dir_ = tmp_.path();
  fs::path target_;
};

struct InjectedPoint {
  WriteStage stage;
  bool pause_first;  // stop at the point, inspect, then SIGKILL; else SIGKILL itself there
};

class FilesAtomicCrashAt : public FilesAtomicCrash,
                           public ::testing::WithParamInterface<InjectedPoint> {};

TEST_P(FilesAtomicCrashAt, TargetIsOldOrNewNeverPartial) {
  const InjectedPoint point = GetParam();
  constexpr int kFatalGeneration = 3;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int gen = 1; gen <= 5; ++gen) {
      AtomicWriteOptions o = secret_file_options();
      o.stage_hook = [&](WriteStage s) {
        if (gen == kFatalGeneration && s == point.stage) {
          ::kill(::getpid(), point.pause_first ? SIGSTOP : SIGKILL);
        }
      };
      if (!write_file_atomic(target_, content(gen), o)) ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  if (point.pause_first) {
    ASSERT_TRUE(WIFSTOPPED(status));
    const int seen = target_generation();
    EXPECT_TRUE(seen == kFatalGeneration - 1 || seen == kFatalGeneration) << seen;
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  const bool renamed = point.stage == WriteStage::Renamed || point.stage == WriteStage::DirSynced;
  EXPECT_EQ(target_generation(), renamed ? kFatalGeneration : kFatalGeneration - 1);
  EXPECT_EQ(leftover_temps(), renamed ? 0u : 1u);

  // The next writer is not disturbed by what the dead one left behind.
  ASSERT_TRUE(write_file_atomic(target_, content(9)));
  EXPECT_EQ(target_generation(), 9);
}

INSTANTIATE_TEST_SUITE_P(Files, FilesAtomicCrashAt,
                         ::testing::Values(InjectedPoint{WriteStage::TempCreated, false},
                                           InjectedPoint{WriteStage::DataWritten, false},
                                           InjectedPoint{WriteStage::FileSynced, false},
                                           InjectedPoint{WriteStage::Renamed, false},
                                           InjectedPoint{WriteStage::DirSynced, false},
                                           InjectedPoint{WriteStage::DataWritten, true},
                                           InjectedPoint{WriteStage::Renamed, true}));

TEST_F(FilesAtomicCrash, KilledAtRandomMomentsTargetStaysComplete) {
  std::mt19937 rng(12345);
  for (const bool sync : {false, true}) {
    for (int round = 0; round < 25; ++round) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        AtomicWriteOptions o;
        o.sync_file = sync;
        o.sync_dir = sync;
        for (int gen = 1;; ++gen) {
          if (!write_file_atomic(target_, content(gen), o)) ::_exit(3);
        }
      }
      ::usleep(std::uniform_int_distribution<useconds_t>(0, 8000)(rng));
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << status;
      ASSERT_GE(target_generation(), 0) << "partial target after round " << round;
    }
  }
  leftover_temps();
}

}  // namespace
