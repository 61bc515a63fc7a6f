/*
 * Follows one child through running, zombie and reaped, and checks at each stage what the process
 * readers and the recorded identity say. The identity must be taken while the child runs, and the
 * order of kill and wait matters, since only wait removes the zombie.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "taluvo/base/proc.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/testing/run.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace taluvo::base;

namespace {

TEST(ProcChild, IdentityBeforeAndAfterExit) {
  process::SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  o.cwd = "/tmp";
  auto child = process::spawn(o);
  ASSERT_TRUE(child) << child.error().to_string();
  const pid_t pid = child->pid();
  // The name read from the process changes to "sleep" at exec, so waiting for it keeps the checks
  // below from seeing the child before that.
  taluvo::testing::eventually([&] { return proc::comm(pid).value_or("") == "sleep"; });

  EXPECT_EQ(proc::comm(pid).value_or(""), "sleep");
  EXPECT_EQ(proc::cmdline(pid).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"/bin/sleep", "30"}));
  // The kernel reports the resolved path, so /tmp is resolved too in case it is a symbolic link.
  EXPECT_EQ(proc::cwd(pid).value_or(""), fs::canonical("/tmp"));
  EXPECT_EQ(proc::ppid(pid).value_or(-1), ::getpid());

  auto id = proc::ProcessIdentity::of(pid);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->is_same_process());
  EXPECT_TRUE(proc::process_is_live(pid));
  const auto self = proc::ProcessIdentity::self();
  ASSERT_TRUE(self);
  EXPECT_GE(id->start_time, self->start_time);

  // Killed but not reaped: a zombie is the same process, but no longer live.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  taluvo::testing::eventually([&] { return proc::state(pid).value_or('?') == 'Z'; });
  EXPECT_EQ(proc::state(pid).value_or('?'), 'Z');
  EXPECT_FALSE(proc::process_is_live(pid));
  EXPECT_TRUE(id->is_same_process());

  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal(), SIGKILL);
  // Reaping removed the process entry, so the recorded identity no longer matches anything.
  EXPECT_FALSE(id->is_same_process());
  EXPECT_FALSE(proc::verify_process(pid, id->start_time));
  EXPECT_FALSE(proc::process_is_live(pid));
}

}  // namespace
