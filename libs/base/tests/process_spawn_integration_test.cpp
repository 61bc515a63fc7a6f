/*
 * Starts real programs and checks what the child receives, how failures to start are reported, and
 * how children are timed out, signalled and reaped. Most tests build a shell command with sh and
 * pass it through run_ok, which returns the collected output. Tests that need a live child call
 * spawn and use its pid, pipes and wait directly. Where a test reads a child's state from the
 * kernel, it first waits until exec has happened.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "taluvo/base/proc.hpp"
#include "taluvo/base/process.hpp"
#include "taluvo/testing/run.hpp"
#include "taluvo/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace taluvo::base;
using namespace taluvo::base::process;

namespace {

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// Adds a 20s timeout when the caller gave none, so a hanging child ends the run. A failed run is
// recorded as a test failure and yields an empty output, letting the caller go on.
RunOutput run_ok(SpawnOptions o, RunOptions ro = {}) {
  if (!ro.timeout) ro.timeout = 20s;
  auto r = run(std::move(o), ro);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? std::move(*r) : RunOutput{};
}

TEST(ProcessSpawn, ChildSeesOnlyTheGivenEnvironment) {
  // Placed in the parent so that an inherited environment would show up in the output of env.
  ASSERT_EQ(::setenv("TALUVO_TEST_PARENT_SECRET", "leak", 1), 0);
  SpawnOptions o;
  o.program = "/usr/bin/env";
  // A is given twice: the later value wins and the name appears only once in the child.
  o.env = {{"A", "1"}, {"B", "two words"}, {"A", "3"}};
  auto out = run_ok(o);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_data, "A=3\nB=two words\n");

  // An empty list means an empty environment, not the parent's.
  o.env.clear();
  EXPECT_EQ(run_ok(o).stdout_data, "");
}

TEST(ProcessSpawn, ArgumentsReachTheProgramWithoutAShell) {
  SpawnOptions o;
  o.program = "printf";  // looked up in PATH
  // printf repeats its format for each argument, so every "|" marks the end of one. The last,
  // empty argument still gives its own "|", and the unexpanded $(echo no) shows that no shell was
  // involved.
  o.args = {"%s|", "a b", "$(echo no)", "'q'", ""};
  auto out = run_ok(o);
  EXPECT_EQ(out.stdout_data, "a b|$(echo no)|'q'||");
}

TEST(ProcessSpawn, WorkingDirectorySessionAndLimits) {
  taluvo::testing::TempDir tmp("taluvo-spawn-");
  const std::string tmpl = tmp.path().string();
  SpawnOptions o = sh("pwd; ulimit -n; ulimit -Hn");
  o.cwd = tmpl;
  // Soft and hard limit are both set; "ulimit -n" prints the first and "ulimit -Hn" the second.
  o.rlimits = {{RLIMIT_NOFILE, 4096, 4096}};
  auto out = run_ok(o);
  EXPECT_EQ(out.stdout_data, fs::canonical(tmpl).string() + "\n4096\n4096\n");

  for (const bool new_session : {false, true}) {
    SpawnOptions s;
    s.program = "/bin/sleep";
    s.args = {"30"};
    s.new_session = new_session;
    s.kill_on_drop = true;
    auto child = spawn(s);
    ASSERT_TRUE(child) << child.error().to_string();
    // The session id is set before exec; read it once the exec happened (comm changed).
    taluvo::testing::eventually([&] { return proc::comm(child->pid()).value_or("") == "sleep"; });
    auto st = proc::read_stat(child->pid());
    ASSERT_TRUE(st);
    if (new_session) {
      // A new session makes the child leader of both the session and its process group, so both
      // ids equal its pid.
      EXPECT_EQ(st->session, child->pid());
      EXPECT_EQ(st->pgrp, child->pid());
    } else {
      EXPECT_EQ(st->session, ::getsid(0));
    }
  }
}

TEST(ProcessSpawn, DescriptorsOfTheParentAreNotInherited) {
  // Opened without O_CLOEXEC, as a library in another thread might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Below 3 the number would belong to a standard stream, which the child has anyway.
  ASSERT_GE(leaked, 3);
  auto out = run_ok(sh("if [ -e /proc/self/fd/" + std::to_string(leaked) +
                       " ]; then echo leaked; else echo clean; fi"));
  ::close(leaked);
  EXPECT_EQ(out.stdout_data, "clean\n");
}

TEST(ProcessSpawn, LandlockRulesetConfinesTheChildAndABadOneFailsTheSpawn) {
  // With these arguments the call creates nothing and returns the supported Landlock version, or
  // -1 when there is none.
  if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 1)
    GTEST_SKIP() << "this kernel has no Landlock";
  taluvo::testing::TempDir tmp("taluvo-landlock-");
  const fs::path dir = tmp.path();
  // Creating and writing files is handled, and no rule grants either anywhere.
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_WRITE_FILE;
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  ASSERT_TRUE(ruleset) << std::strerror(errno);

  SpawnOptions unconfined =
      sh("if (echo x > \"$0/made\") 2>/dev/null; then echo made; else echo refused; fi; "
         "if [ -e /proc/self/fd/$1 ]; then echo ruleset-inherited; fi");
  // After "-c" and the script, the shell takes the next arguments as $0 and $1: here the folder
  // and the descriptor number to look for.
  unconfined.args = {unconfined.args[0], unconfined.args[1], dir.string(),
                     std::to_string(ruleset.get())};
  SpawnOptions confined = unconfined;
  confined.landlock_ruleset_fd = ruleset.get();
  EXPECT_EQ(run_ok(confined).stdout_data, "refused\n");
  EXPECT_FALSE(fs::exists(dir / "made"));
  // The same child without the ruleset may write there, so the refusal was Landlock's; the
  // parent stayed unconfined and still owns its descriptor.
  EXPECT_EQ(run_ok(unconfined).stdout_data, "made\n");
  // F_GETFD fails on a closed descriptor, so this shows that spawn did not close the caller's
  // ruleset.
  EXPECT_GE(::fcntl(ruleset.get(), F_GETFD), 0);
  // Removed so that the last check of this test can only find a file made by one of the failing
  // spawns.
  fs::remove(dir / "made");

  UniqueFd not_a_ruleset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(not_a_ruleset);
  // Duplicating and then closing gives a number that was valid a moment ago and now refers to
  // nothing.
  const int closed = ::dup(not_a_ruleset.get());
  ASSERT_GE(closed, 0);
  ::close(closed);
  // An open file of the wrong kind, a closed number and -1 must each fail the spawn. In
  // particular, -1 does not mean "no ruleset".
  for (const int fd : {not_a_ruleset.get(), closed, -1}) {
    SpawnOptions bad = sh("echo ran > \"$0/made\"");
    bad.args.push_back(dir.string());
    bad.landlock_ruleset_fd = fd;
    auto r = spawn(bad);
    ASSERT_FALSE(r) << "fd " << fd;
    EXPECT_EQ(r.error().kind, ProcessErrorKind::Spawn) << "fd " << fd;
    EXPECT_TRUE(r.error().to_string().starts_with("landlock ruleset: ")) << r.error().to_string();
  }
  EXPECT_FALSE(fs::exists(dir / "made")) << "the program ran without its ruleset";
}

TEST(ProcessSpawn, FailuresToStartAreErrorsNotExitStatuses) {
  struct Case {
    const char* name;
    std::string program;
    ProcessErrorKind kind;
    int err;
  };
  taluvo::testing::TempDir tmp("taluvo-noexec-");
  const std::string tmpl = (tmp / "plain").string();
  std::ofstream(tmpl) << "";
  ::chmod(tmpl.c_str(), 0644);
  // Both missing programs give NotFound, whether named by path or looked up in PATH. A file that
  // exists but may not be executed gives Spawn, with the error number telling why.
  const Case cases[] = {
      {"missing absolute", "/nonexistent/program", ProcessErrorKind::NotFound, ENOENT},
      {"missing in PATH", "taluvo-no-such-program", ProcessErrorKind::NotFound, ENOENT},
      {"not executable", tmpl, ProcessErrorKind::Spawn, EACCES},
  };
  for (const auto& c : cases) {
    // Root may execute a file without execute bits only when some bit is set; 0644 has none.
    SpawnOptions o;
    o.program = c.program;
    auto r = spawn(o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().error_number, c.err) << c.name;
  }

  SpawnOptions bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent/dir";
  auto r = spawn(bad_cwd);
  ASSERT_FALSE(r);
  // The error number alone is the same as for a missing program, so the kind has to reflect which
  // step failed.
  EXPECT_EQ(r.error().kind, ProcessErrorKind::Spawn) << "the program exists; the folder does not";
  EXPECT_EQ(r.error().to_string(),
            "working directory /nonexistent/dir: No such file or directory (os error 2)");
}

TEST(ProcessSpawn, ExitStatuses) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  // Exactly one of code and signal is set: a normal exit has a code and no signal, a killed child
  // the reverse. "$$" is the shell's own pid, so it signals itself.
  for (const Case& c :
       {Case{"exit 0", 0, std::nullopt}, Case{"exit 3", 3, std::nullopt},
        Case{"kill -9 $$", std::nullopt, 9}, Case{"kill -15 $$", std::nullopt, 15}}) {
    auto out = run_ok(sh(c.script));
    EXPECT_EQ(out.status.code(), c.code) << c.script;
    EXPECT_EQ(out.status.signal(), c.signal) << c.script;
  }
}

struct TimeoutCase {
  const char* name;
  const char* script;
  KillMode mode;
  int expected_signal;
};

class ProcessTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ProcessTimeout, KillsOnTimeout) {
  const TimeoutCase& c = GetParam();
  RunOptions ro;
  // Long enough for the shell to print and set its trap even on a loaded machine.
  ro.timeout = 1000ms;
  ro.on_timeout = c.mode;
  // Matters for the trapped case: the shell ignores SIGTERM, so SIGKILL follows after this delay.
  // A child that dies from SIGTERM reports SIGTERM instead.
  ro.kill_grace = 500ms;
  auto r = run(sh(c.script), ro);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal(), c.expected_signal);
  EXPECT_EQ(r->stdout_data, "started\n") << "output before the kill is kept";
}

// The two sleep scripts use exec so that the signalled child is sleep itself. The third must stay
// a shell, since its trap is what makes SIGTERM fail. The last argument turns each case's name
// into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Process, ProcessTimeout,
    ::testing::Values(TimeoutCase{"kill_directly", "echo started; exec sleep 30", KillMode::Kill,
                                  SIGKILL},
                      TimeoutCase{"term_is_enough", "echo started; exec sleep 30",
                                  KillMode::TermThenKill, SIGTERM},
                      TimeoutCase{"term_ignored_then_kill",
                                  "trap '' TERM; echo started; while :; do sleep 0.05; done",
                                  KillMode::TermThenKill, SIGKILL}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ProcessRun, TimeoutKillsTheWholeGroupOfANewSession) {
  // "$!" prints the pid of the background sleep, a grandchild of the test. Killing only the shell
  // would leave it running.
  SpawnOptions o = sh("sleep 30 & echo $!; wait");
  o.new_session = true;
  RunOptions ro;
  ro.timeout = 1000ms;
  ro.on_timeout = KillMode::Kill;
  auto r = run(o, ro);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  const pid_t grandchild = std::atoi(r->stdout_data.c_str());
  // atoi gives 0 when nothing was printed, and 0 is not a process that can be checked.
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  // The grandchild is not ours to wait for, so its end is polled. A zombie already counts as not
  // live.
  gone = taluvo::testing::eventually([&] { return !proc::process_is_live(grandchild); });
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
}

TEST(ProcessRun, CaptureIsCappedWithoutBlockingTheChild) {
  RunOptions ro;
  ro.stdout_cap = 1000;
  ro.stderr_cap = 10;
  // Three million bytes are far more than a pipe holds, so the output must be read on after the
  // cap is reached; otherwise head would block and the run would time out.
  auto out = run_ok(sh("head -c 3000000 /dev/zero; echo tail >&2; echo done >&2"), ro);
  EXPECT_TRUE(out.status.success());
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.stdout_data, std::string(1000, '\0'));
  EXPECT_TRUE(out.stdout_truncated);
  // "tail\ndone\n" is exactly 10 bytes: reaching the cap without passing it does not count as
  // truncated.
  EXPECT_EQ(out.stderr_data, "tail\ndone\n");
  EXPECT_FALSE(out.stderr_truncated);

  // Five bytes keep "tail\n" and cut off the rest, which sets the flag.
  ro.stderr_cap = 5;
  auto cut = run_ok(sh("echo tail >&2; echo done >&2"), ro);
  EXPECT_EQ(cut.stderr_data, "tail\n");
  EXPECT_TRUE(cut.stderr_truncated);
}

TEST(ProcessRun, DoesNotWaitForDescendantsHoldingThePipes) {
  // The background sleep inherits the output pipe and holds it open for 30s. Waiting for end of
  // file would run into the 10s timeout, so the run has to finish on the shell's exit.
  SpawnOptions o = sh("sleep 30 & echo $!; exit 0");
  RunOptions ro;
  ro.timeout = 10s;
  auto r = run(o, ro);
  ASSERT_TRUE(r);
  const pid_t grandchild = std::atoi(r->stdout_data.c_str());
  // Clean up before the checks. The guard matters because kill with pid 0 would signal the test's
  // own process group.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.success());
  EXPECT_GT(grandchild, 0);
}

TEST(ProcessChild, PipesWaitAndKillOnDrop) {
  SpawnOptions o;
  o.program = "/bin/cat";
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child);
  auto pending = child->wait_for(50ms);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->has_value()) << "cat waits for input";
  ASSERT_EQ(::write(child->stdin_pipe().get(), "abc", 3), 3);
  // Closing the write end gives cat its end of file. Without it cat would not exit, and the read
  // loop below would block.
  child->stdin_pipe().reset();
  std::string got;
  char buf[16];
  ssize_t n;
  while ((n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_EQ(got, "abc");
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());

  // Declared outside the block so that the pid can still be probed after the child object is gone.
  pid_t pid = 0;
  {
    SpawnOptions s;
    s.program = "/bin/sleep";
    s.args = {"30"};
    s.kill_on_drop = true;
    auto sleeper = spawn(s);
    ASSERT_TRUE(sleeper);
    pid = sleeper->pid();
    EXPECT_TRUE(proc::process_is_live(pid));
  }
  // Signal 0 only probes. It would still succeed on a zombie, so ESRCH shows that the child was
  // reaped and not merely killed.
  EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped when dropped";
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessChild, OneThreadWaitsWhileAnotherSignals) {
  SpawnOptions s;
  s.program = "/bin/sleep";
  s.args = {"30"};
  s.kill_on_drop = true;
  auto child = spawn(s);
  ASSERT_TRUE(child);
  // Starts as an error, so a success seen later must come from the waiting thread.
  ProcessResult<ExitStatus> waited = std::unexpected(ProcessError{});
  std::thread waiter([&] { waited = child->wait(); });
  std::this_thread::sleep_for(50ms);
  // No status yet while the other thread is still blocked in wait.
  EXPECT_FALSE(child->status());
  ASSERT_TRUE(child->send_signal(SIGTERM));
  // The join comes before reading "waited", which the other thread writes without a lock.
  waiter.join();
  ASSERT_TRUE(waited) << waited.error().to_string();
  EXPECT_EQ(waited->signal(), SIGTERM);
  // The status stays available from the child object after another thread has reaped it.
  EXPECT_EQ(child->status(), *waited);
  EXPECT_TRUE(child->send_signal(SIGKILL)) << "signalling a reaped child is a no-op";
}

}  // namespace
