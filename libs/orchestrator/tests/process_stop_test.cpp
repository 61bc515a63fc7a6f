/*
 * Exercises stopping a silo through its row in a process database and terminating a process group
 * directly. The record cases use a fresh database per test and pids that belong to no process, so
 * they check only the error text and which rows remain. The group case spawns real shells, waits
 * for a ready file, then signals the group while another thread reaps the leader.
 */
#include "taluvo/orchestrator/process_stop.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <future>
#include <thread>

#include "taluvo/process_manager/process_db.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace orch = taluvo::orchestrator;
namespace base = taluvo::base;
namespace pm = taluvo::process_manager;

using taluvo::testing::run;

// A shell leading its own session, running `script`.
pid_t spawn_leader(const char* script) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session makes the child leader of its own process group, so its pid doubles as the group
  // id that kill(-pid) and terminate_process_group need.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {"/bin/sh", "-c", script, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

class ProcessStop : public ::testing::Test {
 protected:
  taluvo::testing::TempDir tmp{"orch-stop-"};
  base::Runtime rt{2};
  void SetUp() override { rt.start(); }
  void TearDown() override {
    rt.stop();
    rt.join();
  }
  void record(const std::string& silo, std::uint32_t pid, std::uint64_t birth) {
    auto conn = pm::open_process_db(tmp / "processes.db");
    ASSERT_TRUE(conn);
    pm::ProcessRecord rec;
    rec.silo_id = silo;
    rec.pid = pid;
    rec.birth_time = birth;
    ASSERT_TRUE(pm::save_process_record(*conn, rec));
  }
  std::size_t records() {
    auto conn = pm::open_process_db(tmp / "processes.db");
    return conn ? pm::load_process_records(*conn)->size() : 0;
  }
};

TEST_F(ProcessStop, WithoutRecordNamesTheSilo) {
  auto stopped = run(rt, orch::stop_silo_process(tmp / "processes.db", "alpha"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "no active process found for silo 'alpha'");
}

TEST_F(ProcessStop, StaleRecordIsWithdrawnWithoutSignal) {
  record("alpha", 4'000'000, 1);  // no such process
  record("beta", 4'000'001, 1);
  EXPECT_TRUE(run(rt, orch::stop_silo_process(tmp / "processes.db", "alpha")));
  EXPECT_EQ(records(), 1u);  // beta's record is untouched
}

TEST_F(ProcessStop, GroupIsTerminatedWithTermOrKill) {
  // A cooperative shell, and one whose group ignores SIGTERM (needs the SIGKILL phase).
  for (const char* body :
       {"sleep 30 & : >ready; wait", "trap '' TERM; sleep 30 & : >ready; wait"}) {
    SCOPED_TRACE(body);
    const auto ready = tmp / "ready";
    // Both scripts share one directory; a ready file left by the first would let the second be
    // signalled before its trap is set.
    std::filesystem::remove(ready);
    const std::string script = "cd '" + tmp.path().string() + "' && { " + body + "; }";
    const pid_t pid = spawn_leader(script.c_str());
    ASSERT_GT(pid, 0);
    // Signal only once the trap is set and the child runs.
    for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After 1000 waits of 10 ms, about ten seconds, the group is killed before the assertion
    // leaves the test, so no sleeping shell stays behind.
    if (!std::filesystem::exists(ready)) ::kill(-pid, SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(ready));
    // Reaps the leader as the exit monitor would; a zombie still counts as a group member.
    auto reaped = std::async(std::launch::async, [pid] {
      int status = 0;
      return waitpid(pid, &status, 0);
    });
    EXPECT_EQ(run(rt, orch::terminate_process_group(static_cast<std::uint32_t>(pid))),
              orch::TerminateOutcome::Stopped);
    // Joins the reaper; getting the pid back shows that the leader really ended and was collected.
    EXPECT_EQ(reaped.get(), pid);
  }
}

}  // namespace
